#include "engines/slurm/slurm_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "engines/slurm/answer_files.h"
#include "engines/slurm/answer_watch.h"
#include "sys/batch_thread.h"
#include "sys/posix.h"
#include "engines/slurm/slurm_attempts.h"
#include "engines/slurm/slurm_decide.h"
#include "engines/slurm/slurm_status.h"
#include "sys/spawn.h"
#include "sys/stop_signals.h"
#include "text/wording.h"

namespace fs = std::filesystem;

namespace tarq {

namespace {

using Clock = SlurmClock;

// The array element: its chunk file is named by its index. Paths arrive as
// arguments, never as script text.
constexpr char kElementScript[] =
    "#!/bin/sh\n"
    "# One element of a tarq job array: runs the chunk its array index names.\n"
    "chunks=$1\n"
    "answers=$2\n"
    "host=$3\n"
    "shift 3\n"
    "exec \"$host\" work \"$chunks/$SLURM_ARRAY_TASK_ID\" \"$answers\" \"$@\"\n";

constexpr const char* kSlurmCommands[] = {"sbatch", "squeue", "scancel", "scontrol"};
constexpr auto kWatchInterval = std::chrono::milliseconds(500);
constexpr auto kCancelWait = std::chrono::seconds(20);
constexpr auto kEndWait = std::chrono::seconds(5);
// An earlier run's elements must be gone before this run's folder is made
// anew, or they would write into it: a stopping element may take Slurm's
// KillWait (30 s by default) and more.
constexpr auto kLeftArraysWait = std::chrono::seconds(120);
constexpr std::size_t kMostCheckThreads = 8;

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? "(no message)" : line;
}

std::string trimmed(const std::string& text) {
  std::size_t end = text.find_last_not_of(" \n");
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// What is thrown when sbatch will not take the array: its status and its own words.
std::runtime_error slurm_refused(int status, const std::string& message) {
  return std::runtime_error("Slurm refused the job array (sbatch " + describe_wait_status(status) +
                            "): " + (message.empty() ? "(no message)" : message));
}

struct Folder {
  fs::path answers, logs, script;
};

fs::path element_script(const fs::path& folder) { return folder / "element.sh"; }

// A folder at path that holds nothing but the folders named kept, emptied
// too: a link or a file there is removed, never followed.
void empty_folder(const fs::path& path, const std::set<std::string>& kept = {}) {
  if (!fs::is_directory(fs::symlink_status(path))) fs::remove_all(path);
  fs::create_directories(path);
  std::vector<fs::directory_entry> entries(fs::directory_iterator(path), fs::directory_iterator{});
  for (const fs::directory_entry& entry : entries) {
    if (kept.count(entry.path().filename().string()) != 0 && entry.is_directory() && !entry.is_symlink())
      empty_folder(entry.path());
    else
      fs::remove_all(entry.path());
  }
}

// A fresh engine folder: answers of an earlier run are not this run's. The
// folders stay and only what they hold goes: a node that looks a path up
// while it is gone keeps its absence a while (a network file system's
// negative entries), and Slurm could not open an element's log there.
Folder prepare_folder(const fs::path& folder) {
  Folder f{folder / "answers", folder / "logs", element_script(folder)};
  empty_folder(folder, {f.answers.filename().string(), f.logs.filename().string()});
  fs::create_directories(f.answers);
  fs::create_directories(f.logs);
  write_whole_file(f.script, kElementScript);
  fs::permissions(f.script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return f;
}

// Runs sbatch; the job id, or Slurm's own message as the exception.
long run_sbatch(const std::vector<std::string>& argv) {
  Captured sbatch = run_captured(argv);
  long job = parse_sbatch_job_id(sbatch.out);
  if (ended_well(sbatch.status) && job != 0) return job;
  throw slurm_refused(sbatch.status, trimmed(sbatch.err.empty() ? sbatch.out : sbatch.err));
}

// The jobs file opened for writing, never through a link.
Fd open_jobs_file(const fs::path& jobs_file, int flags) {
  Fd fd = open_regular(jobs_file, O_WRONLY | O_CREAT | flags, 0644);
  if (!fd.open()) fail("cannot write " + jobs_file.string());
  return fd;
}

// Notes a submitted array in the work folder at once, so that a host killed
// a moment later leaves its successor the id to cancel.
void append_job_id(const fs::path& jobs_file, long job) {
  Fd fd = open_jobs_file(jobs_file, O_APPEND);
  std::string line = std::to_string(job) + "\n";
  write_all(fd, line, "cannot note job " + std::to_string(job) + " in " + jobs_file.string());
}

// The command lines `squeue -o %o` shows of job's elements; empty when Slurm holds none.
std::vector<std::string> queued_commands(long job) {
  Captured squeue = run_captured({"squeue", "-h", "-j", std::to_string(job), "-o", "%o"});
  bool forgotten = squeue.err.find("Invalid job id") != std::string::npos;
  if (!ended_well(squeue.status) && !forgotten)
    throw std::runtime_error("cannot see job " + std::to_string(job) + " in squeue (" +
                             describe_wait_status(squeue.status) + "): " + first_line(trimmed(squeue.err)));
  std::vector<std::string> commands;
  std::istringstream lines(squeue.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) commands.push_back(line);
  return commands;
}

// Whether each command is this engine folder's element script: a job id
// Slurm has since given to another job is not the run's.
bool runs_script(const std::vector<std::string>& commands, const fs::path& script) {
  for (const std::string& command : commands)
    if (command != script.string() && command.rfind(script.string() + " ", 0) != 0) return false;
  return !commands.empty();
}

// Removes the batches taken, off the loop: an unlink may wait on the file
// system's journal while the result is written back (0.6 ms a file
// measured here), which held the loop longer than checking and recording.
// A run that stops early leaves the rest to the next run, which makes the
// folder anew.
class BatchRemover {
 public:
  explicit BatchRemover(fs::path answers)
      : answers_(std::move(answers)),
        thread_([this](std::vector<std::string>& names) { remove_all(names); }, kMostRemovedAtOnce,
                [](const std::string&) { return std::size_t{1}; }) {}

  // Throw the first removal that failed; finish() removes what is left first.
  void remove(std::string name) { thread_.add(std::move(name)); }
  void settle() { thread_.check(); }
  void finish() { thread_.finish(); }

 private:
  static constexpr std::size_t kMostRemovedAtOnce = 64;
  void remove_all(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      std::error_code error;
      fs::path file = answers_ / name;
      if (!fs::remove(file, error) && error) throw std::runtime_error("cannot remove " + file.string() + ": " + error.message());
    }
  }

  const fs::path answers_;
  BatchThread<std::string> thread_;
};

struct LandedAnswer {
  BatchedAnswer answer;
  AnswerCheck check;
  long long lines = 0;
};

struct LandedBatch {
  std::string name;
  std::string node;
  std::vector<LandedAnswer> answers;
};

// Runs work(i) for each i below count on up to kMostCheckThreads threads;
// then throws what the first work that failed threw.
template <typename Work>
void on_check_threads(std::size_t count, const Work& work) {
  std::atomic<std::size_t> next{0};
  std::mutex failed;
  std::exception_ptr failure;
  auto take = [&] {
    try {
      for (std::size_t i; (i = next++) < count;) work(i);
    } catch (...) {
      std::lock_guard<std::mutex> lock(failed);
      if (!failure) failure = std::current_exception();
      next = count;
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < std::min(count, kMostCheckThreads); ++t) helpers.emplace_back(take);
  take();
  for (std::thread& t : helpers) t.join();
  if (failure) std::rethrow_exception(failure);
}

// The batches read, and the answers of the portions still unanswered
// checked, on several threads: the check reads every line, and one thread
// would hold the loop as long as the elements take to compute.
std::vector<LandedBatch> read_and_check(const fs::path& answers, const std::vector<std::string>& names,
                                        const std::set<int>& unanswered, const EngineEvents& events) {
  std::vector<LandedBatch> batches(names.size());
  on_check_threads(names.size(), [&](std::size_t i) {
    std::string path = (answers / names[i]).string(), what = "the answer batch " + path;
    AnswerBatch batch = parse_answer_batch(read_file(path, what), what);
    batches[i] = LandedBatch{names[i], std::move(batch.node), {}};
    for (BatchedAnswer& a : batch.answers) batches[i].answers.push_back(LandedAnswer{std::move(a), {}, 0});
  });
  std::vector<LandedAnswer*> to_check;
  for (LandedBatch& batch : batches)
    for (LandedAnswer& a : batch.answers)
      if (unanswered.count(a.answer.portion) != 0) to_check.push_back(&a);
  on_check_threads(to_check.size(), [&](std::size_t i) {
    LandedAnswer& a = *to_check[i];
    a.check = events.check(a.answer.portion, a.answer.bytes);
    a.lines = count_lines(a.answer.bytes);
  });
  return batches;
}

// Whether squeue shows none of the jobs within the wait: an ending element
// stays there while it is stopped. Slurm tells of it by no event: asked again
// every 0.1 s.
bool jobs_gone_within(const std::vector<long>& jobs, Clock::duration wait) {
  Clock::time_point give_up = Clock::now() + wait;
  for (std::size_t left = 0; left < jobs.size();) {
    if (parse_squeue_elements(run_squeue({jobs[left]}).out, jobs[left]).empty()) {
      ++left;
    } else if (Clock::now() >= give_up) {
      return false;
    } else {
      usleep(100 * 1000);
    }
  }
  return true;
}

// Ends every job of the run, and waits (briefly) until squeue shows none of
// them: a cancelled or finished element stays there while it is stopped.
void cancel_jobs(const std::vector<long>& jobs) {
  if (jobs.empty()) return;
  std::vector<std::string> scancel = {"scancel"};
  for (long job : jobs) scancel.push_back(std::to_string(job));
  Captured cancelled = run_captured(scancel);
  if (!ended_well(cancelled.status))
    std::fprintf(stderr, "tarq-host: scancel %s: %s\n", describe_wait_status(cancelled.status).c_str(),
                 first_line(trimmed(cancelled.err)).c_str());
  jobs_gone_within(jobs, kCancelWait);
}

void report_resubmissions(const std::vector<std::string>& notes) {
  if (notes.empty()) return;
  std::fprintf(stderr, "tarq-host: %s submitted again:\n",
               counted(static_cast<long long>(notes.size()), "element", "elements").c_str());
  for (const std::string& note : notes) std::fprintf(stderr, "tarq-host:   %s\n", note.c_str());
}

// Writes each chunk's portion texts, one file an element named by its index.
void write_chunks(const fs::path& folder, const std::vector<std::vector<int>>& chunks, const EngineEvents& events) {
  fs::create_directories(folder);
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    std::string text;
    for (int n : chunks[c]) text += events.text_of(n);
    write_whole_file(folder / std::to_string(c + 1), text);
  }
}

// The cluster's nodes as scontrol lists them now; 0 when it cannot tell, and no node is kept out.
int cluster_nodes() {
  Captured nodes = run_captured({"scontrol", "show", "nodes", "-o"});
  return ended_well(nodes.status) ? count_slurm_nodes(nodes.out) : 0;
}

// The elements of the arrays still in squeue, by one squeue for them all;
// an array that has left it (left_queue) stays gone. False when squeue cannot tell.
bool observe_queue(const std::vector<long>& jobs, std::set<long>& left_queue, SlurmLook& look) {
  std::vector<long> watched;
  for (long job : jobs)
    if (left_queue.count(job) == 0) watched.push_back(job);
  if (!watched.empty()) {
    Captured squeue = run_squeue(watched);
    // slurmctld busy or a job it already forgot: judge it at the next look.
    bool forgotten = squeue.err.find("Invalid job id") != std::string::npos;
    if (!ended_well(squeue.status) && !forgotten) return false;
    for (long job : watched)
      if ((look.queued[job] = parse_squeue_elements(squeue.out, job)).empty()) left_queue.insert(job);
  }
  for (long job : left_queue) look.queued[job];
  return true;
}

class Watch {
 public:
  Watch(const SlurmEngineSettings& settings, const std::vector<int>& portions, PortionSource& source,
        const EngineEvents& events, std::vector<long>& jobs, SlurmNodes& nodes)
      : settings_(settings), source_(source), events_(events), jobs_(jobs), nodes_(nodes) {
    book_.unanswered.insert(portions.begin(), portions.end());
    for (std::vector<int>& chunk : cut_into_chunks(portions, settings_.chunk)) waiting_.push_back(std::move(chunk));
    Folder folder = prepare_folder(settings_.folder);
    answers_ = folder.answers;
    rules_ = WatchRules{settings_.retries, settings_.stall_seconds, folder.logs};
    script_ = folder.script;
    attempts_ = SlurmAttempts(folder.logs);
    remover_.emplace(answers_);
    landing_.emplace(answers_);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  EngineOutcome run() {
    act_on_arrays(decide_arrays(arrays_, SlurmLook{}, 0, waiting_.size(), array_rules()));
    Clock::time_point next_look = Clock::now();
    while (!book_.unanswered.empty()) {
      pollfd fds[2] = {{stop_signal_fd(), POLLIN, 0}, {landing_->fd(), POLLIN, 0}};
      int wait_ms = static_cast<int>(
          std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(next_look - Clock::now()).count()));
      if (poll(fds, 2, wait_ms) < 0 && errno != EINTR) fail("poll");
      if (stop_signal() != 0) return interrupted();
      take_answers(false);
      if (stopped_) break;
      if (Clock::now() >= next_look) {
        if (std::optional<EngineOutcome> failed = look_at_elements()) return *failed;
        if (stopped_) break;
        // At a look, not at each answer: the portions held meanwhile go in a few arrays.
        submit_verifications();
        next_look = Clock::now() + kWatchInterval;
      }
      events_.tick();
    }
    // Every portion answered, the elements are let end by themselves a moment (their accounting
    // then says COMPLETED); a run an answer stopped cancels them at once.
    if (stopped_ || !jobs_gone_within(jobs_, kEndWait)) cancel_all();
    remover_->finish();
    report_resubmissions(resubmitted_);
    return stopped_.value_or(EngineOutcome{});
  }

  void cancel_all() { cancel_jobs(jobs_); }

 private:
  void report(const AttemptRow& row) {
    if (events_.attempt_ended) events_.attempt_ended(row);
  }

  ArrayRules array_rules() const { return ArrayRules{settings_.largest_array, settings_.max_running}; }

  // Raises the throttles decided, and submits the next array when it is its turn.
  void act_on_arrays(const ArrayDecision& decision) {
    for (const auto& [job, throttle] : decision.raised_throttles) {
      Captured update = run_captured({"scontrol", "update", "jobid=" + std::to_string(job),
                                      "ArrayTaskThrottle=" + std::to_string(throttle)});
      // Not raised, the array only runs slower; the next look tries again.
      if (!ended_well(update.status)) continue;
      for (SubmittedArray& array : arrays_)
        if (array.job == job) array.throttle = throttle;
    }
    if (decision.next_elements == 0) return;
    if (!decision.next_is_retry) return submit(waiting_, decision.next_elements, decision.next_throttle);
    // The chunks kept off one set of nodes: those off others at the next looks.
    RetryChunks& retry = retries_.front();
    submit(retry.chunks, decision.next_elements, decision.next_throttle,
           retry.excluded.empty() ? "" : exclude_option(retry.excluded));
    if (retry.chunks.empty()) retries_.pop_front();
  }

  // The next `elements` chunks of queue, as one array; portions answered
  // meanwhile (by a requeued element) are left out.
  // excluded: nodes the array is kept off ("" none).
  void submit(std::deque<std::vector<int>>& queue, int elements, int throttle, const std::string& excluded = "") {
    std::vector<std::vector<int>> chunks = take_chunks(queue, elements, book_.unanswered);
    if (chunks.empty()) return;
    fs::path chunk_folder = settings_.folder / ("submission-" + std::to_string(++submissions_));
    write_chunks(chunk_folder, chunks, events_);
    std::vector<std::string> argv =
        sbatch_command(settings_, static_cast<int>(chunks.size()), throttle, script_, chunk_folder, answers_, rules_.logs);
    // After the user's --sbatch-args, which come before the script.
    if (!excluded.empty()) argv.insert(std::find(argv.begin(), argv.end(), script_.string()), excluded);
    long job = run_sbatch(argv);
    jobs_.push_back(job);
    append_job_id(settings_.jobs_file, job);
    arrays_.push_back(SubmittedArray{job, throttle});
    std::fprintf(stderr, "tarq-host: submitted job array %ld (%s%s%s): squeue -j %ld, sacct -j %ld\n", job,
                 counted(static_cast<long long>(chunks.size()), "element", "elements").c_str(),
                 excluded.empty() ? "" : ", ", excluded.c_str(), job, job);
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      for (int n : chunks[c]) ++book_.submitted[n];
      element_at_[element_name(job, static_cast<int>(c + 1))] = elements_.size();
      elements_.push_back(SlurmElement{job, static_cast<int>(c + 1), chunks[c], {}});
      attempts_.submitted(elements_.back());
    }
  }

  // The portions the sink put back for --verify, each to nodes that have not answered it.
  void submit_verifications() {
    for (const VerifyBatch& batch : verify_batches(put_back_portions(source_), nodes_)) {
      std::deque<std::vector<int>> queue;
      for (std::vector<int>& chunk : cut_into_chunks(batch.portions, settings_.chunk)) queue.push_back(std::move(chunk));
      while (!queue.empty()) submit(queue, settings_.largest_array, settings_.max_running, exclude_option(batch.excluded));
    }
  }

  // The element that gave portion n's answer is done with it, which is to be computed elsewhere.
  void leaves_element(int n) {
    auto at = element_at_.find(attempts_.latest_element(n));
    if (at == element_at_.end()) return;
    std::vector<int>& portions = elements_[at->second].portions;
    portions.erase(std::remove(portions.begin(), portions.end(), n), portions.end());
  }

  // Each portion kept off the nodes it was left unanswered on, while the cluster has others.
  void queue_again(const std::vector<int>& portions) {
    if (portions.empty()) return;
    queue_retries(retries_, portions, book_.failed_on, cluster_nodes(), settings_.chunk);
  }


  // at_look: the folder is read whole where events may miss a file.
  void take_answers(bool at_look) {
    remover_->settle();
    for (LandedBatch& batch : read_and_check(answers_, landing_->landed(at_look), book_.unanswered, events_)) {
      for (LandedAnswer& a : batch.answers) take_answer(a, batch.node);
      remover_->remove(batch.name);
    }
  }

  void take_answer(LandedAnswer& landed, const std::string& node) {
    int n = landed.answer.portion;
    std::optional<AttemptEnd> end;
    if (book_.unanswered.count(n) != 0) end = judged(landed, node);
    if (book_answer(book_, n, end ? &*end : nullptr, Clock::now()).leaves_element) leaves_element(n);
  }

  // An answer of a portion still unanswered, from node: handed to the sink
  // if it passed the check, and its row reported. Returns how its attempt ended.
  AttemptEnd judged(LandedAnswer& landed, const std::string& node) {
    int n = landed.answer.portion;
    std::string& answer = landed.answer.bytes;
    const std::string& refusal = landed.check.refusal;
    AttemptRow row = attempts_.answer_row(n, node, static_cast<long long>(answer.size()), landed.lines,
                                          refusal.empty() ? AttemptEnd::recorded() : AttemptEnd::refused(refusal));
    if (refusal.empty()) {
      // A batch that could not name its node: the one its element's log named.
      const std::string& from = node.empty() ? attempts_.latest_node(n) : node;
      AnswerTaken taken = events_.answer(n, from.empty() ? 0 : nodes_.id_of(from),
                                         CheckedAnswer{std::move(answer), landed.lines, landed.check.checksum});
      row.end = taken.end;
      if (!taken.stop_run.empty() && !stopped_) stopped_ = EngineOutcome{EngineOutcome::kStopped, n, taken.stop_run, 0};
    }
    report(row);
    return row.end;
  }

  // One look at the cluster: observe, decide, act.
  std::optional<EngineOutcome> look_at_elements() {
    std::optional<SlurmLook> look = observe();
    if (!look) return std::nullopt;
    if (std::optional<EngineOutcome> failed = act(decide_watch(elements_, *look, book_, rules_))) return failed;
    act_on_arrays(decide_arrays(arrays_, *look, retry_chunks_waiting(retries_), waiting_.size(), array_rules()));
    return std::nullopt;
  }

  // The queue of every job, the answers landed meanwhile, and how each
  // element that left the queue with portions unanswered ended. Nothing when
  // squeue cannot tell.
  std::optional<SlurmLook> observe() {
    SlurmLook look;
    if (!observe_queue(jobs_, left_queue_, look)) return std::nullopt;
    // Answers written before an element left squeue are in the folder by now.
    take_answers(true);
    look.now = Clock::now();
    std::vector<std::string> gone = elements_gone(elements_, look, book_.unanswered);
    for (const std::string& name : gone) look.scontrol[name] = run_captured({"scontrol", "show", "job", "-o", name}).out;
    end_accounting_.of(gone, look.now, look.accounted, look.unsettled);
    return look;
  }

  // Cancels the stalled elements and notes each that left portions
  // unanswered; then ends the run, or submits those portions again.
  std::optional<EngineOutcome> act(const WatchDecision& decision) {
    for (std::size_t i = 0; i < decision.elements.size(); ++i) {
      const ElementVerdict& verdict = decision.elements[i];
      SlurmElement& e = elements_[i];
      e.watch = verdict.watch;
      if (verdict.fate == ElementFate::kStalled) run_captured({"scancel", element_name(e.job, e.index)});
      if (verdict.note.empty()) continue;
      for (int n : verdict.missing) report(attempts_.lost_row(e, n, verdict.how));
      // Its log names the node it ran on; else what Slurm said of it.
      std::string node = attempts_.node_of(element_name(e.job, e.index));
      if (node.empty() || node == "(none)") node = verdict.node;
      if (!node.empty())
        for (int n : verdict.missing) book_.failed_on[n].insert(node);
      std::fprintf(stderr, "tarq-host: element %s\n", verdict.note.c_str());
      resubmitted_.push_back(verdict.note);
    }
    if (decision.failed) {
      cancel_all();
      return decision.failed;
    }
    queue_again(decision.resubmit);
    return std::nullopt;
  }

  EngineOutcome interrupted() {
    cancel_all();
    report_resubmissions(resubmitted_);
    EngineOutcome outcome;
    outcome.kind = EngineOutcome::kInterrupted;
    outcome.signal = stop_signal();
    return outcome;
  }

  const SlurmEngineSettings& settings_;
  PortionSource& source_;  // where --verify puts back the portions it holds
  const EngineEvents& events_;
  WatchRules rules_;
  PortionBook book_;
  std::vector<SlurmElement> elements_;
  std::vector<long>& jobs_;
  std::set<long> left_queue_;  // arrays squeue showed none of: never back
  SlurmNodes& nodes_;
  std::map<std::string, std::size_t> element_at_;  // by element name, its place in elements_
  std::optional<EngineOutcome> stopped_;            // an answer taken asked the run to end
  std::vector<SubmittedArray> arrays_;
  std::deque<std::vector<int>> waiting_;  // chunks not yet submitted, in the order they go
  std::deque<RetryChunks> retries_;       // chunks of portions to submit again, at once
  std::vector<std::string> resubmitted_;
  fs::path answers_, script_;
  int submissions_ = 0;
  std::optional<AnswerWatch> landing_;
  EndAccounting end_accounting_;
  SlurmAttempts attempts_;
  std::optional<BatchRemover> remover_;
};

}  // namespace

