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

namespace tarq {

namespace {

constexpr std::size_t kReadBytes = 1 << 20;

struct FreeState {
  void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
};

struct Descriptor {
  int fd;
  ~Descriptor() { ::close(fd); }
};

}  // namespace

// Entries' sizes never fall, as a replay gives them, so each answer is the
// bytes from the size before it to its own. An entry of the old form has no
// checksum: it is trusted as far as the result reaches its size.
std::size_t intact_entries(const std::vector<JournalEntry>& entries, const ResultReader& read) {
  std::unique_ptr<XXH3_state_t, FreeState> state(XXH3_createState());
  if (!state) throw std::bad_alloc();
  std::unique_ptr<char[]> buffer(new char[kReadBytes]);  // not cleared: only what is read is used
  std::size_t held = 0, used = 0;
  long long answer_start = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const JournalEntry& entry = entries[i];
    XXH3_64bits_reset(state.get());
    for (long long left = entry.result_size - answer_start; left > 0;) {
      if (used == held) {
        held = read(buffer.get(), kReadBytes);
        used = 0;
        if (held == 0) return i;  // the result ends inside this answer
      }
      std::size_t take = static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(held - used)));
      if (entry.checksum) XXH3_64bits_update(state.get(), buffer.get() + used, take);
      used += take;
      left -= static_cast<long long>(take);
    }
    if (entry.checksum && XXH3_64bits_digest(state.get()) != *entry.checksum) return i;
    answer_start = entry.result_size;
  }
  return entries.size();
}

std::optional<std::size_t> intact_entries_of_file(const std::vector<JournalEntry>& entries, const std::string& path,
                                                  const std::function<bool()>& stop_asked) {
  auto fail = [&](const std::string& why) {
    throw std::runtime_error("cannot check the result file " + path + " against its journal: " + why);
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return intact_entries(entries, [](char*, std::size_t) { return std::size_t{0}; });
  if (fd < 0) fail(std::strerror(errno));
  Descriptor owner{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) fail("it is no regular file");
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  bool stopped = false;
  std::size_t intact = intact_entries(entries, [&](char* buffer, std::size_t capacity) {
    if (stop_asked && stop_asked()) {
      stopped = true;
      return std::size_t{0};
    }
    for (;;) {
      ssize_t n = ::read(fd, buffer, capacity);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) fail(std::strerror(errno));
    }
  });
  if (stopped) return std::nullopt;
  return intact;
}

}  // namespace tarq
