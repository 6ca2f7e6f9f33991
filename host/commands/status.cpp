// `tarq-host status`: the runs under tarq-run/, or one work folder's run, or
// the run a result file belongs to, for another terminal or a script.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "commands/commands.h"
#include "commands/status_report.h"
#include "store/task_folders.h"
#include "store/work_folder.h"
#include "sys/posix.h"

namespace tarq {

namespace fs = std::filesystem;

namespace {

// One run a line: "TASK" STATE DONE/TOTAL RESULT; the task quoted as a command takes it.
std::string status_line(const RunStatus& s) {
  return "\"" + (s.task ? *s.task : std::string("(not yet set up)")) + "\"  " + s.state + "  " + std::to_string(s.done) +
         "/" + (s.total > 0 ? std::to_string(s.total) : "?") + "  " + s.result + "\n";
}

// While any of them runs, 3; 0 once all are finished; none, kNoRunStatus; else 1, as for one run.
int runs_exit_code(const std::vector<RunStatus>& runs) {
  int code = runs.empty() ? kNoRunStatus : 0;
  for (const RunStatus& s : runs) {
    int one = status_exit_code(s);
    if (one == 3) return 3;
    if (one != 0) code = one;
  }
  return code;
}

int list_runs(bool json, double now) {
  std::vector<RunStatus> runs;
  for (const fs::path& work : run_folders(kRunsFolder)) runs.push_back(read_run_status(work, now));
  std::string text;
  for (const RunStatus& s : runs) {
    std::string object = status_json(s);
    text += json ? (text.empty() ? "[\n" : ",\n") + object.substr(0, object.size() - 1) : status_line(s);
  }
  if (json) text = text.empty() ? "[]\n" : text + "\n]\n";
  if (!json && runs.empty()) text = "no run in " + fs::absolute(kRunsFolder).string() + "\n";
  std::fputs(text.c_str(), stdout);
  return runs_exit_code(runs);
}

// The run whose work folder the result's owner note names; a result copied
// out with its .task note still says its task.
int result_status(const std::string& given, bool json, double now) {
  fs::path result = fs::absolute(given).lexically_normal();
  if (!fs::is_regular_file(result)) throw UsageError("there is no result file " + result.string());
  std::optional<std::string> owner = read_whole_file(result.string() + ".owner", false);
  std::optional<std::string> task = read_whole_file(result.string() + ".task", false);
  if (!owner && !task)
    throw UsageError("nothing beside " + result.string() + " says its task (" + result.filename().string() +
                             ".task) or its run (" + result.filename().string() + ".owner): not a result of tarq-host");
  RunStatus s;
  if (owner) {
    // A work folder moved beside its result is found by its identity.
    OwnerNote note = read_owner_note_text(*owner);
    fs::path work = note.workdir;
    if (!note.identity.empty() && folder_identity(work) != note.identity)
      if (std::optional<fs::path> moved = moved_owner(note, work)) work = *moved;
    s = read_run_status(work, now);
  }
  if (!owner || s.state == "none" || fs::weakly_canonical(s.result) != fs::weakly_canonical(result)) {
    s = RunStatus();
    s.task = task ? task->substr(0, task->find('\n')) : "(not known)";
    s.result = result.string();
    s.result_bytes = read_result_size(result);
  }
  std::fputs((json ? status_json(s) : s.state == "none" ? "task: " + *s.task + "\nresult: " + s.result +
                                                              "\nstate: not known (no work folder holds its run)\n"
                                                        : status_text(s)).c_str(),
             stdout);
  return status_exit_code(s);
}

}  // namespace

int commands::status(const Options& o) {
  if (o.positional.size() > 1) throw UsageError("status takes one RESULT file at most, not '" + o.positional[1] + "'");
  if (!o.positional.empty() && !o.workdir.empty()) throw UsageError("status takes a RESULT file or --workdir, not both");
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (!o.positional.empty()) return result_status(o.positional[0], o.json, now);
  if (o.workdir.empty()) return list_runs(o.json, now);
  RunStatus s = read_run_status(o.workdir, now);
  std::fputs((o.json ? status_json(s) : status_text(s)).c_str(), stdout);
  return status_exit_code(s);
}

}  // namespace tarq
