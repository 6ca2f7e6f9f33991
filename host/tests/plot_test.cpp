// tarq-host plot: a picture of a result, or a clear refusal and no picture.
#include <gtest/gtest.h>
// libpng by its versioned folder: <png.h> is the test support's own header.
#include <libpng16/png.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "png.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using namespace tarq::test;

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool is_png(const std::string& path) {
  return fs::is_regular_file(path) && tarq::test::summarize_png(read_file(path)).valid;
}

// Every pixel of a picture, as red, green, blue.
struct Pixels {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  long long count_not_white() const {
    long long n = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) n += rgb[i] != 255 || rgb[i + 1] != 255 || rgb[i + 2] != 255;
    return n;
  }
  // The rows from first on, as bytes.
  std::string rows_from(int first) const {
    return std::string(rgb.begin() + 3L * width * first, rgb.end());
  }
};

Pixels read_pixels(const std::string& path) {
  std::string bytes = read_file(path);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Pixels p;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) return p;
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) == 0) return p;
  p.width = static_cast<int>(image.width);
  p.height = static_cast<int>(image.height);
  p.rgb = std::move(rgb);
  return p;
}

// The root lines of a grid of columns (i, j) at x = i * step, y = j * step,
// each with the roots that z_of gives it, in the worker's format.
std::string grid_roots(int columns, double step, const std::function<std::vector<double>(int, int)>& z_of) {
  std::string text;
  char line[64];
  for (int i = 0; i < columns; ++i)
    for (int j = 0; j < columns; ++j)
      for (double z : z_of(i, j)) text.append(line, std::snprintf(line, sizeof line, "%g %g %g\n", i * step, j * step, z));
  return text;
}

class Plot : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  TempDir dir_;
};

TEST_F(Plot, DrawsTheRootSheetOfARun) {
  ProcessResult run = tarq_host({"run", tarq::test::kLargerTask, "--workdir", path("host"), "--plot", path("sheet.png")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("picture: " + path("sheet.png") + "\n"), std::string::npos) << run.out;
  tarq::test::PngSummary png = tarq::test::summarize_png(read_file(path("sheet.png")));
  ASSERT_TRUE(png.valid);
  // A square box: a square plot area 690 pixels high, the margins beside it.
  EXPECT_EQ(png.width, 910);
  EXPECT_EQ(png.height, 800);
  // White, black, grey of the frame and many shades of the colour scale.
  EXPECT_GT(png.distinct_colours, 50u);

  ProcessResult again = tarq_host({"plot", path("tasks/tarq/result.dat"), "-o", path("again.png")});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(tarq::test::summarize_png(read_file(path("again.png"))).width, 910);
  EXPECT_FALSE(fs::exists(path("again.png.partial")));
}

TEST_F(Plot, RefusesWhatItCannotDrawAndLeavesNoPicture) {
  write_file(path("good.dat"), "0 0 0.5\n0.5 0 0.4\n");
  write_file(path("empty.dat"), "");
  write_file(path("words.dat"), "0 0 0.5\nnot a root line\n");
  write_file(path("four.dat"), "0 0 0.5 7\n");
  fs::create_directories(path("no-gnuplot-here"));
  write_file(path("wide.dat"), "1e308 0 0.5\n-1e308 0 0.5\n");
  // A gnuplot that fails as a broken installation would, quoting the title it was given.
  fs::create_directories(path("broken-gnuplot"));
  write_file(path("broken-gnuplot/gnuplot"), "#!/bin/sh\necho \"gnuplot: cannot draw $5\" >&2\nexit 3\n");
  fs::permissions(path("broken-gnuplot/gnuplot"), fs::perms::owner_all);
  struct Case {
    std::vector<std::string> args;
    std::string path_variable;
    std::string says;
  };
  const Case cases[] = {
      {{"plot", path("empty.dat"), "-o", path("out.png")}, "", path("empty.dat") + " holds no root lines"},
      {{"plot", path("words.dat"), "-o", path("out.png")}, "", "line 2 is not a root line: 'not a root line'"},
      {{"plot", path("four.dat"), "-o", path("out.png")}, "", "line 1 is not a root line"},
      {{"plot", path("missing.dat"), "-o", path("out.png")}, "", "cannot read the result file"},
      {{"plot", path("good.dat"), "-o", path("out.png")}, path("no-gnuplot-here"), "gnuplot is not installed"},
      {{"plot", path("good.dat"), "-o", path("out.png")}, path("broken-gnuplot"),
       "gnuplot failed, exit status 3: gnuplot: cannot draw Roots of F(x, y, z) = 0: 2 root lines of " + path("good.dat")},
      {{"plot", path("wide.dat"), "-o", path("out.png")}, "", path("wide.dat") + " spans too wide a range to draw"},
      {{"plot", path("good.dat"), "-o", path("no-such-dir/out.png")}, "",
       "cannot make a file in " + path("no-such-dir/") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    ProcessResult r = c.path_variable.empty() ? tarq_host(c.args) : tarq_host(c.args, "", {"PATH=" + c.path_variable});
    EXPECT_EQ(r.exit_code, 1) << c.args[1];
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("out.png"))) << c.args[1];
    EXPECT_FALSE(fs::exists(path("out.png.partial"))) << c.args[1];
  }
  // Nothing half made is left behind, beside the picture or anywhere else.
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"broken-gnuplot", "empty.dat", "four.dat", "good.dat",
                                                             "no-gnuplot-here", "wide.dat", "words.dat"}));
}

