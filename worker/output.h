// Standard output in large blocks, with the first write error kept.
#ifndef TARQ_OUTPUT_H
#define TARQ_OUTPUT_H

#include <cstddef>
#include <string>

namespace tarq {

class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  void append(const char* text, std::size_t length) {
    pending_.append(text, length);
    if (pending_.size() >= kBlockSize) flush();
  }
  // Writes what is pending; false once any write has failed.
  bool flush();
  // errno of the first failed write, 0 if none.
  int error() const { return error_; }

 private:
  static constexpr std::size_t kBlockSize = 1 << 16;
  int fd_;
  int error_ = 0;
  std::string pending_;
};

}  // namespace tarq

#endif
