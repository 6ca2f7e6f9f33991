/* A worker that reads its portion text and answers nothing: what remains
 * of a run is the host's own cost. */
#include <unistd.h>

int main(void) {
  char buf[4096];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
