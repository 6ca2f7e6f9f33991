// tarq-host run as a user runs it, with the built library and worker.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using namespace tarq::test;

// Starts the host program as a separate process and checks what a user can see of it: exit code,
// stdout, stderr and the files it leaves. The Host fixture gives a test named runs under one
// temporary root: run() puts the work folder at NAME/host, and result_of() reads the result from
// the tasks folder beside it, so both must get the same name. Where portions may finish in varying
// order, results are compared as sorted lines. options_in_usage() turns the --help text into a
// table, which the last test holds against a written list and against what the parser accepts.
const std::string kTestsDir = TARQ_HOST_TESTS_DIR;

// The options each subcommand's usage in --help lists, with what the usage
// calls their value ("" for none): "[--jobs N]", "[--resume | --fresh]".
std::map<std::string, std::map<std::string, std::string>> options_in_usage(const std::string& help) {
  std::map<std::string, std::map<std::string, std::string>> usage;
  // The first two prefixes are both 17 characters long, so one substr(first.size()) strips either,
  // and a continuation line is one that starts with 17 blanks.
  const std::string first = "usage: tarq-host ", next = "       tarq-host ", more(first.size(), ' ');
  std::string command;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    std::string rest;
    if (line.rfind(first, 0) == 0 || line.rfind(next, 0) == 0) {
      rest = line.substr(first.size());
      command = rest.substr(0, rest.find(' '));
      // "[run]" becomes "run", so the subcommand that may be left out is filed under its plain
      // name.
      if (command.front() == '[') command = command.substr(1, command.size() - 2);  // the one run without a name
    } else if (line.rfind(more, 0) == 0 && !command.empty()) {
      // A wrapped usage line still belongs to the command last seen, so its options join that
      // command's entry.
      rest = line.substr(more.size());
    } else {
      // Forgetting the command ends the usage block: deeply indented help text further down is
      // then not taken for a continuation of the last command.
      command.clear();
      continue;
    }
    // Takes the bracketed groups from left to right, cutting rest behind each one. A group is
    // expected to close on the line it opens on.
    for (std::size_t open; (open = rest.find('[')) != std::string::npos;) {
      std::size_t close = rest.find(']', open);
      std::string group = rest.substr(open + 1, close - open - 1);
      rest = rest.substr(close + 1);
      // Only groups that start with a dash are options; "[run]" or an optional argument is passed
      // over. For "--resume | --fresh", bar is 8, the first option is "--resume", and substr(11)
      // leaves "--fresh" for the next turn.
      for (std::size_t bar; group.front() == '-'; group = group.substr(bar + 3)) {
        // The blanks and dashes in the pattern matter: a bare "|" inside a value, as in "a|b",
        // must stay part of that value and not split the group.
        bar = group.find(" | --");
        std::string option = group.substr(0, bar);
        std::size_t blank = option.find(' ');
        // "--jobs N" is stored as "--jobs" with value "N", and "--resume" with "". A command gets
        // its entry here, so one whose usage shows no option is absent from the table.
        usage[command][option.substr(0, blank)] = blank == std::string::npos ? "" : option.substr(blank + 1);
        if (bar == std::string::npos) break;
      }
    }
  }
  return usage;
}

// GoogleTest builds a new fixture object for each test, so run names need to be distinct only
// within one test.
class Host : public ::testing::Test {
 protected:
  std::string dir(const std::string& name) const { return root_.path() + "/" + name; }
  std::string result_of(const std::string& run) const { return read_file(dir(run) + "/tasks/tarq/result.dat"); }
  // Gives the arguments after the subcommand and its --workdir. Calling it twice with one name
  // meets the folder of the earlier call, which is why tests that loop over cases under one name
  // pass --fresh.
  ProcessResult run(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"run", "--workdir", dir(name) + "/host"});
    return tarq_host(args);
  }
  TempDir root_;
};

