// Starting child processes with an argument vector: never through a shell,
// so no character of a path, a task or a user's word is read as syntax.
#ifndef TARQ_SPAWN_H
#define TARQ_SPAWN_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarq {

// The file a command name runs: a name holding a '/' as it stands, any other
// looked up in PATH. Empty when nothing executable is found.
std::string find_program(const std::string& name);

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is found by find_program
  int stdin_fd = -1;              // -1: /dev/null
  int stdout_fd = -1;             // -1: the parent's
  int stderr_fd = -1;             // -1: the parent's
  bool own_process_group = false; // so that one kill reaches whatever the child starts
  bool dies_with_parent = false;  // SIGKILL when the thread that started it ends
  // "NAME=VALUE" entries set in the child on top of the host's environment.
  std::vector<std::string> environment;
};

// Starts the child; the signals the host catches or ignores are back at their
// defaults in it. Throws std::runtime_error naming argv[0] and the reason
// when it cannot be started (not found, not executable, out of processes).
pid_t spawn_child(const ChildSpec& spec);

// Waits for pid to end; returns its wait status.
int wait_child(pid_t pid);

// "exit status 3", "killed by signal Killed".
std::string describe_wait_status(int status);

struct Captured {
  int status = 0;  // the wait status
  std::string out;
  std::string err;
};

// Runs argv to its end with input on its stdin and both outputs captured.
Captured run_captured(const std::vector<std::string>& argv, const std::string& input = "");
// The same, unless a stop signal comes first (once catch_stop_signals was
// called): the child is then killed and Interrupted thrown.
Captured run_stoppable(const std::vector<std::string>& argv, const std::string& input = "");

}  // namespace tarq

#endif
