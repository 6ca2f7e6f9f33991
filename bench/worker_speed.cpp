// The worker against the literal scan, each as a whole process on the same
// portion text, for cube sizes 50, 100 and 200; prints the ratio at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>

#include "tarq.h"

extern char** environ;

namespace {

// Portion 1 of a task over [0, 2]^2 x [0, 1]: a cube [0, 1]^3 that the root sheet crosses.
std::string portion_text(int cubesize) {
  tarq::TaskParams task{0, 2, 0, 2, 0, 1, 1.0 / cubesize, cubesize};
  char text[tarq::kPortionTextCapacity];
  tarq::write_portion_text(text, task, *tarq::derive_grid(task), 1);
  return text;
}

// Runs worker with text on stdin and its stdout to /dev/null.
void run_worker(const char* worker, const std::string& text) {
  char input[] = "/tmp/tarq-bench-XXXXXX";
  int in = mkstemp(input);
  if (in < 0 || write(in, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("cannot write the portion text");
  lseek(in, 0, SEEK_SET);
  unlink(input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(worker), nullptr};
  pid_t pid;
  int status = 0;
  if (posix_spawn(&pid, worker, &actions, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
      !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(std::string("worker failed: ") + worker);
  posix_spawn_file_actions_destroy(&actions);
  close(in);
}

void BM_Worker(benchmark::State& state, const char* worker) {
  std::string text = portion_text(static_cast<int>(state.range(0)));
  for (auto _ : state) run_worker(worker, text);
}

// The console table, then one line per cube size: literal time over fast time.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      int cubesize = std::stoi(run.run_name.args);
      bool literal = run.run_name.function_name.find("literal") != std::string::npos;
      (literal ? literal_ : fast_)[cubesize] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    std::printf("\n%-10s %14s %14s %10s\n", "cubesize", "literal (ms)", "tarq-cli (ms)", "speed-up");
    for (const auto& [cubesize, literal] : literal_)
      if (fast_.count(cubesize))
        std::printf("%-10d %14.2f %14.2f %9.1fx\n", cubesize, literal, fast_[cubesize], literal / fast_[cubesize]);
    ConsoleReporter::Finalize();
  }

 private:
  std::map<int, double> literal_, fast_;
};

}  // namespace

BENCHMARK_CAPTURE(BM_Worker, literal, TARQ_LITERAL_CLI_PATH)
    ->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK_CAPTURE(BM_Worker, tarq_cli, TARQ_CLI_PATH)
    ->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
