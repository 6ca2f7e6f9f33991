// tarq-host: plays the distributed-computation host on one machine, or hands
// the portions to an engine that runs workers itself.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plot.h"
#include "progress.h"
#include "slurm_engine.h"
#include "srv_library.h"
#include "stop_signals.h"
#include "tarq.h"
#include "work.h"
#include "worker_pool.h"

namespace fs = std::filesystem;

namespace {

constexpr char kDefaultTask[] = "-3 3 -6 6 0 1 0.01 50";
constexpr char kDefaultWorkdir[] = "tarq-run/host";

// A Slurm element should hold seconds of work, not milliseconds: at the
// cost estimate's gigaflop and a core's measured speed on the worker,
// about this long; and a task spreads over at least this many elements.
constexpr double kElementSeconds = 5;
constexpr double kWorkerGigaflopPerCoreSecond = 25;
constexpr long long kLeastElements = 32;

constexpr char kUsage[] =
    "usage: tarq-host [run] [TASK] [--jobs N] [--retries N] [--worker-command 'CMD ARG...']\n"
    "                 [--workdir DIR] [--library PATH] [--plot FILE.png]\n"
    "                 [--engine local|slurm] [--chunk K] [--max-running N] [--timeout S]\n"
    "                 [--sbatch-args 'ARG...']\n"
    "       tarq-host portions TASK [--library PATH]\n"
    "       tarq-host record TASK FILE... [--workdir DIR] [--library PATH]\n"
    "       tarq-host plot RESULT [-o FILE.png]\n"
    "       tarq-host work CHUNK ANSWERS [--retries N] -- WORKER ARG...   (one element of a Slurm array)\n"
    "       tarq-host --version | --help\n"
    "TASK is the task argument text \"a1 a2 b1 b2 c1 c2 step cubesize\", default \"%s\".\n";

// A mistake in what the user asked: reported with exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string command = "run";
  std::vector<std::string> positional;
  int jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  bool jobs_given = false;
  int retries = 2;
  std::vector<std::string> worker_command;
  std::string engine = "local";
  int chunk = 0;        // 0: chosen from the cost estimate
  int max_running = 0;  // 0: no throttle
  double timeout = 0;   // seconds; 0: no limit
  std::vector<std::string> sbatch_args;
  std::string workdir = kDefaultWorkdir;
  std::string library;
  std::string plot;  // run: the picture to draw at the end; plot: where to draw it
};

fs::path own_directory() { return fs::read_symlink("/proc/self/exe").parent_path(); }

int parse_count(const std::string& option, const std::string& value, int least) {
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || errno != 0 || n < least || n > 100000)
    throw UsageError(option + " takes a whole number from " + std::to_string(least) + ", not '" + value + "'");
  return static_cast<int>(n);
}

double parse_seconds(const std::string& option, const std::string& value) {
  char* end = nullptr;
  errno = 0;
  double s = std::strtod(value.c_str(), &end);
  if (value.empty() || *end != '\0' || errno != 0 || !(s > 0) || s > 1e6)
    throw UsageError(option + " takes seconds above 0, not '" + value + "'");
  return s;
}

std::vector<std::string> split_words(const std::string& option, const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) throw UsageError(option + " needs at least one word");
  return words;
}

