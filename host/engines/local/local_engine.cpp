#include "engines/local/local_engine.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <deque>
#include <list>
#include <optional>
#include <stdexcept>
#include <utility>

#include "engines/local/batch_frames.h"
#include "engines/local/helper_threads.h"
#include "engines/local/local_decide.h"
#include "engines/local/worker_processes.h"
#include "engines/local/worker_stderr.h"
#include "sys/posix.h"
#include "sys/spawn.h"
#include "sys/stop_signals.h"

namespace tarq {

namespace {

using Clock = LocalClock;

constexpr int kMostSpawners = 8;
constexpr int kMostJudges = 8;
// An answer this short is checked at once: handing it to a judge thread
// would cost more than the check.
constexpr std::size_t kMostBytesJudgedOnTheLoop = 4096;
constexpr std::size_t kMostBytesRead = 1 << 20;

// An attempt as it runs in a slot, for its row in the attempts log.
struct AttemptRun {
  Attempt attempt;
  int slot;
  Clock::time_point began;
  std::chrono::system_clock::time_point began_at;
};

// An instant on both clocks: the frames of one read of a pipe came together.
struct Instant {
  Clock::time_point steady = Clock::now();
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();
};

AttemptRun attempt_begins(Attempt a, int slot, const Instant& at = {}) {
  return AttemptRun{std::move(a), slot, at.steady, at.wall};
}

// A process for a slot: a long-lived worker (no attempt, its stdin kept
// open), or one for a single attempt, whose text goes on its stdin.
struct StartRequest {
  int slot;
  const std::vector<std::string>* argv;
  std::optional<AttemptRun> run;
  std::string text;
};

struct Started {
  StartedWorker process;
  std::optional<AttemptRun> run;
};

Started start(const StartRequest& r) {
  Started s{start_worker(*r.argv, r.slot, r.run ? &r.text : nullptr), r.run};
  if (s.run && s.process.error.empty()) {
    s.run->began = s.process.at;
    s.run->began_at = s.process.at_wall;
  }
  return s;
}

struct Judgement {
  AttemptRun run;
  double seconds;
  CheckedAnswer answer;
  std::string last_stderr_line;
  std::string refusal;  // "" when the answer is one to take
};

// Every pass over an answer's bytes is made here, off the loop's thread when the answer is long.
void judge_answer(const EngineEvents& events, Judgement& j) {
  if (j.answer.bytes.find('\0') != std::string::npos) {
    j.refusal = "wrote a NUL byte, which no answer text holds";
  } else {
    AnswerCheck check = events.check(j.run.attempt.number, j.answer.bytes);
    j.refusal = std::move(check.refusal);
    j.answer.checksum = check.checksum;
  }
  j.answer.lines = count_lines(j.answer.bytes);
}

double seconds_since(Clock::time_point t, Clock::time_point now = Clock::now()) {
  return std::chrono::duration<double>(now - t).count();
}

// "slot 1", "slot 2"...: made once, for the rows.
std::vector<std::string> slot_places(int jobs) {
  std::vector<std::string> places;
  for (int slot = 1; slot <= jobs; ++slot) places.push_back(attempt_place_local(slot));
  return places;
}

struct Worker {
  int slot;
  pid_t pid;
  Fd pidfd, in, out, err;
  bool long_lived = false;
  std::optional<BatchFrameReader> frames;  // long-lived: its stdout
  std::optional<AttemptRun> run;  // the attempt under way; none: a long-lived worker waiting
  std::deque<Attempt> queued;     // long-lived: lines sent behind the one under way
  std::optional<Clock::time_point> deadline;
  std::string answer;  // one process a portion: its stdout
  WorkerStderr stderr_text;
  // Set when the engine killed it for a fault of its own: the attempt's failure.
  std::string stopped_because;
  std::optional<AttemptEnd> stopped_end;
  bool killed = false;
  bool slot_freed = false;  // its slot is another worker's already
};

// How an attempt failed, for its row and for the run's failure.
struct Failure {
  std::string why;
  AttemptEnd end;
};

// The attempt of an ended worker that gave no frame for it (long-lived),
// or whose whole stdout is its answer; none when the answer is to be judged.
std::optional<Failure> failure_of(Worker& w, int status) {
  if (!w.stopped_because.empty()) return Failure{w.stopped_because, *w.stopped_end};
  if (w.long_lived) {
    if (!w.frames->finish()) {
      std::string why = "wrote a bad frame: " + w.frames->error_message();
      return Failure{why, AttemptEnd::refused(why)};
    }
    const char* lost = "ended before answering its portion";
    if (ended_well(status)) return Failure{lost, AttemptEnd::lost(lost)};
  }
  if (!ended_well(status)) return Failure{describe_wait_status(status), AttemptEnd::of_wait_status(status)};
  return std::nullopt;
}

// The answers of ended attempts: judged on the loop or beside it, then
// taken by the sink, and every attempt's row reported.
class Answers {
 public:
  // stop: what the pool does when the decide step stops the run.
  Answers(const LocalEngineSettings& settings, const EngineEvents& events, LocalDecide& decide, int announce_fd,
          std::function<void()> stop)
      : settings_(settings),
        events_(events),
        decide_(decide),
        stop_(std::move(stop)),
        // The check reads every line of every answer: on the loop's thread it
        // would hold back the reading of the workers' pipes.
        judges_("tarq-check", std::min(settings.jobs, kMostJudges),
                [&events](Judgement& j) {
                  judge_answer(events, j);
                  return std::move(j);
                },
                announce_fd) {}

