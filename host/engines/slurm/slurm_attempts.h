// The attempts a Slurm run's host can see, as rows of the attempts log: each
// answer file taken or refused, and each portion an element left unanswered.
// An element's own retries happen inside `tarq-host work` and are not seen.
#ifndef TARQ_SLURM_ATTEMPTS_H
#define TARQ_SLURM_ATTEMPTS_H

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "store/attempts_log.h"
#include "engines/slurm/slurm_decide.h"

namespace tarq {

// "element 12_3 on node1": an array element and the node it ran on.
std::string attempt_place_slurm(std::string_view element, std::string_view node);
// "node node1": a node, as --verify names those that answered.
std::string node_place(std::string_view node);

class SlurmAttempts {
 public:
  SlurmAttempts() = default;
  // logs: where the elements' logs are, each naming the node it ran on.
  explicit SlurmAttempts(std::filesystem::path logs) : logs_(std::move(logs)) {}

  // The element was submitted just now; the latest element of a portion is the one its answer is from.
  void submitted(const SlurmElement& element);
  // The row of portion n's answer of so many bytes and lines, landed just
  // now in a batch from node ("" when the batch could not tell, and the
  // element's log is read). Its start is, as the host sees it, the
  // element's submission or the landing of its previous answer.
  AttemptRow answer_row(int n, const std::string& node, long long bytes, long long lines, AttemptEnd end);
  // The row of portion n, which the element left unanswered.
  AttemptRow lost_row(const SlurmElement& element, int n, const std::string& how);
  // The element of portion n's latest submission, and the node last known
  // for it ("" when none is).
  const std::string& latest_element(int n) { return latest_[n]; }
  const std::string& latest_node(int n) { return elements_[latest_[n]].node; }
  // The node the element's log named when last read ("" when none).
  const std::string& node_of(const std::string& element) { return elements_[element].node; }

 private:
  struct Element {
    SlurmClock::time_point since;
    std::streamoff log_read = 0;  // how far its log has been looked through
    std::string node;
  };
  // The node its log names last, read on from where it was read to.
  void read_log(const std::string& name);
  AttemptRow row_since(const std::string& name, int n);

  std::filesystem::path logs_;
  std::map<std::string, Element> elements_;  // by element name
  std::map<int, std::string> latest_;        // portion to the name of its latest element
};

}  // namespace tarq

#endif
