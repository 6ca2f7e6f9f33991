// What the Slurm watch makes of each look at the cluster, apart from the
// looking and the acting: which elements ended or stalled, what is submitted
// again, and when a portion has had all its submissions. A function of what
// it is given, so that its judgement can be tried without a cluster.
#ifndef TARQ_SLURM_DECIDE_H
#define TARQ_SLURM_DECIDE_H

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engines/engine.h"
#include "engines/slurm/sacct.h"
#include "engines/portion_source.h"

namespace tarq {

using SlurmClock = std::chrono::steady_clock;

// "12_3": element 3 of job 12, as Slurm names it.
std::string element_name(long job, int index);

// What the watch holds of an element from one look to the next.
struct ElementWatch {
  bool ended = false;                  // gone from the queue or cancelled: not judged again
  bool seen_running = false;           // running since the last look that saw it otherwise
  SlurmClock::time_point last_sign{};  // when it began running or an answer of its chunk last landed
  std::optional<SlurmClock::time_point> gone_at;  // the first look that found it out of the queue
  std::string gone_how;                // how it ended, as scontrol said at that look: "ended COMPLETED"
};

// An element of a submitted array: its chunk of portions.
struct SlurmElement {
  long job = 0;
  int index = 0;
  std::vector<int> portions;
  ElementWatch watch;
};

// What the run knows of its portions.
struct PortionBook {
  std::set<int> unanswered;
  std::map<int, int> submitted;                       // submissions of each portion so far
  std::map<int, SlurmClock::time_point> answered_at;  // when an answer file of each portion last landed
  std::map<int, std::string> refusals;                // why the last answer of a portion still unanswered was refused
  std::map<int, std::set<std::string>> failed_on;     // the nodes elements left each portion unanswered on
};

// What one look at the cluster saw.
struct SlurmLook {
  SlurmClock::time_point now;
  // Per job, its elements still in the queue with their states ("RUNNING", "PENDING", ...).
  std::map<long, std::map<int, std::string>> queued;
  // By element name, `scontrol show job -o` of each element that left the
  // queue with portions unanswered, at the first look that found it gone.
  std::map<std::string, std::string> scontrol;
  // By element name, what accounting says of those, where it is on.
  std::map<std::string, SacctRow> accounted = {};
  // Those accounting has not yet given their final state: judged at a later look.
  std::set<std::string> unsettled = {};
};

struct WatchRules {
  int retries = 2;            // further submissions of a portion left unanswered
  double stall_seconds = 0;   // a running element silent this long is cancelled; 0: never
  std::filesystem::path logs; // where the elements' logs are, for the notes
  // An element that ended COMPLETED wrote every answer of its chunk; on a
  // network file system they show once its caches expire (NFS: up to 60 s).
  double answers_wait_seconds = 60;
};

enum class ElementFate {
  kWaiting,  // still in the queue, or its answers on their way: keep waiting
  kEnded,    // gone from the queue (at this look or before)
  kStalled,  // running, silent past the stall time: to be cancelled
};

struct ElementVerdict {
  ElementFate fate = ElementFate::kWaiting;
  ElementWatch watch;         // what the watch holds of it after this look
  std::vector<int> missing;   // its portions unanswered, when it ended or stalled at this look
  std::string how;            // with missing: "ended NODE_FAIL", "gave no answer for 4 s, cancelled"
  std::string note;           // with missing: "12_3 ended FAILED with 2 of its 4 portions unanswered (log: ...)"
  std::string node;           // with missing, gone from the queue: the node accounting or scontrol says it ran on
};

struct WatchDecision {
  std::vector<ElementVerdict> elements;  // one per element, in the order given
  std::vector<int> resubmit;             // the portions to submit again, in order
  // A portion left unanswered after its last submission: the run fails, and nothing is submitted again.
  std::optional<EngineOutcome> failed;
};

// The portions of the element's chunk that are still unanswered, in its order.
std::vector<int> unanswered_portions(const SlurmElement& element, const std::set<int>& unanswered);

// How an element that left the queue ended: from accounting, once it has
// its final state, "ended FAILED, out of memory (sacct: exit code 0:9,
// MaxRSS 430796K of ReqMem 100M)"; else from `scontrol show job -o`: "ended FAILED
// (NonZeroExitCode)", "ended COMPLETED", or, when slurmctld no longer knows
// it, "ended, no longer known to Slurm".
std::string how_element_ended(std::string_view scontrol_out, const SacctRow* accounted = nullptr);

WatchDecision decide_watch(const std::vector<SlurmElement>& elements, const SlurmLook& look, const PortionBook& book,
                           const WatchRules& rules);

// The elements gone from the queue at this look with portions unanswered,
// by name, at the first look that finds each gone: how it ended is asked of scontrol.
std::vector<std::string> elements_gone(const std::vector<SlurmElement>& elements, const SlurmLook& look,
                                       const std::set<int>& unanswered);

// What the watch does with the file of an answer that landed.
struct AnswerFate {
  bool leaves_element = false;  // kept to compare: its element is done with it, and another node computes it
};

// Books an answer of portion n that landed at now. end: how its attempt
// ended (refused, recorded, held to compare...); none for a second answer
// of a portion answered already (a requeued element ran again).
AnswerFate book_answer(PortionBook& book, int n, const AttemptEnd* end, SlurmClock::time_point now);

// The next chunks of queue, at most `elements`, each without the portions
// answered meanwhile (by a requeued element); those left empty are dropped.
std::vector<std::vector<int>> take_chunks(std::deque<std::vector<int>>& queue, int elements,
                                          const std::set<int>& unanswered);

// An array of the run, as submitted: its job id and its %N throttle (0: none).
struct SubmittedArray {
  long job = 0;
  int throttle = 0;
};

struct ArrayRules {
  int largest_array = 1;  // elements an array may have on this cluster
  int max_running = 0;    // elements of the run at once, over all its arrays; 0: no throttle
};

struct ArrayDecision {
  int next_elements = 0;       // chunks to submit now as one more array; 0: none yet
  int next_throttle = 0;       // its %N; 0: none
  bool next_is_retry = false;  // its chunks are portions submitted again, else chunks not yet submitted
  // Throttles of submitted arrays to raise, as elements of the others ended.
  std::map<long, int> raised_throttles;
};

// When the chunks waiting go to Slurm, one array a look, each within the
// cluster's limit. Portions to submit again go at once; chunks not yet
// submitted go in turn, once no element of the run is pending. With
// max_running, a new array gets the share of the throttle that the run's
// running elements leave free (a retry at least one), and the one array with
// elements pending sees its share grow as the others' elements end.
ArrayDecision decide_arrays(const std::vector<SubmittedArray>& arrays, const SlurmLook& look,
                            std::size_t retry_chunks_waiting, std::size_t chunks_waiting, const ArrayRules& rules);

// The nodes that answered, numbered from 1 as they first did, so that
// --verify can tell them apart as it tells the local engine's slots.
class SlurmNodes {
 public:
  int id_of(const std::string& node);
  const std::string& name_of(int id) const;  // throws std::out_of_range for an id not given
  std::size_t size() const { return names_.size(); }

