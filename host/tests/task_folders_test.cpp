// Runs without --workdir: each task in a folder of its own under tarq-run/,
// as a sweep of tasks needs, and status and --resume finding them there.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "fixtures.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using namespace tarq::test;

// Passed whole as the value of --worker-command. The runs given it here also get --retries 0, so
// the first failed attempt ends them with exit code 1.
const std::string kFailing = "sh " + std::string(TARQ_HOST_TESTS_DIR) + "/failing-worker.sh";

// Runs made through host() share root_, so a later run or status in the same test sees what
// earlier ones left under tarq-run/. Reference runs go to reference_ instead, which keeps them out
// of those listings.
class TaskFolders : public ::testing::Test {
 protected:
  ProcessResult host(const std::vector<std::string>& args) { return tarq::test::tarq_host(args, root_.path()); }
  // The host prints resolved absolute paths and the tests compare them as text, so a temporary
  // directory reached through a symlink has to be resolved first. Only the root is resolved, so
  // name need not exist yet.
  std::string path(const std::string& name) const { return fs::canonical(root_.path()).string() + "/" + name; }
  // The tasks folder lies beside the host work folder, not in it: both are children of the task's
  // own folder.
  std::string result_of(const std::string& folder) const { return path("tarq-run/" + folder + "/tasks/tarq/result.dat"); }
  // What a run of task gives in a work folder named by hand.
  std::string reference(const std::string& task) {
    // One reference folder serves every call in a test, so --fresh is needed for a second task to
    // start over there. The check below is an EXPECT because an ASSERT cannot be used in a
    // function that returns a value.
    ProcessResult r = tarq::test::tarq_host({"run", task, "--workdir", reference_.path() + "/host", "--fresh"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return read_file(reference_.path() + "/tasks/tarq/result.dat");
  }
  // A run that fails at once, its journal set up and no portion recorded.
  void leave_unfinished(const std::string& task) {
    // With one job and no retries the first failed attempt ends the run, so no other portion gets
    // a chance to be recorded. The ASSERT below leaves only this helper on failure, not the test
    // that called it.
    ProcessResult r = host({task, "--worker-command", kFailing, "--retries", "0", "--jobs", "1"});
    ASSERT_EQ(r.exit_code, 1) << r.err;
  }
  TempDir root_, reference_;
};

TEST_F(TaskFolders, TwoTasksInARowBothRunAndBothResultsStay) {
  ProcessResult small = host({kSmallTask});
  ProcessResult larger = host({kLargerTask});
  ASSERT_EQ(small.exit_code, 0) << small.err;
  ASSERT_EQ(larger.exit_code, 0) << larger.err;
  // A folder's name is the task's eight numbers joined by underscores, so "0 1 -1 1 0 1 0.5 2"
  // becomes 0_1_-1_1_0_1_0.5_2.
  const std::string small_folder = "0_1_-1_1_0_1_0.5_2", larger_folder = "-1_1_-1_1_0_1_0.05_8";
  EXPECT_NE(small.out.find("result: " + result_of(small_folder) + "\n"), std::string::npos) << small.out;
  EXPECT_NE(larger.out.find("result: " + result_of(larger_folder) + "\n"), std::string::npos) << larger.out;
  // Lines are sorted on both sides, so the comparison holds whatever order the portions were
  // written in.
  EXPECT_EQ(sorted_lines(read_file(result_of(small_folder))), sorted_lines(reference(kSmallTask)));
  EXPECT_EQ(sorted_lines(read_file(result_of(larger_folder))), sorted_lines(reference(kLargerTask)));
  // Each result names its task beside it.
  EXPECT_EQ(read_file(result_of(small_folder) + ".task"), std::string(kSmallTask) + "\n");

  ProcessResult status = host({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  // The whole output is compared, so the order counts too: the larger task comes first, though it
  // ran second. Its folder name starts with '-', which sorts before '0'.
  EXPECT_EQ(status.out, "\"" + std::string(kLargerTask) + "\"  finished  75/75  " + result_of(larger_folder) + "\n\"" +
                            kSmallTask + "\"  finished  2/2  " + result_of(small_folder) + "\n");
  ProcessResult json = host({"status", "--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out.front(), '[') << json.out;
  EXPECT_NE(json.out.find("\"task\": \"" + std::string(kSmallTask) + "\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"result\": \"" + result_of(larger_folder) + "\""), std::string::npos) << json.out;
  // The last four characters close the last object and then the array, each with its newline.
  EXPECT_EQ(json.out.substr(json.out.size() - 4), "}\n]\n") << json.out;
}

TEST_F(TaskFolders, TheSameTaskHoweverWrittenIsDoneAlready) {
  ASSERT_EQ(host({kSmallTask}).exit_code, 0);
  const std::string result = result_of("0_1_-1_1_0_1_0.5_2");
  std::string before = read_file(result);
  // All four spell the same eight numbers: 0.50, 5e-1 and .5 are 0.5, 02 is 2, and the leading
  // space does not count. Each must therefore lead to the folder of the first run.
  for (const char* again : {"0 1 -1 1 0 1 0.5 2", "0.0 1 -1 1 0 1 0.50 2", "0 1e0 -1 1 0 1 5e-1 2", " 0 1 -1 1 0 1 .5 02"}) {
    SCOPED_TRACE(again);
    ProcessResult r = host({again});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "tarq-host: all 2 portions are recorded already\nresult: " + result + "\n");
  }
  // Compared unsorted, since a run with nothing left to do must leave the text of the result as it
  // was.
  EXPECT_EQ(read_file(result), before);
  // A bound that differs in its last bit, or -0 for 0, is another task: its
  // portion texts differ, and so may its roots.
  for (const auto& [task, folder] : std::vector<std::pair<std::string, std::string>>{
           {"0 1 -1 1 0 1 0.5000000000000001 2", "0_1_-1_1_0_1_0.5000000000000001_2"},
           {"-0 1 -1 1 0 1 0.5 2", "-0_1_-1_1_0_1_0.5_2"},
           {"0 1 -1 1 0 1 0.5 3", "0_1_-1_1_0_1_0.5_3"}}) {
    SCOPED_TRACE(task);
    ProcessResult r = host({task});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The folder name keeps every digit and the sign of zero, so these tasks cannot land in the
    // first one's folder.
    EXPECT_TRUE(file_exists(result_of(folder))) << r.out;
  }
  // One line per task: the first run and the three different tasks make four, and the respellings
  // add none.
  EXPECT_EQ(sorted_lines(host({"status"}).out).size(), 4u);
}

TEST_F(TaskFolders, WorkdirKeepsItsMeaning) {
  ProcessResult r = host({kSmallTask, "--workdir", "mine/host"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(file_exists(path("mine/tasks/tarq/result.dat")));
  // An explicit --workdir replaces the tarq-run/ layout altogether; a relative one is taken from
  // the directory the host runs in.
  EXPECT_FALSE(fs::exists(path("tarq-run")));
  ProcessResult status = host({"status", "--workdir", "mine/host"});
  EXPECT_EQ(status.exit_code, 0);
  // rfind with position 0 matches only at the start, so this asks whether the output begins with
  // that line.
  EXPECT_EQ(status.out.rfind("work folder: " + path("mine/host") + "\n", 0), 0u) << status.out;
  // A sweep's folders by hand under tarq-run/ are listed too.
  ASSERT_EQ(host({kLargerTask, "--workdir", "tarq-run/by-hand/host"}).exit_code, 0);
  // Equality shows two things: the run under mine/ is not listed, as it lies outside tarq-run/,
  // and the task shown does not come from the folder's name, which is just by-hand.
  EXPECT_EQ(host({"status"}).out, "\"" + std::string(kLargerTask) + "\"  finished  75/75  " + result_of("by-hand") + "\n");
}

TEST_F(TaskFolders, ResumeWithoutATaskTakesTheOneUnfinishedRun) {
  ASSERT_EQ(host({kSmallTask}).exit_code, 0);
  leave_unfinished(kLargerTask);
  ProcessResult status = host({"status"});
  // One failed run among those listed is enough for exit code 1, although the small task has
  // finished.
  EXPECT_EQ(status.exit_code, 1) << status.out;
  EXPECT_NE(status.out.find("\"" + std::string(kLargerTask) + "\"  failed  0/75  "), std::string::npos) << status.out;

  // No task and no failing worker this time: the finished small task is no candidate, so the
  // larger one is taken up and computed by the default worker.
  ProcessResult resumed = host({"--resume"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  const std::string larger = result_of("-1_1_-1_1_0_1_0.05_8");
  EXPECT_NE(resumed.out.find("result: " + larger + "\n"), std::string::npos) << resumed.out;
  EXPECT_EQ(sorted_lines(read_file(larger)), sorted_lines(reference(kLargerTask)));
  EXPECT_EQ(host({"status"}).exit_code, 0);

  // With nothing unfinished, --resume is of the default task, as ever.
  ProcessResult none_left = host({"--resume", "--worker-command", kFailing, "--retries", "0", "--jobs", "1"});
  // The failing worker keeps the default task from being computed. Exit code 1 and the journal in
  // that task's folder are enough to tell which task was begun.
  EXPECT_EQ(none_left.exit_code, 1);
  EXPECT_TRUE(fs::exists(path("tarq-run/-3_3_-6_6_0_1_0.01_50/host/journal")));
}

TEST_F(TaskFolders, ResumeWithoutATaskRefusesToGuessAmongSeveral) {
  leave_unfinished(kSmallTask);
  leave_unfinished(kLargerTask);
  ProcessResult r = host({"run", "--resume"});
  EXPECT_EQ(r.exit_code, 2);
  // A refusal writes to stderr alone and starts nothing, so both runs are still unfinished for the
  // steps below.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("there are 2: '" + std::string(kLargerTask) + "' in " + path("tarq-run/-1_1_-1_1_0_1_0.05_8/host") +
                       "; '" + kSmallTask + "' in " + path("tarq-run/0_1_-1_1_0_1_0.5_2/host") +
                       "; give the TASK or --workdir of the one to resume"),
            std::string::npos)
      << r.err;
  // Given the task, it resumes that one.
  ProcessResult one = host({"run", kSmallTask, "--resume"});
  EXPECT_EQ(one.exit_code, 0) << one.err;
  // The small task is finished now, which leaves one candidate, so --resume without a task works
  // again.
  EXPECT_EQ(host({"--resume"}).exit_code, 0);
  EXPECT_EQ(host({"status"}).exit_code, 0);
}

TEST_F(TaskFolders, AResultFileSaysItsTask) {
  ASSERT_EQ(host({kLargerTask}).exit_code, 0);
  const std::string result = result_of("-1_1_-1_1_0_1_0.05_8");
  ProcessResult status = host({"status", result});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out.rfind("work folder: " + path("tarq-run/-1_1_-1_1_0_1_0.05_8/host") + "\ntask: " + kLargerTask +
                                 "\nstate: finished\n",
                             0),
            0u)
      << status.out;
  // Its work folder moved beside it, the result still finds its run.
  fs::rename(path("tarq-run/-1_1_-1_1_0_1_0.05_8/host"), path("tarq-run/-1_1_-1_1_0_1_0.05_8/moved"));
  // The work folder no longer has the name host, so it has to be found by looking beside the
  // result rather than by a fixed path.
  ProcessResult moved = host({"status", result});
  EXPECT_EQ(moved.exit_code, 0) << moved.err;
  EXPECT_EQ(moved.out.rfind("work folder: " + path("tarq-run/-1_1_-1_1_0_1_0.05_8/moved") + "\n", 0), 0u) << moved.out;
  // Copied out with its note, it still says its task.
  fs::copy_file(result, path("copy.dat"));
  fs::copy_file(result + ".task", path("copy.dat.task"));
  ProcessResult copy = host({"status", "copy.dat"});
  // The note gives the task but no run, hence the same exit code 4 that status gives for a folder
  // without a run.
  EXPECT_EQ(copy.exit_code, 4);  // no run holds it
  EXPECT_EQ(copy.out, "task: " + std::string(kLargerTask) + "\nresult: " + path("copy.dat") +
                          "\nstate: not known (no work folder holds its run)\n");
  // Without it, nothing is made up.
  fs::copy_file(result, path("bare.dat"));
  ProcessResult bare = host({"status", "bare.dat"});
  // With neither a run nor a note, status refuses with 2 and prints nothing on stdout, rather than
  // showing a result with an unknown task.
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_NE(bare.err.find("nothing beside " + path("bare.dat") + " says its task"), std::string::npos) << bare.err;
  ProcessResult both = host({"status", "bare.dat", "--workdir", "x"});
  EXPECT_EQ(both.exit_code, 2);
}

}  // namespace
