// Preloaded into tarq-host by its tests: a disk that fills up. The disk is
// full once the file named NAME would grow past BYTES, as TARQ_DISK_FULL_AT
// says ("journal:300"): that write takes what fits, and from then on every
// write that grows a regular file (other than stdout and stderr) fails with
// ENOSPC. A write over bytes a file has already needs no room, as on a real disk.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Write = ssize_t (*)(int, const void*, size_t);
using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
const Write real_write = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
const Pwrite real_pwrite = reinterpret_cast<Pwrite>(dlsym(RTLD_NEXT, "pwrite"));

std::atomic<bool> full{false};

std::string name_of(int fd) {
  char path[PATH_MAX];
  ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
  std::string whole(path, length < 0 ? 0 : static_cast<std::size_t>(length));
  return whole.substr(whole.rfind('/') + 1);
}

// The bytes of a write of size at `at` (-1: the file's offset, or its end
// for O_APPEND) that the disk takes; -1 with errno ENOSPC for none.
long long taken(int fd, size_t size, off_t at) {
  const char* full_at = std::getenv("TARQ_DISK_FULL_AT");
  struct stat st;
  if (full_at == nullptr || std::strchr(full_at, ':') == nullptr || fd <= 2 || fstat(fd, &st) != 0 ||
      !S_ISREG(st.st_mode))
    return static_cast<long long>(size);
  off_t from = at >= 0 ? at : lseek(fd, 0, SEEK_CUR);
  if ((fcntl(fd, F_GETFL) & O_APPEND) != 0 || from < 0) from = st.st_size;
  long long end = static_cast<long long>(from) + static_cast<long long>(size);
  long long room = static_cast<long long>(st.st_size) - from;  // the bytes written over
  if (!full.load()) {
    std::string spec = full_at;
    long long most = std::atoll(spec.c_str() + spec.find(':') + 1);
    if (name_of(fd) != spec.substr(0, spec.find(':')) || end <= most) return static_cast<long long>(size);
    full = true;
    room = std::max(room, most - from);
  }
  if (end <= st.st_size) return static_cast<long long>(size);
  if (room > 0) return room;
  errno = ENOSPC;
  return -1;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  long long take = taken(fd, size, -1);
  return take < 0 ? -1 : real_write(fd, data, static_cast<size_t>(take));
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
  long long take = taken(fd, size, at);
  return take < 0 ? -1 : real_pwrite(fd, data, static_cast<size_t>(take), at);
}
