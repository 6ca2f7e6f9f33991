/*
 * Wraps Linux descriptors so that ownership sits in Fd and failures become exceptions or, from the
 * opening functions, a closed Fd with errno set. Those functions share open_checked, which opens
 * first and then judges the descriptor by fstat, so the file checked is the file used. File reads,
 * writes, cuts and syncs go through the replaceable table calls; pipes, stdout moves and limits go
 * to the system directly.
 */
#include "sys/posix.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tarq {

namespace {

// Entries follow the member order of PosixCalls. close and fdatasync have the same type, so
// swapping them would still compile. open is variadic and needs a lambda to fit its pointer.
const PosixCalls kSystemCalls = {
    [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    ::close,
    ::read,
    ::pread,
    ::write,
    ::pwrite,
    [](int fd, struct stat* st) { return ::fstat(fd, st); },
    ::ftruncate,
    ::fdatasync,
};

PosixCalls calls = kSystemCalls;

// A regular file, opened without waiting on a FIFO planted there; with own,
// by the rule for the host's own files. On a refusal, refused holds what was there.
Fd open_checked(const std::string& path, int flags, mode_t mode, bool own, struct stat& refused) {
  // O_TRUNC is held back until the checks pass, so a refused file keeps its contents. O_NOFOLLOW
  // guards only the last component of the path.
  int opened = (flags & ~O_TRUNC) | O_CLOEXEC | O_NONBLOCK | (own ? O_NOFOLLOW : 0);
  Fd file(calls.open(path.c_str(), opened, mode));
  // errno is still the one from open here, and refused has not been filled in.
  if (!file.open()) return file;
  int error = 0;
  if (calls.fstat(file.get(), &refused) != 0)
    error = errno;
  else if (own)
    error = own_file_error(refused);
  else if (!S_ISREG(refused.st_mode))
    error = S_ISDIR(refused.st_mode) ? EISDIR : EINVAL;
  if (error == 0 && (flags & O_TRUNC) != 0 && calls.ftruncate(file.get(), 0) != 0) error = errno;
  if (error != 0) {
    // Closing may change errno, so the reason is put back after it.
    file.reset();
    errno = error;
  }
  return file;
}

// Reads the file at fd to its end into text; false with errno set when a read fails.
bool read_to_end(const Fd& file, std::string& text) {
  struct stat st;
  // The size only saves reallocations: a file that reports 0, as many in /proc do, or that grows
  // meanwhile is still read to its end.
  if (calls.fstat(file.get(), &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = calls.read(file.get(), buf, sizeof buf);
    if (n == 0) return true;
    if (n > 0)
      text.append(buf, static_cast<std::size_t>(n));
    else if (errno != EINTR)
      return false;
  }
}

}  // namespace

PosixCalls& posix_calls() { return calls; }

const PosixCalls& system_posix_calls() { return kSystemCalls; }

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) calls.close(fd_);
  fd_ = fd;
}

void Fd::close(const std::string& what) {
  // release comes before the close, so the destructor cannot close the same number again when fail
  // throws.
  if (fd_ >= 0 && calls.close(release()) != 0) fail(what);
}

void fail(const std::string& what, int error) { throw std::runtime_error(what + ": " + std::strerror(error)); }

std::pair<Fd, Fd> make_pipe(const std::string& what) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail(what);
  return {Fd(ends[0]), Fd(ends[1])};
}

int own_file_error(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (st.st_nlink > 1) return EMLINK;
  return 0;
}

std::string file_kind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

Fd open_regular(const std::string& path, int flags, mode_t mode) {
  struct stat refused;
  return open_checked(path, flags, mode, true, refused);
}

Fd open_to_read(const std::string& path) {
  struct stat refused;
  return open_checked(path, O_RDONLY, 0, false, refused);
}

