// The Slurm engine: the portions as one job array, each element running a
// chunk of them through `tarq-host work` on the cores Slurm gave it, its
// answers coming back as files in a folder the nodes share with the host.
#ifndef TARQ_SLURM_ENGINE_H
#define TARQ_SLURM_ENGINE_H

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/engine.h"
#include "engines/slurm/slurm_decide.h"
#include "engines/portion_source.h"

namespace tarq {

struct SlurmEngineSettings {
  std::filesystem::path folder;          // on a file system the nodes share; the engine owns it
  std::vector<std::string> work_command; // tarq-host, then the options of its work subcommand
  int chunk = 1;                         // portions an element runs
  int max_running = 0;                   // elements at once (the array's %N); 0: as Slurm likes
  int cpus_per_task = 1;
  int retries = 2;                       // further submissions of a portion left unanswered
  double stall_seconds = 0;              // a running element silent this long is cancelled; 0: never
  std::vector<std::string> sbatch_args;  // the user's, after ours, so they win
  int largest_array = 1;                 // elements an array may have on this cluster
  std::filesystem::path jobs_file;       // the run's job ids, one a line, appended as each array is submitted
};

// What `scontrol show config` says of the size of an array.
struct SlurmLimits {
  long max_array_size = 0;  // array indices run below it
  long max_job_count = 0;   // jobs slurmctld holds at once
};

// The limits in `scontrol show config` output; throws std::runtime_error
// naming the one missing or not a number.
SlurmLimits parse_slurm_limits(std::string_view config);

// The cluster's limits, asked of scontrol; throws std::runtime_error with its message.
SlurmLimits read_slurm_limits();

// The most elements an array may have, numbered from 1 as the engine numbers
// them; throws std::runtime_error when the cluster takes no arrays.
int largest_array(const SlurmLimits& limits);

// The job ids of a jobs file's lines; other lines are passed over.
std::vector<long> parse_job_ids(std::string_view text);

// Cancels the arrays of an earlier run in the same work folder that Slurm
// still holds (by jobs_file, and only those running this folder's element
// script), waits until squeue shows none of them, and starts jobs_file
// afresh. Returns the arrays it cancelled; throws std::runtime_error when
// one stays in squeue.
std::vector<long> cancel_arrays_left(const SlurmEngineSettings& settings);

// The Slurm commands the engine runs, or the first that PATH lacks.
std::optional<std::string> missing_slurm_command();

// Asks sbatch whether it would take such an array (--test-only), before
// anything is set up. Throws std::runtime_error with Slurm's message if not.
void check_slurm_submission(const SlurmEngineSettings& settings);

// The sbatch command line of an array of `elements` elements, at most
// `throttle` at once (0: no throttle), each running script with the chunk
// folder, the answer folder and work_command.
std::vector<std::string> sbatch_command(const SlurmEngineSettings& settings, int elements, int throttle,
                                        const std::filesystem::path& script, const std::filesystem::path& chunks,
                                        const std::filesystem::path& answers, const std::filesystem::path& logs);

// The job id of `sbatch --parsable` output ("12" or "12;cluster"), or 0.
long parse_sbatch_job_id(std::string_view out);

// The elements of `squeue -h -r -o '%i %T'` output that belong to job: array
// index to state ("RUNNING", "PENDING", ...). Lines of other jobs are passed over.
std::map<int, std::string> parse_squeue_elements(std::string_view out, long job);

class SlurmEngine {
 public:
  explicit SlurmEngine(SlurmEngineSettings settings);
  // Submits the portions, records each answer as it lands, submits again the
  // portions of elements that ended without answering them, up to retries,
  // kept off the nodes those elements ran on while the cluster has others,
  // and those the sink puts back to compare (--verify), kept off the nodes
  // that answered them;
  // on a stop signal cancels every job it submitted. Throws std::runtime_error
  // with Slurm's own message when a submission is refused.
  EngineOutcome run(PortionSource& portions, const EngineEvents& events);
  // The arrays run() submitted, in order.
  const std::vector<long>& jobs() const { return jobs_; }
  // The nodes that answered, by the numbers the sink was given as slots.
  const SlurmNodes& nodes() const { return nodes_; }

 private:
  SlurmEngineSettings settings_;
  std::vector<long> jobs_;
  SlurmNodes nodes_;
};

}  // namespace tarq

#endif
