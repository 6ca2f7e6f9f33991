// The Slurm engine's pieces that need no cluster: chunks, the sbatch line,
// what sbatch and squeue print, the answer files the elements leave, and an
// element's wait for a chunk file its node cannot see yet.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engines/slurm/answer_files.h"
#include "engines/slurm/answer_watch.h"
#include "engines/slurm/sacct.h"
#include "fixtures.h"
#include "process.h"
#include "engines/slurm/slurm_engine.h"
#include "engines/slurm/element.h"
#include "engines/slurm/slurm_attempts.h"
#include "engines/slurm/slurm_status.h"

namespace {

namespace fs = std::filesystem;
using tarq::test::read_file;
using tarq::test::TempDir;
using tarq::test::write_file;
using namespace std::chrono_literals;

// Chunks are cut by position and keep the order given, so {7, 3, 9} stays as it is under a chunk
// size of 5. Five portions in twos make three chunks, the last with one portion, and an empty list
// makes no chunk at all rather than one empty one.
TEST(SlurmChunks, CutInOrderWithAShortLastOne) {
  struct Case {
    std::vector<int> portions;
    int chunk;
    std::vector<std::vector<int>> chunks;
  } cases[] = {
      {{1, 2, 3, 4, 5}, 2, {{1, 2}, {3, 4}, {5}}},
      {{1, 2, 3, 4}, 2, {{1, 2}, {3, 4}}},
      {{7, 3, 9}, 5, {{7, 3, 9}}},
      {{4, 8}, 1, {{4}, {8}}},
      {{}, 3, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(tarq::cut_into_chunks(c.portions, c.chunk), c.chunks) << c.chunk;
  EXPECT_THROW(tarq::cut_into_chunks({1}, 0), std::invalid_argument);
}

// The order matters to sbatch: what stands after the script's path is passed to the script, so the
// user's options must come before element.sh, and here they follow the engine's own. The folder's
// name holds a space to show that each path is one argument and needs no quoting.
TEST(SlurmSubmission, OneArrayWithTheUsersArgumentsLastAndPathsAsArguments) {
  tarq::SlurmEngineSettings s;
  s.folder = "/shared/run dir/slurm";
  s.work_command = {"/opt/tarq/bin/tarq-host", "--retries", "2", "--", "/opt/tarq/bin/tarq-cli"};
  s.cpus_per_task = 3;
  s.sbatch_args = {"--partition=short", "--time=10"};
  // Slurm fills in %A with the array's job id and %a with the index, so element 3 of job 12 logs
  // to logs/12_3.out. Appending keeps the first attempt's lines when Slurm requeues an element;
  // the cluster tests read both nodes from such a log.
  std::vector<std::string> expected = {"sbatch", "--parsable", "--array=1-7", "--job-name=tarq", "--cpus-per-task=3",
                                       "--output=/shared/run dir/slurm/logs/%A_%a.out", "--open-mode=append",
                                       "--chdir=/shared/run dir/slurm", "--partition=short", "--time=10",
                                       "/shared/run dir/slurm/element.sh", "/shared/run dir/slurm/submission-2",
                                       "/shared/run dir/slurm/answers", "/opt/tarq/bin/tarq-host", "--retries", "2",
                                       "--", "/opt/tarq/bin/tarq-cli"};
  EXPECT_EQ(tarq::sbatch_command(s, 7, 0, s.folder / "element.sh", s.folder / "submission-2", s.folder / "answers",
                                 s.folder / "logs"),
            expected);
  // The third argument limits how many elements run at once: 4 adds %4 to the array range, while
  // the 0 above adds nothing.
  EXPECT_EQ(tarq::sbatch_command(s, 7, 4, "e", "c", "a", "l")[2], "--array=1-7%4");
}

TEST(SlurmLimits, FromScontrolShowConfig) {
  std::string config =
      "Configuration data as of 2026-12-22T07:50:00\n"
      "MaxArraySize            = 50\n"
      "MaxDBDMsgs              = 20008\n"
      "MaxJobCount             = 10000\n"
      "MaxJobId                = 67043328\n";
  tarq::SlurmLimits limits = tarq::parse_slurm_limits(config);
  EXPECT_EQ(limits.max_array_size, 50);
  EXPECT_EQ(limits.max_job_count, 10000);
  struct Case {
    const char* config;
    const char* says;
  } bad[] = {
      {"MaxJobCount = 10000\n", "scontrol show config gives no number for MaxArraySize"},
      {"MaxArraySize = 1001\nMaxJobCount = lots\n", "scontrol show config gives no number for MaxJobCount: 'lots'"},
  };
  for (const Case& c : bad) {
    try {
      tarq::parse_slurm_limits(c.config);
      ADD_FAILURE() << "took " << c.config;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.says);
    }
  }
}

TEST(SlurmLimits, AnArrayStaysBelowBothLimitsAsItsIndicesStartAtOne) {
  // The largest array is the smaller of the two limits less one: {1001, 10000} gives 1000 and
  // {4000001, 100} gives 99. MaxArraySize is one above the highest index Slurm takes, so a limit
  // of 2 still allows an array of the single index 1.
  struct Case {
    long max_array_size, max_job_count;
    int largest;
  } cases[] = {{1001, 10000, 1000}, {50, 10000, 49}, {4000001, 100, 99}, {2, 10000, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(tarq::largest_array({c.max_array_size, c.max_job_count}), c.largest) << c.max_array_size;
  // With 0 or 1 no index from 1 upwards is left, so there is no size to return and the call
  // throws.
  EXPECT_THROW(tarq::largest_array({0, 10000}), std::runtime_error);
  EXPECT_THROW(tarq::largest_array({1, 10000}), std::runtime_error);
}

TEST(SlurmJobsFile, OneIdALineOthersPassedOver) {
  EXPECT_EQ(tarq::parse_job_ids("2083\n2090\n"), (std::vector<long>{2083, 2090}));
  // A line counts only if it is a number from end to end: "12;c" is dropped and not read as 12.
  // The last line counts without its line break.
  EXPECT_EQ(tarq::parse_job_ids("2083\n\nx\n12;c\n7"), (std::vector<long>{2083, 7}));
  EXPECT_TRUE(tarq::parse_job_ids("").empty());
}

TEST(SlurmPlaces, AnElementOnItsNodeAndANodeAsVerifyNamesIt) {
  EXPECT_EQ(tarq::attempt_place_slurm("12_3", "n2"), "element 12_3 on n2");
  EXPECT_EQ(tarq::node_place("n2"), "node n2");
}

// status reads the jobs file as the engine does: a line holding ';' is no id the engine wrote.
TEST(SlurmStatus, ReadsTheJobsFileAsTheEngineDoes) {
  TempDir dir;
  struct Case {
    const char* jobs_file;  // nullptr: none
    std::string text;
    std::string jobs_json;
  };
  const Case cases[] = {
      {"2083\n\nx\n12;c\n7", "slurm jobs: 2083 7\nslurm elements: not known (squeue is not in PATH)\n", "[2083, 7]"},
      {"12;c\n", "", "[]"},
      {nullptr, "", "[]"},
  };
  // No squeue: what is read of the file alone.
  std::string path = std::getenv("PATH");
  // The temporary folder holds no squeue, so the lookup fails in the same way on every machine.
  // PATH belongs to the whole process, and is put back at the end for the tests that run after
  // this one.
  setenv("PATH", dir.path().c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jobs_file ? c.jobs_file : "no jobs file");
    // Without this the last case, which writes no file, would read the one left by the case
    // before.
    fs::remove(dir.path() + "/slurm-jobs");
    if (c.jobs_file != nullptr) write_file(dir.path() + "/slurm-jobs", c.jobs_file);
    tarq::SlurmRunStatus s = tarq::read_slurm_status(dir.path() + "/slurm-jobs", dir.path() + "/slurm");
    EXPECT_EQ(s.jobs, tarq::parse_job_ids(c.jobs_file ? c.jobs_file : ""));
    tarq::EngineStatus status = tarq::slurm_engine_status(&s);
    EXPECT_EQ(status.text, c.text);
    using Keys = std::vector<std::pair<std::string, std::string>>;
    // Pairs in a vector are compared in order, so this fixes the order of the keys as well. All
    // four are there in each case, null where nothing is known, so a reader of the JSON need not
    // allow for missing ones.
    EXPECT_EQ(status.json, (Keys{{"slurm_jobs", c.jobs_json},
                                 {"slurm_elements", "null"},
                                 {"slurm_accounting", "null"},
                                 {"slurm_accounting_off", "null"}}));
    EXPECT_EQ(tarq::slurm_engine_status(nullptr).json, (Keys{{"slurm_jobs", "[]"},
                                                             {"slurm_elements", "null"},
                                                             {"slurm_accounting", "null"},
                                                             {"slurm_accounting_off", "null"}}));
  }
  setenv("PATH", path.c_str(), 1);
}

TEST(SlurmSubmission, JobIdOfParsableOutput) {
  // 0 stands for no id. With --parsable sbatch prints "ID" or "ID;CLUSTER", so the part after ';'
  // is cut off here, though the reader of the jobs file drops such a line. Trailing letters and a
  // number too large for a long give 0 as well.
  struct Case {
    const char* out;
    long job;
  } cases[] = {
      {"12\n", 12}, {"4711;cluster2\n", 4711}, {"12", 12}, {"", 0}, {"sbatch: error: x\n", 0}, {"12x\n", 0},
      {"99999999999999999999\n", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(tarq::parse_sbatch_job_id(c.out), c.job) << c.out;
}

TEST(SlurmWatch, ElementsOfTheJobFromSqueue) {
  std::string out =
      "12_1 RUNNING\n"
      "12_13 PENDING\n"
      "120_2 RUNNING\n"        // another job whose id starts alike
      "12_[14-20%4] PENDING\n" // an unexpanded range is not an element
      "13_3 RUNNING\n"
      "garbage\n"
      "12_4 COMPLETING\n";
  std::map<int, std::string> expected = {{1, "RUNNING"}, {4, "COMPLETING"}, {13, "PENDING"}};
  // The map is keyed by array index, so the elements come out as 1, 4, 13 whatever the order of
  // squeue's lines. The job id is matched up to the '_', which keeps 120_2 out of job 12.
  EXPECT_EQ(tarq::parse_squeue_elements(out, 12), expected);
  EXPECT_TRUE(tarq::parse_squeue_elements("", 12).empty());
}

// The answers of one batch, by portion, in the order the batch holds them.
std::vector<std::pair<int, std::string>> batch_answers(const fs::path& file) {
  std::vector<std::pair<int, std::string>> answers;
  // The loop is bound to a member of the returned batch, which keeps the whole temporary alive
  // until the loop ends. A damaged file throws from the parser and so fails the calling test.
  for (tarq::BatchedAnswer& a : tarq::parse_answer_batch(read_file(file.string()), file.string()).answers)
    answers.emplace_back(a.portion, a.bytes);
  return answers;
}

// Every answer of the finished batches in the folder, in the order they were written.
std::vector<std::pair<int, std::string>> answers_in(const fs::path& answers) {
  std::vector<std::string> names = tarq::answer_batches(answers);
  // Named by their number last: "b.NODE.PID.RANDOM.K".
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    // The number is compared as a number: as text, batch 10 would sort before batch 2. std::stol
    // throws on a name that does not end in one, so this helper suits folders filled by
    // AnswerBatchWriter, not names such as "b.x".
    return std::stol(a.substr(a.rfind('.') + 1)) < std::stol(b.substr(b.rfind('.') + 1));
  });
  std::vector<std::pair<int, std::string>> all;
  for (const std::string& name : names)
    for (auto& a : batch_answers(answers / name)) all.push_back(std::move(a));
  return all;
}

TEST(SlurmAnswers, ABatchHoldsItsAnswersWholeAndItsTextReadsBack) {
  tarq::AnswerBatch batch{"n1", {{17, "0 0 0.5\n"}, {3, ""}, {9, "1 1 0.25\nportion 4 2\n"}, {12, "no line break"}}};
  std::string text = tarq::answer_batch_text(batch);
  // Each header gives the answer's length in bytes: "0 0 0.5\n" is 8, and portion 9's two lines
  // are 9 + 12 = 21. The reader goes by that length, so the text "portion 4 2" inside an answer is
  // not taken for a header, and an answer may be empty or lack its line break.
  EXPECT_EQ(text, "node n1\nportion 17 8\n0 0 0.5\nportion 3 0\nportion 9 21\n1 1 0.25\nportion 4 2\n"
                  "portion 12 13\nno line break");
  tarq::AnswerBatch back = tarq::parse_answer_batch(text, "b");
  EXPECT_EQ(back.node, "n1");
  ASSERT_EQ(back.answers.size(), batch.answers.size());
  for (std::size_t i = 0; i < back.answers.size(); ++i) {
    EXPECT_EQ(back.answers[i].portion, batch.answers[i].portion);
    EXPECT_EQ(back.answers[i].bytes, batch.answers[i].bytes);
  }
  EXPECT_TRUE(tarq::parse_answer_batch("node \n", "b").answers.empty());

  // The offsets can be counted from the texts: "node n1\n" takes 8 bytes, so the first header is
  // at 8, and "portion 17 9\n" takes 13 more, so its answer starts at 21. Only 8 of the 9 promised
  // bytes follow. With the right length the next header is due at 29, where an 'x' stands.
  struct Case {
    const char* text;
    const char* says;
  } damaged[] = {
      {"", "b is damaged at byte 0: no line \"node ...\""},
      {"node n1", "b is damaged at byte 0: no line \"node ...\""},
      {"node n1\nportion 17 9\n0 0 0.5\n", "b is damaged at byte 21: portion 17's answer is cut short"},
      {"node n1\nportion 17 8\n0 0 0.5\nx", "b is damaged at byte 29: no line \"portion ...\""},
      {"node n1\nportion 17\n", "b is damaged at byte 8: not \"portion N BYTES\": '17'"},
      {"node n1\nportion 0 0\n", "b is damaged at byte 8: not \"portion N BYTES\": '0 0'"},
      {"node n1\nportion 3 -1\n", "b is damaged at byte 8: not \"portion N BYTES\": '3 -1'"},
      {"node n1\nportion 3 1x\n", "b is damaged at byte 8: not \"portion N BYTES\": '3 1x'"},
      {"node n1\nportion 99999999999 0\n", "b is damaged at byte 8: not \"portion N BYTES\": '99999999999 0'"},
  };
  for (const Case& c : damaged) {
    try {
      tarq::parse_answer_batch(c.text, "b");
      ADD_FAILURE() << "accepted '" << c.text << "'";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.says);
    }
  }
}

TEST(SlurmAnswers, TheWriterKeepsEveryAnswerInOrderAndOnlyFinishedBatchesAreSeen) {
  TempDir dir;
  fs::path answers = dir.path();
  write_file(dir.path() + "/.partial-b.n2.1.0.1", "node n2\nportion 1 ");  // another element still writing
  write_file(dir.path() + "/notes", "x");
  std::vector<std::pair<int, std::string>> given;
  {
    tarq::AnswerBatchWriter writer(answers, "n1");
    // Larger than a batch holds: some go in batches of their own.
    for (int n = 1; n <= 2000; ++n) {
      given.emplace_back(n, n % 500 == 0 ? std::string(3 << 20, 'x') : std::to_string(n) + " 0 0.5\n");
      writer.add(given.back().first, given.back().second);
    }
    writer.finish();
  }
  EXPECT_TRUE(answers_in(answers) == given);
  std::vector<std::string> names = tarq::answer_batches(answers);
  EXPECT_GE(names.size(), 4u) << "no batch holds two 3 MB answers";
  for (const std::string& name : names) {
    EXPECT_EQ(name.rfind("b.n1.", 0), 0u) << name;
    EXPECT_EQ(tarq::parse_answer_batch(read_file(dir.path() + "/" + name), name).node, "n1");
  }
  int leftovers = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(answers))
    leftovers += e.path().filename().string().rfind(".partial-", 0) == 0;
  EXPECT_EQ(leftovers, 1);  // only the one this test left
}

TEST(SlurmAnswers, AWriterThatCannotWriteSaysSoAtTheNextAnswerAndAtTheEnd) {
  TempDir dir;
  // The folder "gone" was not made, so the writer cannot open a file there. The first add must
  // still return, since it stands outside the try block.
  tarq::AnswerBatchWriter writer(dir.path() + "/gone", "n1");
  writer.add(1, "0 0 0.5\n");
  try {
    for (int n = 2;; ++n) {  // the failure shows at an answer given after it
      // Only an exception from add leaves this loop. The pause gives the failed write time to
      // become known between two answers.
      writer.add(n, "");
      std::this_thread::sleep_for(1ms);
    }
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot write " + dir.path() + "/gone/.partial-b.n1."), std::string::npos)
        << e.what();
  }
  // Having been thrown by add, the failure is thrown by finish too, so a caller that goes on to
  // finish cannot take the answers for written.
  EXPECT_THROW(writer.finish(), std::runtime_error);
}

TEST(SlurmAnswers, NamesOfBatches) {
  struct Case {
    const char* name;
    bool batch;
  } cases[] = {{"b.n1.4242.9f3c21aa.17", true}, {"b.x", true}, {"b.", false}, {"17", false}, {"", false},
               {".partial-b.n1.4242.9f3c21aa.17", false}, {"notes", false}};
  // The test is by prefix alone: "b." and at least one more character. That is why a file still
  // being written carries a name that starts differently, with ".partial-".
  for (const Case& c : cases) EXPECT_EQ(tarq::is_answer_batch(c.name), c.batch) << "'" << c.name << "'";
}

// On this machine's own file system the events name each batch that lands,
// and the folder, however full of other files, is not read again: a file
// put there without an event (as another machine's write over a network
// file system would be) is not seen.
TEST(SlurmAnswers, EventsNameTheBatchesThatLandOnALocalFileSystem) {
  TempDir dir;
  fs::path answers = dir.path();
  auto write_batch = [&](const char* name) {
    // Written under a name that is no batch and then renamed, so the batch appears whole and in
    // one step.
    write_file(dir.path() + "/.partial-" + name, "node n1\n");
    fs::rename(dir.path() + "/.partial-" + name, dir.path() + "/" + name);
  };
  write_batch("b.before");  // there before the watch: found by no event
  tarq::AnswerWatch watch(answers);
  if (!watch.sees_every_file()) GTEST_SKIP() << "the temporary folder " << answers << " is not on a local file system";
  ASSERT_GE(watch.fd(), 0);
  EXPECT_TRUE(watch.landed(true).empty());
  write_batch("b.2");
  write_batch("b.1");
  write_file(dir.path() + "/.partial-b.3", "node n1\nportion");
  // The names come back sorted, though b.2 landed first, and the partial file is left out.
  EXPECT_EQ(watch.landed(false), (std::vector<std::string>{"b.1", "b.2"}));
  EXPECT_TRUE(watch.landed(true).empty());  // nothing landed since
  write_batch("b.4");
  EXPECT_EQ(watch.landed(true), (std::vector<std::string>{"b.4"}));
}

// sacct -n -P -o JobID,State,ExitCode,Elapsed,MaxRSS,NodeList: an element's
// row and its steps', whose largest MaxRSS is the element's.
TEST(SlurmAccounting, ElementsOfSacctOutputWithTheirStepsMemory) {
  std::string out =
      "12_1|COMPLETED|0:0|00:00:02||n1|1004M\n"
      "12_1.batch|COMPLETED|0:0|00:00:02|3120K|n1|\n"
      "12_1.extern|COMPLETED|0:0|00:00:02|3.50M|n1|\n"
      "12_2|OUT_OF_MEMORY|0:125|00:00:04||n2|100Mn\n"  // an older sacct's per-node suffix
      "12_2.batch|OUT_OF_MEMORY|0:125|00:00:04|204800K|n2|\n"
      "12_3|CANCELLED by 0|0:0|00:00:01||n3|100M\n"
      "12_[4-9]|PENDING|0:0|00:00:00||None assigned|100M\n"  // not yet elements
      "13|COMPLETED|0:0|00:00:01||n1|100M\n"                  // a job, not an element
      "12_5|COMPLETED|0:0|00:00:01||n1\n"                     // a field short
      "garbage\n";
  std::map<std::string, tarq::SacctRow> rows = tarq::parse_sacct(out);
  ASSERT_EQ(rows.size(), 3u);
  // 3.50M is 3584K and so beats the batch step's 3120K; the figure keeps the text sacct gave.
  // "CANCELLED by 0" is cut to its first word, "100Mn" loses its suffix, and 12_3, which has no
  // step rows, has an empty MaxRSS.
  struct Case {
    const char* element;
    const char* state;
    const char* exit_code;
    const char* elapsed;
    const char* max_rss;
    const char* nodes;
    const char* req_mem;
  } cases[] = {{"12_1", "COMPLETED", "0:0", "00:00:02", "3.50M", "n1", "1004M"},
               {"12_2", "OUT_OF_MEMORY", "0:125", "00:00:04", "204800K", "n2", "100M"},
               {"12_3", "CANCELLED", "0:0", "00:00:01", "", "n3", "100M"}};
  for (const Case& c : cases) {
    const tarq::SacctRow& r = rows.at(c.element);
    EXPECT_EQ(r.element, c.element);
    EXPECT_EQ(r.state, c.state) << c.element;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.element;
    EXPECT_EQ(r.elapsed, c.elapsed) << c.element;
    EXPECT_EQ(r.max_rss, c.max_rss) << c.element;
    EXPECT_EQ(r.nodes, c.nodes) << c.element;
    EXPECT_EQ(r.req_mem, c.req_mem) << c.element;
  }
  EXPECT_TRUE(tarq::parse_sacct("").empty());
  // The rows carry no column names, so this list and parse_sacct must change together. -n leaves
  // out the header and -P separates the fields by '|'.
  EXPECT_EQ(tarq::sacct_command({"12", "13_4"}),
            (std::vector<std::string>{"sacct", "-n", "-P", "-j", "12,13_4", "-o",
                                      "JobID,State,ExitCode,Elapsed,MaxRSS,NodeList,ReqMem"}));
}

TEST(SlurmChunkFile, PortionNumbersFromThePortionTexts) {
  std::vector<std::string> texts = {
      "-3.000000 3.000000 -6.000000 6.000000 0.000000 1.000000 0.010000 50 12 24 2 7\n",
      "-3.000000 3.000000 -6.000000 6.000000 0.000000 1.000000 0.010000 50 12 24 2 576\n"};
  // The portion number is the last of a text's twelve words. A line of eleven is refused below,
  // even though it ends in a number that would pass.
  EXPECT_EQ(tarq::chunk_portion_numbers(texts), (std::vector<int>{7, 576}));
  struct Case {
    const char* line;
  } bad[] = {{"-3 3 -6 6 0 1 0.01 50 12 24 2\n"}, {"\n"}, {"a b c\n"}, {"-3 3 -6 6 0 1 0.01 50 12 24 2 99999999999\n"}};
  for (const Case& c : bad) {
    try {
      tarq::chunk_portion_numbers({texts[0], c.line});
      ADD_FAILURE() << "accepted " << c.line;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("line 2 of the chunk is not a portion text"), std::string::npos) << e.what();
    }
  }
}

