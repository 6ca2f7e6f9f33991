// `tarq-host status`: what a work folder tells, read without its lock, for one
// run, every run under tarq-run/ or the run a result file belongs to.
#include "commands/status.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "commands/commands.h"
#include "commands/engines.h"
#include "engines/portion_source.h"
#include "store/attempts_log.h"
#include "store/task_folders.h"
#include "store/work_folder.h"
#include "sys/posix.h"
#include "text/wording.h"

namespace tarq {

namespace fs = std::filesystem;

namespace {

// The rate is of the attempts recorded in the last minutes, so that a slow
// start or a pause long ago does not count.
constexpr double kRateWindowSeconds = 300;

// The portions of the journal's first s.done entries (a host appending
// meanwhile may have logged no more than those), a bit each; nothing where
// the task's grid is not known.
std::optional<PortionBits> journaled_portions(const fs::path& journal_path, const RunStatus& s) {
  if (s.total <= 0) return std::nullopt;
  PortionBits journaled(s.total);
  JournalReader journal = read_journal(journal_path);
  for (JournalEntry e{}; journal.entries() < s.done && journal.next(e);) {
    if (e.portion > s.total) return std::nullopt;
    journaled.add(e.portion);
  }
  return journaled;
}

// The log is read a line at a time, and of the portions only a bit each is
// kept: a log of 10^7 rows costs no more memory than one of ten. The root
// lines are known when each journaled portion has a recorded row; its first
// is taken, a portion's answer being the same bytes each time.
void read_attempts(const fs::path& log, const fs::path& journal_path, RunStatus& s, double now) {
  Fd fd = open_regular(log, O_RDONLY);
  if (!fd.open()) {
    if (errno != ENOENT) fail("cannot read the attempts log " + log.string());
    if (s.done > 0) s.root_lines.reset();
    return;
  }
  s.attempts_log = log.string();
  std::optional<PortionBits> uncounted = journaled_portions(journal_path, s);
  long long lines = 0, counted = 0;
  double window_start = now - kRateWindowSeconds, earliest = now;
  long long recent = 0;
  AttemptsLogLines rows(fd, "cannot read the attempts log " + log.string());
  LoggedAttempt row;
  bool at_header = true;
  for (std::string_view line; rows.next(line);) {
    if (std::exchange(at_header, false) || !read_attempt_row(line, row)) continue;
    if (row.ended == "settled") s.disagreements.push_back("portion " + std::to_string(row.portion) + ": " + row.detail);
    if (!ended_recorded(row.ended)) {
      if (ended_failed(row.ended)) ++s.failed_attempts;
      continue;
    }
    if (uncounted && row.portion <= s.total && uncounted->has(row.portion)) {
      uncounted->remove(row.portion);
      lines += row.lines;
      ++counted;
    }
    if (row.start + row.seconds > window_start) {
      ++recent;
      earliest = std::min(earliest, row.start);
    }
  }
  // Else recorded by `record`, before the log, or with rows a crash kept from it: not known.
  if (uncounted && counted == s.done) s.root_lines = lines;
  double span = now - std::max(window_start, earliest);
  if (s.state == "running" && recent > 0 && span > 0) {
    s.portions_per_second = static_cast<double>(recent) / span;
    if (s.total > 0) s.seconds_left = static_cast<double>(std::max(0LL, s.total - s.done)) / *s.portions_per_second;
  }
}

std::string percent_of(const RunStatus& s) { return percent_text(s.done, s.total); }


std::string json_number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", v);
  return text;
}

template <class T>
std::string json_or_null(const std::optional<T>& v, std::string (*shown)(T)) {
  return v ? shown(*v) : "null";
}

std::string nonempty_or_null(const std::string& text) { return text.empty() ? "null" : json_string(text); }

// ",\n  \"key\": value" for each of the engines' keys.
std::string engine_keys(const EngineStatus& engines) {
  std::string keys;
  for (const auto& [key, value] : engines.json) keys += ",\n  " + json_string(key) + ": " + value;
  return keys;
}

// A run no host runs whose result is not its own any more: another work
// folder's run took it, or a finished result was written to since.
void judge_result(const fs::path& work, long long journaled_bytes, RunStatus& s) {
  std::optional<std::string> note = read_whole_file(s.result + ".owner", false);
  OwnerNote owner = read_owner_note_text(note ? *note : "");
  if (note && !owner.workdir.empty() && !names_folder(owner, work)) {
    s.state = "replaced";
    s.detail = "the result file now belongs to the run in the work folder " + owner.workdir;
  } else if (s.state == "finished" && s.result_bytes != journaled_bytes) {
    s.state = "changed";
    s.detail = "the result holds " + counted(s.result_bytes, "byte", "bytes") + " where its journal's answers end at " +
               std::to_string(journaled_bytes) + "; running the task again checks it and redoes what differs";
  }
}

}  // namespace

