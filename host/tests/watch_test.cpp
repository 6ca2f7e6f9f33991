// Watching a run from outside: `tarq-host status` and attempts.tsv, against
// the built host running the built worker and the test workers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "store/journal.h"
#include "store/work_folder.h"
#include "journaled.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using namespace tarq::test;

const std::string kTestsDir = TARQ_HOST_TESTS_DIR;

// Waits, for progress rather than for time, until done() holds.
bool await(const std::function<bool()>& done) {
  // Sleeps add up to about 20 seconds at most, besides the time done() itself takes. done() is
  // called once more for the return value, so it must bear being repeated after it has held.
  for (int i = 0; i < 4000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

// One line of attempts.tsv without its start and seconds columns, which differ from run to run.
// The tables below fill it by position, so the order of the fields matters.
struct Row {
  int portion = 0, attempt = 0;
  std::string where, ended, detail;
  long long bytes = 0, lines = 0;
};

std::vector<Row> attempt_rows(const std::string& log) {
  std::vector<Row> rows;
  std::istringstream lines(read_file(log));
  std::string line;
  std::getline(lines, line);
  // getline strips the newline, so it is put back to compare the header as the file has it.
  EXPECT_EQ(line + "\n", "portion\tattempt\twhere\tstart\tseconds\tended\tdetail\tbytes\tlines\n");
  while (std::getline(lines, line)) {
    std::vector<std::string> c;
    std::istringstream columns(line);
    for (std::string column; std::getline(columns, column, '\t');) c.push_back(column);
    if (c.size() == 8) c.push_back("");  // getline drops an empty last column; lines is never empty
    EXPECT_EQ(c.size(), 9u) << line;
    // A line with the wrong number of columns has failed the test already; skipping it keeps the
    // indexing below within bounds.
    if (c.size() != 9) continue;
    // Columns 3 and 4, start and seconds, are left out.
    rows.push_back({std::stoi(c[0]), std::stoi(c[1]), c[2], c[5], c[6], std::stoll(c[7]), std::stoll(c[8])});
  }
  return rows;
}

// Every portion's rows in the order written, by portion.
std::map<int, std::vector<Row>> by_portion(const std::vector<Row>& rows) {
  // Rows keep their order in the file within each portion, so front() is the first attempt and
  // back() the last.
  std::map<int, std::vector<Row>> portions;
  for (const Row& r : rows) portions[r.portion].push_back(r);
  return portions;
}

// Each named run has a folder of its own under root_, with the work folder in host and the results
// in tasks beside it. Using a name again means going on with that run, or starting it over with
// --fresh.
class Watch : public ::testing::Test {
 protected:
  // Resolved, because expected texts are built from it and must match the paths that the host
  // prints. The root must exist; name need not.
  std::string dir(const std::string& name) const { return fs::canonical(root_.path()).string() + "/" + name; }
  std::string work(const std::string& run) const { return dir(run) + "/host"; }
  std::string result_path(const std::string& run) const { return dir(run) + "/tasks/tarq/result.dat"; }
  std::vector<std::string> run_args(const std::string& name, std::vector<std::string> args) const {
    // The subcommand and the work folder go in front, so args can begin with the task or hold
    // options alone. It works on its own copy of args.
    args.insert(args.begin(), {"run", "--workdir", work(name)});
    return args;
  }
  ProcessResult run(const std::string& name, const std::vector<std::string>& args) { return tarq_host(run_args(name, args)); }
  // The gate file is created before a run with this worker starts, and the tests count on no
  // further portion being recorded while it is there. That holds the run at a known point for as
  // long as status needs to look.
  std::vector<std::string> gated(const std::string& gate) const {
    return {"--worker-command", "sh " + kTestsDir + "/gated-worker.sh " + gate + " " + TARQ_CLI_PATH};
  }
  ProcessResult status(const std::string& workdir, bool json) {
    std::vector<std::string> args = {"status", "--workdir", workdir};
    if (json) args.push_back("--json");
    return tarq_host(args);
  }
  TempDir root_;
};

// The cases build on each other and must stay in this order. The folder "watched" is finished
// first, then cut back to 40 portions and resumed, then interrupted, then resumed and killed, and
// at the end finished again.
TEST_F(Watch, StatusOfEachKindOfRun) {
  std::string gate = dir("gate");
  // Set by the cases that start a host in the background and read by the cases after them, so the
  // lambdas capture it by reference.
  pid_t host = 0;
  long long lines_of_forty = 0;
  struct Case {
    std::string name;
    std::function<std::string()> make;  // makes the run; returns its work folder
    int exit_code;
    // Functions rather than plain strings, because the host's pid, the size of the result and the
    // count of root lines are known only once make has run.
    std::function<std::vector<std::string>()> text, json;  // what each shows, among its other lines
  };
  const Case cases[] = {
      {"empty folder", [&] { fs::create_directories(dir("empty")); return dir("empty"); }, 4,
       [&] { return std::vector<std::string>{"no run in " + dir("empty") + "\n"}; },
       [&] { return std::vector<std::string>{"\"workdir\": \"" + dir("empty") + "\"", "\"state\": \"none\"", "\"task\": null"}; }},
      {"missing folder", [&] { return dir("missing"); }, 4,
       [&] { return std::vector<std::string>{"no run in " + dir("missing") + "\n"}; },
       [&] { return std::vector<std::string>{"\"state\": \"none\"", "\"portions_done\": null"}; }},
      {"finished",
       [&] {
         // Three jobs finish portions in no fixed order, so which 40 entries come first in the
         // journal differs between runs; the next case has to look that up.
         EXPECT_EQ(run("watched", {kLargerTask, "--jobs", "3"}).exit_code, 0);
         return work("watched");
       },
       0,
       [&] {
         return std::vector<std::string>{"work folder: " + work("watched") + "\n", "task: " + std::string(kLargerTask) + "\n",
                                         "state: finished\n", "portions: 75 of 75 (100.0%)\n", "root lines: 1925\n",
                                         "result: " + result_path("watched") + " (" +
                                             std::to_string(fs::file_size(result_path("watched"))) + " bytes)\n",
                                         "attempts: " + work("watched") + "/attempts.tsv (0 failed)\n"};
       },
       [&] {
         return std::vector<std::string>{"\"state\": \"finished\"", "\"host_pid\": null", "\"portions_done\": 75",
                                         "\"portions_total\": 75", "\"percent\": 100.0", "\"root_lines\": 1925",
                                         "\"result\": \"" + result_path("watched") + "\"", "\"failed_attempts\": 0",
                                         "\"portions_per_second\": null", "\"slurm_jobs\": []"};
       }},
      {"running, resumed at 40 of 75",
       [&] {
         // The journal cut back to its first 40 entries, as if the run had been stopped there.
         std::string journal = read_file(work("watched") + "/journal");
         std::size_t end = 0;
         // Two lines come before the entries, so the loop steps past 42 newlines and end is then
         // the offset just after entry 40. Cutting there leaves whole lines only.
         for (int line = 0; line < 2 + 40; ++line) end = journal.find('\n', end) + 1;
         write_file(work("watched") + "/journal", journal.substr(0, end));
         // Adds up the root lines of the 40 portions that stay in the journal. The attempts log
         // was not cut and still has a row for each of the 75, so only rows of portions still
         // journaled are counted.
         for (const tarq::JournalEntry& e : tarq::test::journaled_entries(work("watched") + "/journal"))
           for (const Row& r : attempt_rows(work("watched") + "/attempts.tsv"))
             if (r.portion == e.portion) lines_of_forty += r.lines;
         // The gate has to be there before the host starts, or workers could finish portions and
         // the count of 40 would no longer hold.
         write_file(gate, "");
         std::vector<std::string> args = {kLargerTask, "--resume", "--jobs", "2"};
         for (const std::string& a : gated(gate)) args.push_back(a);
         host = start_host(run_args("watched", args), dir("host-output"));
         // The host needs a moment to take over the folder, and until then status tells of a run
         // without a host. Its output is shown if the wait fails.
         EXPECT_TRUE(await([&] { return status(work("watched"), false).out.find("(host pid ") != std::string::npos; }))
             << read_file(dir("host-output"));
         return work("watched");
       },
       3,
       [&] {
         // 40 of 75 is 53.33 percent, shown with one decimal. The speed and the time left vary, so
         // only the words around them are checked.
         return std::vector<std::string>{"state: running (host pid " + std::to_string(host) + ")\n",
                                         "portions: 40 of 75 (53.3%)\n",
                                         "root lines: " + std::to_string(lines_of_forty) + "\n", " portions/s, ",
                                         " left\n"};
       },
       [&] {
         return std::vector<std::string>{"\"state\": \"running\"", "\"host_pid\": " + std::to_string(host),
                                         "\"portions_done\": 40", "\"percent\": 53.3",
                                         "\"root_lines\": " + std::to_string(lines_of_forty), "\"detail\": null"};
       }},
      {"interrupted by SIGINT",
       [&] {
         kill(host, SIGINT);
         // 130 is 128 plus 2, the number of SIGINT. Waiting also makes sure that the host is gone
         // before status is asked.
         EXPECT_EQ(wait_exit_code(host), 130);
         return work("watched");
       },
       1, [&] { return std::vector<std::string>{"state: interrupted (by SIGINT)\n", "portions: 40 of 75 (53.3%)\n"}; },
       [&] {
         return std::vector<std::string>{"\"state\": \"interrupted\"", "\"detail\": \"by SIGINT\"", "\"host_pid\": null",
                                         "\"portions_per_second\": null", "\"seconds_left\": null"};
       }},
      {"killed",
       [&] {
         // The gate is still in place, so this resume stays at 40 portions as well.
         std::vector<std::string> args = {kLargerTask, "--resume"};
         for (const std::string& a : gated(gate)) args.push_back(a);
         host = start_host(run_args("watched", args), dir("host-output"));
         // Killed once set up: before that, the folder still tells of the run before, rightly.
         EXPECT_TRUE(await([&] {
           // Exit code 3 says that a host is running; the second condition waits until the state
           // left by the interrupted run is gone. Killed earlier, the run could still be told of
           // as interrupted by SIGINT.
           return status(work("watched"), false).exit_code == 3 && !tarq::read_run_state(work("watched") + "/state");
         }));
         // SIGKILL cannot be caught, so the host has no chance to write how it ended and status
         // must conclude it from what is left.
         kill(host, SIGKILL);
         wait_exit_code(host);
         // A worker being started may hold the lock a moment longer, until its exec.
         EXPECT_TRUE(await([&] { return status(work("watched"), false).exit_code == 1; }));
         return work("watched");
       },
       1,
       [&] {
         return std::vector<std::string>{
             "state: interrupted (the host ended without a word: killed, or its machine went down)\n"};
       },
       [&] { return std::vector<std::string>{"\"state\": \"interrupted\"", "\"portions_done\": 40"}; }},
      {"failed",
       [&] {
         // One retry makes two attempts for a portion, which is the 2 in the message expected
         // below.
         EXPECT_EQ(run("failing", {kSmallTask, "--retries", "1", "--worker-command", "sh " + kTestsDir + "/failing-worker.sh"})
                       .exit_code,
                   1);
         return work("failing");
       },
       1,
       [&] {
         // The text stops after "portion " because either of the two may be the first to use up
         // its attempts.
         return std::vector<std::string>{"state: failed (portion ", " failed on all 2 attempts; the last one exit status 4",
                                         "portions: 0 of 2 (0.0%)\n"};
       },
       [&] {
         return std::vector<std::string>{"\"state\": \"failed\"", "\"detail\": \"portion ", "\"portions_total\": 2",
                                         "\"root_lines\": 0"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // make has to run before text() and json() are called, as they read what it sets.
    std::string workdir = c.make();
    // Both forms are asked of the same unchanged state and must give the same exit code: 0
    // finished, 1 interrupted or failed, 3 running, 4 no run.
    ProcessResult text = status(workdir, false), json = status(workdir, true);
    EXPECT_EQ(text.exit_code, c.exit_code) << text.out << text.err;
    EXPECT_EQ(json.exit_code, c.exit_code) << json.out << json.err;
    for (const std::string& shown : c.text()) EXPECT_NE(text.out.find(shown), std::string::npos) << shown << "\n" << text.out;
    for (const std::string& shown : c.json()) EXPECT_NE(json.out.find(shown), std::string::npos) << shown << "\n" << json.out;
    EXPECT_EQ(json.out.front(), '{');
    // For one work folder the output is a single object, not an array.
    EXPECT_EQ(json.out.substr(json.out.size() - 2), "}\n");
  }
  // A status takes nothing from the run it watches: the run finishes as if unwatched.
  fs::remove(gate);
  // Resumes without the gated worker, so the default one computes the 35 portions left.
  ProcessResult finished = run("watched", {kLargerTask, "--resume"});
  EXPECT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_EQ(status(work("watched"), false).exit_code, 0);
}

// Both are errors of usage with exit code 2, distinct from the 4 that status gives when there is
// no run to tell of.
TEST_F(Watch, StatusRefusesAnOperandThatIsNoResult) {
  ProcessResult r = tarq_host({"status", dir("x")});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("there is no result file " + dir("x")), std::string::npos) << r.err;
  r = tarq_host({"status", dir("x"), dir("y")});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("status takes one RESULT file at most"), std::string::npos) << r.err;
}

// Each kind of attempt's end, one run a row: what the log says of each portion's attempts.
TEST_F(Watch, AttemptsLogTellsHowEachAttemptEnded) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit_code;
    Row first;           // every portion's first attempt ended so (its portion and slot aside)
    bool then_recorded;  // and its second was recorded
  };
  std::string state = dir("worker-state");
  // The scripts that behave differently on a portion's first attempt are handed this directory, so
  // it has to exist before they run.
  fs::create_directories(state);
  const std::string cli = TARQ_CLI_PATH;
  // In first, the portion is a mere placeholder and is not compared, and an empty where leaves the
  // slot open. {0, 1, "", "exit", "3", 19, 1} thus reads: attempt 1, on any slot, ended "exit"
  // with detail "3", having given 19 bytes in 1 line.
  const Case cases[] = {
      {"retried", {kLargerTask, "--jobs", "3", "--worker-command", "sh " + kTestsDir + "/flaky-worker.sh " + state + " " + cli},
       0, {0, 1, "", "exit", "3", 19, 1}, true},
      {"timeout", {kSmallTask, "--jobs", "2", "--timeout", "1", "--worker-command",
                   "sh " + kTestsDir + "/hang-once-worker.sh " + state + " " + cli},
       0, {0, 1, "", "timeout", "after 1 s", 0, 0}, true},
      {"refused", {kSmallTask, "--jobs", "1", "--retries", "0", "--worker-command", "sh " + kTestsDir + "/outside-worker.sh"},
       1, {0, 1, "slot 1", "refused", "gave an answer refused: ", 8, 1}, false},
      {"NUL byte", {kSmallTask, "--jobs", "1", "--retries", "0", "--worker-command", "sh " + kTestsDir + "/nul-worker.sh"},
       1, {0, 1, "slot 1", "refused", "wrote a NUL byte, which no answer text holds", 7, 1}, false},
      {"signal", {kSmallTask, "--jobs", "1", "--retries", "0", "--worker-command", "sh " + kTestsDir + "/killed-worker.sh"},
       1, {0, 1, "slot 1", "signal", "SIGKILL", 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // c refers into the array, so the subtraction gives the index of the case and each case gets a
    // work folder of its own, log-0 to log-4.
    std::string name = "log-" + std::to_string(&c - cases);
    ProcessResult r = run(name, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    std::string log = work(name) + "/attempts.tsv";
    std::map<int, std::vector<Row>> portions = by_portion(attempt_rows(log));
    // Without a row the loop below would check nothing and pass.
    ASSERT_FALSE(portions.empty());
    std::set<std::string> slots;
    long long recorded_lines = 0;
    for (const auto& [n, rows] : portions) {
      SCOPED_TRACE("portion " + std::to_string(n));
      if (c.exit_code != 0 && rows.front().ended == "stopped") continue;  // the run's own stop ended it
      // Exactly two rows where the retry succeeds and one where there is none, so a surplus
      // attempt fails the test as well.
      ASSERT_EQ(rows.size(), c.then_recorded ? 2u : 1u);
      const Row& first = rows.front();
      EXPECT_EQ(first.attempt, 1);
      EXPECT_EQ(first.ended, c.first.ended);
      // Only the start is compared, as the text may go on: the "refused" case gives the words up
      // to the colon and leaves the reason open.
      EXPECT_EQ(first.detail.rfind(c.first.detail, 0), 0u) << first.detail;
      EXPECT_EQ(first.bytes, c.first.bytes);
      EXPECT_EQ(first.lines, c.first.lines);
      if (!c.first.where.empty()) {
        EXPECT_EQ(first.where, c.first.where);
      }
      slots.insert(first.where);
      if (!c.then_recorded) continue;
      EXPECT_EQ(rows[1].attempt, 2);
      EXPECT_EQ(rows[1].ended, "recorded");
      EXPECT_EQ(rows[1].detail, "");
      recorded_lines += rows[1].lines;
    }
    if (c.exit_code == 0) {
      EXPECT_EQ(portions.size(), c.args[0] == kLargerTask ? 75u : 2u);
      // The small task gives 8 lines for each of its 2 portions, hence 16. Only second attempts
      // are added up, so lines of failed attempts do not count.
      EXPECT_EQ(recorded_lines, c.args[0] == kLargerTask ? 1925 : 16);
      // Every portion failed exactly once, so the number of failed attempts equals the number of
      // portions.
      std::string retried = std::to_string(portions.size()) + " attempts failed and were retried";
      EXPECT_NE(r.out.find("attempts: " + log + " (" + retried + ")\n"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.err.find("failed; every attempt is in " + log + "\n"), std::string::npos) << r.err;
    }
    for (const std::string& slot : slots) EXPECT_EQ(slot.rfind("slot ", 0), 0u) << slot;
    // No case asks for more than three jobs, and a retry must not bring a new slot name with it.
    EXPECT_LE(slots.size(), 3u);
  }
}

TEST_F(Watch, AttemptNumbersGoOnAcrossAResume) {
  const std::string failing = "sh " + kTestsDir + "/failing-worker.sh";
  // With one job and one retry, portion 1 uses up its two attempts and ends the run.
  ProcessResult failed = run("resumed", {kSmallTask, "--jobs", "1", "--retries", "1", "--worker-command", failing});
  ASSERT_EQ(failed.exit_code, 1) << failed.err;
  std::map<int, std::vector<Row>> before = by_portion(attempt_rows(work("resumed") + "/attempts.tsv"));
  ASSERT_EQ(before.count(1), 1u);
  ASSERT_EQ(before[1].size(), 2u) << "portion 1 failed twice";
  ProcessResult resumed = run("resumed", {kSmallTask, "--resume"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  std::map<int, std::vector<Row>> after = by_portion(attempt_rows(work("resumed") + "/attempts.tsv"));
  for (int n : {1, 2}) {
    SCOPED_TRACE("portion " + std::to_string(n));
    // If portion 2 was never begun, before[2] creates an empty list here and its count is 0, so
    // the resume gives it attempt 1. Portion 1 has attempts 1 and 2 already and gets 3.
    std::size_t earlier = before[n].size();
    ASSERT_EQ(after[n].size(), earlier + 1);
    // Numbers must run from 1 without a gap or a repeat over both runs, in the order written.
    for (std::size_t i = 0; i < after[n].size(); ++i) EXPECT_EQ(after[n][i].attempt, static_cast<int>(i + 1));
    EXPECT_EQ(after[n].back().ended, "recorded");
    EXPECT_EQ(after[n].back().lines, 8);
  }
  // A fresh start starts the numbers again.
  ASSERT_EQ(run("resumed", {kSmallTask, "--fresh"}).exit_code, 0);
  std::vector<Row> fresh = attempt_rows(work("resumed") + "/attempts.tsv");
  // Two rows for two portions: --fresh has cleared the rows of the runs before, not just their
  // numbering.
  ASSERT_EQ(fresh.size(), 2u);
  for (const Row& r : fresh) EXPECT_EQ(r.attempt, 1);
}

}  // namespace

namespace {

// A status at a run's first moment finds its host: the work folder is never
// there without its lock held and the host's pid in it.
TEST_F(Watch, ANewWorkFolderIsNeverSeenWithoutItsHost) {
  // Counted rather than asserted in the loop, so that every host started is also waited for and
  // the final message tells how often it happened.
  int seen_without = 0;
  constexpr int kStarts = 40;  // an old host was seen without in some 3 of 20
  for (int start = 0; start < kStarts; ++start) {
    std::string workdir = work("first-" + std::to_string(start));
    pid_t host = start_host(run_args("first-" + std::to_string(start), {kSmallTask}), dir("host-output"));
    // As soon as it is there: a tight look, no sleep between.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // An empty body on purpose: a sleep could step over the very moment being tested. After ten
    // seconds the loop gives up, so a host that never makes its folder counts as not seen instead
    // of hanging the test.
    while (!fs::exists(workdir) && std::chrono::steady_clock::now() < give_up) {
    }
    std::optional<long> holder = tarq::host_holding_lock(workdir + "/lock");
    // The holder must be the very process started here; some other pid in the lock counts as a
    // failure too.
    if (!holder || *holder != host) ++seen_without;
    // Waits for the host before the next round, since all of them write to the same output file.
    EXPECT_EQ(wait_exit_code(host), 0) << read_file(dir("host-output"));
  }
  EXPECT_EQ(seen_without, 0) << "of " << kStarts << " new work folders seen at once";
}

}  // namespace