  void join() { judges_.join(); }
  bool judging() const { return judging_ > 0; }

  // An answer that came whole at `now`, on its way to the judges.
  void answered(const AttemptRun& run, std::string answer, std::string last_stderr_line,
                Clock::time_point now = Clock::now()) {
    Judgement j{run, seconds_since(run.began, now), CheckedAnswer{std::move(answer)}, std::move(last_stderr_line), ""};
    if (j.answer.bytes.size() <= kMostBytesJudgedOnTheLoop) {
      judge_answer(events_, j);
      take(j);
      return;
    }
    to_judge_.push_back(std::move(j));
    ++judging_;
  }

  // The answers of one wake-up go to the judges together.
  void flush() { judges_.request_all(to_judge_); }

  void take_judged() {
    for (Judgement& j : judges_.take_done()) {
      --judging_;
      take(j);
    }
  }

  // Returns whether the run is to stop now.
  bool failed(const AttemptRun& run, double seconds, Failure f, const std::string& last_stderr_line, long long bytes,
              long long lines) {
    FailureVerdict verdict =
        decide_.attempt_failed(run.attempt, run.slot, std::move(f.why), std::move(f.end), last_stderr_line, Clock::now());
    report(run, seconds, std::move(verdict.end), bytes, lines);
    if (!verdict.note.empty()) std::fprintf(stderr, "tarq-host: %s\n", verdict.note.c_str());
    if (verdict.stop) stop_();
    return verdict.stop;
  }

  void report(const AttemptRun& run, double seconds, AttemptEnd end, long long bytes, long long lines) {
    if (!events_.attempt_ended) return;
    AttemptRow row;
    row.portion = run.attempt.number;
    row.attempt = run.attempt.tries + 1;
    row.where = places_[static_cast<std::size_t>(run.slot - 1)];
    row.start = run.began_at;
    row.seconds = seconds;
    row.end = std::move(end);
    row.bytes = bytes;
    row.lines = lines;
    events_.attempt_ended(row);
  }

  // Buffers of answers not handed on (refused, stopped), kept for the next workers.
  std::string spare_answer() {
    if (spare_.empty()) return {};
    std::string s = std::move(spare_.back());
    spare_.pop_back();
    return s;
  }
  // A moved-from string keeps a capacity of its own (the small-string room),
  // so capacity alone does not tell a buffer worth keeping; and the pile
  // never holds more than the answers that can be under way at once.
  void recycle(std::string answer) {
    if (answer.capacity() <= std::string().capacity() || spare_.size() >= static_cast<std::size_t>(settings_.jobs))
      return;
    answer.clear();
    spare_.push_back(std::move(answer));
  }

