// A picture of a result file: the root sheet as a height map over (x, y).
#ifndef TARQ_PLOT_H
#define TARQ_PLOT_H

#include <optional>
#include <string>
#include <utility>

namespace tarq {

struct PictureOptions {
  std::pair<int, int> size{0, 0};  // width and height in pixels; 0: fitted to the box's shape
  std::string title;               // empty: the function, the task and its distinct roots
  std::optional<std::pair<double, double>> z_range;  // of the colour scale; none: the roots'
};

// Refuses, with std::runtime_error naming the path, a picture that would
// destroy something: the result itself (the same file, under any name), a
// folder, device or FIFO, a name whose extension is not .png, .svg or .pdf,
// or a place in a folder that is missing or not writable. A symbolic link
// may stand there: it is replaced, never followed. Checked again by
// plot_result, and by a run before its first portion.
void check_picture_target(const std::string& result, const std::string& picture);

// Draws result into picture with gnuplot, in the format its extension names,
// from a raster of the sheet binned on all cores as the file is read: a
// finished result through its journal (found beside it, or in workdir), in
// one pass; a file of root lines without one in two; a NetCDF export by
// its grid. Neither time nor memory grows with the file beyond reading it.
// Throws std::runtime_error, leaving no file at picture, when the target is
// refused, the result holds no root lines or a line that is not one, or
// gnuplot is missing or fails.
void plot_result(const std::string& result, const std::string& picture, const PictureOptions& options = {},
                 const std::string& workdir = "");

}  // namespace tarq

#endif