RunStatus read_run_status(const fs::path& workdir, double now) {
  RunStatus s;
  fs::path work = fs::weakly_canonical(fs::absolute(workdir));
  s.workdir = work.string();
  s.engines = engine_status(nullptr);
  if (!fs::is_directory(work)) return s;
  std::optional<long> pid = host_holding_lock(work / kLockName);
  JournalReader journal = read_journal(work / kJournalName);
  if (!journal.has_task() && !pid) return s;
  if (journal.has_task()) {
    s.task = journal.task();
    TaskParams params;
    if (std::optional<GridCounts> grid = task_grid(journal.task(), params)) s.total = grid->maxPortionNumber;
  }
  long long journaled_bytes = 0;
  for (JournalEntry e{}; journal.next(e);) {
    if (e.verified) ++s.verified;
    journaled_bytes = e.result_size;
  }
  s.done = journal.entries();
  s.result = journal.result_file().empty() ? fs::weakly_canonical(work / kResultFilePath).string() : journal.result_file();
  s.result_bytes = read_result_size(s.result);
  if (pid) {
    s.state = "running";
    s.host_pid = *pid;
  } else if (s.total > 0 && s.done >= s.total) {
    s.state = "finished";
  } else if (std::optional<RunState> ended = read_run_state(work / kRunStateName)) {
    s.state = ended->how;
    s.detail = ended->why;
  } else {
    s.state = "interrupted";
    s.detail = "the host ended without a word: killed, or its machine went down";
  }
  if (!pid) judge_result(work, journaled_bytes, s);
  read_attempts(work / kAttemptsLogName, work / kJournalName, s, now);
  s.engines = engine_status(&work);
  return s;
}

std::string status_text(const RunStatus& s) {
  if (s.state == "none") return "no run in " + s.workdir + "\n";
  std::string text = "work folder: " + s.workdir + "\n";
  text += "task: " + (s.task ? *s.task : std::string("(not yet set up)")) + "\n";
  text += "state: " + s.state;
  if (s.state == "running") text += s.host_pid > 0 ? " (host pid " + std::to_string(s.host_pid) + ")" : " (host starting)";
  if (!s.detail.empty()) text += " (" + s.detail + ")";
  text += "\nportions: " + std::to_string(s.done) + " of " + (s.total > 0 ? std::to_string(s.total) : "?") + " (" +
          percent_of(s) + "%)\n";
  text += "root lines: " + (s.root_lines ? std::to_string(*s.root_lines) : "not known (portions recorded without the attempts log)") + "\n";
  text += "result: " + s.result + " (" + counted(s.result_bytes, "byte", "bytes") + ")\n";
  if (s.state == "running")
    text += "rate: " + (s.portions_per_second ? rate_text(*s.portions_per_second) + ", " +
                                                    (s.seconds_left ? clock_text(*s.seconds_left) + " left" : "time left not known")
                                              : std::string("none yet (no portion recorded in the last 5 minutes)")) + "\n";
  if (!s.attempts_log.empty()) text += "attempts: " + s.attempts_log + " (" + std::to_string(s.failed_attempts) + " failed)\n";
  if (s.verified > 0 || !s.disagreements.empty())
    text += "verified: " + counted(s.verified, "portion", "portions") + " computed twice alike\n";
  for (const std::string& d : s.disagreements) text += "disagreement: " + d + "\n";
  text += s.engines.text;
  return text;
}

std::string status_json(const RunStatus& s) {
  bool run = s.state != "none";
  std::string disagreements = "[";
  for (const std::string& d : s.disagreements) disagreements += (disagreements.size() > 1 ? ", " : "") + json_string(d);
  disagreements += "]";
  return std::string("{\n") +
         "  \"workdir\": " + json_string(s.workdir) + ",\n" +
         "  \"state\": " + json_string(s.state) + ",\n" +
         "  \"detail\": " + nonempty_or_null(s.detail) + ",\n" +
         "  \"host_pid\": " + (s.state == "running" && s.host_pid > 0 ? std::to_string(s.host_pid) : "null") + ",\n" +
         "  \"task\": " + (s.task ? json_string(*s.task) : "null") + ",\n" +
         "  \"portions_done\": " + (run ? std::to_string(s.done) : "null") + ",\n" +
         "  \"portions_total\": " + (s.total > 0 ? std::to_string(s.total) : "null") + ",\n" +
         "  \"percent\": " + (s.total > 0 ? percent_of(s) : "null") + ",\n" +
         "  \"root_lines\": " + (run && s.root_lines ? std::to_string(*s.root_lines) : "null") + ",\n" +
         "  \"result\": " + nonempty_or_null(s.result) + ",\n" +
         "  \"result_bytes\": " + (run ? std::to_string(s.result_bytes) : "null") + ",\n" +
         "  \"portions_per_second\": " + json_or_null(s.portions_per_second, json_number) + ",\n" +
         "  \"seconds_left\": " + json_or_null(s.seconds_left, json_number) + ",\n" +
         "  \"attempts_log\": " + nonempty_or_null(s.attempts_log) + ",\n" +
         "  \"failed_attempts\": " + (s.attempts_log.empty() ? "null" : std::to_string(s.failed_attempts)) + ",\n" +
         "  \"verified_portions\": " + (run ? std::to_string(s.verified) : "null") + ",\n" +
         "  \"disagreements\": " + disagreements + engine_keys(s.engines) + "\n}\n";
}

int status_exit_code(const RunStatus& s) {
  if (s.state == "finished") return 0;
  if (s.state == "running") return 3;
  if (s.state == "none") return kNoRunStatus;
  return 1;
}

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
