/* usage: serial_driver WORKER [ARG...] < PORTION_TEXTS > ANSWERS
 * Runs one worker per portion text, one after another. */
#include "run_portion.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: serial_driver WORKER [ARG...] < PORTION_TEXTS\n");
    return 2;
  }
  size_t count;
  char** texts = read_portion_texts(&count);
  for (size_t i = 0; i < count; ++i) {
    char* answer = NULL;
    size_t size = 0;
    int status = run_portion(argv + 1, texts[i], strlen(texts[i]), &answer, &size);
    if (status != 0) {
      fprintf(stderr, "serial_driver: portion text %zu: worker status %d\n", i + 1, status);
      return 1;
    }
    fwrite(answer, 1, size, stdout);
    free(answer);
  }
  return fflush(stdout) == 0 ? 0 : 1;
}
