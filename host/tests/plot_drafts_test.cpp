// The picture of `run --plot` under a stop signal, and the drafts a killed
// plot leaves: a stop ends the drawing with status 130, and the next plot
// clears the drafts of the host's own naming that no running plot holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using namespace tarq::test;

// An environment variable set for as long as it lives, for the hosts started meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

std::vector<std::string> drafts_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(folder))
    if (e.path().filename().string().find(".tarq-draft-") != std::string::npos) names.push_back(e.path().filename());
  return names;
}

TEST(PlotDrafts, AStopSignalWhileThePictureIsDrawnEndsTheRunWith130) {
  for (int signal : {SIGINT, SIGTERM}) {
    TempDir dir;
    // gnuplot as found in PATH: one that notes its pid, then takes its time.
    fs::create_directories(dir.path() + "/bin");
    write_file(dir.path() + "/bin/gnuplot", "#!/bin/sh\necho $$ > " + dir.path() + "/gnuplot.pid\nexec sleep 30\n");
    fs::permissions(dir.path() + "/bin/gnuplot", fs::perms::owner_all);
    ScopedEnv path("PATH", dir.path() + "/bin:" + std::getenv("PATH"));
    std::string picture = dir.path() + "/p.png";
    HostProcess host(dir.path(), {"run", kSmallTask, "--workdir", dir.path() + "/run/host", "--plot", picture});
    ASSERT_TRUE(eventually([&] { return file_exists(dir.path() + "/gnuplot.pid") && read_file(dir.path() + "/gnuplot.pid").size() > 1; }))
        << strsignal(signal);
    pid_t gnuplot = std::stoi(read_file(dir.path() + "/gnuplot.pid"));
    host.mark();
    kill(host.pid(), signal);
    bool ended = eventually([&] { return tarq::test::process_gone(host.pid()); }, 1.0);
    EXPECT_TRUE(ended) << strsignal(signal);
    if (!ended) kill(host.pid(), SIGKILL);
    HostEnd end = host.wait();
    EXPECT_EQ(end.exit_code, 130) << strsignal(signal) << "\n" << end.err;
    std::string result = dir.path() + "/run/tasks/tarq/result.dat";
    EXPECT_NE(end.err.find(std::string("tarq-host: interrupted by SIG") + sigabbrev_np(signal) + " before the picture " +
                           picture + " was drawn; the result is whole: " + result + "\n"),
              std::string::npos)
        << end.err;
    EXPECT_EQ(end.out.find("picture: "), std::string::npos) << end.out;
    EXPECT_FALSE(file_exists(picture));
    EXPECT_TRUE(drafts_in(dir.path()).empty());
    EXPECT_TRUE(eventually([&] { return tarq::test::process_gone(gnuplot); }, 1.0)) << "gnuplot outlived the stop";
  }
}

TEST(PlotDrafts, TheNextPlotClearsTheDraftsAKilledPlotLeftAndNoOthers) {
  TempDir dir;
  ScopedEnv tmpdir("TMPDIR", dir.path());
  HostEnd run = HostProcess(dir.path(), {"run", kSmallTask, "--workdir", dir.path() + "/run/host"}).wait();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::string picture = dir.path() + "/p.png";
  // Left by a plot killed with -9: the picture's draft and the script's and raster's in TMPDIR.
  const std::vector<std::string> left = {"p.png.tarq-draft-VAHorA", "tarq-plot-k3J9qZ", "tarq-raster-0aB1cD"};
  // Not ours to clear: a draft another plot holds now, names only like a draft's, the user's files.
  const std::vector<std::string> kept = {"p.png.tarq-draft-Held01", "p.png.tarq-draft-long123", "p.png.tarq-draft-ab-cde",
                                         "p.png.VAHorA", "q.png.tarq-draft-VAHorA", "tarq-plot-notes.txt"};
  // Left a while ago: a draft made a moment ago may be a running plot's not yet held.
  auto a_while_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const std::string& name : left) write_file(dir.path() + "/" + name, "draft");
  for (const std::string& name : kept) write_file(dir.path() + "/" + name, "keep");
  for (const std::vector<std::string>& names : {left, kept})
    for (const std::string& name : names) fs::last_write_time(dir.path() + "/" + name, a_while_ago);
  write_file(dir.path() + "/p.png.tarq-draft-Young1", "just made");
  int held = open((dir.path() + "/p.png.tarq-draft-Held01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  HostEnd plot = HostProcess(dir.path(), {"plot", dir.path() + "/run/tasks/tarq/result.dat", "-o", picture}).wait();
  close(held);
  ASSERT_EQ(plot.exit_code, 0) << plot.err;
  EXPECT_TRUE(file_exists(picture));
  for (const std::string& name : left) EXPECT_FALSE(file_exists(dir.path() + "/" + name)) << name;
  for (const std::string& name : kept) EXPECT_EQ(read_file(dir.path() + "/" + name), "keep") << name;
  EXPECT_TRUE(file_exists(dir.path() + "/p.png.tarq-draft-Young1"));
}

}  // namespace