Options parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::size_t i = 0;
  if (!args.empty() &&
      (args[0] == "run" || args[0] == "portions" || args[0] == "record" || args[0] == "plot" || args[0] == "work"))
    o.command = args[i++];
  for (; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "--" && o.command == "work") {
      o.worker_command.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (arg == "-o" && o.command == "plot") arg = "--plot";
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0 || arg == "--") {
      o.positional.push_back(arg);
      continue;
    }
    std::string value;
    bool has_value = false;
    if (std::size_t eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    auto take = [&]() -> std::string {
      if (has_value) return value;
      if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
      return args[++i];
    };
    if (arg == "--jobs") {
      o.jobs = parse_count(arg, take(), 1);
      o.jobs_given = true;
    }
    else if (arg == "--retries") o.retries = parse_count(arg, take(), 0);
    else if (arg == "--worker-command") o.worker_command = split_words(arg, take());
    else if (arg == "--workdir") o.workdir = take();
    else if (arg == "--library") o.library = take();
    else if (arg == "--plot") o.plot = take();
    else if (arg == "--engine") o.engine = take();
    else if (arg == "--chunk") o.chunk = parse_count(arg, take(), 1);
    else if (arg == "--max-running") o.max_running = parse_count(arg, take(), 1);
    else if (arg == "--timeout") o.timeout = parse_seconds(arg, take());
    else if (arg == "--sbatch-args") o.sbatch_args = split_words(arg, take());
    else if (arg == "--help") o.command = "help";
    else if (arg == "--version") o.command = "version";
    else throw UsageError("unknown option '" + arg + "'");
  }
  if (o.engine != "local" && o.engine != "slurm") throw UsageError("--engine is local or slurm, not '" + o.engine + "'");
  if (o.engine != "slurm") {
    const char* slurm_only = o.chunk != 0 ? "--chunk" : o.max_running != 0 ? "--max-running"
                           : o.timeout != 0 ? "--timeout" : !o.sbatch_args.empty() ? "--sbatch-args" : nullptr;
    if (slurm_only != nullptr) throw UsageError(std::string(slurm_only) + " needs --engine slurm");
  }
  return o;
}

std::string task_of(const Options& o, bool required) {
  if (o.positional.empty()) {
    if (required) throw UsageError("tarq-host " + o.command + " needs a TASK");
    return kDefaultTask;
  }
  return o.positional[0];
}

std::string library_of(const Options& o) {
  fs::path path = o.library.empty() ? own_directory() / "../lib/libtarq-srv.so" : fs::path(o.library);
  if (!fs::exists(path)) throw std::runtime_error("no problem library at " + path.string());
  return fs::absolute(path).lexically_normal().string();
}

std::vector<std::string> worker_of(const Options& o) {
  if (!o.worker_command.empty()) {
    // Workers start in the work folder: a program named by a relative path is the user's, from here.
    std::vector<std::string> command = o.worker_command;
    if (command[0].find('/') != std::string::npos) command[0] = fs::absolute(command[0]).string();
    return command;
  }
  fs::path cli = own_directory() / "tarq-cli";
  if (access(cli.c_str(), X_OK) != 0)
    throw std::runtime_error("no worker at " + cli.string() + " (give --worker-command)");
  return {cli.string()};
}

// The host's working directory, with the result folder beside it.
fs::path enter_workdir(const std::string& dir) {
  fs::path work = fs::absolute(dir);
  fs::create_directories(work);
  fs::create_directories(work / "../tasks/tarq");
  fs::current_path(work);
  return fs::weakly_canonical(work / tarq::kResultFilePath);
}

long long count_lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

extern "C" void on_interrupt(int) { tarq::request_interrupt(); }

void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;  // no SA_RESTART: the pool's poll wakes up
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int slurm_cpus(const Options& o) { return o.jobs_given ? o.jobs : 1; }

int default_chunk(long long total, double gigaflop, int cpus) {
  double by_cost = gigaflop > 0 ? kElementSeconds * kWorkerGigaflopPerCoreSecond * cpus / gigaflop : double(total);
  long long spread = (total + kLeastElements - 1) / kLeastElements;
  return static_cast<int>(std::clamp<long long>(std::min<long long>(static_cast<long long>(by_cost), spread), 1, 100000));
}

// Each element runs this tarq-host with the same worker and retries.
tarq::SlurmEngineSettings slurm_settings(const Options& o, const std::vector<std::string>& worker) {
  tarq::SlurmEngineSettings s;
  s.folder = fs::current_path() / "slurm";
  s.work_command = {fs::read_symlink("/proc/self/exe").string(), "--retries", std::to_string(o.retries), "--"};
  s.work_command.insert(s.work_command.end(), worker.begin(), worker.end());
  s.chunk = o.chunk;
  s.max_running = o.max_running;
  s.cpus_per_task = slurm_cpus(o);
  s.retries = o.retries;
  // An element may be silent while one portion uses up every attempt.
  s.stall_seconds = o.timeout * (o.retries + 1);
  s.sbatch_args = o.sbatch_args;
  return s;
}

