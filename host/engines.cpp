/*
 * Picks the engine that computes a run's portions and hides it behind RunEngine. A table gives
 * each engine's name, own options, machine check and factory, and the functions at the end work
 * through that table. A local run merely keeps its settings until run starts the engine. A Slurm
 * run already cancels leftover arrays and checks its submission while being constructed; its plan
 * may fill in the chunk size, which run then hands to the engine, so plan belongs before run.
 */
#include "engines.h"

#include <filesystem>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "local_engine.h"
#include "slurm_chunks.h"
#include "slurm_engine.h"
#include "answer_check.h"
#include "installation.h"
#include "options.h"
#include "wording.h"
#include "work_folder.h"

namespace tarq {

namespace fs = std::filesystem;

namespace {

// Holds settings alone, so making one starts nothing; each call of run builds a LocalEngine of its
// own.
class LocalRun : public RunEngine {
 public:
  // The limit on an answer's size comes from the task, and whether workers are long-lived from the
  // worker command.
  LocalRun(const Options& o, const std::vector<std::string>& worker, const TaskParams& task)
      : settings_{worker, o.jobs, o.retries, o.timeout_seconds, answer_bounds(task).max_bytes, long_lived_worker(worker)} {}
  std::string plan(std::size_t, double) override {
    return settings_.long_lived ? counted(settings_.jobs, "long-lived tarq-batch worker", "long-lived tarq-batch workers")
                                : counted(settings_.jobs, "worker", "workers") + " at a time, one process a portion";
  }
  EngineOutcome run(PortionSource& portions, const EngineEvents& events) override {
    return LocalEngine(settings_).run(portions, events);
  }

 private:
  LocalEngineSettings settings_;
};

std::unique_ptr<RunEngine> make_local(const Options& o, const std::vector<std::string>& worker, const TaskParams& task) {
  return std::make_unique<LocalRun>(o, worker, task);
}

// Each element runs this tarq-host with the same worker, retries and timeout;
// the engine's folder is in the work folder, which the nodes must share.
SlurmEngineSettings slurm_settings(const Options& o, const std::vector<std::string>& worker) {
  SlurmEngineSettings s;
  // This path and jobs_file below are taken from the current directory, so the process must
  // already be in the work folder when the settings are made. The status report looks for both
  // there.
  s.folder = fs::current_path() / "slurm";
  // The link gives the full path of the running program, so the elements do not depend on PATH;
  // the nodes must see the program under that same path.
  s.work_command = {fs::read_symlink("/proc/self/exe").string(), "--retries", std::to_string(o.retries)};
  if (o.timeout_seconds > 0) s.work_command.insert(s.work_command.end(), {"--timeout", std::to_string(o.timeout_seconds)});
  // Ends the host's own options, so that flags in the worker command are left to the worker.
  s.work_command.push_back("--");
  s.work_command.insert(s.work_command.end(), worker.begin(), worker.end());
  s.chunk = o.chunk;
  s.max_running = o.max_running;
  s.cpus_per_task = slurm_cpus(o.jobs_given, o.jobs);
  // With 2 retries a portion has 3 attempts, so a timeout of 60 s gives 60 * 3 = 180 s for the
  // stall limit below.
  s.retries = o.retries;
  // An element may be silent while one portion uses up every attempt.
  s.stall_seconds = o.timeout_seconds * (o.retries + 1);
  s.sbatch_args = o.sbatch_args;
  s.jobs_file = fs::current_path() / kSlurmJobsName;
  return s;
}

// "2083", "2083, 2084": the jobs joined by separator.
std::string joined(const std::vector<long>& jobs, const char* separator) {
  std::string text;
  for (long job : jobs) text += (text.empty() ? "" : separator) + std::to_string(job);
  return text;
}

// Keeps the settings from construction to run, where they are handed to the engine, and remembers
// the cancelled arrays for the summary.
class SlurmRun : public RunEngine {
 public:
  // Arrays an interrupted run left go first: their elements would write
  // into the engine folder that the check below makes anew.
  SlurmRun(const Options& o, const std::vector<std::string>& worker)
      : settings_(slurm_settings(o, worker)), cancelled_(cancel_arrays_left(settings_)) {
    // Must come before the check, which is given the same settings, and before plan, which divides
    // by this limit.
    settings_.largest_array = largest_array(read_slurm_limits());
    check_slurm_submission(settings_);  // a refusal leaves the old result as it is
  }
  std::string plan(std::size_t portions, double gigaflop) override {
    // 0 means that no --chunk was given. The default is stored in the settings, not just shown, so
    // the run uses the size the plan announced.
    if (settings_.chunk == 0)
      settings_.chunk =
          default_chunk(static_cast<long long>(portions), gigaflop, settings_.cpus_per_task, settings_.largest_array);
    std::string plan = "on Slurm in chunks of " + counted(settings_.chunk, "portion", "portions") + ", " +
                       counted(settings_.cpus_per_task, "core", "cores") + " an element";
    // Both divisions round up. 1000 portions in chunks of 30 make 1029 / 30 = 34 chunks, and with
    // at most 10 elements an array, 43 / 10 = 4 arrays.
    std::size_t chunks = (portions + static_cast<std::size_t>(settings_.chunk) - 1) / static_cast<std::size_t>(settings_.chunk);
    std::size_t arrays = (chunks + static_cast<std::size_t>(settings_.largest_array) - 1) /
                         static_cast<std::size_t>(settings_.largest_array);
    if (arrays > 1)
      plan += ", in " + std::to_string(arrays) + " arrays in turn of at most " +
              counted(settings_.largest_array, "element", "elements") + " (the cluster's limit)";
    return plan;
  }
  EngineOutcome run(PortionSource& portions, const EngineEvents& events) override {
    // The engine is kept as a member rather than a local, so that summary can still ask it for its
    // jobs after the run.
    engine_.emplace(settings_);
    return engine_->run(portions, events);
  }
  std::vector<std::string> summary() const override {
    std::vector<std::string> lines;
    for (long job : cancelled_) lines.push_back("cancelled array " + std::to_string(job) + " left by the interrupted run");
    // Before run there is no engine, and the summary then tells of cancelled arrays at most.
    std::vector<long> jobs = engine_ ? engine_->jobs() : std::vector<long>();
    // The jobs are joined twice: with ", " for reading, and with a bare comma inside the commands,
    // where a space would split the list into two arguments.
    if (!jobs.empty())
      lines.push_back(std::string(jobs.size() == 1 ? "job array " : "job arrays ") + joined(jobs, ", ") +
                      ": squeue -j " + joined(jobs, ",") + ", sacct -j " + joined(jobs, ","));
    return lines;
  }

