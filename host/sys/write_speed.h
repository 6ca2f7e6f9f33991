// How fast a file system takes bytes to its disk, seen by writing some: for
// the time a result will take to write, not a constant of another machine's.
#ifndef TARQ_WRITE_SPEED_H
#define TARQ_WRITE_SPEED_H

#include <string>

namespace tarq {

// Appends an eighth of `bytes` (from kWriteSampleLeast to kWriteSampleMost)
// of root-line-like text in pieces of `piece` bytes, each opened, written
// and closed as the library records an answer, to a file in folder that
// never has a name (O_TMPFILE; where the file system has none, a temporary
// name unlinked at once) and syncs it. Nothing is left in folder either way.
constexpr double kWriteSampleMost = 8 << 20;
constexpr double kWriteSampleLeast = 64 << 10;
struct WriteSpeed {
  double bytes_per_second = 0;  // 0 when folder takes no file
  double sync_seconds = 0;      // of the sync alone, which a small result waits for all the same
};
WriteSpeed measure_write_speed(const std::string& folder, double bytes, double piece);

}  // namespace tarq

#endif
