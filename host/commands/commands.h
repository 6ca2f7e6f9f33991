// The subcommands of tarq-host, each in a file of its own, and the options
// they are handed once main.cpp has parsed the command line.
#ifndef TARQ_COMMANDS_H
#define TARQ_COMMANDS_H

#include <string>
#include <utility>
#include <vector>

#include "sys/installation.h"
#include "commands/options.h"
#include "text/usage_error.h"

namespace tarq {

// Refuses a TASK the library would refuse or read other than as written,
// before anything is loaded: a UsageError naming the field.
void check_task(const std::string& task);

// The work folder of a run of task: --workdir's, else the task's own under tarq-run/.
std::string workdir_of(const Options& o, const std::string& task);

// Whether the option takes a value, as the option table says.
bool option_takes_value(const std::string& option);

// Whether the option was given on the command line.
bool given(const Options& o, const std::string& option);

// A whole number option from `least` on; throws UsageError naming the value if not.
int parse_count(const std::string& option, const std::string& value, int least);
// "1200x900"; throws UsageError naming the value unless both are from 100 to 20000.
std::pair<int, int> parse_picture_size(const std::string& option, const std::string& value);
// "0:1", "-0.5:2"; throws UsageError naming the value unless LOW is below HIGH.
std::pair<double, double> parse_z_range(const std::string& option, const std::string& value);

// run --output: its target checked before the run, the export written when it ends.
void check_run_output(const Options& o, const std::string& result, const std::string& workdir);
void write_run_output(const Options& o, const std::string& result, const std::string& workdir);

// The words of an option's value, split at blanks; throws UsageError saying
// what it needs when there are none.
std::vector<std::string> split_words(const std::string& option, const std::string& text, const char* needs);

// The lines that say how long `portions` of task should take here (and on
// the chosen engine): the worker's scan timed on a sample of them, and the
// result's bytes at the write speed of folder, which is left as it was.
std::vector<std::string> time_estimate_lines(const Options& o, const TaskParams& task, const GridCounts& grid,
                                             long long portions, double bytes, const std::string& folder);

namespace commands {

// Each returns the exit status; a UsageError is a usage mistake.
int run(const Options& o);
// run, with --quiet's stdout discarded and --json's summary alone on stdout.
int run_reported(const Options& o);
// The work folder a run with these options takes.
std::string run_workdir(const Options& o);
int record(const Options& o);
int plot(const Options& o);
int export_result(const Options& o);
int portions(const Options& o);
int work(const Options& o);
int status(const Options& o);
// run --dry-run: the estimate of a run of task in workdir, touching nothing.
int dry_run(const Options& o, const std::string& task, const std::string& workdir);

}  // namespace commands

}  // namespace tarq

#endif
