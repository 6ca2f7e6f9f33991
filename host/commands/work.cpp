// `tarq-host work`: one element of a Slurm array, on the cores Slurm gave it.
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "sys/stop_signals.h"
#include "engines/slurm/element.h"

namespace tarq {

int commands::work(const Options& o) {
  if (o.positional.size() < 3) throw UsageError("work needs a CHUNK file, an ANSWERS folder and -- WORKER");
  const char* cpus = std::getenv("SLURM_CPUS_PER_TASK");
  int jobs = cpus != nullptr ? parse_count("SLURM_CPUS_PER_TASK", cpus, 1) : 1;
  catch_stop_signals();
  std::vector<std::string> worker(o.positional.begin() + 2, o.positional.end());
  return work_chunk(o.positional[0], o.positional[1],
                    WorkSettings{worker, jobs, o.retries, o.timeout_seconds, long_lived_worker(worker)});
}

}  // namespace tarq
