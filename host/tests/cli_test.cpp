// The command line as a newcomer meets it: first guesses, help, the task
// read before the library, the estimate and its space check, progress in a
// log, and the commands the host prints, run from elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "store/journal.h"
#include "journaled.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using namespace tarq::test;

constexpr char kSeeHelp[] = " (see tarq-host --help)\n";
// The task that run takes when no TASK is given; the resume command printed after such a run names
// it.
constexpr char kDefaultTask[] = "-3 3 -6 6 0 1 0.01 50";

// The progress lines of a log: "tarq-host: N of M portions (P%), R root lines..."
struct ProgressLine {
  long long done, total, roots;
};
std::vector<ProgressLine> progress_lines(const std::string& log) {
  // The percentage keeps other lines out: "45 of 75 portions to run" does not match. From
  // "tarq-host: 30 of 75 portions (40.0%), 800 root lines" the groups give 30, 75 and 800.
  static const std::regex line(R"(^tarq-host: (\d+) of (\d+) portions \(\d+\.\d%\), (\d+) root lines)");
  std::vector<ProgressLine> lines;
  std::istringstream in(log);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (std::regex_search(text, m, line)) lines.push_back({std::stoll(m[1]), std::stoll(m[2]), std::stoll(m[3])});
  }
  return lines;
}

// The option names in a text: "[--jobs N]", "| --fresh]", "[-o FILE.png]".
std::set<std::string> options_named(const std::string& text) {
  // A name counts only right after "[" or "| ", as the usage writes its choices, so an option
  // mentioned in running text is not taken. "[--jobs N]" gives "--jobs".
  static const std::regex option(R"((?:\[|\| )(-{1,2}[a-z][a-z-]*))");
  std::set<std::string> names;
  for (std::sregex_iterator i(text.begin(), text.end(), option), end; i != end; ++i) names.insert((*i)[1]);
  return names;
}

// The rows of a help's options list: each option's long name and its
// description, whose lines after the first are indented to its column.
std::map<std::string, std::string> option_rows(const std::string& help) {
  std::map<std::string, std::string> rows;
  // The + 1 steps over the newline before the heading, so the getline below takes away "options:"
  // and the rows follow.
  std::istringstream in(help.substr(help.find("\noptions:\n") + 1));
  std::string line, current;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (line.rfind("  -", 0) == 0) {
      // Two blanks in a row end the names; the search starts at 2, past the indent. A row "-j,
      // --jobs N" is cut to "--jobs N" and then to "--jobs". Without such a gap the names fill the
      // line and the description starts on the next one.
      std::size_t gap = line.find("  ", 2);
      std::string names = line.substr(2, gap == std::string::npos ? std::string::npos : gap - 2);
      if (std::size_t comma = names.find(", "); comma != std::string::npos) names = names.substr(comma + 2);  // "-j, --jobs N"
      current = names.substr(0, names.find(' '));
      rows[current] = gap == std::string::npos ? "" : line.substr(line.find_first_not_of(' ', gap));
    } else if (line.rfind(std::string(33, ' '), 0) == 0 && !current.empty()) {
      rows[current] += (rows[current].empty() ? "" : " ") + line.substr(33);
    } else {
      break;
    }
  }
  return rows;
}

// text with each run of blanks and line breaks as one blank: wrapped help as one line.
std::string squeezed(const std::string& text) {
  std::istringstream words(text);
  std::string out;
  for (std::string word; words >> word;) out += (out.empty() ? "" : " ") + word;
  return out;
}