int run(const Options& o) {
  if (o.positional.size() > 1) throw UsageError("one TASK only; put it in quotes");
  std::string task = task_of(o, false);
  std::vector<std::string> worker = worker_of(o);
  bool on_slurm = o.engine == "slurm";
  if (on_slurm)
    if (std::optional<std::string> missing = tarq::missing_slurm_command())
      throw std::runtime_error("--engine slurm needs " + *missing + ", which is not in PATH");
  tarq::SrvLibrary srv(library_of(o));
  // The picture's place is the user's, not the work folder's.
  fs::path picture = o.plot.empty() ? fs::path() : fs::absolute(o.plot);
  fs::path result = enter_workdir(o.workdir);
  tarq::SlurmEngineSettings slurm;
  if (on_slurm) {
    slurm = slurm_settings(o, worker);
    tarq::check_slurm_submission(slurm);  // a refusal leaves the old result as it is
  }

  srv.initialize(task.c_str());  // a refused text ends the process with the library's own message
  std::fflush(stdout);
  long long first = srv.getFirstPortionNumber(), last = srv.getLastPortionNumber();
  long long total = std::max(0LL, last - first + 1);
  if (on_slurm) {
    if (slurm.chunk == 0) slurm.chunk = default_chunk(total, srv.getPortionSizeGigaflop(), slurm.cpus_per_task);
    std::printf("tarq-host: %lld portions, cost estimate %g each, on Slurm in chunks of %d, %d cores an element\n",
                total, srv.getPortionSizeGigaflop(), slurm.chunk, slurm.cpus_per_task);
  } else {
    std::printf("tarq-host: %lld portions, cost estimate %g each, %d workers at a time\n", total,
                srv.getPortionSizeGigaflop(), o.jobs);
  }
  std::fflush(stdout);

  tarq::Progress progress(isatty(STDERR_FILENO) == 1, total);
  tarq::PoolOutcome outcome;
  if (on_slurm) {
    tarq::catch_stop_signals();
    std::vector<int> portions;
    for (long long n = first; n <= last; ++n) portions.push_back(static_cast<int>(n));
    tarq::EngineEvents events;
    events.text_of = [&](int n) { return std::string(srv.getPortion(n)); };
    events.answer = [&](int n, std::string_view answer) {
      srv.addPortion(n, std::string(answer).c_str());
      progress.portion_done(std::count(answer.begin(), answer.end(), '\n'));
      return std::string();
    };
    events.tick = [&] { progress.tick(); };
    tarq::EngineOutcome ended = tarq::SlurmEngine(slurm).run(portions, events);
    outcome.kind = ended.kind == tarq::EngineOutcome::kDone            ? tarq::PoolOutcome::kDone
                   : ended.kind == tarq::EngineOutcome::kPortionFailed ? tarq::PoolOutcome::kPortionFailed
                                                                       : tarq::PoolOutcome::kInterrupted;
    outcome.portion = ended.portion;
    outcome.failure = ended.failure;
  } else {
    catch_interrupts();
    tarq::WorkerPool pool(tarq::PoolSettings{worker, o.jobs, o.retries});
    outcome = pool.run(
        first, last, [&](int n) { return std::string(srv.getPortion(n)); },
        [&](int n, const std::string& answer) {
          srv.addPortion(n, answer.c_str());
          progress.portion_done(count_lines(answer));
        },
        [&] { progress.tick(); });
  }
  progress.finish();

  switch (outcome.kind) {
    case tarq::PoolOutcome::kDone:
      break;
    case tarq::PoolOutcome::kPortionFailed:
      std::fprintf(stderr, "tarq-host: portion %lld %s\n", outcome.portion, outcome.failure.c_str());
      std::fprintf(stderr, "tarq-host: stopped; %lld of %lld portions recorded in %s\n", progress.done(), total,
                   result.c_str());
      return 1;
    case tarq::PoolOutcome::kInterrupted:
      std::fprintf(stderr, "tarq-host: interrupted; %lld of %lld portions recorded in %s\n", progress.done(), total,
                   result.c_str());
      return 130;
  }
  double seconds = progress.seconds();
  std::printf("tarq-host: %lld portions, %lld root lines, %.2f s, %.1f portions/s\n", total, progress.roots(),
              seconds, seconds > 0 ? total / seconds : 0.0);
  if (total == 0) {
    std::printf("tarq-host: the task has no portions, so no result file\n");
    return 0;
  }
  std::printf("result: %s\n", result.c_str());
  if (!picture.empty()) {
    std::fflush(stdout);
    tarq::plot_result(result, picture);
    std::printf("picture: %s\n", picture.c_str());
  }
  return 0;
}

