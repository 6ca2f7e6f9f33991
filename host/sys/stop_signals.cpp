#include "sys/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "sys/posix.h"

namespace tarq {

namespace {

int pipe_fds[2] = {-1, -1};
std::atomic<int> first_signal{0};

extern "C" void on_stop_signal(int s) {
  int expected = 0;
  first_signal.compare_exchange_strong(expected, s);
  int saved = errno;
  ssize_t ignored = write(pipe_fds[1], "x", 1);  // a full pipe is readable already
  (void)ignored;
  errno = saved;
}

}  // namespace

void catch_stop_signals() {
  if (pipe_fds[0] >= 0) return;
  if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) fail("cannot make the signal pipe");
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  // A signal must end a run through the engines' loops, with its own exit
  // status, not as a read or a write failing with EINTR on the way.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int stop_signal_fd() { return pipe_fds[0]; }

int stop_signal() { return first_signal.load(); }

}  // namespace tarq
