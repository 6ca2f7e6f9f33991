#include "commands/engines.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "engines/local/local_decide.h"
#include "engines/local/local_engine.h"
#include "engines/local/worker_processes.h"
#include "engines/slurm/slurm_attempts.h"
#include "engines/slurm/slurm_chunks.h"
#include "engines/slurm/slurm_engine.h"
#include "engines/slurm/slurm_status.h"
#include "task/answer_check.h"
#include "task/run_time.h"
#include "sys/installation.h"
#include "sys/posix.h"
#include "sys/spawn.h"
#include "commands/commands.h"
#include "commands/options.h"
#include "text/wording.h"
#include "store/work_folder.h"

namespace tarq {

namespace fs = std::filesystem;

namespace {

// Two slots or nodes compute a sampled portion, a third settles a disagreement.
constexpr int kPlacesToVerify = 3;
// The Slurm engine's own folder in the work folder, which the nodes share.
constexpr char kSlurmFolderName[] = "slurm";

class LocalRun : public RunEngine {
 public:
  LocalRun(const Options& o, const std::vector<std::string>& worker, const TaskParams& task)
      : settings_{worker, o.jobs, o.retries, o.timeout_seconds, answer_bounds(task).max_bytes, long_lived_worker(worker)},
        jobs_given_(o.jobs_given),
        verifying_(o.verify > 0) {}
  std::string plan(std::size_t portions, double) override {
    std::string capped = cap_workers(portions);
    return (settings_.long_lived ? counted(settings_.jobs, "long-lived tarq-batch worker", "long-lived tarq-batch workers")
                                 : counted(settings_.jobs, "worker", "workers") + " at a time, one process a portion") +
           capped;
  }
  EngineOutcome run(PortionSource& portions, const EngineEvents& events) override {
    return LocalEngine(settings_).run(portions, events);
  }
  VerifyPlaces verify_places() const override { return local_places(); }

 private:
  // Workers beyond the portions would wait for nothing, and beyond the
  // descriptors the host may open would fail to start: fewer are started,
  // and the plan says why. The soft limit is raised to the hard one first.
  std::string cap_workers(std::size_t portions) {
    std::string asked = jobs_given_ ? "--jobs " + std::to_string(settings_.jobs) : counted(settings_.jobs, "core", "cores");
    long descriptors = raise_descriptor_limit();
    long fit = std::max(1L, (descriptors - kDescriptorsKept) / kDescriptorsPerWorker);
    // Verifying needs its three slots however few the portions.
    long fewest = verifying_ ? kPlacesToVerify : 1;
    if (std::max(fit, fewest) < settings_.jobs && static_cast<std::size_t>(fit) < portions) {
      settings_.jobs = static_cast<int>(std::max(fit, fewest));
      return " (not " + asked + ": the " + std::to_string(descriptors) + " descriptors this process may open serve no more)";
    }
    if (std::max<std::size_t>(portions, static_cast<std::size_t>(fewest)) < static_cast<std::size_t>(settings_.jobs)) {
      settings_.jobs = static_cast<int>(std::max<std::size_t>(portions, static_cast<std::size_t>(fewest)));
      return " (not " + asked + ": one a portion)";
    }
    return "";
  }

