/* One portion on one worker: spawn (vfork and exec, as glibc's posix_spawn
 * does), the text on its stdin, its whole stdout back, wait. What a host must
 * do at the least for each portion. */
#ifndef RUN_PORTION_H
#define RUN_PORTION_H

#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

/* Appends the worker's stdout to *answer (of *size bytes, malloc'd);
 * returns its wait status, or -1 when it could not be started. */
static int run_portion(char* const* worker, const char* text, size_t length, char** answer, size_t* size) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  int failed = posix_spawnp(&pid, worker[0], &actions, NULL, worker, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) pid = -1;
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    return -1;
  }
  /* A portion text fits a pipe's buffer; a worker that reads none of it fails by its status. */
  ssize_t ignored = write(in[1], text, length);
  (void)ignored;
  close(in[1]);
  char buf[65536];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) {
    *answer = realloc(*answer, *size + (size_t)n);
    memcpy(*answer + *size, buf, (size_t)n);
    *size += (size_t)n;
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

/* Every line of stdin, each with its newline. */
static char** read_portion_texts(size_t* count) {
  char** texts = NULL;
  *count = 0;
  char* line = NULL;
  size_t capacity = 0;
  while (getline(&line, &capacity, stdin) > 0) {
    texts = realloc(texts, (*count + 1) * sizeof *texts);
    texts[(*count)++] = strdup(line);
  }
  free(line);
  return texts;
}

#endif
