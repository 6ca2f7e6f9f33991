/* Preloaded into tarq-host by bench/host-speed: the host's syncs return at
 * once without writing anything back, so that a run with them made no-ops
 * can be timed beside one with them as built. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <unistd.h>

int fdatasync(int fd) {
  (void)fd;
  return 0;
}

int fsync(int fd) {
  (void)fd;
  return 0;
}

int sync_file_range(int fd, off_t offset, off_t nbytes, unsigned int flags) {
  (void)fd;
  (void)offset;
  (void)nbytes;
  (void)flags;
  return 0;
}
