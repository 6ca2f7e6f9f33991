// How the elements of a job array hand their work back and forth through
// folders the nodes share with the host: the portions cut into chunks, one
// chunk an element, and the answers left in batch files. A batch is written
// under a temporary name first and renamed, so a reader never sees half of
// one; its text is "node NODE\n", then for each answer "portion N BYTES\n"
// and the answer's bytes.
#ifndef TARQ_ANSWER_FILES_H
#define TARQ_ANSWER_FILES_H

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sys/batch_thread.h"

namespace tarq {

// The portions cut into chunks of at most `chunk`, in order.
std::vector<std::vector<int>> cut_into_chunks(const std::vector<int>& portions, int chunk);

struct BatchedAnswer {
  int portion = 0;
  std::string bytes;
};

struct AnswerBatch {
  std::string node;  // where its element ran; "" when it could not tell
  std::vector<BatchedAnswer> answers;
};

std::string answer_batch_text(const AnswerBatch& batch);
// The batch a text holds. Throws "WHAT is damaged at byte K: why".
AnswerBatch parse_answer_batch(std::string_view text, const std::string& what);

// Whether a name in the answers folder is a finished batch's
// ("b.n1.4242.9f3c21.17"), not one still being written nor anything else.
bool is_answer_batch(std::string_view name);
// The names of the finished batches in the folder, in order.
std::vector<std::string> answer_batches(const std::filesystem::path& answers);

// Writes an element's answers a batch at a time, on a thread of its own:
// over a network file system a file costs several round trips, and the
// answers that come while one batch is written, or within 20 ms of the
// first, gather into the next one.
class AnswerBatchWriter {
 public:
  AnswerBatchWriter(std::filesystem::path answers, std::string node);

  // Throws the first write that failed.
  void add(int portion, std::string bytes) { thread_.add(BatchedAnswer{portion, std::move(bytes)}); }
  // Writes what is left, then throws the first write that failed. Without
  // it, what is not written yet is left: a stopped element's portions are
  // done again.
  void finish() { thread_.finish(); }

 private:
  void write(std::vector<BatchedAnswer>& answers);

  const std::filesystem::path answers_;
  const std::string node_, name_;  // the element's part of its batches' names
  long long written_ = 0;          // the writer thread's own
  BatchThread<BatchedAnswer> thread_;
};

}  // namespace tarq

#endif