 private:
  void take(Judgement& j) {
    long long bytes = static_cast<long long>(j.answer.bytes.size());
    long long lines = j.answer.lines;
    if (!j.refusal.empty()) {
      failed(j.run, j.seconds, Failure{j.refusal, AttemptEnd::refused(j.refusal)}, j.last_stderr_line, bytes, lines);
      recycle(std::move(j.answer.bytes));
      return;
    }
    AnswerTaken taken = events_.answer(j.run.attempt.number, j.run.slot, std::move(j.answer));
    decide_.answered(j.run.slot, j.run.attempt.number,
                     taken.end.kind == AttemptEnd::kHeld || taken.end.kind == AttemptEnd::kUnequal);
    report(j.run, j.seconds, std::move(taken.end), bytes, lines);
    if (!taken.stop_run.empty() && decide_.answer_stops_run(j.run.attempt.number, std::move(taken.stop_run), Clock::now()))
      stop_();
  }

  const LocalEngineSettings& settings_;
  const EngineEvents& events_;
  LocalDecide& decide_;
  std::function<void()> stop_;
  HelperThreads<Judgement, Judgement> judges_;
  std::vector<Judgement> to_judge_;
  int judging_ = 0;  // answers for the judges and not yet back
  std::vector<std::string> spare_;
  std::vector<std::string> places_ = slot_places(settings_.jobs);  // every row names its slot
};

// What passes through a worker's pipes: the lines sent ahead to a
// long-lived worker, its answers and its stderr read, and its kill for a
// fault of its own.
class WorkerPipes {
 public:
  WorkerPipes(const LocalEngineSettings& settings, const EngineEvents& events, LocalDecide& decide, Answers& answers)
      : settings_(settings), events_(events), decide_(decide), answers_(answers) {}

  // A long-lived worker is sent the lines ahead the decide step gives it,
  // as one write, and its input is closed once nothing is left.
  void feed(Worker& w, Clock::time_point now) {
    if (!w.in.open() || w.killed) return;
    int unanswered = static_cast<int>(w.queued.size()) + (w.run ? 1 : 0);
    std::string lines;
    for (Attempt& a : decide_.lines_for(w.slot, unanswered, now)) {
      std::size_t start = lines.size();
      lines += events_.text_of(a.number);
      if (lines.size() == start || lines.back() != '\n') lines += '\n';
      if (w.run)
        w.queued.push_back(std::move(a));
      else
        begin_next(w, std::move(a));
    }
    if (!lines.empty()) send(w, lines);
    if (!w.run && decide_.input_done()) w.in.reset();  // the worker ends at the end of its input
  }

  void kill_worker(Worker& w, int signal) {
    kill(-w.pid, signal);
    if (signal == SIGKILL) w.killed = true;
  }

  void stop_for_fault(Worker& w, std::string why, AttemptEnd end) {
    if (w.stopped_because.empty()) {
      w.stopped_because = std::move(why);
      w.stopped_end = std::move(end);
    }
    kill_worker(w, SIGKILL);
  }

