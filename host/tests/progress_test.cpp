// The progress lines, with a clock the test moves: when a log gets a line,
// what a line says, and the terminal's redrawn line.
#include "run/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "text/wording.h"

namespace {

// A Progress writing into memory, on a clock that stands still until moved.
class Watched {
 public:
  // Members are initialized in the order they are declared, not as listed here. open_memstream
  // stores through the addresses of buffer_ and size_, so both are declared before stream_, or
  // their own initializers would wipe what it stored.
  Watched(tarq::ProgressOutput output, long long total, long long done_before = 0, long long roots_before = 0)
      : stream_(open_memstream(&buffer_, &size_)),
        progress_(output, total, done_before, roots_before, stream_, [this] { return now_; }) {}
  // Closing comes first because the stream may still write to and reallocate the buffer until
  // then. After that the buffer is the caller's to free.
  ~Watched() {
    std::fclose(stream_);
    std::free(buffer_);
  }
  // The clock's lambda holds this, and the stream holds the addresses of two members. A copy would
  // share both with the original and free the buffer twice.
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  tarq::Progress& progress() { return progress_; }
  void at(double seconds) { now_ = seconds; }
  // Brings this run's count to done, one root line a portion.
  void done(long long done) { progress_.recorded(done, done); }
  // What was written since the last call.
  std::string written() {
    // buffer_ and size_ are current only after a flush, and a growing buffer may move. They are
    // therefore read afresh on every call.
    std::fflush(stream_);
    std::string all(buffer_, size_);
    std::string fresh = all.substr(taken_);
    taken_ = all.size();
    return fresh;
  }

