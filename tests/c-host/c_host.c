/* A host in C99 against the installed tarq-srv.h: loads the library with
   dlopen, sets a task up, runs every portion through the worker and records
   each answer. Usage: c_host LIBRARY WORKER TASK (from the host's working
   directory, whose ../tasks/tarq/ exists). */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <tarq-srv.h>

/* Drives the library through one task from start to end. main opens it into the shared handle that
   resolve reads, looks up the functions and variables, calls initialize and prints the portion
   range and the exported state. For each portion number it then gives the portion's text to
   run_worker, which passes it to the worker through portion.txt and takes the answer back through
   answer.txt, and hands that answer to addPortion. A failure in the helpers ends the process with
   exit code 1. */
extern char **environ;

static void *library;

static void *resolve(const char *name) {
  void *symbol = dlsym(library, name);
  if (symbol == NULL) {
    fprintf(stderr, "c_host: the library has no %s\n", name);
    exit(1);
  }
  return symbol;
}

/* The entry points as the header declares them; memcpy, since ISO C has no
   conversion from an object pointer to a function pointer. */
#define ENTRY_POINT(name) \
  __typeof__(&name) name##_entry; \
  { \
    void *symbol = resolve(#name); \
    memcpy(&name##_entry, &symbol, sizeof symbol); \
  }

static char *read_whole(const char *path) {
  FILE *in = fopen(path, "rb");
  char *text;
  long size;
  /* The size is found by seeking to the end, so the path must name a seekable file. A null from
     fopen has to stop the chain before fseek. */
  if (in == NULL || fseek(in, 0, SEEK_END) != 0 || (size = ftell(in)) < 0 || fseek(in, 0, SEEK_SET) != 0) {
    fprintf(stderr, "c_host: cannot read %s\n", path);
    exit(1);
  }
  /* One byte more than the file holds, for the terminator, so an empty file gives an empty string.
     The caller frees the text. */
  text = malloc((size_t)size + 1);
  if (text == NULL || fread(text, 1, (size_t)size, in) != (size_t)size) {
    fprintf(stderr, "c_host: cannot read %s\n", path);
    exit(1);
  }
  text[size] = '\0';
  fclose(in);
  return text;
}

/* The worker's whole stdout for one portion text on its stdin. */
static char *run_worker(const char *worker, const char *portion_text) {
  char *argv[2];
  posix_spawn_file_actions_t actions;
  pid_t pid;
  int status;
  FILE *portion = fopen("portion.txt", "w");
  /* fclose belongs to the test because buffered text may reach the file only then, and the worker
     must find it complete. */
  if (portion == NULL || fputs(portion_text, portion) == EOF || fclose(portion) != 0) {
    fprintf(stderr, "c_host: cannot write portion.txt\n");
    exit(1);
  }
  argv[0] = (char *)worker;
  argv[1] = NULL;
  posix_spawn_file_actions_init(&actions);
  /* The child opens both files as its own descriptors 0 and 1, so the host's stdin and stdout stay
     as they are. O_TRUNC drops the previous portion's answer, which may have been longer. */
  posix_spawn_file_actions_addopen(&actions, 0, "portion.txt", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "answer.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (posix_spawn(&pid, worker, &actions, NULL, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
      !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "c_host: the worker %s failed\n", worker);
    exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return read_whole("answer.txt");
}

int main(int argc, char **argv) {
  int n;
  if (argc != 4) {
    fprintf(stderr, "usage: c_host LIBRARY WORKER TASK\n");
    return 2;
  }
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "c_host: %s\n", dlerror());
    return 1;
  }
  {
    ENTRY_POINT(initialize)
    ENTRY_POINT(getFirstPortionNumber)
    ENTRY_POINT(getLastPortionNumber)
    ENTRY_POINT(isFinished)
    ENTRY_POINT(getPortion)
    ENTRY_POINT(getPortionSizeGigaflop)
    ENTRY_POINT(addPortion)
    __typeof__(a1) *a1_value = resolve("a1");
    __typeof__(a2) *a2_value = resolve("a2");
    __typeof__(b1) *b1_value = resolve("b1");
    __typeof__(b2) *b2_value = resolve("b2");
    __typeof__(c1) *c1_value = resolve("c1");
    __typeof__(c2) *c2_value = resolve("c2");
    __typeof__(cubesize) *cubesize_value = resolve("cubesize");
    __typeof__(n1) *n1_value = resolve("n1");
    __typeof__(n2) *n2_value = resolve("n2");
    __typeof__(n3) *n3_value = resolve("n3");
    __typeof__(maxPortionNumber) *max_portion_value = resolve("maxPortionNumber");
    __typeof__(portionSize) *portion_size_value = resolve("portionSize");

    /* The addresses above are taken before this call, but the values are read through them only
       after it. */
    initialize_entry(argv[3]);
    printf("portions %d to %d, finished %d, cost %g\n", getFirstPortionNumber_entry(), getLastPortionNumber_entry(),
           isFinished_entry(), getPortionSizeGigaflop_entry());
    printf("state %g %g %g %g %g %g %d %d %d %d %d %d\n", *a1_value, *a2_value, *b1_value, *b2_value, *c1_value,
           *c2_value, *cubesize_value, *n1_value, *n2_value, *n3_value, *max_portion_value, *portion_size_value);
    for (n = getFirstPortionNumber_entry(); n <= getLastPortionNumber_entry(); ++n) {
      char *answer = run_worker(argv[2], getPortion_entry(n));
      addPortion_entry(n, answer);
      free(answer);
    }
  }
  return 0;
}
