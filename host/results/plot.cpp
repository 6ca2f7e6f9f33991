#include "results/plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "results/draft_file.h"
#include "results/export_formats.h"
#include "results/finished_result.h"
#include "results/raster.h"
#include "sys/spawn.h"
#include "sys/stop_signals.h"
#include "text/usage_error.h"
#include "text/wording.h"

namespace tarq {

namespace {

// The pictures gnuplot draws for us, by the extension of the picture's name.
struct PictureFormat {
  const char* extension;
  const char* terminal;   // gnuplot's terminal; its size follows in pixels (PDF: hundredths of an inch)
  const char* signature;  // how every such file begins
  const char* name;
};
constexpr PictureFormat kPictureFormats[] = {
    {".png", "pngcairo", "\x89PNG\r\n\x1a\n", "PNG"},
    {".svg", "svg", "<?xml", "SVG"},
    {".pdf", "pdfcairo", "%PDF-", "PDF"},
};

const PictureFormat& format_of(const std::string& picture) {
  for (const PictureFormat& f : kPictureFormats)
    if (has_extension(picture, f.extension)) return f;
  throw UsageError("cannot tell which picture to draw from the name " + picture + ": it must end in .png, .svg or .pdf");
}

// Around the plot area gnuplot lays out the title, the axes' labels and the
// colour box: about this many pixels across and down.
constexpr double kMarginWidth = 220, kMarginHeight = 110;
constexpr int kDefaultHeight = 800;

// The picture's size: as asked, or as high as the default and as wide as
// the box's shape needs, x and y being drawn on the same scale.
std::pair<int, int> picture_size(const PictureOptions& options, const Extent& x, const Extent& y) {
  if (options.size.first > 0) return options.size;
  double span_x = x.high - x.low, span_y = y.high - y.low;
  double area_height = kDefaultHeight - kMarginHeight;
  double area_width = span_x > 0 && span_y > 0 ? area_height * span_x / span_y : 1000 - kMarginWidth;
  area_width = std::clamp(area_width, 340.0, 1600.0);
  return {static_cast<int>(std::lround(area_width + kMarginWidth)), kDefaultHeight};
}

std::string title_of(const Sheet& s, const std::string& result) {
  if (s.task.empty())
    return "Roots of F(x, y, z) = 0: " + grouped(s.lines) + " root lines of " + result;
  return "Roots of F(x, y, z) = z - exp(-x²) · 1.2^(10|y|² - |y|³ - 26|y|) = 0\ntask \"" + s.task + "\", " +
         grouped(s.distinct) + " distinct roots";
}

// Run as "gnuplot -c": the raster's and the picture's paths and the title
// arrive as ARG1..ARG3, values that gnuplot never reads as commands; the
// script itself holds only numbers. The axes are fitted to the sheet's
// extent and the colour scale to the roots' (or to the range asked), drawn
// as two invisible points, not to the outer edges of the cells.
std::string script_for(const Sheet& s, const PictureFormat& format, std::pair<int, int> size,
                       const PictureOptions& options) {
  Extent z = s.z;
  if (options.z_range) z = Extent{options.z_range->first, options.z_range->second};
  bool pdf = std::string(format.terminal) == "pdfcairo";
  // Without a range asked for, the scale is fitted to the two points of the extent.
  char range[128] = "";
  if (options.z_range) std::snprintf(range, sizeof range, "set cbrange [%.17g:%.17g]", z.low, z.high);
  char text[2048];
  std::snprintf(text, sizeof text, R"(# tarq: the root sheet z = h(x, y) seen from above
set terminal %s size %g%s,%g%s font ",11"
set output ARG2
set title ARG3 noenhanced
set xlabel "x"
set ylabel "y"
set cblabel "z of the root"
set size ratio -1
set key off
set grid front lc rgb "#bbbbbb"
set palette defined (0 "#440154", 1 "#3b528b", 2 "#21908d", 3 "#5dc863", 4 "#fde725")
%s
$extent << EOD
%.17g %.17g %.17g
%.17g %.17g %.17g
EOD
plot ARG1 binary array=(%ld,%ld) dx=%.17g dy=%.17g origin=(%.17g,%.17g) format='%%double' with image noautoscale, \
     $extent using 1:2:3 with points pointsize 0 linecolor palette
)",
                format.terminal, pdf ? size.first / 100.0 : size.first, pdf ? "in" : "",
                pdf ? size.second / 100.0 : size.second, pdf ? "in" : "", range, s.x.low, s.y.low, z.low,
                s.x.high, s.y.high, z.high, s.width, s.height, s.dx, s.dy, s.origin_x, s.origin_y);
  return text;
}

// gnuplot reads a file name that starts with '<' or '|' as a command to run,
// and "-", "+" or "" as special input; one that starts with '/' or "./" is
// always just a file.
std::string as_plain_file(const std::string& path) { return path.front() == '/' ? path : "./" + path; }

bool begins_with(const std::string& path, const std::string& signature) {
  std::ifstream in(path, std::ios::binary);
  std::string start(signature.size(), '\0');
  in.read(start.data(), static_cast<std::streamsize>(start.size()));
  return in && start == signature;
}

// Runs gnuplot on the script; throws saying what went wrong, with the last
// line gnuplot wrote on stderr.
void run_gnuplot(const std::string& script, const std::string& data, const std::string& picture,
                 const PictureFormat& format, const std::string& title) {
  if (find_program("gnuplot").empty())
    throw std::runtime_error("gnuplot is not installed (Debian: apt-get install gnuplot-nox)");
  Captured gnuplot = run_stoppable({"gnuplot", "-c", script, as_plain_file(data), as_plain_file(picture), title});
  if (!ended_well(gnuplot.status)) {
    std::string said = gnuplot.err.substr(0, gnuplot.err.find_last_not_of('\n') + 1);
    said = said.substr(said.rfind('\n') + 1);
    throw std::runtime_error("gnuplot failed, " + describe_wait_status(gnuplot.status) +
                             (said.empty() ? "" : ": " + said));
  }
  if (!begins_with(picture, format.signature)) throw std::runtime_error(std::string("gnuplot wrote no ") + format.name);
}

// The sheet of a NetCDF export, of a finished result through its journal,
// or of a file of root lines that has none.
Sheet sheet_of(const std::string& result, const std::string& workdir, const AreaFor& area) {
  if (has_extension(result, ".nc")) return sheet_of_netcdf(result, area);
  std::string work = work_folder_of(result, workdir, !workdir.empty());
  try {
    if (!work.empty()) return sheet_through_journal(result, work, area);
  } catch (const UnfinishedRun&) {
    // A run under way, or stopped: drawn as far as it went, as any file of root lines.
  }
  return sheet_of_lines(result, area);
}

}  // namespace

