// The subcommands of tarq-host, each in a file of its own, and the options
// they are handed once main.cpp has parsed the command line.
#ifndef TARQ_COMMANDS_H
#define TARQ_COMMANDS_H

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "session.h"
#include "usage_error.h"

namespace tarq {

constexpr char kDefaultTask[] = "-3 3 -6 6 0 1 0.01 50";

struct Options {
  std::string command;
  std::vector<std::string> positional;
  int jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  bool jobs_given = false;
  int retries = 2;
  double timeout_seconds = 0;
  std::vector<std::string> worker_command;
  std::string engine;   // empty: the first engine
  int chunk = 0;        // 0: chosen from the cost estimate
  int max_running = 0;  // 0: no throttle
  std::vector<std::string> sbatch_args;
  std::string workdir = "tarq-run/host";
  std::string library;
  std::string plot;  // run: the picture to draw at the end; plot: where to draw it
  JournalMode journal = JournalMode::kRefuseUnfinished;
  bool space_check = true;
  double verify = 0;  // run: the share of portions computed twice; 0: none
  std::optional<std::uint64_t> verify_seed;  // run: picks that share; none: a random one
  bool json = false;  // status: for scripts
  // The options as given, in order, each with its value ("" for none): for the command that resumes.
  std::vector<std::pair<std::string, std::string>> given;
  std::string help_of;  // help: the subcommand whose help to print; "" for all of them
};

// Refuses a TASK the library would refuse or read other than as written,
// before anything is loaded: a UsageError naming the field.
void check_task(const std::string& task);

// Whether the option takes a value, as the option table says.
bool option_takes_value(const std::string& option);

// This tarq-host's own absolute path, for commands that work from any folder.
std::string own_path();

// A whole number option from `least` on; throws UsageError naming the value if not.
int parse_count(const std::string& option, const std::string& value, int least);

// The folder this tarq-host was started from, where its library and worker are built.
std::filesystem::path own_directory();

// The worker a run takes without --worker-command: tarq-batch beside this host.
std::filesystem::path own_batch_worker();
// Whether worker is that tarq-batch, to be kept running and fed portion after
// portion; any other worker runs one process a portion.
bool long_lived_worker(const std::vector<std::string>& worker);

// The problem library to load: --library, else the one built with this host.
std::string library_of(const Options& o);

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
