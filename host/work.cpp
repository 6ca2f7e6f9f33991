/*
 * Works through one chunk file: each line is a portion text, handed to a worker process, and each
 * answer is written under its portion's own number. The whole chunk is parsed before the pool
 * starts, so a malformed line stops the run before any worker is launched. The pool knows portions
 * only by their line, counted from 1, and the two vectors share that order to translate back.
 */
#include "work.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "slurm_engine.h"
#include "tarq.h"
#include "worker_pool.h"

namespace tarq {

std::vector<int> chunk_portion_numbers(const std::vector<std::string>& texts) {
  std::vector<int> numbers;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The stream is opened for reading only, so nothing is written through the cast pointer.
    std::FILE* in = fmemopen(const_cast<char*>(texts[i].data()), texts[i].size(), "r");
    if (in == nullptr) throw std::runtime_error("cannot read line " + std::to_string(i + 1) + " of the chunk");
    Portion p;
    int fields = read_portion_text(in, p);
    std::fclose(in);
    if (fields != 12)
      throw std::runtime_error("line " + std::to_string(i + 1) + " of the chunk is not a portion text: '" +
                               texts[i].substr(0, 80) + "'");
    numbers.push_back(static_cast<int>(p.n));
  }
  return numbers;
}

int work_chunk(const std::string& chunk_file, const std::string& answers, const WorkSettings& settings) {
  std::ifstream in(chunk_file);
  if (!in) throw std::runtime_error("cannot open the chunk file " + chunk_file);
  std::vector<std::string> texts;
  // getline drops the newline; it is put back because the same text is parsed here and later sent
  // to a worker's stdin.
  for (std::string line; std::getline(in, line);) texts.push_back(line + "\n");
  std::vector<int> numbers = chunk_portion_numbers(texts);

  // Accounting may be off, so the log is where a node's share of the work shows.
  const char* node = std::getenv("SLURMD_NODENAME");
  std::printf("tarq-host work: node %s, %s, %zu portions on %d cores\n", node != nullptr ? node : "(none)",
              chunk_file.c_str(), numbers.size(), settings.jobs);
  // Output to a file is buffered, so without the flush this line could stay unseen until the work
  // is over.
  std::fflush(stdout);

  WorkerPool pool(PoolSettings{settings.worker_command, settings.jobs, settings.retries});
  PoolOutcome outcome = pool.run(
      1, static_cast<long long>(texts.size()), [&](int i) { return texts[static_cast<std::size_t>(i - 1)]; },
      [&](int i, const std::string& answer) { write_answer_file(answers, numbers[static_cast<std::size_t>(i - 1)], answer); },
      [] {});
  switch (outcome.kind) {
    case PoolOutcome::kDone:
      std::printf("tarq-host work: %zu portions answered\n", numbers.size());
      return 0;
    case PoolOutcome::kPortionFailed:
      std::fprintf(stderr, "tarq-host work: portion %d %s\n", numbers[static_cast<std::size_t>(outcome.portion - 1)],
                   outcome.failure.c_str());
      return 1;
    case PoolOutcome::kInterrupted:
      std::fprintf(stderr, "tarq-host work: stopped by a signal\n");
      return 130;
  }
  return 1;
}

}  // namespace tarq
