#ifndef TARQ_USAGE_ERROR_H
#define TARQ_USAGE_ERROR_H

#include <stdexcept>
#include <string>

namespace tarq {

// A mistake in what the user asked: reported with exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Input that cannot be used as asked (a file that is not a finished result,
// a target that would destroy one): exit status 2, without the usage's hint.
struct InputRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the run needs is another host's for now: reported with exit status
// kBusyStatus, sysexits' EX_TEMPFAIL, so that a script can try again later.
struct BusyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
constexpr int kBusyStatus = 75;

// The line that reports the failure e on stderr.
inline std::string failure_line(const std::exception& e) {
  bool usage = dynamic_cast<const UsageError*>(&e) != nullptr;
  return std::string("tarq-host: ") + e.what() + (usage ? " (see tarq-host --help)" : "") + "\n";
}

// The exit status a failure reported by e ends the process with.
inline int exit_status_of(const std::exception& e) {
  if (dynamic_cast<const UsageError*>(&e) != nullptr || dynamic_cast<const InputRefused*>(&e) != nullptr) return 2;
  if (dynamic_cast<const BusyError*>(&e) != nullptr) return kBusyStatus;
  return 1;
}

}  // namespace tarq

#endif
