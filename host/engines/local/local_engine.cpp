#include "engines/local/local_engine.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <optional>
#include <stdexcept>
#include <utility>

#include "engines/local/batch_frames.h"
#include "engines/local/helper_threads.h"
#include "sys/posix.h"
#include "sys/spawn.h"
#include "sys/stop_signals.h"
#include "engines/local/worker_processes.h"
#include "text/wording.h"

namespace tarq {

namespace {

using Clock = std::chrono::steady_clock;

// Workers still running get SIGTERM at once, then share this one deadline
// before SIGKILL.
constexpr std::chrono::seconds kStopDeadline{2};
constexpr int kMostSpawners = 8;
constexpr int kMostJudges = 8;
// What a worker's stderr may cost the host per attempt.
constexpr std::size_t kStderrLineCut = 1000;
constexpr std::size_t kStderrBytesPerAttempt = 64 * 1024;
// Lines a long-lived worker is sent ahead, so that it never waits for the
// host between portions: while much is left, up to the most, a few in each
// write, so that one write and one wake-up of the worker serve several short
// portions; near the end the fewest, so that no worker holds portions that
// idle ones could run.
constexpr int kFewestLinesAhead = 2;
constexpr int kMostLinesAhead = 8;
// An answer this short is checked at once: handing it to a judge thread
// would cost more than the check.
constexpr std::size_t kMostBytesJudgedOnTheLoop = 4096;


struct Attempt {
  int number;
  int tries;  // attempts made before this one
  // Slots whose answer is kept to compare: a retry goes to none of them.
  std::vector<int> excluded_slots;

  bool may_run_on(int slot) const {
    return std::find(excluded_slots.begin(), excluded_slots.end(), slot) == excluded_slots.end();
  }
};

// An attempt as it runs in a slot, for its row in the attempts log.
struct AttemptRun {
  Attempt attempt;
  int slot;
  Clock::time_point began;
  std::chrono::system_clock::time_point began_at;
};

AttemptRun attempt_begins(Attempt a, int slot) {
  return AttemptRun{a, slot, Clock::now(), std::chrono::system_clock::now()};
}

// A process for a slot: a long-lived worker (no attempt, its stdin kept
// open), or one for a single attempt, whose text goes on its stdin.
struct StartRequest {
  int slot;
  std::optional<AttemptRun> run;
  std::string text;
};

struct Started {
  StartedWorker process;
  std::optional<AttemptRun> run;
};

Started start(const std::vector<std::string>& argv, const StartRequest& r) {
  Started s{start_worker(argv, r.slot, r.run ? &r.text : nullptr), r.run};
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
  int stderr_portion = 0;   // whose attempt its stderr is put down to
  std::string stderr_line;  // the line being read, cut at kStderrLineCut
  bool stderr_line_cut = false;
  std::string last_stderr_line;
  std::size_t stderr_bytes = 0;
  long long stderr_lines_dropped = 0;
  // Set when the engine killed it for a fault of its own: the attempt's failure.
  std::string stopped_because;
  std::optional<AttemptEnd> stopped_end;
  bool killed = false;
  bool slot_freed = false;  // its slot is another worker's already
};

class Pool {
 public:
  Pool(const LocalEngineSettings& settings, const EngineEvents& events)
      : settings_(settings),
        events_(events),
        announce_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        // Starting workers off the loop's thread, so that one slow start holds
        // back no other. A worker's PR_SET_PDEATHSIG fires when the thread
        // that started it ends: these threads live until every worker is
        // reaped. One job at a time starts its workers on the loop's own
        // thread, where no start can hold back another, and spares two
        // thread wake-ups a portion.
        spawners_(settings.jobs == 1 ? 0 : std::min(settings.jobs, kMostSpawners),
                  [&settings](StartRequest& r) { return start(settings.worker_command, r); }, announce_.get()),
        // The check reads every line of every answer: on the loop's thread it
        // would hold back the reading of the workers' pipes.
        judges_(std::min(settings.jobs, kMostJudges),
                [&events](Judgement& j) {
                  judge_answer(events, j);
                  return std::move(j);
                },
                announce_.get()) {
    if (!announce_.open()) fail("cannot make an eventfd", errno);
    for (int slot = settings.jobs; slot >= 1; --slot) free_slots_.push_back(slot);
  }

