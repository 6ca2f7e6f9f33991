/*
 * Gathers what a work folder tells into one RunStatus and renders it as text, as JSON or as an
 * exit status. read_run_status takes the task and the counts from the journal, then settles the
 * state from the lock, the counts and the recorded end of the run, in that order. The attempts log
 * adds root lines, failures and the rate; squeue and sacct are asked when the folder lists Slurm
 * jobs. The steps share the struct, so state, done and total must be set before read_attempts uses
 * them. The renderers change nothing in it.
 */
#include "commands/status_report.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "store/attempts_log.h"
#include "sys/posix.h"
#include "engines/slurm/slurm_decide.h"
#include "engines/slurm/slurm_engine.h"
#include "sys/spawn.h"
#include "text/wording.h"
#include "store/work_folder.h"

namespace tarq {

namespace fs = std::filesystem;

namespace {

// The rate is of the attempts recorded in the last minutes, so that a slow
// start or a pause long ago does not count.
constexpr double kRateWindowSeconds = 300;

// The journal is read again for its portions, as far as s.done counted
// entries: a host appending meanwhile may have logged no more than those.
void read_attempts(const fs::path& log, const fs::path& journal_path, RunStatus& s, double now) {
  std::optional<std::string> text = read_whole_file(log, false);
  if (!text) {
    // With portions done but no log to look them up in, the sum is unknown; with none done, the
    // caller's 0 stands.
    if (s.done > 0) s.root_lines.reset();
    return;
  }
  // Set once the log has been read: status_json takes an empty path as "no log" and then gives
  // failed_attempts as null instead of 0.
  s.attempts_log = log.string();
  std::map<int, long long> lines_of;  // the latest recorded row of each portion
  double window_start = now - kRateWindowSeconds, earliest = now;
  long long recent = 0;
  for (const LoggedAttempt& row : read_attempt_rows(*text)) {
    // A settled row is not finished with here; it goes on to the tests below like the others.
    if (row.ended == "settled") s.disagreements.push_back("portion " + std::to_string(row.portion) + ": " + row.detail);
    if (!ended_recorded(row.ended)) {
      if (ended_failed(row.ended)) ++s.failed_attempts;
      continue;
    }
    lines_of[row.portion] = row.lines;
    // An attempt belongs to the window by its end, not its start. With now at 1000 the window
    // opens at 700, so one that started at 650 and took 100 s ends at 750 and counts.
    if (row.start + row.seconds > window_start) {
      ++recent;
      earliest = std::min(earliest, row.start);
    }
  }
  long long lines = 0;
  JournalReader journal = read_journal(journal_path);
  // The count is tested before next(), so no entry past the first s.done is taken even if the host
  // has appended more.
  for (JournalEntry e{}; journal.entries() < s.done && journal.next(e);) {
    auto found = lines_of.find(e.portion);
    if (found == lines_of.end()) return;  // recorded by `record`, or before the log: not known
    lines += found->second;
  }
  s.root_lines = lines;
  // A young run is measured from its first counted attempt, not over the whole window: 6 portions
  // since a start 60 s ago give 6 / 60 = 0.1 a second, not 6 / 300. An earlier start is clipped to
  // the window's opening.
  double span = now - std::max(window_start, earliest);
  // Both tests keep the divisions sound: span is a divisor here, and a recent of 0 would make the
  // rate the zero divisor of seconds_left.
  if (s.state == "running" && recent > 0 && span > 0) {
    s.portions_per_second = static_cast<double>(recent) / span;
    // At 0.1 a second with 40 of 100 done, 60 / 0.1 = 600 s are left. The max keeps the time from
    // going negative should done exceed total.
    if (s.total > 0) s.seconds_left = static_cast<double>(std::max(0LL, s.total - s.done)) / *s.portions_per_second;
  }
}

// Runs last in read_slurm, after the element counts are stored, so accounting that is off leaves
// those counts in the report and adds just the reason.
void read_slurm_accounting(RunStatus& s) {
  if (find_program("sacct").empty()) {
    s.slurm_accounting_off = "sacct is not in PATH";
    return;
  }
  std::vector<std::string> jobs;
  for (long job : s.slurm_jobs) jobs.push_back(std::to_string(job));
  Accounting accounting = read_accounting(jobs);
  if (!accounting.on) s.slurm_accounting_off = accounting.off_reason;
  for (auto& [name, row] : accounting.elements) s.slurm_accounting.push_back(std::move(row));
}

// The accounting rows as a table, or why there is none.
std::string accounting_text(const RunStatus& s) {
  // The reason wins over rows: once it is set, no table is printed.
  if (!s.slurm_accounting_off.empty()) return "slurm accounting: off (" + s.slurm_accounting_off + ")\n";
  std::string text = "slurm accounting (sacct):\n";
  char line[512];
  std::snprintf(line, sizeof line, "  %-12s %-14s %-6s %-11s %-9s %s\n", "element", "state", "exit", "elapsed",
                "MaxRSS", "node");
  text += line;
  for (const SacctRow& r : s.slurm_accounting) {
    // An empty max_rss is shown as "-" so that the node stays in its own column.
    std::snprintf(line, sizeof line, "  %-12s %-14s %-6s %-11s %-9s %s\n", r.element.c_str(), r.state.c_str(),
                  r.exit_code.c_str(), r.elapsed.c_str(), r.max_rss.empty() ? "-" : r.max_rss.c_str(), r.nodes.c_str());
    text += line;
  }
  return text;
}

// Counts elements from two sources: squeue for those still queued or running, the log files for
// those that have started at some time. A folder without a jobs file leaves every Slurm field
// empty, and the text report then has no Slurm section.
void read_slurm(const fs::path& work, RunStatus& s) {
  std::optional<std::string> ids = read_whole_file(work / kSlurmJobsName, false);
  if (!ids) return;
  std::istringstream lines(*ids);
  // Each line is parsed by itself, and one that yields 0 is dropped as holding no job id.
  for (std::string line; std::getline(lines, line);)
    if (long job = parse_sbatch_job_id(line); job != 0) s.slurm_jobs.push_back(job);
  if (s.slurm_jobs.empty()) return;
  if (find_program("squeue").empty()) {
    s.slurm_elements_unknown = "squeue is not in PATH";
    return;
  }
  // The elements that have run left a log each.
  std::map<long, std::set<int>> logged;
  // With an error_code a logs folder that does not exist gives an empty walk instead of an
  // exception, and so no element counts as done.
  std::error_code error;
  for (const fs::directory_entry& log : fs::directory_iterator(work / "slurm" / "logs", error)) {
    std::string name = log.path().stem().string();
    std::size_t bar = name.find('_');
    if (bar == std::string::npos || log.path().extension() != ".out") continue;
    // For "2083_17.out" the stem is "2083_17": atol stops at the underscore and gives job 2083,
    // atoi starts behind it and gives element 17.
    logged[std::atol(name.c_str())].insert(std::atoi(name.c_str() + bar + 1));
  }
  SlurmElementCounts counts;
  for (long job : s.slurm_jobs) {
    // -h drops the header and -r prints one line for each array element; otherwise pending
    // elements would come folded into a range. %i and %T are the id and the state's full name.
    Captured squeue = run_captured({"squeue", "-h", "-r", "-j", std::to_string(job), "-o", "%i %T"});
    // A job slurmctld has forgotten has nothing queued.
    if (!ended_well(squeue.status) && squeue.err.find("Invalid job id") == std::string::npos) {
      // Returning here leaves slurm_elements empty, so counts from the jobs asked so far are never
      // shown as if they were the whole. The accounting is not read either.
      s.slurm_elements_unknown = "squeue " + describe_wait_status(squeue.status) + ": " +
                                 squeue.err.substr(0, squeue.err.find('\n'));
      return;
    }
    // With logs of elements 0, 1 and 2, and squeue listing 2 as RUNNING and 3 as PENDING, the job
    // adds 1 running, 1 pending and 2 done.
    std::map<int, std::string> queued = parse_squeue_elements(squeue.out, job);
    for (const auto& [index, state] : queued) {
      // An element in another state, such as COMPLETING, is in neither count, and not in done
      // either while squeue lists it.
      if (state == "RUNNING") ++counts.running;
      else if (state == "PENDING") ++counts.pending;
    }
    // Done means started and no longer queued; it says nothing of whether the element succeeded.
    for (int index : logged[job])
      if (queued.count(index) == 0) ++counts.done;
  }
  s.slurm_elements = counts;
  read_slurm_accounting(s);
}

std::string percent_of(const RunStatus& s) { return percent_text(s.done, s.total); }

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, a UTF-8 byte would be negative and pass for a control byte without
    // this cast.
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Three fixed decimals: 0.1 becomes 0.100.
std::string json_number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", v);
  return text;
}

// shown is called just for a value that is there, so the formatters need no case for an unknown
// one.
template <class T>
std::string json_or_null(const std::optional<T>& v, std::string (*shown)(T)) {
  return v ? shown(*v) : "null";
}

// For fields whose empty string means unknown or not applicable.
std::string nonempty_or_null(const std::string& text) { return text.empty() ? "null" : json_string(text); }

// null stands for no jobs or accounting that is off; otherwise there is an array, which may be
// empty.
std::string accounting_json(const RunStatus& s) {
  if (s.slurm_jobs.empty() || !s.slurm_accounting_off.empty()) return "null";
  std::string rows = "[";
  // The opening bracket is one character, so a size above 1 means a row is already there and a
  // comma is due. status_json builds its lists the same way.
  for (const SacctRow& r : s.slurm_accounting)
    rows += std::string(rows.size() > 1 ? ", " : "") + "{\"element\": " + json_string(r.element) + ", \"state\": " +
            json_string(r.state) + ", \"exit_code\": " + json_string(r.exit_code) + ", \"elapsed\": " +
            json_string(r.elapsed) + ", \"max_rss\": " + nonempty_or_null(r.max_rss) + ", \"nodes\": " +
            json_string(r.nodes) + "}";
  return rows + "]";
}

// A run no host runs whose result is not its own any more: another work
// folder's run took it, or a finished result was written to since.
void judge_result(const fs::path& work, long long journaled_bytes, RunStatus& s) {
  std::optional<std::string> note = read_whole_file(s.result + ".owner", false);
  OwnerNote owner = read_owner_note_text(note ? *note : "");
  // A missing note, or one that names no folder, does not count as the result being taken. This
  // test comes before the size test, because the size of another run's file says nothing about
  // this journal.
  if (note && !owner.workdir.empty() && !names_folder(owner, work)) {
    s.state = "replaced";
    s.detail = "the result file now belongs to the run in the work folder " + owner.workdir;
  } else if (s.state == "finished" && s.result_bytes != journaled_bytes) {
    // The size is compared for a finished run alone; an interrupted or failed one keeps its state
    // and detail.
    s.state = "changed";
    s.detail = "the result holds " + counted(s.result_bytes, "byte", "bytes") + " where its journal's answers end at " +
               std::to_string(journaled_bytes) + "; running the task again checks it and redoes what differs";
  }
}

}  // namespace

