/*
 * Runs worker processes on this machine, one process for each attempt at a portion, all watched
 * from a single poll loop. Free slots are filled from the retry queue or the portion list; a
 * worker gets its text on stdin, its stdout is gathered whole and its stderr is passed on in
 * lines. An attempt is judged only after both output pipes have ended and the process is reaped. A
 * clean exit hands the answer to events.answer, and a failure queues the portion again until its
 * retries are spent. A stop signal or a final failure ends the remaining workers through stop_all
 * before run returns.
 */
#include "local_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <stdexcept>

#include "spawn.h"
#include "stop_signals.h"

namespace tarq {

namespace {

using Clock = std::chrono::steady_clock;

// A stderr line longer than this is passed on in pieces.
constexpr std::size_t kLongestStderrLine = 4096;
// Workers asked to stop get this long before they are killed.
constexpr auto kStopGrace = std::chrono::milliseconds(500);

struct Attempt {
  int number;
  int tries;  // attempts made before this one
};

// A descriptor is -1 once closed, and with both at -1 only the exit is awaited. The default
// deadline lies at the clock's maximum, which means no timeout.
struct RunningWorker {
  Attempt attempt;
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  std::string out;
  std::string err_line;
  Clock::time_point deadline = Clock::time_point::max();
  std::string stopped_because;  // set when the host stopped it
};

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

RunningWorker start(const std::vector<std::string>& command, Attempt attempt, const std::string& text) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of workers started later; a copy held there would delay the
  // end of file on this worker's pipes.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("cannot make pipes for a worker: ") + std::strerror(errno));
  ChildSpec spec;
  spec.argv = command;
  spec.stdin_fd = in[0];
  spec.stdout_fd = out[1];
  spec.stderr_fd = err[1];
  // The group is what lets kill(-pid) reach the worker together with the processes it started.
  spec.own_process_group = true;
  spec.dies_with_parent = true;
  RunningWorker w;
  w.attempt = attempt;
  try {
    w.pid = spawn_child(spec);
  } catch (...) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    throw;
  }
  // The host must drop its copies of the child's ends: while it held a write end itself, read
  // would never report the end of the output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A portion text is far shorter than a pipe's buffer: one write never blocks.
  ssize_t ignored = write(in[1], text.data(), text.size());
  (void)ignored;
  close(in[1]);
  w.out_fd = out[0];
  w.err_fd = err[0];
  return w;
}

// Signals all groups before waiting for one, so the grace of 500 ms is shared: ten stubborn
// workers cost about half a second, not five. Leaves the list empty, with the workers reaped and
// their pipes closed.
void stop_all(std::list<RunningWorker>& running) {
  for (RunningWorker& w : running) kill(-w.pid, SIGTERM);
  Clock::time_point deadline = Clock::now() + kStopGrace;
  for (RunningWorker& w : running) {
    int status;
    while (waitpid(w.pid, &status, WNOHANG) != w.pid) {
      if (Clock::now() >= deadline) {
        kill(-w.pid, SIGKILL);
        wait_child(w.pid);
        break;
      }
      usleep(5000);
    }
    kill(-w.pid, SIGKILL);  // whatever it started and left behind
    close_fd(w.out_fd);
    close_fd(w.err_fd);
  }
  running.clear();
}

}  // namespace

LocalEngine::LocalEngine(LocalEngineSettings settings) : settings_(std::move(settings)) {}

