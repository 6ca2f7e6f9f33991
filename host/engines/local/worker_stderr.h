// A worker's stderr as the pool reads it: cut into lines, each line cut at a
// length and each attempt's share bounded, what is kept passed on, so that a
// worker writing without end costs the host little.
#ifndef TARQ_WORKER_STDERR_H
#define TARQ_WORKER_STDERR_H

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tarq {

class WorkerStderr {
 public:
  // Takes a line kept, with the portion whose attempt it is put down to.
  using Sink = std::function<void(int n, std::string_view line)>;

  // The lines from now on are put down to portion n's attempt (0: none).
  void attempt_of(int n) { portion_ = n; }
  // Reads what fd holds now; false when it has nothing more to give now,
  // and then eof() says whether it has ended.
  bool read(int fd, const Sink& sink);
  bool eof() const { return eof_; }
  // The stream ended: a line without its newline is a line all the same.
  void end(const Sink& sink);
  // The share of stderr an attempt may cost starts again with the next;
  // the lines dropped of this one are counted on one line.
  void end_attempt(const Sink& sink);
  // The last line read, handed over.
  std::string take_last_line();

 private:
  void end_line(const Sink& sink);

  int portion_ = 0;
  std::string line_;  // the line being read, cut at kLineCut
  bool line_cut_ = false;
  std::string last_line_;
  std::size_t bytes_ = 0;
  long long lines_dropped_ = 0;
  bool eof_ = false;
};

}  // namespace tarq

#endif
