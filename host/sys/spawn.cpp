/*
 * Starts programs by vfork and execve and, for captured runs, feeds and drains their pipes in one
 * poll loop. spawn_child prepares the path, arguments and environment and blocks signals, then
 * exec_child finishes in the borrowed memory; a failed redirection or exec comes back through
 * exec_error and is thrown. Whoever gets the pid must reap it, which capture leaves to
 * ReapedChild. run_captured and run_stoppable differ only in heeding stop signals.
 */
#include "sys/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "sys/posix.h"
#include "sys/stop_signals.h"

extern char** environ;

namespace tarq {

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st;
  // A folder can pass the X_OK test too, hence the check for a regular file.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Holds pointers into spawn_child's locals. They stay valid because vfork suspends the calling
// thread until the child execs or exits.
struct ChildPlan {
  const ChildSpec& spec;
  const char* program;
  char* const* argv;
  char* const* envp;
  int null_fd;
  pid_t parent;
  sigset_t saved_mask;
};

// The child between vfork and exec: system calls only, no allocation.
[[noreturn]] void exec_child(const ChildPlan& plan, volatile int& exec_error) {
  // Exec resets caught signals but keeps ignored ones ignored, such as the SIGPIPE that
  // catch_stop_signals ignores. Handlers must also be gone before the mask is lifted below, or one
  // could run in the parent's memory.
  for (int s = 1; s < NSIG; ++s) {
    struct sigaction old;
    if (s != SIGKILL && s != SIGSTOP && sigaction(s, nullptr, &old) == 0 && old.sa_handler != SIG_DFL) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigaction(s, &dfl, nullptr);
    }
  }
  const ChildSpec& spec = plan.spec;
  // A parent that died before the request was made would never send the signal.
  if (spec.dies_with_parent && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != plan.parent)) _exit(127);
  int in = spec.stdin_fd >= 0 ? spec.stdin_fd : plan.null_fd;
  // dup2 makes a copy without close-on-exec, so the child keeps descriptors 0 to 2 while the
  // originals opened with O_CLOEXEC vanish at exec.
  if ((spec.own_process_group && setpgid(0, 0) != 0) || dup2(in, 0) < 0 ||
      (spec.stdout_fd >= 0 && dup2(spec.stdout_fd, 1) < 0) || (spec.stderr_fd >= 0 && dup2(spec.stderr_fd, 2) < 0)) {
    exec_error = errno;
    _exit(127);
  }
  sigprocmask(SIG_SETMASK, &plan.saved_mask, nullptr);
  execve(plan.program, plan.argv, plan.envp);
  // Reached only when execve fails. The write lands in the parent's variable, and _exit avoids
  // running the parent's exit handlers or flushing its buffers.
  exec_error = errno;
  _exit(127);
}

// A started child that is killed and reaped on any way out of its caller
// that did not wait for it.
class ReapedChild {
 public:
  explicit ReapedChild(pid_t pid) : pid_(pid) {}
  ReapedChild(const ReapedChild&) = delete;
  ReapedChild& operator=(const ReapedChild&) = delete;
  ~ReapedChild() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // pid_ is cleared first: once reaped, the number may belong to another process, which the
  // destructor must not kill.
  int wait() { return wait_child(std::exchange(pid_, -1)); }

 private:
  pid_t pid_;
};

}  // namespace