// Gives each test a temporary folder of its own. A run gets the work folder NAME/host, and its
// result then lands beside it, in NAME/tasks/tarq, so different names keep the runs within one
// test apart.
class Cli : public ::testing::Test {
 protected:
  std::string dir(const std::string& name) const { return root_.path() + "/" + name; }
  std::string result_path(const std::string& run) const { return dir(run) + "/tasks/tarq/result.dat"; }
  std::string clean_result(const std::string& task) {
    // The reference for runs that were broken off and resumed. --fresh starts it anew even if the
    // folder already holds a run.
    ProcessResult r = tarq_host({"run", task, "--workdir", dir("clean/host"), "--fresh"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return read_file(result_path("clean"));
  }
  TempDir root_;
};

TEST_F(Cli, FirstGuessesGetAnAnswerNotTheLibrarysError) {
  ProcessResult help = tarq_host({"--help"});
  ASSERT_EQ(help.exit_code, 0);
  ProcessResult run_help = tarq_host({"run", "--help"});
  ASSERT_EQ(run_help.exit_code, 0);
  const std::string neither = "' is neither a subcommand nor a TASK";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  };
  // Expected outputs are whole texts. A near miss is answered with the name probably meant; "xyz"
  // is near none, so the subcommands are listed. "status" without --workdir looks in tarq-run of
  // the current folder, finds no run and exits with 4.
  const Case cases[] = {
      {{"-h"}, 0, help.out, ""},
      {{"help"}, 0, help.out, ""},
      {{"help", "run"}, 0, run_help.out, ""},
      {{"run", "-h"}, 0, run_help.out, ""},
      {{"status"}, 4, "no run in " + dir("here") + "/tarq-run\n", ""},
      {{"stauts"}, 2, "", "tarq-host: 'stauts" + neither + "; did you mean 'status'?" + kSeeHelp},
      {{"xyz"}, 2, "",
       "tarq-host: 'xyz" + neither + " (subcommands: run, portions, record, plot, export, status, work)" + kSeeHelp},
      {{"version"}, 2, "", "tarq-host: 'version" + neither + "; did you mean '--version'?" + kSeeHelp},
      {{"rn"}, 2, "", "tarq-host: 'rn" + neither + "; did you mean 'run'?" + kSeeHelp},
      {{"plto", "x"}, 2, "", "tarq-host: 'plto" + neither + "; did you mean 'plot'?" + kSeeHelp},
      {{"help", "rn"}, 2, "", "tarq-host: 'rn" + neither + "; did you mean 'run'?" + kSeeHelp},
      {{"-j"}, 2, "", std::string("tarq-host: --jobs needs a value") + kSeeHelp},
      {{"-j", "0"}, 2, "", std::string("tarq-host: --jobs takes a whole number from 1, not '0'") + kSeeHelp},
      {{"-j0"}, 2, "", std::string("tarq-host: --jobs takes a whole number from 1, not '0'") + kSeeHelp},
      {{"-t"}, 2, "", std::string("tarq-host: unknown option '-t'; did you mean --timeout?") + kSeeHelp},
      {{"-x"}, 2, "", std::string("tarq-host: unknown option '-x'") + kSeeHelp},
      {{"--jbos", "4"}, 2, "", std::string("tarq-host: unknown option '--jbos'; did you mean --jobs?") + kSeeHelp},
  };
  for (const Case& c : cases) {
    fs::create_directories(dir("here"));
    // Runs from an empty folder, where a default work folder would appear if a guess were taken
    // for a task; the is_empty check below would see it.
    ProcessResult r = tarq_host(c.args, dir("here"));
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_TRUE(fs::is_empty(dir("here"))) << c.args[0] << " started something";
  }
}

TEST_F(Cli, HelpDescribesEveryOptionAndEachSubcommandHasItsOwn) {
  ProcessResult help = tarq_host({"--help"});
  ASSERT_EQ(help.exit_code, 0);
  std::map<std::string, std::string> rows = option_rows(help.out);
  std::string usage = help.out.substr(0, help.out.find("\noptions:\n"));
  EXPECT_EQ(rows.size(), 24u) << help.out;
  std::set<std::string> described;
  for (const auto& [option, description] : rows) {
    described.insert(option);
    EXPECT_GE(std::count(description.begin(), description.end(), ' '), 3) << option << ": " << description;
  }
  std::set<std::string> in_usage = options_named(usage);
  in_usage.erase("--help");  // "--version | --help", which the list need not describe
  in_usage.erase("--bash-completion");  // "help --man | --bash-completion", the help's other forms
  // Equal sets check both ways: an option in the usage without a row fails, and so does a row that
  // the usage does not show.
  EXPECT_EQ(described, in_usage) << help.out;
  EXPECT_NE(squeezed(help.out).find("with --worker-command, each portion is one process of that command"), std::string::npos)
      << help.out;

  for (const char* command : {"run", "portions", "record", "plot", "work"}) {
    ProcessResult own = tarq_host({command, "--help"});
    ASSERT_EQ(own.exit_code, 0) << command;
    // run may be left out on the command line, so its usage shows the word in brackets.
    std::string lead = std::string("usage: tarq-host ") + (std::string(command) == "run" ? "[run]" : command) + " ";
    EXPECT_EQ(own.out.find(lead), 0u) << own.out;
    // Seven blanks are the width of "usage: ", the indent of a further usage line, which would
    // belong to another subcommand.
    EXPECT_EQ(own.out.find("       tarq-host "), std::string::npos) << command << " shows another's usage";
    std::map<std::string, std::string> own_rows = option_rows(own.out);
    std::set<std::string> own_described;
    for (const auto& [option, description] : own_rows) {
      own_described.insert(option);
      // rows[] gives an empty text for an option that the full help lacks, so an option described
      // in the subcommand's help alone fails here too.
      EXPECT_EQ(description, rows[option]) << command << " " << option;
    }
    EXPECT_EQ(own_described, options_named(own.out.substr(0, own.out.find("\noptions:\n")))) << own.out;
  }
}

TEST_F(Cli, HelpFitsEightyColumnsAndEachSubcommandSaysItsOwnExitStatuses) {
  const std::string task_said = "TASK is the task argument text \"a1 a2 b1 b2 c1 c2 step cubesize\": x runs from a1 "
                                "towards a2, y from b1 towards b2 and z from c1 towards c2";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> says, never_says;  // squeezed
  };
  // 130, the status of an interrupted run, must be missing where never_says lists it: a
  // subcommand's help gives the statuses of that subcommand and not the whole table.
  const Case cases[] = {
      {{"--help"},
       {task_said, "exit status: 0 done, 1 a portion or the run failed, 2 a usage mistake, 75 another host holds",
        "exit status of status: 0 the run is finished", "4 no run there", "-j, --jobs N",
        "default long-lived tarq-batch workers beside tarq-host", "tarq-host help --man | --bash-completion"},
       {"tarq-cli beside tarq-host"}},
      {{"help", "run"}, {task_said, "75 another host holds the work folder or its result: try again later", "--quiet"}, {"exit status of status"}},
      {{"help", "status"},
       {"exit status: 0 the run is finished, 1 not finished and no host runs it, or the folder cannot be read, 2 a "
        "usage mistake, 3 a host runs it now, 4 no run there"},
       {"TASK is", "130", "a portion or the run failed"}},
      {{"help", "plot"}, {"exit status: 0 done, 1 it failed, 2 a usage mistake"}, {"TASK is", "130"}},
      {{"help", "portions"}, {task_said, "255 the library's fatal failure"}, {"130"}},
      {{"help", "record"}, {task_said, "130 interrupted"}, {}},
      {{"help", "work"}, {"exit status: 0 done"}, {"TASK is"}},
  };
  for (const Case& c : cases) {
    ProcessResult r = tarq_host(c.args);
    ASSERT_EQ(r.exit_code, 0) << c.args.back();
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      EXPECT_LE(line.size(), 80u) << c.args.back() << ": " << line;
    // Wrapping may put a line break anywhere in a phrase, so phrases are looked for in the
    // squeezed text, while the width is checked on the real lines.
    for (const std::string& text : c.says) EXPECT_NE(squeezed(r.out).find(text), std::string::npos) << text << "\n" << r.out;
    for (const std::string& text : c.never_says) EXPECT_EQ(squeezed(r.out).find(text), std::string::npos) << text << "\n" << r.out;
  }
}

