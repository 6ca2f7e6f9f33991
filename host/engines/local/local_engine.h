// The local engine: portions on worker processes of this machine, as many at
// once as asked: long-lived ones fed portion after portion, or one process a
// portion with its text on stdin.
#ifndef TARQ_LOCAL_ENGINE_H
#define TARQ_LOCAL_ENGINE_H

#include <cstddef>
#include <string>
#include <vector>

#include "engines/engine.h"
#include "engines/portion_source.h"

namespace tarq {

struct LocalEngineSettings {
  std::vector<std::string> worker_command;  // argv; argv[0] is found in PATH unless it holds a '/'
  int jobs = 1;
  int retries = 2;                  // further attempts after a failed one
  double timeout_seconds = 0;       // an attempt past it is stopped and fails; 0: no limit
  std::size_t max_answer_bytes = 0; // a worker writing more is stopped and fails; 0: no limit
  // The worker is tarq-batch, kept running in its slot and fed a portion text
  // a line; otherwise one process a portion, its text on stdin.
  bool long_lived = false;
  // Slot N's own argv at N - 1, where a slot has one; worker_command for the others.
  std::vector<std::vector<std::string>> slot_commands = {};

  const std::vector<std::string>& command_for(int slot) const;
};

class LocalEngine {
 public:
  explicit LocalEngine(LocalEngineSettings settings);
  // Runs every portion the source hands out. An attempt fails when its worker exits
  // non-zero, dies by a signal, times out, writes more than the bound or has
  // its answer refused; stderr alone fails nothing. Returns at the first
  // portion that fails every attempt, or at a stop signal, with every worker
  // stopped. Throws std::runtime_error when a worker cannot be started.
  EngineOutcome run(PortionSource& portions, const EngineEvents& events);

 private:
  LocalEngineSettings settings_;
};

}  // namespace tarq

#endif