  // Whatever still runs when run() ends early (a callback threw) is killed and reaped.
  ~Pool() {
    judges_.join();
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

  EngineOutcome run(PortionSource& portions) {
    source_ = &portions;
    for (;;) {
      dispatch();
      if (running_.empty() && in_flight_ == 0 && judging_ == 0 && (stopping_ || nothing_pending())) break;
      wait_for_events();
      if (events_.tick) events_.tick();
    }
    if (!start_error_.empty()) throw std::runtime_error(start_error_);
    return outcome_;
  }

 private:
  bool long_lived() const { return settings_.long_lived; }

  void dispatch() {
    if (stopping_) return;
    if (long_lived()) {
      for (Worker& w : running_) {
        if (!w.in.open() || w.killed) continue;
        int ahead = lines_ahead();
        int unanswered = static_cast<int>(w.queued.size()) + (w.run ? 1 : 0);
        if (unanswered <= ahead / 2) {
          std::string lines;
          for (; unanswered < ahead; ++unanswered) {
            std::optional<Attempt> a = next_attempt(w.slot);
            if (!a) break;
            add_line(w, *a, lines);
          }
          if (!lines.empty()) send(w, lines);
        }
        if (!w.run && nothing_pending()) w.in.reset();  // the worker ends at the end of its input
      }
      // A fresh worker for each portion no waiting one will take: those
      // still waiting were offered nothing, and a portion put back for
      // another slot goes to a slot it may run on.
      while (work_left() > in_flight_) {
        std::optional<int> slot = take_free_slot_offered();
        if (!slot) break;
        spawners_.request(StartRequest{*slot, std::nullopt, ""});
        ++in_flight_;
      }
      return;
    }
    while (std::optional<int> slot = take_free_slot_offered()) {
      std::optional<Attempt> a = next_attempt(*slot);
      spawners_.request(StartRequest{*slot, attempt_begins(*a, *slot), events_.text_of(a->number)});
      ++in_flight_;
    }
  }

  // The lowest free slot with something to run, taken.
  std::optional<int> take_free_slot_offered() {
    for (auto s = free_slots_.rbegin(); s != free_slots_.rend(); ++s) {
      if (!pending_offers(*s) && !source_->offers(*s)) continue;
      int slot = *s;
      free_slots_.erase(std::next(s).base());
      return slot;
    }
    return std::nullopt;
  }

  long long work_left() const { return static_cast<long long>(pending_.size()) + source_->left(); }

  bool pending_offers(int slot) const {
    return std::any_of(pending_.begin(), pending_.end(), [&](const Attempt& a) { return a.may_run_on(slot); });
  }

  // A retry first, then a portion not yet tried.
  std::optional<Attempt> next_attempt(int slot) {
    for (auto a = pending_.begin(); a != pending_.end(); ++a) {
      if (!a->may_run_on(slot)) continue;
      Attempt retry = std::move(*a);
      pending_.erase(a);
      return retry;
    }
    if (std::optional<PortionSource::Handed> n = source_->next(slot)) return Attempt{n->portion, 0, std::move(n->excluded_slots)};
    return std::nullopt;
  }
  bool nothing_pending() const { return work_left() == 0; }

  int lines_ahead() const {
    return static_cast<int>(std::clamp<long long>(work_left() / settings_.jobs, kFewestLinesAhead, kMostLinesAhead));
  }

  // The portion's text as one line of those for a long-lived worker's stdin.
  void add_line(Worker& w, Attempt a, std::string& lines) {
    std::size_t start = lines.size();
    lines += events_.text_of(a.number);
    if (lines.size() == start || lines.back() != '\n') lines += '\n';
    if (w.run)
      w.queued.push_back(a);
    else
      begin_next(w, a);
  }

  void send(Worker& w, const std::string& lines) {
    // The worker holds at most kMostLinesAhead lines unanswered, far less than
    // its pipe takes: a write that does not go whole means it does not read.
    ssize_t n = write(w.in.get(), lines.data(), lines.size());
    if (n < 0 && errno == EPIPE) return;  // it has ended: its pidfd tells how
    if (n != static_cast<ssize_t>(lines.size()))
      stop_for_fault(w, "does not read its portion texts", AttemptEnd::lost("does not read its portion texts"));
  }

  // A long-lived worker's attempt begins when it has answered the one before.
  void begin_next(Worker& w, Attempt a) {
    w.run = attempt_begins(a, w.slot);
    w.stderr_portion = a.number;
    if (settings_.timeout_seconds > 0)
      w.deadline = w.run->began + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(settings_.timeout_seconds));
  }

