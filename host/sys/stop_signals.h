// SIGINT, SIGTERM and SIGHUP ask a run to stop: the handler only writes to a
// pipe, which every engine's loop watches beside its other descriptors.
#ifndef TARQ_STOP_SIGNALS_H
#define TARQ_STOP_SIGNALS_H

#include <stdexcept>

namespace tarq {

// Installs the handlers (and ignores SIGPIPE); call once, before any engine runs.
void catch_stop_signals();
// Readable once a stop signal has arrived.
int stop_signal_fd();
// The first stop signal that arrived, or 0.
int stop_signal();

// A step that a stop signal ended before its end.
class Interrupted : public std::runtime_error {
 public:
  explicit Interrupted(int signal) : std::runtime_error("interrupted"), signal_(signal) {}
  int signal() const { return signal_; }

 private:
  int signal_;
};

}  // namespace tarq

#endif
