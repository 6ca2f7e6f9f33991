// tarq-host plot: a picture of a result, or a clear refusal and no picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "png.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using tarq::test::ProcessResult;
using tarq::test::read_file;
using tarq::test::TempDir;
using tarq::test::write_file;

// Runs tarq-host in workdir (when given) with the environment's variables
// changed as "NAME=value" says.
ProcessResult tarq_host(std::vector<std::string> args, const std::vector<std::string>& environment = {},
                        const std::string& workdir = "") {
  args.insert(args.begin(), TARQ_HOST_PATH);
  if (!environment.empty()) {
    args.insert(args.begin(), environment.begin(), environment.end());
    args.insert(args.begin(), "/usr/bin/env");
  }
  return tarq::test::run_process(args, "", workdir);
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool is_png(const std::string& path) {
  return fs::is_regular_file(path) && tarq::test::summarize_png(read_file(path)).valid;
}

class Plot : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  TempDir dir_;
};

TEST_F(Plot, DrawsTheRootSheetOfARun) {
  ProcessResult run = tarq_host({"run", "-1 1 -1 1 0 1 0.05 8", "--workdir", path("host"), "--plot", path("sheet.png")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("picture: " + path("sheet.png") + "\n"), std::string::npos) << run.out;
  tarq::test::PngSummary png = tarq::test::summarize_png(read_file(path("sheet.png")));
  ASSERT_TRUE(png.valid);
  EXPECT_EQ(png.width, 1000);
  EXPECT_EQ(png.height, 800);
  // White, black, grey of the frame and many shades of the colour scale.
  EXPECT_GT(png.distinct_colours, 50u);

  ProcessResult again = tarq_host({"plot", path("tasks/tarq/result.dat"), "-o", path("again.png")});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(tarq::test::summarize_png(read_file(path("again.png"))).width, 1000);
  EXPECT_FALSE(fs::exists(path("again.png.partial")));
}

TEST_F(Plot, RefusesWhatItCannotDrawAndLeavesNoPicture) {
  write_file(path("good.dat"), "0 0 0.5\n0.5 0 0.4\n");
  write_file(path("empty.dat"), "");
  write_file(path("words.dat"), "0 0 0.5\nnot a root line\n");
  write_file(path("four.dat"), "0 0 0.5 7\n");
  fs::create_directories(path("no-gnuplot-here"));
  // A gnuplot that fails as a broken installation would.
  fs::create_directories(path("broken-gnuplot"));
  write_file(path("broken-gnuplot/gnuplot"), "#!/bin/sh\necho 'gnuplot: cannot open display' >&2\nexit 3\n");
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
       "gnuplot failed, exit status 3: gnuplot: cannot open display"},
      {{"plot", path("good.dat"), "-o", path("no-such-dir/out.png")}, "",
       "cannot make a file in " + path("no-such-dir/") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    ProcessResult r = c.path_variable.empty() ? tarq_host(c.args) : tarq_host(c.args, {"PATH=" + c.path_variable});
    EXPECT_EQ(r.exit_code, 1) << c.args[1];
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("out.png"))) << c.args[1];
    EXPECT_FALSE(fs::exists(path("out.png.partial"))) << c.args[1];
  }
  // Nothing half made is left behind, beside the picture or anywhere else.
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"broken-gnuplot", "empty.dat", "four.dat",
                                                             "good.dat", "no-gnuplot-here", "words.dat"}));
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
      {"good.dat", "|touch MARKER #"},
      {"good.dat", "|touch MARKER"},
      {"good.dat", "<touch MARKER #"},
      {"<touch MARKER", "a.png"},
      {"< touch MARKER", "b.png"},
      {"|touch MARKER", "c.png"},
      {"-", "d.png"},
      {"+", "e.png"},
  };
  for (const Case& c : cases) {
    write_file(path(c.result), roots);
    ProcessResult r = tarq_host({"plot", c.result, "-o", c.picture}, {}, dir_.path());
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
    ProcessResult r = tarq_host({"plot", path("good.dat"), "-o", path("out.png")}, c.environment);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.environment[1] << ": " << r.err;
    EXPECT_EQ(names_in(path("tmp")), std::vector<std::string>{}) << c.environment[1];
  }
}

}  // namespace
