// The local engine driven directly through its events, with small worker
// scripts: what it retries, what it keeps of a worker's stderr, when it stops
// an attempt, and how a stop signal ends a run.
#include "engines/local/local_engine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engines/engine.h"
#include "engines/local/local_decide.h"
#include "process.h"
#include "sys/stop_signals.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarq::EngineOutcome;
using tarq::LocalEngineSettings;
using tarq::test::TempDir;

const std::string kTestsDir = TARQ_HOST_TESTS_DIR;

// As tarq-host has it: a worker that dies with portions still unread in its
// pipe is a failed attempt, not a crash. Set for the whole file, since each
// test may run in a process of its own.
[[maybe_unused]] const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// Stands in for the real worker, also where a script wraps one: answers with
// the portion text itself.
const std::string kEcho = "/bin/cat";

std::string text_of(int n) { return "portion " + std::to_string(n) + "\n"; }

// Whether the nth answer judged for a portion (from 0) is refused, and why.
using Verdicts = std::function<std::string(int n, int judged_before)>;

// What one run of the engine reported through its events.
struct Reported {
  EngineOutcome outcome;
  std::map<int, std::vector<std::string>> answers;  // each portion's answers taken, in order
  std::map<int, int> judged;                        // each portion's answers judged
  std::vector<std::pair<int, std::string>> stderr_lines;
  std::vector<tarq::AttemptRow> attempts;
  double seconds = 0;
};

Reported run_engine(const LocalEngineSettings& settings, const std::vector<int>& portions,
                    const Verdicts& verdicts = [](int, int) { return std::string(); }) {
  Reported r;
  std::mutex judging;  // the check runs on the engine's judge threads
  tarq::EngineEvents events;
  events.text_of = text_of;
  events.check = [&](int n, std::string_view) {
    std::lock_guard<std::mutex> lock(judging);
    return tarq::AnswerCheck{verdicts(n, r.judged[n]++), 0};
  };
  events.answer = [&](int n, int, tarq::CheckedAnswer answer) {
    r.answers[n].emplace_back(answer.bytes);
    return tarq::AnswerTaken{};
  };
  events.stderr_line = [&](int n, std::string_view line) { r.stderr_lines.emplace_back(n, line); };
  events.tick = [] {};
  events.attempt_ended = [&](const tarq::AttemptRow& row) { r.attempts.push_back(row); };
  Clock::time_point start = Clock::now();
  tarq::PortionSource source(portions);
  r.outcome = tarq::LocalEngine(settings).run(source, events);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

LocalEngineSettings settings_of(std::vector<std::string> worker, int jobs, int retries, double timeout = 0) {
  return LocalEngineSettings{std::move(worker), jobs, retries, timeout, 0};
}

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LocalEngine, ALongLivedWorkerThatGoesWrongFailsOnlyItsPortionAndIsReplaced) {
  struct Case {
    std::string fault;  // what batch-fault-worker.sh does at its first "portion 3"
    tarq::AttemptEnd::Kind end;
    std::string failure;
  };
  const Case cases[] = {
      {"die", tarq::AttemptEnd::kSignal, "killed by signal Killed"},
      {"hang", tarq::AttemptEnd::kTimeout, "timed out after 0.3 s"},
      {"truncate", tarq::AttemptEnd::kRefused,
       "wrote a bad frame: stream ends after 7 of the 100 bytes of the frame for line 3"},
      {"wrong-sequence", tarq::AttemptEnd::kRefused, "wrote a bad frame: frame for line 4 where line 3 was due"},
      {"refuse", tarq::AttemptEnd::kRefused, "wrote a bad frame: refused its portion text: no reason"},
      {"oversize", tarq::AttemptEnd::kRefused,
       "wrote a bad frame: frame for line 3 announces 99999999 bytes, more than the 1000 allowed"},
  };
  for (const Case& c : cases) {
    for (int retries : {1, 0}) {
      TempDir state;
      LocalEngineSettings settings = settings_of({"sh", kTestsDir + "/batch-fault-worker.sh", state.path(), c.fault},
                                                 1, retries, 0.3);
      settings.max_answer_bytes = 1000;
      settings.long_lived = true;
      Reported r = run_engine(settings, {1, 2, 3, 4, 5});
      if (retries == 0) {
        EXPECT_EQ(r.outcome.kind, EngineOutcome::kPortionFailed) << c.fault;
        EXPECT_EQ(r.outcome.portion, 3) << c.fault;
        EXPECT_EQ(r.outcome.failure, "failed on its only attempt: " + c.failure) << c.fault;
        continue;
      }
      ASSERT_EQ(r.outcome.kind, EngineOutcome::kDone) << c.fault << ": " << r.outcome.failure;
      // The first process, and a fresh one after the fault.
      EXPECT_EQ(lines_of(state.path() + "/pids").size(), 2u) << c.fault;
      for (int n = 1; n <= 5; ++n) EXPECT_EQ(r.answers[n], std::vector<std::string>{text_of(n)}) << c.fault << ", " << n;
      ASSERT_EQ(r.attempts.size(), 6u) << c.fault;
      for (const tarq::AttemptRow& row : r.attempts) {
        EXPECT_EQ(row.where, "slot 1") << c.fault;
        bool faulted = row.portion == 3 && row.attempt == 1;
        EXPECT_EQ(row.end.kind, faulted ? c.end : tarq::AttemptEnd::kRecorded) << c.fault << ", " << row.portion;
        if (faulted && c.end == tarq::AttemptEnd::kRefused) {
          EXPECT_EQ(row.end.reason, c.failure) << c.fault;
        }
        if (!faulted) {
          EXPECT_EQ(row.bytes, static_cast<long long>(text_of(row.portion).size())) << c.fault;
          EXPECT_EQ(row.lines, 1) << c.fault;
        }
        EXPECT_GE(row.seconds, faulted && c.fault == "hang" ? 0.3 : 0.0) << c.fault;
      }
    }
  }
}