TEST_F(Cli, ShortJobsQuietAndAJsonSummary) {
  // -j N and -jN are --jobs, as make and parallel users type them.
  for (const std::vector<std::string>& jobs : {std::vector<std::string>{"-j", "3"}, std::vector<std::string>{"-j3"}}) {
    // A task of more portions than workers: fewer portions would take fewer workers.
    std::vector<std::string> args = {"run", kLargerTask, "--workdir", dir("jobs" + std::to_string(jobs.size()) + "/host")};
    // The argument count names the folder: "-j" "3" runs in jobs2 and "-j3" in jobs1, so the
    // second run does not meet the first one's journal.
    args.insert(args.end(), jobs.begin(), jobs.end());
    ProcessResult r = tarq_host(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(", 3 long-lived tarq-batch workers"), std::string::npos) << r.out;
  }
  // --quiet: nothing but errors.
  ProcessResult quiet = tarq_host({"run", kLargerTask, "--workdir", dir("quiet/host"), "--quiet"});
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  EXPECT_TRUE(file_exists(result_path("quiet")));
  ProcessResult quiet_failure = tarq_host({"run", kLargerTask, "--workdir", dir("quiet/host"), "--quiet", "--resume", "--plot", "x.gif"});
  EXPECT_EQ(quiet_failure.exit_code, 2);
  EXPECT_EQ(quiet_failure.out, "");
  EXPECT_NE(quiet_failure.err.find("it must end in .png, .svg or .pdf"), std::string::npos) << quiet_failure.err;
  // --json: one object alone on stdout, as a JSON reader takes it, for a run that ends well and one that fails.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string state;
  };
  // The second run has no retries and a worker that fails, so it ends in failure, and its summary
  // must still be complete.
  const Case cases[] = {
      {{"run", kLargerTask, "--workdir", dir("json/host"), "--json"}, 0, "finished"},
      {{"run", kLargerTask, "--workdir", dir("json-failed/host"), "--json", "--retries", "0", "--worker-command",
        "sh " + std::string(TARQ_HOST_TESTS_DIR) + "/failing-worker.sh"},
       1, "failed"},
  };
  for (const Case& c : cases) {
    ProcessResult r = tarq_host(c.args);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    // json.load refuses anything after the object, so reading stdout back in Python shows that no
    // other line got in. The good run prints "0 finished 75 True", the failed one "1 failed 75
    // False".
    write_file(dir("summary.json"), r.out);
    ProcessResult read = run_process({"/usr/bin/python3", "-c",
                                      "import json, sys; s = json.load(open(sys.argv[1])); "
                                      "print(s['exit_status'], s['run']['state'], s['run']['portions_total'], s['error'] is None)",
                                      dir("summary.json")});
    EXPECT_EQ(read.exit_code, 0) << read.err << r.out;
    EXPECT_EQ(read.out, std::to_string(c.status) + " " + c.state + " 75 " + (c.status == 0 ? "True" : "False") + "\n")
        << r.out;
    EXPECT_NE(r.err.find("tarq-host: "), std::string::npos) << "the run's own lines go to stderr";
  }
}

