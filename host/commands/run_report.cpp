// `tarq-host run --quiet` and `run --json`: the same run, what it prints on
// stdout discarded, or sent to stderr so that stdout holds one JSON object,
// the work folder's state as status reads it once the run has ended.
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/commands.h"
#include "commands/status.h"
#include "sys/posix.h"

namespace tarq {

namespace fs = std::filesystem;

namespace {

// "{\n  \"exit_status\": 1,\n  ...,\n  \"run\": {...}\n}": the status object indented under "run".
std::string summary_json(int status, const std::string& error, const std::optional<RunStatus>& run) {
  std::string text = "{\n  \"exit_status\": " + std::to_string(status) + ",\n  \"error\": " +
                     (error.empty() ? std::string("null") : json_string(error)) + ",\n  \"run\": ";
  if (!run) return text + "null\n}\n";
  std::string object = status_json(*run);
  object.pop_back();  // its last line break
  for (std::size_t at = object.find('\n'); at != std::string::npos; at = object.find('\n', at + 3))
    object.insert(at + 1, "  ");
  return text + object + "\n}\n";
}

}  // namespace

int commands::run_reported(const Options& o) {
  if (!o.json && !o.quiet) return run(o);
  Fd nowhere;
  if (o.quiet) {
    nowhere.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!nowhere.open()) fail("cannot open /dev/null");
  }
  std::optional<StdoutElsewhere> aside(std::in_place, o.quiet ? nowhere.get() : STDERR_FILENO);
  if (!o.json) return run(o);
  // Found before the run enters the work folder, as the run finds it.
  std::string workdir;
  try {
    workdir = fs::absolute(run_workdir(o)).string();
  } catch (const std::exception&) {
    // The run finds no work folder either, and says why.
  }
  int status = 0;
  std::string error;
  try {
    status = run(o);
  } catch (const std::exception& e) {
    status = exit_status_of(e);
    error = e.what();
    std::fputs(failure_line(e).c_str(), stderr);
  }
  aside->restore();
  std::optional<RunStatus> state;
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (!workdir.empty()) state = read_run_status(workdir, now);
  // A run that ended early without an exception told its state why.
  if (status != 0 && error.empty() && state) error = state->detail;
  std::fputs(summary_json(status, error, state).c_str(), stdout);
  return status;
}

}  // namespace tarq
