#ifndef TARQ_USAGE_ERROR_H
#define TARQ_USAGE_ERROR_H

#include <stdexcept>

namespace tarq {

// A mistake in what the user asked: reported with exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace tarq

#endif