// A node whose network file system still holds the chunk file's absence
// sees it late: the element waits for it, and a stop signal ends the wait.
TEST(SlurmElement, AChunkFileThatShowsLateIsWaitedFor) {
  struct Case {
    const char* name;
    bool written;  // else the element is stopped while it waits
    int exit_code;
    const char* log;
  } cases[] = {
      {"shows a second late", true, 0, " showed after "},
      {"stopped while it waits", false, 130, "stopped by SIGTERM"},
  };
  std::string texts = tarq::test::tarq_host({"portions", tarq::test::kSmallTask}).out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directory(dir.path() + "/answers");
    std::string chunk = dir.path() + "/1", log = dir.path() + "/log";
    pid_t element =
        tarq::test::start_host({"work", chunk, dir.path() + "/answers", "--", TARQ_CLI_PATH}, log);
    // Time for the element to start and find the chunk file missing; without it the file could be
    // there at the first look, and the signal could come before the element waits.
    std::this_thread::sleep_for(1s);
    if (c.written) {
      // The rename shows the chunk file complete, so the waiting element cannot read half of it.
      write_file(dir.path() + "/.1", texts);
      fs::rename(dir.path() + "/.1", chunk);
    } else {
      kill(element, SIGTERM);
    }
    // The stopped element ends with 130 although the signal is SIGTERM and not SIGINT. It has read
    // no portion by then, so it leaves no answers.
    EXPECT_EQ(tarq::test::wait_exit_code(element), c.exit_code) << read_file(log);
    EXPECT_NE(read_file(log).find(c.log), std::string::npos) << read_file(log);
    std::vector<int> answered;
    for (const auto& [portion, bytes] : answers_in(dir.path() + "/answers")) answered.push_back(portion);
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, c.written ? (std::vector<int>{1, 2}) : std::vector<int>{});
  }
}

}  // namespace