void check_picture_target(const std::string& result, const std::string& picture) {
  if (picture.empty()) throw UsageError("the picture needs a name, not ''");
  format_of(picture);
  check_target(picture, "the picture", {{result, "the result file"}});
}

void plot_result(const std::string& result, const std::string& picture, const PictureOptions& options,
                 const std::string& workdir) {
  if (result.empty()) throw std::runtime_error("plot needs a result file");
  check_picture_target(result, picture);
  const PictureFormat& format = format_of(picture);
  std::pair<int, int> size;
  Sheet sheet = sheet_of(result, workdir, [&](const Extent& x, const Extent& y) {
    size = picture_size(options, x, y);
    return std::pair<double, double>(std::max(100.0, size.first - kMarginWidth), std::max(100.0, size.second - kMarginHeight));
  });
  try {
    std::string script = script_for(sheet, format, size, options);
    for (const char* name : {"tarq-plot-", "tarq-raster-"}) clear_drafts(temp_folder() + name);
    DraftFile script_file(temp_folder() + "tarq-plot-");
    script_file.hold();
    script_file.write_all(script.data(), script.size());
    DraftFile raster_file(temp_folder() + "tarq-raster-");
    raster_file.hold();
    raster_file.write_all(reinterpret_cast<const char*>(sheet.cells.data()), sheet.cells.size() * sizeof(double));
    // Drawn beside its place, then moved there whole: a failure leaves nothing that looks like a picture.
    clear_drafts(picture + kDraftMark);
    DraftFile draft(picture + kDraftMark);
    draft.hold();
    run_gnuplot(script_file.path(), raster_file.path(), draft.path(), format,
                options.title.empty() ? title_of(sheet, result) : options.title);
    draft.move_to(picture);
  } catch (const Interrupted&) {
    throw;
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("cannot plot " + result + ": " + e.what());
  }
}

}  // namespace tarq
