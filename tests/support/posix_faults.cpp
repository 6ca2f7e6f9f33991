/*
 * Swaps the write, pwrite and fdatasync entries of the shared call table for versions that consult
 * process-wide atomics and then either fail or pass the call to the system's own. The constructor
 * clears the faults before it installs these versions, and the destructor restores the whole
 * table. Because the state is shared, two objects alive at once would not be independent.
 */
#include "posix_faults.h"

#include <sys/types.h>

#include <atomic>
#include <cerrno>

#include "sys/posix.h"

namespace tarq::test {

namespace {

// Plain function pointers take no state of their own: the faults are the process's.
std::atomic<bool> interrupting{false};
std::atomic<bool> interrupted_last{false};
std::atomic<std::size_t> most_bytes{0};
std::atomic<long> writes_before_failing{-1};
std::atomic<int> write_error{0};
std::atomic<int> sync_error{0};
std::atomic<long> writes_done{0};

// -1: fail with errno set; else the bytes the write may take.
long long allowed(std::size_t size) {
  // Interruptions alternate for a single caller: the first call fails with EINTR, and its retry
  // finds the flag set, clears it and goes on.
  if (interrupting.load() && !interrupted_last.exchange(true)) {
    errno = EINTR;
    return -1;
  }
  interrupted_last.store(false);
  if (write_error.load() != 0 && writes_before_failing.load() == 0) {
    errno = write_error.load();
    return -1;
  }
  std::size_t most = most_bytes.load();
  // With most at 10, a write of 25 bytes takes 10 and leaves the caller to write the other 15; 0
  // means no limit.
  return static_cast<long long>(most != 0 && size > most ? most : size);
}

ssize_t counted(ssize_t n) {
  if (n > 0) {
    ++writes_done;
    // Only writes that took bytes count down: after fail_writes(ENOSPC, 2) two succeed, the count
    // stops at 0 and allowed refuses the rest.
    if (writes_before_failing.load() > 0) --writes_before_failing;
  }
  return n;
}

ssize_t faulty_write(int fd, const void* data, std::size_t size) {
  long long take = allowed(size);
  if (take < 0) return -1;
  return counted(system_posix_calls().write(fd, data, static_cast<std::size_t>(take)));
}

ssize_t faulty_pwrite(int fd, const void* data, std::size_t size, off_t at) {
  long long take = allowed(size);
  if (take < 0) return -1;
  return counted(system_posix_calls().pwrite(fd, data, static_cast<std::size_t>(take), at));
}

int faulty_fdatasync(int fd) {
  if (int error = sync_error.load(); error != 0) {
    errno = error;
    return -1;
  }
  return system_posix_calls().fdatasync(fd);
}

}  // namespace

PosixFaults::PosixFaults() {
  interrupting = false;
  interrupted_last = false;
  most_bytes = 0;
  writes_before_failing = -1;
  write_error = 0;
  sync_error = 0;
  writes_done = 0;
  PosixCalls& calls = posix_calls();
  calls.write = faulty_write;
  calls.pwrite = faulty_pwrite;
  calls.fdatasync = faulty_fdatasync;
}

PosixFaults::~PosixFaults() { posix_calls() = system_posix_calls(); }

void PosixFaults::interrupt_writes() { interrupting = true; }

void PosixFaults::shorten_writes(std::size_t most) { most_bytes = most; }

void PosixFaults::fail_writes(int error, long passed) {
  writes_before_failing = passed;
  write_error = error;
}

void PosixFaults::fail_syncs(int error) { sync_error = error; }

long PosixFaults::writes() const { return writes_done.load(); }

}  // namespace tarq::test
