#include "sys/posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tarq {

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void fail(const std::string& what, int error) { throw std::runtime_error(what + ": " + std::strerror(error)); }

std::pair<Fd, Fd> make_pipe(const std::string& what) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail(what);
  return {Fd(ends[0]), Fd(ends[1])};
}

Fd open_regular_file(const std::string& path, bool follow_links) {
  // Without blocking, so that a FIFO planted there cannot hang the open.
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW)));
  if (!file.open()) return file;
  struct stat st;
  if (::fstat(file.get(), &st) != 0) {
    int error = errno;
    file.reset();
    errno = error;
  } else if (!S_ISREG(st.st_mode)) {
    file.reset();
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  return file;
}

std::optional<std::string> read_whole_file(const std::string& path, bool follow_links) {
  Fd file = open_regular_file(path, follow_links);
  if (!file.open()) return std::nullopt;
  std::string text;
  struct stat st;
  if (::fstat(file.get(), &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n == 0) return text;
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      int error = errno;
      file.reset();
      errno = error;
      return std::nullopt;
    }
  }
}

void write_whole_file(const std::string& path, std::string_view text) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.open()) fail("cannot write " + path);
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write " + path, n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  // A file system that writes late (NFS) reports its failure here.
  if (::close(file.release()) != 0) fail("cannot write " + path);
}

bool ended_well(int wait_status) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

}  // namespace tarq