std::string find_program(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return is_executable_file(name) ? name : "";
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t start = 0;;) {
    std::size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty PATH entry means the current folder: "/bin::/usr/bin" tries /bin, then ".", then
    // /usr/bin.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

pid_t spawn_child(const ChildSpec& spec) {
  if (spec.argv.empty()) throw std::runtime_error("no command to start");
  std::string program = find_program(spec.argv[0]);
  if (program.empty())
    throw std::runtime_error("cannot start " + spec.argv[0] + ": " +
                             (spec.argv[0].find('/') != std::string::npos ? "no executable file there"
                                                                          : "not found in PATH"));
  // Everything the child needs is made before vfork: between vfork and exec
  // it may only make system calls.
  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const std::string& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (!spec.environment.empty()) {
    for (const std::string& e : spec.environment) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e != nullptr; ++e) {
      // The length includes the '=', so PATH=/bin gives 5 and an added PATH= replaces it but not
      // PATHS=. An entry without '=' gives 0 and is kept.
      std::size_t name = static_cast<std::size_t>(std::strchr(*e, '=') != nullptr ? std::strchr(*e, '=') - *e + 1 : 0);
      bool replaced = std::any_of(spec.environment.begin(), spec.environment.end(),
                                  [&](const std::string& added) { return name > 0 && added.compare(0, name, *e, name) == 0; });
      if (!replaced) envp.push_back(*e);
    }
    envp.push_back(nullptr);
  }
  Fd null_input;
  if (spec.stdin_fd < 0) {
    null_input.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_input.open()) fail("cannot open /dev/null");
  }
  ChildPlan plan{spec, program.c_str(), argv.data(), envp.empty() ? environ : envp.data(), null_input.get(), getpid(), {}};
  // No handler of ours may run in the child while it shares our memory.
  sigset_t all;
  sigfillset(&all);
  // The old mask is stored in the plan, from which both the child and the parent restore it.
  pthread_sigmask(SIG_SETMASK, &all, &plan.saved_mask);
  // volatile because the child changes it through shared memory, unseen by the compiler. Its value
  // is settled when vfork returns here in the parent.
  volatile int exec_error = 0;
  pid_t pid = vfork();
  if (pid == 0) exec_child(plan, exec_error);
  int spawn_errno = errno;
  pthread_sigmask(SIG_SETMASK, &plan.saved_mask, nullptr);
  if (pid < 0) fail("cannot start " + spec.argv[0], spawn_errno);
  if (exec_error != 0) {
    // The child has already left through _exit; without this wait it would remain a zombie.
    wait_child(pid);
    fail("cannot start " + spec.argv[0], exec_error);
  }
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) fail("waitpid", errno);
  return status;
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
  return "ended oddly";
}

namespace {

// With stoppable, the stop signals' pipe is watched beside the child's outputs.
Captured capture(const std::vector<std::string>& argv, const std::string& input, bool stoppable) {
  auto [in_read, in_write] = make_pipe("cannot make pipes");
  auto [out_read, out_write] = make_pipe("cannot make pipes");
  auto [err_read, err_write] = make_pipe("cannot make pipes");
  ChildSpec spec;
  spec.argv = argv;
  spec.stdin_fd = in_read.get();
  spec.stdout_fd = out_write.get();
  spec.stderr_fd = err_write.get();
  // From here any exception kills and reaps the child, and does so before the pipes, declared
  // earlier, are closed.
  ReapedChild child(spawn_child(spec));
  // The parent drops the child's ends. An open copy of a write end would keep the outputs from
  // ever reaching their end, and the loop from stopping.
  in_read.reset();
  out_write.reset();
  err_write.reset();
  // Written as the child reads it, never blocking: a child whose output fills
  // its pipe waits for this loop to read.
  if (input.empty()) {
    in_write.reset();
  } else if (fcntl(in_write.get(), F_SETFL, O_NONBLOCK) != 0) {
    fail("cannot make a pipe non-blocking");
  }
  Captured c;
  std::size_t written = 0;
  Fd* outputs[2] = {&out_read, &err_read};
  std::string* sinks[2] = {&c.out, &c.err};
  int stop_fd = stoppable ? stop_signal_fd() : -1;
  // Runs until both outputs have ended and the input is delivered or refused. A grandchild that
  // inherited an output keeps it open even after the child exits.
  while (out_read.open() || err_read.open() || in_write.open()) {
    // poll passes over the ends already closed, which are -1.
    pollfd p[4] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}, {in_write.get(), POLLOUT, 0}, {stop_fd, POLLIN, 0}};
    if (poll(p, 4, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    // Without stoppable, or before catch_stop_signals, stop_fd is -1 and poll leaves revents at 0.
    if (p[3].revents != 0) throw Interrupted(stop_signal());  // the child is killed on the way out
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      char buf[65536];
      // A hang-up also wakes this read; it returns the bytes still in the pipe first, then 0.
      ssize_t n = read(outputs[i]->get(), buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        outputs[i]->reset();
      }
    }
    if (p[2].revents != 0) {
      // If the pipe takes 65536 of 100000 bytes, the next round offers the other 34464.
      ssize_t n = write(in_write.get(), input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // Closing tells the child its input has ended. A child that stops reading early shows as
      // EPIPE where SIGPIPE is ignored, and the rest of the input is dropped without an error.
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) in_write.reset();
    }
  }
  c.status = child.wait();
  // A Ctrl-C reaches the child too and may end it before the pipe is noticed, so its status must
  // not pass for an ordinary result.
  if (stoppable && stop_signal() != 0) throw Interrupted(stop_signal());
  return c;
}

}  // namespace

Captured run_captured(const std::vector<std::string>& argv, const std::string& input) {
  return capture(argv, input, false);
}

Captured run_stoppable(const std::vector<std::string>& argv, const std::string& input) {
  return capture(argv, input, true);
}

}  // namespace tarq
