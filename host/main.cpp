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
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "answer_check.h"
#include "local_engine.h"
#include "plot.h"
#include "progress.h"
#include "recorder.h"
#include "run.h"
#include "slurm_engine.h"
#include "spawn.h"
#include "srv_library.h"
#include "stop_signals.h"
#include "tarq.h"
#include "work.h"

namespace fs = std::filesystem;
using tarq::UsageError;

namespace {

constexpr char kDefaultTask[] = "-3 3 -6 6 0 1 0.01 50";
constexpr char kDefaultWorkdir[] = "tarq-run/host";

// A Slurm element should hold seconds of work, not milliseconds: at the
// cost estimate's gigaflop and a core's measured speed on the worker,
// about this long; and a task spreads over at least this many elements.
// The speed is tarq-cli's in a whole run of task "-3 3 -6 6 0 1 0.002 100"
// on 15 cores (9,000 gigaflop in 1.8 s): its scan costs by the cube's
// columns, not by the cubesize³ calls that the estimate counts.
constexpr double kElementSeconds = 5;
constexpr double kWorkerGigaflopPerCoreSecond = 300;
constexpr long long kLeastElements = 32;

constexpr char kUsage[] =
    "usage: tarq-host [run] [TASK] [--jobs N] [--retries N] [--timeout SECONDS]\n"
    "                 [--worker-command 'CMD ARG...'] [--workdir DIR] [--library PATH]\n"
    "                 [--plot FILE.png] [--resume | --fresh]\n"
    "                 [--engine local|slurm] [--chunk K] [--max-running N] [--sbatch-args 'ARG...']\n"
    "       tarq-host portions TASK [--library PATH]\n"
    "       tarq-host record TASK FILE... [--workdir DIR] [--library PATH] [--resume | --fresh]\n"
    "       tarq-host plot RESULT [-o FILE.png]\n"
    "       tarq-host work CHUNK ANSWERS [--retries N] [--timeout SECONDS] -- WORKER ARG...\n"
    "                 (one element of a Slurm job array)\n"
    "       tarq-host --version | --help\n"
    "TASK is the task argument text \"a1 a2 b1 b2 c1 c2 step cubesize\", default \"%s\".\n"
    "-- ends the options. record matches each FILE to the portion numbered by the\n"
    "last run of digits in its name.\n"
    "exit status: 0 done, 1 a portion or the run failed, 2 a usage mistake,\n"
    "             130 interrupted, 255 the library's fatal failure\n";

struct Options {
  std::string command = "run";
  std::vector<std::string> positional;
  int jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  bool jobs_given = false;
  int retries = 2;
  double timeout_seconds = 0;
  std::vector<std::string> worker_command;
  std::string engine = "local";
  int chunk = 0;        // 0: chosen from the cost estimate
  int max_running = 0;  // 0: no throttle
  std::vector<std::string> sbatch_args;
  std::string workdir = kDefaultWorkdir;
  std::string library;
  std::string plot;  // run: the picture to draw at the end; plot: where to draw it
  tarq::JournalMode journal = tarq::JournalMode::kRefuseUnfinished;
  std::vector<std::string> command_line;  // as given, for the command that resumes
};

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
  if (value.empty() || *end != '\0' || errno != 0 || !(s > 0) || s > 1e9)
    throw UsageError(option + " takes a number of seconds above 0, not '" + value + "'");
  return s;
}

std::vector<std::string> split_words(const std::string& option, const std::string& text, const char* needs) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) throw UsageError(option + " needs " + needs);
  return words;
}

std::string non_empty(const std::string& option, const std::string& value) {
  if (value.empty()) throw UsageError(option + " needs a path, not ''");
  return value;
}

void set_journal_mode(Options& o, tarq::JournalMode mode) {
  if (o.journal != tarq::JournalMode::kRefuseUnfinished && o.journal != mode)
    throw UsageError("--resume and --fresh exclude each other");
  o.journal = mode;
}

struct OptionSpec {
  const char* name;
  const char* commands;  // the subcommands that take it, blank-separated
  bool takes_value;
  void (*set)(Options& o, const std::string& option, const std::string& value);
};

