#include "slurm_engine.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "answer_files.h"
#include "posix.h"
#include "slurm_decide.h"
#include "spawn.h"
#include "stop_signals.h"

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
constexpr std::size_t kMostCheckThreads = 8;

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? "(no message)" : line;
}

std::string trimmed(const std::string& text) {
  std::size_t end = text.find_last_not_of(" \n");
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// The elements of job still in the queue, with their states.
Captured run_squeue(long job) { return run_captured({"squeue", "-h", "-r", "-j", std::to_string(job), "-o", "%i %T"}); }

// What is thrown when sbatch will not take the array: its status and its own words.
std::runtime_error slurm_refused(int status, const std::string& message) {
  return std::runtime_error("Slurm refused the job array (sbatch " + describe_wait_status(status) +
                            "): " + (message.empty() ? "(no message)" : message));
}

struct Folder {
  fs::path answers, logs, script;
};

// A fresh engine folder: answers of an earlier run are not this run's.
Folder prepare_folder(const fs::path& folder) {
  fs::remove_all(folder);
  Folder f{folder / "answers", folder / "logs", folder / "element.sh"};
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

class Watch {
 public:
  Watch(const SlurmEngineSettings& settings, const std::vector<int>& portions, const EngineEvents& events)
      : settings_(settings), events_(events) {
    book_.unanswered.insert(portions.begin(), portions.end());
    Folder folder = prepare_folder(settings_.folder);
    answers_ = folder.answers;
    rules_ = WatchRules{settings_.retries, settings_.stall_seconds, folder.logs};
    script_ = folder.script;
    inotify_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    // Without events (a full table, a network file system) the timed scan still finds every answer.
    if (inotify_.open()) inotify_add_watch(inotify_.get(), answers_.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  EngineOutcome run() {
    submit(std::vector<int>(book_.unanswered.begin(), book_.unanswered.end()));
    Clock::time_point next_look = Clock::now();
    while (!book_.unanswered.empty()) {
      pollfd fds[2] = {{stop_signal_fd(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
      int wait_ms = static_cast<int>(
          std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(next_look - Clock::now()).count()));
      if (poll(fds, 2, wait_ms) < 0 && errno != EINTR) fail("poll");
      if (stop_signal() != 0) return interrupted();
      if (fds[1].revents != 0) drain_inotify();
      take_answers();
      if (Clock::now() >= next_look) {
        if (std::optional<EngineOutcome> failed = look_at_elements()) return *failed;
        next_look = Clock::now() + kWatchInterval;
      }
      events_.tick();
    }
    cancel_all();
    report_resubmissions();
    return EngineOutcome{};
  }

  // Ends every job of the run, and waits (briefly) until squeue shows none of
  // them: a cancelled or finished element stays there while it is stopped.
  void cancel_all() {
    if (jobs_.empty()) return;
    std::vector<std::string> scancel = {"scancel"};
    for (long job : jobs_) scancel.push_back(std::to_string(job));
    Captured cancelled = run_captured(scancel);
    if (!ended_well(cancelled.status))
      std::fprintf(stderr, "tarq-host: scancel %s: %s\n", describe_wait_status(cancelled.status).c_str(),
                   first_line(trimmed(cancelled.err)).c_str());
    Clock::time_point give_up = Clock::now() + kCancelWait;
    for (std::size_t left = 0; left < jobs_.size() && Clock::now() < give_up;) {
      Captured squeue = run_squeue(jobs_[left]);
      if (parse_squeue_elements(squeue.out, jobs_[left]).empty()) {
        ++left;
      } else {
        usleep(100 * 1000);
      }
    }
  }

 private:
  void drain_inotify() {
    char buf[4096];
    while (read(inotify_.get(), buf, sizeof buf) > 0) {
    }
  }

  void submit(const std::vector<int>& portions) {
    std::vector<std::vector<int>> chunks = cut_into_chunks(portions, settings_.chunk);
    fs::path chunk_folder = settings_.folder / ("submission-" + std::to_string(++submissions_));
    fs::create_directories(chunk_folder);
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      std::string text;
      for (int n : chunks[c]) text += events_.text_of(n);
      write_whole_file(chunk_folder / std::to_string(c + 1), text);
    }
    long job = run_sbatch(
        sbatch_command(settings_, static_cast<int>(chunks.size()), script_, chunk_folder, answers_, rules_.logs));
    jobs_.push_back(job);
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      for (int n : chunks[c]) ++book_.submitted[n];
      elements_.push_back(SlurmElement{job, static_cast<int>(c + 1), chunks[c], {}});
    }
  }

  void take_answers() {
    std::vector<int> landed = finished_answer_files(answers_);
    std::vector<Checked> checked = read_and_check(landed);
    for (std::size_t i = 0; i < landed.size(); ++i) {
      int n = landed[i];
      fs::path file = answers_ / std::to_string(n);
      if (book_.unanswered.count(n) != 0) {
        std::optional<std::string>& answer = checked[i].answer;
        if (!answer) throw std::runtime_error("cannot read " + file.string());
        const std::string& refusal = checked[i].refusal;
        if (refusal.empty()) {
          events_.answer(n, *answer);
          book_.unanswered.erase(n);
          book_.refusals.erase(n);
        } else {
          book_.refusals[n] = refusal;
        }
      }
      // A second answer (a requeued element ran again) has nothing more to say.
      fs::remove(file);
      book_.answered_at[n] = Clock::now();
    }
  }

  struct Checked {
    std::optional<std::string> answer;
    std::string refusal;
  };

  // The answers of the portions still unanswered, read and checked on
  // several threads: the check reads every line, and one thread would hold
  // the loop as long as the elements take to compute.
  std::vector<Checked> read_and_check(const std::vector<int>& landed) {
    std::vector<Checked> checked(landed.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i; (i = next++) < landed.size();) {
        if (book_.unanswered.count(landed[i]) == 0) continue;
        checked[i].answer = read_whole_file((answers_ / std::to_string(landed[i])).string());
        if (checked[i].answer) checked[i].refusal = events_.check(landed[i], *checked[i].answer);
      }
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < std::min<std::size_t>(landed.size(), kMostCheckThreads); ++t) helpers.emplace_back(work);
    work();
    for (std::thread& t : helpers) t.join();
    return checked;
  }

  // One look at the cluster: observe, decide, act.
  std::optional<EngineOutcome> look_at_elements() {
    std::optional<SlurmLook> look = observe();
    if (!look) return std::nullopt;
    return act(decide_watch(elements_, *look, book_, rules_));
  }

  // The queue of every job, the answers landed meanwhile, and how each
  // element that left the queue with portions unanswered ended. Nothing when
  // squeue cannot tell.
  std::optional<SlurmLook> observe() {
    SlurmLook look;
    for (long job : jobs_) {
      Captured squeue = run_squeue(job);
      // slurmctld busy or a job it already forgot: judge it at the next look.
      bool forgotten = squeue.err.find("Invalid job id") != std::string::npos;
      if (!ended_well(squeue.status) && !forgotten) return std::nullopt;
      look.queued[job] = parse_squeue_elements(squeue.out, job);
    }
    // Answers written before an element left squeue are in the folder by now.
    take_answers();
    look.now = Clock::now();
    for (const SlurmElement& e : elements_) {
      if (e.watch.ended || look.queued[e.job].count(e.index) != 0 || unanswered_portions(e, book_.unanswered).empty())
        continue;
      std::string name = element_name(e.job, e.index);
      look.scontrol[name] = run_captured({"scontrol", "show", "job", "-o", name}).out;
    }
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
      std::fprintf(stderr, "tarq-host: element %s\n", verdict.note.c_str());
      resubmitted_.push_back(verdict.note);
    }
    if (decision.failed) {
      cancel_all();
      return decision.failed;
    }
    if (!decision.resubmit.empty()) submit(decision.resubmit);
    return std::nullopt;
  }

  EngineOutcome interrupted() {
    cancel_all();
    report_resubmissions();
    EngineOutcome outcome;
    outcome.kind = EngineOutcome::kInterrupted;
    outcome.signal = stop_signal();
    return outcome;
  }

  void report_resubmissions() const {
    if (resubmitted_.empty()) return;
    std::fprintf(stderr, "tarq-host: %zu elements submitted again:\n", resubmitted_.size());
    for (const std::string& note : resubmitted_) std::fprintf(stderr, "tarq-host:   %s\n", note.c_str());
  }

  const SlurmEngineSettings& settings_;
  const EngineEvents& events_;
  WatchRules rules_;
  PortionBook book_;
  std::vector<SlurmElement> elements_;
  std::vector<long> jobs_;
  std::vector<std::string> resubmitted_;
  fs::path answers_, script_;
  int submissions_ = 0;
  Fd inotify_;
};

}  // namespace

std::optional<std::string> missing_slurm_command() {
  for (const char* command : kSlurmCommands)
    if (find_program(command).empty()) return std::string(command);
  return std::nullopt;
}

std::vector<std::string> sbatch_command(const SlurmEngineSettings& settings, int elements, const fs::path& script,
                                        const fs::path& chunks, const fs::path& answers, const fs::path& logs) {
  std::string array = "--array=1-" + std::to_string(elements);
  if (settings.max_running > 0) array += "%" + std::to_string(settings.max_running);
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

std::map<int, std::string> parse_squeue_elements(std::string_view out, long job) {
  std::map<int, std::string> elements;
  std::string prefix = std::to_string(job) + "_";
  std::istringstream lines{std::string(out)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string id, state;
    if (!(words >> id >> state) || id.rfind(prefix, 0) != 0) continue;
    std::string index = id.substr(prefix.size());
    if (index.empty() || index.find_first_not_of("0123456789") != std::string::npos || index.size() > 9) continue;
    elements[std::stoi(index)] = state;
  }
  return elements;
}

SlurmEngine::SlurmEngine(SlurmEngineSettings settings) : settings_(std::move(settings)) {}

void check_slurm_submission(const SlurmEngineSettings& settings) {
  Folder folder = prepare_folder(settings.folder);
  std::vector<std::string> argv =
      sbatch_command(settings, 1, folder.script, settings.folder / "submission-1", folder.answers, folder.logs);
  argv.insert(argv.begin() + 1, "--test-only");
  Captured sbatch = run_captured(argv);
  // --test-only says where and when the array would start, on stderr, and exits 0.
  if (!ended_well(sbatch.status)) throw slurm_refused(sbatch.status, trimmed(sbatch.err));
}

EngineOutcome SlurmEngine::run(PortionSource& source, const EngineEvents& events) {
  // The chunk files list every portion of a submission anyway.
  std::vector<int> portions;
  while (std::optional<int> n = source.next(0)) portions.push_back(*n);
  if (portions.empty()) return EngineOutcome{};
  Watch watch(settings_, portions, events);
  try {
    return watch.run();
  } catch (...) {
    watch.cancel_all();  // a refused resubmission or a failed recording leaves no job behind
    throw;
  }
}

}  // namespace tarq
