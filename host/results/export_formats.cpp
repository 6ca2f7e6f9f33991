// The distinct roots as a table, sorted by x, y and z: NumPy's .npy (an
// N x 3 array of float64) and CSV. The slabs come in order of x and each
// holds its columns whole, so walking each slab by x, then y gives the
// order without a sort.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "results/export_formats.h"
#include "results/parallel.h"
#include "sys/posix.h"
#include "text/wording.h"

namespace tarq {

const char kFunctionText[] = "F(x, y, z) = z - exp(-x^2) * 1.2^(10|y|^2 - |y|^3 - 26|y|)";
const char kKeptCopyText[] =
    "A root on a face that cubes share is written by each of them, and the copies can differ in the last digit; "
    "the copy kept is that of the cube in which the column lies at its lowest x and y index (the last-numbered "
    "portion of those sharing it), whose walk reaches the column with the fewest additions.";

namespace {

// Written in blocks through fd, which stays its owner's.
class BlockOut {
 public:
  explicit BlockOut(const Fd& fd) : fd_(fd) { block_.reserve(kBlock + 128); }
  void put(const char* data, std::size_t size) {
    block_.insert(block_.end(), data, data + size);
    if (block_.size() >= kBlock) flush();
  }
  void flush() {
    write_all(fd_, std::string_view(block_.data(), block_.size()), "cannot write the export");
    block_.clear();
  }
  const Fd& fd() const { return fd_; }

 private:
  static constexpr std::size_t kBlock = 1 << 20;
  const Fd& fd_;
  std::vector<char> block_;
};

// Calls row(i, j, z) for every root of the slab's columns from x index
// first to last (in the slab), by x, then y, then z.
template <class Row>
void each_row(const Slab& slab, int first, int last, Row&& row) {
  auto extra = std::lower_bound(slab.extra.begin(), slab.extra.end(), first,
                                [](const Slab::Extra& e, int i) { return e.i < i; });
  for (int i = first; i < last; ++i) {
    for (long long j = 0; j < slab.height; ++j) {
      double z = slab.at(i, j);
      if (std::isnan(z)) continue;
      row(i, j, z);
      for (; extra != slab.extra.end() && extra->i == i && extra->j == j; ++extra) row(i, j, extra->z);
    }
  }
}

// The shortest text that reads back as v.
std::string shortest(double v) {
  char text[32];
  return std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
}

// Written as it comes: the disk's speed is the limit (pwrites of the
// columns from every core, at their places, were no faster: the file's
// writes take its lock one by one).
class NpyWriter : public ExportWriter {
 public:
  NpyWriter(const Fd& fd, const TaskGrid& grid) : out_(fd), grid_(grid) {
    // The header is written last, when the count is known: its place is kept.
    char blank[kHeader] = {};
    out_.put(blank, sizeof blank);
    for (long long j = 0; j < grid.y.points(); ++j) ys_.push_back(grid.y.coordinate(j));
  }
  // A column's rows at a time, the y coordinates looked up once.
  void add(const Slab& slab) override {
    for (int i = 0; i < slab.width; ++i) {
      double x = grid_.x.coordinate(slab.first_x + i);
      rows_.clear();
      each_row(slab, i, i + 1, [&](int, long long j, double z) {
        rows_.insert(rows_.end(), {x, ys_[static_cast<std::size_t>(j)], z});
      });
      out_.put(reinterpret_cast<const char*>(rows_.data()), rows_.size() * sizeof(double));
    }
  }
  void finish(long long roots) override {
    out_.flush();
    char header[kHeader + 1];
    int length = std::snprintf(header, sizeof header, "\x93NUMPY%c%c%c%c{'descr': '<f8', 'fortran_order': False, 'shape': (%lld, 3), }", 1,
                               0, kHeader - 10, 0, roots);
    std::memset(header + length, ' ', kHeader - 1 - length);
    header[kHeader - 1] = '\n';
    write_all(out_.fd(), std::string_view(header, kHeader), "cannot write the export", 0);
  }

