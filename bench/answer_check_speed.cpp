// What the answer check costs beside the worker, per root line: tarq-cli as a
// process on a portion, then check_answer on the answer it wrote, for cube
// sizes 50, 100 and 200. Also how long a resume of a 72,000-portion journal
// takes to start, beside the host's bare start. Prints the ratios at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "task/answer_check.h"
#include "crossed_cube.h"
#include "sys/spawn.h"
#include "tarq.h"

namespace {

// A nonzero exit throws, so a worker that died early can never be timed as a fast one.
std::string answer_of(const std::string& text) {
  tarq::Captured c = tarq::run_captured({TARQ_CLI_PATH}, text);
  if (c.status != 0) throw std::runtime_error("tarq-cli failed on " + text);
  return c.out;
}

// Counts newlines, so "a\nb\n" gives 2 and a last line without its newline would not count.
double root_lines(const std::string& answer) { return static_cast<double>(std::count(answer.begin(), answer.end(), '\n')); }

void BM_Worker(benchmark::State& state) {
  std::string text = crossed_cube_portion_text(static_cast<int>(state.range(0)));
  // One run before the timed loop gives the line count that RatioReporter later divides by.
  double lines = root_lines(answer_of(text));
  for (auto _ : state) benchmark::DoNotOptimize(answer_of(text));
  state.counters["root_lines"] = lines;
}

void BM_Check(benchmark::State& state) {
  std::string text = crossed_cube_portion_text(static_cast<int>(state.range(0)));
  std::string answer = answer_of(text);
  // An empty return means the answer was accepted. Testing this once before the loop makes sure
  // that the time measured is that of a check that passes.
  if (!tarq::check_answer(text, answer).empty()) throw std::runtime_error("the worker's answer was refused");
  for (auto _ : state) benchmark::DoNotOptimize(tarq::check_answer(text, answer));
  state.counters["root_lines"] = root_lines(answer);
}

// A finished journal of task "0 60 0 60 0 20 0.01 100" (72,000 portions) in a scratch work folder.
class ResumeFolder {
 public:
  ResumeFolder() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/tarq-bench-resume-XXXXXX";
    if (mkdtemp(path) == nullptr) throw std::runtime_error("cannot make a scratch folder");
    root_ = path;
    std::filesystem::create_directories(root_ + "/host");
    std::filesystem::create_directories(root_ + "/tasks/tarq");
    std::ofstream(root_ + "/tasks/tarq/result.dat");
    std::ofstream journal(root_ + "/host/journal");
    journal << kTask << "\n";
    // A cube's side is step times cube size, 0.01 * 100 = 1, so the box of 60 x 60 x 20 holds
    // 72,000 portions. The stream closes as the constructor returns, before a host can read the
    // journal.
    for (int n = 1; n <= 72000; ++n) journal << n << " 0\n";
  }
  // The object owns the folder on disk, so it has to outlive every host run that works in it.
  ~ResumeFolder() { std::filesystem::remove_all(root_); }
  std::string workdir() const { return root_ + "/host"; }
  static constexpr char kTask[] = "0 60 0 60 0 20 0.01 100";

 private:
  std::string root_;
};

void BM_HostStart(benchmark::State& state) {
  for (auto _ : state)
    if (tarq::run_captured({TARQ_HOST_PATH, "--version"}).status != 0) throw std::runtime_error("tarq-host failed");
}

void BM_Resume72000(benchmark::State& state) {
  // Built outside the loop, so that writing the journal is not part of the time.
  ResumeFolder folder;
  for (auto _ : state) {
    tarq::Captured c = tarq::run_captured({TARQ_HOST_PATH, "run", ResumeFolder::kTask, "--resume", "--workdir", folder.workdir()});
    // The message is looked for as well as the status, since it shows that the host took all the
    // journaled portions as done.
    if (c.status != 0 || c.out.find("all 72000 portions are recorded already") == std::string::npos)
      throw std::runtime_error("the resume failed: " + c.err);
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const std::string& name = run.run_name.function_name;
      // The adjusted time is in the unit each benchmark was registered with, milliseconds or
      // microseconds. Dividing by the multiplier brings both to seconds: 250 us / 1e6 = 0.00025 s.
      double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (name == "BM_Worker" || name == "BM_Check") {
        int cubesize = std::stoi(run.run_name.args);
        double per_line = seconds / run.counters.at("root_lines");
        (name == "BM_Worker" ? worker_ : check_)[cubesize] = per_line;
      } else {
        (name == "BM_HostStart" ? host_start_ : resume_) = seconds;
      }
    }
  }
  void Finalize() override {
    std::printf("\n%-10s %18s %18s %14s\n", "cubesize", "worker (ns/line)", "check (ns/line)", "check/worker");
    // A size is printed only when both benchmarks ran on it, as a filter on the command line may
    // leave one out.
    for (const auto& [cubesize, worker] : worker_)
      if (check_.count(cubesize))
        std::printf("%-10d %18.1f %18.1f %13.1f%%\n", cubesize, worker * 1e9, check_[cubesize] * 1e9,
                    100 * check_[cubesize] / worker);
    // Zero means not measured, which also keeps the division below from a zero divisor.
    if (host_start_ > 0 && resume_ > 0)
      std::printf("resume of 72,000 journaled portions: %.1f ms, %.1fx the host's bare start (%.1f ms)\n", resume_ * 1e3,
                  resume_ / host_start_, host_start_ * 1e3);
    ConsoleReporter::Finalize();
  }

 private:
  std::map<int, double> worker_, check_;
  double host_start_ = 0, resume_ = 0;
};

}  // namespace

// Wall time is used because the work is done in a child process, whose CPU time the benchmark's
// own thread does not show.
BENCHMARK(BM_Worker)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Check)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_HostStart)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Resume72000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