// One line per option.
const OptionSpec kOptions[] = {
    {"--jobs", "run", true, [](Options& o, const std::string& n, const std::string& v) { o.jobs = parse_count(n, v, 1); o.jobs_given = true; }},
    {"--retries", "run work", true, [](Options& o, const std::string& n, const std::string& v) { o.retries = parse_count(n, v, 0); }},
    {"--timeout", "run work", true, [](Options& o, const std::string& n, const std::string& v) { o.timeout_seconds = parse_seconds(n, v); }},
    {"--worker-command", "run", true, [](Options& o, const std::string& n, const std::string& v) { o.worker_command = split_words(n, v, "a command"); }},
    {"--workdir", "run record", true, [](Options& o, const std::string& n, const std::string& v) { o.workdir = non_empty(n, v); }},
    {"--library", "run portions record", true, [](Options& o, const std::string& n, const std::string& v) { o.library = non_empty(n, v); }},
    {"--plot", "run", true, [](Options& o, const std::string& n, const std::string& v) { o.plot = non_empty(n, v); }},
    {"-o", "plot", true, [](Options& o, const std::string& n, const std::string& v) { o.plot = non_empty(n, v); }},
    {"--engine", "run", true, [](Options& o, const std::string& n, const std::string& v) {
       if (v != "local" && v != "slurm") throw UsageError(n + " is local or slurm, not '" + v + "'");
       o.engine = v;
     }},
    {"--chunk", "run", true, [](Options& o, const std::string& n, const std::string& v) { o.chunk = parse_count(n, v, 1); }},
    {"--max-running", "run", true, [](Options& o, const std::string& n, const std::string& v) { o.max_running = parse_count(n, v, 1); }},
    {"--sbatch-args", "run", true, [](Options& o, const std::string& n, const std::string& v) { o.sbatch_args = split_words(n, v, "at least one word"); }},
    {"--resume", "run record", false, [](Options& o, const std::string&, const std::string&) { set_journal_mode(o, tarq::JournalMode::kResume); }},
    {"--fresh", "run record", false, [](Options& o, const std::string&, const std::string&) { set_journal_mode(o, tarq::JournalMode::kFresh); }},
};

bool takes(const OptionSpec& spec, const std::string& command) {
  std::istringstream commands(spec.commands);
  for (std::string c; commands >> c;)
    if (c == command) return true;
  return false;
}

