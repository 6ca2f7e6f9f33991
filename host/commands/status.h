// What `tarq-host status` tells of a work folder, read without its lock:
// the task, how far it is, whether a host runs it now or how its run ended,
// the rate of the last minutes, and what the engines tell of it.
#ifndef TARQ_STATUS_H
#define TARQ_STATUS_H

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engines/engine.h"
#include "text/wording.h"  // json_string, for the reports

namespace tarq {

struct RunStatus {
  std::string workdir;  // absolute
  // "none" (no run there), "running", "finished", "interrupted" or "failed";
  // "replaced" when another work folder's run took its result, "changed"
  // when a finished result's size is not its journal's.
  std::string state = "none";
  std::string detail;        // interrupted or failed: how
  long host_pid = 0;         // running: the host's pid, 0 while it has not written it
  std::optional<std::string> task;
  long long done = 0;
  long long total = 0;       // 0 when the task has no grid the host knows
  std::optional<long long> root_lines;  // unknown when a recorded portion has no row in the attempts log
  std::string result;        // absolute; empty when there is no run
  long long result_bytes = 0;
  std::optional<double> portions_per_second;  // running: of the last minutes' recorded attempts
  std::optional<double> seconds_left;
  std::string attempts_log;  // absolute; empty when there is none
  long long failed_attempts = 0;
  long long verified = 0;                  // portions computed by two slots alike
  std::vector<std::string> disagreements;  // "portion 17: slot 3 disagreed; ...", one a settled portion
  EngineStatus engines;  // what the engines tell of the run
};

// now: seconds since the epoch, for the rate's window.
RunStatus read_run_status(const std::filesystem::path& workdir, double now);

std::string status_text(const RunStatus& s);
// One object, every key always there (null where unknown); documented in --help's README section.
std::string status_json(const RunStatus& s);
// status's exit status for a folder without a run, apart from one whose run is not finished.
constexpr int kNoRunStatus = 4;
// 0 finished, 3 running, kNoRunStatus no run, 1 anything else.
int status_exit_code(const RunStatus& s);

}  // namespace tarq

#endif
