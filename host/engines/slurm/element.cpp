#include "engines/slurm/element.h"

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <system_error>

#include "task/answer_check.h"
#include "engines/slurm/answer_files.h"
#include "engines/local/local_engine.h"
#include "sys/posix.h"
#include "sys/stop_signals.h"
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

// The host writes the chunk file just before it submits the array, but a
// node that looked for that name earlier may still hold its absence in the
// caches of a network file system (NFS's lookup cache, FUSE's negative
// entries). Another machine's writes send no event here, so the name is
// looked up again until it shows, a stop signal comes, or the wait is over.
constexpr auto kChunkShowWait = std::chrono::seconds(60);
constexpr int kChunkLookMs = 250;

// False when a stop signal came first; else the open that follows tells what is wrong.
bool wait_for_chunk_file(const std::string& chunk_file) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point start = Clock::now();
  for (;;) {
    std::error_code error;
    if (std::filesystem::exists(chunk_file, error) || error || Clock::now() - start >= kChunkShowWait) break;
    pollfd stop = {stop_signal_fd(), POLLIN, 0};
    if (poll(&stop, 1, kChunkLookMs) > 0) return false;
  }
  if (double waited = std::chrono::duration<double>(Clock::now() - start).count(); waited >= kChunkLookMs / 1000.0)
    std::printf("tarq-host work: %s showed after %s s\n", chunk_file.c_str(), seconds_text(waited).c_str());
  return true;
}

}  // namespace

std::vector<int> chunk_portion_numbers(const std::vector<std::string>& texts) {
  std::vector<int> numbers;
  for (std::size_t i = 0; i < texts.size(); ++i) numbers.push_back(static_cast<int>(read_chunk_line(texts[i], i + 1).n));
  return numbers;
}

int work_chunk(const std::string& chunk_file, const std::string& answers, const WorkSettings& settings) {
  if (!wait_for_chunk_file(chunk_file)) {
    std::fprintf(stderr, "tarq-host work: stopped by SIG%s\n", sigabbrev_np(stop_signal()));
    return 130;
  }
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
  AnswerBatchWriter batches(answers, node != nullptr ? node : "");
  events.answer = [&](int n, int, CheckedAnswer answer) {
    batches.add(n, std::move(answer.bytes));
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
  // The answers given are kept, even where a portion failed.
  if (outcome.kind != EngineOutcome::kInterrupted) batches.finish();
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
