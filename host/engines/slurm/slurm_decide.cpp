/*
 * Turns one look at the cluster, plus the book of portions, into decisions, and leaves acting on
 * them to the caller. decide_watch judges elements one by one and sorts their unanswered portions
 * into those to submit again and those out of submissions; queue_retries cuts the former into
 * chunks by the nodes to avoid, and decide_arrays says when waiting chunks become an array.
 * book_answer changes the book that the next decide_watch reads. An element's watch has to be
 * carried from verdict to next look, since stall times, waits and the ended mark live there.
 */
#include "engines/slurm/slurm_decide.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "engines/slurm/answer_files.h"
#include "sys/posix.h"
#include "text/wording.h"

namespace tarq {

namespace {

// The state squeue gave the element; nothing when it has left the queue.
const std::string* queued_state(const SlurmLook& look, const SlurmElement& e) {
  // The pointer is into look and holds as long as look.queued is unchanged.
  auto job = look.queued.find(e.job);
  if (job == look.queued.end()) return nullptr;
  auto state = job->second.find(e.index);
  return state == job->second.end() ? nullptr : &state->second;
}

int submissions_of(const PortionBook& book, int n) {
  auto count = book.submitted.find(n);
  return count == book.submitted.end() ? 0 : count->second;
}

// exhausted must not be empty: its first portion becomes the failed one and the others are listed
// behind it. With retries 2 and portions 4, 7 and 9 the text says "after 3 submissions" and ends
// "; so were portions 7 9".
EngineOutcome unanswered_after_all_submissions(const std::vector<int>& exhausted, const std::string& last_note,
                                               const PortionBook& book, const WatchRules& rules) {
  EngineOutcome failed;
  failed.kind = EngineOutcome::kPortionFailed;
  failed.portion = exhausted.front();
  failed.failure = "was unanswered after " + counted(rules.retries + 1, "submission", "submissions") +
                   " (last: element " + last_note + ")";
  if (auto refusal = book.refusals.find(failed.portion); refusal != book.refusals.end())
    failed.failure += "; its answer was refused: " + refusal->second;
  if (exhausted.size() > 1) {
    failed.failure += exhausted.size() == 2 ? "; so was portion" : "; so were portions";
    for (std::size_t i = 1; i < exhausted.size(); ++i) failed.failure += " " + std::to_string(exhausted[i]);
  }
  return failed;
}

// Whether a portion of the element is unanswered with no answer seen and
// refused: a refused answer was seen, and waiting brings no other.
bool answers_on_their_way(const SlurmElement& e, const PortionBook& book) {
  for (int n : unanswered_portions(e, book.unanswered))
    if (book.refusals.count(n) == 0) return true;
  return false;
}

std::optional<std::string> how_gone_element_ended(const SlurmLook& look, const std::string& name);

// An element out of the queue: how it ended, or "" while the answers of
// one that completed may still be on their way.
std::string judge_gone(const SlurmElement& e, const std::string& name, const SlurmLook& look, const PortionBook& book,
                       const WatchRules& rules, ElementVerdict& verdict) {
  ElementWatch& watch = verdict.watch;
  // gone_at is set once the end is known, not when the element is first missed: while accounting
  // is unsettled it stays empty, so elements_gone names the element again at the next look. From
  // then on the kept gone_how is used, as later looks no longer ask about it.
  if (!watch.gone_at) {
    std::optional<std::string> how = how_gone_element_ended(look, name);
    if (!how) return "";
    watch.gone_at = look.now;
    watch.gone_how = *how;
  }
  // A prefix test, because details may follow the state, as in "ended COMPLETED (sacct: exit code
  // 0:0)".
  bool completed = watch.gone_how.rfind("ended COMPLETED", 0) == 0;
  // The wait runs from gone_at. With the default 60 s, a look 59 s later still returns "" and
  // leaves the fate at waiting; one 60 s later ends the element and lets its portions be submitted
  // again.
  if (completed && answers_on_their_way(e, book) &&
      std::chrono::duration<double>(look.now - *watch.gone_at).count() < rules.answers_wait_seconds)
    return "";
  verdict.fate = ElementFate::kEnded;
  watch.ended = true;
  if (!completed) return watch.gone_how;
  return watch.gone_how + ", its answers unseen " + seconds_text(rules.answers_wait_seconds) + " s after";
}

// A running element: why it is to be cancelled, or "" while it is not silent past the stall time.
std::string judge_running(const SlurmElement& e, const SlurmLook& look, const PortionBook& book,
                          const WatchRules& rules, ElementVerdict& verdict) {
  ElementWatch& watch = verdict.watch;
  // An answer of one portion is a sign of life for the whole element. The maximum keeps last_sign
  // from moving back when the book holds an older time.
  for (int n : e.portions)
    if (auto t = book.answered_at.find(n); t != book.answered_at.end())
      watch.last_sign = std::max(watch.last_sign, t->second);
  // The first look that finds it running starts the silence at that look, so time spent pending
  // does not count. judge_element clears seen_running on a requeue, which brings the element
  // through here again.
  if (!watch.seen_running) {
    watch.seen_running = true;
    watch.last_sign = std::max(watch.last_sign, look.now);
  }
  if (rules.stall_seconds <= 0 ||
      std::chrono::duration<double>(look.now - watch.last_sign).count() < rules.stall_seconds)
    return "";
  verdict.fate = ElementFate::kStalled;
  // Marked as ended although it is still in the queue, so that later looks do not cancel it or
  // submit its portions a second time.
  watch.ended = true;
  return "gave no answer for " + seconds_text(rules.stall_seconds) + " s, cancelled";
}

}  // namespace

// This name is the key into the look's scontrol, accounted and unsettled maps and the stem of the
// log file's name, so these must be spelled alike.
std::string element_name(long job, int index) { return std::to_string(job) + "_" + std::to_string(index); }

std::vector<int> unanswered_portions(const SlurmElement& element, const std::set<int>& unanswered) {
  std::vector<int> missing;
  for (int n : element.portions)
    if (unanswered.count(n) != 0) missing.push_back(n);
  return missing;
}

// Accounting wins once its state is final; otherwise the scontrol text decides, even if an
// accounting row exists. ReqMem is shown only beside a measured MaxRSS, as it means little alone.
std::string how_element_ended(std::string_view scontrol_out, const SacctRow* accounted) {
  if (accounted != nullptr && final_state(accounted->state)) {
    std::string why = why_ended(*accounted);
    const SacctRow& r = *accounted;
    return "ended " + r.state + (why.empty() ? "" : ", " + why) + " (sacct: exit code " + r.exit_code +
           (r.max_rss.empty() ? "" : ", MaxRSS " + r.max_rss + (r.req_mem.empty() ? "" : " of ReqMem " + r.req_mem)) +
           ")";
  }
  std::string state, reason;
  // Splitting at white space leaves words such as "JobState=FAILED" and "Reason=NonZeroExitCode",
  // from which 9 and 7 characters of key are cut. If a key occurs more than once, the last one
  // counts.
  std::istringstream words{std::string(scontrol_out)};
  for (std::string word; words >> word;) {
    if (word.rfind("JobState=", 0) == 0) state = word.substr(9);
    if (word.rfind("Reason=", 0) == 0) reason = word.substr(7);
  }
  if (state.empty()) return "ended, no longer known to Slurm";
  return "ended " + state + (reason.empty() || reason == "None" ? "" : " (" + reason + ")");
}

namespace {

// How an element gone from the queue ended; nothing while accounting does not hold its end yet.
std::optional<std::string> how_gone_element_ended(const SlurmLook& look, const std::string& name) {
  // Nothing here means "ask again later", unlike an element absent from both maps, which gets the
  // text for one no longer known to Slurm.
  if (look.unsettled.count(name) != 0) return std::nullopt;
  auto shown = look.scontrol.find(name);
  auto accounted = look.accounted.find(name);
  return how_element_ended(shown == look.scontrol.end() ? "" : shown->second,
                           accounted == look.accounted.end() ? nullptr : &accounted->second);
}

// The node accounting or scontrol names for an element gone from the
// queue; "" when neither does (one that never started names none).
std::string node_ran_on(const SlurmLook& look, const std::string& name) {
  if (auto accounted = look.accounted.find(name); accounted != look.accounted.end()) {
    const std::string& nodes = accounted->second.nodes;
    if (!nodes.empty() && nodes.find(' ') == std::string::npos) return nodes;  // not "None assigned"
  }
  auto shown = look.scontrol.find(name);
  if (shown == look.scontrol.end()) return "";
  // The key is matched at the start of a word, so "ReqNodeList=" and "ExcNodeList=" are not taken
  // for the node it ran on.
  std::istringstream words(shown->second);
  for (std::string word; words >> word;)
    if (word.rfind("NodeList=", 0) == 0 && word != "NodeList=(null)") return word.substr(9);
  return "";
}

// What one look makes of an element: its fate, its watch, and with its
// portions unanswered, how it ended and the note saying so.
ElementVerdict judge_element(const SlurmElement& e, const SlurmLook& look, const PortionBook& book,
                             const WatchRules& rules) {
  ElementVerdict verdict;
  ElementWatch& watch = verdict.watch;
  // The judging functions change this copy, not the element; the new watch takes effect when the
  // caller stores it.
  watch = e.watch;
  // The verdict goes out with missing empty, which keeps portions from being submitted once more
  // at each later look.
  if (watch.ended) {
    verdict.fate = ElementFate::kEnded;
    return verdict;
  }
  std::string why;
  const std::string* state = queued_state(look, e);
  if (state == nullptr) {
    why = judge_gone(e, element_name(e.job, e.index), look, book, rules, verdict);
    verdict.node = node_ran_on(look, element_name(e.job, e.index));
  } else if (*state == "RUNNING") {
    why = judge_running(e, look, book, rules, verdict);
  } else {
    watch.seen_running = false;  // requeued or not started: its silence starts counting when it runs
    return verdict;
  }
  // An empty reason means there is nothing to act on yet: the answers or the accounting are
  // awaited, or the element is running within its stall time.
  if (why.empty()) return verdict;
  verdict.missing = unanswered_portions(e, book.unanswered);
  // An element that ended with its whole chunk answered keeps its fate but gets no note, and
  // nothing is submitted again.
  if (verdict.missing.empty()) return verdict;
  verdict.how = why;
  std::string name = element_name(e.job, e.index);
  verdict.note = name + " " + why + " with " + std::to_string(verdict.missing.size()) + " of its " +
                 counted(static_cast<long long>(e.portions.size()), "portion", "portions") + " unanswered (log: " +
                 (rules.logs / (name + ".out")).string() + ")";
  return verdict;
}

}  // namespace

WatchDecision decide_watch(const std::vector<SlurmElement>& elements, const SlurmLook& look, const PortionBook& book,
                           const WatchRules& rules) {
  WatchDecision decision;
  std::vector<int> exhausted;
  std::string exhausted_note;
  decision.elements.reserve(elements.size());
  for (const SlurmElement& e : elements) {
    const ElementVerdict& verdict = decision.elements.emplace_back(judge_element(e, look, book, rules));
    for (int n : verdict.missing) {
      // submitted counts the first submission too: with retries 2, a portion at count 2 goes out a
      // third time and one at count 3 is exhausted.
      if (submissions_of(book, n) > rules.retries) {
        exhausted.push_back(n);
        exhausted_note = verdict.note;
      } else {
        decision.resubmit.push_back(n);
      }
    }
  }
  // One exhausted portion fails the run, so the portions that still had submissions left are
  // dropped as well.
  if (!exhausted.empty()) {
    decision.failed = unanswered_after_all_submissions(exhausted, exhausted_note, book, rules);
    decision.resubmit.clear();
  }
  // They were gathered element by element; sorting makes the order independent of how portions
  // were spread over arrays.
  std::sort(decision.resubmit.begin(), decision.resubmit.end());
  return decision;
}

// Elements whose portions are all answered are left out, as how they ended no longer matters. Call
// it before decide_watch on the same look: its names say whose scontrol and accounting entries
// that look needs.
std::vector<std::string> elements_gone(const std::vector<SlurmElement>& elements, const SlurmLook& look,
                                       const std::set<int>& unanswered) {
  std::vector<std::string> gone;
  for (const SlurmElement& e : elements)
    if (!e.watch.ended && !e.watch.gone_at && queued_state(look, e) == nullptr &&
        !unanswered_portions(e, unanswered).empty())
      gone.push_back(element_name(e.job, e.index));
  return gone;
}

AnswerFate book_answer(PortionBook& book, int n, const AttemptEnd* end, SlurmClock::time_point now) {
  AnswerFate fate;
  // Set for refused and second answers too, since judge_running takes any landed file as a sign of
  // life.
  book.answered_at[n] = now;
  if (end == nullptr) return fate;
  // The portion stays unanswered, and the noted refusal tells answers_on_their_way not to wait for
  // it.
  if (end->kind == AttemptEnd::kRefused) {
    book.refusals[n] = end->reason;
  } else if (end->kind == AttemptEnd::kHeld || end->kind == AttemptEnd::kUnequal) {
    // Held for comparison: the next answer is another node's.
    book.refusals.erase(n);
    // The count starts afresh, so that the computation on another node has its full number of
    // submissions. The portion stays in unanswered until an answer is booked that is neither
    // refused nor held.
    book.submitted[n] = 0;
    fate.leaves_element = true;
  } else {
    book.refusals.erase(n);
    book.unanswered.erase(n);
  }
  return fate;
}

// Chunks that come out empty are taken off the queue but do not count towards elements. Asked for
// 2 from {1,2}, {3}, {4} with 3 answered, it returns {1,2} and {4}.
std::vector<std::vector<int>> take_chunks(std::deque<std::vector<int>>& queue, int elements,
                                          const std::set<int>& unanswered) {
  std::vector<std::vector<int>> chunks;
  while (!queue.empty() && static_cast<int>(chunks.size()) < elements) {
    std::vector<int> chunk = unanswered_portions(SlurmElement{0, 0, queue.front(), {}}, unanswered);
    queue.pop_front();
    if (!chunk.empty()) chunks.push_back(std::move(chunk));
  }
  return chunks;
}

ArrayDecision decide_arrays(const std::vector<SubmittedArray>& arrays, const SlurmLook& look,
                            std::size_t retry_chunks_waiting, std::size_t chunks_waiting, const ArrayRules& rules) {
  int pending = 0, running = 0;
  std::map<long, int> running_of;
  std::vector<long> with_pending;
  for (const SubmittedArray& array : arrays) {
    auto queued = look.queued.find(array.job);
    if (queued == look.queued.end()) continue;
    bool has_pending = false;
    // Any state other than PENDING counts as running, so an element that is still completing holds
    // its share of the throttle.
    for (const auto& [index, state] : queued->second) {
      if (state == "PENDING") {
        ++pending;
        has_pending = true;
      } else {
        ++running;
        ++running_of[array.job];
      }
    }
    if (has_pending) with_pending.push_back(array.job);
  }
  ArrayDecision decision;
  // Meaningful only with max_running above 0, which the uses below check first; it can be zero or
  // negative after a retry array was let in beyond the limit.
  int free = rules.max_running - running;
  auto largest = static_cast<std::size_t>(std::max(1, rules.largest_array));
  // Retries do not wait for pending elements or a free share: with max_running 8 and 8 running,
  // the array still gets throttle 1. Returning here puts off raised throttles and new chunks to a
  // later look.
  if (retry_chunks_waiting > 0) {
    decision.next_is_retry = true;
    decision.next_elements = static_cast<int>(std::min(retry_chunks_waiting, largest));
    decision.next_throttle = rules.max_running > 0 ? std::max(1, free) : 0;
    return decision;
  }
  // The others' running elements only end: the one array still starting elements may take what they leave.
  if (rules.max_running > 0 && with_pending.size() == 1) {
    // A throttle limits an array's own running elements, so those are added back to the free
    // share. With max_running 8, 3 running elsewhere and 2 of its own, free is 3 and a throttle of
    // 4 rises to 5. Throttles are not lowered here.
    for (const SubmittedArray& array : arrays)
      if (array.job == with_pending[0] && free + running_of[array.job] > array.throttle)
        decision.raised_throttles[array.job] = free + running_of[array.job];
  }
  // With no element pending, the arrays before have started whatever they had, so the next one
  // cannot compete with them for the free share.
  if (chunks_waiting == 0 || pending > 0) return decision;
  if (rules.max_running > 0) {
    if (free <= 0) return decision;
    decision.next_throttle = free;
  }
  decision.next_elements = static_cast<int>(std::min(chunks_waiting, largest));
  return decision;
}

// Ids are positions plus one and names are only appended, so an id keeps its node for the life of
// the object.
int SlurmNodes::id_of(const std::string& node) {
  auto known = std::find(names_.begin(), names_.end(), node);
  if (known != names_.end()) return static_cast<int>(known - names_.begin()) + 1;
  names_.push_back(node);
  return static_cast<int>(names_.size());
}

const std::string& SlurmNodes::name_of(int id) const {
  if (id < 1 || static_cast<std::size_t>(id) > names_.size())
    throw std::out_of_range("no node numbered " + std::to_string(id));
  return names_[static_cast<std::size_t>(id) - 1];
}

std::vector<std::pair<int, std::vector<int>>> put_back_portions(PortionSource& source) {
  std::vector<std::pair<int, std::vector<int>>> put_back;
  // Drains the source, asking as slot 0, which is no node's id. The same 0 among a portion's
  // excluded slots therefore marks an answer from an unknown node, and computing it elsewhere
  // could not be ensured.
  while (std::optional<PortionSource::Handed> handed = source.next(0)) {
    if (std::find(handed->excluded_slots.begin(), handed->excluded_slots.end(), 0) != handed->excluded_slots.end())
      throw std::runtime_error("portion " + std::to_string(handed->portion) +
                               " cannot be verified: the log of the element that answered it names no node");
    put_back.emplace_back(handed->portion, std::move(handed->excluded_slots));
  }
  return put_back;
}

std::vector<VerifyBatch> verify_batches(const std::vector<std::pair<int, std::vector<int>>>& put_back,
                                        const SlurmNodes& nodes) {
  std::map<std::vector<int>, std::vector<int>> by_nodes;
  std::vector<std::vector<int>> order;
  for (const auto& [portion, excluded] : put_back) {
    // Sorted and without duplicates, the ids serve as a key: portions with {2,1} and {1,2} share a
    // batch. order remembers when each key first came up, as the map would give batches in key
    // order.
    std::vector<int> ids = excluded;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    auto [at, fresh] = by_nodes.try_emplace(ids);
    if (fresh) order.push_back(ids);
    at->second.push_back(portion);
  }
  std::vector<VerifyBatch> batches;
  for (const std::vector<int>& ids : order) {
    VerifyBatch& batch = batches.emplace_back();
    // name_of throws for an id that nodes did not give out, so nodes must be the object that
    // numbered these answers.
    for (int id : ids) batch.excluded.push_back(nodes.name_of(id));
    batch.portions = by_nodes[ids];
  }
  return batches;
}

void queue_retries(std::deque<RetryChunks>& queue, const std::vector<int>& portions,
                   const std::map<int, std::set<std::string>>& failed_on, int cluster_nodes, int chunk) {
  std::map<std::vector<std::string>, std::vector<int>> by_nodes;
  std::vector<std::vector<std::string>> order;
  for (int n : portions) {
    // Filled from a set, the names come out sorted, so equal node sets compare equal both here and
    // against the queued entries below.
    std::vector<std::string> excluded;
    if (auto failed = failed_on.find(n); failed != failed_on.end())
      excluded.assign(failed->second.begin(), failed->second.end());
    // Kept off every node, it could never start.
    if (static_cast<long>(excluded.size()) >= cluster_nodes) excluded.clear();
    // try_emplace leaves an existing entry as it is, and fresh tells whether this node set is new.
    auto [at, fresh] = by_nodes.try_emplace(excluded);
    if (fresh) order.push_back(excluded);
    at->second.push_back(n);
  }
  for (const std::vector<std::string>& excluded : order) {
    // Joining the entry with the same exclusions lets old and new chunks go out as one array; the
    // new ones queue behind. A node set not queued yet goes to the end.
    auto same = std::find_if(queue.begin(), queue.end(), [&](const RetryChunks& q) { return q.excluded == excluded; });
    if (same == queue.end()) same = queue.insert(queue.end(), RetryChunks{excluded, {}});
    for (std::vector<int>& c : cut_into_chunks(by_nodes[excluded], chunk)) same->chunks.push_back(std::move(c));
  }
}

std::size_t retry_chunks_waiting(const std::deque<RetryChunks>& queue) {
  std::size_t chunks = 0;
  for (const RetryChunks& q : queue) chunks += q.chunks.size();
  return chunks;
}

// Counts line starts, so the output must have one line a node. Empty output gives 0, with which
// queue_retries excludes no node.
int count_slurm_nodes(std::string_view scontrol_out) {
  int nodes = 0;
  std::istringstream lines{std::string(scontrol_out)};
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("NodeName=", 0) == 0) ++nodes;
  return nodes;
}

// An empty list gives the bare "--exclude=".
std::string exclude_option(const std::vector<std::string>& nodes) {
  std::string option = "--exclude=";
  for (std::size_t i = 0; i < nodes.size(); ++i) option += (i == 0 ? "" : ",") + nodes[i];
  return option;
}

}  // namespace tarq
