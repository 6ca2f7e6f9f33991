// `tarq-host run`: the portions of a task on the chosen engine, each answer
// checked and recorded as it comes, resumable from the journal.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/attempts_log.h"
#include "store/result_check.h"
#include "commands/commands.h"
#include "commands/engines.h"
#include "task/estimate.h"
#include "results/plot.h"
#include "run/intake.h"
#include "run/progress.h"
#include "run/recorder.h"
#include "sys/shell_words.h"
#include "sys/spawn.h"
#include "sys/srv_library.h"
#include "sys/stop_signals.h"
#include "run/verifier.h"
#include "text/wording.h"
#include "store/task_folders.h"
#include "store/work_folder.h"

namespace tarq {

namespace fs = std::filesystem;

namespace {

// The worker's argv, its program found and executable before anything is set up.
std::vector<std::string> worker_of(const Options& o) {
  std::vector<std::string> command = o.worker_command;
  if (command.empty()) command = {own_batch_worker().string()};
  // Workers start in the work folder: a program named by a relative path is the user's, from here.
  if (command[0].find('/') != std::string::npos) command[0] = fs::absolute(command[0]).string();
  std::string program = find_program(command[0]);
  if (program.empty())
    throw std::runtime_error("cannot find the worker " + command[0] +
                             (command[0].find('/') != std::string::npos ? ": no executable file there" : " in PATH") +
                             (o.worker_command.empty() ? " (give --worker-command)" : ""));
  command[0] = program;
  return command;
}

// The task and options of this run as they resume it from any folder: --resume for
// --fresh, the paths it was given absolute (from the folder it started in,
// so before the session enters the work folder) and the work folder last.
std::uint64_t random_seed() {
  std::random_device device;
  return std::uint64_t{device()} << 32 | device();
}

// verify_seed: the seed of this run's spot checks, so that a resume samples as it did.
std::vector<std::string> resuming_options(const Options& o, const std::string& task, std::uint64_t verify_seed) {
  std::vector<std::string> words = {"--resume", task};
  for (auto [option, value] : o.given) {
    if (option == "--resume" || option == "--fresh" || option == "--workdir") continue;
    if (option == "--library" || option == "--plot" || option == "--output" || option == "-o")
      value = fs::absolute(value).lexically_normal().string();
    // A program named by a path; kept as given where its folder has a blank, which the option would split.
    if (option == "--worker-command" && o.worker_command[0].find('/') != std::string::npos) {
      std::string program = fs::absolute(o.worker_command[0]).lexically_normal().string();
      if (program.find_first_of(" \t") == std::string::npos) {
        value = program;
        for (std::size_t i = 1; i < o.worker_command.size(); ++i) value += " " + o.worker_command[i];
      }
    }
    words.push_back(option);
    if (option_takes_value(option)) words.push_back(value);
  }
  if (o.verify > 0 && !o.verify_seed) words.insert(words.end(), {"--verify-seed", std::to_string(verify_seed)});
  return words;
}

std::string resume_command(const Options& o, const std::vector<std::string>& options, const Session& session) {
  std::vector<std::string> words = {own_path(), o.command};
  words.insert(words.end(), options.begin(), options.end());
  words.insert(words.end(), {"--workdir", session.workdir()});
  return shell_command(words);
}

// The root lines of the first `bytes` of a result: one a line break. A
// result of no bytes may be missing, as where the answers kept are empty.
long long lines_in(const std::string& path, long long bytes) {
  if (bytes == 0) return 0;
  std::string what = "cannot read the result file " + path;
  Fd fd = open_regular(path, O_RDONLY);
  if (!fd.open()) fail(what);
  long long lines = 0;
  std::vector<char> block(1 << 20);
  while (bytes > 0) {
    if (stop_signal() != 0) throw Interrupted(stop_signal());  // a result of gigabytes takes a while
    std::size_t want = static_cast<std::size_t>(std::min<long long>(bytes, static_cast<long long>(block.size())));
    std::size_t n = read_some(fd, block.data(), want, what);
    if (n == 0) fail(what, EIO);
    lines += std::count(block.data(), block.data() + n, '\n');
    bytes -= static_cast<long long>(n);
  }
  return lines;
}

std::string signal_name(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

// Which task a run is of and where it goes.
struct RunPlace {
  std::string task;
  std::string workdir;
};

// The runs under tarq-run/ that are not finished and that no host runs now.
std::vector<RunPlace> unfinished_runs() {
  std::vector<RunPlace> found;
  for (const fs::path& work : run_folders(kRunsFolder)) {
    if (host_holding_lock(work / kLockName)) continue;
    WorkFolderState state = read_work_folder(work);
    TaskParams params;
    std::optional<GridCounts> grid = state.has_task ? task_grid(state.task, params) : std::nullopt;
    if (state.has_task && (!grid || state.entries < grid->maxPortionNumber))
      found.push_back({state.task, fs::absolute(work).string()});
  }
  return found;
}

// The task as given; on --resume without one, the journal's, of --workdir's
// folder or of the one unfinished run under tarq-run/; else the default task.
RunPlace place_of(const Options& o) {
  if (!o.positional.empty()) {
    check_task(o.positional[0]);
    return {o.positional[0], workdir_of(o, o.positional[0])};
  }
  if (o.journal != JournalMode::kResume) return {kDefaultTask, workdir_of(o, kDefaultTask)};
  if (!o.workdir.empty()) {
    JournalReader journal = read_journal(fs::path(o.workdir) / kJournalName);
    return {journal.has_task() ? journal.task() : kDefaultTask, o.workdir};
  }
  std::vector<RunPlace> unfinished = unfinished_runs();
  if (unfinished.empty()) return {kDefaultTask, default_workdir(kDefaultTask)};
  if (unfinished.size() == 1) return unfinished[0];
  std::string listed;
  for (const RunPlace& run : unfinished)
    listed += (listed.empty() ? "'" : "; '") + escaped_controls(run.task) + "' in " + run.workdir;
  throw UsageError("--resume without a TASK takes the one unfinished run under " + std::string(kRunsFolder) +
                   "/, and there are " + std::to_string(unfinished.size()) + ": " + listed +
                   "; give the TASK or --workdir of the one to resume");
}

// For `status`: how a run that ends before its task is done ended. Only
// a help: where even its room cannot be written, status says less.
void write_run_state(const std::string& how, const std::string& why) {
  try {
    write_run_state(kRunStateName, RunState{how, why});
  } catch (const std::runtime_error&) {
  }
}

// A stop before the library's set-up: the result and the journal are as they were.
// The picture of a whole result; 130 when a stop signal came before it was drawn.
int draw_picture(const std::string& result, const std::string& picture, const std::string& workdir) {
  std::fflush(stdout);
  try {
    if (stop_signal() != 0) throw Interrupted(stop_signal());
    plot_result(result, picture, {}, workdir);
  } catch (const Interrupted& stop) {
    std::fprintf(stderr, "tarq-host: interrupted by %s before the picture %s was drawn; the result is whole: %s\n",
                 signal_name(stop.signal()).c_str(), picture.c_str(), result.c_str());
    return 130;
  }
  std::printf("picture: %s\n", picture.c_str());
  return 0;
}

int interrupted_before_set_up() {
  std::fprintf(stderr, "tarq-host: interrupted by %s before anything was changed\n", signal_name(stop_signal()).c_str());
  return 130;
}

// A finished run's rerun, whose result was checked against the journal's
// checksums as it was read: bytes beyond the last answer were written after
// the run had finished, by no host, and go.
void say_all_recorded(Session& session) {
  long long total = session.total();
  std::string all = total == 1 ? "the 1 portion" : "all " + counted(total, "portion", "portions");
  if (session.unjournaled_bytes() == 0) {
    std::printf("tarq-host: %s recorded already\n", (all + (total == 1 ? " is" : " are")).c_str());
    return;
  }
  std::printf("tarq-host: the result file %s held %s beyond the answers of %s, written after the run had finished; "
              "cut off, the result is as journaled\n",
              session.result().c_str(), counted(session.unjournaled_bytes(), "byte", "bytes").c_str(), all.c_str());
  session.cut_unjournaled_bytes();
}

// The portions still to do of a run, from the estimate to the summary.
class PortionsRun {
 public:
  PortionsRun(const Options& o, SrvLibrary& srv, Session& session, RunEngine& engine, PortionSource& todo,
              std::vector<std::string> resuming, std::uint64_t verify_seed)
      : o_(o), srv_(srv), session_(session), engine_(engine), todo_(todo), resuming_(std::move(resuming)),
        verify_seed_(verify_seed), recorded_before_(session.journaled_count()) {}

  // The run's exit status.
  int run() {
    announce_estimate();
    // Nothing is changed yet: a stop asked for now ends the run as it is.
    if (stop_signal() != 0) return interrupted_before_set_up();
    journal_.emplace(session_.set_up());
    try {
      keep_room_for_run_state(kRunStateName);  // this run tells its own end
    } catch (const std::runtime_error&) {
      std::error_code ignored;
      fs::remove(kRunStateName, ignored);
    }
    RunStateAtExit library_exit(kRunStateName, {"failed", "the problem library ended the process with its own message"});
    // A failure from here on leaves a journal to resume from.
    try {
      return run_portions();
    } catch (const Interrupted& stop) {  // during a long read, before the engine ran
      std::string by = "by " + signal_name(stop.signal());
      stopped("interrupted " + by, "interrupted", by);
      return 130;
    } catch (const std::exception& e) {
      // Answers taken before the failure are recorded all the same, unless recording was what failed.
      if (recorder_) recorder_->drain();
      std::fprintf(stderr, "tarq-host: %s\n", e.what());
      stopped("stopped", "failed", e.what());
      return 1;
    }
  }

 private:
  void announce_estimate() const {
    ResultEstimate estimate = estimate_result(session_.task(), session_.grid());
    double share = static_cast<double>(todo_.left()) / static_cast<double>(session_.total());
    estimate = ResultEstimate{todo_.left(), estimate.root_lines * share, estimate.bytes * share};
    std::printf("tarq-host: %s\n", estimate_text(estimate).c_str());
    if (o_.space_check)
      if (std::string refusal = space_refusal(estimate.bytes, fs::path(session_.result()).parent_path()); !refusal.empty())
        throw UsageError(refusal);
    for (const std::string& line : time_estimate_lines(o_, session_.task(), session_.grid(), todo_.left(), estimate.bytes,
                                                       fs::path(session_.result()).parent_path().string()))
      std::printf("tarq-host: %s\n", line.c_str());
  }

  // The plan's line, and the verifier of a run that verifies, announced.
  std::optional<Verifier> announce_plan() {
    std::string plan = engine_.plan(static_cast<std::size_t>(todo_.left()), srv_.getPortionSizeGigaflop());
    std::printf("tarq-host: %lld of %s to run, cost estimate %g each, %s\n", todo_.left(),
                counted(session_.total(), "portion", "portions").c_str(), srv_.getPortionSizeGigaflop(), plan.c_str());
    std::optional<Verifier> verifier;
    if (o_.verify > 0) {
      verifier.emplace(o_.verify, verify_seed_, engine_.verify_places());
      std::printf("tarq-host: verifying %g%% of the portions on two %ss each, seed %llu (--verify-seed picks them again)\n",
                  o_.verify * 100, verifier->places().noun.c_str(), static_cast<unsigned long long>(verifier->seed()));
    }
    std::fflush(stdout);
    return verifier;
  }

  int run_portions() {
    // Attempts go on being numbered for the portions still to do; the others are not run again.
    AttemptsLog attempts(fs::absolute(kAttemptsLogName).string(),
                         [&](int n) { return n <= session_.total() && !session_.journaled(n); },
                         [] { return stop_signal() != 0; });
    if (attempts.stopped()) throw Interrupted(stop_signal());
    std::optional<Verifier> verifier = announce_plan();
    recorder_.emplace(srv_, *journal_, session_.result(), session_.result_size(), session_.stderr_log());
    long long roots_before = recorded_before_ > 0 ? lines_in(session_.result(), read_result_size(session_.result())) : 0;
    Progress progress(o_.quiet                      ? ProgressOutput::kNone
                      : isatty(STDERR_FILENO) == 1 ? ProgressOutput::kTerminal
                                                   : ProgressOutput::kLog,
                      session_.total(), session_.total() - todo_.left(), roots_before);
    Intake intake(srv_, *recorder_, attempts, progress, verifier ? &*verifier : nullptr, todo_);
    EngineOutcome outcome = engine_.run(todo_, intake.events());
    intake.finish();
    // A worker can reach the result (../tasks/tarq/result.dat): success is claimed only for what the journal vouches for.
    if (outcome.kind == EngineOutcome::kDone)
      if (std::string mismatch = result_mismatch(kJournalName, session_.result()); !mismatch.empty())
        throw std::runtime_error("the result file " + session_.result() + " is not as its journal names it, written to " +
                                 "by something other than this host: " + mismatch);
    if (recorder_->stderr_lines() > 0)
      std::fprintf(stderr, "tarq-host: workers wrote %s on stderr, kept in %s\n",
                   counted(recorder_->stderr_lines(), "line", "lines").c_str(), recorder_->stderr_log().c_str());
    for (const std::string& line : summary(verifier ? &*verifier : nullptr, intake.disagreements()))
      std::fprintf(outcome.kind == EngineOutcome::kDone ? stdout : stderr, "tarq-host: %s\n", line.c_str());
    if (outcome.kind != EngineOutcome::kDone) return ended_early(outcome, attempts);
    report_done(progress.seconds(), attempts);
    return 0;
  }

  std::vector<std::string> summary(const Verifier* verifier, const std::vector<std::string>& disagreements) const {
    std::vector<std::string> lines = engine_.summary();
    if (verifier == nullptr) return lines;
    lines.push_back("verified " + counted(verifier->verified(), "portion", "portions") + " (seed " +
                    std::to_string(verifier->seed()) + "), " +
                    (disagreements.empty() ? "no " + verifier->places().noun + " disagreed"
                                           : counted(static_cast<long long>(disagreements.size()), "disagreement",
                                                     "disagreements") + ":"));
    for (const std::string& d : disagreements) lines.push_back("  " + d);
    return lines;
  }

  int ended_early(const EngineOutcome& outcome, const AttemptsLog& attempts) {
    switch (outcome.kind) {
      case EngineOutcome::kDone:
        break;
      case EngineOutcome::kStopped:
        std::fprintf(stderr, "tarq-host: %s\n", outcome.failure.c_str());
        stopped("stopped", "failed", outcome.failure);
        return 1;
      case EngineOutcome::kPortionFailed:
        std::fprintf(stderr, "tarq-host: portion %d %s\n", outcome.portion, outcome.failure.c_str());
        std::fprintf(stderr, "tarq-host: %s failed; every attempt is in %s\n",
                     counted(attempts.failed(), "attempt", "attempts").c_str(), attempts.path().c_str());
        stopped("stopped", "failed", "portion " + std::to_string(outcome.portion) + " " + outcome.failure);
        return 1;
      case EngineOutcome::kInterrupted:
        stopped("interrupted by " + signal_name(outcome.signal), "interrupted", "by " + signal_name(outcome.signal));
        return 130;
    }
    return 0;
  }

  void report_done(double seconds, const AttemptsLog& attempts) const {
    std::printf("tarq-host: %s, %s, %.2f s, %.1f portions/s\n",
                counted(recorder_->portions(), "portion", "portions").c_str(),
                counted(recorder_->root_lines(), "root line", "root lines").c_str(), seconds,
                seconds > 0 ? static_cast<double>(recorder_->portions()) / seconds : 0.0);
    std::printf("result: %s\n", session_.result().c_str());
    std::string retried = attempts.failed() == 0 ? "none failed"
                          : counted(attempts.failed(), "attempt", "attempts") +
                                (attempts.failed() == 1 ? " failed and was retried" : " failed and were retried");
    std::printf("attempts: %s (%s)\n", attempts.path().c_str(), retried.c_str());
  }

  // how: what the user is told; state and why: what status will say.
  void stopped(const std::string& how, const std::string& state, const std::string& why) const {
    write_run_state(state, why);
    long long recorded = recorded_before_ + (recorder_ ? recorder_->portions() : 0);
    std::fprintf(stderr, "tarq-host: %s; %lld of %s recorded in %s; resume with: %s\n", how.c_str(), recorded,
                 counted(session_.total(), "portion", "portions").c_str(), session_.result().c_str(),
                 resume_command(o_, resuming_, session_).c_str());
  }

  const Options& o_;
  SrvLibrary& srv_;
  Session& session_;
  RunEngine& engine_;
  PortionSource& todo_;
  std::vector<std::string> resuming_;
  std::uint64_t verify_seed_;
  long long recorded_before_;
  std::optional<JournalWriter> journal_;
  std::optional<Recorder> recorder_;  // ends before the journal it writes
};

}  // namespace

std::string commands::run_workdir(const Options& o) { return place_of(o).workdir; }

int commands::run(const Options& o) {
  if (o.positional.size() > 1) throw UsageError("one TASK only; put it in quotes");
  RunPlace place = place_of(o);
  const std::string& task = place.task;
  check_task(task);
  if (o.dry_run) return dry_run(o, task, place.workdir);
  catch_stop_signals();
  std::vector<std::string> worker = worker_of(o);
  std::uint64_t verify_seed = o.verify_seed ? *o.verify_seed : o.verify > 0 ? random_seed() : 0;
  std::vector<std::string> resuming = resuming_options(o, task, verify_seed);
  check_engine_machine(o);
  if (!o.plot.empty() && find_program("gnuplot").empty())
    throw std::runtime_error("--plot needs gnuplot, which is not installed (Debian: apt-get install gnuplot-nox)");
  SrvLibrary srv(library_of(o.library));
  // The picture's place is the user's, not the work folder's.
  fs::path picture = o.plot.empty() ? fs::path() : fs::absolute(o.plot);
  Session session(srv, task, place.workdir, o.journal);
  if (!picture.empty()) check_picture_target(session.result(), picture);
  check_run_output(o, session.result(), session.workdir());
  if (session.stopped()) return interrupted_before_set_up();
  PortionSource todo = session.remaining();
  std::unique_ptr<RunEngine> engine;
  std::vector<std::string> leftovers;
  if (todo.left() > 0)
    engine = make_engine(o, worker, session.task());
  else
    leftovers = end_engine_leftovers(o, worker);
  if (stop_signal() != 0) return interrupted_before_set_up();

  if (todo.left() == 0) {
    say_all_recorded(session);
    for (const std::string& line : leftovers) std::printf("tarq-host: %s\n", line.c_str());
    std::printf("result: %s\n", session.result().c_str());
  } else if (int status = PortionsRun(o, srv, session, *engine, todo, resuming, verify_seed).run(); status != 0) {
    return status;
  }
  if (!picture.empty() && draw_picture(session.result(), picture, session.workdir()) != 0) return 130;
  write_run_output(o, session.result(), session.workdir());
  return 0;
}

}  // namespace tarq
