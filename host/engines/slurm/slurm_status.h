// What `status` tells of a Slurm run in a work folder, read without its
// lock: the arrays its jobs file names, how many of their elements are
// pending, running and done, and each element as accounting (sacct) has it.
#ifndef TARQ_SLURM_STATUS_H
#define TARQ_SLURM_STATUS_H

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engines/engine.h"
#include "engines/slurm/sacct.h"
#include "sys/spawn.h"

namespace tarq {

// The elements of the jobs still in the queue, with their states, by one
// `squeue -h -r -j JOB,JOB... -o "%i %T"`, read with parse_squeue_elements.
Captured run_squeue(const std::vector<long>& jobs);

struct SlurmElementCounts {
  int pending = 0;
  int running = 0;
  int done = 0;  // ran (their logs are there) and left the queue
};

struct SlurmRunStatus {
  std::vector<long> jobs;
  std::optional<SlurmElementCounts> elements;
  std::string elements_unknown;  // why there are no counts, when there are jobs
  std::vector<SacctRow> accounting;  // each element of the jobs, where the cluster keeps accounting
  std::string accounting_off;        // why there are no rows, when there are jobs
};

// The run whose jobs file and engine folder (its logs/ holding a log an
// element that ran) are these; asks squeue where there are jobs.
SlurmRunStatus read_slurm_status(const std::filesystem::path& jobs_file, const std::filesystem::path& folder);

// Its lines of status's text ("slurm jobs: 12 13", "slurm elements: ...",
// the accounting's table) and its keys of the JSON object; of a folder with
// no run (null), the keys alone.
EngineStatus slurm_engine_status(const SlurmRunStatus* s);

}  // namespace tarq

#endif