// One element of a Slurm array, on the cores Slurm gave it.
int work(const Options& o) {
  if (o.positional.size() != 2) throw UsageError("tarq-host work needs a CHUNK file and an ANSWERS folder");
  if (o.worker_command.empty()) throw UsageError("tarq-host work needs its worker command after --");
  const char* cpus = std::getenv("SLURM_CPUS_PER_TASK");
  int jobs = cpus != nullptr ? parse_count("SLURM_CPUS_PER_TASK", cpus, 1) : 1;
  catch_interrupts();
  return tarq::work_chunk(o.positional[0], o.positional[1], tarq::WorkSettings{o.worker_command, jobs, o.retries});
}

int plot(const Options& o) {
  if (o.positional.size() != 1) throw UsageError("tarq-host plot needs exactly one RESULT file");
  fs::path result = o.positional[0];
  fs::path picture = o.plot.empty() ? fs::path(result).replace_extension(".png") : fs::path(o.plot);
  tarq::plot_result(result, picture);
  std::printf("picture: %s\n", picture.c_str());
  return 0;
}

// Prints every portion text, one per line; the library's console lines go to stderr.
int portions(const Options& o) {
  if (o.positional.size() != 1) throw UsageError("tarq-host portions needs exactly one TASK");
  tarq::SrvLibrary srv(library_of(o));
  // Set-up deletes a result file; do that in a scratch folder, never in a real run's.
  char scratch[] = "/tmp/tarq-portions-XXXXXX";
  if (mkdtemp(scratch) == nullptr) throw std::runtime_error(std::string("cannot make a scratch folder: ") + std::strerror(errno));
  enter_workdir(std::string(scratch) + "/host");

  std::fflush(stdout);
  int saved_stdout = dup(STDOUT_FILENO);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  srv.initialize(o.positional[0].c_str());
  std::fflush(stdout);
  dup2(saved_stdout, STDOUT_FILENO);
  close(saved_stdout);
  fs::current_path("/");
  fs::remove_all(scratch);

  long long last = srv.getLastPortionNumber();
  for (long long n = srv.getFirstPortionNumber(); n <= last; ++n) std::fputs(srv.getPortion(static_cast<int>(n)), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    throw std::runtime_error(std::string("cannot write the portion texts: ") + std::strerror(errno));
  return 0;
}

std::string read_answer_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) throw std::runtime_error("cannot read the answer file " + path.string());
  if (text.str().find('\0') != std::string::npos)
    throw std::runtime_error("the answer file " + path.string() + " holds a NUL byte, which no answer text holds");
  return text.str();
}

// Sets the task up and records answer files made by workers run elsewhere.
int record(const Options& o) {
  if (o.positional.size() < 2) throw UsageError("tarq-host record needs a TASK and at least one answer FILE");
  std::vector<fs::path> files;
  for (std::size_t i = 1; i < o.positional.size(); ++i) files.push_back(fs::absolute(o.positional[i]));
  for (const fs::path& f : files) read_answer_file(f);  // every file is checked before set-up deletes the old result
  tarq::SrvLibrary srv(library_of(o));
  fs::path result = enter_workdir(o.workdir);
  srv.initialize(o.positional[0].c_str());
  std::fflush(stdout);
  long long roots = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string answer = read_answer_file(files[i]);
    srv.addPortion(static_cast<int>(i + 1), answer.c_str());
    roots += count_lines(answer);
  }
  std::printf("tarq-host: %zu answer files, %lld root lines\nresult: %s\n", files.size(), roots, result.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options o = parse(argc, argv);
    if (o.command == "help") {
      std::printf(kUsage, kDefaultTask);
      return 0;
    }
    if (o.command == "version") {
      std::printf("tarq-host %s\n", TARQ_VERSION);
      return 0;
    }
    if (o.command == "portions") return portions(o);
    if (o.command == "record") return record(o);
    if (o.command == "plot") return plot(o);
    if (o.command == "work") return work(o);
    return run(o);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "tarq-host: %s (see tarq-host --help)\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarq-host: %s\n", e.what());
    return 1;
  }
}
