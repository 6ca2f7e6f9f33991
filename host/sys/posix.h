// The few system pieces every room of the host needs, written once: a
// descriptor with one owner, the error of a failed call, whole files, the
// verdict on a child's wait status, and a number of seconds as text.
#ifndef TARQ_POSIX_H
#define TARQ_POSIX_H

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarq {

// A descriptor closed by its one owner: moved, never copied.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  // Hands the descriptor over; this owner holds none after.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes fd.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Throws std::runtime_error "WHAT: the system's text for error".
[[noreturn]] void fail(const std::string& what, int error = errno);

// A pipe, read end first, both ends closed on exec. Throws as fail(what) does.
std::pair<Fd, Fd> make_pipe(const std::string& what);

// The regular file at path opened to read, or a closed Fd with errno saying
// why not: a FIFO, which would hang a read, or a device (EINVAL), a folder
// (EISDIR), and with follow_links false a symbolic link (ELOOP).
Fd open_regular_file(const std::string& path, bool follow_links);

// The whole file at path, or nothing when it cannot be opened or read, errno
// then saying why: each caller names the file in its own words. Only a
// regular file is read (a FIFO would hang the read: EINVAL), and with
// follow_links false not through a symbolic link either (ELOOP).
std::optional<std::string> read_whole_file(const std::string& path, bool follow_links = true);

// Makes or empties the file at path and writes text into it. Throws
// std::runtime_error "cannot write PATH: reason".
void write_whole_file(const std::string& path, std::string_view text);

// Whether a child with this wait status exited, and with status 0.
bool ended_well(int wait_status);

// Seconds as the host's messages write them: "4", "0.5", "1e+06".
std::string seconds_text(double seconds);

}  // namespace tarq

#endif