  void wait_for_events() {
    std::vector<pollfd> fds;
    std::vector<std::pair<Worker*, int>> owners;  // per pollfd: its worker and which of its fds
    fds.push_back({announce_.get(), POLLIN, 0});
    fds.push_back({stopping_ ? -1 : stop_signal_fd(), POLLIN, 0});  // poll skips a negative fd
    constexpr std::size_t first_worker_fd = 2;
    for (Worker& w : running_) {
      for (int which = 0; which < 3; ++which) {
        const Fd& fd = which == 0 ? w.out : which == 1 ? w.err : w.pidfd;
        if (!fd.open()) continue;
        fds.push_back({fd.get(), POLLIN, 0});
        owners.emplace_back(&w, which);
      }
    }
    if (poll(fds.data(), fds.size(), poll_timeout_ms()) < 0) {
      if (errno == EINTR) return;
      fail("poll", errno);
    }

    std::vector<Worker*> ended;
    for (std::size_t i = first_worker_fd; i < fds.size(); ++i) {
      auto [w, which] = owners[i - first_worker_fd];
      if (fds[i].revents != 0 && which == 2) ended.push_back(w);
    }
    for (Worker* w : ended) start_in_place_of(*w);
    for (std::size_t i = first_worker_fd; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto [w, which] = owners[i - first_worker_fd];
      if (which == 0) read_answer(*w);
      else if (which == 1) read_stderr(*w);
    }
    for (Worker* w : ended) finish(*w);
    if (fds[0].revents != 0) {
      take_started();
      take_judged();
    }
    if (fds[1].revents != 0 && !stopping_) {
      outcome_ = EngineOutcome{};
      outcome_.kind = EngineOutcome::kInterrupted;
      outcome_.signal = stop_signal();
      begin_stop();
    }
    enforce_deadlines();
  }

  int poll_timeout_ms() const {
    std::optional<Clock::time_point> nearest;
    auto consider = [&](Clock::time_point t) {
      if (!nearest || t < *nearest) nearest = t;
    };
    for (const Worker& w : running_)
      if (w.run && w.deadline && !w.killed) consider(*w.deadline);
    if (stop_deadline_) consider(*stop_deadline_);
    // Awake at least once a second, so that progress is logged while nothing happens.
    constexpr long long kTickMs = 1000;
    if (!nearest) return kTickMs;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*nearest - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, kTickMs));
  }

