// The host's system layer, written once: a descriptor with one owner, the
// opening of a file by the host's rule, reads and writes that go on through
// signals and short counts, whole files, the verdict on a child's wait
// status, and a number of seconds as text. Its calls go through one seam,
// posix_calls(), so that a test can make them fail as a full disk would.
#ifndef TARQ_POSIX_H
#define TARQ_POSIX_H

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct stat;

namespace tarq {

// The system calls this layer makes: the system's own unless a test put
// others in (tests/support/posix_faults.h). Swapped only while no other
// thread makes them.
struct PosixCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buffer, std::size_t size);
  ssize_t (*pread)(int fd, void* buffer, std::size_t size, off_t at);
  ssize_t (*write)(int fd, const void* data, std::size_t size);
  ssize_t (*pwrite)(int fd, const void* data, std::size_t size, off_t at);
  int (*fstat)(int fd, struct stat* st);
  int (*ftruncate)(int fd, off_t length);
  int (*fdatasync)(int fd);
};
PosixCalls& posix_calls();
// The system's own calls, for a test's to fall back on.
const PosixCalls& system_posix_calls();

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
  // Closes it, throwing as fail(what) does where the close reports a
  // failure: a file system that writes late (NFS) reports it there.
  void close(const std::string& what);

 private:
  int fd_ = -1;
};

// Throws std::runtime_error "WHAT: the system's text for error".
[[noreturn]] void fail(const std::string& what, int error = errno);

// A pipe, read end first, both ends closed on exec. Throws as fail(what) does.
std::pair<Fd, Fd> make_pipe(const std::string& what);

// Why the host does not use a file of this status as one of its own, as an
// errno: a folder (EISDIR), a symbolic link (ELOOP), a FIFO, device or
// socket (EINVAL), a file of more than one name, whose other name a write
// would change (EMLINK); 0 for a regular file of one name.
int own_file_error(const struct stat& st);

// What a file of this mode is, in words: "a folder", "a FIFO", ...
std::string file_kind(mode_t mode);

// The host's own file at path (journal, result, lock, log), opened with
// flags (O_RDONLY, O_WRONLY | O_CREAT | O_APPEND, ...) and mode, closed on
// exec; never through a symbolic link, never waiting on a FIFO, and kept
// only when own_file_error allows it, O_TRUNC emptying it only then. Else a
// closed Fd, errno saying why.
Fd open_regular(const std::string& path, int flags, mode_t mode = 0666);
// A file a user named, to read: links followed, any regular file; else a
// closed Fd, errno saying why (a FIFO, which would hang a read: EINVAL).
Fd open_to_read(const std::string& path);

// Writes all of text at fd, at offset at when it is not negative, through
// interruptions and short writes. Throws as fail(what) does.
void write_all(const Fd& fd, std::string_view text, const std::string& what, off_t at = -1);
// Reads what is there up to size bytes, at offset at when it is not
// negative, through interruptions: 0 at the end. Throws as fail(what) does.
std::size_t read_some(const Fd& fd, char* buffer, std::size_t size, const std::string& what, off_t at = -1);
// The file's status; throws as fail(what) does.
struct stat status_of(const Fd& fd, const std::string& what);
// Cuts the file back (or out) to length bytes; throws as fail(what) does.
void truncate_to(const Fd& fd, off_t length, const std::string& what);
// Puts the file's data on disk; throws as fail(what) does.
void sync_data(const Fd& fd, const std::string& what);

// The whole file at path, or nothing when it cannot be opened or read, errno
// then saying why: each caller names the file in its own words. With
// follow_links, a user's file (open_to_read); without, the host's own
// (open_regular): no symbolic link (ELOOP), no second name (EMLINK).
std::optional<std::string> read_whole_file(const std::string& path, bool follow_links = true);
// The same, throwing "cannot read WHAT: why" where the file cannot be read:
// what names the file, as "the answer file /x/7".
std::string read_file(const std::string& path, const std::string& what, bool follow_links = true);

// Makes the host's own file at path hold text, written over what it held,
// so that a text no longer than that needs no more of a full disk.
// Throws std::runtime_error "cannot write PATH: reason".
void write_whole_file(const std::string& path, std::string_view text);

// While it lives, what the process writes on stdout goes to the descriptor
// target (which it need not outlive), as where stdout carries other data.
class StdoutElsewhere {
 public:
  explicit StdoutElsewhere(int target);  // throws where the descriptors cannot be moved
  StdoutElsewhere(const StdoutElsewhere&) = delete;
  StdoutElsewhere& operator=(const StdoutElsewhere&) = delete;
  ~StdoutElsewhere();
  // Puts stdout back; throws where it cannot.
  void restore();

 private:
  Fd saved_;
};

// stdout on stderr, as a library's console lines should go where stdout carries the data.
struct StdoutOnStderr : StdoutElsewhere {
  StdoutOnStderr() : StdoutElsewhere(STDERR_FILENO) {}
};

// Raises the soft limit of open descriptors to the hard one; returns the
// soft limit then in force.
long raise_descriptor_limit();

// Whether a child with this wait status exited, and with status 0.
bool ended_well(int wait_status);

// Seconds as the host's messages write them: "4", "0.5", "1e+06".
std::string seconds_text(double seconds);

}  // namespace tarq

#endif