  // Kept open beside the workers': the journal, logs, locks, pipes, and the
  // workers being started.
  static constexpr long kDescriptorsKept = 96;
  LocalEngineSettings settings_;
  bool jobs_given_, verifying_;
};

std::unique_ptr<RunEngine> make_local(const Options& o, const std::vector<std::string>& worker, const TaskParams& task) {
  return std::make_unique<LocalRun>(o, worker, task);
}

// --chunk and --max-running: a whole number from 1; 0 when not given.
int slurm_count(const Options& o, const std::string& option) {
  auto given = o.engine_options.find(option);
  return given == o.engine_options.end() ? 0 : parse_count(option, given->second, 1);
}

std::vector<std::string> slurm_sbatch_args(const Options& o) {
  auto given = o.engine_options.find("--sbatch-args");
  return given == o.engine_options.end() ? std::vector<std::string>()
                                         : split_words(given->first, given->second, "at least one word");
}

// Each option is checked as it is parsed, by the reading the settings make of it.
const std::vector<OptionSpec>& slurm_options() {
  static const std::vector<OptionSpec> options = {
      {"--chunk", "K", "Slurm: portions an array element; default a few seconds of work by the cost estimate",
       [](Options& o, const std::string& n, const std::string& v) {
         o.engine_options[n] = v;
         slurm_count(o, n);
       }},
      {"--max-running", "N", "Slurm: the array's %N throttle; default none",
       [](Options& o, const std::string& n, const std::string& v) {
         o.engine_options[n] = v;
         slurm_count(o, n);
       }},
      {"--sbatch-args", "'ARG...'", "Slurm: words for sbatch, split at blanks (no shell); default none",
       [](Options& o, const std::string& n, const std::string& v) {
         o.engine_options[n] = v;
         slurm_sbatch_args(o);
       }},
  };
  return options;
}

// Each element runs this tarq-host with the same worker, retries and timeout;
// the engine's folder is in the work folder, which the nodes must share.
SlurmEngineSettings slurm_settings(const Options& o, const std::vector<std::string>& worker) {
  SlurmEngineSettings s;
  s.folder = fs::current_path() / kSlurmFolderName;
  s.work_command = {fs::read_symlink("/proc/self/exe").string(), "--retries", std::to_string(o.retries)};
  if (o.timeout_seconds > 0) s.work_command.insert(s.work_command.end(), {"--timeout", std::to_string(o.timeout_seconds)});
  s.work_command.push_back("--");
  s.work_command.insert(s.work_command.end(), worker.begin(), worker.end());
  s.chunk = slurm_count(o, "--chunk");
  s.max_running = slurm_count(o, "--max-running");
  s.cpus_per_task = slurm_cpus(o.jobs_given, o.jobs);
  s.retries = o.retries;
  // An element may be silent while one portion uses up every attempt.
  s.stall_seconds = o.timeout_seconds * (o.retries + 1);
  s.sbatch_args = slurm_sbatch_args(o);
  s.jobs_file = fs::current_path() / kSlurmJobsName;
  return s;
}

// "2083", "2083, 2084": the jobs joined by separator.
std::string joined(const std::vector<long>& jobs, const char* separator) {
  std::string text;
  for (long job : jobs) text += (text.empty() ? "" : separator) + std::to_string(job);
  return text;
}

// The summary's line for each array an interrupted run left that was cancelled.
std::vector<std::string> cancelled_lines(const std::vector<long>& cancelled) {
  std::vector<std::string> lines;
  for (long job : cancelled) lines.push_back("cancelled array " + std::to_string(job) + " left by the interrupted run");
  return lines;
}

class SlurmRun : public RunEngine {
 public:
  // Arrays an interrupted run left go first: their elements would write
  // into the engine folder that the check below makes anew.
  SlurmRun(const Options& o, const std::vector<std::string>& worker)
      : settings_(slurm_settings(o, worker)), cancelled_(cancel_arrays_left(settings_)) {
    settings_.largest_array = largest_array(read_slurm_limits());
    if (o.verify > 0) check_nodes_to_verify();
    check_slurm_submission(settings_);  // a refusal leaves the old result as it is
  }
  std::string plan(std::size_t portions, double gigaflop) override {
    if (settings_.chunk == 0)
      settings_.chunk = default_chunk({static_cast<long long>(portions), gigaflop, settings_.cpus_per_task,
                                       count_nodes(), settings_.largest_array});
    std::string plan = "on Slurm in chunks of " + counted(settings_.chunk, "portion", "portions") + ", " +
                       counted(settings_.cpus_per_task, "core", "cores") + " an element";
    std::size_t chunks = (portions + static_cast<std::size_t>(settings_.chunk) - 1) / static_cast<std::size_t>(settings_.chunk);
    std::size_t arrays = (chunks + static_cast<std::size_t>(settings_.largest_array) - 1) /
                         static_cast<std::size_t>(settings_.largest_array);
    if (arrays > 1)
      plan += ", in " + std::to_string(arrays) + " arrays in turn of at most " +
              counted(settings_.largest_array, "element", "elements") + " (the cluster's limit)";
    return plan;
  }
  EngineOutcome run(PortionSource& portions, const EngineEvents& events) override {
    engine_.emplace(settings_);
    return engine_->run(portions, events);
  }
  VerifyPlaces verify_places() const override {
    return VerifyPlaces{"node", [this](int id) { return node_place(engine_->nodes().name_of(id)); }};
  }
  std::vector<std::string> summary() const override {
    std::vector<std::string> lines = cancelled_lines(cancelled_);
    std::vector<long> jobs = engine_ ? engine_->jobs() : std::vector<long>();
    if (!jobs.empty())
      lines.push_back(std::string(jobs.size() == 1 ? "job array " : "job arrays ") + joined(jobs, ", ") +
                      ": squeue -j " + joined(jobs, ",") + ", sacct -j " + joined(jobs, ","));
    return lines;
  }