TEST_F(Cli, ATaskMayBeginWithAMinusAndDoubleDashEndsTheOptions) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"portions", kLargerTask},
                                              std::vector<std::string>{"portions", "--", kLargerTask}}) {
    ProcessResult r = tarq_host(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 75) << args[1];
  }
}

TEST_F(Cli, ATaskIsReadBeforeTheLibraryAndRefusedNamingItsField) {
  struct Case {
    std::vector<std::string> args;  // the work folder is added to run and record
    std::string says;
  };
  const Case cases[] = {
      {{"run", "0 1 -1 1 0 1 0.5 5.5"}, "cubesize is '5.5', not a whole number (the library would take it as 5)"},
      {{"run", "0 1 -1 1 0 1 0.5 5abc"}, "cubesize is '5abc', not a whole number"},
      {{"run", "0 1 -1 1 0 1 0.5 2 7"}, "the TASK has 9 fields, not eight: '7' after cubesize would be ignored"},
      {{"run", "0 1 -1 1 0 1 0.5"}, "the TASK has 7 fields, not eight: cubesize is missing"},
      {{"record", "0 1 -1 1 0 x 0.5 2", "answer-1"}, "c2 is 'x', not a number"},
      {{"portions", "0 1 -1 1 0 1 0 2"}, "step is '0'; expected the grid step, a number above 0"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    if (args[0] != "portions") args.insert(args.end(), {"--workdir", dir("refused/host")});
    ProcessResult r = tarq_host(args);
    EXPECT_EQ(r.exit_code, 2) << c.args[1];
    EXPECT_EQ(r.err.find("tarq-host: the TASK '" + c.args[1] + "' is refused: "), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.args[1];
    // Checks the parent of the work folder, so neither host nor tasks may have been made: the
    // refusal comes before any set-up.
    EXPECT_FALSE(fs::exists(dir("refused"))) << c.args[1];
  }
}

// A small file system of the test's own for the result; unmounted at the end.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& at, const char* size) : at_(at) {
    fs::create_directories(at);
    // Mounting needs privileges the test may not have. A failure is kept as text rather than
    // reported here, so that the caller can skip the test and say why.
    mounted_ = mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallFileSystem() {
    // MNT_DETACH takes the mount away even if a process still uses it. The object is a local of
    // the test and is destroyed before the fixture's root_, so the mount goes before the folder
    // around it.
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string at_;
  bool mounted_ = false;
  std::string why_;
};

TEST_F(Cli, TheEstimateComesFirstAndAResultThatCannotFitIsRefused) {
  SmallFileSystem small(dir("small"), "1m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs of 1 MB (needs root): " << small.why();
  // Without a TASK the default one is taken, whose expected 14.5 MB is far above the 1 MB mounted
  // here. The result would go to small/tasks/tarq, on the same mount as the work folder.
  ProcessResult refused = tarq_host({"run", "--workdir", dir("small/host")});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.out, "tarq-host: 576 portions, about 749,000 root lines and 14.5 MB (14,534,179 bytes) expected\n");
  // The compared text stops before the free space, a number that depends on the file system; the
  // next check takes up the text after it.
  EXPECT_EQ(refused.err.find("tarq-host: the result is expected to take about 14.5 MB (14,534,179 bytes), but the file "
                             "system of " + dir("small/tasks/tarq") + " has "),
            0u)
      << refused.err;
  EXPECT_NE(refused.err.find(" free; free space there, give a larger step, or run anyway with --no-space-check"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(file_exists(dir("small/host/journal")));
  EXPECT_FALSE(file_exists(result_path("small")));

  // A task that fits runs.
  ProcessResult fits = tarq_host({"run", kLargerTask, "--workdir", dir("small/host")});
  EXPECT_EQ(fits.exit_code, 0) << fits.err;
  EXPECT_EQ(fits.out.find("tarq-host: 75 portions, about 1,930 root lines and "), 0u) << fits.out;
}

// The journal on a file system that fills up: the run fails, saying how to resume, and the command resumes it.
TEST_F(Cli, AFailureThatLeavesAJournalPrintsTheCommandThatResumesIt) {
  std::string clean = clean_result(kDefaultTask);
  fs::create_directories(dir("full"));
  // Only the work folder is small. The result goes to full/tasks/tarq, outside the mount, so its
  // space check does not look at these 8 kB; the run starts and fails once they are used up.
  SmallFileSystem small(dir("full/host"), "8k");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs of 8 kB (needs root): " << small.why();
  ProcessResult full = tarq_host({"run", "--workdir", dir("full/host")});
  EXPECT_EQ(full.exit_code, 1);
  // The journal or the attempts log beside it, whichever finds the disk full first.
  EXPECT_NE(full.err.find("No space left on device\n"), std::string::npos) << full.err;
  std::string marker = "resume with: ";
  std::size_t at = full.err.find(marker);
  ASSERT_NE(at, std::string::npos) << full.err;
  std::string command = full.err.substr(at + marker.size());
  command = command.substr(0, command.find('\n'));
  // The full path of the program and the quotes round the TASK, which has blanks, let the line be
  // pasted into a shell in any folder.
  EXPECT_EQ(command, fs::canonical(TARQ_HOST_PATH).string() + " run --resume '" + kDefaultTask + "' --workdir " +
                         dir("full/host"));
  // With room again (the journal moved to a bigger folder and back), the command finishes the run.
  std::string journal = read_file(dir("full/host/journal"));
  ASSERT_LT(tarq::test::journaled_entries(dir("full/host/journal")).size(), 576u);
  // A tmpfs loses its files when unmounted, so the journal was read before. The write below goes
  // to the plain folder that was under the mount; only the journal is put back, and the resume
  // must manage with that.
  umount2(dir("full/host").c_str(), MNT_DETACH);
  write_file(dir("full/host/journal"), journal);
  ProcessResult resumed = run_process({"/bin/sh", "-c", "cd / && " + command});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  // Compared sorted, so that a resumed run may write the same root lines in another order.
  EXPECT_EQ(sorted_lines(read_file(result_path("full"))), sorted_lines(clean));
}

// A run of about 27 s at one worker, its stderr a file: a progress line every
// 10 s and at each quarter, counting up to the whole task.
TEST_F(Cli, ProgressIsLoggedWhenStderrIsAFile) {
  // 75 portions of at least 0.35 s at one worker take more than 26 s. exec puts tarq-cli in the
  // shell's place, so the worker stays one process.
  write_file(dir("slowed-worker"), std::string("#!/bin/sh\nsleep 0.35\nexec ") + TARQ_CLI_PATH + "\n");
  fs::permissions(dir("slowed-worker"), fs::perms::owner_all);
  pid_t host = start_host({"run", kLargerTask, "--jobs", "1", "--workdir", dir("paced/host"), "--worker-command",
                           dir("slowed-worker")},
                          dir("log"));
  ASSERT_EQ(wait_exit_code(host), 0) << read_file(dir("log"));
  std::vector<ProgressLine> lines = progress_lines(read_file(dir("log")));
  // 10 s, 20 s, the three quarters and the end; a line may stand for two of them.
  ASSERT_GE(lines.size(), 4u) << read_file(dir("log"));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].total, 75);
    if (i > 0) {
      EXPECT_GT(lines[i].done, lines[i - 1].done) << read_file(dir("log"));
    }
  }
  EXPECT_EQ(lines.back().done, 75);
  EXPECT_EQ(lines.back().roots, 1925);
}

// --resume without a TASK takes the journal's, and every count is of the whole task.
TEST_F(Cli, AResumeTakesTheJournalsTaskAndCountsTheWholeTask) {
  std::string clean = clean_result(kLargerTask);
  ProcessResult texts = tarq_host({"portions", kLargerTask});
  ASSERT_EQ(texts.exit_code, 0) << texts.err;
  std::istringstream lines(texts.out);
  std::vector<std::string> record = {"record", kLargerTask, "--workdir", dir("begun/host")};
  long long recorded_lines = 0;
  int n = 1;
  // Stops after 30 of the 75 portions. The half-done run is built from real tarq-cli answers
  // rather than by interrupting a host, so exactly which portions are left is known.
  for (std::string text; std::getline(lines, text) && n <= 30; ++n) {
    std::string answer = run_process({TARQ_CLI_PATH}, text + "\n").out;
    recorded_lines += std::count(answer.begin(), answer.end(), '\n');
    write_file(dir("answer-" + std::to_string(n)), answer);
    record.push_back(dir("answer-" + std::to_string(n)));
  }
  ASSERT_EQ(tarq_host(record).exit_code, 0);
  ASSERT_GT(recorded_lines, 0);
  ProcessResult resumed = tarq_host({"run", "--resume", "--workdir", dir("begun/host")});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  // 75 - 30 = 45 portions are left. The estimate covers those, while the progress lines count on
  // from the 30 recorded up to 75.
  EXPECT_EQ(resumed.out.find("tarq-host: 45 portions, about "), 0u) << resumed.out;
  EXPECT_NE(resumed.out.find("tarq-host: 45 of 75 portions to run"), std::string::npos) << resumed.out;
  std::vector<ProgressLine> progress = progress_lines(resumed.err);
  ASSERT_FALSE(progress.empty()) << resumed.err;
  EXPECT_GT(progress.front().done, 30);
  EXPECT_GT(progress.front().roots, recorded_lines);
  EXPECT_EQ(progress.back().done, 75);
  EXPECT_EQ(progress.back().roots, 1925);
  EXPECT_EQ(sorted_lines(read_file(result_path("begun"))), sorted_lines(clean));
}

TEST_F(Cli, RecordTakesOnlyRegularFilesAndNeverWaitsOnAFifo) {
  fs::create_directories(dir("answers/9"));
  // Opening a FIFO to read normally waits for a writer, and none comes here, so a host that opened
  // it before looking at its kind would hang.
  ASSERT_EQ(mkfifo(dir("answers/fifo-3").c_str(), 0600), 0);
  write_file(dir("answers/1"), "");
  // answers/1 is a regular file and is not named in the refusal, yet nothing of it is recorded
  // either: one unsuitable argument stops the whole command before a journal exists.
  ProcessResult r = tarq_host({"record", kLargerTask, dir("answers/1"), dir("answers/9"), dir("answers/fifo-3"),
                               "/dev/null", "--workdir", dir("rec/host")});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "tarq-host: nothing recorded, not regular files: " + dir("answers/9") + " (a folder), " +
                       dir("answers/fifo-3") + " (a FIFO), /dev/null (a character device)" + kSeeHelp);
  EXPECT_FALSE(file_exists(dir("rec/host/journal")));
}

