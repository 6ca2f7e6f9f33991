/* Preloaded into tarq-host by bench/loop-cost: as the process ends, its pid,
 * the CPU seconds of all its own threads (its workers not counted) and
 * those of its main thread, which runs the engine's loop, appended as one
 * line to the file $TARQ_HOST_CPU_LOG. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

static double seconds_of(struct timeval t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; }

__attribute__((destructor)) static void report_cpu(void) {
  const char* path = getenv("TARQ_HOST_CPU_LOG");
  if (path == NULL) return;
  struct rusage self;
  struct timespec main_thread;
  if (getrusage(RUSAGE_SELF, &self) != 0 || clock_gettime(CLOCK_THREAD_CPUTIME_ID, &main_thread) != 0) return;
  FILE* log = fopen(path, "a");
  if (log == NULL) return;
  fprintf(log, "%ld %.6f %.6f\n", (long)getpid(), seconds_of(self.ru_utime) + seconds_of(self.ru_stime),
          (double)main_thread.tv_sec + (double)main_thread.tv_nsec / 1e9);
  fclose(log);
}
