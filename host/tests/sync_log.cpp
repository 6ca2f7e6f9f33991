// Preloaded into tarq-host by its tests: each fdatasync that succeeds
// appends "fdatasync PATH" to the file TARQ_SYNC_LOG names, in one write;
// what the host writes to the same file, opened for appending, falls in
// order among these lines.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Fdatasync = int (*)(int);
const Fdatasync real_fdatasync = reinterpret_cast<Fdatasync>(dlsym(RTLD_NEXT, "fdatasync"));

}  // namespace

extern "C" int fdatasync(int fd) {
  int result = real_fdatasync(fd);
  if (result != 0) return result;
  char path[PATH_MAX];
  ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
  std::string line = "fdatasync " + std::string(path, length < 0 ? 0 : static_cast<std::size_t>(length)) + "\n";
  const char* log = std::getenv("TARQ_SYNC_LOG");
  int out = log == nullptr ? -1 : open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (out < 0 || write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
  close(out);
  return 0;
}