TEST_F(Cli, ASummaryThatCannotBeWrittenFailsTheRun) {
  // Writing to /dev/full fails with ENOSPC, which stands in for a full disk under a redirected
  // stdout.
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full: " << std::strerror(errno);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"run", kSmallTask, "--workdir", dir("full/host")}, std::vector<std::string>{"--help"}}) {
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), TARQ_HOST_PATH);
    ProcessResult r = run_process(argv, "", "", full);
    // A run may do its work and still lose what it prints; the exit status has to tell a script
    // so. --help is held to the same rule.
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_NE(r.err.find("tarq-host: cannot write to stdout: No space left on device\n"), std::string::npos) << r.err;
  }
  close(full);
}

// A stop asked for while the host waits for the lock ends it before set-up, nothing changed.
TEST_F(Cli, AStopBeforeSetUpChangesNothing) {
  ASSERT_EQ(tarq_host({"run", kLargerTask, "--workdir", dir("kept/host")}).exit_code, 0);
  std::string result = read_file(result_path("kept")), journal = read_file(dir("kept/host/journal"));
  // An flock belongs to the open file, so the host, opening the lock itself, has to wait.
  // O_CLOEXEC keeps this descriptor out of the program started below; a copy there would keep the
  // lock held after close(held).
  int held = open(dir("kept/host/lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  // --fresh with another task would replace both journal and result, so finding them unchanged
  // shows that the stop came first.
  pid_t host = start_host({"run", kSmallTask, "--workdir", dir("kept/host"), "--fresh"}, dir("output"));
  // Time for the host to reach the lock. The later 100 ms let the signal arrive while the lock is
  // still held; if it were released first, the host could go on into set-up.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(host, SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  close(held);
  // 128 + 2, the number of SIGINT, as shells report it.
  EXPECT_EQ(wait_exit_code(host), 130) << read_file(dir("output"));
  EXPECT_NE(read_file(dir("output")).find("tarq-host: interrupted by SIGINT before anything was changed\n"),
            std::string::npos)
      << read_file(dir("output"));
  EXPECT_EQ(read_file(result_path("kept")), result);
  EXPECT_EQ(read_file(dir("kept/host/journal")), journal);
}

TEST_F(Cli, AJournalsControlCharactersAreShownEscaped) {
  fs::create_directories(dir("crlf/host"));
  // Lines end at the newline, so the carriage return stays at the end of the task text.
  write_file(dir("crlf/host/journal"), std::string(kSmallTask) + "\r\n");
  ProcessResult r = tarq_host({"run", kLargerTask, "--workdir", dir("crlf/host")});
  EXPECT_EQ(r.exit_code, 2);
  // The message must show it as a backslash and an r. A raw carriage return would send a terminal
  // back to the start of the line and overwrite the message.
  EXPECT_NE(r.err.find("holds an unfinished run of task '" + std::string(kSmallTask) + "\\r'"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
}

}  // namespace