TEST(LocalEngine, EveryAttemptOfOneProcessAPortionHasItsRow) {
  Reported r = run_engine(settings_of({"sh", "-c", "exec cat"}, 2, 1), {1, 2, 3, 4},
                          [](int n, int judged_before) {
                            return n == 2 && judged_before == 0 ? std::string("gave an answer refused: scripted")
                                                                : std::string();
                          });
  ASSERT_EQ(r.outcome.kind, EngineOutcome::kDone) << r.outcome.failure;
  ASSERT_EQ(r.attempts.size(), 5u);
  std::map<std::pair<int, int>, tarq::AttemptRow> by_attempt;
  for (const tarq::AttemptRow& row : r.attempts) {
    EXPECT_TRUE(row.where == "slot 1" || row.where == "slot 2") << row.where;
    by_attempt[{row.portion, row.attempt}] = row;
  }
  EXPECT_EQ(by_attempt.size(), 5u);
  const tarq::AttemptRow& refused = by_attempt[std::pair{2, 1}];
  EXPECT_EQ(refused.end.kind, tarq::AttemptEnd::kRefused);
  EXPECT_EQ(refused.end.reason, "gave an answer refused: scripted");
  for (auto key : {std::pair{1, 1}, {2, 2}, {3, 1}, {4, 1}}) {
    EXPECT_EQ(by_attempt[key].end.kind, tarq::AttemptEnd::kRecorded) << key.first;
    EXPECT_EQ(by_attempt[key].bytes, static_cast<long long>(text_of(key.first).size())) << key.first;
  }
}