 private:
  static constexpr int kHeader = 128;  // a multiple of 64, as NumPy aligns its own
  BlockOut out_;
  const TaskGrid& grid_;
  std::vector<double> ys_, rows_;
};

class CsvWriter : public ExportWriter {
 public:
  // The texts of the y coordinates, "y,", made once: most of a line is its x and y.
  CsvWriter(const Fd& fd, const TaskGrid& grid)
      : out_(fd), grid_(grid), ring_(static_cast<std::size_t>(2 * core_count())) {
    out_.put("x,y,z\n", 6);
    for (long long j = 0; j < grid.y.points(); ++j) y_texts_.push_back(shortest(grid.y.coordinate(j)) + ",");
  }
  // The slab's lines made on every core, a column each, into a ring of
  // texts that keep their size from slab to slab: a column waits for its
  // place until the one that held it is written, in order, as soon as those
  // before it are.
  void add(const Slab& slab) override {
    std::size_t written = 0;
    std::unique_ptr<std::atomic<bool>[]> done = std::make_unique<std::atomic<bool>[]>(static_cast<std::size_t>(slab.width));
    try {
      write_columns(slab, written, done.get());
    } catch (...) {
      if (first_failure_) std::rethrow_exception(first_failure_);
      throw;
    }
  }

  void write_columns(const Slab& slab, std::size_t& written, std::atomic<bool>* done) {
    on_all_cores(
        slab.width, core_count(),
        [&](long long i, int) {
          std::size_t column = static_cast<std::size_t>(i);
          {
            std::unique_lock<std::mutex> lock(mutex_);
            place_free_.wait(lock, [&] { return stopped_ || column < written + ring_.size(); });
            if (stopped_) throw std::runtime_error("stopped");
          }
          stopping([&] { column_text(slab, static_cast<int>(i), ring_[column % ring_.size()]); });
          done[column].store(true, std::memory_order_release);
        },
        [&](long long) {
          stopping([&] {
            while (written < static_cast<std::size_t>(slab.width) && done[written].load(std::memory_order_acquire)) {
              std::string& text = ring_[written % ring_.size()];
              out_.put(text.data(), text.size());
              text.clear();
              std::lock_guard<std::mutex> lock(mutex_);
              ++written;
              place_free_.notify_all();
            }
          });
        });
  }
  void finish(long long) override { out_.flush(); }

 private:
  // Runs step; where it throws (a full disk), no column waits for its place any longer.
  void stopping(const std::function<void()>& step) {
    try {
      step();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!stopped_) first_failure_ = std::current_exception();
      stopped_ = true;
      place_free_.notify_all();
      throw;
    }
  }

  void column_text(const Slab& slab, int i, std::string& text) const {
    std::string x = shortest(grid_.x.coordinate(slab.first_x + i)) + ",";
    each_row(slab, i, i + 1, [&](int, long long j, double z) {
      char z_text[32];
      char* end = std::to_chars(z_text, z_text + sizeof z_text, z).ptr;
      *end++ = '\n';
      text += x;
      text += y_texts_[static_cast<std::size_t>(j)];
      text.append(z_text, end);
    });
  }

  BlockOut out_;
  const TaskGrid& grid_;
  std::vector<std::string> y_texts_;
  std::vector<std::string> ring_;  // the texts of the columns under way, by column modulo its size
  std::mutex mutex_;
  std::condition_variable place_free_;
  bool stopped_ = false;
  std::exception_ptr first_failure_;  // what stopped the columns, not the waits it ended
};

}  // namespace

std::unique_ptr<ExportWriter> npy_writer(const Fd& fd, const TaskGrid& grid) { return std::make_unique<NpyWriter>(fd, grid); }
std::unique_ptr<ExportWriter> csv_writer(const Fd& fd, const TaskGrid& grid) { return std::make_unique<CsvWriter>(fd, grid); }

std::string sidecar_json(const ExportSource& source, long long roots) {
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, "  \"step\": %s,\n  \"cubesize\": %d,\n  \"distinct_roots\": %lld,\n",
                shortest(source.step).c_str(), source.cubesize, roots);
  return "{\n  \"task\": " + json_string(source.task) + ",\n  \"function\": " + json_string(kFunctionText) +
         ",\n  \"columns\": [\"x\", \"y\", \"z\"],\n  \"sorted_by\": [\"x\", \"y\", \"z\"],\n" + numbers +
         "  \"result\": " + json_string(source.result) + ",\n  \"tarq_version\": " + json_string(source.version) +
         ",\n  \"kept_copy\": " + json_string(kKeptCopyText) + "\n}\n";
}

}  // namespace tarq
