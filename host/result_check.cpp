#include "result_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "posix.h"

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

// Entries' sizes never fall, as a replay gives them, so each answer is the
// bytes from the size before it to its own. An entry of the old form has no
// checksum: it is trusted as far as the result reaches its size.
bool ResultCheck::intact(const JournalEntry& entry) {
  if (broken_) return false;
  if (entry.checksum) XXH3_64bits_reset(state_.get());
  for (long long left = entry.result_size - answer_start_; left > 0;) {
    if (used_ == held_) {
      held_ = read_(buffer_.get(), kReadBytes);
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

ResultCheck ResultCheck::of_file(const std::string& path, const std::function<bool()>& stop_asked) {
  auto fail = [path](const std::string& why) {
    throw std::runtime_error("cannot check the result file " + path + " against its journal: " + why);
  };
  auto fd = std::make_shared<Fd>();
  auto missing = std::make_shared<bool>(false);
  auto stopped = std::make_shared<bool>(false);
  ResultCheck check([=](char* buffer, std::size_t capacity) {
    if (!fd->open() && !*missing) {
      fd->reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd->open() && errno != ENOENT) fail(std::strerror(errno));
      *missing = !fd->open();
      struct stat st;
      if (fd->open() && ::fstat(fd->get(), &st) != 0) fail(std::strerror(errno));
      if (fd->open() && !S_ISREG(st.st_mode)) fail("it is no regular file");
      if (fd->open()) ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    if (*missing) return std::size_t{0};
    if (stop_asked && stop_asked()) {
      *stopped = true;
      return std::size_t{0};
    }
    for (;;) {
      ssize_t n = ::read(fd->get(), buffer, capacity);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) fail(std::strerror(errno));
    }
  });
  check.stopped_ = stopped;
  return check;
}

std::size_t intact_entries(const std::vector<JournalEntry>& entries, const ResultReader& read) {
  ResultCheck check(read);
  std::size_t intact = 0;
  while (intact < entries.size() && check.intact(entries[intact])) ++intact;
  return intact;
}

}  // namespace tarq
