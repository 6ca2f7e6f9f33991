// The contract between the problem library and the worker: task parameters,
// grid derivation, portion numbering and the three texts that cross the host.
// Both deliverables are built from this header and share nothing at run time.
#ifndef TARQ_TARQ_H
#define TARQ_TARQ_H

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace tarq {

struct TaskParams {
  double a1 = 0, a2 = 0, b1 = 0, b2 = 0, c1 = 0, c2 = 0;
  double step = 0;
  int cubesize = 0;
};

struct GridCounts {
  int n1 = 0, n2 = 0, n3 = 0;
  int maxPortionNumber = 0;
  int portionSize = 0;
};

// The twelve fields of a portion text, as the worker reads them.
struct Portion {
  TaskParams task;
  int n1 = 0, n2 = 0, n3 = 0;
  long n = 0;
};

struct CubeIndex {
  int ix, jy, kz;
};

struct Point {
  double x, y, z;
};

// Where the library appends answers, from the host's working directory.
constexpr char kResultFilePath[] = "../tasks/tarq/result.dat";

// A portion text, the NUL included, always fits this.
constexpr int kPortionTextCapacity = 1024;
// The root line's six-decimal intermediate text.
constexpr int kIntermediateTextCapacity = 1024;
// "%g %g %g\n" of three doubles: three coordinates of at most 13 characters
// ("-1.23457e+308"), two spaces, the newline and the NUL.
constexpr int kRootLineCapacity = 3 * 13 + 4;

constexpr const char* kPortionTextFields[] = {"a1", "a2", "b1", "b2", "c1", "c2",
                                              "step", "cubesize", "n1", "n2", "n3", "n"};

inline bool fits_int32(long long v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// Reads "%lf %lf %lf %lf %lf %lf %lf %d" and returns how many fields were
// converted. The integer is read wide so that a value beyond 32 bits is
// refused instead of wrapping; such a text counts seven fields.
inline int read_task_text(const char* text, TaskParams& p) {
  long long cubesize = 0;
  int got = std::sscanf(text, "%lf %lf %lf %lf %lf %lf %lf %lld", &p.a1, &p.a2, &p.b1, &p.b2, &p.c1,
                        &p.c2, &p.step, &cubesize);
  if (got < 8) return got < 0 ? 0 : got;
  if (!fits_int32(cubesize)) return 7;
  p.cubesize = static_cast<int>(cubesize);
  return 8;
}

// Step count of one axis: (hi - lo) / step plus a millionth, truncated.
// Empty when the quotient does not fit 32 bits (or is not a number).
inline std::optional<int> step_count(double lo, double hi, double step) {
  double q = (hi - lo) / step + 1e-6;
  if (!(q > -2147483649.0 && q < 2147483648.0)) return std::nullopt;
  return static_cast<int>(q);
}

// Cubes of cubesize steps covering k steps: (cubesize + k - 1) / cubesize.
inline std::optional<int> cube_count(int steps, int cubesize) {
  long long sum = static_cast<long long>(cubesize) + steps - 1;
  if (!fits_int32(sum)) return std::nullopt;
  return static_cast<int>(sum) / cubesize;
}

// The step as a portion text carries it to the worker: written with six
// decimals, as write_portion_text writes it, and read back.
inline double carried_step(double step) {
  char text[kPortionTextCapacity];
  std::snprintf(text, sizeof text, "%lf", step);
  double carried = 0;
  std::sscanf(text, "%lf", &carried);
  return carried;
}

// The grid of a task, or nothing when the task lies outside the limits in
// which the derivation is defined: cubesize below 1, a step that is not a
// positive number or that the portion texts carry as zero (below 0.0000005),
// a bound that is not finite, or a count beyond 32 bits.
inline std::optional<GridCounts> derive_grid(const TaskParams& p) {
  if (p.cubesize < 1 || !std::isfinite(p.step) || !(carried_step(p.step) > 0)) return std::nullopt;
  for (double bound : {p.a1, p.a2, p.b1, p.b2, p.c1, p.c2})
    if (!std::isfinite(bound)) return std::nullopt;
  // Squared first: a cube of a 32-bit cubesize could overflow even 64 bits.
  long long square = static_cast<long long>(p.cubesize) * p.cubesize;
  if (!fits_int32(square)) return std::nullopt;
  long long size = square * p.cubesize;
  if (!fits_int32(size)) return std::nullopt;

  std::optional<int> k1 = step_count(p.a1, p.a2, p.step);
  std::optional<int> k2 = step_count(p.b1, p.b2, p.step);
  std::optional<int> k3 = step_count(p.c1, p.c2, p.step);
  if (!k1 || !k2 || !k3) return std::nullopt;
  std::optional<int> n1 = cube_count(*k1, p.cubesize);
  std::optional<int> n2 = cube_count(*k2, p.cubesize);
  std::optional<int> n3 = cube_count(*k3, p.cubesize);
  if (!n1 || !n2 || !n3) return std::nullopt;

  long long n12 = static_cast<long long>(*n1) * *n2;
  if (!fits_int32(n12) || !fits_int32(n12 * *n3)) return std::nullopt;
  return GridCounts{*n1, *n2, *n3, static_cast<int>(n12 * *n3), static_cast<int>(size)};
}

// Writes the portion text of number n; returns its length, or -1 if it does
// not fit the buffer (the text is then cut, never overrun).
inline int write_portion_text(char (&out)[kPortionTextCapacity], const TaskParams& p,
                              const GridCounts& g, int n) {
  int len = std::snprintf(out, sizeof out, "%lf %lf %lf %lf %lf %lf %lf %d %d %d %d %ld\n", p.a1,
                          p.a2, p.b1, p.b2, p.c1, p.c2, p.step, p.cubesize, g.n1, g.n2, g.n3,
                          static_cast<long>(n));
  return len < static_cast<int>(sizeof out) ? len : -1;
}

// The portion texts of one task, made as write_portion_text makes them:
// every field but the number is the task's and formatted once, so that a
// text costs a copy and the number's digits, not a printf.
class PortionTexts {
 public:
  PortionTexts(const TaskParams& p, const GridCounts& g) : task_(p), grid_(g) {
    int len = std::snprintf(fields_, sizeof fields_, "%lf %lf %lf %lf %lf %lf %lf %d %d %d %d ", p.a1, p.a2, p.b1,
                            p.b2, p.c1, p.c2, p.step, p.cubesize, g.n1, g.n2, g.n3);
    length_ = len < static_cast<int>(sizeof fields_) ? len : -1;
  }

  // As write_portion_text: the length, or -1 (and the text cut) when it does not fit.
  int write(char (&out)[kPortionTextCapacity], int n) const {
    char* end = out + kPortionTextCapacity - 1;  // room for the NUL
    if (length_ >= 0) {
      std::memcpy(out, fields_, static_cast<std::size_t>(length_));
      std::to_chars_result r = std::to_chars(out + length_, end, static_cast<long>(n));
      if (r.ec == std::errc() && r.ptr != end) {
        *r.ptr++ = '\n';
        *r.ptr = '\0';
        return static_cast<int>(r.ptr - out);
      }
    }
    return write_portion_text(out, task_, grid_, n);  // cut as printf cuts it
  }

 private:
  TaskParams task_;
  GridCounts grid_;
  char fields_[kPortionTextCapacity];
  int length_;
};

// Whether the portion text of every portion number fits its buffer: the
// longest number, INT32_MIN, decides.
inline bool portion_texts_fit(const TaskParams& p, const GridCounts& g) {
  char text[kPortionTextCapacity];
  return write_portion_text(text, p, g, std::numeric_limits<int32_t>::min()) >= 0;
}

// Reads the twelve fields of a portion text; returns how many were
// converted, counting a field beyond 32 bits as not converted.
inline int read_portion_text(std::FILE* in, Portion& p) {
  long long ints[4] = {0, 0, 0, 0};
  long n = 0;
  TaskParams& t = p.task;
  int got = std::fscanf(in, "%lf %lf %lf %lf %lf %lf %lf %lld %lld %lld %lld %ld", &t.a1, &t.a2,
                        &t.b1, &t.b2, &t.c1, &t.c2, &t.step, &ints[0], &ints[1], &ints[2],
                        &ints[3], &n);
  if (got < 0) got = 0;
  for (int i = 0; i < 4 && 7 + i < got; ++i)
    if (!fits_int32(ints[i])) got = 7 + i;
  if (got == 12 && !fits_int32(n)) got = 11;
  t.cubesize = static_cast<int>(ints[0]);
  p.n1 = static_cast<int>(ints[1]);
  p.n2 = static_cast<int>(ints[2]);
  p.n3 = static_cast<int>(ints[3]);
  p.n = n;
  return got;
}

// The same read from a portion text in memory; 0 for an empty one.
inline int read_portion_text(std::string_view text, Portion& p) {
  if (text.empty()) return 0;
  std::FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (in == nullptr) return 0;
  int got = read_portion_text(in, p);
  std::fclose(in);
  return got;
}

// Portion number to cube indices, kz fastest; needs n2, n3 >= 1 and n2*n3
// within 32 bits. A number outside the grid decodes to indices outside it.
inline CubeIndex decode_portion(long n, int n2, int n3) {
  // 32-bit arithmetic throughout; the most negative number wraps as it does in two's complement.
  int m = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(n) - 1));
  int plane = n2 * n3;
  int r = m % plane;
  return CubeIndex{m / plane, r / n3, r % n3};
}

