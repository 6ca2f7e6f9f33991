/*
 * Asks sacct how job array elements ended and turns its '|' separated table into one row an
 * element. read_accounting() runs the command and parse_sacct() folds the rows of an element's
 * steps into the element's own. EndAccounting::of() calls it for a set of elements and sorts out
 * which have no final state yet, remembering in left_at_ when each was first found so. The columns
 * asked for in sacct_command() and the field indexes in parse_sacct() have to agree.
 */
#include "engines/slurm/sacct.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sys/posix.h"
#include "sys/spawn.h"

namespace tarq {

namespace {

// Read by final_state() and why_ended(). A state not listed, such as RUNNING, counts as not final;
// COMPLETED is final but gives no reason.
constexpr struct {
  const char* state;
  const char* why;
} kEndings[] = {
    {"COMPLETED", ""},          {"OUT_OF_MEMORY", "out of memory"}, {"NODE_FAIL", "node failure"},
    {"TIMEOUT", "time limit"},  {"CANCELLED", "cancelled"},        {"FAILED", "failed"},
    {"PREEMPTED", "preempted"}, {"BOOT_FAIL", "node boot failure"}, {"DEADLINE", "deadline"},
};

constexpr auto kAccountingWait = std::chrono::seconds(10);

// Empty fields are kept, so "a||b" gives three and later columns hold their places.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    std::size_t bar = line.find('|', start);
    fields.push_back(line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) return fields;
    start = bar + 1;
  }
}

// Bytes of a MaxRSS such as "3120K", "1.50M"; 0 when empty or not such.
double rss_bytes(const std::string& rss) {
  if (rss.empty()) return 0;
  char* end = nullptr;
  double value = std::strtod(rss.c_str(), &end);
  const std::string units = "KMGTP";
  // "3120K" stops at K, index 0, and is multiplied by 1024 once: 3194880. "1.50M" is multiplied
  // twice: 1572864. A number with no unit, or an unknown one, stays as it is.
  std::size_t unit = *end == '\0' ? std::string::npos : units.find(*end);
  double scale = 1;
  for (std::size_t i = 0; unit != std::string::npos && i <= unit; ++i) scale *= 1024;
  return value * scale;
}

// "12_3": a job id, '_', an index, all digits.
bool element_id(std::string_view id) {
  std::size_t bar = id.find('_');
  if (bar == 0 || bar == std::string_view::npos || bar + 1 == id.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i)
    if (i != bar && (id[i] < '0' || id[i] > '9')) return false;
  return true;
}

}  // namespace

std::vector<std::string> sacct_command(const std::vector<std::string>& jobs) {
  std::string list;
  for (const std::string& job : jobs) list += (list.empty() ? "" : ",") + job;
  return {"sacct", "-n", "-P", "-j", list, "-o", "JobID,State,ExitCode,Elapsed,MaxRSS,NodeList,ReqMem"};
}

std::map<std::string, SacctRow> parse_sacct(std::string_view out) {
  std::map<std::string, SacctRow> elements;
  for (std::size_t start = 0; start < out.size();) {
    std::size_t end = std::min(out.size(), out.find('\n', start));
    std::vector<std::string_view> f = fields_of(out.substr(start, end - start));
    start = end + 1;
    if (f.size() != 7) continue;
    // "12_3.batch" and "12_3" both give "12_3", so a step and its element share a row, whichever
    // comes first.
    std::string_view id = f[0].substr(0, f[0].find('.'));
    if (!element_id(id)) continue;
    SacctRow& row = elements[std::string(id)];
    row.element = std::string(id);
    std::string rss(f[4]);
    // The largest figure among the rows is kept, not their sum.
    if (rss_bytes(rss) > rss_bytes(row.max_rss)) row.max_rss = rss;
    if (id.size() != f[0].size()) continue;  // a step: its memory only
    // Only the first word counts: "CANCELLED by 1000" becomes "CANCELLED", which kEndings can
    // match.
    row.state = std::string(f[1].substr(0, f[1].find(' ')));
    row.exit_code = std::string(f[2]);
    row.elapsed = std::string(f[3]);
    row.nodes = std::string(f[5]);
    row.req_mem = std::string(f[6].substr(0, f[6].find_last_not_of("nc") + 1));  // "100Mn" of older sacct
  }
  return elements;
}

Accounting read_accounting(const std::vector<std::string>& jobs) {
  Accounting accounting;
  Captured sacct = run_captured(sacct_command(jobs));
  if (!ended_well(sacct.status)) {
    std::string words = sacct.err.substr(0, sacct.err.find('\n'));
    if (words.rfind("sacct: error: ", 0) == 0) words = words.substr(14);
    // The first line of sacct's stderr is the reason; when it wrote none, its wait status is
    // described instead.
    accounting.off_reason = words.empty() ? "sacct " + describe_wait_status(sacct.status) : words;
    return accounting;
  }
  accounting.on = true;
  accounting.elements = parse_sacct(sacct.out);
  return accounting;
}

bool final_state(const std::string& state) {
  for (const auto& ending : kEndings)
    if (state == ending.state) return true;
  return false;
}

std::string why_ended(const SacctRow& row) {
  bool killed = row.exit_code.size() > 2 && row.exit_code.compare(row.exit_code.size() - 2, 2, ":9") == 0;
  // Tested before the state, so that a kill at the memory limit is told as such even where the
  // state is only FAILED: with ReqMem "100M" and MaxRSS "102400K" both sides are 104857600.
  // Without the test for a request above 0, two unknown figures would compare as equal.
  if (killed && rss_bytes(row.req_mem) > 0 && rss_bytes(row.max_rss) >= rss_bytes(row.req_mem)) return "out of memory";
  for (const auto& ending : kEndings)
    if (row.state == ending.state) return ending.why;
  return "";
}

void EndAccounting::of(const std::vector<std::string>& elements, Clock::time_point now,
                       std::map<std::string, SacctRow>& rows, std::set<std::string>& unsettled) {
  if (!on_ || elements.empty()) return;
  Accounting accounting = read_accounting(elements);
  if (!accounting.on) {
    std::fprintf(stderr, "tarq-host: no Slurm accounting here (sacct: %s); how an element ended is scontrol's word\n",
                 accounting.off_reason.c_str());
    // Stays off from here on, so sacct is not run again and the message is printed once.
    on_ = false;
    return;
  }
  rows = std::move(accounting.elements);
  for (const std::string& name : elements) {
    auto row = rows.find(name);
    if (row != rows.end() && final_state(row->second.state)) continue;
    // try_emplace keeps the first time noted, so later calls do not restart the wait: an element
    // is unsettled at 9 s and no longer at 10 s, even if its row is still absent or not final.
    auto left = left_at_.try_emplace(name, now).first;
    if (now - left->second < kAccountingWait) unsettled.insert(name);
  }
}

}  // namespace tarq