  // Returns false when its pipe has nothing more to give now.
  bool read_answer(Worker& w) {
    char* buf = buffer_.data();
    ssize_t n = read(w.out.get(), buf, buffer_.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return errno == EINTR;
    if (n <= 0) {
      w.out.reset();
      return false;
    }
    if (w.long_lived) {
      take_frames(w, std::string_view(buf, static_cast<std::size_t>(n)));
      return w.out.open();
    }
    std::size_t bound = settings_.max_answer_bytes;
    if (bound > 0 && w.answer.size() + static_cast<std::size_t>(n) > bound) {
      stop_for_fault(w, bound_fault(), AttemptEnd::refused(bound_fault()));
      w.out.reset();
      return false;
    }
    w.answer.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  bool read_stderr(Worker& w) {
    bool more = w.stderr_text.read(w.err.get(), events_.stderr_line);
    if (w.stderr_text.eof()) w.err.reset();
    return more;
  }

  // Reads what its pipes hold once the worker has ended.
  void drain(Worker& w) {
    while (w.out.open() && read_answer(w)) {
    }
    while (w.err.open() && read_stderr(w)) {
    }
    w.stderr_text.end(events_.stderr_line);
  }

 private:
  void send(Worker& w, const std::string& lines) {
    // The worker holds at most a few lines unanswered, far less than its
    // pipe takes: a write that does not go whole means it does not read.
    ssize_t n = write(w.in.get(), lines.data(), lines.size());
    if (n < 0 && errno == EPIPE) return;  // it has ended: its pidfd tells how
    if (n != static_cast<ssize_t>(lines.size()))
      stop_for_fault(w, "does not read its portion texts", AttemptEnd::lost("does not read its portion texts"));
  }

  // A long-lived worker's attempt begins when it has answered the one before.
  void begin_next(Worker& w, Attempt a, const Instant& at = {}) {
    w.run = attempt_begins(std::move(a), w.slot, at);
    w.stderr_text.attempt_of(w.run->attempt.number);
    w.deadline = decide_.attempt_deadline(w.run->began);
  }

  std::string bound_fault() const {
    return "wrote more than " + std::to_string(settings_.max_answer_bytes) +
           " bytes, more than any answer of this portion can hold";
  }

  void take_frames(Worker& w, std::string_view bytes) {
    std::vector<BatchFrame> frames;
    bool whole = w.frames->feed(bytes, frames);
    // One reading of the clocks for the frames of one read, none without a frame.
    Instant read_at = frames.empty() ? Instant{{}, {}} : Instant{};
    for (BatchFrame& f : frames) {
      if (!w.run) return bad_frame(w, "frame for line " + std::to_string(f.seq) + " before that line was sent");
      if (f.refused) return bad_frame(w, "refused its portion text: " + f.body);
      AttemptRun run = std::move(*w.run);
      w.run.reset();
      w.deadline.reset();
      w.stderr_text.end_attempt(events_.stderr_line);
      if (!w.queued.empty()) {
        begin_next(w, std::move(w.queued.front()), read_at);
        w.queued.pop_front();
      }
      answers_.answered(run, std::move(f.body), w.stderr_text.take_last_line(), read_at.steady);
    }
    if (!whole) bad_frame(w, w.frames->error_message());
  }

  void bad_frame(Worker& w, const std::string& what) {
    std::string why = "wrote a bad frame: " + what;
    stop_for_fault(w, why, AttemptEnd::refused(why));
    w.out.reset();
  }

  const LocalEngineSettings& settings_;
  const EngineEvents& events_;
  LocalDecide& decide_;
  Answers& answers_;
  // As much as a worker's stdout pipe holds, so that one read a wake-up takes it all.
  std::vector<char> buffer_ = std::vector<char>(kMostBytesRead);
};

// The effects of the local engine: workers started, fed, read, killed and
// reaped as the decide step says.
class Pool {
 public:
  Pool(const LocalEngineSettings& settings, const EngineEvents& events, PortionSource& portions)
      : settings_(settings),
        events_(events),
        decide_(LocalRules{settings.jobs, settings.retries, settings.long_lived, settings.timeout_seconds}, portions),
        announce_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        // Starting workers off the loop's thread, so that one slow start holds
        // back no other. A worker's PR_SET_PDEATHSIG fires when the thread
        // that started it ends: these threads live until every worker is
        // reaped. One job at a time starts its workers on the loop's own
        // thread, where no start can hold back another, and spares two
        // thread wake-ups a portion.
        spawners_("tarq-start", settings.jobs == 1 ? 0 : std::min(settings.jobs, kMostSpawners), start, announce_.get()),
        answers_(settings, events, decide_, announce_.get(), [this] { stop_workers(); }),
        pipes_(settings, events, decide_, answers_) {
    if (!announce_.open()) fail("cannot make an eventfd", errno);
  }

  // Whatever still runs when run() ends early (a callback threw) is killed and reaped.
  ~Pool() {
    answers_.join();
    spawners_.join();
    for (Started& s : spawners_.take_done())
      if (s.process.error.empty()) adopt(std::move(s));
    for (Worker& w : running_) {
      kill(-w.pid, SIGKILL);
      forget_live_group(w.pid);
      wait_child(w.pid);
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  EngineOutcome run() {
    for (;;) {
      dispatch();
      if (running_.empty() && !answers_.judging() && decide_.over()) break;
      wait_for_events();
      if (events_.tick) events_.tick();
    }
    if (!start_error_.empty()) throw std::runtime_error(start_error_);
    return decide_.outcome();
  }

 private:
  void dispatch() {
    Clock::time_point now = Clock::now();
    if (settings_.long_lived)
      for (Worker& w : running_) pipes_.feed(w, now);
    std::vector<StartRequest> requests;
    for (StartOrder& order : decide_.starts(now)) {
      const std::vector<std::string>* argv = &settings_.command_for(order.slot);
      if (!order.attempt) {
        requests.push_back(StartRequest{order.slot, argv, std::nullopt, ""});
        continue;
      }
      std::string text = events_.text_of(order.attempt->number);
      requests.push_back(
          StartRequest{order.slot, argv, attempt_begins(std::move(*order.attempt), order.slot), std::move(text)});
    }
    spawners_.request_all(requests);
  }

  void wait_for_events() {
    std::vector<pollfd> fds;
    std::vector<std::pair<Worker*, int>> owners;  // per pollfd: its worker and which of its fds
    fds.push_back({announce_.get(), POLLIN, 0});
    fds.push_back({decide_.stopping() ? -1 : stop_signal_fd(), POLLIN, 0});  // poll skips a negative fd
    for (Worker& w : running_) {
      for (int which = 0; which < 3; ++which) {
        const Fd& fd = which == 0 ? w.out : which == 1 ? w.err : w.pidfd;
        if (!fd.open()) continue;
        fds.push_back({fd.get(), POLLIN, 0});
        owners.emplace_back(&w, which);
      }
    }
    if (poll(fds.data(), fds.size(), wait_milliseconds(Clock::now(), next_due())) < 0) {
      if (errno == EINTR) return;
      fail("poll", errno);
    }
    take_worker_events(fds, owners);
    if (fds[0].revents != 0) {
      take_started();
      answers_.take_judged();
    }
    if (fds[1].revents != 0 && decide_.interrupted(stop_signal(), Clock::now())) stop_workers();
    enforce_deadlines();
    answers_.flush();
  }

  static constexpr std::size_t kFirstWorkerFd = 2;

  void take_worker_events(const std::vector<pollfd>& fds, const std::vector<std::pair<Worker*, int>>& owners) {
    std::vector<Worker*> ended;
    for (std::size_t i = kFirstWorkerFd; i < fds.size(); ++i) {
      auto [w, which] = owners[i - kFirstWorkerFd];
      if (fds[i].revents != 0 && which == 2) ended.push_back(w);
    }
    for (Worker* w : ended) start_in_place_of(*w);
    for (std::size_t i = kFirstWorkerFd; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto [w, which] = owners[i - kFirstWorkerFd];
      if (which == 0) pipes_.read_answer(*w);
      else if (which == 1) pipes_.read_stderr(*w);
    }
    for (Worker* w : ended) finish(*w);
  }

  std::optional<Clock::time_point> next_due() const {
    std::optional<Clock::time_point> due = decide_.next_due(Clock::now());
    for (const Worker& w : running_)
      if (w.run && w.deadline && !w.killed && (!due || *w.deadline < *due)) due = w.deadline;
    return due;
  }

  void take_started() {
    std::uint64_t count;
    ssize_t ignored = read(announce_.get(), &count, sizeof count);
    (void)ignored;
    for (Started& s : spawners_.take_done()) {
      decide_.started();
      if (!s.process.error.empty()) {
        if (start_error_.empty()) start_error_ = s.process.error;
        decide_.slot_free(s.process.slot);
        if (s.run) answers_.report(*s.run, seconds_since(s.run->began), AttemptEnd::stopped(), 0, 0);
        if (decide_.start_failed(Clock::now())) stop_workers();
        continue;
      }
      Worker& w = adopt(std::move(s));
      if (decide_.stopping()) pipes_.kill_worker(w, stop_deadline_passed_ ? SIGKILL : SIGTERM);
    }
  }

  Worker& adopt(Started s) {
    Worker& w = running_.emplace_back();
    w.slot = s.process.slot;
    w.pid = s.process.pid;
    w.pidfd = std::move(s.process.pidfd);
    w.in = std::move(s.process.in);
    w.out = std::move(s.process.out);
    w.err = std::move(s.process.err);
    w.run = std::move(s.run);
    w.long_lived = !w.run;
    if (w.long_lived) {
      w.frames.emplace(settings_.max_answer_bytes > 0 ? settings_.max_answer_bytes : SIZE_MAX);
    } else {
      w.stderr_text.attempt_of(w.run->attempt.number);
      w.answer = answers_.spare_answer();
      w.deadline = decide_.attempt_deadline(s.process.at);
    }
    return w;
  }

  // A worker a portion frees its slot as it ends: the next one starts before
  // this one's pipes are read dry, it is reaped and its answer judged, which
  // took a tenth of the time a slot spends on a portion of cube size 100.
  // A long-lived worker that ends has failed: its slot waits for finish().
  void start_in_place_of(Worker& w) {
    if (w.long_lived) return;
    w.slot_freed = true;
    decide_.slot_free(w.slot);
    dispatch();
  }

  void finish(Worker& w) {
    // The worker is a zombie, so its group id cannot be reused yet: anything
    // it left running in its group goes with it, before its pipes are read dry.
    kill(-w.pid, SIGKILL);
    pipes_.drain(w);
    if (w.run) w.stderr_text.end_attempt(events_.stderr_line);
    forget_live_group(w.pid);
    int status = wait_child(w.pid);
    std::list<Worker> ended;
    ended.splice(ended.begin(), running_, std::find_if(running_.begin(), running_.end(), [&](const Worker& r) { return &r == &w; }));
    Worker& e = ended.front();
    if (!e.slot_freed) decide_.slot_free(e.slot);
    // Lines it was sent behind the failed one were never begun: they go back untried.
    decide_.untried(e.queued);
    if (e.run) judge(e, status);
    answers_.recycle(std::move(e.answer));
  }

  void judge(Worker& e, int status) {
    const AttemptRun& run = *e.run;
    long long bytes = static_cast<long long>(e.answer.size());
    if (decide_.stopping() && e.stopped_because.empty()) {
      answers_.report(run, seconds_since(run.began), AttemptEnd::stopped(), bytes, count_lines(e.answer));
      return;
    }
    if (!e.slot_freed) dispatch();  // the next worker starts while this answer is judged
    std::optional<Failure> failure = failure_of(e, status);
    if (!failure) return answers_.answered(run, std::move(e.answer), e.stderr_text.take_last_line());
    if (e.long_lived) bytes = 0;
    answers_.failed(run, seconds_since(run.began), std::move(*failure), e.stderr_text.take_last_line(), bytes,
                    e.long_lived ? 0 : count_lines(e.answer));
  }

  // The decide step stopped the run: what is still to start is not, and
  // what runs is asked to end.
  void stop_workers() {
    decide_.cancelled(spawners_.cancel_waiting());
    for (Worker& w : running_)
      if (!w.killed) pipes_.kill_worker(w, SIGTERM);
  }

  void enforce_deadlines() {
    Clock::time_point now = Clock::now();
    for (Worker& w : running_)
      if (w.run && w.deadline && !w.killed && now >= *w.deadline) {
        std::string why = "timed out after " + seconds_text(settings_.timeout_seconds) + " s";
        pipes_.stop_for_fault(w, why, AttemptEnd::timeout(settings_.timeout_seconds));
      }
    if (decide_.stop_deadline_passed(now)) {
      stop_deadline_passed_ = true;
      for (Worker& w : running_)
        if (!w.killed) pipes_.kill_worker(w, SIGKILL);
    }
  }

  const LocalEngineSettings& settings_;
  const EngineEvents& events_;
  LocalDecide decide_;
  Fd announce_;
  HelperThreads<StartRequest, Started> spawners_;
  Answers answers_;
  WorkerPipes pipes_;
  std::list<Worker> running_;
  bool stop_deadline_passed_ = false;
  std::string start_error_;
};

}  // namespace

const std::vector<std::string>& LocalEngineSettings::command_for(int slot) const {
  std::size_t at = static_cast<std::size_t>(slot - 1);
  return at < slot_commands.size() ? slot_commands[at] : worker_command;
}

LocalEngine::LocalEngine(LocalEngineSettings settings) : settings_(std::move(settings)) {}

EngineOutcome LocalEngine::run(PortionSource& portions, const EngineEvents& events) {
  kill_workers_at_exit();
  Pool pool(settings_, events, portions);
  return pool.run();
}

}  // namespace tarq
