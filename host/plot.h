// A picture of a result file: the root sheet as a height map over (x, y).
#ifndef TARQ_PLOT_H
#define TARQ_PLOT_H

#include <string>

namespace tarq {

// Draws result into png with gnuplot, from a raster of the sheet made while
// the file streams by twice, so that neither its time nor its memory grows
// with the file beyond reading it. Throws std::runtime_error, leaving no
// file at png, when the result holds no root lines or a line that is not
// one, or gnuplot is missing or fails.
void plot_result(const std::string& result, const std::string& png);

}  // namespace tarq

#endif
