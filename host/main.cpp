// tarq-host: plays the distributed-computation host on one machine, or hands
// the portions to an engine that runs workers itself.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "local_engine.h"
#include "plot.h"
#include "progress.h"
#include "srv_library.h"
#include "stop_signals.h"
#include "tarq.h"

namespace fs = std::filesystem;

namespace {

constexpr char kDefaultTask[] = "-3 3 -6 6 0 1 0.01 50";
constexpr char kDefaultWorkdir[] = "tarq-run/host";

constexpr char kUsage[] =
    "usage: tarq-host [run] [TASK] [--jobs N] [--retries N] [--timeout SECONDS] [--worker-command 'CMD ARG...']\n"
    "                 [--workdir DIR] [--library PATH] [--plot FILE.png]\n"
    "       tarq-host portions TASK [--library PATH]\n"
    "       tarq-host record TASK FILE... [--workdir DIR] [--library PATH]\n"
    "       tarq-host plot RESULT [-o FILE.png]\n"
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
  int retries = 2;
  double timeout_seconds = 0;
  std::vector<std::string> worker_command;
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
  double seconds = std::strtod(value.c_str(), &end);
  if (value.empty() || *end != '\0' || errno != 0 || !std::isfinite(seconds) || !(seconds > 0))
    throw UsageError(option + " takes a number of seconds above 0, not '" + value + "'");
  return seconds;
}

std::vector<std::string> split_words(const std::string& option, const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) throw UsageError(option + " needs a command");
  return words;
}

Options parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::size_t i = 0;
  if (!args.empty() && (args[0] == "run" || args[0] == "portions" || args[0] == "record" || args[0] == "plot"))
    o.command = args[i++];
  for (; i < args.size(); ++i) {
    std::string arg = args[i];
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
    if (arg == "--jobs") o.jobs = parse_count(arg, take(), 1);
    else if (arg == "--retries") o.retries = parse_count(arg, take(), 0);
    else if (arg == "--timeout") o.timeout_seconds = parse_seconds(arg, take());
    else if (arg == "--worker-command") o.worker_command = split_words(arg, take());
    else if (arg == "--workdir") o.workdir = take();
    else if (arg == "--library") o.library = take();
    else if (arg == "--plot") o.plot = take();
    else if (arg == "--help") o.command = "help";
    else if (arg == "--version") o.command = "version";
    else throw UsageError("unknown option '" + arg + "'");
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

long long count_lines(std::string_view text) { return std::count(text.begin(), text.end(), '\n'); }

// No answer of a portion is longer than one root line per column of its cube.
std::size_t answer_bound(const std::string& task) {
  tarq::TaskParams p;
  if (tarq::read_task_text(task.c_str(), p) != 8) return 0;
  return static_cast<std::size_t>(p.cubesize) * p.cubesize * (tarq::kRootLineCapacity - 1);
}

int run(const Options& o) {
  if (o.positional.size() > 1) throw UsageError("one TASK only; put it in quotes");
  std::string task = task_of(o, false);
  std::vector<std::string> worker = worker_of(o);
  tarq::SrvLibrary srv(library_of(o));
  // The picture's place is the user's, not the work folder's.
  fs::path picture = o.plot.empty() ? fs::path() : fs::absolute(o.plot);
  fs::path result = enter_workdir(o.workdir);

  srv.initialize(task.c_str());  // a refused text ends the process with the library's own message
  std::fflush(stdout);
  long long first = srv.getFirstPortionNumber(), last = srv.getLastPortionNumber();
  long long total = std::max(0LL, last - first + 1);
  std::printf("tarq-host: %lld portions, cost estimate %g each, %d workers at a time\n", total, srv.getPortionSizeGigaflop(),
              o.jobs);
  std::fflush(stdout);

  tarq::catch_stop_signals();
  tarq::Progress progress(isatty(STDERR_FILENO) == 1, total);
  tarq::LocalEngine engine(tarq::LocalEngineSettings{worker, o.jobs, o.retries, o.timeout_seconds, answer_bound(task)});
  std::vector<int> numbers;
  for (long long n = first; n <= last; ++n) numbers.push_back(static_cast<int>(n));
  tarq::EngineEvents events;
  events.text_of = [&](int n) { return std::string(srv.getPortion(n)); };
  events.answer = [&](int n, std::string_view answer) {
    srv.addPortion(n, answer.data());
    progress.portion_done(count_lines(answer));
    return std::string();
  };
  events.tick = [&] { progress.tick(); };
  tarq::EngineOutcome outcome = engine.run(numbers, events);
  progress.finish();

  switch (outcome.kind) {
    case tarq::EngineOutcome::kDone:
      break;
    case tarq::EngineOutcome::kPortionFailed:
      std::fprintf(stderr, "tarq-host: portion %d %s\n", outcome.portion, outcome.failure.c_str());
      std::fprintf(stderr, "tarq-host: stopped; %lld of %lld portions recorded in %s\n", progress.done(), total,
                   result.c_str());
      return 1;
    case tarq::EngineOutcome::kInterrupted:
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
    return run(o);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "tarq-host: %s (see tarq-host --help)\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarq-host: %s\n", e.what());
    return 1;
  }
}