// A slot is freed as its worker ends, before that worker is reaped and its
// answer judged: freed twice, it would start two workers at once. Each
// worker holds a folder named for its slot while it lives; one that finds
// its slot's folder there, or a slot above --jobs, leaves a mark.
TEST(LocalEngine, NoSlotEverRunsTwoWorkersAtOnce) {
  TempDir held;
  const std::string script =
      "d=" + held.path() +
      "; mkdir \"$d/slot-$TARQ_SLOT\" 2>/dev/null || touch \"$d/clash-$TARQ_SLOT\";"
      " [ \"$TARQ_SLOT\" -ge 1 ] && [ \"$TARQ_SLOT\" -le 3 ] || touch \"$d/beyond-$TARQ_SLOT\";"
      " cat; status=0; [ $((RANDOM % 5)) -eq 0 ] && status=3;"
      " rmdir \"$d/slot-$TARQ_SLOT\"; exit $status";
  std::vector<int> portions;
  for (int n = 1; n <= 120; ++n) portions.push_back(n);
  Reported r = run_engine(settings_of({"bash", "-c", script}, 3, 20), portions,
                          [](int n, int judged_before) {
                            return n % 7 == 0 && judged_before == 0 ? std::string("gave an answer refused: scripted")
                                                                    : std::string();
                          });
  ASSERT_EQ(r.outcome.kind, EngineOutcome::kDone) << r.outcome.failure;
  EXPECT_EQ(r.answers.size(), portions.size());
  std::vector<std::string> marks;
  for (const fs::directory_entry& e : fs::directory_iterator(held.path())) marks.push_back(e.path().filename());
  EXPECT_EQ(marks, std::vector<std::string>{});
  long long failed = std::count_if(r.attempts.begin(), r.attempts.end(),
                                   [](const tarq::AttemptRow& row) { return row.end.kind != tarq::AttemptEnd::kRecorded; });
  EXPECT_GT(failed, 17) << "the refusals and the failed exits, retried";
}

TEST(LocalEngine, RetriesARefusedAnswerThenFailsItsPortion) {
  struct Case {
    std::string name;
    std::vector<std::string> worker;
    int retries;
    int refusals;  // of portion 2's first answers; -1: every one
    EngineOutcome::Kind kind;
    int judged;           // portion 2's answers judged
    std::string failure;  // kPortionFailed: how portion 2 failed
  };
  const Case cases[] = {
      {"taken on the last attempt", {kEcho}, 2, 2, EngineOutcome::kDone, 3, ""},
      {"refused on every attempt", {kEcho}, 2, -1, EngineOutcome::kPortionFailed, 3,
       "failed on all 3 attempts; the last one gave an answer refused: scripted"},
      {"refused once without a retry", {kEcho}, 0, 1, EngineOutcome::kPortionFailed, 1,
       "failed on its only attempt: gave an answer refused: scripted"},
      // The last line of its stderr follows the reason.
      {"refused from a worker that complains", {"sh", kTestsDir + "/noisy-worker.sh", kEcho}, 1, -1,
       EngineOutcome::kPortionFailed, 2,
       "failed on all 2 attempts; the last one gave an answer refused: scripted: noisy worker: something was odd"},
  };
  for (const Case& c : cases) {
    Reported r = run_engine(settings_of(c.worker, 1, c.retries), {1, 2, 3}, [&](int n, int judged_before) {
      bool refused = n == 2 && (c.refusals < 0 || judged_before < c.refusals);
      return refused ? std::string("gave an answer refused: scripted") : std::string();
    });
    EXPECT_EQ(r.outcome.kind, c.kind) << c.name;
    EXPECT_EQ(r.judged[2], c.judged) << c.name;
    if (c.kind == EngineOutcome::kDone) {
      for (int n : {1, 2, 3}) EXPECT_EQ(r.answers[n], std::vector<std::string>{text_of(n)}) << c.name << ", " << n;
    } else {
      EXPECT_EQ(r.outcome.portion, 2) << c.name;
      EXPECT_EQ(r.outcome.failure, c.failure) << c.name;
      EXPECT_EQ(r.answers.count(2), 0u) << c.name;
    }
  }
}