// Leaves state at "none" when the folder does not exist, or has neither a task in its journal nor
// a held lock. A held lock without a task is a host still setting up.
RunStatus read_run_status(const fs::path& workdir, double now) {
  RunStatus s;
  fs::path work = fs::weakly_canonical(fs::absolute(workdir));
  s.workdir = work.string();
  if (!fs::is_directory(work)) return s;
  // The lock is asked before the journal is read. The other way round, a host that finished in
  // between could look like an unfinished run that nobody runs.
  std::optional<long> pid = host_holding_lock(work / kLockName);
  JournalReader journal = read_journal(work / kJournalName);
  if (!journal.has_task() && !pid) return s;
  if (journal.has_task()) {
    s.task = journal.task();
    TaskParams params;
    // Without a grid total stays 0, which turns off the finished-by-count test below, the
    // percentage in the JSON and the time left.
    if (std::optional<GridCounts> grid = task_grid(journal.task(), params)) s.total = grid->maxPortionNumber;
  }
  long long journaled_bytes = 0;
  // The entries must be read to the end before entries() gives the number done. The last one's
  // result_size is where the result should end; with no entries that is 0.
  for (JournalEntry e{}; journal.next(e);) {
    if (e.verified) ++s.verified;
    journaled_bytes = e.result_size;
  }
  s.done = journal.entries();
  s.result = journal.result_file().empty() ? fs::weakly_canonical(work / kResultFilePath).string() : journal.result_file();
  s.result_bytes = read_result_size(s.result);
  // Tests that a lock holder was found, not its number: a pid of 0 is still a running host. A held
  // lock also outranks a full count.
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
  // Skipped while a host runs, since it may still be writing the result.
  if (!pid) judge_result(work, journaled_bytes, s);
  s.root_lines = 0;
  read_attempts(work / kAttemptsLogName, work / kJournalName, s, now);
  read_slurm(work, s);
  return s;
}

