// The options of tarq-host's command line, as main.cpp parsed them from the
// option table: what the subcommands and the engines are handed.
#ifndef TARQ_OPTIONS_H
#define TARQ_OPTIONS_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "results/plot.h"
#include "run/session.h"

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
  std::string engine;  // empty: the first engine
  // The options only an engine takes, by name: the value last given, which
  // the engine's own option table checked as it was parsed.
  std::map<std::string, std::string> engine_options;
  std::string workdir;  // empty: the task's own folder under tarq-run/
  std::string library;
  std::string plot;    // run: the picture to draw at the end
  std::string output;  // plot: where to draw it; export, run: the file to export to
  PictureOptions picture;
  JournalMode journal = JournalMode::kRefuseUnfinished;
  bool space_check = true;
  bool dry_run = false;  // run: the estimate only
  double verify = 0;  // run: the share of portions computed twice; 0: none
  std::optional<std::uint64_t> verify_seed;  // run: picks that share; none: a random one
  bool json = false;   // status: for scripts; run: a JSON summary alone on stdout
  bool quiet = false;  // run: errors and what was found wrong only
  // The options as given, in order, each with its value ("" for none): for the command that resumes.
  std::vector<std::pair<std::string, std::string>> given;
  std::string help_of;  // help: the subcommand whose help to print; "" for all of them
  std::string help_form;  // help: "man" for the man page, "bash-completion"; "" for the help
  // When the command line was read, as the process began: what a run's start costs here is measured from it.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// One option of the command line: its row in the help, and what it sets.
struct OptionSpec {
  const char* name;
  std::string value;  // what the usage calls its value; empty: the option takes none
  std::string help;   // its row in the options' list
  void (*set)(Options& o, const std::string& option, const std::string& value);
};

// A subcommand of tarq-host: its usage, its help and what runs it.
struct Subcommand {
  const char* name;
  const char* operands;  // before the options in its usage
  // The options it takes, in the order its usage lists them: "a|b" are
  // alternatives, a line break starts a new line of the usage.
  std::string options;
  const char* after_options;  // in its usage: what follows --
  const char* help;           // its description, one paragraph a line
  int (*handler)(const Options& o);
};

}  // namespace tarq

#endif
