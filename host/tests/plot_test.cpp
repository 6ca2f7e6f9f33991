// tarq-host plot: a picture of a result, or a clear refusal and no picture.
#include <gtest/gtest.h>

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

ProcessResult tarq_host(std::vector<std::string> args, const std::string& path_variable = "") {
  args.insert(args.begin(), TARQ_HOST_PATH);
  if (!path_variable.empty()) args.insert(args.begin(), {"/usr/bin/env", "PATH=" + path_variable});
  return tarq::test::run_process(args);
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
      {{"plot", path("good.dat"), "-o", path("no-such-dir/out.png")}, "", "gnuplot"},
  };
  for (const Case& c : cases) {
    ProcessResult r = tarq_host(c.args, c.path_variable);
    EXPECT_EQ(r.exit_code, 1) << c.args[1];
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("out.png"))) << c.args[1];
    EXPECT_FALSE(fs::exists(path("out.png.partial"))) << c.args[1];
  }
}

}  // namespace