// A line is a root line when it holds three finite numbers and nothing else,
// with any blanks around them, as the host has always read it.
TEST_F(Plot, ReadsEveryLineAsRootLinesHaveAlwaysBeenRead) {
  struct Case {
    std::string line;  // the second of three lines
    bool accepted;
  };
  const Case cases[] = {
      {"0.5 0.5 0.45", true},
      {"0.5 0.5 0.45\r", true},
      {" 0.5\t0.5   0.45 ", true},
      {"+0.5 5e-1 0.45", true},
      {"0x1p-1 0.5 0.45", true},
      {"-0 0.5 1e-320", true},
      {"0.5 0.5", false},
      {"0.5 0.5 0.45 7", false},
      {"0.5 0.5 0.45x", false},
      {"0.5,0.5,0.45", false},
      {"0.5 0.5 nan", false},
      {"0.5 inf 0.45", false},
      {"1e999 0.5 0.45", false},
      {"", false},
      {std::string(3 << 20, '7'), false},
  };
  for (const Case& c : cases) {
    // The last line has no newline: that is still a line.
    write_file(path("result.dat"), "0 0 0.5\n" + c.line + "\n1 1 0.4");
    ProcessResult r = tarq_host({"plot", path("result.dat"), "-o", path("out.png")});
    std::string shown = c.line.substr(0, 20);
    if (c.accepted) {
      EXPECT_EQ(r.exit_code, 0) << shown << ": " << r.err;
      EXPECT_TRUE(is_png(path("out.png"))) << shown;
    } else {
      EXPECT_EQ(r.exit_code, 1) << shown;
      EXPECT_EQ(r.err, "tarq-host: " + path("result.dat") + " line 2 is not a root line: '" + c.line.substr(0, 60) +
                           "'\n")
          << shown;
    }
    fs::remove(path("out.png"));
  }
}

// A grid coarser than the picture's pixels fills its whole area, each root
// a cell as large as the grid's step; where no root is, nothing is drawn.
TEST_F(Plot, EachRootFillsItsGridCellAndEmptyCellsStayEmpty) {
  auto sloped = [](int i, int j) { return std::vector<double>{0.2 + 0.03 * (i + j)}; };
  auto holed = [&](int i, int j) {
    bool in_hole = i >= 4 && i <= 6 && j >= 4 && j <= 6;
    return in_hole ? std::vector<double>{} : sloped(i, j);
  };
  write_file(path("full.dat"), grid_roots(11, 0.1, sloped));
  write_file(path("holed.dat"), grid_roots(11, 0.1, holed));
  for (const char* name : {"full", "holed"}) {
    ProcessResult r = tarq_host({"plot", path(std::string(name) + ".dat"), "-o", path(std::string(name) + ".png")});
    ASSERT_EQ(r.exit_code, 0) << name << ": " << r.err;
  }
  Pixels full = read_pixels(path("full.png")), with_hole = read_pixels(path("holed.png"));
  ASSERT_EQ(full.width, 910);
  ASSERT_EQ(with_hole.width, 910);
  // The square plot area of a 910x800 picture is about 690 pixels a side.
  long long area = 690LL * 690;
  EXPECT_GT(full.count_not_white(), area * 9 / 10);
  // The hole is 3 of the 10 steps of each axis: 9 % of the area, less the grid lines drawn over it.
  double hole = static_cast<double>(full.count_not_white() - with_hole.count_not_white()) / area;
  EXPECT_GT(hole, 0.08);
  EXPECT_LT(hole, 0.10);
}

