// What a crash of the machine can leave of a run's files, made from the files
// of real runs, one killed part-way and one finished: every state resumes to
// the result of an uninterrupted run, computing again only the answers the
// result does not hold intact, and saying how many.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

namespace fs = std::filesystem;
using namespace tarq::test;

const std::string kTestsDir = TARQ_HOST_TESTS_DIR;

struct Task {
  const char* text;
  long long portions;
  long long kill_after;     // journaled entries before the partial run is killed
  std::string worker;       // for the partial run: slow enough to be killed part-way
  const char* jobs;
};

const Task kTasks[] = {
    {"-1 1 -1 1 0 1 0.05 8", 75, 30, "sh " + kTestsDir + "/paced-worker.sh " + TARQ_CLI_PATH, "2"},
    {"-3 3 -6 6 0 2 0.05 8", 2250, 700, TARQ_CLI_PATH, "1"},
};

std::string result_in(const std::string& run) { return run + "/tasks/tarq/result.dat"; }
std::string journal_in(const std::string& run) { return run + "/host/journal"; }

// A copy of the run in from, made to stand where that run stood: the journal
// and the result's owner note name the copy's folders instead.
void copy_run(const std::string& from, const std::string& run) {
  fs::copy(from, run, fs::copy_options::recursive);
  for (const std::string& file : {journal_in(run), result_in(run) + ".owner"}) {
    std::string text = read_file(file);
    for (std::size_t at; (at = text.find(from + "/")) != std::string::npos;) text.replace(at, from.size(), run);
    write_file(file, text);
  }
}

long long count_lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

// A journal opens with the task's line and the result's (an earlier host's, with the task's only).
constexpr int kHeaderLines = 2;

// Where a journal's entries begin.
std::size_t entries_start(const std::string& journal) {
  std::size_t after_task = journal.find('\n') + 1;
  return journal.compare(after_task, 7, "result ") == 0 ? journal.find('\n', after_task) + 1 : after_task;
}

// What a run wrote on stderr but its progress lines ("N of M portions (P%), ...").
std::string without_progress(const std::string& err) {
  static const std::regex progress("tarq-host: [0-9]+ of [0-9]+ portions \\(.*\n");
  return std::regex_replace(err, progress, "");
}

// The SIZE of each whole entry line "N SIZE HASH".
std::vector<long long> journaled_sizes(const std::string& journal) {
  std::vector<long long> sizes;
  std::size_t at = entries_start(journal) - 1;
  for (std::size_t end; at != std::string::npos && (end = journal.find('\n', at + 1)) != std::string::npos; at = end) {
    std::istringstream entry(journal.substr(at + 1, end - at - 1));
    int portion = 0;
    long long size = -1;
    entry >> portion >> size;
    sizes.push_back(size);
  }
  return sizes;
}

// The run of task in folder run, killed (SIGKILL) once its journal holds kill_after entries.
void kill_part_way(const Task& task, const std::string& run) {
  std::vector<std::string> args = {TARQ_HOST_PATH, "run", task.text, "--workdir", run + "/host", "--jobs", task.jobs,
                                   "--worker-command", task.worker};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  auto journaled = [&] { return file_exists(journal_in(run)) ? std::max(count_lines(read_file(journal_in(run))) - kHeaderLines, 0LL) : 0; };
  for (int i = 0; i < 60000 && journaled() < task.kill_after && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run of " << task.text << " ended before it was killed";
  ASSERT_GE(journaled(), task.kill_after);
  ASSERT_LT(journaled(), task.portions);
}

// The files a crash left, as the test makes them.
struct Files {
  std::string journal;
  std::string result;
};

struct CrashState {
  const char* name;
  std::function<void(Files&, std::mt19937&)> make;
};

// A random place in [low, high].
std::size_t somewhere(std::mt19937& random, std::size_t low, std::size_t high) {
  return std::uniform_int_distribution<std::size_t>(low, high)(random);
}

// Cuts the result inside a random answer of two bytes or more.
void cut_inside_an_answer(Files& f, std::mt19937& random) {
  std::vector<long long> sizes = journaled_sizes(f.journal);
  std::vector<std::pair<long long, long long>> answers;  // [start, end)
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    long long start = i == 0 ? 0 : sizes[i - 1];
    if (sizes[i] - start >= 2) answers.emplace_back(start, sizes[i]);
  }
  auto [start, end] = answers[somewhere(random, 0, answers.size() - 1)];
  f.result.resize(somewhere(random, static_cast<std::size_t>(start) + 1, static_cast<std::size_t>(end) - 1));
}

// The journal as an earlier host wrote it: no result's line, entries "N SIZE" without checksums.
void drop_checksums(Files& f) {
  std::istringstream lines(f.journal);
  std::string old_form, line;
  std::getline(lines, line);
  old_form = line + "\n";
  std::getline(lines, line);
  while (std::getline(lines, line)) old_form += line.substr(0, line.rfind(' ')) + "\n";
  f.journal = old_form;
}

