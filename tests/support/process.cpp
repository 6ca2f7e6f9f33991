/*
 * Runs child processes and brings back what they wrote and how they ended. run_process and
 * run_in_child share run_forked, which forks, serves the three pipes through exchange and reaps
 * through finish; run_in_children runs several children at once and collects their output through
 * files. start_process and HostProcess return while the child still runs, so it is reaped later,
 * by wait_exit_code or wait. The remaining helpers poll for a condition, read process states from
 * /proc and handle files and a temporary directory.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarq::test {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Feeds input to fd_in while draining fd_out and fd_err, so no pipe can fill up and stall.
void exchange(int fd_in, const std::string& input, int fd_out, int fd_err, ProcessResult& r) {
  std::size_t written = 0;
  // With nothing to send, closing the pipe at once gives the child end of file. Here and below,
  // poll skips an entry whose descriptor is -1.
  if (input.empty()) {
    close(fd_in);
    fd_in = -1;
  }
  while (fd_out >= 0 || fd_err >= 0 || fd_in >= 0) {
    pollfd fds[3] = {{fd_out, POLLIN, 0}, {fd_err, POLLIN, 0}, {fd_in, POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) {
      check(errno == EINTR, "poll");
      continue;
    }
    char buf[65536];
    int* fds_read[2] = {&fd_out, &fd_err};
    std::string* sinks[2] = {&r.out, &r.err};
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not POLLIN alone: a writer that has closed may show only as POLLHUP, and
      // the read must still run to return 0 and close the pipe.
      if (fds[i].revents == 0) continue;
      ssize_t n = read(*fds_read[i], buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(*fds_read[i]);
        *fds_read[i] = -1;
      }
    }
    if (fds[2].revents != 0) {
      ssize_t n = write(fd_in, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) {
        close(fd_in);
        fd_in = -1;
      }
    }
  }
}

void finish(pid_t pid, ProcessResult& r) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) check(errno == EINTR, "waitpid");
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

ProcessResult run_forked(const std::function<void()>& child, const std::string& input, int stdout_fd = -1) {
  int in[2], out[2], err[2];
  check(pipe(in) == 0 && pipe(out) == 0 && pipe(err) == 0, "pipe");
  // Output still buffered here would be copied into the child by the fork and flushed a second
  // time there.
  std::fflush(nullptr);
  pid_t pid = fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(stdout_fd >= 0 ? stdout_fd : out[1], 1);
    dup2(err[1], 2);
    // The child must not keep its copies of the pipe ends: while it held in[1], it would never see
    // end of file on its own stdin.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    child();
    std::fflush(nullptr);
    // _exit skips the exit handlers and static destructors inherited from the parent. It flushes
    // no streams either, hence the flush before it.
    _exit(0);
  }
  // The parent must drop its own write ends of out and err, or exchange would wait forever for
  // their end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // The child may end without reading its input: a write then fails instead of killing us.
  signal(SIGPIPE, SIG_IGN);
  ProcessResult r;
  exchange(in[1], input, out[0], err[0], r);
  finish(pid, r);
  return r;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          const std::string& workdir, int stdout_fd) {
  return run_forked(
      [&] {
        // Set-up failures show as exit codes: 126 for a directory that cannot be entered, 127 for
        // a program that cannot be executed.
        if (!workdir.empty() && chdir(workdir.c_str()) != 0) _exit(126);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        std::perror(args[0]);
        _exit(127);
      },
      input, stdout_fd);
}

ProcessResult run_in_child(const std::function<void()>& body, const std::string& workdir) {
  return run_forked(
      [&] {
        if (!workdir.empty() && chdir(workdir.c_str()) != 0) _exit(126);
        body();
      },
      "");
}

std::vector<ProcessResult> run_in_children(int count, const std::function<void(int index)>& body,
                                           const std::string& workdir) {
  // Files, unlike pipes, do not fill up while the parent waits for the children one after another.
  // A child that ends by _exit does not run this object's destructor, which would delete the
  // others' output.
  TempDir outputs;
  auto output = [&](int i, const char* stream) { return outputs.path() + "/" + std::to_string(i) + stream; };
  std::vector<pid_t> pids;
  std::fflush(nullptr);
  for (int i = 0; i < count; ++i) {
    pid_t pid = fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
      if (!freopen(output(i, ".out").c_str(), "w", stdout) || !freopen(output(i, ".err").c_str(), "w", stderr))
        _exit(125);
      if (!workdir.empty() && chdir(workdir.c_str()) != 0) _exit(126);
      body(i);
      std::fflush(nullptr);
      _exit(0);
    }
    pids.push_back(pid);
  }
  std::vector<ProcessResult> results(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    finish(pids[static_cast<std::size_t>(i)], results[static_cast<std::size_t>(i)]);
    results[static_cast<std::size_t>(i)].out = read_file(output(i, ".out"));
    results[static_cast<std::size_t>(i)].err = read_file(output(i, ".err"));
  }
  return results;
}

void keep_sanitizer_quarantine_small() {
  const char* options = std::getenv("ASAN_OPTIONS");
  // Options already set are kept, since setenv replaces the whole value: "detect_leaks=0" becomes
  // "detect_leaks=0:quarantine_size_mb=8".
  std::string kept = options != nullptr && *options != '\0' ? std::string(options) + ":" : "";
  check(setenv("ASAN_OPTIONS", (kept + "quarantine_size_mb=8").c_str(), 1) == 0, "setenv ASAN_OPTIONS");
}

std::string asan_options_for_preload() {
  const char* options = std::getenv("ASAN_OPTIONS");
  return "ASAN_OPTIONS=" + (options != nullptr && *options != '\0' ? std::string(options) + ":" : std::string()) +
         "verify_asan_link_order=0";
}

ProcessResult tarq_host(std::vector<std::string> args, const std::string& workdir,
                        const std::vector<std::string>& environment) {
  args.insert(args.begin(), TARQ_HOST_PATH);
  if (!environment.empty()) {
    args.insert(args.begin(), environment.begin(), environment.end());
    // Inserted last to stand first: the command reads env, the NAME=value assignments, the host,
    // its arguments, and env runs what follows the assignments.
    args.insert(args.begin(), "/usr/bin/env");
  }
  return run_process(args, "", workdir);
}

pid_t start_host(const std::vector<std::string>& args, const std::string& output, const std::string& from) {
  std::vector<std::string> argv = args;
  argv.insert(argv.begin(), TARQ_HOST_PATH);
  return start_process(argv, output, from);
}

pid_t start_process(std::vector<std::string> argv, const std::string& output, const std::string& from) {
  std::vector<char*> c_argv;
  for (std::string& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Opened before the chdir, so a relative output path is taken from the caller's directory,
    // while a relative program path is taken from the new one.
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
    if (!from.empty() && chdir(from.c_str()) != 0) _exit(126);
    execv(c_argv[0], c_argv.data());
    _exit(127);
  }
  return pid;
}

int wait_exit_code(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // Death by a signal becomes 128 plus its number, as shells report it: SIGKILL, 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

HostProcess::HostProcess(const std::string& dir, std::vector<std::string> args)
    : out_(dir + "/host.out"), err_(dir + "/host.err") {
  args.insert(args.begin(), TARQ_HOST_PATH);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  started_ = std::chrono::steady_clock::now();
  pid_ = fork();
  if (pid_ == 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null_fd < 0 || out < 0 || err < 0 || dup2(null_fd, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    // Closes everything above stderr, so the host inherits none of the test's pipes or files. It
    // must follow the dup2 calls, whose source descriptors it closes too.
    close_range(3, ~0U, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
}

HostProcess::~HostProcess() {
  // Once the child is reaped its pid may pass to another process, so the kill is sent only before
  // that.
  if (!reaped_) {
    kill(pid_, SIGKILL);
    wait();
  }
}

HostEnd HostProcess::wait() {
  HostEnd end;
  int status = 0;
  rusage usage{};
  // wait4 also reports the resource use of this one child; on Linux its ru_maxrss is in kilobytes.
  while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  end.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  end.peak_memory_kb = usage.ru_maxrss;
  end.out = read_file(out_);
  end.err = read_file(err_);
  return end;
}

// The condition is tested once more after the deadline, so one that came true during the last
// sleep still counts, and even a limit of zero seconds tests it once.
bool eventually(const std::function<bool()>& happened, double seconds, std::chrono::milliseconds every) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (happened()) return true;
    std::this_thread::sleep_for(every);
  }
  return happened();
}

namespace {

struct ProcessState {
  bool running = false;  // there, and not a zombie
  pid_t group = 0;
};

// What /proc says of pid.
ProcessState state_of(pid_t pid) {
  ProcessState s;
  // Read with one call: the process may end while it is read (ESRCH).
  int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  std::string stat(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  // The name in parentheses may itself hold spaces and ')', so the fields are read from after the
  // last one: "7 (a) b) S 1 7" leaves " S 1 7", that is state S, parent 1, group 7.
  std::size_t after_name = stat.rfind(')');
  if (after_name == std::string::npos) return s;
  std::istringstream fields(stat.substr(after_name + 1));
  char state = 0;
  pid_t parent = 0;
  fields >> state >> parent >> s.group;
  s.running = fields && state != 'Z';
  return s;
}

}  // namespace

bool process_gone(pid_t pid) { return !state_of(pid).running; }

bool group_gone(pid_t group) {
  for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessState s = state_of(std::stoi(name));
    if (s.running && s.group == group) return false;
  }
  return true;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarq-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X's in place, so pattern must be writable and
  // holds the real path only afterwards.
  check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of the destructor,
  // which would end the process.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tarq::test
