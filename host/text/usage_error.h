#ifndef TARQ_USAGE_ERROR_H
#define TARQ_USAGE_ERROR_H

#include <stdexcept>

namespace tarq {

// A mistake in what the user asked: reported with exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the run needs is another host's for now: reported with exit status
// kBusyStatus, sysexits' EX_TEMPFAIL, so that a script can try again later.
struct BusyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
constexpr int kBusyStatus = 75;

}  // namespace tarq

#endif