// As the spot checks use it: each portion's first answer is kept and the
// portion put back for another slot, whose first answer is refused; the
// retry of that refusal must not go back to the slot whose answer is kept.
TEST(LocalEngine, APortionPutBackForAnotherSlotIsRetriedOnNoneThatAnsweredIt) {
  for (bool long_lived : {false, true}) {
    SCOPED_TRACE(long_lived ? "long-lived" : "one process a portion");
    TempDir state;
    // The long-lived worker also dies at its first "portion 3", a failure before any answer.
    LocalEngineSettings settings =
        long_lived ? settings_of({"sh", kTestsDir + "/batch-fault-worker.sh", state.path(), "die"}, 3, 2)
                   : settings_of({kEcho}, 3, 2);
    settings.long_lived = long_lived;
    std::vector<int> portions;
    for (int n = 1; n <= 12; ++n) portions.push_back(n);
    tarq::PortionSource source(portions);
    std::mutex judging;
    std::map<int, int> judged;
    std::map<int, std::vector<int>> taken_on;  // the slots whose answers were taken, in turn
    std::vector<tarq::AttemptRow> rows;
    tarq::EngineEvents events;
    events.text_of = text_of;
    events.check = [&](int n, std::string_view) {
      std::lock_guard<std::mutex> lock(judging);
      return tarq::AnswerCheck{judged[n]++ == 1 ? "a refusal" : "", 0};
    };
    events.answer = [&](int n, int slot, tarq::CheckedAnswer) {
      taken_on[n].push_back(slot);
      if (taken_on[n].size() > 1) return tarq::AnswerTaken{};
      source.again(n, {slot});
      return tarq::AnswerTaken{tarq::AttemptEnd::held("kept"), ""};
    };
    events.stderr_line = [](int, std::string_view) {};
    events.tick = [] {};
    events.attempt_ended = [&](const tarq::AttemptRow& row) { rows.push_back(row); };
    EngineOutcome outcome = tarq::LocalEngine(settings).run(source, events);
    ASSERT_EQ(outcome.kind, EngineOutcome::kDone) << outcome.failure;
    for (int n : portions) {
      ASSERT_EQ(taken_on[n].size(), 2u) << "portion " << n;
      EXPECT_NE(taken_on[n][0], taken_on[n][1]) << "portion " << n;
      std::string kept_on = tarq::attempt_place_local(taken_on[n][0]);
      int refused = 0;
      for (const tarq::AttemptRow& row : rows)
        if (row.portion == n && row.end.kind == tarq::AttemptEnd::kRefused) {
          ++refused;
          EXPECT_NE(row.where, kept_on) << "portion " << n;
        }
      EXPECT_EQ(refused, 1) << "portion " << n;
    }
  }
}

