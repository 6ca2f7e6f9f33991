#include "engines/local/worker_processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "sys/spawn.h"

namespace tarq {

namespace {

constexpr int kAnswerPipeBytes = 1 << 20;

// Process groups of the workers still running. Never freed: the handler
// that stops them runs at exit, after static objects are gone.
struct LiveGroups {
  std::mutex mutex;
  std::condition_variable settled;
  std::vector<pid_t> groups;
  int starting = 0;  // workers being started, their groups not yet listed
  bool exiting = false;
};
LiveGroups& live_groups() {
  static auto* live = new LiveGroups;
  return *live;
}
// A worker is started between these two: so the exit handler cannot miss
// one that a starting thread has made and not yet listed.
void begin_start() {
  std::lock_guard<std::mutex> lock(live_groups().mutex);
  if (live_groups().exiting) throw std::runtime_error("the host is ending; no worker starts now");
  ++live_groups().starting;
}
void end_start(pid_t group) {  // -1: none was made
  std::lock_guard<std::mutex> lock(live_groups().mutex);
  --live_groups().starting;
  if (group > 0) live_groups().groups.push_back(group);
  live_groups().settled.notify_all();
}
// A fatal failure of the library ends the host through exit() while other
// threads may be starting workers; no worker outlives it.
void kill_live_groups_at_exit() {
  std::unique_lock<std::mutex> lock(live_groups().mutex);
  live_groups().exiting = true;
  live_groups().settled.wait(lock, [] { return live_groups().starting == 0; });
  for (pid_t group : live_groups().groups) kill(-group, SIGKILL);
}

// glibc 2.36 declares pidfd_open without C linkage; the system call is the same.
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

void forget_live_group(pid_t group) {
  std::lock_guard<std::mutex> lock(live_groups().mutex);
  std::vector<pid_t>& g = live_groups().groups;
  g.erase(std::remove(g.begin(), g.end(), group), g.end());
}

void kill_workers_at_exit() {
  static bool registered = std::atexit(kill_live_groups_at_exit) == 0;
  (void)registered;
}

StartedWorker start_worker(const std::vector<std::string>& argv, int slot, const std::string* text) {
  StartedWorker s;
  s.slot = slot;
  try {
    const std::string cannot_pipe = "cannot make pipes for a worker";
    auto [in_read, in_write] = make_pipe(cannot_pipe);
    auto [out_read, out_write] = make_pipe(cannot_pipe);
    auto [err_read, err_write] = make_pipe(cannot_pipe);
    for (Fd* end : {&out_read, &err_read, &in_write})
      if (fcntl(end->get(), F_SETFL, O_NONBLOCK) != 0) fail("cannot make a worker's pipe non-blocking", errno);
    // Room for a whole answer of a usual cube, so that a worker ends without
    // waiting for the loop to read; where the system allows less, less.
    fcntl(out_read.get(), F_SETPIPE_SZ, kAnswerPipeBytes);
    ChildSpec spec;
    spec.argv = argv;
    spec.stdin_fd = in_read.get();
    spec.stdout_fd = out_write.get();
    spec.stderr_fd = err_write.get();
    spec.own_process_group = true;  // so that one kill reaches whatever it starts
    spec.dies_with_parent = true;
    // A worker may tell its slot, as a Slurm element tells its node.
    spec.environment = {"TARQ_SLOT=" + std::to_string(slot)};
    begin_start();
    try {
      s.pid = spawn_child(spec);
    } catch (...) {
      end_start(-1);
      throw;
    }
    end_start(s.pid);
    s.at = std::chrono::steady_clock::now();
    s.pidfd = Fd(open_pidfd(s.pid));
    if (!s.pidfd.open()) {
      int error = errno;
      kill(-s.pid, SIGKILL);
      forget_live_group(s.pid);
      wait_child(s.pid);
      fail("cannot watch a worker (pidfd_open)", error);
    }
    if (text != nullptr) {
      // A portion text is far shorter than a pipe's buffer: one write never
      // blocks. A worker that ends without reading it fails by its own exit status.
      ssize_t ignored = write(in_write.get(), text->data(), text->size());
      (void)ignored;
      s.at_wall = std::chrono::system_clock::now();
    } else {
      s.in = std::move(in_write);
    }
    s.out = std::move(out_read);
    s.err = std::move(err_read);
  } catch (const std::exception& e) {
    s.error = e.what();
  }
  return s;
}

}  // namespace tarq
