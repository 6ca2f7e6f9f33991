// The frames of a tarq-batch worker's stdout, taken apart as the bytes come
// off the pipe. A frame is a header line, then as many bytes as it says:
//   "tarq-batch SEQ BYTES\n"          an answer of BYTES bytes;
//   "tarq-batch SEQ refused BYTES\n"  why the worker refused line SEQ.
// SEQ counts the lines sent to the worker from 1, so frames come for 1, 2, 3...
#ifndef TARQ_BATCH_FRAMES_H
#define TARQ_BATCH_FRAMES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarq {

struct BatchFrame {
  std::uint64_t seq = 0;
  bool refused = false;  // body is the worker's reason, not an answer
  std::string body;
};

// How a stream of frames broke.
enum class BatchStreamError {
  kNone,
  kMalformedHeader,  // not a header as above, or one longer than any
  kWrongSequence,    // a frame for another line than the next one
  kTooLarge,         // a frame announcing more bytes than the bound
  kTruncated,        // the stream ended inside a frame
};

class BatchFrameReader {
 public:
  // A frame announcing more than most_body_bytes breaks the stream before
  // any of its bytes are held.
  explicit BatchFrameReader(std::size_t most_body_bytes) : most_body_bytes_(most_body_bytes) {}

  // Takes the next bytes of the stream, appending each frame they complete
  // to done, in order. False once the stream is broken (here or before):
  // then error() says how, and no byte is taken any more.
  bool feed(std::string_view bytes, std::vector<BatchFrame>& done);
  // The stream has ended: false if it ended inside a frame, or was broken.
  bool finish();

  BatchStreamError error() const { return error_; }
  // The error in words, naming the bad value; "" while there is none.
  const std::string& error_message() const { return error_message_; }
  // The line the next frame must answer.
  std::uint64_t expected_seq() const { return expected_seq_; }

  // The longest header taken; any line longer is malformed.
  static constexpr std::size_t kMostHeaderBytes = 64;

 private:
  bool fail(BatchStreamError error, std::string message);
  bool take_header();

  std::size_t most_body_bytes_;
  std::uint64_t expected_seq_ = 1;
  std::string header_;  // the header read so far, while no body is due
  bool in_body_ = false;
  std::size_t body_left_ = 0;
  BatchFrame frame_;  // the frame whose body is being read
  BatchStreamError error_ = BatchStreamError::kNone;
  std::string error_message_;
};

}  // namespace tarq

#endif
