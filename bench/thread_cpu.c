/* Preloaded into tarq-host by bench/engine-speed: each thread the host starts
 * writes its name and its CPU time (the run time of /proc/thread-self/schedstat)
 * as it ends, and the main thread, whose loop runs the engine, writes the CPU
 * time it had at its first poll, when the recorder's writer ended, and at
 * exit, so that the loop's share is told apart from the start and the end. The lines go to the file $TARQ_THREAD_CPU names. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static double main_at_first_poll = -1;
static pid_t main_tid;

/* Seconds a thread has run, from its schedstat (nanoseconds). */
static double cpu_of(const char* schedstat) {
  char text[128];
  int fd = open(schedstat, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  return strtod(text, NULL) / 1e9;
}

static double thread_cpu(void) { return cpu_of("/proc/thread-self/schedstat"); }

static double main_cpu(void) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", (int)main_tid);
  return cpu_of(path);
}

static void report(const char* name, double seconds) {
  const char* path = getenv("TARQ_THREAD_CPU");
  /* The other programs the benchmark starts with it preloaded say nothing. */
  if (path == NULL || strcmp(program_invocation_short_name, "tarq-host") != 0) return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  dprintf(fd, "%s %.6f\n", name, seconds);
  close(fd);
}

static void thread_ends(void) {
  char name[32] = "?";
  pthread_getname_np(pthread_self(), name, sizeof name);
  report(name, thread_cpu());
  /* The recorder's writer ends once the engine has returned and its answers
   * are in: what the main thread did after (checking the whole result
   * against its journal, the summary) is no part of the loop. */
  if (strcmp(name, "tarq-record") == 0) report("main-at-recorder-end", main_cpu());
}

struct start {
  void* (*routine)(void*);
  void* arg;
};

static void* started(void* s) {
  struct start go = *(struct start*)s;
  free(s);
  void* result = go.routine(go.arg);
  thread_ends();
  return result;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
  static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  if (real == NULL) real = (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))dlsym(RTLD_NEXT, "pthread_create");
  struct start* s = malloc(sizeof *s);
  if (s == NULL) return real(thread, attr, routine, arg);
  s->routine = routine;
  s->arg = arg;
  return real(thread, attr, started, s);
}

int poll(struct pollfd* fds, nfds_t count, int timeout) {
  static int (*real)(struct pollfd*, nfds_t, int);
  if (real == NULL) real = (int (*)(struct pollfd*, nfds_t, int))dlsym(RTLD_NEXT, "poll");
  if (main_at_first_poll < 0 && gettid() == main_tid) main_at_first_poll = thread_cpu();
  return real(fds, count, timeout);
}

__attribute__((constructor)) static void begin(void) { main_tid = getpid(); }

__attribute__((destructor)) static void end(void) {
  if (gettid() != main_tid) return;
  report("main-at-first-poll", main_at_first_poll);
  report("main", thread_cpu());
}