inline Point cube_origin(const TaskParams& p, CubeIndex c) {
  return Point{p.a1 + p.cubesize * (c.ix * p.step), p.b1 + p.cubesize * (c.jy * p.step),
               p.c1 + p.cubesize * (c.kz * p.step)};
}

// The coordinates one axis of a cube takes, in the order a scan visits them:
// from origin by repeated addition of step, never origin plus index times
// step; at most cubesize + 1 of them, each compared with bound without
// tolerance, so a coordinate, bound or step that is not a number ends the
// walk. visit(index, coordinate) is called for each.
template <class Visit>
inline void walk_axis(double origin, double bound, double step, int cubesize, Visit&& visit) {
  double v = origin;
  for (long long i = 0; i <= cubesize && v <= bound; ++i, v += step) visit(i, v);
}

// The root line of a root: each coordinate rounded to six decimals through
// the intermediate text, then printed "%g %g %g\n". Returns its length.
inline int format_root_line(char (&out)[kRootLineCapacity], Point root) {
  char intermediate[kIntermediateTextCapacity];
  std::snprintf(intermediate, sizeof intermediate, "%lf %lf %lf", root.x, root.y, root.z);
  Point parsed{0, 0, 0};
  std::sscanf(intermediate, "%lf %lf %lf", &parsed.x, &parsed.y, &parsed.z);
  return std::snprintf(out, sizeof out, "%g %g %g\n", parsed.x, parsed.y, parsed.z);
}

}  // namespace tarq

#endif
