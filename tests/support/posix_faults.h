// The host's system layer made to fail in-process, as fmt's posix-mock does:
// while a PosixFaults lives, the layer's writes and syncs go through calls
// that are interrupted, fall short or fail as a full disk would.
#ifndef TARQ_TEST_POSIX_FAULTS_H
#define TARQ_TEST_POSIX_FAULTS_H

#include <cstddef>

namespace tarq::test {

class PosixFaults {
 public:
  // Every call passes to the system until told otherwise.
  PosixFaults();
  ~PosixFaults();
  PosixFaults(const PosixFaults&) = delete;
  PosixFaults& operator=(const PosixFaults&) = delete;

  // Each write is first interrupted (EINTR) before it writes anything.
  void interrupt_writes();
  // No write writes more than most bytes.
  void shorten_writes(std::size_t most);
  // After `passed` more writes that wrote something, every write fails with error.
  void fail_writes(int error, long passed = 0);
  // Every fdatasync fails with error.
  void fail_syncs(int error);
  // The writes that wrote something so far.
  long writes() const;
};

}  // namespace tarq::test

#endif