// A column may hold several roots: seen from above, the highest shows,
// whatever order the lines come in.
TEST_F(Plot, TheHighestRootOfEachCellShowsInAnyOrder) {
  auto top = [](int i, int j) { return 0.2 + 0.6 * (i * 30 + j) / (30.0 * 30 - 1); };
  std::string tops = grid_roots(30, 0.05, [&](int i, int j) { return std::vector<double>{top(i, j)}; });
  // The same tops with lower roots beneath them, inside the same z extent.
  std::string both = grid_roots(30, 0.05, [&](int i, int j) { return std::vector<double>{0.2, top(i, j), (0.2 + top(i, j)) / 2}; });
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < both.size();) {
    std::size_t end = both.find('\n', at) + 1;
    lines.push_back(both.substr(at, end - at));
    at = end;
  }
  std::shuffle(lines.begin(), lines.end(), std::mt19937(12));
  std::string shuffled;
  for (const std::string& l : lines) shuffled += l;
  write_file(path("tops.dat"), tops);
  write_file(path("shuffled.dat"), shuffled);
  for (const char* name : {"tops", "shuffled"}) {
    ProcessResult r = tarq_host({"plot", path(std::string(name) + ".dat"), "-o", path(std::string(name) + ".png")});
    ASSERT_EQ(r.exit_code, 0) << name << ": " << r.err;
  }
  Pixels alone = read_pixels(path("tops.png")), mixed = read_pixels(path("shuffled.png"));
  ASSERT_EQ(alone.height, 800);
  ASSERT_EQ(mixed.height, 800);
  // Everything below the title, whose count of roots differs, is the same.
  EXPECT_TRUE(alone.rows_from(45) == mixed.rows_from(45));
  EXPECT_NE(alone.rows_from(0), mixed.rows_from(0));
}