const CrashState kStates[] = {
    {"the result cut inside an answer", cut_inside_an_answer},
    {"the result cut on an answer's boundary",
     [](Files& f, std::mt19937& random) {
       std::vector<long long> sizes = journaled_sizes(f.journal);
       f.result.resize(static_cast<std::size_t>(sizes[somewhere(random, 0, sizes.size() - 2)]));
     }},
    {"the result cut to nothing", [](Files& f, std::mt19937&) { f.result.clear(); }},
    {"the journal cut at a random byte",
     [](Files& f, std::mt19937& random) {
       f.journal.resize(somewhere(random, entries_start(f.journal), f.journal.size() - 1));
     }},
    {"the journal cut inside its task's line",
     [](Files& f, std::mt19937& random) { f.journal.resize(somewhere(random, 0, f.journal.find('\n'))); }},
    {"both cut at random bytes",
     [](Files& f, std::mt19937& random) {
       f.journal.resize(somewhere(random, entries_start(f.journal), f.journal.size() - 1));
       f.result.resize(somewhere(random, 0, f.result.size() - 1));
     }},
    {"the result's last 300 bytes zeros",
     [](Files& f, std::mt19937&) { std::fill(f.result.end() - 300, f.result.end(), '\0'); }},
    {"the journal's last 40 bytes zeros",
     [](Files& f, std::mt19937&) { std::fill(f.journal.end() - 40, f.journal.end(), '\0'); }},
    {"a journal of an earlier host, the result cut inside an answer",
     [](Files& f, std::mt19937& random) {
       drop_checksums(f);
       cut_inside_an_answer(f, random);
     }},
    {"the result longer than the journal: its last 5 entries lost, a torn answer after them",
     [](Files& f, std::mt19937&) {
       for (int i = 0; i < 5; ++i) f.journal.resize(f.journal.rfind('\n', f.journal.size() - 2) + 1);
       f.result += "0.5 0.5 0.";
     }},
};

class CrashStates : public ::testing::Test {
 protected:
  // For each task, an uninterrupted run (the reference, and the finished
  // run's files) and a run killed part-way, made once for all the states.
  // In SetUp, not SetUpTestSuite, whose failures ctest reports as a skip.
  void SetUp() override {
    for (const Task& task : kTasks) {
      std::string finished = base(task, "finished"), partial = base(task, "partial");
      ProcessResult clean = run_process({TARQ_HOST_PATH, "run", task.text, "--workdir", finished + "/host"});
      ASSERT_EQ(clean.exit_code, 0) << clean.err;
      ASSERT_EQ(count_lines(read_file(journal_in(finished))), task.portions + kHeaderLines);
      kill_part_way(task, partial);
    }
  }

  std::string base(const Task& task, const std::string& kind) const {
    return root_.path() + "/" + kind + "-" + std::to_string(task.portions);
  }

  TempDir root_;
};

TEST_F(CrashStates, EveryStateResumesToTheWholeResultComputingAgainOnlyWhatIsNotIntact) {
  std::mt19937 random(24);
  int state_number = 0;
  for (const Task& task : kTasks) {
    std::vector<std::string> clean = sorted_lines(read_file(result_in(base(task, "finished"))));
    for (const char* kind : {"finished", "partial"}) {
      for (const CrashState& state : kStates) {
        std::string run = root_.path() + "/state-" + std::to_string(++state_number);
        SCOPED_TRACE(std::string(state.name) + ", from the " + kind + " run of " + task.text + " (" + run + ")");
        copy_run(base(task, kind), run);
        Files files{read_file(journal_in(run)), read_file(result_in(run))};
        state.make(files, random);
        write_file(journal_in(run), files.journal);
        write_file(result_in(run), files.result);

        // What the result holds intact: the entries whose answers end before
        // its end and before the first zero (no answer holds a zero byte).
        long long good_bytes = static_cast<long long>(std::min(files.result.size(), files.result.find('\0')));
        std::vector<long long> sizes = journaled_sizes(files.journal);
        long long kept = static_cast<long long>(sizes.size());
        long long intact = std::find_if(sizes.begin(), sizes.end(), [&](long long s) { return s > good_bytes; }) - sizes.begin();
        std::string intact_prefix = files.result.substr(0, intact == 0 ? 0 : static_cast<std::size_t>(sizes[intact - 1]));

        ProcessResult r = run_process({TARQ_HOST_PATH, "run", task.text, "--resume", "--workdir", run + "/host"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        if (r.exit_code != 0) continue;
        std::string stepped_back = "tarq-host: the result file " + result_in(run) + " holds intact answers of only the first " +
                                   std::to_string(intact) + " of the " + std::to_string(kept) +
                                   " portions journaled; computing the other " + std::to_string(kept - intact) + " again\n";
        std::string nothing_begun = "tarq-host: the journal " + run + "/host/journal ends inside its first line, the " +
                                    "task's: nothing was begun; starting from the first portion\n";
        EXPECT_EQ(without_progress(r.err), intact < kept                            ? stepped_back
                                           : files.journal.find('\n') == std::string::npos ? nothing_begun
                                                                                          : "");
        EXPECT_NE(r.out.find("tarq-host: " + std::to_string(task.portions - intact) + " of " +
                             std::to_string(task.portions) + " portions to run"),
                  std::string::npos)
            << r.out;
        std::string result = read_file(result_in(run));
        EXPECT_EQ(result.substr(0, intact_prefix.size()), intact_prefix) << "the intact answers were not kept as they were";
        EXPECT_TRUE(sorted_lines(result) == clean) << "the resumed result differs from an uninterrupted run's";
        std::vector<long long> resumed = journaled_sizes(read_file(journal_in(run)));
        EXPECT_EQ(static_cast<long long>(resumed.size()), task.portions);
        EXPECT_EQ(resumed.empty() ? 0 : resumed.back(), static_cast<long long>(result.size()));
      }
    }
  }
}

}  // namespace