EngineOutcome LocalEngine::run(const std::vector<int>& portions, const EngineEvents& events) {
  std::deque<Attempt> retry;
  std::list<RunningWorker> running;
  std::size_t next = 0;
  EngineOutcome outcome;

  // Passes on whole lines without their newline and keeps the rest: "ab\ncd" reports "ab" and
  // holds "cd" until its newline, the end of the stream or the length limit.
  auto pass_stderr = [&](RunningWorker& w, bool at_end) {
    std::size_t start = 0;
    for (std::size_t nl; (nl = w.err_line.find('\n', start)) != std::string::npos; start = nl + 1)
      events.stderr_line(w.attempt.number, std::string_view(w.err_line).substr(start, nl - start));
    w.err_line.erase(0, start);
    if (w.err_line.size() >= kLongestStderrLine || (at_end && !w.err_line.empty())) {
      events.stderr_line(w.attempt.number, w.err_line);
      w.err_line.clear();
    }
  };

  while (next < portions.size() || !retry.empty() || !running.empty()) {
    if (stop_signal() != 0) {
      stop_all(running);
      outcome.kind = EngineOutcome::kInterrupted;
      outcome.signal = stop_signal();
      return outcome;
    }
    while (static_cast<int>(running.size()) < settings_.jobs && (!retry.empty() || next < portions.size())) {
      // Retries go before fresh portions. The test on the next line sees the same queue, as
      // nothing has been popped in between.
      Attempt a = retry.empty() ? Attempt{portions[next++], 0} : retry.front();
      if (!retry.empty()) retry.pop_front();
      try {
        running.push_back(start(settings_.worker_command, a, events.text_of(a.number)));
      } catch (...) {
        stop_all(running);
        throw;
      }
      if (settings_.timeout_seconds > 0)
        running.back().deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings_.timeout_seconds));
    }

    std::vector<pollfd> fds{{stop_signal_fd(), POLLIN, 0}};
    bool awaiting_exit = false;
    Clock::time_point soonest = Clock::now() + std::chrono::milliseconds(200);
    for (RunningWorker& w : running) {
      if (w.out_fd >= 0) fds.push_back({w.out_fd, POLLIN, 0});
      if (w.err_fd >= 0) fds.push_back({w.err_fd, POLLIN, 0});
      // A worker with both pipes closed can no longer wake poll, so its exit is looked for every 5
      // ms instead.
      awaiting_exit |= w.out_fd < 0 && w.err_fd < 0;
      if (w.deadline < soonest) soonest = w.deadline;
    }
    // The cast cuts fractions off: a deadline 0.4 ms away would give 0 and a busy loop, so 1 is
    // added.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - Clock::now()).count() + 1;
    if (poll(fds.data(), fds.size(), awaiting_exit ? 5 : static_cast<int>(std::max<long long>(0, wait))) < 0 &&
        errno != EINTR)
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));

    for (auto it = running.begin(); it != running.end();) {
      RunningWorker& w = *it;
      for (const pollfd& p : fds) {
        if (p.revents == 0 || p.fd == stop_signal_fd()) continue;
        char buf[65536];
        if (p.fd == w.out_fd) {
          ssize_t n = read(w.out_fd, buf, sizeof buf);
          if (n > 0) w.out.append(buf, static_cast<std::size_t>(n));
          else if (n == 0 || errno != EINTR) close_fd(w.out_fd);
          if (settings_.max_answer_bytes > 0 && w.out.size() > settings_.max_answer_bytes && w.stopped_because.empty()) {
            w.stopped_because = "wrote more than " + std::to_string(settings_.max_answer_bytes) + " bytes";
            kill(-w.pid, SIGKILL);
            w.out.clear();
          }
          if (!w.stopped_because.empty()) w.out.clear();
        } else if (p.fd == w.err_fd) {
          ssize_t n = read(w.err_fd, buf, sizeof buf);
          if (n > 0) w.err_line.append(buf, static_cast<std::size_t>(n));
          else if (n == 0 || errno != EINTR) close_fd(w.err_fd);
          pass_stderr(w, w.err_fd < 0);
        }
      }
      if (w.stopped_because.empty() && Clock::now() >= w.deadline) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", settings_.timeout_seconds);
        w.stopped_because = std::string("timed out after ") + seconds + " s";
        kill(-w.pid, SIGKILL);
      }
      int status = 0;
      // waitpid must come last: it consumes the exit status, which would be lost if output were
      // still to be read on a later turn.
      if (w.out_fd >= 0 || w.err_fd >= 0 || waitpid(w.pid, &status, WNOHANG) != w.pid) {
        ++it;
        continue;
      }
      kill(-w.pid, SIGKILL);  // whatever it started and left behind
      // The host's own reason comes first, since the wait status would only tell of the SIGKILL it
      // sent.
      std::string failure = w.stopped_because;
      if (failure.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) failure = describe_wait_status(status);
      if (failure.empty()) failure = events.answer(w.attempt.number, w.out);
      // With 2 retries, attempts with tries 0 and 1 are queued again; the one with tries 2 ends
      // the run as "failed on all 3 attempts".
      if (!failure.empty() && w.attempt.tries < settings_.retries) {
        retry.push_back(Attempt{w.attempt.number, w.attempt.tries + 1});
      } else if (!failure.empty()) {
        outcome.kind = EngineOutcome::kPortionFailed;
        outcome.portion = w.attempt.number;
        outcome.failure = "failed on all " + std::to_string(w.attempt.tries + 1) + " attempts; the last one " + failure;
        // This worker is already reaped, so it leaves the list before stop_all waits for the
        // others.
        running.erase(it);
        stop_all(running);
        return outcome;
      }
      it = running.erase(it);
    }
    if (events.tick) events.tick();
  }
  return outcome;
}

}  // namespace tarq
