/*
 * Gathers what is known of a run into one SlurmRunStatus, then turns that into text and JSON
 * without running a command. Job ids come first, then two sources are joined: squeue for elements
 * still queued, log file names for those that have run. Accounting is read last, only once the
 * counts are set. An early return leaves its own mix of empty jobs, unset elements and a reason
 * string, and the rendering tells the cases apart by these.
 */
#include "engines/slurm/slurm_status.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "engines/slurm/slurm_engine.h"
#include "sys/posix.h"
#include "text/wording.h"

namespace tarq {

namespace fs = std::filesystem;

namespace {

// The array elements that left a log, by job: those that have run.
std::map<long, std::set<int>> logged_elements(const fs::path& logs) {
  // A logs folder that cannot be opened gives an empty map, as the iterator then starts at its
  // end.
  std::map<long, std::set<int>> logged;
  std::error_code error;
  for (const fs::directory_entry& log : fs::directory_iterator(logs, error)) {
    std::string name = log.path().stem().string();
    std::size_t bar = name.find('_');
    if (bar == std::string::npos || log.path().extension() != ".out") continue;
    // For "12_3.out" atol stops at the bar and gives job 12, and atoi reads 3 after it.
    logged[std::atol(name.c_str())].insert(std::atoi(name.c_str() + bar + 1));
  }
  return logged;
}

// Needs s.jobs filled. A failure is told through accounting_off, which the rendering takes to mean
// there is nothing to show.
void read_accounting_of(SlurmRunStatus& s) {
  if (find_program("sacct").empty()) {
    s.accounting_off = "sacct is not in PATH";
    return;
  }
  std::vector<std::string> jobs;
  for (long job : s.jobs) jobs.push_back(std::to_string(job));
  Accounting accounting = read_accounting(jobs);
  if (!accounting.on) s.accounting_off = accounting.off_reason;
  for (auto& [name, row] : accounting.elements) s.accounting.push_back(std::move(row));
}

// The accounting's rows as a table, or why there is none.
std::string accounting_text(const SlurmRunStatus& s) {
  if (!s.accounting_off.empty()) return "slurm accounting: off (" + s.accounting_off + ")\n";
  std::string text = "slurm accounting (sacct):\n";
  char line[512];
  // The widths are minimums: a longer value pushes the later columns right and is not cut to fit.
  std::snprintf(line, sizeof line, "  %-12s %-14s %-6s %-11s %-9s %s\n", "element", "state", "exit", "elapsed",
                "MaxRSS", "node");
  text += line;
  for (const SacctRow& r : s.accounting) {
    std::snprintf(line, sizeof line, "  %-12s %-14s %-6s %-11s %-9s %s\n", r.element.c_str(), r.state.c_str(),
                  r.exit_code.c_str(), r.elapsed.c_str(), r.max_rss.empty() ? "-" : r.max_rss.c_str(), r.nodes.c_str());
    text += line;
  }
  return text;
}

// "null" means accounting was not read or is off, "[]" that it was read and had no rows. The test
// of elements matters because a failed squeue ends the reading before accounting is asked, leaving
// accounting_off empty too.
std::string accounting_json(const SlurmRunStatus* s) {
  if (s == nullptr || s->jobs.empty() || !s->accounting_off.empty() || !s->elements) return "null";
  std::string rows = "[";
  for (const SacctRow& r : s->accounting)
    rows += std::string(rows.size() > 1 ? ", " : "") + "{\"element\": " + json_string(r.element) +
            ", \"state\": " + json_string(r.state) + ", \"exit_code\": " + json_string(r.exit_code) +
            ", \"elapsed\": " + json_string(r.elapsed) +
            ", \"max_rss\": " + (r.max_rss.empty() ? "null" : json_string(r.max_rss)) +
            ", \"nodes\": " + json_string(r.nodes) + "}";
  return rows + "]";
}

}  // namespace

// Jobs 12 and 13 are asked for as "12,13". The list should not be empty; read_slurm_status returns
// before this when there are no jobs.
Captured run_squeue(const std::vector<long>& jobs) {
  std::string listed;
  for (long job : jobs) listed += (listed.empty() ? "" : ",") + std::to_string(job);
  return run_captured({"squeue", "-h", "-r", "-j", listed, "-o", "%i %T"});
}

SlurmRunStatus read_slurm_status(const fs::path& jobs_file, const fs::path& folder) {
  SlurmRunStatus s;
  std::optional<std::string> ids = read_whole_file(jobs_file, false);
  // An unreadable jobs file gives the same result as a folder without a run: no jobs and no
  // reason.
  if (!ids) return s;
  s.jobs = parse_job_ids(*ids);
  if (s.jobs.empty()) return s;
  if (find_program("squeue").empty()) {
    s.elements_unknown = "squeue is not in PATH";
    return s;
  }
  std::map<long, std::set<int>> logged = logged_elements(folder / "logs");
  SlurmElementCounts counts;
  Captured squeue = run_squeue(s.jobs);
  // A job slurmctld has forgotten has nothing queued.
  if (!ended_well(squeue.status) && squeue.err.find("Invalid job id") == std::string::npos) {
    // Only the first line of squeue's message is kept, so that the reason stays on one line of the
    // status text.
    s.elements_unknown = "squeue " + describe_wait_status(squeue.status) + ": " + squeue.err.substr(0, squeue.err.find('\n'));
    return s;
  }
  for (long job : s.jobs) {
    std::map<int, std::string> queued = parse_squeue_elements(squeue.out, job);
    for (const auto& [index, state] : queued) {
      // An element in another state, such as COMPLETING, is in none of the counts while squeue
      // lists it.
      if (state == "RUNNING") ++counts.running;
      else if (state == "PENDING") ++counts.pending;
    }
    // The queue outranks the log, so no element counts twice. With logs of 1, 2 and 3, and squeue
    // listing 3 as RUNNING and 4 as PENDING, this gives 1 pending, 1 running, 2 done.
    for (int index : logged[job])
      if (queued.count(index) == 0) ++counts.done;
  }
  s.elements = counts;
  read_accounting_of(s);
  return s;
}

// The four JSON keys are added before the early return, so a reader finds them even where there is
// no run.
EngineStatus slurm_engine_status(const SlurmRunStatus* s) {
  EngineStatus status;
  std::string jobs = "[";
  for (long job : s != nullptr ? s->jobs : std::vector<long>())
    jobs += (jobs.size() > 1 ? ", " : "") + std::to_string(job);
  status.json.emplace_back("slurm_jobs", jobs + "]");
  // Points into *s, and is null both without a run and when squeue gave no answer.
  const SlurmElementCounts* counts = s != nullptr && s->elements ? &*s->elements : nullptr;
  status.json.emplace_back("slurm_elements", counts == nullptr ? "null"
                                                 : "{\"pending\": " + std::to_string(counts->pending) +
                                                       ", \"running\": " + std::to_string(counts->running) +
                                                       ", \"done\": " + std::to_string(counts->done) + "}");
  status.json.emplace_back("slurm_accounting", accounting_json(s));
  bool off = s != nullptr && !s->jobs.empty() && !s->accounting_off.empty();
  status.json.emplace_back("slurm_accounting_off", off ? json_string(s->accounting_off) : "null");
  if (s == nullptr || s->jobs.empty()) return status;
  status.text = "slurm jobs:";
  for (long job : s->jobs) status.text += " " + std::to_string(job);
  status.text += "\nslurm elements: ";
  if (counts != nullptr)
    status.text += std::to_string(counts->pending) + " pending, " + std::to_string(counts->running) + " running, " +
                   std::to_string(counts->done) + " done\n";
  else
    status.text += "not known (" + s->elements_unknown + ")\n";
  if (counts != nullptr) status.text += accounting_text(*s);
  return status;
}

}  // namespace tarq
