/*
 * Empties the pending block into a string or a descriptor, writing no more after the first error.
 */
#include "output.h"

#include <unistd.h>

#include <cerrno>

namespace tarq {

bool Output::flush() {
  if (gathered_ != nullptr) {
    gathered_->append(block_.data(), pending_);
    pending_ = 0;
    return true;
  }
  std::size_t done = 0;
  while (error_ == 0 && done < pending_) {
    ssize_t n = ::write(fd_, block_.data() + done, pending_ - done);
    if (n > 0)
      done += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR)
      error_ = errno;
  }
  // Dropped even after an error, so that reserve still has room.
  pending_ = 0;
  return error_ == 0;
}

}  // namespace tarq