 private:
  // Two nodes compute a sampled portion and a third settles a disagreement:
  // with fewer, an array kept off the nodes that answered could never start.
  static void check_nodes_to_verify() {
    int count = count_nodes();
    if (count < kPlacesToVerify)
      throw std::runtime_error("--verify on Slurm needs " + std::to_string(kPlacesToVerify) +
                               " nodes, two to compare and a third to settle a disagreement; this cluster has " +
                               counted(count, "node", "nodes"));
  }

  static int count_nodes() {
    Captured nodes = run_captured({"scontrol", "show", "nodes", "-o"});
    if (!ended_well(nodes.status))
      throw std::runtime_error("scontrol show nodes " + describe_wait_status(nodes.status) + ": " + nodes.err);
    return count_slurm_nodes(nodes.out);
  }

  SlurmEngineSettings settings_;
  std::vector<long> cancelled_;
  std::optional<SlurmEngine> engine_;
};

void check_slurm_machine() {
  if (std::optional<std::string> missing = missing_slurm_command())
    throw std::runtime_error("--engine slurm needs " + *missing + ", which is not in PATH");
}

std::unique_ptr<RunEngine> make_slurm(const Options& o, const std::vector<std::string>& worker, const TaskParams&) {
  return std::make_unique<SlurmRun>(o, worker);
}

std::string local_verify_refusal(const Options& o) {
  if (o.jobs >= kPlacesToVerify) return "";
  std::string slots = "--verify needs " + std::to_string(kPlacesToVerify) +
                      " worker slots, two to compare and a third to settle a disagreement; ";
  if (o.jobs_given) return slots + "give --jobs " + std::to_string(kPlacesToVerify) + " or more, not --jobs " + std::to_string(o.jobs);
  return slots + "this machine has " + std::to_string(o.jobs) + " " + (o.jobs == 1 ? "core" : "cores") +
         ", so give --jobs " + std::to_string(kPlacesToVerify);
}

// A run with nothing left to do still ends the arrays the run it resumes left behind.
std::vector<std::string> cancel_slurm_leftovers(const Options& o, const std::vector<std::string>& worker) {
  return cancelled_lines(cancel_arrays_left(slurm_settings(o, worker)));
}

EngineStatus slurm_status(const fs::path* work) {
  if (work == nullptr) return slurm_engine_status(nullptr);
  SlurmRunStatus s = read_slurm_status(*work / kSlurmJobsName, *work / kSlurmFolderName);
  return slurm_engine_status(&s);
}

const std::vector<OptionSpec>& no_options() {
  static const std::vector<OptionSpec> none;
  return none;
}

const std::vector<Subcommand>& no_subcommands() {
  static const std::vector<Subcommand> none;
  return none;
}

const std::vector<Subcommand>& slurm_subcommands() {
  static const std::vector<Subcommand> own = {
      {"work", "CHUNK ANSWERS", "--retries --timeout", "-- WORKER ARG...", "one element of a Slurm job array",
       commands::work},
  };
  return own;
}

// An element runs its chunk on its cores, as this machine would; the queue's wait comes on top.
std::string slurm_time_estimate(const Options& o, long long portions, double gigaflop, double seconds_a_portion) {
  int cpus = slurm_cpus(o.jobs_given, o.jobs);
  int chunk = slurm_count(o, "--chunk");
  if (chunk == 0) {
    // Where the cluster does not say, the chunk it would choose for one node and no limit.
    ChunkInputs in{portions, gigaflop, cpus, 1, 1 << 30};
    try {
      in.largest_array = largest_array(read_slurm_limits());
      Captured nodes = run_captured({"scontrol", "show", "nodes", "-o"});
      if (ended_well(nodes.status)) in.nodes = std::max(1, count_slurm_nodes(nodes.out));
    } catch (const std::exception&) {
    }
    chunk = default_chunk(in);
  }
  double element = seconds_a_portion * std::ceil(static_cast<double>(chunk) / cpus);
  return "on Slurm about " + duration_text(element) + " an element of " + counted(chunk, "portion", "portions") + " on " +
         counted(cpus, "core", "cores") + ", besides its wait in the queue";
}

std::string no_time_of_its_own(const Options&, long long, double, double) { return ""; }

// Slurm's refusal waits for the run's start, where the cluster's nodes are counted.
std::string no_verify_refusal(const Options&) { return ""; }
void nothing_to_check() {}
std::vector<std::string> nothing_left(const Options&, const std::vector<std::string>&) { return {}; }
EngineStatus nothing_to_tell(const fs::path*) { return {}; }

struct EngineKind {
  const char* name;
  const char* where;  // where it runs the workers, for --engine's help
  EngineNotes notes;
  // The options only this engine takes, and the subcommands it alone uses.
  const std::vector<OptionSpec>& (*options)();
  const std::vector<Subcommand>& (*subcommands)();
  void (*check_machine)();
  // Why it cannot run --verify as the options ask; "" when it can.
  std::string (*verify_refusal)(const Options& o);
  std::unique_ptr<RunEngine> (*make)(const Options& o, const std::vector<std::string>& worker, const TaskParams& task);
  std::vector<std::string> (*end_leftovers)(const Options& o, const std::vector<std::string>& worker);
  // What status tells of a run in the work folder; of none (null), its JSON keys.
  EngineStatus (*status)(const fs::path* work);
  std::string (*time_estimate)(const Options& o, long long portions, double gigaflop, double seconds_a_portion);
};

// One line an engine; the first is the one a run takes without --engine.
const EngineKind kEngines[] = {
    {"local", "here", {"", "", "", ""}, no_options, no_subcommands, nothing_to_check, local_verify_refusal, make_local,
     nothing_left, nothing_to_tell, no_time_of_its_own},
    {"slurm", "as one Slurm job array",
     {" (Slurm: an element's cores)", " (Slurm: 1)", " (on Slurm, two nodes)", " (on Slurm, 3 nodes)"}, slurm_options,
     slurm_subcommands, check_slurm_machine, no_verify_refusal, make_slurm, cancel_slurm_leftovers, slurm_status,
     slurm_time_estimate},
};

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

void check_engine_name(const std::string& option, const std::string& name) {
  std::string listed;
  constexpr std::size_t kCount = std::size(kEngines);
  for (std::size_t i = 0; i < kCount; ++i) {
    if (name == kEngines[i].name) return;
    listed += (i == 0 ? "" : i + 1 == kCount ? " or " : ", ") + std::string(kEngines[i].name);
  }
  throw UsageError(option + " is " + listed + ", not '" + name + "'");
}

std::string engine_notes(const char* EngineNotes::*note) {
  std::string notes;
  for (const EngineKind& e : kEngines) notes += e.notes.*note;
  return notes;
}

std::string engine_option_help() {
  std::string places;
  for (const EngineKind& e : kEngines) places += (places.empty() ? "" : ", or ") + std::string(e.where);
  return "where the workers run: " + places + "; default " + kEngines[0].name;
}

namespace {

// What every engine row lists of one kind, in the table's order.
template <typename Row>
std::vector<Row> of_every_engine(const std::vector<Row>& (*EngineKind::*list)()) {
  std::vector<Row> all;
  for (const EngineKind& e : kEngines) all.insert(all.end(), (e.*list)().begin(), (e.*list)().end());
  return all;
}

}  // namespace

const std::vector<OptionSpec>& engine_option_specs() {
  static const std::vector<OptionSpec> specs = of_every_engine(&EngineKind::options);
  return specs;
}

const std::vector<Subcommand>& engine_subcommands() {
  static const std::vector<Subcommand> all = of_every_engine(&EngineKind::subcommands);
  return all;
}

std::string engine_option_names() {
  std::string names;
  for (const OptionSpec& spec : engine_option_specs()) names += " " + std::string(spec.name);
  return names;
}

// The first of another engine's options given, in its table's order.
void refuse_other_engines_options(const Options& o) {
  for (const EngineKind& e : kEngines)
    if (&e != &chosen(o))
      for (const OptionSpec& spec : e.options())
        if (o.engine_options.count(spec.name) != 0)
          throw UsageError(std::string(spec.name) + " needs --engine " + e.name);
}

void refuse_unverifiable(const Options& o) {
  if (std::string refusal = chosen(o).verify_refusal(o); !refusal.empty()) throw UsageError(refusal);
}

void check_engine_machine(const Options& o) { chosen(o).check_machine(); }

std::unique_ptr<RunEngine> make_engine(const Options& o, const std::vector<std::string>& worker, const TaskParams& task) {
  return chosen(o).make(o, worker, task);
}

std::string engine_time_estimate(const Options& o, long long portions, double gigaflop, double seconds_a_portion) {
  return chosen(o).time_estimate(o, portions, gigaflop, seconds_a_portion);
}

std::vector<std::string> end_engine_leftovers(const Options& o, const std::vector<std::string>& worker) {
  return chosen(o).end_leftovers(o, worker);
}

EngineStatus engine_status(const fs::path* work) {
  EngineStatus all;
  for (const EngineKind& e : kEngines) {
    EngineStatus status = e.status(work);
    all.text += status.text;
    all.json.insert(all.json.end(), status.json.begin(), status.json.end());
  }
  return all;
}

}  // namespace tarq