std::optional<std::string> missing_slurm_command() {
  for (const char* command : kSlurmCommands)
    if (find_program(command).empty()) return std::string(command);
  return std::nullopt;
}

std::vector<std::string> sbatch_command(const SlurmEngineSettings& settings, int elements, int throttle,
                                        const fs::path& script, const fs::path& chunks, const fs::path& answers,
                                        const fs::path& logs) {
  std::string array = "--array=1-" + std::to_string(elements);
  if (throttle > 0) array += "%" + std::to_string(throttle);
  std::vector<std::string> argv = {"sbatch",
                                   "--parsable",
                                   array,
                                   "--job-name=tarq",
                                   "--cpus-per-task=" + std::to_string(settings.cpus_per_task),
                                   "--output=" + (logs / "%A_%a.out").string(),
                                   "--open-mode=append",  // a requeued element's log keeps its first run
                                   "--chdir=" + settings.folder.string()};
  argv.insert(argv.end(), settings.sbatch_args.begin(), settings.sbatch_args.end());
  argv.push_back(script.string());
  argv.push_back(chunks.string());
  argv.push_back(answers.string());
  argv.insert(argv.end(), settings.work_command.begin(), settings.work_command.end());
  return argv;
}

long parse_sbatch_job_id(std::string_view out) {
  long job = 0;
  std::size_t i = 0;
  for (; i < out.size() && out[i] >= '0' && out[i] <= '9'; ++i) {
    job = job * 10 + (out[i] - '0');
    if (job > 1000000000L) return 0;
  }
  if (i == 0 || (i < out.size() && out[i] != ';' && out[i] != '\n')) return 0;
  return job;
}