// The sheet is binned while the file streams by: however many roots, the
// memory stays that of the picture, in tarq-host and in gnuplot.
TEST_F(Plot, MemoryStaysBoundedForManyRoots) {
  constexpr int kColumns = 2400;  // 5.76 million roots, 130 MB of text, 138 MB as doubles
  {
    std::FILE* out = std::fopen(path("many.dat").c_str(), "w");
    ASSERT_NE(out, nullptr);
    for (int i = 0; i < kColumns; ++i)
      for (int j = 0; j < kColumns; ++j)
        std::fprintf(out, "%g %g %g\n", -3 + i * 0.0025, -3 + j * 0.0025, 0.5 + 0.4 * std::sin(i * 0.01 + j * 0.003));
    ASSERT_EQ(std::fclose(out), 0);
  }
  tarq::test::keep_sanitizer_quarantine_small();
  ProcessResult r = tarq_host({"plot", path("many.dat"), "-o", path("many.png")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(is_png(path("many.png")));
  // The largest resident set of tarq-host and of the gnuplot it ran.
  rusage children{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &children), 0);
  EXPECT_LT(children.ru_maxrss, 100 * 1024) << "kB";
}

// Sheets that are one point, one row or one column still make a picture.
TEST_F(Plot, DrawsSheetsOfOnePointOrOneLine) {
  const std::string cases[] = {
      "0.5 0.5 0.3\n",
      "0 1 0.3\n0.1 1 0.4\n0.2 1 0.5\n",
      "2 0 0.3\n2 0.1 0.4\n2 0.2 0.5\n",
      "0 0 0.3\n0 0 0.6\n",
      "-1e6 0 0.3\n1e6 1e-6 0.4\n",
  };
  for (const std::string& roots : cases) {
    write_file(path("result.dat"), roots);
    ProcessResult r = tarq_host({"plot", path("result.dat"), "-o", path("out.png")});
    EXPECT_EQ(r.exit_code, 0) << roots << r.err;
    EXPECT_TRUE(is_png(path("out.png"))) << roots;
    fs::remove(path("out.png"));
  }
}

// gnuplot runs "cmd" for a file named "<cmd" or an output named "|cmd", and
// reads its own input for "-": no name a user gives may reach it like that.
TEST_F(Plot, NamesThatGnuplotCouldRunAreOnlyFiles) {
  const std::string roots = "0 0 0.5\n0.5 0 0.4\n0 0.5 0.3\n";
  // The command would make MARKER in the working directory, the test's folder.
  const std::string marker = path("MARKER");
  struct Case {
    std::string result;   // made in the test's folder
    std::string picture;  // relative to it
  };
  const Case cases[] = {
      {"good.dat", "|touch MARKER #.png"},
      {"good.dat", "|touch MARKER;.png"},
      {"good.dat", "<touch MARKER #.png"},
      {"<touch MARKER", "a.png"},
      {"< touch MARKER", "b.png"},
      {"|touch MARKER", "c.png"},
      {"-", "d.png"},
      {"+", "e.png"},
  };
  for (const Case& c : cases) {
    write_file(path(c.result), roots);
    ProcessResult r = tarq_host({"plot", c.result, "-o", c.picture}, dir_.path());
    EXPECT_EQ(r.exit_code, 0) << c.result << " -> " << c.picture << ": " << r.err;
    EXPECT_FALSE(fs::remove(marker)) << c.result << " -> " << c.picture << " ran a command";
    EXPECT_TRUE(is_png(path(c.picture))) << c.result << " -> " << c.picture;
    EXPECT_EQ(r.out, "picture: " + c.picture + "\n");
  }
}

// The picture is drawn to a file of a name nobody can guess and moved over
// its place: a symlink planted under any name near it writes nowhere.
TEST_F(Plot, APlantedSymlinkIsNeverWrittenThrough) {
  write_file(path("good.dat"), "0 0 0.5\n0.5 0 0.4\n");
  const std::string planted[] = {"out.png.partial", "out.png.tmp", "out.png.new", ".out.png.partial",
                                 "out.png~",        "out.png.0",   "out.partial", "out.tmp"};
  for (const std::string& name : planted) {
    write_file(path("victim-" + name), "precious " + name);
    fs::create_symlink(path("victim-" + name), path(name));
  }
  // The picture's own name may be a symlink too: it is replaced, not followed.
  write_file(path("victim-out.png"), "precious out.png");
  fs::create_symlink(path("victim-out.png"), path("out.png"));

  ProcessResult r = tarq_host({"plot", path("good.dat"), "-o", path("out.png")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(is_png(path("out.png")));
  EXPECT_FALSE(fs::is_symlink(path("out.png")));
  // The permissions any new file gets, not those of the private draft.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(fs::status(path("out.png")).permissions(), static_cast<fs::perms>(0666 & ~mask));
  EXPECT_EQ(read_file(path("victim-out.png")), "precious out.png");
  for (const std::string& name : planted) {
    EXPECT_EQ(read_file(path("victim-" + name)), "precious " + name) << name;
    EXPECT_TRUE(fs::is_symlink(path(name))) << name;
  }
  // And nothing else appeared beside them.
  EXPECT_EQ(names_in(dir_.path()).size(), 1 + 2 * std::size(planted) + 2);
}

// The script and anything else handed to gnuplot live in the temporary
// folder only while it runs, whether it succeeds or fails.
TEST_F(Plot, LeavesNothingInTheTemporaryFolder) {
  write_file(path("good.dat"), "0 0 0.5\n0.5 0 0.4\n");
  fs::create_directories(path("tmp"));
  fs::create_directories(path("broken-gnuplot"));
  write_file(path("broken-gnuplot/gnuplot"), "#!/bin/sh\nexit 1\n");
  fs::permissions(path("broken-gnuplot/gnuplot"), fs::perms::owner_all);
  const std::string path_variable = std::string("PATH=") + std::getenv("PATH");
  struct Case {
    std::vector<std::string> environment;
    int exit_code;
  };
  const Case cases[] = {
      {{"TMPDIR=" + path("tmp"), path_variable}, 0},
      {{"TMPDIR=" + path("tmp"), "PATH=" + path("broken-gnuplot")}, 1},
  };
  for (const Case& c : cases) {
    ProcessResult r = tarq_host({"plot", path("good.dat"), "-o", path("out.png")}, "", c.environment);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.environment[1] << ": " << r.err;
    EXPECT_EQ(names_in(path("tmp")), std::vector<std::string>{}) << c.environment[1];
  }
}

// The picture's name says what it is: gnuplot draws PNG, SVG and PDF, and
// a name that says none of them is refused before anything is read.
TEST_F(Plot, DrawsTheFormatItsNameSays) {
  write_file(path("good.dat"), "0 0 0.5\n0.5 0 0.4\n0 0.5 0.3\n");
  struct Case {
    std::string picture;
    std::string begins;  // "": refused
  };
  const Case cases[] = {
      {"out.png", "\x89PNG\r\n\x1a\n"}, {"out.svg", "<?xml"}, {"out.pdf", "%PDF-"}, {"OUT.PNG", "\x89PNG"},
      {"out.jpg", ""},  {"out", ""},          {"out.png.bak", ""},
  };
  for (const Case& c : cases) {
    ProcessResult r = tarq_host({"plot", path("good.dat"), "-o", path(c.picture)});
    if (c.begins.empty()) {
      EXPECT_EQ(r.exit_code, 2) << c.picture;  // a usage mistake
      EXPECT_NE(r.err.find("it must end in .png, .svg or .pdf"), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(path(c.picture))) << c.picture;
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << c.picture << ": " << r.err;
    EXPECT_EQ(read_file(path(c.picture)).substr(0, c.begins.size()), c.begins) << c.picture;
  }
}

// Nothing a user keeps is drawn over: the result itself under any name, a
// folder, a FIFO or a device; each is refused and left as it was.
TEST_F(Plot, NeverDrawsOverTheResultOrWhatIsNoRegularFile) {
  const std::string roots = "0 0 0.5\n0.5 0 0.4\n0 0.5 0.3\n";
  write_file(path("r.png"), roots);  // roots under a picture's name
  write_file(path("same.dat"), roots);
  fs::create_hard_link(path("same.dat"), path("linked.png"));
  fs::create_directories(path("folder.png"));
  ASSERT_EQ(mkfifo(path("fifo.png").c_str(), 0600), 0);
  bool made_device = mknod(path("null.png").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  std::vector<Case> cases = {
      {{"plot", path("r.png")}, "it is the result file"},
      {{"plot", path("same.dat"), "-o", path("linked.png")}, "it is the result file"},
      {{"plot", path("same.dat"), "-o", path("folder.png")}, "which is a folder, not a regular file"},
      {{"plot", path("same.dat"), "-o", path("fifo.png")}, "which is a FIFO, not a regular file"},
  };
  if (made_device) {
    cases.push_back({{"plot", path("same.dat"), "-o", path("null.png")}, "which is a character device"});
  } else {
    std::fprintf(stderr, "NOTE: cannot make a character device here (not root?); its case is not run\n");
  }
  for (const Case& c : cases) {
    ProcessResult r = tarq_host(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args.back();
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_file(path("r.png")), roots);
  EXPECT_EQ(read_file(path("same.dat")), roots);
  EXPECT_TRUE(fs::is_directory(path("folder.png")));
  EXPECT_TRUE(fs::is_fifo(path("fifo.png")));
  EXPECT_TRUE(!made_device || fs::is_character_file(path("null.png")));
}

// --plot is checked before the run starts, so a bad picture costs no work:
// the result of the run itself, or a folder that does not exist.
TEST_F(Plot, RunRefusesABadPictureBeforeItsFirstPortion) {
  const std::string task = "-1 1 -1 1 0 1 0.05 8";
  struct Case {
    std::string picture;
    int status;  // a name that is no picture's is a usage mistake
    std::string says;
  };
  const Case cases[] = {
      {path("tasks/tarq/result.dat"), 2, "cannot tell which picture to draw"},
      {path("no-such-dir/sheet.png"), 1, "cannot make a file in " + path("no-such-dir/")},
      {path("sheet.gif"), 2, "it must end in .png, .svg or .pdf"},
  };
  for (const Case& c : cases) {
    ProcessResult r = tarq_host({"run", task, "--workdir", path("host"), "--plot", c.picture});
    EXPECT_EQ(r.exit_code, c.status) << c.picture;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("host/journal"))) << c.picture << " started a run";
  }
  // A finished run's picture may not be drawn over its own result either.
  ASSERT_EQ(tarq_host({"run", task, "--workdir", path("host")}).exit_code, 0);
  std::string result = read_file(path("tasks/tarq/result.dat"));
  fs::rename(path("tasks/tarq/result.dat"), path("tasks/tarq/result.png"));
  fs::create_symlink("result.png", path("tasks/tarq/result.dat"));
  ProcessResult r = tarq_host({"plot", path("tasks/tarq/result.dat"), "-o", path("tasks/tarq/result.png")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("it is the result file"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(path("tasks/tarq/result.png")), result);
}

// The picture as asked: its size, its title, its colour scale's range;
// by default as high as 800 pixels and as wide as the box's shape needs.
TEST_F(Plot, SizeTitleAndColourRangeAsAskedTheBoxsShapeByDefault) {
  ASSERT_EQ(tarq_host({"run", "-3 3 -6 6 0 1 0.05 10", "--workdir", path("tall/host")}).exit_code, 0);
  const std::string tall = path("tall/tasks/tarq/result.dat");
  ProcessResult fitted = tarq_host({"plot", tall, "-o", path("fitted.png")});
  ASSERT_EQ(fitted.exit_code, 0) << fitted.err;
  tarq::test::PngSummary shape = tarq::test::summarize_png(read_file(path("fitted.png")));
  // A box twice as high as wide: a plot area of 345 by 690 pixels, the margins beside it.
  EXPECT_EQ(shape.width, 565);
  EXPECT_EQ(shape.height, 800);
  struct Case {
    std::vector<std::string> options;
    int width, height;
  };
  const Case cases[] = {
      {{"--size", "1200x900"}, 1200, 900},
      {{"--size", "400x300", "--title", "The sheet, seen from above"}, 400, 300},
      {{"--z-range", "0:2"}, 565, 800},
  };
  std::vector<std::string> rows;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"plot", tall, "-o", path("asked.png")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ProcessResult r = tarq_host(args);
    ASSERT_EQ(r.exit_code, 0) << c.options[0] << ": " << r.err;
    Pixels p = read_pixels(path("asked.png"));
    EXPECT_EQ(p.width, c.width) << c.options[0];
    EXPECT_EQ(p.height, c.height) << c.options[0];
    rows.push_back(p.rows_from(0));
  }
  // Half the colour scale unused: the same sheet drawn in other colours.
  EXPECT_NE(rows[2], read_pixels(path("fitted.png")).rows_from(0));
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--size", "1200"}, "--size takes a width and a height in pixels"},
      {{"--size", "50x50"}, "--size takes a width and a height in pixels, each from 100 to 20000"},
      {{"--z-range", "1:0"}, "--z-range takes LOW:HIGH, two numbers with LOW below HIGH"},
      {{"--z-range", "a:b"}, "--z-range takes LOW:HIGH"},
  };
  for (const auto& [options, says] : refused) {
    std::vector<std::string> args = {"plot", tall, "-o", path("refused.png")};
    args.insert(args.end(), options.begin(), options.end());
    ProcessResult r = tarq_host(args);
    EXPECT_EQ(r.exit_code, 2) << options[1];
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("refused.png")));
  }
}

// A NetCDF export draws as the result it came from: the same sheet from its grid.
TEST_F(Plot, DrawsANetcdfExportAsTheResultItCameFrom) {
  ASSERT_EQ(tarq_host({"run", tarq::test::kLargerTask, "--workdir", path("r/host")}).exit_code, 0);
  const std::string result = path("r/tasks/tarq/result.dat");
  ASSERT_EQ(tarq_host({"export", result, "-o", path("roots.nc")}).exit_code, 0);
  for (const std::string& input : {result, path("roots.nc")}) {
    ProcessResult r = tarq_host({"plot", input, "-o", input + ".png", "--title", "the same title"});
    ASSERT_EQ(r.exit_code, 0) << input << ": " << r.err;
  }
  Pixels from_text = read_pixels(result + ".png"), from_grid = read_pixels(path("roots.nc.png"));
  ASSERT_EQ(from_text.width, 910);
  EXPECT_TRUE(from_text.rows_from(0) == from_grid.rows_from(0));
}

// A run not finished (stopped, or still going) is drawn as far as it went,
// from its text, as the plot has always drawn any file of root lines.
TEST_F(Plot, DrawsAnUnfinishedRunAsFarAsItWent) {
  ASSERT_EQ(tarq_host({"run", tarq::test::kLargerTask, "--workdir", path("r/host")}).exit_code, 0);
  std::string journal = read_file(path("r/host/journal"));
  write_file(path("r/host/journal"), journal.substr(0, journal.rfind('\n', journal.size() - 2) + 1));
  ProcessResult r = tarq_host({"plot", path("r/tasks/tarq/result.dat"), "-o", path("partial.png")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(is_png(path("partial.png")));
}

}  // namespace
