// `tarq-host work CHUNK ANSWERS`: one element of a Slurm job array. Runs the
// portion texts of the chunk file through the local engine and leaves each
// answer that passes the answer check in the answer folder, named by its
// portion number.
#ifndef TARQ_WORK_H
#define TARQ_WORK_H

#include <string>
#include <vector>

namespace tarq {

struct WorkSettings {
  std::vector<std::string> worker_command;
  int jobs = 1;
  int retries = 2;
  double timeout_seconds = 0;
  bool long_lived = false;  // the worker is tarq-batch, fed portion after portion
};

// The portion numbers of a chunk file's portion texts, one text a line, in
// order. Throws std::runtime_error naming the line that is not a portion text.
std::vector<int> chunk_portion_numbers(const std::vector<std::string>& texts);

// Returns the exit status: 0 when every portion was answered, 1 when one
// failed every attempt, 130 when stopped by a signal.
int work_chunk(const std::string& chunk_file, const std::string& answers, const WorkSettings& settings);

}  // namespace tarq

#endif