namespace {

// The next word of text from at on, blanks before it passed over; at moves past it.
std::string_view next_word(std::string_view text, std::size_t& at) {
  at = std::min(text.size(), text.find_first_not_of(" \t", at));
  std::size_t end = std::min(text.size(), text.find_first_of(" \t", at));
  std::string_view word = text.substr(at, end - at);
  at = end;
  return word;
}

}  // namespace

// Read without a stream a line: squeue lists every element of a run, 10^5 lines at a look.
std::map<int, std::string> parse_squeue_elements(std::string_view out, long job) {
  std::map<int, std::string> elements;
  std::string prefix = std::to_string(job) + "_";
  for (std::size_t start = 0; start < out.size();) {
    std::size_t end = std::min(out.size(), out.find('\n', start));
    std::string_view line = out.substr(start, end - start);
    start = end + 1;
    std::size_t at = 0;
    std::string_view id = next_word(line, at), state = next_word(line, at);
    if (state.empty() || id.substr(0, prefix.size()) != prefix) continue;
    std::string_view index = id.substr(prefix.size());
    if (index.empty() || index.find_first_not_of("0123456789") != std::string_view::npos || index.size() > 9) continue;
    elements.emplace_hint(elements.end(), std::stoi(std::string(index)), std::string(state));
  }
  return elements;
}

