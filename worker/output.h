// Standard output in large blocks, with the first write error kept; or the
// same blocks gathered in memory, for a caller that must know an answer's
// length before it writes the answer.
#ifndef TARQ_OUTPUT_H
#define TARQ_OUTPUT_H

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace tarq {

class Output {
 public:
  explicit Output(int fd) : fd_(fd), block_(kBlockSize) {}
  // Each flush appends to gathered instead of writing, and never fails.
  explicit Output(std::string& gathered) : gathered_(&gathered), block_(kBlockSize) {}
  void append(const char* text, std::size_t length) {
    while (length > 0) {
      std::size_t chunk = length < kBlockSize ? length : kBlockSize;
      std::memcpy(reserve(chunk), text, chunk);
      commit(chunk);
      text += chunk;
      length -= chunk;
    }
  }
  // Room for up to length bytes after what is pending (length at most
  // kBlockSize), to be written in place and then claimed by commit.
  char* reserve(std::size_t length) {
    if (kBlockSize - pending_ < length) flush();
    return block_.data() + pending_;
  }
  void commit(std::size_t length) { pending_ += length; }
  // Writes (or gathers) what is pending; false once any write has failed.
  bool flush();
  // errno of the first failed write, 0 if none.
  int error() const { return error_; }

  static constexpr std::size_t kBlockSize = 1 << 16;

 private:
  int fd_ = -1;
  std::string* gathered_ = nullptr;
  int error_ = 0;
  std::vector<char> block_;
  std::size_t pending_ = 0;
};

}  // namespace tarq

#endif
