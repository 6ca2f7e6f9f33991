#include "slurm_engine.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "spawn.h"
#include "stop_signals.h"
#include "wording.h"

namespace fs = std::filesystem;

namespace tarq {

namespace {

using Clock = std::chrono::steady_clock;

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

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return text.str();
}

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? "(no message)" : line;
}

std::string trimmed(const std::string& text) {
  std::size_t end = text.find_last_not_of(" \n");
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

std::string element_name(long job, int index) { return std::to_string(job) + "_" + std::to_string(index); }

// How an element that left squeue ended, while slurmctld still remembers it.
std::string how_element_ended(long job, int index) {
  Captured shown = run_captured({"scontrol", "show", "job", "-o", element_name(job, index)});
  std::string state, reason;
  std::istringstream words(shown.out);
  for (std::string word; words >> word;) {
    if (word.rfind("JobState=", 0) == 0) state = word.substr(9);
    if (word.rfind("Reason=", 0) == 0) reason = word.substr(7);
  }
  if (state.empty()) return "ended, no longer known to Slurm";
  return "ended " + state + (reason.empty() || reason == "None" ? "" : " (" + reason + ")");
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
  write_file(f.script, kElementScript);
  fs::permissions(f.script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return f;
}

// Runs sbatch; the job id, or Slurm's own message as the exception.
long run_sbatch(const std::vector<std::string>& argv) {
  Captured sbatch = run_captured(argv);
  long job = parse_sbatch_job_id(sbatch.out);
  bool exited_well = WIFEXITED(sbatch.status) && WEXITSTATUS(sbatch.status) == 0;
  if (exited_well && job != 0) return job;
  std::string message = trimmed(sbatch.err.empty() ? sbatch.out : sbatch.err);
  throw std::runtime_error("Slurm refused the job array (sbatch " + describe_wait_status(sbatch.status) +
                           "): " + (message.empty() ? "(no message)" : message));
}

struct Element {
  long job = 0;
  int index = 0;
  std::vector<int> portions;
  bool ended = false;
  bool seen_running = false;
  Clock::time_point last_sign{};  // when it started running or last answered
};

class Watch {
 public:
  Watch(const SlurmEngineSettings& settings, const std::vector<int>& portions, const EngineEvents& events)
      : settings_(settings), events_(events), unanswered_(portions.begin(), portions.end()) {
    Folder folder = prepare_folder(settings_.folder);
    answers_ = folder.answers;
    logs_ = folder.logs;
    script_ = folder.script;
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Without events (a full table, a network file system) the timed scan still finds every answer.
    if (inotify_ >= 0) inotify_add_watch(inotify_, answers_.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~Watch() {
    if (inotify_ >= 0) close(inotify_);
  }

  EngineOutcome run() {
    submit(std::vector<int>(unanswered_.begin(), unanswered_.end()));
    Clock::time_point next_look = Clock::now();
    while (!unanswered_.empty()) {
      pollfd fds[2] = {{stop_signal_fd(), POLLIN, 0}, {inotify_, POLLIN, 0}};
      int wait_ms = static_cast<int>(
          std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(next_look - Clock::now()).count()));
      if (poll(fds, 2, wait_ms) < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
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
    if (!WIFEXITED(cancelled.status) || WEXITSTATUS(cancelled.status) != 0)
      std::fprintf(stderr, "tarq-host: scancel %s: %s\n", describe_wait_status(cancelled.status).c_str(),
                   first_line(trimmed(cancelled.err)).c_str());
    Clock::time_point give_up = Clock::now() + kCancelWait;
    for (std::size_t left = 0; left < jobs_.size() && Clock::now() < give_up;) {
      Captured squeue = run_captured({"squeue", "-h", "-r", "-j", std::to_string(jobs_[left]), "-o", "%i %T"});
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
    while (read(inotify_, buf, sizeof buf) > 0) {
    }
  }

  void submit(const std::vector<int>& portions) {
    std::vector<std::vector<int>> chunks = cut_into_chunks(portions, settings_.chunk);
    fs::path chunk_folder = settings_.folder / ("submission-" + std::to_string(++submissions_));
    fs::create_directories(chunk_folder);
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      std::string text;
      for (int n : chunks[c]) text += events_.text_of(n);
      write_file(chunk_folder / std::to_string(c + 1), text);
    }
    long job = run_sbatch(
        sbatch_command(settings_, static_cast<int>(chunks.size()), script_, chunk_folder, answers_, logs_));
    jobs_.push_back(job);
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      for (int n : chunks[c]) ++submitted_[n];
      elements_.push_back(Element{job, static_cast<int>(c + 1), chunks[c]});
    }
  }

  void take_answers() {
    for (int n : finished_answer_files(answers_)) {
      fs::path file = answers_ / std::to_string(n);
      if (unanswered_.count(n) != 0) {
        std::string answer = read_file(file);
        std::string refusal = events_.check(n, answer);
        if (refusal.empty()) {
          events_.answer(n, answer);
          unanswered_.erase(n);
          refusals_.erase(n);
        } else {
          refusals_[n] = refusal;
        }
      }
      // A second answer (a requeued element ran again) has nothing more to say.
      fs::remove(file);
      answered_at_[n] = Clock::now();
    }
  }

  std::optional<EngineOutcome> look_at_elements() {
    std::map<long, std::map<int, std::string>> alive;
    for (long job : jobs_) {
      Captured squeue = run_captured({"squeue", "-h", "-r", "-j", std::to_string(job), "-o", "%i %T"});
      // slurmctld busy or a job it already forgot: judge it at the next look.
      bool forgotten = squeue.err.find("Invalid job id") != std::string::npos;
      if ((!WIFEXITED(squeue.status) || WEXITSTATUS(squeue.status) != 0) && !forgotten) return std::nullopt;
      alive[job] = parse_squeue_elements(squeue.out, job);
    }
    // Answers written before an element left squeue are in the folder by now.
    take_answers();
    std::vector<int> again;
    std::vector<int> exhausted;
    std::string exhausted_why;
    Clock::time_point now = Clock::now();
    for (Element& e : elements_) {
      if (e.ended) continue;
      auto state = alive[e.job].find(e.index);
      std::string why;
      if (state == alive[e.job].end()) {
        e.ended = true;
        if (missing_of(e).empty()) continue;
        why = how_element_ended(e.job, e.index);
      } else if (state->second == "RUNNING") {
        for (int n : e.portions)
          if (auto t = answered_at_.find(n); t != answered_at_.end()) e.last_sign = std::max(e.last_sign, t->second);
        if (!e.seen_running) {
          e.seen_running = true;
          e.last_sign = std::max(e.last_sign, now);
        }
        if (settings_.stall_seconds <= 0 ||
            std::chrono::duration<double>(now - e.last_sign).count() < settings_.stall_seconds)
          continue;
        run_captured({"scancel", element_name(e.job, e.index)});
        e.ended = true;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", settings_.stall_seconds);
        why = std::string("gave no answer for ") + seconds + " s, cancelled";
      } else {
        e.seen_running = false;  // requeued or not started: its silence starts counting when it runs
        continue;
      }
      std::vector<int> missing = missing_of(e);
      if (missing.empty()) continue;
      std::string note = element_name(e.job, e.index) + " " + why + " with " + std::to_string(missing.size()) +
                         " of its " + counted(static_cast<long long>(e.portions.size()), "portion", "portions") +
                         " unanswered (log: " +
                         (logs_ / (element_name(e.job, e.index) + ".out")).string() + ")";
      for (int n : missing) {
        if (submitted_[n] > settings_.retries) {
          exhausted.push_back(n);
          exhausted_why = note;
        } else {
          again.push_back(n);
        }
      }
      std::fprintf(stderr, "tarq-host: element %s\n", note.c_str());
      resubmitted_.push_back(note);
    }
    if (!exhausted.empty()) {
      cancel_all();
      EngineOutcome failed;
      failed.kind = EngineOutcome::kPortionFailed;
      failed.portion = exhausted.front();
      failed.failure = "was unanswered after " + counted(settings_.retries + 1, "submission", "submissions") +
                       " (last: element " + exhausted_why + ")";
      if (refusals_.count(failed.portion) != 0) failed.failure += "; its answer was refused: " + refusals_[failed.portion];
      if (exhausted.size() > 1) {
        failed.failure += exhausted.size() == 2 ? "; so was portion" : "; so were portions";
        for (std::size_t i = 1; i < exhausted.size(); ++i) failed.failure += " " + std::to_string(exhausted[i]);
      }
      return failed;
    }
    if (!again.empty()) {
      std::sort(again.begin(), again.end());
      submit(again);
    }
    return std::nullopt;
  }

  std::vector<int> missing_of(const Element& e) const {
    std::vector<int> missing;
    for (int n : e.portions)
      if (unanswered_.count(n) != 0) missing.push_back(n);
    return missing;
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
  std::set<int> unanswered_;
  std::map<int, int> submitted_;
  std::map<int, std::string> refusals_;
  std::map<int, Clock::time_point> answered_at_;
  std::vector<Element> elements_;
  std::vector<long> jobs_;
  std::vector<std::string> resubmitted_;
  fs::path answers_, logs_, script_;
  int submissions_ = 0;
  int inotify_ = -1;
};

}  // namespace

std::optional<std::string> missing_slurm_command() {
  for (const char* command : kSlurmCommands)
    if (find_program(command).empty()) return std::string(command);
  return std::nullopt;
}

std::vector<std::vector<int>> cut_into_chunks(const std::vector<int>& portions, int chunk) {
  if (chunk < 1) throw std::invalid_argument("a chunk holds at least one portion, not " + std::to_string(chunk));
  std::vector<std::vector<int>> chunks;
  for (std::size_t i = 0; i < portions.size(); i += static_cast<std::size_t>(chunk))
    chunks.emplace_back(portions.begin() + static_cast<long>(i),
                        portions.begin() + static_cast<long>(std::min(portions.size(), i + chunk)));
  return chunks;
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

void write_answer_file(const fs::path& answers, int portion, std::string_view text) {
  fs::path final_name = answers / std::to_string(portion);
  fs::path temporary = answers / (".partial-" + std::to_string(portion) + "-" + std::to_string(getpid()));
  write_file(temporary, text);
  std::error_code error;
  fs::rename(temporary, final_name, error);
  if (error) throw std::runtime_error("cannot rename " + temporary.string() + " to " + final_name.string() + ": " + error.message());
}

std::vector<int> finished_answer_files(const fs::path& answers) {
  std::vector<int> portions;
  for (const fs::directory_entry& entry : fs::directory_iterator(answers)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    long long n = std::stoll(name);
    if (n <= 0x7fffffff) portions.push_back(static_cast<int>(n));
  }
  std::sort(portions.begin(), portions.end());
  return portions;
}

SlurmEngine::SlurmEngine(SlurmEngineSettings settings) : settings_(std::move(settings)) {}

void check_slurm_submission(const SlurmEngineSettings& settings) {
  Folder folder = prepare_folder(settings.folder);
  std::vector<std::string> argv =
      sbatch_command(settings, 1, folder.script, settings.folder / "submission-1", folder.answers, folder.logs);
  argv.insert(argv.begin() + 1, "--test-only");
  Captured sbatch = run_captured(argv);
  // --test-only says where and when the array would start, on stderr, and exits 0.
  if (!WIFEXITED(sbatch.status) || WEXITSTATUS(sbatch.status) != 0) {
    std::string message = trimmed(sbatch.err);
    throw std::runtime_error("Slurm refused the job array (sbatch " + describe_wait_status(sbatch.status) +
                             "): " + (message.empty() ? "(no message)" : message));
  }
}

EngineOutcome SlurmEngine::run(const std::vector<int>& portions, const EngineEvents& events) {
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
