// The subcommands of tarq-host, each in a file of its own, and the options
// they are handed once main.cpp has parsed the command line.
#ifndef TARQ_COMMANDS_H
#define TARQ_COMMANDS_H

#include <string>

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

// A whole number option from `least` on; throws UsageError naming the value if not.
int parse_count(const std::string& option, const std::string& value, int least);

namespace commands {

// Each returns the exit status; a UsageError is a usage mistake.
int run(const Options& o);
int record(const Options& o);
int plot(const Options& o);
int portions(const Options& o);
int work(const Options& o);
int status(const Options& o);

}  // namespace commands

}  // namespace tarq

#endif