TEST_F(Host, RunsAWholeTaskInTheDefaultWorkdir) {
  // Calls without a subcommand and without --workdir, from the temporary root, so both defaults
  // are under test and the output still lands inside the root.
  ProcessResult r = tarq_host({kSmallTask, "--jobs", "2"}, root_.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Off a terminal, progress comes as plain lines, the last one at the total.
  for (const std::string& line : tarq::test::sorted_lines(r.err))
    EXPECT_EQ(line.rfind("tarq-host: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("tarq-host: 2 of 2 portions (100.0%), 16 root lines, "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.back(), '\n') << r.err;
  // The default folder is named after the TASK, its eight fields joined by underscores.
  std::string result = read_file(dir("tarq-run/0_1_-1_1_0_1_0.5_2/tasks/tarq/result.dat"));
  const std::string portion1 = tarq::test::small_task_portion_roots(1), portion2 = tarq::test::small_task_portion_roots(2);
  // Two workers may finish in either order, so both orders are right, but the roots of one portion
  // must stay together and unbroken.
  EXPECT_TRUE(result == portion1 + portion2 || result == portion2 + portion1)
      << result;
  // The estimate comes first, before the library's set-up: the result, then the time.
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("^tarq-host: 2 portions, about 16 root lines and 238 bytes expected\n"
                        "tarq-host: about [0-9.]+ s here: 2 portions on 2 cores at [0-9.e+-]+ ms each \\(2 portions "
                        "sampled\\), 238 bytes written at [^\n]+\n"
                        "tarq> portion size \\(number of function calls\\): 8\ntarq> number of portions: 2\n")))
      << r.out;
  EXPECT_NE(r.out.find("2 portions, 16 root lines"), std::string::npos) << r.out;
  // The host prints the path with symbolic links resolved, so the expected one goes through
  // canonical() too; that needs the file to exist, which the read above relies on as well.
  EXPECT_NE(r.out.find("result: " + fs::canonical(dir("tarq-run/0_1_-1_1_0_1_0.5_2/tasks/tarq/result.dat")).string() + "\n"),
            std::string::npos)
      << r.out;
}

TEST_F(Host, ResultIsTheSameWhateverTheOrderOrPlace) {
  // One job at a time gives the reference, whose portions are recorded in order; the run with
  // eight jobs has to hold the same lines in whatever order.
  ProcessResult one = run("one", {kLargerTask, "--jobs", "1"});
  ProcessResult eight = run("eight", {kLargerTask, "--jobs", "8"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  ASSERT_EQ(eight.exit_code, 0) << eight.err;
  std::string sequential = result_of("one");
  // Guards the comparisons below: two empty or nearly empty results would be equal as well.
  EXPECT_GT(sorted_lines(sequential).size(), 1000u);
  EXPECT_EQ(sorted_lines(result_of("eight")), sorted_lines(sequential));

  // The same portions, run one by one outside the host and recorded in order.
  ProcessResult texts = tarq_host({"portions", kLargerTask});
  ASSERT_EQ(texts.exit_code, 0) << texts.err;
  // Here the library's own lines go to stderr, whereas run shows them on stdout. That keeps stdout
  // to one portion text a line, which the loop below feeds to workers as it stands.
  EXPECT_EQ(texts.err, "tarq> portion size (number of function calls): 512\ntarq> number of portions: 75\n");
  std::istringstream lines(texts.out);
  std::vector<std::string> record = {"record", kLargerTask, "--workdir", dir("record") + "/host"};
  std::string by_hand;
  int n = 0;
  for (std::string text; std::getline(lines, text); ++n) {
    // A worker started by hand reads its portion as one line on stdin and answers on stdout.
    ProcessResult worker = run_process({TARQ_CLI_PATH}, text + "\n");
    ASSERT_EQ(worker.exit_code, 0) << text;
    by_hand += worker.out;
    std::string answer_file = dir("answer-" + std::to_string(n + 1));  // named by portion number
    tarq::test::write_file(answer_file, worker.out);
    record.push_back(answer_file);
  }
  EXPECT_EQ(n, 75);
  // Compared unsorted: answers joined in portion order must equal the one-job result byte for
  // byte, and so must the result that record writes from the answer files.
  EXPECT_EQ(by_hand, sequential);
  ProcessResult recorded = tarq_host(record);
  ASSERT_EQ(recorded.exit_code, 0) << recorded.err;
  EXPECT_EQ(result_of("record"), sequential);
}

TEST_F(Host, LongLivedWorkersRecordWhatOneProcessAPortionRecords) {
  struct Case {
    std::string task;
    std::string jobs;
  };
  // The last is the default task.
  const Case cases[] = {{kSmallTask, "1"}, {kLargerTask, "3"}, {"-2 2 -2 2 0 1 0.02 25", "8"},
                        {"-3 3 -6 6 0 1 0.01 50", "15"}};
  // All four cases reuse the folders "batch" and "single", so --fresh has to discard the result of
  // the case before.
  for (const Case& c : cases) {
    ProcessResult batch = run("batch", {c.task, "--fresh", "--jobs", c.jobs});
    // Naming a worker command switches from the long-lived workers to one process a portion, even
    // though the command is the project's own worker.
    ProcessResult single = run("single", {c.task, "--fresh", "--jobs", c.jobs, "--worker-command", TARQ_CLI_PATH});
    ASSERT_EQ(batch.exit_code, 0) << c.task << ": " << batch.err;
    ASSERT_EQ(single.exit_code, 0) << c.task << ": " << single.err;
    // The summary uses the singular for one worker, so the expected text depends on the job count.
    bool one = std::string(c.jobs) == "1";
    EXPECT_NE(batch.out.find(", " + c.jobs + (one ? " long-lived tarq-batch worker\n" : " long-lived tarq-batch workers\n")),
              std::string::npos) << batch.out;
    EXPECT_NE(single.out.find(", " + c.jobs + (one ? " worker" : " workers") + " at a time, one process a portion\n"),
              std::string::npos) << single.out;
    std::vector<std::string> lines = sorted_lines(result_of("batch"));
    // Without this, two runs that both recorded nothing would pass as equal.
    EXPECT_FALSE(lines.empty()) << c.task;
    // EXPECT_TRUE on the comparison makes a failure print the task and not two whole results.
    EXPECT_TRUE(lines == sorted_lines(result_of("single"))) << c.task;
  }
}

TEST_F(Host, RetriesAFailedWorkerAndRecordsOnlyItsGoodAnswer) {
  // The worker script is handed this folder as its first argument, so it is made before the run
  // starts.
  fs::create_directories(dir("state"));
  ProcessResult flaky = run("flaky", {kLargerTask, "--jobs", "4", "--worker-command",
                                      "sh " + kTestsDir + "/flaky-worker.sh " + dir("state") + " " + TARQ_CLI_PATH});
  ASSERT_EQ(flaky.exit_code, 0) << flaky.err;
  ProcessResult plain = run("plain", {kLargerTask});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(sorted_lines(result_of("flaky")), sorted_lines(result_of("plain")));
  // Output of a failed attempt must not reach the result, even where a later attempt at the same
  // portion succeeds.
  EXPECT_EQ(result_of("flaky").find("half an answer"), std::string::npos);
}

TEST_F(Host, FindsAWorkerGivenByARelativePath) {
  std::filesystem::copy_file(TARQ_CLI_PATH, dir("my-worker"));
  std::filesystem::permissions(dir("my-worker"), std::filesystem::perms::owner_all);
  // Both the work folder and the worker are relative to the directory the host is started in, here
  // the temporary root, so the result is found under "relative".
  ProcessResult r = tarq_host({"run", kSmallTask, "--workdir", "relative/host", "--worker-command", "./my-worker"},
                              root_.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(sorted_lines(result_of("relative")),
            sorted_lines(tarq::test::small_task_roots()));
}

TEST_F(Host, StopsOnAPortionThatKeepsFailing) {
  struct Case {
    std::string worker;
    std::string says;
    std::string logged;  // the line each attempt wrote on stderr, kept in the log
  };
  // The first worker ends with an exit status and a message, the second by a signal and without a
  // word; the final error has to tell the two apart.
  const Case cases[] = {
      {"sh " + kTestsDir + "/failing-worker.sh",
       "portion 1 failed on all 3 attempts; the last one exit status 4: boom: no such luck\n", "boom: no such luck"},
      {"sh " + kTestsDir + "/killed-worker.sh", "portion 1 failed on all 3 attempts; the last one killed by signal Killed\n", ""},
  };
  for (const Case& c : cases) {
    ProcessResult r = run("failing", {kSmallTask, "--fresh", "--jobs", "1", "--worker-command", c.worker});
    EXPECT_EQ(r.exit_code, 1) << c.worker;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tarq-host: stopped; 0 of 2 portions recorded in "), std::string::npos) << r.err;
    // A missing result file and an empty one both count as nothing recorded.
    std::string partial = fs::exists(dir("failing/tasks/tarq/result.dat")) ? result_of("failing") : "";
    EXPECT_EQ(partial, "") << c.worker;
    // Portion 2 may have had attempts of its own meanwhile; portion 1 had all three.
    std::string log = dir("failing/host/worker-stderr.log");
    // The log need not exist when no worker wrote to stderr, so a missing file is read as no
    // lines.
    std::vector<std::string> logged = sorted_lines(tarq::test::file_exists(log) ? read_file(log) : "");
    if (c.logged.empty()) {
      EXPECT_TRUE(logged.empty()) << c.worker;
      continue;
    }
    // Three attempts at one line each give exactly three lines, each with the portion number put
    // in front.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "portion 1: " + c.logged), 3) << c.worker;
    for (const std::string& line : logged)
      EXPECT_TRUE(line == "portion 1: " + c.logged || line == "portion 2: " + c.logged) << line;
  }
}

TEST_F(Host, RefusesWhatItCannotRun) {
  tarq::test::write_file(dir("not-a-library.so"), "text");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string says;
  };
  // Exit code 2 marks a mistake in the call itself; 1 marks a well-formed call whose library or
  // worker turns out to be missing or unusable.
  const Case cases[] = {
      {{"0 1 0 1 0 1 0.1"}, 2,
       "tarq-host: the TASK '0 1 0 1 0 1 0.1' is refused: the TASK has 7 fields, not eight: cubesize is missing"},
      {{"--library", dir("missing.so")}, 1, "tarq-host: no problem library at " + dir("missing.so") + "\n"},
      {{"--library", dir("not-a-library.so")}, 1, "tarq-host: cannot load the problem library"},
      {{"--worker-command", dir("missing-worker")}, 1, "tarq-host: cannot find the worker " + dir("missing-worker")},
      {{"--worker-command", ""}, 2, "tarq-host: --worker-command needs a command"},
      {{"--library", ""}, 2, "tarq-host: --library needs a path, not ''"},
      {{"--timeout", "0"}, 2, "tarq-host: --timeout takes a number of seconds above 0, not '0'"},
      {{"--timeout", "soon"}, 2, "tarq-host: --timeout takes a number of seconds above 0, not 'soon'"},
      {{"--resume", "--fresh"}, 2, "tarq-host: --resume and --fresh exclude each other"},
      {{"--resume=yes"}, 2, "tarq-host: --resume takes no value"},
      {{"-o", "x.png"}, 2, "tarq-host: cannot tell which format to export from the name 'x.png': it must end in .nc"},
      {{"--", "--jobs"}, 2, "tarq-host: the TASK '--jobs' is refused: a1 is '--jobs', not a number"},  // after --, a TASK
      {{"--bogus"}, 2, "tarq-host: unknown option '--bogus'"},
      {{"--jobs", "0"}, 2, "tarq-host: --jobs takes a whole number from 1, not '0'"},
      {{"--jobs"}, 2, "tarq-host: --jobs needs a value"},
      {{"one", "two"}, 2, "tarq-host: one TASK only"},
      {{"--verify", "0"}, 2, "tarq-host: --verify takes a share of the portions above 0 and at most 1 (0.01 is one in a hundred), not '0'"},
      {{"--verify", "1.5"}, 2, "tarq-host: --verify takes a share of the portions above 0 and at most 1"},
      {{"--verify", "1", "--jobs", "2"}, 2,
       "tarq-host: --verify needs 3 worker slots, two to compare and a third to settle a disagreement; give --jobs 3 or more, not --jobs 2"},
      {{"--verify-seed", "7"}, 2, "tarq-host: --verify-seed needs --verify"},
      {{"--verify", "0.1", "--verify-seed", "-1"}, 2, "tarq-host: --verify-seed takes a whole number from 0 to 18446744073709551615, not '-1'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"run", "--workdir", dir("refused/host")});
    ProcessResult r = tarq_host(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0];
    // Position 0 means the message must start with this text; the rest may vary, such as the
    // reason the loader gives.
    EXPECT_EQ(r.err.find(c.says), 0u) << r.err;
    // A refusal is a single line, with no usage text or second error after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // The other subcommands take only their own options.
  const Case others[] = {
      {{"portions", "0 1 0 1 0 1 0.1 5", "--jobs", "2"}, 2, "tarq-host: portions does not take --jobs"},
      {{"record", "0 1 0 1 0 1 0.1 5", "x", "--timeout", "5"}, 2, "tarq-host: record does not take --timeout"},
      {{"plot", "result.dat", "--workdir", "w"}, 2, "tarq-host: plot does not take --workdir"},
      {{"record", "0 1 0 1 0 1 0.1 5", dir("no-such-answer-1"), "--workdir", dir("refused/host")}, 1,
       "tarq-host: cannot read the answer file " + dir("no-such-answer-1") + ": No such file or directory\n"},
  };
  for (const Case& c : others) {
    ProcessResult r = tarq_host(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0];
    EXPECT_EQ(r.err.find(c.says), 0u) << r.err;
  }
}

TEST_F(Host, PrintsItsVersionAndUsage) {
  ProcessResult version = tarq_host({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, std::string("tarq-host ") + TARQ_EXPECTED_VERSION + "\n");
  ProcessResult help = tarq_host({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  // options_in_usage() depends on this opening to recognise the first command.
  EXPECT_EQ(help.out.find("usage: tarq-host"), 0u);
  EXPECT_NE(help.out.find("exit status: 0 done, 1 a portion or the run failed, 2 a usage mistake,\n"
                          "             75 another host holds the work folder or its result: try again\n"
                          "             later, 130 interrupted by SIGINT, SIGTERM or SIGHUP, 255 the\n"
                          "             library's fatal failure\n"),
            std::string::npos)
      << help.out;
}

TEST_F(Host, EverySubcommandTakesTheOptionsItsUsageListsAndNoOther) {
  ProcessResult help = tarq_host({"--help"});
  ASSERT_EQ(help.exit_code, 0);
  std::map<std::string, std::map<std::string, std::string>> usage = options_in_usage(help.out);
  std::map<std::string, std::string> value_of;  // option → what its usage calls its value
  // insert() keeps the value name met first, so an option shared by several commands is tried with
  // one sample value throughout.
  for (const auto& [command, options] : usage) value_of.insert(options.begin(), options.end());
  // Sample values that parse, keyed by the name the usage gives the value. The pair of empty
  // strings lets options without a value pass the lookup below.
  const std::map<std::string, std::string> a_good_value = {
      {"N", "2"}, {"SECONDS", "5"}, {"'CMD ARG...'", "sh"}, {"DIR", "d"}, {"PATH", "p"}, {"FILE.png", "x.png"}, {"FILE", "x.nc"}, {"WxH", "800x600"}, {"TEXT", "t"}, {"LOW:HIGH", "0:1"},
      {"K", "3"}, {"'ARG...'", "x"}, {"FRACTION", "0.5"}, {"", ""}};
  // The 21 options of run plus --size, --title and --z-range of plot; the other commands only
  // share options of run. A new option changes this count.
  EXPECT_EQ(value_of.size(), 24u) << help.out;
  struct Case {
    std::string command;
    std::vector<std::string> options;
    std::vector<std::string> args;  // a call its own checks refuse: the name reached it
    std::string says;
  };
  // Options are listed in the order of std::map's keys, in which "--output" comes before "-o",
  // because they are compared with a list read from such a map.
  const Case cases[] = {
      {"run",
       {"--chunk", "--dry-run", "--engine", "--fresh", "--jobs", "--json", "--library", "--max-running",
        "--no-space-check", "--output", "--plot", "--quiet", "--resume", "--retries", "--sbatch-args", "--timeout",
        "--verify", "--verify-seed", "--workdir", "--worker-command", "-o"},
       {"run", "one", "two"},
       "one TASK only; put it in quotes"},
      {"portions", {"--library"}, {"portions"}, "portions needs exactly one TASK"},
      {"record",
       {"--fresh", "--library", "--resume", "--workdir"},
       {"record", "0 1 0 1 0 1 0.1 5"},
       "record needs a TASK and at least one answer FILE"},
      {"plot", {"--size", "--title", "--z-range", "-o"}, {"plot"}, "plot needs exactly one RESULT file"},
      {"export", {"--output", "--workdir", "-o"}, {"export"}, "export needs exactly one RESULT file"},
      {"status", {"--json", "--workdir"}, {"status", "x", "y"}, "status takes one RESULT file at most, not 'y'"},
      {"work",
       {"--retries", "--timeout"},
       {"work", "chunk", "answers"},
       "work needs a CHUNK file, an ANSWERS folder and -- WORKER"},
  };
  EXPECT_EQ(usage.size(), std::size(cases)) << help.out;
  for (const Case& c : cases) {
    // Checked first because usage[...] would quietly add an empty entry for a command that is not
    // there.
    ASSERT_EQ(usage.count(c.command), 1u) << c.command << " is not in the usage:\n" << help.out;
    std::vector<std::string> listed_options;
    for (const auto& [option, value] : usage[c.command]) listed_options.push_back(option);
    EXPECT_EQ(listed_options, c.options) << c.command;
    ProcessResult reached = tarq_host(c.args);
    EXPECT_EQ(reached.exit_code, 2) << c.command;
    EXPECT_EQ(reached.err, "tarq-host: " + c.says + " (see tarq-host --help)\n");
    // An option is taken or refused while parsing; the unknown one after it ends the call there.
    for (const auto& [option, value] : value_of) {
      // A choice of names, "a|b": the first.
      bool choice = value.find('|') != std::string::npos;
      // A value name without a sample stops the test here with the option's name, before at()
      // below could throw.
      ASSERT_TRUE(choice || a_good_value.count(value) == 1) << option << " " << value;
      std::vector<std::string> args = {c.command, option};
      if (!value.empty()) args.push_back(choice ? value.substr(0, value.find('|')) : a_good_value.at(value));
      args.push_back("--bogus");
      ProcessResult r = tarq_host(args);
      // The usage text alone decides which answer is expected. For portions, --library is listed,
      // so the complaint must be about --bogus; --jobs is not, so the complaint must be that
      // portions does not take it.
      bool listed = usage[c.command].count(option) != 0;
      EXPECT_EQ(r.exit_code, 2) << c.command << " " << option;
      std::string says = listed ? "unknown option '--bogus'" : c.command + " does not take " + option;
      EXPECT_EQ(r.err, "tarq-host: " + says + " (see tarq-host --help)\n");
    }
  }
}

}  // namespace