 private:
  std::vector<std::string> names_;
};

// Portions to compute again for --verify, each away from the nodes that answered it already.
struct VerifyBatch {
  std::vector<std::string> excluded;  // node names, in the order of their ids
  std::vector<int> portions;          // in the order put back
};

// The portions the sink put back in source for --verify, each with the ids
// of the nodes that answered it; throws for one whose node is not known.
std::vector<std::pair<int, std::vector<int>>> put_back_portions(PortionSource& source);

// The portions put back, each with the ids of the nodes it may not go to,
// gathered by those nodes: one array each.
std::vector<VerifyBatch> verify_batches(const std::vector<std::pair<int, std::vector<int>>>& put_back,
                                        const SlurmNodes& nodes);

// Chunks of portions to submit again, kept off the same nodes: one array each.
struct RetryChunks {
  std::vector<std::string> excluded;  // node names, sorted; empty: any node
  std::deque<std::vector<int>> chunks;
};

// Queues portions to submit again, cut into chunks of `chunk`, each kept
// off the nodes elements left it unanswered on (failed_on) while the
// cluster's cluster_nodes outnumber them, else sent to any node; gathered
// with the chunks queued already that are kept off the same nodes.
void queue_retries(std::deque<RetryChunks>& queue, const std::vector<int>& portions,
                   const std::map<int, std::set<std::string>>& failed_on, int cluster_nodes, int chunk);

// The chunks waiting in the retry queue.
std::size_t retry_chunks_waiting(const std::deque<RetryChunks>& queue);

// The nodes `scontrol show nodes -o` lists: one line a node.
int count_slurm_nodes(std::string_view scontrol_out);

// sbatch's option that keeps an array off the nodes: "--exclude=c1,c3".
std::string exclude_option(const std::vector<std::string>& nodes);

}  // namespace tarq

#endif
