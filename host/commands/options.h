// The options of tarq-host's command line, as main.cpp parsed them from the
// option table: what the subcommands and the engines are handed.
#ifndef TARQ_OPTIONS_H
#define TARQ_OPTIONS_H

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
  std::string engine;   // empty: the first engine
  int chunk = 0;        // 0: chosen from the cost estimate
  int max_running = 0;  // 0: no throttle
  std::vector<std::string> sbatch_args;
  std::string workdir;  // empty: the task's own folder under tarq-run/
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

}  // namespace tarq

#endif
