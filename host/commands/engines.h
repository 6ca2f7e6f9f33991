// The one place that knows the engines: which there are, the options only
// one of them takes, what each needs of the machine, and how run's options
// become its settings. An engine is chosen by its name in --engine.
#ifndef TARQ_ENGINES_H
#define TARQ_ENGINES_H

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/options.h"
#include "engines/engine.h"
#include "engines/portion_source.h"
#include "tarq.h"
#include "run/verifier.h"

namespace tarq {

// The engine of one run, given its settings.
class RunEngine {
 public:
  virtual ~RunEngine() = default;
  // Settles what depends on how many portions there are to run and on their
  // cost estimate; returns how they will run, for the line announcing them.
  virtual std::string plan(std::size_t portions, double gigaflop) = 0;
  virtual EngineOutcome run(PortionSource& portions, const EngineEvents& events) = 0;
  // Lines for the summary, whatever the outcome: what the engine did outside the portions.
  virtual std::vector<std::string> summary() const { return {}; }
  // How --verify names the places answers come from.
  virtual VerifyPlaces verify_places() const = 0;
};

// The engines' names, in the order they are listed, joined by separator.
std::string engine_names(const char* separator);

// What an engine adds to the help of the options every engine takes, each
// a note in brackets after the text of the local engine's meaning: " (X: 1)".
struct EngineNotes {
  const char* jobs;          // what --jobs counts there
  const char* jobs_default;  // --jobs' default there
  const char* verify_on;     // where --verify computes a sampled portion
  const char* verify_needs;  // what --verify needs there
};
// The engines' notes of that kind, in the table's order.
std::string engine_notes(const char* EngineNotes::*note);
// --engine's row in the help: where each engine runs the workers, and the default.
std::string engine_option_help();
// The options only one engine or another takes, in the table's order.
const std::vector<OptionSpec>& engine_option_specs();
// Their names as a usage lists them: " --chunk --max-running".
std::string engine_option_names();
// The subcommands only an engine uses, as its elements run on its nodes.
const std::vector<Subcommand>& engine_subcommands();

// Throws UsageError unless name is an engine's.
void check_engine_name(const std::string& option, const std::string& name);

// Throws UsageError when an option was given that only another engine than
// the chosen one takes.
void refuse_other_engines_options(const Options& o);

// Throws UsageError when the chosen engine cannot run --verify as asked.
void refuse_unverifiable(const Options& o);

// What the chosen engine needs of this machine, checked before anything is
// loaded; throws std::runtime_error saying what is missing.
void check_engine_machine(const Options& o);

// The chosen engine of a run that has portions to do, made in the work
// folder once it is entered and before the library's set-up deletes the old
// result: what the engine can check then is checked, and a refusal throws
// std::runtime_error.
std::unique_ptr<RunEngine> make_engine(const Options& o, const std::vector<std::string>& worker, const TaskParams& task);

// What the chosen engine adds to the time a task should take, given how
// long a portion takes on one core here: a line, or "" when this machine's
// time says it all. Asks the engine's system, never changes it.
std::string engine_time_estimate(const Options& o, long long portions, double gigaflop, double seconds_a_portion);

// For a run that finds every portion recorded, in the work folder: ends
// what the interrupted run it resumes left on the chosen engine (which
// make_engine does for a run with portions to do); returns lines for the
// summary, and throws std::runtime_error when it cannot.
std::vector<std::string> end_engine_leftovers(const Options& o, const std::vector<std::string>& worker);

// What the engines tell status of the run in the work folder, in the
// table's order; of a folder with no run (null), their JSON keys.
EngineStatus engine_status(const std::filesystem::path* work);

}  // namespace tarq

#endif