void write_all(const Fd& fd, std::string_view text, const std::string& what, off_t at) {
  for (std::size_t done = 0; done < text.size();) {
    const char* data = text.data() + done;
    std::size_t left = text.size() - done;
    ssize_t n = at < 0 ? calls.write(fd.get(), data, left)
                       : calls.pwrite(fd.get(), data, left, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A count of 0 sets no errno, and retrying it could loop forever, so it is reported as EIO.
    if (n <= 0) fail(what, n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
}

std::size_t read_some(const Fd& fd, char* buffer, std::size_t size, const std::string& what, off_t at) {
  for (;;) {
    ssize_t n = at < 0 ? calls.read(fd.get(), buffer, size) : calls.pread(fd.get(), buffer, size, at);
    // A short count goes back as it is; a caller that needs exactly size bytes must call again.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) fail(what);
  }
}

struct stat status_of(const Fd& fd, const std::string& what) {
  struct stat st;
  if (calls.fstat(fd.get(), &st) != 0) fail(what);
  return st;
}

void truncate_to(const Fd& fd, off_t length, const std::string& what) {
  if (calls.ftruncate(fd.get(), length) != 0) fail(what);
}

void sync_data(const Fd& fd, const std::string& what) {
  if (calls.fdatasync(fd.get()) != 0) fail(what);
}

std::optional<std::string> read_whole_file(const std::string& path, bool follow_links) {
  Fd file = follow_links ? open_to_read(path) : open_regular(path, O_RDONLY);
  std::string text;
  if (!file.open() || !read_to_end(file, text)) return std::nullopt;
  return text;
}

std::string read_file(const std::string& path, const std::string& what, bool follow_links) {
  // Zeroed because an open that itself fails with EINVAL leaves it untouched; mode 0 then reads as
  // "not a regular file".
  struct stat refused {};
  Fd file = open_checked(path, O_RDONLY, 0, !follow_links, refused);
  std::string text;
  if (file.open() && read_to_end(file, text)) return text;
  // The kind of file is clearer than EINVAL's words.
  if (!file.open() && (errno == EINVAL || errno == EISDIR))
    throw std::runtime_error("cannot read " + what + ": it is " + file_kind(refused.st_mode));
  fail("cannot read " + what);
}

void write_whole_file(const std::string& path, std::string_view text) {
  Fd file = open_regular(path, O_WRONLY | O_CREAT);
  std::string what = "cannot write " + path;
  if (!file.open()) fail(what);
  // Over the old bytes, then cut to the new: a text no longer than the file
  // it replaces needs no more of a full disk.
  write_all(file, text, what, 0);
  // Needed when the old file was longer: 3 bytes written over 10 would otherwise leave 7 old ones
  // behind.
  truncate_to(file, static_cast<off_t>(text.size()), what);
  file.close(what);
}

StdoutElsewhere::StdoutElsewhere(int target) {
  // Text already buffered belongs to the old stdout, so it is flushed before the descriptor
  // changes.
  std::fflush(stdout);
  saved_ = Fd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
  if (!saved_.open()) fail("cannot keep stdout aside");
  // On this throw the object's destructor does not run, but saved_ is a complete member and closes
  // its copy.
  if (::dup2(target, STDOUT_FILENO) < 0) fail("cannot send stdout elsewhere");
}

StdoutElsewhere::~StdoutElsewhere() {
  // False after a successful restore, which makes the destructor do nothing.
  if (saved_.open()) {
    std::fflush(stdout);
    ::dup2(saved_.get(), STDOUT_FILENO);
  }
}

void StdoutElsewhere::restore() {
  std::fflush(stdout);
  if (::dup2(saved_.get(), STDOUT_FILENO) < 0) fail("cannot put stdout back");
  // Given up only once dup2 has worked, so after a failure the destructor tries again.
  saved_.reset();
}

long raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) fail("cannot see the limit of open files");
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // A refusal is not an error: limit then keeps the old soft value, which is returned.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  constexpr rlim_t kMost = 1 << 30;  // RLIM_INFINITY, as no kernel allows so many
  // A soft limit of 1024 comes back as 1024, RLIM_INFINITY as 1073741824.
  return static_cast<long>(std::min(limit.rlim_cur, kMost));
}

bool ended_well(int wait_status) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::string seconds_text(double seconds) {
  char text[32];
  // %g keeps six significant digits: 1234567 gives "1.23457e+06".
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

}  // namespace tarq
