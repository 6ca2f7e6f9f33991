// attempts.tsv: its rows, what it keeps across runs and what it refuses.
#include "store/attempts_log.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <random>
#include <stdexcept>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "posix_faults.h"
#include "process.h"

namespace {

using tarq::AttemptEnd;
using tarq::AttemptRow;
using tarq::test::read_file;
using tarq::test::TempDir;
using tarq::test::write_file;

const std::string kHeader = tarq::kAttemptsLogHeader;

std::chrono::system_clock::time_point at_millis(long long millis) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
}

// A row with a fixed place, start and length, so that the tests vary only the portion, the attempt
// and the end.
AttemptRow row(int portion, int attempt, AttemptEnd end) {
  AttemptRow r;
  r.portion = portion;
  r.attempt = attempt;
  r.where = "slot 2";
  r.start = at_millis(1798000000123);
  r.seconds = 1.5;
  r.end = std::move(end);
  // Reads r.end, as `end` has been moved from. Only a recorded attempt carries bytes and lines
  // here.
  r.bytes = r.end.kind == AttemptEnd::kRecorded ? 1560 : 0;
  r.lines = r.end.kind == AttemptEnd::kRecorded ? 80 : 0;
  return r;
}

// Gives the status of a real child, so the tests need not build the system's encoding of exits and
// signals by hand.
int wait_status_of(const std::function<void()>& child) {
  pid_t pid = fork();
  if (pid == 0) {
    child();
    // Leaves without running the exit handlers or flushing the buffers inherited from the test's
    // process, which would otherwise repeat its output. A child that ends itself never comes here.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(AttemptsLog, RowTexts) {
  struct Case {
    AttemptRow row;
    std::string text;
  };
  AttemptRow on_slurm = row(7, 1, AttemptEnd::lost("node n2 went down"));
  on_slurm.where = "element 12_3 on n2";
  AttemptRow odd_place = row(8, 1, AttemptEnd::recorded());
  odd_place.where = "slot\t1\n";
  // Nine fields parted by tabs: portion, attempt, place, start, seconds, end, detail, bytes and
  // lines. An empty detail still keeps its tab. Tabs, newlines, backslashes and carriage returns
  // within a field are escaped, so that a row stays one line of nine fields whatever the reason or
  // place contains.
  const Case cases[] = {
      {row(3, 1, AttemptEnd::recorded()), "3\t1\tslot 2\t2026-12-23T04:26:40.123Z\t1.500\trecorded\t\t1560\t80\n"},
      {row(3, 2, AttemptEnd::of_wait_status(wait_status_of([] { _exit(3); }))),
       "3\t2\tslot 2\t2026-12-23T04:26:40.123Z\t1.500\texit\t3\t0\t0\n"},
      {row(3, 3, AttemptEnd::of_wait_status(wait_status_of([] { raise(SIGKILL); }))),
       "3\t3\tslot 2\t2026-12-23T04:26:40.123Z\t1.500\tsignal\tSIGKILL\t0\t0\n"},
      {row(4, 1, AttemptEnd::timeout(2.5)), "4\t1\tslot 2\t2026-12-23T04:26:40.123Z\t1.500\ttimeout\tafter 2.5 s\t0\t0\n"},
      {row(5, 1, AttemptEnd::refused("line 2 is no root line:\t'x\\y'\nand more\r")),
       "5\t1\tslot 2\t2026-12-23T04:26:40.123Z\t1.500\trefused\tline 2 is no root line:\\t'x\\\\y'\\nand more\\x0d\t0\t0\n"},
      {on_slurm, "7\t1\telement 12_3 on n2\t2026-12-23T04:26:40.123Z\t1.500\tlost\tnode n2 went down\t0\t0\n"},
      {row(9, 1, AttemptEnd::stopped()), "9\t1\tslot 2\t2026-12-23T04:26:40.123Z\t1.500\tstopped\t\t0\t0\n"},
      {odd_place, "8\t1\tslot\\t1\\n\t2026-12-23T04:26:40.123Z\t1.500\trecorded\t\t1560\t80\n"},
      {row(4, 2, AttemptEnd::held("to compare")), "4\t2\tslot 2\t2026-12-23T04:26:40.123Z\t1.500\theld\tto compare\t0\t0\n"},
      {row(4, 3, AttemptEnd::unequal("unlike slot 1's")),
       "4\t3\tslot 2\t2026-12-23T04:26:40.123Z\t1.500\tunequal\tunlike slot 1's\t0\t0\n"},
      {row(4, 4, AttemptEnd::settled("slot 1 disagreed")),
       "4\t4\tslot 2\t2026-12-23T04:26:40.123Z\t1.500\tsettled\tslot 1 disagreed\t0\t0\n"},
      {row(4, 5, AttemptEnd::recorded("verified")),
       "4\t5\tslot 2\t2026-12-23T04:26:40.123Z\t1.500\trecorded\tverified\t1560\t80\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(tarq::attempt_row_text(c.row), c.text);
}

// Every start and length, across the eight-byte words the count reads, with
// bytes whose high bit is set and bytes one away from a newline beside them.
TEST(AttemptsLog, CountsTheNewlinesOfAnySpan) {
  // The bytes 0x09 and 0x0b lie either side of a newline's 0x0a, and 0x8a is a newline with the
  // high bit set. 2100 newlines fill 262 words of eight bytes, more than the 255 that a tally kept
  // in a single byte could hold.
  const std::vector<std::string> texts = {
      "", "\n", "no newline at all", std::string(300, '\n'), std::string(2100, '\n') + "x",
      "-3 -6 1.4e-05\n-3 -5.998 1.4e-05\n\x0b\x09\x8a\xff\n\n\x0a\xfe",
  };
  for (const std::string& base : texts) {
    std::string text = base;
    // A tail of 70 mixed bytes, ten of them newlines, gives even the empty text spans to count.
    for (int k = 0; k < 70; ++k) text += k % 7 == 0 ? '\n' : static_cast<char>(k % 3 == 0 ? 0x8a : 0x0b);
    // 24 starts cover every offset within a word three times over. The end begins at the start
    // itself, so empty spans are counted too.
    for (std::size_t begin = 0; begin < std::min<std::size_t>(text.size(), 24); ++begin)
      for (std::size_t end = begin; end <= text.size(); ++end) {
        std::string_view span = std::string_view(text).substr(begin, end - begin);
        ASSERT_EQ(tarq::count_lines(span), std::count(span.begin(), span.end(), '\n')) << begin << " " << end;
      }
  }
}

TEST(AttemptsLog, Iso8601Utc) {
  EXPECT_EQ(tarq::iso8601_utc(at_millis(0)), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(tarq::iso8601_utc(at_millis(1798000000123)), "2026-12-23T04:26:40.123Z");
  // The last millisecond before a leap day, where a slip in the calendar or a rounding up would
  // show.
  EXPECT_EQ(tarq::iso8601_utc(at_millis(951782399999)), "2000-02-28T23:59:59.999Z");
}

// A row's time and seconds are made without strftime and printf: the same
// bytes as theirs, over leap days, centuries, the epoch and halves, within
// the 292 years either side of 1970 that a clock of nanoseconds holds.
TEST(AttemptsLog, RowTimesAndSecondsAreThoseOfStrftimeAndPrintf) {
  auto strftime_text = [](long long millis) {
    // The remainder of a negative number is negative in C++, so it is brought into 0 to 999: -1
    // gives 999, and the second becomes (-1 - 999) / 1000 = -1, that is 23:59:59.999 on the last
    // day of 1969.
    long long fraction = ((millis % 1000) + 1000) % 1000;
    std::time_t seconds = static_cast<std::time_t>((millis - fraction) / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%03lldZ", fraction);
    return std::string(text);
  };
  // Both ends of 29 February 2000, the first two days of March 2100, a year without a leap day,
  // the last millisecond before 1900 and the first of 2200.
  std::vector<long long> times = {0, -1, 1, -86400000, 951782400000, 951868799999, 4107542400000, 4107628800000,
                                  -2208988800001, 7258118400000, 1798000000123};
  std::mt19937_64 random(31);
  // Nine million million milliseconds are about 285 years, just inside the clock's range.
  for (int i = 0; i < 20000; ++i) times.push_back(std::uniform_int_distribution<long long>(-9000000000000, 9000000000000)(random));
  for (long long millis : times) ASSERT_EQ(tarq::iso8601_utc(at_millis(millis)), strftime_text(millis)) << millis;

  // Decimal halves such as 0.0015 are not exact in binary, and printf rounds the value actually
  // stored, so multiplying by 1000 and adding a half could differ in the last digit. 0.9995 and
  // 1.0005 test this beside a whole second.
  std::vector<double> seconds = {0, 0.0005, 0.0015, 0.0025, 1e-9, 0.9995, 1.0005, 2.5e-4, 123456.7895, 1e15, 4.2};
  for (int i = 0; i < 20000; ++i) seconds.push_back(std::uniform_real_distribution<double>(0, i % 2 ? 10 : 1e6)(random));
  for (double v : seconds) {
    AttemptRow r = row(1, 1, AttemptEnd::recorded());
    r.seconds = v;
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.3f", v);
    std::string text = tarq::attempt_row_text(r);
    std::size_t field = 0;
    // The seconds are the fifth field, so the start of the field is found just past the fourth
    // tab.
    for (int tab = 0; tab < 4; ++tab) field = text.find('\t', field) + 1;
    ASSERT_EQ(text.substr(field, text.find('\t', field) - field), expected) << v;
  }
}

TEST(AttemptsLog, CountsTheFailedAttempts) {
  struct Case {
    AttemptEnd end;
    bool failed;
  };
  // A worker that exits with 0 but has no recorded answer counts as failed. Held, unequal and
  // settled answers do not: they come from comparing answers, not from an attempt that broke down.
  const Case cases[] = {{AttemptEnd::recorded(), false},     {AttemptEnd::stopped(), false},
                        {AttemptEnd::of_wait_status(0), true}, {AttemptEnd::timeout(1), true},
                        {AttemptEnd::refused("why"), true},  {AttemptEnd::lost("gone"), true},
                        {AttemptEnd::held("kept"), false},   {AttemptEnd::unequal("unlike"), false},
                        {AttemptEnd::settled("outvoted"), false}};
  TempDir dir;
  tarq::AttemptsLog log(dir.path() + "/attempts.tsv");
  long long failed = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(c.end.failed(), c.failed) << tarq::attempt_row_text(row(1, 1, c.end));
    log.append(row(1, 1, c.end));
    failed += c.failed ? 1 : 0;
    // Compared after every row, so a miscount points to the end that caused it.
    EXPECT_EQ(log.failed(), failed);
  }
}

TEST(AttemptsLog, AResumedRunAppendsUnderTheSameHeader) {
  TempDir dir;
  std::string path = dir.path() + "/attempts.tsv";
  AttemptRow first = row(1, 1, AttemptEnd::timeout(2)), second = row(1, 2, AttemptEnd::recorded());
  {
    tarq::AttemptsLog log(path);
    // The header is in the file as soon as the log is opened, before any row.
    EXPECT_EQ(read_file(path), kHeader);
    log.append(first);
  }
  {
    tarq::AttemptsLog log(path);
    // No flush is called in these blocks: the rows are in the file once the log is destroyed at
    // the closing brace, which the comparison below relies on.
    log.append(second);
    EXPECT_EQ(log.failed(), 0) << "the failures counted are this run's";
  }
  EXPECT_EQ(read_file(path), kHeader + tarq::attempt_row_text(first) + tarq::attempt_row_text(second));
  tarq::AttemptsLog third_run(path);
  EXPECT_EQ(third_run.next_attempt(1), 3) << "the numbers go on from the rows there";
  // Asking is enough to advance the number, though no row was appended in between. Portion 2 has
  // no rows and starts at 1.
  EXPECT_EQ(third_run.next_attempt(1), 4);
  EXPECT_EQ(third_run.next_attempt(2), 1);
}

// Rows go in whole through interrupted and short writes; a full disk fails
// the flush, naming the log, and the rows stay to be written by the next.
TEST(AttemptsLog, RowsGoInWholeThroughSignalsAndShortCountsAndAFullDiskIsNamed) {
  TempDir dir;
  std::string path = dir.path() + "/attempts.tsv";
  AttemptRow first = row(1, 1, AttemptEnd::timeout(2)), second = row(1, 2, AttemptEnd::recorded());
  tarq::test::PosixFaults faults;
  // Set before the log is opened, so that the header too has to pass through the interrupted and
  // shortened writes.
  faults.interrupt_writes();
  faults.shorten_writes(5);
  tarq::AttemptsLog log(path);
  log.append(first);
  log.flush();
  EXPECT_EQ(read_file(path), kHeader + tarq::attempt_row_text(first));
  faults.fail_writes(ENOSPC);
  // Outside the try, because the row is only taken in here and the full disk is expected to show
  // at the flush.
  log.append(second);
  try {
    log.flush();
    ADD_FAILURE() << "a flush to a full disk passed";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot write the attempts log " + path + ": No space left on device");
  }
  faults.fail_writes(0);
  log.flush();
  // The second row stands there once and whole: the failed flush neither dropped it nor left part
  // of it behind.
  EXPECT_EQ(read_file(path), kHeader + tarq::attempt_row_text(first) + tarq::attempt_row_text(second));
}

// A log longer than the blocks it is read in, of which only the portions
// still to do are counted on.
TEST(AttemptsLog, CountsOnOnlyThePortionsItIsAskedFor) {
  TempDir dir;
  std::string path = dir.path() + "/attempts.tsv";
  constexpr int kPortions = 20000, kTries = 3;  // some 5 MB of rows
  {
    tarq::AttemptsLog log(path);
    // The attempts are the outer loop, so a portion's three rows lie 20000 rows apart and a count
    // has to gather them from distant places in the file. The status 256 is an exit with code 1.
    for (int attempt = 1; attempt <= kTries; ++attempt)
      for (int n = 1; n <= kPortions; ++n) log.append(row(n, attempt, AttemptEnd::of_wait_status(256)));
  }
  struct Case {
    const char* name;
    std::function<bool(int)> counted;
    int portion;
    int next;  // the number next_attempt gives it
  };
  // An empty function counts every portion. Portion 7778 has three rows as well, but gets 1 when
  // only 7777 is asked for, which shows that its rows were passed over.
  const Case cases[] = {
      {"every portion counted", {}, 1, kTries + 1},
      {"every portion counted", {}, kPortions, kTries + 1},
      {"the portion counted", [](int n) { return n == 7777; }, 7777, kTries + 1},
      {"another portion counted", [](int n) { return n == 7777; }, 7778, 1},
      {"the odd ones counted", [](int n) { return n % 2 == 1; }, 12345, kTries + 1},
      {"the odd ones counted", [](int n) { return n % 2 == 1; }, 12346, 1},
  };
  for (const Case& c : cases) {
    // Opened anew for each case, since next_attempt changes the count it reads.
    tarq::AttemptsLog log(path, c.counted);
    EXPECT_EQ(log.next_attempt(c.portion), c.next) << c.name << ", portion " << c.portion;
  }
  tarq::AttemptsLog all(path);
  int miscounted = 0;
  for (int n = 1; n <= kPortions; ++n) miscounted += all.next_attempt(n) != kTries + 1;
  EXPECT_EQ(miscounted, 0) << "portions whose rows were not all counted, across the blocks the log is read in";
}

TEST(AttemptsLog, ARowTornByACrashStaysALineOfItsOwn) {
  TempDir dir;
  std::string path = dir.path() + "/attempts.tsv";
  write_file(path, kHeader + "3\t1\tslot");
  // The log is a temporary, destroyed at the end of this statement, so the row is in the file
  // before it is read. The torn row gets the newline it lacked and is otherwise left alone.
  tarq::AttemptsLog(path).append(row(4, 1, AttemptEnd::recorded()));
  EXPECT_EQ(read_file(path), kHeader + "3\t1\tslot\n" + tarq::attempt_row_text(row(4, 1, AttemptEnd::recorded())));
}

TEST(AttemptsLog, RefusesWhatIsNotItsLog) {
  TempDir dir;
  struct Case {
    std::string name, text, says;
  };
  // The header must match whole. One cut short is refused, and so is one of eight columns, since
  // rows of nine fields under it would be misread. Tabs are escaped in the quoted text.
  const Case cases[] = {
      {"other", "portion\tattempt\tslot\n1\t1\t3\n", "begins 'portion\\tattempt\\tslot', not this host's header"},
      {"torn", "portion\tatt", "begins 'portion\\tatt', not this host's header"},
      {"older", "portion\tattempt\twhere\tstart\tseconds\tended\tbytes\tlines\n",
       "begins 'portion\\tattempt\\twhere\\tstart\\tseconds\\tended\\tbytes\\tlines', not this host's header"},
  };
  for (const Case& c : cases) {
    std::string path = dir.path() + "/" + c.name;
    write_file(path, c.text);
    try {
      tarq::AttemptsLog log(path);
      ADD_FAILURE() << "took " << c.name;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("the attempts log " + path + " " + c.says), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(path), c.text) << "a refused file is left as it was";
  }

  // Not through a symbolic link, and not a folder.
  std::string target = dir.path() + "/target";
  write_file(target, "");
  std::filesystem::create_symlink(target, dir.path() + "/link");
  EXPECT_THROW(tarq::AttemptsLog(dir.path() + "/link"), std::runtime_error);
  // Still empty, so not even a header was written through the link.
  EXPECT_EQ(read_file(target), "");
  std::filesystem::create_directory(dir.path() + "/folder");
  EXPECT_THROW(tarq::AttemptsLog(dir.path() + "/folder"), std::runtime_error);
}

TEST(AttemptsLog, ReadsBackWhatItWroteAndPassesOverTornLines) {
  AttemptRow timed_out = row(4, 2, AttemptEnd::timeout(2.5));
  AttemptRow recorded = row(5, 1, AttemptEnd::recorded());
  // One whole line with too few fields and one last row without its end, either side of good rows:
  // the reader must go on after the first and must not take the second.
  std::string text = kHeader + tarq::attempt_row_text(timed_out) + "x\ty\n" + tarq::attempt_row_text(recorded) + "6\t1\tslot";
  std::vector<tarq::LoggedAttempt> rows = tarq::read_attempt_rows(text);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].portion, 4);
  EXPECT_EQ(rows[0].attempt, 2);
  EXPECT_EQ(rows[0].ended, "timeout");
  // Read back as seconds with a fraction, where the row was made from 1798000000123 milliseconds.
  EXPECT_DOUBLE_EQ(rows[0].start, 1798000000.123);
  EXPECT_DOUBLE_EQ(rows[0].seconds, 1.5);
  EXPECT_EQ(rows[1].portion, 5);
  EXPECT_EQ(rows[1].ended, "recorded");
  EXPECT_EQ(rows[1].lines, 80);
  EXPECT_TRUE(tarq::read_attempt_rows(kHeader).empty());
}

TEST(AttemptsLog, RowsOfSeveralWritersNeverInterleave) {
  TempDir dir;
  std::string path = dir.path() + "/attempts.tsv";
  // One host's log, shared by processes forked from it.
  tarq::AttemptsLog log(path);
  constexpr int kWriters = 4, kRows = 500;
  // Over 3000 bytes a row, so that each writer's 500 rows come to about 1.5 MB and have many
  // chances to collide.
  AttemptRow long_row = row(1, 1, AttemptEnd::refused(std::string(3000, 'r')));
  std::vector<tarq::test::ProcessResult> writers = tarq::test::run_in_children(kWriters, [&](int) {
    for (int i = 0; i < kRows; ++i) log.append(long_row);
    // Each child writes out its own rows before it ends, so a failed write shows in that child.
    log.flush();
  });
  for (const auto& w : writers) EXPECT_EQ(w.exit_code, 0) << w.err;
  std::string expected = kHeader;
  // All 2000 rows are alike, so the expected text does not depend on which writer came first; only
  // a torn or mixed row can change it.
  for (int i = 0; i < kWriters * kRows; ++i) expected += tarq::attempt_row_text(long_row);
  std::string written = read_file(path);
  EXPECT_EQ(written.size(), expected.size());
  // Compared as a truth value, because EXPECT_EQ would print both texts of some 6 MB when they
  // differ.
  EXPECT_TRUE(written == expected) << "rows torn or interleaved";
}

}  // namespace
