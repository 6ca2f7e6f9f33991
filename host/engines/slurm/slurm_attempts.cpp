/*
 * Builds rows of the attempts log from what is held per element: when its current stretch of work
 * began, how far its log was read and the node last named. submitted starts that clock and ties
 * portions to the element; answer_row and lost_row then bring the node up to date and let
 * row_since make the row. Without submitted first, a row's time would count from the clock's
 * epoch.
 */
#include "engines/slurm/slurm_attempts.h"

#include <fstream>

namespace tarq {

std::string attempt_place_slurm(std::string_view element, std::string_view node) {
  return "element " + std::string(element) + " on " + std::string(node);
}

std::string node_place(std::string_view node) { return "node " + std::string(node); }

namespace {

constexpr char kNodeLine[] = "tarq-host work: node ";

}  // namespace

void SlurmAttempts::submitted(const SlurmElement& element) {
  std::string name = element_name(element.job, element.index);
  elements_[name].since = SlurmClock::now();
  for (int n : element.portions) latest_[n] = name;
}

void SlurmAttempts::read_log(const std::string& name) {
  Element& e = elements_[name];
  // A requeued element writes on into its log: the last node named is the one it runs on.
  std::ifstream log(logs_ / (name + ".out"));
  // Reading resumes after the last whole line; a log that cannot be opened leaves the node as it
  // was.
  log.seekg(e.log_read);
  for (std::string line; log && std::getline(log, line);) {
    if (log.eof()) break;  // no line break yet: the line is read again, whole, next time
    e.log_read = log.tellg();
    // "tarq-host work: node n1, ..." gives "n1"; sizeof counts the closing null, hence the -1.
    if (line.rfind(kNodeLine, 0) == 0) e.node = line.substr(sizeof kNodeLine - 1, line.find(',') - (sizeof kNodeLine - 1));
  }
}

AttemptRow SlurmAttempts::row_since(const std::string& name, int n) {
  Element& e = elements_[name];
  AttemptRow row;
  row.portion = n;
  row.where = attempt_place_slurm(name, e.node.empty() ? "(node not yet known)" : e.node);
  SlurmClock::duration ran = SlurmClock::now() - e.since;
  row.start = std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(ran);
  row.seconds = std::chrono::duration<double>(ran).count();
  return row;
}

AttemptRow SlurmAttempts::answer_row(int n, const std::string& node, long long bytes, long long lines, AttemptEnd end) {
  const std::string& name = latest_[n];
  if (node.empty())
    read_log(name);
  else
    elements_[name].node = node;
  AttemptRow row = row_since(name, n);
  // Moved on after the row is built, so that the element's next answer starts where this one
  // landed.
  elements_[name].since = SlurmClock::now();
  row.end = std::move(end);
  row.bytes = bytes;
  row.lines = lines;
  return row;
}

AttemptRow SlurmAttempts::lost_row(const SlurmElement& element, int n, const std::string& how) {
  std::string name = element_name(element.job, element.index);
  read_log(name);
  AttemptRow row = row_since(name, n);
  row.end = AttemptEnd::lost(how);
  return row;
}

}  // namespace tarq