Options parse(int argc, char** argv) {
  Options o;
  o.command_line.assign(argv, argv + argc);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::size_t i = 0;
  if (!args.empty() &&
      (args[0] == "run" || args[0] == "portions" || args[0] == "record" || args[0] == "plot" || args[0] == "work"))
    o.command = args[i++];
  for (; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "--") {
      o.positional.insert(o.positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    bool is_option = (arg.size() > 2 && arg.compare(0, 2, "--") == 0) || arg == "-o";
    if (!is_option) {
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
    if (arg == "--help" || arg == "--version") {
      o.command = arg.substr(2);
      return o;
    }
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& s : kOptions)
      if (arg == s.name) spec = &s;
    if (spec == nullptr) throw UsageError("unknown option '" + arg + "'");
    if (!takes(*spec, o.command)) throw UsageError("tarq-host " + o.command + " does not take " + arg);
    if (!spec->takes_value && has_value) throw UsageError(arg + " takes no value");
    if (spec->takes_value && !has_value) {
      if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
      value = args[++i];
    }
    spec->set(o, arg, value);
  }
  if (o.engine != "slurm") {
    const char* slurm_only = o.chunk != 0 ? "--chunk" : o.max_running != 0 ? "--max-running"
                           : !o.sbatch_args.empty() ? "--sbatch-args" : nullptr;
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

fs::path own_directory() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::string library_of(const Options& o) {
  fs::path path = o.library.empty() ? own_directory() / TARQ_LIBRARY_FROM_HOST : fs::path(o.library);
  if (!fs::exists(path)) throw std::runtime_error("no problem library at " + path.string());
  return fs::absolute(path).lexically_normal().string();
}

// The worker's argv, its program found and executable before anything is set up.
std::vector<std::string> worker_of(const Options& o) {
  std::vector<std::string> command = o.worker_command;
  if (command.empty()) command = {(own_directory() / "tarq-cli").string()};
  // Workers start in the work folder: a program named by a relative path is the user's, from here.
  if (command[0].find('/') != std::string::npos) command[0] = fs::absolute(command[0]).string();
  std::string program = tarq::find_program(command[0]);
  if (program.empty())
    throw std::runtime_error("cannot find the worker " + command[0] +
                             (command[0].find('/') != std::string::npos ? ": no executable file there" : " in PATH") +
                             (o.worker_command.empty() ? " (give --worker-command)" : ""));
  command[0] = program;
  return command;
}

// The command that resumes this one: as given, with --resume instead of --fresh.
std::string resume_command(const Options& o) {
  std::vector<std::string> words;
  for (const std::string& w : o.command_line)
    if (w != "--fresh") words.push_back(w);
  if (std::find(words.begin(), words.end(), "--resume") == words.end()) {
    bool has_subcommand = words.size() > 1 && words[1] == o.command;
    words.insert(words.begin() + (has_subcommand ? 2 : 1), "--resume");
  }
  return tarq::shell_command(words);
}

int slurm_cpus(const Options& o) { return o.jobs_given ? o.jobs : 1; }

int default_chunk(long long portions, double gigaflop, int cpus) {
  double by_cost = gigaflop > 0 ? kElementSeconds * kWorkerGigaflopPerCoreSecond * cpus / gigaflop : double(portions);
  long long spread = (portions + kLeastElements - 1) / kLeastElements;
  return static_cast<int>(std::clamp<long long>(std::min<long long>(static_cast<long long>(by_cost), spread), 1, 100000));
}

// Each element runs this tarq-host with the same worker, retries and timeout;
// the engine's folder is in the work folder, which the nodes must share.
tarq::SlurmEngineSettings slurm_settings(const Options& o, const std::vector<std::string>& worker) {
  tarq::SlurmEngineSettings s;
  s.folder = fs::current_path() / "slurm";
  s.work_command = {fs::read_symlink("/proc/self/exe").string(), "--retries", std::to_string(o.retries)};
  if (o.timeout_seconds > 0) s.work_command.insert(s.work_command.end(), {"--timeout", std::to_string(o.timeout_seconds)});
  s.work_command.push_back("--");
  s.work_command.insert(s.work_command.end(), worker.begin(), worker.end());
  s.chunk = o.chunk;
  s.max_running = o.max_running;
  s.cpus_per_task = slurm_cpus(o);
  s.retries = o.retries;
  // An element may be silent while one portion uses up every attempt.
  s.stall_seconds = o.timeout_seconds * (o.retries + 1);
  s.sbatch_args = o.sbatch_args;
  return s;
}

// The one place an engine is chosen and given its settings.
tarq::EngineOutcome run_portions(const Options& o, const std::optional<tarq::SlurmEngineSettings>& slurm,
                                 const std::vector<std::string>& worker, const tarq::TaskParams& task,
                                 const std::vector<int>& portions, const tarq::EngineEvents& events) {
  if (slurm) return tarq::SlurmEngine(*slurm).run(portions, events);
  tarq::LocalEngine engine(tarq::LocalEngineSettings{worker, o.jobs, o.retries, o.timeout_seconds, tarq::longest_answer(task)});
  return engine.run(portions, events);
}

int run(const Options& o) {
  if (o.positional.size() > 1) throw UsageError("one TASK only; put it in quotes");
  std::string task = task_of(o, false);
  tarq::catch_stop_signals();
  std::vector<std::string> worker = worker_of(o);
  if (o.engine == "slurm")
    if (std::optional<std::string> missing = tarq::missing_slurm_command())
      throw std::runtime_error("--engine slurm needs " + *missing + ", which is not in PATH");
  if (!o.plot.empty() && tarq::find_program("gnuplot").empty())
    throw std::runtime_error("--plot needs gnuplot, which is not installed (Debian: apt-get install gnuplot-nox)");
  tarq::SrvLibrary srv(library_of(o));
  // The picture's place is the user's, not the work folder's.
  fs::path picture = o.plot.empty() ? fs::path() : fs::absolute(o.plot);
  tarq::Session session(srv, task, o.workdir, o.journal);
  std::vector<int> todo = session.remaining();
  long long total = session.total();
  std::optional<tarq::SlurmEngineSettings> slurm;
  if (o.engine == "slurm" && !todo.empty()) {
    slurm = slurm_settings(o, worker);
    tarq::check_slurm_submission(*slurm);  // a refusal leaves the old result as it is
  }

  if (todo.empty()) {
    std::printf("tarq-host: all %lld portions are recorded already\nresult: %s\n", total, session.result().c_str());
  } else {
    tarq::JournalWriter journal = session.set_up();
    if (slurm) {
      if (slurm->chunk == 0)
        slurm->chunk = default_chunk(static_cast<long long>(todo.size()), srv.getPortionSizeGigaflop(), slurm->cpus_per_task);
      std::printf("tarq-host: %zu of %lld portions to run, cost estimate %g each, on Slurm in chunks of %d, %d cores an element\n",
                  todo.size(), total, srv.getPortionSizeGigaflop(), slurm->chunk, slurm->cpus_per_task);
    } else {
      std::printf("tarq-host: %zu of %lld portions to run, cost estimate %g each, %d workers at a time\n", todo.size(),
                  total, srv.getPortionSizeGigaflop(), o.jobs);
    }
    std::fflush(stdout);

    tarq::Recorder recorder(srv, journal, session.result(), session.stderr_log());
    tarq::Progress progress(isatty(STDERR_FILENO) == 1, static_cast<long long>(todo.size()));
    tarq::EngineEvents events;
    events.text_of = [&](int n) { return std::string(srv.getPortion(n)); };
    events.check = [&](int n, std::string_view answer) { return recorder.check(n, answer); };
    events.answer = [&](int n, std::string_view answer) {
      long long before = recorder.root_lines();
      recorder.record(n, answer);
      progress.portion_done(recorder.root_lines() - before);
    };
    events.stderr_line = [&](int n, std::string_view line) { recorder.worker_stderr(n, line); };
    events.tick = [&] { progress.tick(); };
    tarq::EngineOutcome outcome = run_portions(o, slurm, worker, session.task(), todo, events);
    progress.finish();
    recorder.finish();

    long long recorded = session.journaled_count() + recorder.portions();
    if (recorder.stderr_lines() > 0)
      std::fprintf(stderr, "tarq-host: workers wrote %lld lines on stderr, kept in %s\n", recorder.stderr_lines(),
                   recorder.stderr_log().c_str());
    switch (outcome.kind) {
      case tarq::EngineOutcome::kDone:
        break;
      case tarq::EngineOutcome::kPortionFailed:
        std::fprintf(stderr, "tarq-host: portion %d %s\n", outcome.portion, outcome.failure.c_str());
        std::fprintf(stderr, "tarq-host: stopped; %lld of %lld portions recorded in %s; resume with: %s\n", recorded,
                     total, session.result().c_str(), resume_command(o).c_str());
        return 1;
      case tarq::EngineOutcome::kInterrupted:
        std::fprintf(stderr, "tarq-host: interrupted by %s; %lld of %lld portions recorded in %s; resume with: %s\n",
                     strsignal(outcome.signal), recorded, total, session.result().c_str(), resume_command(o).c_str());
        return 130;
    }
    double seconds = progress.seconds();
    std::printf("tarq-host: %lld portions, %lld root lines, %.2f s, %.1f portions/s\n", recorder.portions(),
                recorder.root_lines(), seconds, seconds > 0 ? recorder.portions() / seconds : 0.0);
    std::printf("result: %s\n", session.result().c_str());
  }
  if (!picture.empty()) {
    std::fflush(stdout);
    tarq::plot_result(session.result(), picture);
    std::printf("picture: %s\n", picture.c_str());
  }
  return 0;
}

// One element of a Slurm array, on the cores Slurm gave it.
int work(const Options& o) {
  if (o.positional.size() < 3) throw UsageError("tarq-host work needs a CHUNK file, an ANSWERS folder and -- WORKER");
  const char* cpus = std::getenv("SLURM_CPUS_PER_TASK");
  int jobs = cpus != nullptr ? parse_count("SLURM_CPUS_PER_TASK", cpus, 1) : 1;
  tarq::catch_stop_signals();
  std::vector<std::string> worker(o.positional.begin() + 2, o.positional.end());
  return tarq::work_chunk(o.positional[0], o.positional[1],
                          tarq::WorkSettings{worker, jobs, o.retries, o.timeout_seconds});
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
  tarq::TaskParams params;
  tarq::task_grid_or_refuse(srv, o.positional[0], params);
  // Set-up deletes a result file; do that in a scratch folder, never in a real run's.
  const char* tmpdir = std::getenv("TMPDIR");
  std::string scratch = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/tarq-portions-XXXXXX";
  if (mkdtemp(scratch.data()) == nullptr)
    throw std::runtime_error("cannot make a scratch folder " + scratch + ": " + std::strerror(errno));
  fs::create_directories(scratch + "/host");
  fs::current_path(scratch + "/host");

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
  return text.str();
}

// The portion number in a file's name: its last run of digits; -1 when it has more than ten.
std::optional<long long> number_in_name(const fs::path& file) {
  std::string name = file.filename().string();
  std::size_t end = name.find_last_of("0123456789");
  if (end == std::string::npos) return std::nullopt;
  std::size_t begin = name.find_last_not_of("0123456789", end);
  begin = begin == std::string::npos ? 0 : begin + 1;
  if (end + 1 - begin > 10) return -1;
  return std::stoll(name.substr(begin, end + 1 - begin));
}

std::string first_few(const std::vector<std::string>& items) {
  constexpr std::size_t kListed = 5;
  std::string list;
  for (std::size_t i = 0; i < items.size() && i < kListed; ++i) list += (i > 0 ? ", " : "") + items[i];
  if (items.size() > kListed) list += " and " + std::to_string(items.size() - kListed) + " more";
  return list;
}

// Sets the task up and records answer files made by workers run elsewhere.
int record(const Options& o) {
  if (o.positional.size() < 2) throw UsageError("tarq-host record needs a TASK and at least one answer FILE");
  std::string task = o.positional[0];
  std::vector<fs::path> files;
  for (std::size_t i = 1; i < o.positional.size(); ++i) files.push_back(fs::absolute(o.positional[i]));
  tarq::SrvLibrary srv(library_of(o));
  tarq::Session session(srv, task, o.workdir, o.journal);

  // Every file is matched and checked before set-up deletes the old result.
  std::map<long long, fs::path> by_number;
  std::vector<std::string> without_number, outside, twice, journaled;
  for (const fs::path& f : files) {
    std::optional<long long> number = number_in_name(f);
    long long n = number.value_or(0);
    if (!number)
      without_number.push_back(f.string());
    else if (n < 1 || n > session.total())
      outside.push_back(f.string());
    else if (by_number.count(n) != 0)
      twice.push_back(std::to_string(n) + " (" + by_number[n].string() + ", " + f.string() + ")");
    else if (session.journaled(static_cast<int>(n)))
      journaled.push_back(f.string());
    else
      by_number[n] = f;
  }
  std::string problems;
  auto add = [&](const std::vector<std::string>& items, const std::string& what) {
    if (!items.empty()) problems += (problems.empty() ? "" : "; ") + what + ": " + first_few(items);
  };
  add(without_number, "no portion number in the name of");
  add(outside, "a number outside the task's portions 1.." + std::to_string(session.total()) + " in");
  add(twice, "portions given twice");
  add(journaled, "portions the journal holds already in");
  if (!problems.empty()) throw UsageError("nothing recorded, " + problems);
  for (const auto& [n, f] : by_number) {
    char text[tarq::kPortionTextCapacity];
    tarq::write_portion_text(text, session.task(), session.grid(), static_cast<int>(n));
    if (std::string why = tarq::check_answer(text, read_answer_file(f)); !why.empty())
      throw std::runtime_error("nothing recorded: the answer file " + f.string() + " of portion " + std::to_string(n) +
                               " is refused: " + why);
  }

  tarq::JournalWriter journal = session.set_up();
  tarq::Recorder recorder(srv, journal, session.result(), session.stderr_log());
  for (const auto& [n, f] : by_number) {
    std::string answer = read_answer_file(f);
    if (std::string why = recorder.check(static_cast<int>(n), answer); !why.empty())
      throw std::runtime_error("the answer file " + f.string() + " of portion " + std::to_string(n) + " " + why);
    recorder.record(static_cast<int>(n), answer);
  }
  recorder.finish();
  std::printf("tarq-host: %zu answer files, %lld root lines\nresult: %s\n", files.size(), recorder.root_lines(),
              session.result().c_str());
  long long left = session.total() - session.journaled_count() - recorder.portions();
  if (left > 0) {
    std::vector<std::string> finish = {o.command_line[0], "run", task, "--resume", "--workdir", o.workdir};
    if (!o.library.empty()) finish.insert(finish.end(), {"--library", o.library});
    std::printf("tarq-host: %lld of %lld portions still to do: %s\n", left, session.total(),
                tarq::shell_command(finish).c_str());
  }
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
