/* usage: threaded_driver THREADS WORKER [ARG...] < PORTION_TEXTS > ANSWERS
 * Runs one worker per portion text, THREADS at a time, each thread starting
 * its own; answers come out in the order they end. */
#include "run_portion.h"

#include <pthread.h>
#include <stdatomic.h>

static char** worker;
static char** texts;
static size_t count;
static atomic_size_t next_text;
static atomic_int failed;
static pthread_mutex_t output = PTHREAD_MUTEX_INITIALIZER;

static void* serve(void* unused) {
  (void)unused;
  for (size_t i; (i = atomic_fetch_add(&next_text, 1)) < count && !atomic_load(&failed);) {
    char* answer = NULL;
    size_t size = 0;
    int status = run_portion(worker, texts[i], strlen(texts[i]), &answer, &size);
    if (status != 0) {
      fprintf(stderr, "threaded_driver: portion text %zu: worker status %d\n", i + 1, status);
      atomic_store(&failed, 1);
    }
    pthread_mutex_lock(&output);
    fwrite(answer, 1, size, stdout);
    pthread_mutex_unlock(&output);
    free(answer);
  }
  return NULL;
}

int main(int argc, char** argv) {
  int threads = argc > 2 ? atoi(argv[1]) : 0;
  if (threads < 1) {
    fprintf(stderr, "usage: threaded_driver THREADS WORKER [ARG...] < PORTION_TEXTS\n");
    return 2;
  }
  worker = argv + 2;
  texts = read_portion_texts(&count);
  pthread_t* ids = calloc((size_t)threads, sizeof *ids);
  for (int t = 0; t < threads; ++t) pthread_create(&ids[t], NULL, serve, NULL);
  for (int t = 0; t < threads; ++t) pthread_join(ids[t], NULL);
  return !atomic_load(&failed) && fflush(stdout) == 0 ? 0 : 1;
}
