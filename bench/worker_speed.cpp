// The worker against the literal scan, and against itself with the C
// library's exp and pow in calc, each as a whole process on the same portion
// text, for cube sizes 50, 100, 200 and 400; prints the ratios at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "crossed_cube.h"
#include "sys/spawn.h"
#include "tarq.h"

namespace {

// A file holding text, unlinked, for a worker's stdin: written once, so that
// each run measures the worker and not the making of its input.
int portion_file(const std::string& text) {
  char path[] = "/tmp/tarq-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error(std::string("cannot create ") + path + ": " + std::strerror(errno));
  unlink(path);
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error(std::string("cannot write the portion text: ") + std::strerror(errno));
  return fd;
}

// Runs worker with the portion file on stdin and its stdout to out_fd.
void run_worker(const char* worker, int portion_fd, int out_fd) {
  lseek(portion_fd, 0, SEEK_SET);
  tarq::ChildSpec spec;
  spec.argv = {worker};
  spec.stdin_fd = portion_fd;
  spec.stdout_fd = out_fd;
  int status = tarq::wait_child(tarq::spawn_child(spec));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(std::string("worker ") + worker + " ended with " + tarq::describe_wait_status(status));
}

// What worker writes for the portion text.
std::string output_of(const char* worker, const std::string& text) {
  int portion_fd = portion_file(text);
  int out_fd = memfd_create("tarq-bench-output", 0);
  if (out_fd < 0) throw std::runtime_error(std::string("cannot create a memory file: ") + std::strerror(errno));
  run_worker(worker, portion_fd, out_fd);
  std::string output(static_cast<std::size_t>(lseek(out_fd, 0, SEEK_END)), '\0');
  if (pread(out_fd, output.data(), output.size(), 0) != static_cast<ssize_t>(output.size()))
    throw std::runtime_error("cannot read the worker's output back");
  close(out_fd);
  close(portion_fd);
  return output;
}

void BM_Worker(benchmark::State& state, const char* worker) {
  int portion_fd = portion_file(crossed_cube_portion_text(static_cast<int>(state.range(0))));
  int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd < 0) throw std::runtime_error(std::string("cannot open /dev/null: ") + std::strerror(errno));
  for (auto _ : state) run_worker(worker, portion_fd, null_fd);
  close(null_fd);
  close(portion_fd);
}

struct CubeSize {
  int cubesize;
  double goal;  // the speed-up aimed at, 0 for none
};
constexpr CubeSize kCubeSizes[] = {{50, 8}, {100, 0}, {200, 100}, {400, 0}};
// The literal scan of a cube of 400 takes seconds: a few runs of it are enough.
constexpr int kLargestCubeSize = 400;
constexpr int kRunsOfTheLargestCube = 2;

// The workers measured, by the name of their benchmark.
const std::pair<const char*, const char*> kWorkers[] = {
    {"literal", TARQ_LITERAL_CLI_PATH}, {"tarq_cli", TARQ_CLI_PATH}, {"glibc_calc", TARQ_CLI_GLIBC_CALC_PATH}};

// The console table, then one line per cube size: literal time over fast
// time, and what the worker's own exp and pow cost against glibc's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const std::string& function = run.run_name.function_name;
      times_[function.substr(function.find('/') + 1)][std::stoi(run.run_name.args)] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    std::printf("\n%-10s %14s %14s %10s %8s %16s %10s\n", "cubesize", "literal (ms)", "tarq-cli (ms)", "speed-up",
                "goal", "glibc calc (ms)", "own math");
    for (const CubeSize& size : kCubeSizes) {
      std::map<std::string, double> t;
      for (const auto& [name, worker] : kWorkers)
        if (times_[name].count(size.cubesize)) t[name] = times_[name][size.cubesize];
      if (t.size() < std::size(kWorkers)) continue;
      double literal = t["literal"], fast = t["tarq_cli"], glibc = t["glibc_calc"];
      std::printf("%-10d %14.2f %14.2f %9.1fx", size.cubesize, literal, fast, literal / fast);
      if (size.goal > 0)
        std::printf(" %7.0fx %-6s", size.goal, literal / fast >= size.goal ? "met" : "MISSED");
      else
        std::printf(" %14s", "");
      std::printf(" %16.2f %9.3fx\n", glibc, fast / glibc);
    }
    ConsoleReporter::Finalize();
  }

 private:
  std::map<std::string, std::map<int, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& [name, worker] : kWorkers)
    for (const CubeSize& size : kCubeSizes) {
      benchmark::internal::Benchmark* runs =
          benchmark::RegisterBenchmark((std::string("BM_Worker/") + name).c_str(), BM_Worker, worker)
              ->Arg(size.cubesize)->Unit(benchmark::kMillisecond)->UseRealTime();
      if (size.cubesize == kLargestCubeSize && std::string(name) == "literal")
        runs->Iterations(kRunsOfTheLargestCube);
      else
        runs->MinTime(0.5);
    }
  benchmark::Initialize(&argc, argv);

  // A speed-up counts only between equal outputs, and of a cube that holds roots.
  for (const CubeSize& size : kCubeSizes) {
    std::string text = crossed_cube_portion_text(size.cubesize);
    std::string literal = output_of(TARQ_LITERAL_CLI_PATH, text);
    if (literal.empty()) {
      std::fprintf(stderr, "worker-speed: the literal scan finds no roots at cubesize %d\n", size.cubesize);
      return 1;
    }
    for (const char* worker : {TARQ_CLI_PATH, TARQ_CLI_GLIBC_CALC_PATH})
      if (output_of(worker, text) != literal) {
        std::fprintf(stderr, "worker-speed: at cubesize %d %s and the literal scan write different roots\n",
                     size.cubesize, worker);
        return 1;
      }
    std::printf("cubesize %d: %zu bytes of roots, the same from all workers\n", size.cubesize, literal.size());
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
