// An export that cannot be written whole (a full disk, a failed sync)
// fails naming why and leaves nothing at its target, not even a draft;
// writes that are interrupted or fall short still give the same file.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "fixtures.h"
#include "posix_faults.h"
#include "process.h"
#include "results/export.h"

namespace {

namespace fs = std::filesystem;
using tarq::test::read_file;
using tarq::test::tarq_host;
using tarq::test::TempDir;

// Exports one real result cleanly in both formats for reference, then again under each fault,
// calling the export in this process so that the injected faults reach its writes and syncs. Each
// export gets an empty folder, and its error text is kept until the faults are gone. A case that
// expects an error must name the cause and leave the folder empty; the other must give the same
// bytes as the reference.
TEST(ExportFaults, AFullDiskOrAFailedSyncLeavesNothingAndShortWritesTheSameFile) {
  TempDir dir;
  ASSERT_EQ(tarq_host({"run", tarq::test::kLargerTask, "--workdir", dir.path() + "/r/host"}).exit_code, 0);
  const std::string result = dir.path() + "/r/tasks/tarq/result.dat";
  fs::create_directories(dir.path() + "/clean");
  for (const char* format : {"npy", "csv"})
    tarq::export_result(result, "", dir.path() + "/clean/roots." + format, "test");
  struct Case {
    const char* name;
    std::function<void(tarq::test::PosixFaults&)> set;
    std::string fails;  // "": written whole all the same
  };
  const Case cases[] = {
      {"a full disk at once", [](tarq::test::PosixFaults& f) { f.fail_writes(ENOSPC); }, "No space left on device"},
      {"a full disk after one write", [](tarq::test::PosixFaults& f) { f.fail_writes(ENOSPC, 1); }, "No space left on device"},
      {"a failed sync", [](tarq::test::PosixFaults& f) { f.fail_syncs(EIO); }, "Input/output error"},
      {"writes interrupted and short", [](tarq::test::PosixFaults& f) {
         f.interrupt_writes();
         f.shorten_writes(7);
       }, ""},
  };
  for (const Case& c : cases) {
    for (const char* format : {"npy", "csv"}) {
      const std::string out = dir.path() + "/out";
      // An empty folder for each export, so that whatever is in it afterwards came from this one.
      fs::remove_all(out);
      fs::create_directories(out);
      const std::string target = out + "/roots." + format;
      // Stays "" when nothing is thrown, which also fails a case that expects an error, since its
      // text is then not found.
      std::string failure;
      {
        // Lives only in this block: the checks below read files themselves and must not meet the
        // faults.
        tarq::test::PosixFaults faults;
        c.set(faults);
        try {
          tarq::export_result(result, "", target, "test");
        } catch (const std::runtime_error& e) {
          failure = e.what();
        }
      }
      if (c.fails.empty()) {
        EXPECT_EQ(failure, "") << c.name;
        EXPECT_EQ(read_file(target), read_file(dir.path() + "/clean/roots." + format)) << c.name << " " << format;
        continue;
      }
      EXPECT_NE(failure.find(c.fails), std::string::npos) << c.name << " " << format << ": " << failure;
      // Looks at the whole folder and not just the target, so a draft under another name is found
      // too.
      EXPECT_TRUE(fs::is_empty(out)) << c.name << " " << format << " left a file";
    }
  }
}

}  // namespace
