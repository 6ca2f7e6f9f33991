#include "store/result_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "store/work_folder.h"
#include "sys/posix.h"
#include "text/wording.h"

namespace tarq {

namespace {

constexpr std::size_t kReadBytes = 1 << 20;

}  // namespace

void ResultCheck::FreeState::operator()(XXH3_state_s* state) const { XXH3_freeState(state); }

ResultCheck::ResultCheck(ResultReader read)
    : read_(std::move(read)),
      state_(XXH3_createState()),
      buffer_(new char[kReadBytes]) {  // not cleared: only what is read is used
  if (!state_) throw std::bad_alloc();
}

ResultCheck::ResultCheck(std::string path, std::function<bool()> stop_asked) : ResultCheck(ResultReader()) {
  path_ = std::move(path);
  stop_asked_ = std::move(stop_asked);
}

std::size_t ResultCheck::read(char* buffer, std::size_t capacity) {
  return read_ ? read_(buffer, capacity) : read_file(buffer, capacity);
}

std::size_t ResultCheck::read_file(char* buffer, std::size_t capacity) {
  auto fail = [this](const std::string& why) {
    throw std::runtime_error("cannot check the result file " + path_ + " against its journal: " + why);
  };
  if (!looked_for_) {
    looked_for_ = true;
    fd_ = open_regular(path_, O_RDONLY);
    if (fd_.open())
      ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    else if (errno == EINVAL || errno == EISDIR)
      fail("it is no regular file");
    else if (errno != ENOENT)
      fail(std::strerror(errno));
  }
  if (!fd_.open()) return 0;  // a missing file
  if (stop_asked_ && stop_asked_()) {
    stopped_ = true;
    return 0;
  }
  return read_some(fd_, buffer, capacity, "cannot check the result file " + path_ + " against its journal");
}

// Entries' sizes never fall, as a replay gives them, so each answer is the
// bytes from the size before it to its own. An entry of the old form has no
// checksum: it is trusted as far as the result reaches its size.
bool ResultCheck::intact(const JournalEntry& entry) {
  if (broken_) return false;
  if (entry.checksum) XXH3_64bits_reset(state_.get());
  for (long long left = entry.result_size - answer_start_; left > 0;) {
    if (used_ == held_) {
      held_ = read(buffer_.get(), kReadBytes);
      used_ = 0;
      if (held_ == 0) return !(broken_ = true);  // the result ends inside this answer
    }
    std::size_t take = static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(held_ - used_)));
    if (entry.checksum) XXH3_64bits_update(state_.get(), buffer_.get() + used_, take);
    used_ += take;
    left -= static_cast<long long>(take);
  }
  if (entry.checksum && XXH3_64bits_digest(state_.get()) != *entry.checksum) return !(broken_ = true);
  answer_start_ = entry.result_size;
  return true;
}

namespace {

// The check after a run, on every core: the result of a long run is
// gigabytes, which one thread took a seventh of the run's time to hash.
// Consecutive entries go together, up to these, and the first entry not
// intact is the first in the journal's order, as one pass over it finds.
constexpr long long kSegmentBytes = 4 << 20;
constexpr std::size_t kSegmentEntries = 1 << 13;
constexpr unsigned kMostCheckers = 8;

struct Segment {
  std::vector<JournalEntry> entries;
  long long start = 0;         // where its first entry's answer begins in the result
  long long first_number = 0;  // the journal's count of its first entry, from 1
  long long index = 0;         // among the segments, from 0
  // What its check found: the first entry not intact, or a failure to read.
  std::optional<JournalEntry> bad;
  long long bad_number = 0;
  std::exception_ptr failed;
};

// The result file, opened before any check reads it; a missing one holds no bytes.
struct ResultFile {
  std::string path;
  Fd fd;
  int open_error = 0;  // why it could not be opened, other than its absence

