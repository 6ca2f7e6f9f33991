// Runs a program as a child process, as a host would, and captures what it does.
#ifndef TARQ_TEST_PROCESS_H
#define TARQ_TEST_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tarq::test {

struct ProcessResult {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when the child did not exit normally
  int signal = 0;      // the signal that ended it, if any
};

// argv[0] is the program's path; input is written to its stdin, then closed.
// With stdout_fd the child writes its stdout there instead of to a captured pipe.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = "",
                          const std::string& workdir = "", int stdout_fd = -1);

// Runs body in a forked child (for calls that end the process) and captures
// its stdout and stderr; the child exits 0 if body returns.
ProcessResult run_in_child(const std::function<void()>& body, const std::string& workdir = "");

// Runs body(0) .. body(count - 1) in as many forked children at the same time,
// all forked from the calling thread (a fork beside other running threads can
// inherit a lock that is held and never freed).
std::vector<ProcessResult> run_in_children(int count, const std::function<void(int index)>& body,
                                           const std::string& workdir = "");

// A sanitized build holds freed memory in quarantine, which a bound on a
// child's peak resident size would count as the program's own: children
// started after this call keep a small one. Other builds ignore it.
void keep_sanitizer_quarantine_small();

// The "ASAN_OPTIONS=..." entry that lets a sanitized child take a library
// preloaded before the sanitizer's runtime; other builds ignore it.
std::string asan_options_for_preload();

// The built tarq-host run with args, in workdir (when given), with the
// environment's variables changed as "NAME=value" says.
ProcessResult tarq_host(std::vector<std::string> args, const std::string& workdir = "",
                        const std::vector<std::string>& environment = {});

// The built tarq-host started in the background (in folder `from`, when
// given), its stdout and stderr both to the file `output`.
pid_t start_host(const std::vector<std::string>& args, const std::string& output, const std::string& from = "");
// The same for any program, argv[0] its path.
pid_t start_process(std::vector<std::string> argv, const std::string& output, const std::string& from = "");
// Waits for the child: its exit status, or 128 + the signal that ended it.
int wait_exit_code(pid_t pid);

// How a HostProcess ended.
struct HostEnd {
  int exit_code = -1;  // -1 when it did not exit normally
  int signal = 0;
  std::string out, err;
  long peak_memory_kb = 0;  // its own peak resident size (or a worker's, whichever is larger)
  double seconds = 0;       // from its start, or from the last mark(), to its end
};

// tarq-host as a child of the test, started with no descriptor of the test
// beyond 0, 1 and 2, its stdout and stderr going to files in dir; killed
// and reaped by the destructor unless waited for.
class HostProcess {
 public:
  HostProcess(const std::string& dir, std::vector<std::string> args);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  pid_t pid() const { return pid_; }
  // Times from now on.
  void mark() { started_ = std::chrono::steady_clock::now(); }
  HostEnd wait();

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::chrono::steady_clock::time_point started_;
};

// Waits, at most a generous while, for what a process elsewhere does,
// asking again every `every` (longer where asking costs, as squeue does).
bool eventually(const std::function<bool()>& happened, double seconds = 10,
                std::chrono::milliseconds every = std::chrono::milliseconds(10));

// Whether pid runs no more: gone, or a zombie nobody has reaped yet (orphans
// wait for this machine's init), which kill(pid, 0) would count as there.
bool process_gone(pid_t pid);
// Whether no process of the group runs any more, zombies not counted.
bool group_gone(pid_t group);

std::string read_file(const std::string& path);
// The lines of text, sorted: results of one task compare so, whatever order their answers came in.
std::vector<std::string> sorted_lines(const std::string& text);
void write_file(const std::string& path, const std::string& text);
bool file_exists(const std::string& path);

// A fresh directory under the system's temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tarq::test

#endif
