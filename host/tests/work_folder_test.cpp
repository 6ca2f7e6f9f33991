// Reading a work folder as a status does: what its journal and result hold,
// while the host that owns it holds its lock.
#include "store/work_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "process.h"

namespace {

namespace fs = std::filesystem;
using tarq::test::TempDir;
using tarq::test::write_file;

// The first line of each journal below, kept without its newline so that the task read back can be
// compared with it as it stands.
const std::string kTask = "-1 1 -1 1 0 1 0.05 8";

TEST(WorkFolder, ReadsTheJournalAndResultSizeWhileAHostHoldsTheLock) {
  struct Case {
    const char* name;
    std::string journal;  // "-": none
    std::string result;   // "-": none
    bool has_task;
    long long entries;
    long long result_size;
  };
  // In the mid-append case "1 2" has no newline, so it is not an entry yet and the count stays at
  // 1. The size expected is the 31 bytes in the file, not the 10 that the last whole line records.
  const Case cases[] = {
      {"nothing begun", "-", "-", false, 0, 0},
      {"two portions in", kTask + "\n3 10\n1 25\n", std::string(25, 'x'), true, 2, 25},
      // A host appending meanwhile: its result ran ahead of the journal's last whole line.
      {"mid-append", kTask + "\n3 10\n1 2", std::string(31, 'x'), true, 1, 31},
      {"result without journal", "-", std::string(7, 'x'), false, 0, 7},
  };
  for (const Case& c : cases) {
    TempDir root;
    fs::path work = fs::path(root.path()) / "host";
    fs::create_directories(work);
    // The result lies beside the work folder, not in it. Its folder is made in every case, so the
    // cases without a result test a missing file rather than a missing path.
    fs::create_directories(fs::path(root.path()) / "tasks/tarq");
    if (c.journal != "-") write_file((work / tarq::kJournalName).string(), c.journal);
    if (c.result != "-") write_file(root.path() + "/tasks/tarq/result.dat", c.result);
    // flock belongs to the open file description, so this lock would also stand in the way of a
    // second open in this same process: a read that tried to take it could not get it.
    int lock = ::open((work / tarq::kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    tarq::WorkFolderState state = tarq::read_work_folder(work);
    EXPECT_EQ(state.has_task, c.has_task) << c.name;
    EXPECT_EQ(state.task, c.has_task ? kTask : "") << c.name;
    EXPECT_EQ(state.entries, c.entries) << c.name;
    EXPECT_EQ(state.result_size, c.result_size) << c.name;
    ::close(lock);
  }
}

TEST(WorkFolder, AResultThatIsNoFileIsNamedInTheError) {
  TempDir root;
  fs::path work = fs::path(root.path()) / "host";
  fs::create_directories(work);
  // A folder of that name exists, so it does not pass for a missing result of size 0, yet it has
  // no file size to give.
  fs::create_directories(fs::path(root.path()) / "tasks/tarq/result.dat");
  try {
    tarq::read_work_folder(work);
    FAIL() << "a folder where the result should be was read as a result";
  } catch (const std::runtime_error& e) {
    // Position 0 means that the message begins with this text. What follows the last colon is the
    // system's own wording and is left open.
    EXPECT_EQ(std::string(e.what()).find("cannot see the result file " +
                                     fs::weakly_canonical(root.path() + "/tasks/tarq/result.dat").string() + ": "), 0u)
        << e.what();
  }
}

}  // namespace