// A folder without a run gets a single line; lines for optional parts are left out when they have
// nothing to tell, where the JSON has null or an empty list.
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
  // Shown at 0 verified as well when there are disagreements, to give them their context.
  if (s.verified > 0 || !s.disagreements.empty())
    text += "verified: " + counted(s.verified, "portion", "portions") + " computed twice alike\n";
  for (const std::string& d : s.disagreements) text += "disagreement: " + d + "\n";
  if (!s.slurm_jobs.empty()) {
    text += "slurm jobs:";
    for (long job : s.slurm_jobs) text += " " + std::to_string(job);
    text += "\nslurm elements: ";
    if (s.slurm_elements)
      text += std::to_string(s.slurm_elements->pending) + " pending, " + std::to_string(s.slurm_elements->running) +
              " running, " + std::to_string(s.slurm_elements->done) + " done\n";
    else
      text += "not known (" + s.slurm_elements_unknown + ")\n";
    if (s.slurm_elements) text += accounting_text(s);
  }
  return text;
}

std::string status_json(const RunStatus& s) {
  // Without a run the counts in the struct are plain zeros; this turns them into null, so that a
  // reader can tell no run from no progress.
  bool run = s.state != "none";
  std::string jobs = "[";
  for (long job : s.slurm_jobs) jobs += (jobs.size() > 1 ? ", " : "") + std::to_string(job);
  jobs += "]";
  std::string disagreements = "[";
  for (const std::string& d : s.disagreements) disagreements += (disagreements.size() > 1 ? ", " : "") + json_string(d);
  disagreements += "]";
  // Takes a pointer to the member wanted, so one lambda serves all three counts.
  auto count = [&](int SlurmElementCounts::*field) {
    return s.slurm_elements ? std::to_string((*s.slurm_elements).*field) : std::string("null");
  };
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
         "  \"disagreements\": " + disagreements + ",\n" +
         "  \"slurm_jobs\": " + jobs + ",\n" +
         "  \"slurm_elements\": " +
         (s.slurm_elements ? "{\"pending\": " + count(&SlurmElementCounts::pending) + ", \"running\": " +
                                 count(&SlurmElementCounts::running) + ", \"done\": " + count(&SlurmElementCounts::done) + "}"
                           : std::string("null")) + ",\n" +
         "  \"slurm_accounting\": " + accounting_json(s) + ",\n" +
         "  \"slurm_accounting_off\": " + nonempty_or_null(s.slurm_accounting_off) + "\n}\n";
}

// Interrupted, failed, replaced and changed all give 1.
int status_exit_code(const RunStatus& s) {
  if (s.state == "finished") return 0;
  if (s.state == "running") return 3;
  if (s.state == "none") return kNoRunStatus;
  return 1;
}

}  // namespace tarq