 private:
  // Declared before cancelled_ because members are initialised in this order, and
  // cancel_arrays_left reads the finished settings.
  SlurmEngineSettings settings_;
  std::vector<long> cancelled_;
  std::optional<SlurmEngine> engine_;
};

// Zero or an empty list means not given. With several given, the first in this order is named.
const char* slurm_option_given(const Options& o) {
  return o.chunk != 0 ? "--chunk" : o.max_running != 0 ? "--max-running" : !o.sbatch_args.empty() ? "--sbatch-args" : nullptr;
}

void check_slurm_machine() {
  if (std::optional<std::string> missing = missing_slurm_command())
    throw std::runtime_error("--engine slurm needs " + *missing + ", which is not in PATH");
}

// The task goes unused; the parameter is there to fit the table's signature.
std::unique_ptr<RunEngine> make_slurm(const Options& o, const std::vector<std::string>& worker, const TaskParams&) {
  return std::make_unique<SlurmRun>(o, worker);
}

// These two fill the local engine's places in the table, so callers can call through the pointers
// without testing for null.
const char* no_own_option(const Options&) { return nullptr; }
void nothing_to_check() {}

// What the rest of the program needs to know of an engine before it has one.
struct EngineKind {
  const char* name;
  // The first option given that only this engine takes; nullptr when none was.
  const char* (*own_option_given)(const Options& o);
  void (*check_machine)();
  std::unique_ptr<RunEngine> (*make)(const Options& o, const std::vector<std::string>& worker, const TaskParams& task);
};

// One line an engine; the first is the one a run takes without --engine.
const EngineKind kEngines[] = {
    {"local", no_own_option, nothing_to_check, make_local},
    {"slurm", slurm_option_given, check_slurm_machine, make_slurm},
};

// Returns the table's own entry, not a copy; refuse_other_engines_options compares addresses and
// relies on that. An unknown name is a logic_error here, as check_engine_name is what answers a
// user's mistake.
const EngineKind& chosen(const Options& o) {
  if (o.engine.empty()) return kEngines[0];
  for (const EngineKind& e : kEngines)
    if (o.engine == e.name) return e;
  throw std::logic_error("no engine named " + o.engine);
}

}  // namespace

std::string engine_names(const char* separator) {
  std::string names;
  for (const EngineKind& e : kEngines) names += (names.empty() ? "" : separator) + std::string(e.name);
  return names;
}

// Returns at the first match; otherwise the loop has gathered all names for the message, as in
// "--engine is local or slurm, not 'x'".
void check_engine_name(const std::string& option, const std::string& name) {
  std::string listed;
  constexpr std::size_t kCount = std::size(kEngines);
  for (std::size_t i = 0; i < kCount; ++i) {
    if (name == kEngines[i].name) return;
    listed += (i == 0 ? "" : i + 1 == kCount ? " or " : ", ") + std::string(kEngines[i].name);
  }
  throw UsageError(option + " is " + listed + ", not '" + name + "'");
}

// Asks the engines that were not chosen whether one of their options was given: --chunk on a local
// run ends in "--chunk needs --engine slurm".
void refuse_other_engines_options(const Options& o) {
  for (const EngineKind& e : kEngines)
    if (&e != &chosen(o))
      if (const char* option = e.own_option_given(o))
        throw UsageError(std::string(option) + " needs --engine " + e.name);
}

void check_engine_machine(const Options& o) { chosen(o).check_machine(); }

// For Slurm this is more than a constructor call: it cancels the arrays left behind and checks the
// submission.
std::unique_ptr<RunEngine> make_engine(const Options& o, const std::vector<std::string>& worker, const TaskParams& task) {
  return chosen(o).make(o, worker, task);
}

}  // namespace tarq
