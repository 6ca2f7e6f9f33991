// The scan of one portion's cube: one root line per strict sign change of F
// between consecutive points of a column along z.
#ifndef TARQ_SCAN_H
#define TARQ_SCAN_H

#include <cstddef>
#include <vector>

#include "output.h"
#include "tarq.h"

namespace tarq {

// The lowest corner of a portion's cube, where its scan starts.
Point portion_origin(const Portion& portion);

// A scan of the cube of task's grid that starts at origin.
using ScanFunction = void (*)(const TaskParams& task, Point origin, Output& out);

// Every point through calc, every root through the text round trip: the
// reference that defines the output, and the path for any portion text
// outside the premises of the fast scan.
void literal_scan(const TaskParams& task, Point origin, Output& out);

// Whether fast_scan gives the literal output for this cube: a positive
// finite step, finite bounds and origin, and a cube small enough to tabulate.
bool fast_scan_applies(const TaskParams& task, Point origin);
void fast_scan(const TaskParams& task, Point origin, Output& out);

// One coordinate of a root line as the fast scan writes it: "%g" of v after
// the six-decimal round trip, in out, which has room for
// kCoordinateTextCapacity bytes. Needs a finite v; returns the length.
constexpr int kCoordinateTextCapacity = 16;
int write_coordinate_text(double v, char* out);

// The same text by integer arithmetic, for a v whose rounding at the sixth
// decimal and at the sixth significant digit is certain: scaled by 10^6 and
// rounded, the digits printed as "%g" would. Returns -1 for any other v
// (out then holds nothing of use); write_coordinate_text then uses to_chars
// and from_chars, which round exactly as printf and strtod do.
int write_coordinate_text_by_integers(double v, char* out);

// Along a column of the fast scan, z - h rises with z: the index of the
// first z of zs with z - h > 0, zs.size() if none (a height that is not a
// number makes every value negative). guess is taken only when its
// neighbours confirm it; a binary search decides otherwise.
std::size_t first_positive_index(const std::vector<double>& zs, double h, std::size_t guess);

// Where z0 + k * step first exceeds h, from the height alone: the guess for
// first_positive_index over count z values from z0.
std::size_t predicted_first_positive_index(double z0, double inverse_step, double h, std::size_t count);

// The fast scan where it applies, the literal one elsewhere.
void scan(const TaskParams& task, Point origin, Output& out);

}  // namespace tarq

#endif