TEST(LocalEngine, KeepsABoundedShareOfAWorkersStderr) {
  // 64 KiB an attempt: 2,730 lines of 23 bytes and a newline fit, the next would not.
  const std::string chatter = "chatter chatter chatter";
  struct Case {
    std::string name;
    std::string script;  // sh -c, before the worker answers
    std::vector<std::string> lines;
  };
  std::vector<std::string> kept(2730, chatter);
  kept.push_back("tarq-host: 2270 more lines of this attempt's stderr were dropped");
  const Case cases[] = {
      {"a line cut at 1000 bytes", "head -c 1500 /dev/zero | tr '\\0' y >&2; echo >&2; echo short >&2",
       {std::string(1000, 'y') + "...", "short"}},
      {"a last line without its newline", "echo first >&2; printf 'last words' >&2", {"first", "last words"}},
      {"5000 lines, the rest counted", "yes '" + chatter + "' | head -n 5000 >&2", kept},
  };
  for (const Case& c : cases) {
    Reported r = run_engine(settings_of({"sh", "-c", c.script + "; exec cat"}, 1, 0), {7});
    ASSERT_EQ(r.outcome.kind, EngineOutcome::kDone) << c.name << ": " << r.outcome.failure;
    EXPECT_EQ(r.answers[7], std::vector<std::string>{text_of(7)}) << c.name;
    std::vector<std::string> lines;
    for (const auto& [n, line] : r.stderr_lines) {
      EXPECT_EQ(n, 7) << c.name;
      lines.push_back(line);
    }
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

TEST(LocalEngine, StopsAnAttemptAtItsDeadline) {
  TempDir dir;
  fs::create_directory(dir.path() + "/pids");
  fs::create_directory(dir.path() + "/state");
  struct Case {
    std::string name;
    std::vector<std::string> worker;
    int retries;
    EngineOutcome::Kind kind;
    std::string failure;
    double at_least_seconds;
  };
  const Case cases[] = {
      {"a worker that never ends", {"sh", kTestsDir + "/slow-worker.sh", dir.path() + "/pids"}, 1,
       EngineOutcome::kPortionFailed, "failed on all 2 attempts; the last one timed out after 0.3 s", 0.6},
      {"a worker that hangs once", {"sh", kTestsDir + "/hang-once-worker.sh", dir.path() + "/state", kEcho}, 1,
       EngineOutcome::kDone, "", 0.3},
  };
  for (const Case& c : cases) {
    Reported r = run_engine(settings_of(c.worker, 2, c.retries, 0.3), {1, 2});
    EXPECT_EQ(r.outcome.kind, c.kind) << c.name;
    EXPECT_GE(r.seconds, c.at_least_seconds) << c.name;
    EXPECT_LT(r.seconds, 30.0) << c.name;  // far from the worker's own minute
    if (c.kind == EngineOutcome::kDone) {
      for (int n : {1, 2}) {
        EXPECT_EQ(r.answers[n], std::vector<std::string>{text_of(n)}) << c.name << ", " << n;
        EXPECT_EQ(r.judged[n], 1) << c.name << ": an attempt that timed out has no answer to judge";
      }
    } else {
      EXPECT_EQ(r.outcome.failure, c.failure) << c.name;
      EXPECT_TRUE(r.judged.empty()) << c.name;
    }
  }
}

// Runs the engine in a child process, since a stop signal stays caught for
// the rest of the process: sends SIGINT once three workers run, and reports
// the outcome and how many of the workers are still there afterwards.
std::string stop_a_run(const std::string& worker_script, const std::string& pids) {
  tarq::test::ProcessResult child = tarq::test::run_in_child([&] {
    tarq::catch_stop_signals();
    std::thread stopper([&] {
      for (int i = 0; i < 2000 && std::distance(fs::directory_iterator(pids), fs::directory_iterator()) < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      kill(getpid(), SIGINT);
    });
    Reported r = run_engine(settings_of({"sh", worker_script, pids}, 3, 2), {1, 2, 3, 4, 5, 6});
    stopper.join();
    int still_there = 0, workers = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(pids)) {
      ++workers;
      if (kill(std::stoi(e.path().filename().string()), 0) == 0 || errno != ESRCH) ++still_there;
    }
    std::printf("kind %d, signal %d, %d answers, %d workers, %d still there\n", static_cast<int>(r.outcome.kind),
                r.outcome.signal, static_cast<int>(r.answers.size()), workers, still_there);
  });
  EXPECT_EQ(child.exit_code, 0) << child.err;
  return child.out;
}

TEST(LocalEngine, AStopSignalEndsTheRunAndEveryWorker) {
  struct Case {
    std::string name;
    std::string worker_script;  // leaves its pid in the folder it is given
  };
  const Case cases[] = {
      {"workers that end at SIGTERM", kTestsDir + "/slow-worker.sh"},
      {"workers that ignore SIGTERM", kTestsDir + "/stubborn-worker.sh"},
  };
  for (const Case& c : cases) {
    TempDir pids;
    std::ostringstream expected;
    expected << "kind " << EngineOutcome::kInterrupted << ", signal " << SIGINT
             << ", 0 answers, 3 workers, 0 still there\n";
    EXPECT_EQ(stop_a_run(c.worker_script, pids.path()), expected.str()) << c.name;
  }
}

}  // namespace