  explicit ResultFile(std::string at) : path(std::move(at)) {
    fd = open_regular(path, O_RDONLY);
    if (!fd.open() && errno != ENOENT) open_error = errno;
  }
  std::string what() const { return "cannot check the result file " + path + " against its journal"; }
  // The answer's bytes [from, to) read, hashed when a checksum is given: false when the result ends before.
  bool hashed(long long from, long long to, XXH3_state_s* state, std::vector<char>& buffer) const {
    if (to > from && open_error != 0)
      throw std::runtime_error(what() + ": " + (open_error == EINVAL || open_error == EISDIR ? "it is no regular file"
                                                                                              : std::strerror(open_error)));
    for (long long at = from; at < to;) {
      if (!fd.open()) return false;
      std::size_t want = static_cast<std::size_t>(std::min<long long>(to - at, static_cast<long long>(buffer.size())));
      std::size_t n = read_some(fd, buffer.data(), want, what(), static_cast<off_t>(at));
      if (n == 0) return false;
      if (state != nullptr) XXH3_64bits_update(state, buffer.data(), n);
      at += static_cast<long long>(n);
    }
    return true;
  }
};

void check_segment(const ResultFile& file, Segment& s, XXH3_state_s* state, std::vector<char>& buffer) {
  try {
    long long from = s.start;
    for (std::size_t i = 0; i < s.entries.size(); ++i) {
      const JournalEntry& e = s.entries[i];
      if (e.checksum) XXH3_64bits_reset(state);
      bool intact = file.hashed(from, e.result_size, e.checksum ? state : nullptr, buffer) &&
                    (!e.checksum || XXH3_64bits_digest(state) == *e.checksum);
      if (!intact) {
        s.bad = e;
        s.bad_number = s.first_number + static_cast<long long>(i);
        break;
      }
      from = e.result_size;
    }
  } catch (...) {
    s.failed = std::current_exception();
  }
  s.entries = {};
}

// Segments handed to checking threads as the journal is read, at most a
// few waiting per thread; the first with a fault is the journal's first.
class SegmentChecks {
 public:
  explicit SegmentChecks(const ResultFile& file) : file_(file) {}
  ~SegmentChecks() { finish(); }

  void add(Segment s) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return waiting_.size() < 4 * kMostCheckers; });
    s.index = static_cast<long long>(segments_.size());
    segments_.push_back(std::move(s));
    waiting_.push_back(&segments_.back());
    if (threads_.size() < std::min(kMostCheckers, std::max(1u, std::thread::hardware_concurrency())))
      threads_.emplace_back([this] { check_while_open(); });
    wanted_.notify_one();
  }
  // Whether a segment handed in was found at fault: the ones after it need no check.
  bool faulted() const { return first_fault_.load() != kNone; }
  // Every segment checked; the first at fault, or none.
  const Segment* finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    wanted_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    for (const Segment& s : segments_)
      if (s.bad || s.failed) return &s;
    return nullptr;
  }

 private:
  void check_while_open() {
    std::unique_ptr<XXH3_state_s, void (*)(XXH3_state_s*)> state(XXH3_createState(),
                                                                 [](XXH3_state_s* x) { XXH3_freeState(x); });
    std::vector<char> buffer(kReadBytes);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wanted_.wait(lock, [this] { return closed_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      Segment* s = waiting_.front();
      waiting_.pop_front();
      room_.notify_one();
      lock.unlock();
      if (!state) s->failed = std::make_exception_ptr(std::bad_alloc());
      else if (s->index < first_fault_.load()) check_segment(file_, *s, state.get(), buffer);
      for (long long first = first_fault_.load(); (s->bad || s->failed) && s->index < first;)
        first_fault_.compare_exchange_weak(first, s->index);
      lock.lock();
    }
  }

  const ResultFile& file_;
  std::mutex mutex_;
  std::condition_variable wanted_, room_;
  std::deque<Segment> segments_;  // every one handed in, in order
  std::deque<Segment*> waiting_;
  bool closed_ = false;
  static constexpr long long kNone = LLONG_MAX;
  std::atomic<long long> first_fault_{kNone};  // the index of the first segment found at fault
  std::vector<std::thread> threads_;
};

}  // namespace

std::string result_mismatch(const std::string& journal, const std::string& result) {
  JournalReader reader = read_journal(journal);
  ResultFile file(result);
  SegmentChecks checks(file);
  Segment segment;
  JournalEntry last{};
  long long bytes = 0;
  for (JournalEntry e{}; !checks.faulted() && reader.next(e); last = e) {
    if (segment.entries.empty()) segment.first_number = reader.entries();
    segment.entries.push_back(e);
    bytes += e.result_size - last.result_size;
    if (bytes >= kSegmentBytes || segment.entries.size() >= kSegmentEntries) {
      checks.add(std::move(segment));
      segment = Segment{};
      segment.start = e.result_size;
      bytes = 0;
    }
  }
  if (!segment.entries.empty()) checks.add(std::move(segment));
  if (const Segment* at_fault = checks.finish()) {
    if (at_fault->failed) std::rethrow_exception(at_fault->failed);
    return "the answer of portion " + std::to_string(at_fault->bad->portion) + " (entry " +
           std::to_string(at_fault->bad_number) + " of its journal, ending at byte " +
           std::to_string(at_fault->bad->result_size) + ") is not as journaled";
  }
  if (!reader.damage().empty()) return "its journal " + journal + " is damaged (" + reader.damage() + ")";
  long long size = read_result_size(result);
  if (size != last.result_size)
    return "it holds " + counted(size, "byte", "bytes") + " where its journal's answers end at " +
           std::to_string(last.result_size);
  return "";
}

std::size_t intact_entries(const std::vector<JournalEntry>& entries, const ResultReader& read) {
  ResultCheck check(read);
  std::size_t intact = 0;
  while (intact < entries.size() && check.intact(entries[intact])) ++intact;
  return intact;
}

}  // namespace tarq