  void take_started() {
    std::uint64_t count;
    ssize_t ignored = read(announce_.get(), &count, sizeof count);
    (void)ignored;
    for (Started& s : spawners_.take_done()) {
      --in_flight_;
      if (!s.process.error.empty()) {
        if (start_error_.empty()) start_error_ = s.process.error;
        free_slots_.push_back(s.process.slot);
        if (s.run) report(*s.run, seconds_since(s.run->began), AttemptEnd::stopped(), 0, 0);
        begin_stop();
        continue;
      }
      Worker& w = adopt(std::move(s));
      if (stopping_) kill_worker(w, stop_deadline_ ? SIGTERM : SIGKILL);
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
    w.run = s.run;
    w.long_lived = !s.run;
    if (w.long_lived) {
      w.frames.emplace(settings_.max_answer_bytes > 0 ? settings_.max_answer_bytes : SIZE_MAX);
    } else {
      w.stderr_portion = w.run->attempt.number;
      if (!spare_answers_.empty()) {
        w.answer = std::move(spare_answers_.back());
        spare_answers_.pop_back();
      }
      if (settings_.timeout_seconds > 0)
        w.deadline = s.process.at + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(settings_.timeout_seconds));
    }
    return w;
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

  std::string bound_fault() const {
    return "wrote more than " + std::to_string(settings_.max_answer_bytes) +
           " bytes, more than any answer of this portion can hold";
  }

  // Each returns false when its pipe has nothing more to give now.
  bool read_answer(Worker& w) {
    char buf[65536];
    ssize_t n = read(w.out.get(), buf, sizeof buf);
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

  void take_frames(Worker& w, std::string_view bytes) {
    std::vector<BatchFrame> frames;
    bool whole = w.frames->feed(bytes, frames);
    for (BatchFrame& f : frames) {
      if (!w.run) {
        bad_frame(w, "frame for line " + std::to_string(f.seq) + " before that line was sent");
        return;
      }
      if (f.refused) {
        bad_frame(w, "refused its portion text: " + f.body);
        return;
      }
      AttemptRun run = *w.run;
      w.run.reset();
      w.deadline.reset();
      end_attempt_stderr(w);
      if (!w.queued.empty()) {
        begin_next(w, w.queued.front());
        w.queued.pop_front();
      }
      answered(run, std::move(f.body), std::exchange(w.last_stderr_line, {}));
    }
    if (!whole) bad_frame(w, w.frames->error_message());
  }

  void bad_frame(Worker& w, const std::string& what) {
    std::string why = "wrote a bad frame: " + what;
    stop_for_fault(w, why, AttemptEnd::refused(why));
    w.out.reset();
  }

  bool read_stderr(Worker& w) {
    char buf[16384];
    ssize_t n = read(w.err.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return errno == EINTR;
    if (n <= 0) {
      if (!w.stderr_line.empty()) end_stderr_line(w);
      w.err.reset();
      return false;
    }
    for (const char* p = buf; p < buf + n;) {
      const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(buf + n - p)));
      const char* end = newline != nullptr ? newline : buf + n;
      std::size_t room = kStderrLineCut - std::min(kStderrLineCut, w.stderr_line.size());
      std::size_t length = static_cast<std::size_t>(end - p);
      w.stderr_line.append(p, std::min(room, length));
      w.stderr_line_cut |= length > room;
      if (newline == nullptr) break;
      end_stderr_line(w);
      p = newline + 1;
    }
    return true;
  }

  void end_stderr_line(Worker& w) {
    if (w.stderr_line_cut) w.stderr_line += "...";
    if (w.stderr_bytes + w.stderr_line.size() < kStderrBytesPerAttempt) {
      w.stderr_bytes += w.stderr_line.size() + 1;
      if (events_.stderr_line && w.stderr_portion != 0) events_.stderr_line(w.stderr_portion, w.stderr_line);
    } else {
      ++w.stderr_lines_dropped;
    }
    w.last_stderr_line = std::move(w.stderr_line);
    w.stderr_line.clear();
    w.stderr_line_cut = false;
  }

  // The share of stderr an attempt may cost starts again with the next.
  void end_attempt_stderr(Worker& w) {
    if (w.stderr_lines_dropped > 0 && events_.stderr_line)
      events_.stderr_line(w.stderr_portion, "tarq-host: " + counted(w.stderr_lines_dropped, "more line", "more lines") +
                                                " of this attempt's stderr " +
                                                (w.stderr_lines_dropped == 1 ? "was" : "were") + " dropped");
    w.stderr_lines_dropped = 0;
    w.stderr_bytes = 0;
  }

  // Reads what its pipes hold once the worker has ended.
  void drain(Worker& w) {
    while (w.out.open() && read_answer(w)) {
    }
    while (w.err.open() && read_stderr(w)) {
    }
    if (!w.stderr_line.empty()) end_stderr_line(w);
  }

  // A worker a portion frees its slot as it ends: the next one starts before
  // this one's pipes are read dry, it is reaped and its answer judged, which
  // took a tenth of the time a slot spends on a portion of cube size 100.
  // A long-lived worker that ends has failed: its slot waits for finish().
  void start_in_place_of(Worker& w) {
    if (w.long_lived) return;
    w.slot_freed = true;
    free_slots_.push_back(w.slot);
    dispatch();
  }

  void finish(Worker& w) {
    // The worker is a zombie, so its group id cannot be reused yet: anything
    // it left running in its group goes with it, before its pipes are read dry.
    kill(-w.pid, SIGKILL);
    drain(w);
    if (w.run) end_attempt_stderr(w);
    forget_live_group(w.pid);
    int status = wait_child(w.pid);
    std::list<Worker> ended;
    ended.splice(ended.begin(), running_, std::find_if(running_.begin(), running_.end(), [&](const Worker& r) { return &r == &w; }));
    Worker& e = ended.front();
    if (!e.slot_freed) free_slots_.push_back(e.slot);
    // Lines it was sent behind the failed one were never begun: they go back untried.
    if (!stopping_)
      for (auto a = e.queued.rbegin(); a != e.queued.rend(); ++a) pending_.push_front(*a);
    if (e.run) {
      if (stopping_ && e.stopped_because.empty()) {
        report(*e.run, seconds_since(e.run->began), AttemptEnd::stopped(), static_cast<long long>(e.answer.size()),
               count_lines(e.answer));
      } else {
        if (!e.slot_freed) dispatch();  // the next worker starts while this answer is judged
        judge(e, status);
      }
    }
    recycle(std::move(e.answer));
  }

  // A moved-from string keeps a capacity of its own (the small-string room),
  // so capacity alone does not tell a buffer worth keeping; and the pile
  // never holds more than the answers that can be under way at once.
  void recycle(std::string answer) {
    if (answer.capacity() <= std::string().capacity() || spare_answers_.size() >= static_cast<std::size_t>(settings_.jobs))
      return;
    answer.clear();
    spare_answers_.push_back(std::move(answer));
  }

  // The attempt of an ended worker that gave no frame for it (long-lived),
  // or whose whole stdout is its answer.
  void judge(Worker& w, int status) {
    AttemptRun run = *w.run;
    double seconds = seconds_since(run.began);
    long long bytes = static_cast<long long>(w.answer.size());
    if (!w.stopped_because.empty()) {
      attempt_failed(run, seconds, w.stopped_because, *w.stopped_end, w.last_stderr_line, bytes, count_lines(w.answer));
      return;
    }
    if (w.long_lived) {
      std::string failure;
      AttemptEnd end;
      if (!w.frames->finish()) {
        failure = "wrote a bad frame: " + w.frames->error_message();
        end = AttemptEnd::refused(failure);
      } else if (ended_well(status)) {
        failure = "ended before answering its portion";
        end = AttemptEnd::lost(failure);
      } else {
        failure = describe_wait_status(status);
        end = AttemptEnd::of_wait_status(status);
      }
      attempt_failed(run, seconds, failure, end, w.last_stderr_line, 0, 0);
      return;
    }
    if (!ended_well(status)) {
      attempt_failed(run, seconds, describe_wait_status(status), AttemptEnd::of_wait_status(status), w.last_stderr_line,
                     bytes, count_lines(w.answer));
      return;
    }
    answered(run, std::move(w.answer), std::move(w.last_stderr_line));
  }

  // An answer that came whole, on its way to the judges.
  void answered(const AttemptRun& run, std::string answer, std::string last_stderr_line) {
    Judgement j{run, seconds_since(run.began), CheckedAnswer{std::move(answer)}, std::move(last_stderr_line), ""};
    if (j.answer.bytes.size() <= kMostBytesJudgedOnTheLoop) {
      judge_answer(events_, j);
      take(j);
      return;
    }
    judges_.request(std::move(j));
    ++judging_;
  }

  void take_judged() {
    for (Judgement& j : judges_.take_done()) {
      --judging_;
      take(j);
    }
  }

  void take(Judgement& j) {
    long long bytes = static_cast<long long>(j.answer.bytes.size());
    long long lines = j.answer.lines;
    if (j.refusal.empty()) {
      AnswerTaken taken = events_.answer(j.run.attempt.number, j.run.slot, std::move(j.answer));
      report(j.run, j.seconds, std::move(taken.end), bytes, lines);
      if (!taken.stop_run.empty() && !stopping_) {
        outcome_ = EngineOutcome{};
        outcome_.kind = EngineOutcome::kStopped;
        outcome_.portion = j.run.attempt.number;
        outcome_.failure = std::move(taken.stop_run);
        begin_stop();
      }
      return;
    }
    attempt_failed(j.run, j.seconds, j.refusal, AttemptEnd::refused(j.refusal), j.last_stderr_line, bytes, lines);
    recycle(std::move(j.answer.bytes));
  }

  void report(const AttemptRun& run, double seconds, AttemptEnd end, long long bytes, long long lines) {
    if (!events_.attempt_ended) return;
    AttemptRow row;
    row.portion = run.attempt.number;
    row.attempt = run.attempt.tries + 1;
    row.where = attempt_place_local(run.slot);
    row.start = run.began_at;
    row.seconds = seconds;
    row.end = std::move(end);
    row.bytes = bytes;
    row.lines = lines;
    events_.attempt_ended(row);
  }

  static double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

  void attempt_failed(const AttemptRun& run, double seconds, std::string failure, AttemptEnd end,
                      const std::string& last_stderr_line, long long bytes, long long lines) {
    report(run, seconds, stopping_ ? AttemptEnd::stopped() : std::move(end), bytes, lines);
    if (stopping_) return;
    const Attempt& attempt = run.attempt;
    if (attempt.tries < settings_.retries) {
      pending_.push_front(Attempt{attempt.number, attempt.tries + 1, attempt.excluded_slots});
      return;
    }
    if (!last_stderr_line.empty()) failure += ": " + last_stderr_line;
    outcome_ = EngineOutcome{};
    outcome_.kind = EngineOutcome::kPortionFailed;
    outcome_.portion = attempt.number;
    outcome_.failure = attempt.tries == 0 ? "failed on its only attempt: " + failure
                                          : "failed on all " + std::to_string(attempt.tries + 1) + " attempts; the last one " + failure;
    begin_stop();
  }

  void begin_stop() {
    if (stopping_) return;
    stopping_ = true;
    pending_.clear();
    in_flight_ -= spawners_.cancel_waiting();
    for (Worker& w : running_)
      if (!w.killed) kill_worker(w, SIGTERM);
    stop_deadline_ = Clock::now() + kStopDeadline;
  }

  void enforce_deadlines() {
    Clock::time_point now = Clock::now();
    for (Worker& w : running_)
      if (w.run && w.deadline && !w.killed && now >= *w.deadline) {
        std::string why = "timed out after " + seconds_text(settings_.timeout_seconds) + " s";
        stop_for_fault(w, why, AttemptEnd::timeout(settings_.timeout_seconds));
      }
    if (stop_deadline_ && now >= *stop_deadline_) {
      for (Worker& w : running_)
        if (!w.killed) kill_worker(w, SIGKILL);
      stop_deadline_.reset();
    }
  }

  const LocalEngineSettings& settings_;
  const EngineEvents& events_;
  Fd announce_;
  HelperThreads<StartRequest, Started> spawners_;
  HelperThreads<Judgement, Judgement> judges_;
  int judging_ = 0;  // answers handed to the judges and not yet back
  PortionSource* source_ = nullptr;
  std::deque<Attempt> pending_;  // retries
  int in_flight_ = 0;  // start requests not yet answered by a spawner
  std::vector<int> free_slots_;  // slots without a worker, the lowest last
  std::list<Worker> running_;
  // Buffers of answers not handed on (refused, stopped), kept for the next workers.
  std::vector<std::string> spare_answers_;
  bool stopping_ = false;
  std::optional<Clock::time_point> stop_deadline_;
  std::string start_error_;
  EngineOutcome outcome_;
};

}  // namespace

LocalEngine::LocalEngine(LocalEngineSettings settings) : settings_(std::move(settings)) {}

EngineOutcome LocalEngine::run(PortionSource& portions, const EngineEvents& events) {
  kill_workers_at_exit();
  Pool pool(settings_, events);
  return pool.run(portions);
}

}  // namespace tarq