SlurmEngine::SlurmEngine(SlurmEngineSettings settings) : settings_(std::move(settings)) {}

void check_slurm_submission(const SlurmEngineSettings& settings) {
  Folder folder = prepare_folder(settings.folder);
  std::vector<std::string> argv =
      sbatch_command(settings, 1, settings.max_running, folder.script, settings.folder / "submission-1", folder.answers,
                     folder.logs);
  argv.insert(argv.begin() + 1, "--test-only");
  Captured sbatch = run_captured(argv);
  // --test-only says where and when the array would start, on stderr, and exits 0.
  if (!ended_well(sbatch.status)) throw slurm_refused(sbatch.status, trimmed(sbatch.err));
}

EngineOutcome SlurmEngine::run(PortionSource& source, const EngineEvents& events) {
  // The chunk files list every portion of a submission anyway.
  std::vector<int> portions;
  while (std::optional<PortionSource::Handed> n = source.next(0)) portions.push_back(n->portion);
  if (portions.empty()) return EngineOutcome{};
  Watch watch(settings_, portions, source, events, jobs_, nodes_);
  try {
    return watch.run();
  } catch (...) {
    watch.cancel_all();  // a refused resubmission or a failed recording leaves no job behind
    throw;
  }
}

SlurmLimits parse_slurm_limits(std::string_view config) {
  std::map<std::string, std::string> values;
  std::istringstream lines{std::string(config)};
  for (std::string line; std::getline(lines, line);) {
    std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::istringstream name(line.substr(0, equals)), value(line.substr(equals + 1));
    std::string n, v;
    name >> n;
    value >> v;
    values[n] = v;
  }
  auto number = [&](const char* name) {
    const std::string& v = values[name];
    if (v.empty() || v.size() > 12 || v.find_first_not_of("0123456789") != std::string::npos)
      throw std::runtime_error(std::string("scontrol show config gives no number for ") + name +
                               (v.empty() ? "" : ": '" + v + "'"));
    return std::stol(v);
  };
  return SlurmLimits{number("MaxArraySize"), number("MaxJobCount")};
}