 private:
  double now_ = 100;  // any moment: the clock's start is not zero
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  // How much of the buffer earlier calls have handed out. The stream only appends, so what lies
  // past it is new.
  std::size_t taken_ = 0;
  std::FILE* stream_;
  tarq::Progress progress_;
};

TEST(Progress, ALogGetsALineAtEachQuarter) {
  struct Step {
    // The count reached so far, not an increment.
    long long done;
    std::string line;  // the line the tick writes, "" for none
  };
  // The clock stands still: only the quarters bring lines.
  const Step steps[] = {
      {0, ""},
      {240, ""},
      {250, "tarq-host: 250 of 1000 portions (25.0%), 250 root lines\n"},
      {251, ""},
      {499, ""},
      {500, "tarq-host: 500 of 1000 portions (50.0%), 500 root lines\n"},
      {740, ""},
      {760, "tarq-host: 760 of 1000 portions (76.0%), 760 root lines\n"},
      {999, ""},
  };
  // 240 is short of the quarter at 250, and 251 brings no second line for it. The jump from 740 to
  // 760 passes 750 and gets one line, with the count as it stands.
  Watched w(tarq::ProgressOutput::kLog, 1000);
  for (const Step& s : steps) {
    w.done(s.done);
    w.progress().tick();
    EXPECT_EQ(w.written(), s.line) << "at " << s.done;
  }
  // The count has moved from 760 to 999 since the last line, so finish writes a closing one.
  w.progress().finish();
  EXPECT_EQ(w.written(), "tarq-host: 999 of 1000 portions (99.9%), 999 root lines\n");
}

TEST(Progress, ALogGetsALineEveryTenSeconds) {
  struct Step {
    double seconds;  // since the start
    long long done;
    bool line;
  };
  // The ten seconds run from the last line, not from fixed marks: after the late line at 45, 50 is
  // too soon and 55 is due. The line at 30 comes though the count has not changed since 20. At
  // most 40 of 1000 are done, so no quarter interferes.
  const Step steps[] = {{0, 0, false},    {5, 10, false},   {9.9, 20, false}, {10, 20, true},
                        {15, 30, false},  {19.9, 30, false}, {20, 30, true},  {29.9, 30, false},
                        {30, 30, true},   {45, 40, true},   {50, 40, false},  {55, 40, true}};
  Watched w(tarq::ProgressOutput::kLog, 1000);
  for (const Step& s : steps) {
    w.at(100 + s.seconds);
    w.done(s.done);
    w.progress().tick();
    std::string written = w.written();
    EXPECT_EQ(!written.empty(), s.line) << "at " << s.seconds << " s: '" << written << "'";
  }
  // Nothing has moved since the last line: finish adds none.
  w.progress().finish();
  EXPECT_EQ(w.written(), "");
}

TEST(Progress, AfterAResumeTheCountsAreTheWholeTasks) {
  Watched w(tarq::ProgressOutput::kLog, 576000, 517347, 672000000);
  w.progress().tick();
  EXPECT_EQ(w.written(), "") << "89.8 % at the start is no quarter passed in this run";
  // Ten seconds after the start at 100. With 100 portions done in this run, the rate leaves out
  // the 517,347 from before.
  w.at(110);
  w.done(100);
  w.progress().tick();
  // 10 portions/s for the 58,553 left.
  EXPECT_EQ(w.written(),
            "tarq-host: 517447 of 576000 portions (89.8%), 672000100 root lines, 10.0 portions/s, 1:37:35 left\n");
  // The accessors count this run alone, while the line adds what was done before it.
  EXPECT_EQ(w.progress().done(), 100);
  EXPECT_EQ(w.progress().roots(), 100);
  EXPECT_DOUBLE_EQ(w.progress().seconds(), 10);
}

TEST(Progress, Texts) {
  struct Case {
    long long total, done_before, done;
    double seconds;
    std::string text;
  };
  // Percentages are cut, not rounded: 2 of 3 gives 66.6. With no time passed, rate and time left
  // are omitted. The last case shows 0.01 portions/s, but its time left uses the exact rate: 575
  // portions at 84.25 s each make 48443.75 s, rounded to 13:27:24.
  const Case cases[] = {
      {1, 0, 0, 0, "0 of 1 portion (0.0%), 0 root lines"},
      {1, 0, 1, 2, "1 of 1 portion (100.0%), 1 root line, 0.50 portions/s, 0:00:00 left"},
      {3, 0, 2, 1, "2 of 3 portions (66.6%), 2 root lines, 2.0 portions/s, 0:00:01 left"},
      {1000, 0, 499, 0, "499 of 1000 portions (49.9%), 499 root lines"},
      {576, 0, 1, 84.25, "1 of 576 portions (0.1%), 1 root line, 0.01 portions/s, 13:27:24 left"},
  };
  for (const Case& c : cases) {
    Watched w(tarq::ProgressOutput::kLog, c.total, c.done_before);
    w.done(c.done);
    w.at(100 + c.seconds);
    EXPECT_EQ(w.progress().text(), c.text);
  }
}

TEST(Progress, ATerminalsLineIsRedrawnAtMostFiveTimesASecond) {
  Watched w(tarq::ProgressOutput::kTerminal, 10);
  // Unlike a log, a terminal gets its line on the first tick. The carriage return and the erase
  // code replace the old line in place, so no newline is written.
  w.progress().tick();
  EXPECT_EQ(w.written(), "\r\033[K0 of 10 portions (0.0%), 0 root lines");
  // Only 0.1 s after the last drawing, so the new count waits for a later tick.
  w.at(100.1);
  w.done(1);
  w.progress().tick();
  EXPECT_EQ(w.written(), "");
  w.at(100.2);
  w.progress().tick();
  // One portion in 0.2 s is 5.0 a second, and the nine left need 1.8 s, shown as 2.
  EXPECT_EQ(w.written(), "\r\033[K1 of 10 portions (10.0%), 1 root line, 5.0 portions/s, 0:00:02 left");
  // finish erases the line and leaves the cursor at its start, so later output begins on a clean
  // line.
  w.progress().finish();
  EXPECT_EQ(w.written(), "\r\033[K");
}

TEST(Progress, ClockText) {
  struct Case {
    double seconds;
    std::string text;
  };
  // Seconds are rounded before they are split, so 59.6 carries into the minute. Hours run on past
  // 24 without turning into days, and a negative time shows as zero.
  const Case cases[] = {{0, "0:00:00"},       {59, "0:00:59"},       {59.6, "0:01:00"},   {3600, "1:00:00"},
                        {48525, "13:28:45"}, {360000, "100:00:00"}, {-3, "0:00:00"}};
  for (const Case& c : cases) EXPECT_EQ(tarq::clock_text(c.seconds), c.text) << c.seconds;
}

TEST(Progress, Wording) {
  // Only one takes the singular, so zero reads as a plural.
  EXPECT_EQ(tarq::counted(0, "worker", "workers"), "0 workers");
  EXPECT_EQ(tarq::counted(1, "worker", "workers"), "1 worker");
  EXPECT_EQ(tarq::counted(2, "worker", "workers"), "2 workers");
  EXPECT_EQ(tarq::grouped(0), "0");
  EXPECT_EQ(tarq::grouped(999), "999");
  EXPECT_EQ(tarq::grouped(1000), "1,000");
  EXPECT_EQ(tarq::grouped(14539008), "14,539,008");
  // The sign takes no part in the grouping: the digits are grouped from the right and the minus
  // stands in front.
  EXPECT_EQ(tarq::grouped(-1234567), "-1,234,567");
}

}  // namespace
