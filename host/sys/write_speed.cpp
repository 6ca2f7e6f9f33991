/*
 * Times appends to a nameless file and one sync at their end, then divides the bytes by the whole
 * time. A failed open, write or sync gives the zero result, which callers read as no measurement.
 */
#include "sys/write_speed.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "sys/posix.h"

namespace tarq {

namespace {

Fd unnamed_file(const std::string& folder) {
  Fd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  // Only these three errors lead to the named fallback; after another one the closed descriptor
  // goes back to the caller.
  if (fd.open() || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = folder + "/.tarq-write-speed-XXXXXX";
  fd = Fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.open()) ::unlink(name.c_str());
  return fd;
}

bool write_all(int fd, const char* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    // A signal before the first byte moved is no failure: the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The file opened anew to append, as each answer's recording opens the result;
// through /proc where the file has no name, else the one descriptor again.
bool append_piece(const Fd& file, const std::string& again, const char* data, std::size_t size) {
  Fd piece(::open(again.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  return write_all(piece.open() ? piece.get() : file.get(), data, size);
}

}  // namespace

WriteSpeed measure_write_speed(const std::string& folder, double bytes, double piece) {
  Fd file = unnamed_file(folder);
  if (!file.open()) return {};
  const std::string line = "-1.23456 0.123456 0.0123456\n";
  // For 100,000 bytes an eighth is 12,500, raised to 65,536.
  auto total = static_cast<std::size_t>(std::clamp(bytes / 8, kWriteSampleLeast, kWriteSampleMost));
  // At least 1, since a piece of 0 would never advance the loop below.
  auto size = static_cast<std::size_t>(std::clamp(piece, 1.0, static_cast<double>(total)));
  std::vector<char> block;
  while (block.size() < size) block.insert(block.end(), line.begin(), line.end());
  std::string again = "/proc/self/fd/" + std::to_string(file.get());
  using Clock = std::chrono::steady_clock;
  Clock::time_point start = Clock::now();
  for (std::size_t done = 0; done < total; done += size)
    if (!append_piece(file, again, block.data(), std::min(size, total - done))) return {};
  Clock::time_point written = Clock::now();
  // Syncing this descriptor covers pieces written through the others, as they share one file.
  if (::fdatasync(file.get()) != 0) return {};
  Clock::time_point synced = Clock::now();
  double seconds = std::chrono::duration<double>(synced - start).count();
  if (!(seconds > 0)) return {};
  // The rate already includes the sync time given beside it.
  return {static_cast<double>(total) / seconds, std::chrono::duration<double>(synced - written).count()};
}

}  // namespace tarq
