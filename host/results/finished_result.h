// A finished result read through its journal: each portion's answer where
// the journal says it lies, its bytes checked against the journal's
// checksum as they are read, portions in any order, from any thread.
#ifndef TARQ_FINISHED_RESULT_H
#define TARQ_FINISHED_RESULT_H

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "run/progress.h"
#include "sys/posix.h"
#include "text/usage_error.h"
#include "tarq.h"

namespace tarq {

// The work folder whose journal belongs to result: workdir when given, else
// the one folder beside the result's tasks/ whose journal names it (as
// DIR/../tasks/tarq/result.dat names it); throws InputRefused when there is none or
// several; empty when there is none and `needed` is false.
std::string work_folder_of(const std::string& result, const std::string& workdir, bool needed = true);

// The refusal of a run that is not finished: a plot draws its text as it is.
struct UnfinishedRun : InputRefused {
  using InputRefused::InputRefused;
};

class FinishedResult {
 public:
  // Opens result and the journal in workdir; throws InputRefused, naming
  // both, when the journal is not of this result, is damaged, lacks
  // portions (an unfinished run), or when the result is shorter or longer
  // than the journal records.
  FinishedResult(const std::string& result, const std::string& workdir);

  const std::string& path() const { return path_; }
  const std::string& journal() const { return journal_; }
  const std::string& task() const { return task_; }
  const TaskParams& params() const { return params_; }
  const GridCounts& counts() const { return counts_; }
  long long bytes() const { return bytes_; }
  long long answer_bytes(int portion) const;

  // Hands the answer of portion (from 1) to visit in pieces of whole lines,
  // at most a few megabytes each, read through buffer; visit returns where
  // the first line that is no root line begins, or nullptr. Throws
  // InputRefused when the bytes differ from the journal's checksum, else
  // naming the first line that is no root line.
  using Visit = std::function<const char*(const char* begin, const char* end)>;
  void read_answer(int portion, std::vector<char>& buffer, const Visit& visit) const;

 private:
  struct Span {
    long long begin = -1, end = -1;
    std::uint64_t checksum = 0;
    bool has_checksum = false;
  };
  void index_journal(Fd journal);
  void check_size(const Fd& result);

  std::string path_, journal_, task_;
  TaskParams params_;
  GridCounts counts_;
  Fd fd_;
  long long bytes_ = 0;
  std::vector<Span> spans_;  // by portion number, from 1
};

// How far a long read of a finished result is, on stderr, once it has
// taken a second: quick reads print nothing.
class ReadProgress {
 public:
  explicit ReadProgress(long long portions)
      : progress_(isatty(STDERR_FILENO) == 1 ? ProgressOutput::kTerminal : ProgressOutput::kLog, portions, 0, 0) {}
  void update(long long portions, long long lines) {
    progress_.recorded(portions, lines);
    if (progress_.seconds() >= 1) progress_.tick();
  }
  void finish() {
    if (progress_.seconds() >= 1) progress_.finish();
  }

 private:
  Progress progress_;
};

}  // namespace tarq

#endif
