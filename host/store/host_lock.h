// The lock of a folder one host at a time may write (a work folder, a
// result's folder), across machines: flock keeps out a second host on this
// machine, but on a network file system it may not reach other machines
// (sshfs keeps it on the machine that takes it), so the file also names its
// holder (machine id, boot id, pid, host name) with a heartbeat the holder
// refreshes. A lock naming another machine whose heartbeat is fresh is held;
// one whose heartbeat is older than the stale time is a dead machine's, and
// is taken over with a message. The clocks of the machines are taken to
// agree within a small part of the stale time (NTP).
#ifndef TARQ_HOST_LOCK_H
#define TARQ_HOST_LOCK_H

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "sys/posix.h"

namespace tarq {

// Seconds without a heartbeat after which another machine's lock is taken
// over: 300, or, for tests only, TARQ_LOCK_STALE_SECONDS.
double lock_stale_seconds();

// The host a lock file names, on its last line, after what its holder keeps there.
struct LockHolder {
  long pid = 0;
  std::string host;     // its host name, for people
  std::string machine;  // /etc/machine-id
  std::string boot;     // /proc/sys/kernel/random/boot_id
  double heartbeat = 0; // seconds since the epoch, as the holder last wrote them
};

// This process, as a lock names it, its heartbeat now.
LockHolder this_host();

// "holder pid=12 host=login1 machine=3d12... boot=b37c... heartbeat=1766630000.250";
// parsed back from such a line, or nothing.
std::string lock_holder_line(const LockHolder& holder);
std::optional<LockHolder> parse_lock_holder(std::string_view line);

// "pid 12", or "pid 12 on login1 (machine 3d12...)" when the holder is another machine's.
std::string holder_text(const LockHolder& holder);

// Whether the lock that text names (a lock file's whole text) is held by a
// live host on another machine: its heartbeat younger than the stale time.
bool held_elsewhere(std::string_view text);

// A lock file taken by this host: the flock, its text, and the heartbeat
// refreshing it until it is let go (destroyed).
class HeldLock {
 public:
  // What trying the lock at path found.
  struct Attempt;
  // Opens the lock file (made if missing, never through a link), waiting a
  // moment for a holder on this machine to let go; a lock another machine
  // holds is not waited for. Throws std::runtime_error when the file cannot
  // be opened or locked.
  static Attempt try_take(const std::filesystem::path& path);
  // The lock of fd, taken already (of a folder this host has just made), its file at path.
  static Attempt taken(Fd fd, const std::filesystem::path& path);

  HeldLock() = default;
  ~HeldLock() { stop(); }
  HeldLock(HeldLock&& other) = delete;
  HeldLock& operator=(HeldLock&&) = delete;

  // Writes text (whole lines) and this host into the taken lock and keeps its heartbeat.
  void hold(Attempt&& taken, const std::string& text);

 private:
  void stop();
  std::size_t beat();  // the text's length

  std::filesystem::path path_;
  Fd fd_;
  std::string text_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

struct HeldLock::Attempt {
  Fd fd;
  std::filesystem::path path;
  bool taken = false;
  std::string text;                   // the file's lines but the holder's: a pid, a work folder
  std::optional<LockHolder> holder;   // who the file names, held or not
};

}  // namespace tarq

#endif