SlurmLimits read_slurm_limits() {
  Captured config = run_captured({"scontrol", "show", "config"});
  if (!ended_well(config.status))
    throw std::runtime_error("scontrol show config " + describe_wait_status(config.status) + ": " +
                             first_line(trimmed(config.err)));
  return parse_slurm_limits(config.out);
}

int largest_array(const SlurmLimits& limits) {
  long largest = std::min(limits.max_array_size, limits.max_job_count) - 1;
  if (largest < 1)
    throw std::runtime_error("this Slurm cluster takes no job arrays (MaxArraySize " +
                             std::to_string(limits.max_array_size) + ", MaxJobCount " +
                             std::to_string(limits.max_job_count) + ")");
  return static_cast<int>(std::min<long>(largest, 1000000000L));
}

std::vector<long> parse_job_ids(std::string_view text) {
  std::vector<long> jobs;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);)
    if (long job = parse_sbatch_job_id(line); job != 0 && line.find(';') == std::string::npos) jobs.push_back(job);
  return jobs;
}

std::vector<long> cancel_arrays_left(const SlurmEngineSettings& settings) {
  std::optional<std::string> listed = read_whole_file(settings.jobs_file, false);
  if (!listed && errno != ENOENT) fail("cannot read " + settings.jobs_file.string());
  std::vector<long> cancelled;
  for (long job : parse_job_ids(listed.value_or("")))
    if (runs_script(queued_commands(job), element_script(settings.folder))) cancelled.push_back(job);
  if (!cancelled.empty()) {
    std::vector<std::string> scancel = {"scancel"};
    for (long job : cancelled) scancel.push_back(std::to_string(job));
    Captured result = run_captured(scancel);
    if (!ended_well(result.status))
      throw std::runtime_error("scancel of the arrays left by the interrupted run " +
                               describe_wait_status(result.status) + ": " + first_line(trimmed(result.err)));
  }
  Clock::time_point give_up = Clock::now() + kLeftArraysWait;
  for (long job : cancelled) {
    while (!queued_commands(job).empty()) {
      if (Clock::now() >= give_up)
        throw std::runtime_error("array " + std::to_string(job) + " left by the interrupted run is still in squeue " +
                                 seconds_text(std::chrono::duration<double>(kLeftArraysWait).count()) +
                                 " s after scancel; run again once squeue -j " + std::to_string(job) + " shows nothing");
      usleep(200 * 1000);
    }
  }
  open_jobs_file(settings.jobs_file, O_TRUNC);
  return cancelled;
}

}  // namespace tarq
