// What Slurm's accounting (slurmdbd, read by sacct) says of a run's array
// elements once they have ended: their state, exit code, elapsed time and
// peak memory, and in words why an element ended without its answers.
#ifndef TARQ_SACCT_H
#define TARQ_SACCT_H

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarq {

// One element as sacct shows it, its steps folded in.
struct SacctRow {
  std::string element;    // "12_3"
  std::string state;      // "COMPLETED", "OUT_OF_MEMORY", "CANCELLED" ("by 0" left off)
  std::string exit_code;  // "0:0", "1:0", "0:125"
  std::string elapsed;    // "00:00:02"
  std::string max_rss;    // the largest of its steps' MaxRSS: "3120K"; "" when none was measured
  std::string nodes;      // "n1"
  std::string req_mem;    // the memory it asked for: "100M"; "" when not known
};

// The command that asks accounting about these jobs, each of its lines one job or step:
// sacct -n -P -j 12,13 -o JobID,State,ExitCode,Elapsed,MaxRSS,NodeList,ReqMem.
std::vector<std::string> sacct_command(const std::vector<std::string>& jobs);

// The elements of such output, by element name, in order; lines of a step
// ("12_3.batch") add their MaxRSS to their element's, lines of anything
// else (an unexpanded range "12_[4-9]") are passed over.
std::map<std::string, SacctRow> parse_sacct(std::string_view out);

// What sacct said, or why there is nothing to say.
struct Accounting {
  bool on = false;
  std::string off_reason;  // with !on: "Slurm accounting storage is disabled", sacct's own words
  std::map<std::string, SacctRow> elements;
};

// Runs sacct about the jobs (job ids or element names).
Accounting read_accounting(const std::vector<std::string>& jobs);

// Whether the state is one an element is left in once it has ended.
bool final_state(const std::string& state);

// Why an element in a final state ended, in words: "out of memory",
// "node failure", "time limit", "cancelled", "failed"; "" for a state
// without words of its own. Out of memory also where Slurm's polling of
// memory (JobAcctGatherParams=OverMemoryKill) killed it, which leaves it
// FAILED: SIGKILL, its MaxRSS at or past its ReqMem.
std::string why_ended(const SacctRow& row);

// What the watch asks accounting of the elements that left the queue with
// portions unanswered, look after look: their rows, and those whose end
// slurmdbd does not hold yet (slurmctld hands it over a moment after squeue
// stops showing the element), to be judged at a later look, for a while.
class EndAccounting {
 public:
  using Clock = std::chrono::steady_clock;
  // rows: by element name.
  void of(const std::vector<std::string>& elements, Clock::time_point now, std::map<std::string, SacctRow>& rows,
          std::set<std::string>& unsettled);

 private:
  bool on_ = true;  // until sacct says accounting is off, which is said once
  std::map<std::string, Clock::time_point> left_at_;  // when each was first asked about
};

}  // namespace tarq

#endif
