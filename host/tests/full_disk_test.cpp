// A disk that fills up during a run (full_disk.cpp, preloaded): the run
// says which file could not be written, by its whole path, and `status`
// says how the run ended rather than that it ended without a word.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "process.h"

namespace {

using tarq::test::kLargerTask;
using tarq::test::ProcessResult;
using tarq::test::tarq_host;
using tarq::test::TempDir;

TEST(FullDisk, TheRunNamesWhatItCouldNotWriteAndStatusSaysHowItEnded) {
  struct Case {
    std::string full_at;  // the file whose growth fills the disk, and its size then
    int exit_code;
    std::string says;                // a part of the run's stderr; WORK for the work folder
    std::vector<std::string> state;  // parts of status's state line
  };
  const Case cases[] = {
      // The journal's write or the attempts log's, whichever comes first after the disk is full.
      {"journal:300", 1, ": No space left on device\ntarq-host: stopped; ",
       {"state: failed (cannot write the ", "WORK/", ": No space left on device)\n"}},
      // The library's own failure ends the process from inside addPortion.
      {"result.dat:3000", 255, "", {"state: failed (the problem library ended the process with its own message)\n"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string work = dir.path() + "/run/host";
    auto in_work = [&](std::string text) {
      for (std::size_t at; (at = text.find("WORK")) != std::string::npos;) text.replace(at, 4, work);
      return text;
    };
    ProcessResult r = tarq_host({"run", kLargerTask, "--workdir", work}, "",
                                {std::string("LD_PRELOAD=") + TARQ_FULL_DISK_PATH, "TARQ_DISK_FULL_AT=" + c.full_at,
                                 tarq::test::asan_options_for_preload()});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.full_at << "\n" << r.err;
    EXPECT_NE(r.err.find(in_work(c.says)), std::string::npos) << c.full_at << "\n" << r.err;
    ProcessResult status = tarq_host({"status", "--workdir", work});
    EXPECT_EQ(status.exit_code, 1) << status.out << status.err;
    for (const std::string& part : c.state)
      EXPECT_NE(status.out.find(in_work(part)), std::string::npos) << c.full_at << ": " << part << "\n" << status.out;
  }
}

}  // namespace
