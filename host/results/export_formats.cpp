// The distinct roots as a table, sorted by x, y and z: NumPy's .npy (an
// N x 3 array of float64) and CSV. The slabs come in order of x and each
// holds its columns whole, so walking each slab by x, then y gives the
// order without a sort.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "results/export_formats.h"
#include "results/parallel.h"
#include "sys/posix.h"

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

class NpyWriter : public ExportWriter {
 public:
  NpyWriter(const Fd& fd, const TaskGrid& grid) : out_(fd), grid_(grid) {
    // The header is written last, when the count is known: its place is kept.
    char blank[kHeader] = {};
    out_.put(blank, sizeof blank);
  }
  void add(const Slab& slab) override {
    each_row(slab, 0, slab.width, [&](int i, long long j, double z) {
      double row[3] = {grid_.x.coordinate(slab.first_x + i), grid_.y.coordinate(j), z};
      out_.put(reinterpret_cast<const char*>(row), sizeof row);
    });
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
};

class CsvWriter : public ExportWriter {
 public:
  // The texts of the y coordinates, "y,", made once: most of a line is its x and y.
  CsvWriter(const Fd& fd, const TaskGrid& grid) : out_(fd), grid_(grid) {
    out_.put("x,y,z\n", 6);
    for (long long j = 0; j < grid.y.points(); ++j) y_texts_.push_back(shortest(grid.y.coordinate(j)) + ",");
  }
  // The slab's lines made on every core, a few columns each, then written in order.
  void add(const Slab& slab) override {
    constexpr int kColumns = 8;
    std::vector<std::string> parts(static_cast<std::size_t>((slab.width + kColumns - 1) / kColumns));
    on_all_cores(
        static_cast<long long>(parts.size()), core_count(),
        [&](long long part, int) {
          int first = static_cast<int>(part) * kColumns;
          std::string& text = parts[static_cast<std::size_t>(part)];
          std::string x;
          int x_of = -1;
          each_row(slab, first, std::min(first + kColumns, slab.width), [&](int i, long long j, double z) {
            if (i != x_of) x = shortest(grid_.x.coordinate(slab.first_x + i)) + ",";
            x_of = i;
            char z_text[32];
            char* end = std::to_chars(z_text, z_text + sizeof z_text, z).ptr;
            *end++ = '\n';
            text += x;
            text += y_texts_[static_cast<std::size_t>(j)];
            text.append(z_text, end);
          });
        },
        [](long long) {});
    for (const std::string& text : parts) out_.put(text.data(), text.size());
  }
  void finish(long long) override { out_.flush(); }

 private:
  BlockOut out_;
  const TaskGrid& grid_;
  std::vector<std::string> y_texts_;
};

std::string json_string(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      quoted += escaped;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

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
