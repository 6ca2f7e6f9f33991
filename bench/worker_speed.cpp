// The worker against the literal scan, each as a whole process on the same
// portion text, for cube sizes 50, 100, 200 and 400; prints the ratios at the end.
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

struct CubeSize {
  int cubesize;
  double goal;  // the speed-up aimed at, 0 for none
};
constexpr CubeSize kCubeSizes[] = {{50, 8}, {100, 0}, {200, 100}, {400, 0}};
// The literal scan of a cube of 400 takes seconds: a few runs of it are enough.
constexpr int kLargestCubeSize = 400;
constexpr int kRunsOfTheLargestCube = 3;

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
    std::printf("\n%-10s %14s %14s %10s %8s\n", "cubesize", "literal (ms)", "tarq-cli (ms)", "speed-up", "goal");
    for (const CubeSize& size : kCubeSizes) {
      if (!literal_.count(size.cubesize) || !fast_.count(size.cubesize)) continue;
      double literal = literal_[size.cubesize], fast = fast_[size.cubesize];
      std::printf("%-10d %14.2f %14.2f %9.1fx", size.cubesize, literal, fast, literal / fast);
      if (size.goal > 0) std::printf(" %7.0fx %s", size.goal, literal / fast >= size.goal ? "met" : "MISSED");
      std::printf("\n");
    }
    ConsoleReporter::Finalize();
  }

 private:
  std::map<int, double> literal_, fast_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& [name, worker] : {std::pair{"literal", TARQ_LITERAL_CLI_PATH}, {"tarq_cli", TARQ_CLI_PATH}})
    for (const CubeSize& size : kCubeSizes) {
      benchmark::internal::Benchmark* b =
          benchmark::RegisterBenchmark((std::string("BM_Worker/") + name).c_str(), BM_Worker, worker)
              ->Arg(size.cubesize)->Unit(benchmark::kMillisecond)->UseRealTime();
      if (size.cubesize == kLargestCubeSize && std::string(name) == "literal")
        b->Iterations(kRunsOfTheLargestCube);
      else
        b->MinTime(0.5);
    }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
