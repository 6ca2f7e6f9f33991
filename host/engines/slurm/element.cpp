#include "engines/slurm/element.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include "task/answer_check.h"
#include "engines/slurm/answer_files.h"
#include "engines/local/local_engine.h"
#include "tarq.h"
#include "text/wording.h"

namespace tarq {

namespace {

Portion read_chunk_line(const std::string& text, std::size_t line) {
  Portion p;
  if (read_portion_text(std::string_view(text), p) != 12)
    throw std::runtime_error("line " + std::to_string(line) + " of the chunk is not a portion text: '" +
                             text.substr(0, 80) + "'");
  return p;
}

}  // namespace

std::vector<int> chunk_portion_numbers(const std::vector<std::string>& texts) {
  std::vector<int> numbers;
  for (std::size_t i = 0; i < texts.size(); ++i) numbers.push_back(static_cast<int>(read_chunk_line(texts[i], i + 1).n));
  return numbers;
}

int work_chunk(const std::string& chunk_file, const std::string& answers, const WorkSettings& settings) {
  std::ifstream in(chunk_file);
  if (!in) throw std::runtime_error("cannot open the chunk file " + chunk_file);
  std::vector<std::string> texts;
  for (std::string line; std::getline(in, line);) texts.push_back(line + "\n");
  if (texts.empty()) throw std::runtime_error("the chunk file " + chunk_file + " holds no portion text");
  std::vector<int> numbers = chunk_portion_numbers(texts);
  std::map<int, std::string> text_of;
  for (std::size_t i = 0; i < texts.size(); ++i) text_of[numbers[i]] = texts[i];

  // Accounting may be off, so the log is where a node's share of the work shows.
  const char* node = std::getenv("SLURMD_NODENAME");
  std::printf("tarq-host work: node %s, %s, %s on %s\n", node != nullptr ? node : "(none)", chunk_file.c_str(),
              counted(static_cast<long long>(numbers.size()), "portion", "portions").c_str(),
              counted(settings.jobs, "core", "cores").c_str());
  std::fflush(stdout);

  EngineEvents events;
  events.text_of = [&](int n) { return text_of.at(n); };
  events.check = [&](int n, std::string_view answer) {
    std::string why = check_answer(text_of.at(n), answer);
    return AnswerCheck{why.empty() ? why : "gave an answer refused: " + why, 0};
  };
  events.answer = [&](int n, int, CheckedAnswer answer) {
    write_answer_file(answers, n, answer.bytes);
    return AnswerTaken{};
  };
  events.stderr_line = [](int n, std::string_view line) {
    std::fprintf(stderr, "portion %d: %.*s\n", n, static_cast<int>(line.size()), line.data());
  };
  events.tick = [] {};
  LocalEngine engine(LocalEngineSettings{settings.worker_command, settings.jobs, settings.retries,
                                         settings.timeout_seconds,
                                         answer_bounds(read_chunk_line(texts[0], 1).task).max_bytes,
                                         settings.long_lived});
  PortionSource portions(numbers);
  EngineOutcome outcome = engine.run(portions, events);
  switch (outcome.kind) {
    case EngineOutcome::kDone:
      std::printf("tarq-host work: %s answered\n", counted(static_cast<long long>(numbers.size()), "portion", "portions").c_str());
      return 0;
    case EngineOutcome::kPortionFailed:
    case EngineOutcome::kStopped:
      std::fprintf(stderr, "tarq-host work: portion %d %s\n", outcome.portion, outcome.failure.c_str());
      return 1;
    case EngineOutcome::kInterrupted:
      std::fprintf(stderr, "tarq-host work: stopped by SIG%s\n", sigabbrev_np(outcome.signal));
      return 130;
  }
  return 1;
}

}  // namespace tarq
