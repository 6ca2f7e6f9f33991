// A picture of a result file: the root sheet as a height map over (x, y).
#ifndef TARQ_PLOT_H
#define TARQ_PLOT_H

#include <string>

namespace tarq {

// Refuses, with std::runtime_error naming the path, a picture that would
// destroy something: the result itself (the same file, under any name), a
// folder, device or FIFO, a name whose extension is not .png, .svg or .pdf,
// or a place in a folder that is missing or not writable. A symbolic link
// may stand there: it is replaced, never followed. Checked again by
// plot_result, and by a run before its first portion.
void check_picture_target(const std::string& result, const std::string& picture);

// Draws result into picture with gnuplot, in the format its extension names,
// from a raster of the sheet made while the file streams by twice, so that
// neither its time nor its memory grows with the file beyond reading it.
// Throws std::runtime_error, leaving no file at picture, when the target is
// refused, the result holds no root lines or a line that is not one, or
// gnuplot is missing or fails.
void plot_result(const std::string& result, const std::string& picture);

}  // namespace tarq

#endif
