#include "worker_pool.h"

#include "spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <stdexcept>

namespace tarq {

namespace {

std::atomic<bool> interrupted{false};

constexpr std::size_t kKeptStderr = 2000;

// Process groups of the workers still running. Never freed: the handler
// that stops them runs at exit, after static objects are gone.
std::vector<pid_t>& live_workers() {
  static auto* groups = new std::vector<pid_t>;
  return *groups;
}

// A fatal failure of the library ends the host through exit(); no worker outlives it.
void stop_live_workers_at_exit() {
  for (pid_t group : live_workers()) kill(-group, SIGKILL);
}

void forget_worker(pid_t pid) {
  std::vector<pid_t>& live = live_workers();
  live.erase(std::remove(live.begin(), live.end(), pid), live.end());
}

struct Attempt {
  int number;
  int tries;  // attempts made before this one
};

struct RunningWorker {
  Attempt attempt;
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  std::string out;
  std::string err;
};

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Starts the worker in a process group of its own, so that stopping it
// reaches whatever it starts in turn (srun, ssh, a script's children).
RunningWorker start(const std::vector<std::string>& command, Attempt attempt, const std::string& text) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("cannot make pipes for a worker: ") + std::strerror(errno));

  ChildSpec spec;
  spec.argv = command;
  spec.stdin_fd = in[0];
  spec.stdout_fd = out[1];
  spec.stderr_fd = err[1];
  spec.own_process_group = true;
  RunningWorker w;
  w.attempt = attempt;
  std::string failure;
  try {
    w.pid = spawn_child(spec);
  } catch (const std::runtime_error& e) {
    failure = e.what();
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!failure.empty()) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start the worker " + command[0] + " (" + failure + ")");
  }
  live_workers().push_back(w.pid);
  // A portion text is far shorter than a pipe's buffer: one write never blocks.
  // A worker that ends without reading it fails by its own exit status.
  ssize_t ignored = write(in[1], text.data(), text.size());
  (void)ignored;
  close(in[1]);
  w.out_fd = out[0];
  w.err_fd = err[0];
  return w;
}

// Reads what is there; keeps at most keep bytes in all; closes fd at its end.
void drain(int& fd, std::string& into, std::size_t keep) {
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    std::size_t room = keep > into.size() ? keep - into.size() : 0;
    into.append(buf, std::min(room, static_cast<std::size_t>(n)));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    close_fd(fd);
  }
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
  return "ended oddly";
}

// Why an ended worker's answer cannot be recorded; empty if it can.
std::string failure_of(const RunningWorker& w, int status) {
  std::string why;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    why = describe_status(status);
  else if (!w.err.empty())
    why = "wrote to stderr";
  else if (w.out.find('\0') != std::string::npos)
    why = "wrote a NUL byte, which no answer text holds";
  else
    return "";
  if (!w.err.empty()) {
    std::string err = w.err;
    while (!err.empty() && err.back() == '\n') err.pop_back();
    for (char& c : err)
      if (c == '\n') c = '|';
    why += ": " + err;
  }
  return why;
}

void stop_all(std::list<RunningWorker>& running) {
  for (RunningWorker& w : running) kill(-w.pid, SIGTERM);
  for (RunningWorker& w : running) {
    // Give each a moment to end, then make sure.
    int status;
    bool gone = false;
    for (int i = 0; i < 50 && !gone; ++i) {
      gone = waitpid(w.pid, &status, WNOHANG) == w.pid;
      if (!gone) usleep(10000);
    }
    if (!gone) {
      kill(-w.pid, SIGKILL);
      while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    forget_worker(w.pid);
    close_fd(w.out_fd);
    close_fd(w.err_fd);
  }
  running.clear();
}

}  // namespace

void request_interrupt() { interrupted = true; }

PoolOutcome WorkerPool::run(long long first, long long last, const TextOf& text_of, const Answer& answer,
                            const Tick& tick) {
  static bool stop_registered = std::atexit(stop_live_workers_at_exit) == 0;
  (void)stop_registered;
  std::deque<Attempt> retry;
  std::list<RunningWorker> running;
  long long next = first;
  PoolOutcome outcome;

  while (next <= last || !retry.empty() || !running.empty()) {
    if (interrupted) {
      stop_all(running);
      outcome.kind = PoolOutcome::kInterrupted;
      return outcome;
    }
    while (static_cast<int>(running.size()) < settings_.jobs && (!retry.empty() || next <= last)) {
      Attempt a = retry.empty() ? Attempt{static_cast<int>(next++), 0} : retry.front();
      if (!retry.empty()) retry.pop_front();
      try {
        running.push_back(start(settings_.worker_command, a, text_of(a.number)));
      } catch (...) {
        stop_all(running);
        throw;
      }
    }

    std::vector<pollfd> fds;
    bool awaiting_exit = false;
    for (RunningWorker& w : running) {
      if (w.out_fd >= 0) fds.push_back({w.out_fd, POLLIN, 0});
      if (w.err_fd >= 0) fds.push_back({w.err_fd, POLLIN, 0});
      awaiting_exit |= w.out_fd < 0 && w.err_fd < 0;
    }
    if (poll(fds.data(), fds.size(), awaiting_exit ? 5 : 200) < 0 && errno != EINTR)
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));

    for (auto it = running.begin(); it != running.end();) {
      RunningWorker& w = *it;
      for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        if (p.fd == w.out_fd) drain(w.out_fd, w.out, std::string::npos);
        else if (p.fd == w.err_fd) drain(w.err_fd, w.err, kKeptStderr);
      }
      int status = 0;
      if (w.out_fd >= 0 || w.err_fd >= 0 || waitpid(w.pid, &status, WNOHANG) != w.pid) {
        ++it;
        continue;
      }
      forget_worker(w.pid);
      std::string failure = failure_of(w, status);
      if (failure.empty()) {
        answer(w.attempt.number, w.out);
      } else if (w.attempt.tries < settings_.retries) {
        retry.push_back(Attempt{w.attempt.number, w.attempt.tries + 1});
      } else {
        outcome = PoolOutcome{PoolOutcome::kPortionFailed, w.attempt.number,
                              "failed on all " + std::to_string(w.attempt.tries + 1) + " attempts; the last one " + failure};
        running.erase(it);
        stop_all(running);
        return outcome;
      }
      it = running.erase(it);
    }
    tick();
  }
  return outcome;
}

}  // namespace tarq
