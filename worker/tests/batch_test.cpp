// The built tarq-batch against the built tarq-cli: a stream of portion texts
// in, one frame per line out, each answer the bytes tarq-cli writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.h"
#include "process.h"
#include "tarq.h"

namespace {

using tarq::test::portion_texts;
using tarq::test::ProcessResult;

// An expected answer without its number, which expect_frames takes from the position in the list.
struct Frame {
  bool refused = false;
  std::string body;  // the answer, or why the line was refused
};

// The two extra arguments go along on each run, so these tests also show that they change nothing.
ProcessResult batch(const std::string& input, int stdout_fd = -1) {
  return tarq::test::run_process({TARQ_BATCH_PATH, "ignored", "arguments"}, input, "", stdout_fd);
}

// What tarq-batch must answer for a line: what tarq-cli does with its text.
Frame frame_of_cli(const std::string& text) {
  ProcessResult r = tarq::test::run_process({TARQ_CLI_PATH}, text);
  // Exit code 0 must come with an empty stderr, and 2 with one complaint; a different exit code is
  // reported as a test failure here.
  if (r.exit_code == 0) {
    EXPECT_EQ(r.err, "") << text;
    return {false, r.out};
  }
  EXPECT_EQ(r.exit_code, 2) << text << ": " << r.err;
  const std::string prefix = "tarq-cli: ";
  EXPECT_EQ(r.err.compare(0, prefix.size(), prefix), 0) << r.err;
  EXPECT_EQ(r.err.back(), '\n') << r.err;
  // Drops the program name and the final newline, since a frame carries the bare reason:
  // "tarq-cli: why\n" becomes "why".
  return {true, r.err.substr(prefix.size(), r.err.size() - prefix.size() - 1)};
}

std::string header(std::size_t seq, const Frame& f) {
  return "tarq-batch " + std::to_string(seq) + (f.refused ? " refused " : " ") + std::to_string(f.body.size()) + "\n";
}

// Checks that out holds exactly the expected frames, for lines 1, 2, ... in
// order; names the first frame that differs.
void expect_frames(const std::string& out, const std::vector<Frame>& expected) {
  // Advances only past bytes that matched, so it never exceeds out.size() and compare and substr
  // cannot throw. An output that ends early shows up as a mismatch.
  std::size_t at = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    std::string h = header(i + 1, expected[i]);
    if (out.compare(at, h.size(), h) != 0) {
      ADD_FAILURE() << "frame " << i + 1 << ": expected header " << h << "found " << out.substr(at, 80);
      // After a mismatch the offsets of later frames mean nothing, so the check stops here.
      return;
    }
    at += h.size();
    if (out.compare(at, expected[i].body.size(), expected[i].body) != 0) {
      ADD_FAILURE() << "frame " << i + 1 << ": expected body " << expected[i].body << "\nfound "
                    << out.substr(at, expected[i].body.size());
      return;
    }
    at += expected[i].body.size();
  }
  EXPECT_EQ(out.substr(at), "") << "after the last frame";
}

// Adds no separators: each line has to bring its own newline.
std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line;
  return all;
}

TEST(Batch, AnswersEveryPortionOfATaskWithTheBytesOfTarqCli) {
  const char* tasks[] = {"-3 3 -6 6 0 1 0.01 50", tarq::test::kSmallTask, "-1 1 -1 1 -1 1 0.1 3",
                         "0 1 -1 1 0 1 0.5 1"};
  std::size_t without_roots = 0;
  for (const char* task : tasks) {
    SCOPED_TRACE(task);
    std::vector<std::string> texts = portion_texts(task);
    std::vector<Frame> expected;
    for (const std::string& text : texts) {
      expected.push_back(frame_of_cli(text));
      EXPECT_FALSE(expected.back().refused) << text;
      without_roots += expected.back().body.empty();
    }
    // One process takes all portions of the task, so the frame numbers must run on from 1 to the
    // last portion.
    ProcessResult r = batch(joined(texts));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    expect_frames(r.out, expected);
  }
  // Keeps the test from passing without having compared a frame of size 0.
  EXPECT_GT(without_roots, 0u) << "the tasks hold empty answers too";
}

TEST(Batch, AnswersTheSmallTaskWithTheRootsKnownByHeart) {
  // The expected roots come from the fixtures and not from tarq-cli, so an error that both
  // programs share would show here.
  ProcessResult r = batch(joined(portion_texts(tarq::test::kSmallTask)));
  EXPECT_EQ(r.exit_code, 0);
  expect_frames(r.out, {{false, tarq::test::small_task_portion_roots(1)},
                        {false, tarq::test::small_task_portion_roots(2)}});
}

TEST(Batch, GivesEmptyFramesForPortionsWithoutRoots) {
  // The column x = 0, y = 0 is z - 1, whose zero at a grid point pairs with nothing;
  // a cube beyond the box; cubesize 0.
  const char* texts[] = {"0 0 0 0 0 2 0.5 4 1 1 1 1\n", "0 1 -1 1 0 1 0.5 2 1 2 1 5\n", "0 1 -1 1 0 1 0.5 0 1 2 1 1\n"};
  std::string input;
  for (const char* text : texts) input += text;
  ProcessResult r = batch(input);
  EXPECT_EQ(r.exit_code, 0);
  expect_frames(r.out, {{false, ""}, {false, ""}, {false, ""}});
}

// A NUL ends the read of the twelfth field, as any byte that is not a digit does.
const char kTextWithNul[] = "0 1 -1 1 0 1 0.5 2 1 2 1 2\0 1 2\n";

TEST(Batch, RefusesWhatTarqCliRefusesAndGoesOn) {
  const std::string portion1 = "0.000000 1.000000 -1.000000 1.000000 0.000000 1.000000 0.500000 2 1 2 1 1\n";
  const std::string portion2 = "0.000000 1.000000 -1.000000 1.000000 0.000000 1.000000 0.500000 2 1 2 1 2\n";
  // The line with the NUL is built with an explicit length, as a plain C string would end at that
  // byte; the - 1 drops the literal's own terminator.
  const std::string lines[] = {
      portion1,
      "\n",
      " \t \n",
      "0 1 -1 1 0 1 0.5 2 1 2 1\n",
      "0 1 -1 1 zero 1 0.5 2 1 2 1 1\n",
      "0 1 -1 1 0 1 0.5 2 1 0 1 1\n",
      "0 1 -1 1 0 1 0.5 2 1 65536 65536 1\n",
      "0 1 -1 1 0 1 0.5 2 1 2 99999999999 1\n",
      portion2,
      "0 1 -1 1 0 1 0.5 2 1 2 1 1 and then anything\n",
      std::string(kTextWithNul, sizeof kTextWithNul - 1),
      portion1,
  };
  std::vector<Frame> expected;
  std::size_t refused = 0;
  for (const std::string& line : lines) {
    expected.push_back(frame_of_cli(line));
    refused += expected.back().refused;
  }
  // The blank line, the line of blanks, the eleven fields, "zero", n2 = 0, 65536 * 65536 and
  // 99999999999 make seven. If tarq-cli judged otherwise, the expected frames would no longer
  // cover both kinds.
  ASSERT_EQ(refused, 7u);
  ProcessResult r = batch(joined({std::begin(lines), std::end(lines)}));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  expect_frames(r.out, expected);
}

TEST(Batch, RefusesALineLongerThanAnyPortionTextAndGoesOn) {
  const std::string portion1 = "0 1 -1 1 0 1 0.5 2 1 2 1 1";
  // The longest line taken is kPortionTextCapacity - 1 bytes, its newline included.
  std::string longest = portion1 + std::string(tarq::kPortionTextCapacity - 2 - portion1.size(), ' ') + "\n";
  // With the 1023 bytes named in the refusal as the limit, these are 26 bytes of fields, 996
  // spaces and the newline.
  ASSERT_EQ(longest.size(), tarq::kPortionTextCapacity - 1u);
  // A leading space leaves the fields readable and makes 1024 bytes, so length alone is the reason
  // to refuse.
  std::string one_too_long = " " + longest;
  // These 100027 bytes must still give one frame: the rest of an overlong line may not be taken
  // for further lines.
  std::string far_too_long = portion1 + std::string(100000, ' ') + "\n";
  const std::string why = "line has more than 1023 bytes: no portion text is that long";

  ProcessResult r = batch(longest + one_too_long + far_too_long + portion1 + "\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // Serves for the padded line too, because blanks after the twelfth field do not change the
  // answer.
  Frame answer = frame_of_cli(portion1);
  ASSERT_FALSE(answer.body.empty());
  expect_frames(r.out, {answer, {true, why}, {true, why}, answer});
}

TEST(Batch, RefusesALastLineWithoutNewline) {
  const std::string portion = "0 1 -1 1 0 1 0.5 2 1 2 1 1";
  const std::string why = "last line has no newline: it may be a portion text cut short";
  // An overlong line without a newline is refused for its length, and an empty input gives no
  // frame at all.
  const std::pair<std::string, std::vector<Frame>> cases[] = {
      {portion, {{true, why}}},
      {portion + "\n" + portion, {frame_of_cli(portion), {true, why}}},
      // Cut short it would read as portion 1 of another grid.
      {portion + "\n0 1 -1 1 0 1 0.5 2 1 2 1", {frame_of_cli(portion), {true, why}}},
      {std::string(5000, 'x'), {{true, "line has more than 1023 bytes: no portion text is that long"}}},
      {"", {}},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input.substr(0, 80));
    ProcessResult r = batch(input);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    expect_frames(r.out, expected);
  }
}

// tarq-batch with pipes on both ends, as a host keeps it.
class LiveBatch {
 public:
  LiveBatch() {
    int in[2], out[2];
    // The dup2 copies on 0 and 1 lose the close-on-exec flag and survive execl, while the original
    // ends close. Otherwise the child would hold the write end of its own input and never see it
    // end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl(TARQ_BATCH_PATH, TARQ_BATCH_PATH, static_cast<char*>(nullptr));
      // _exit skips the exit handlers and stdio buffers copied from the test program.
      _exit(127);
    }
    // The parent lets go of the child's ends; with out[1] still open here, a read would never
    // report the end of the output.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    // A write to a worker that has died then fails with EPIPE, which send reports, instead of
    // killing the test program.
    signal(SIGPIPE, SIG_IGN);
  }
  ~LiveBatch() {
    // The input closes before the wait, since the worker runs until its input ends. Values of -1
    // mean that close_and_wait has already done both.
    if (to_ >= 0) close(to_);
    close(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  void send(const std::string& line) {
    ASSERT_EQ(write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Reads until the output ends in want, or ten seconds pass without a byte.
  std::string read_until_ends_with(const std::string& want) {
    std::string got;
    // The size test comes first because the subtraction would wrap around while got is shorter
    // than want.
    while (got.size() < want.size() || got.compare(got.size() - want.size(), want.size(), want) != 0) {
      pollfd p = {from_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      char buf[4096];
      ssize_t n = read(from_, buf, sizeof buf);
      // On end of output, an error or a timeout the caller gets what has come so far, and its
      // comparison shows the difference.
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Returns -1 if the worker did not exit by itself, for instance when a signal ended it.
  int close_and_wait() {
    close(to_);
    to_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

TEST(Batch, WritesEachFrameBeforeTheNextLineComes) {
  const std::string portion1 = "0 1 -1 1 0 1 0.5 2 1 2 1 1\n";
  const std::string portion2 = "0 1 -1 1 0 1 0.5 2 1 2 1 2\n";
  LiveBatch worker;
  worker.send(portion1);
  std::string roots1 = tarq::test::small_task_portion_roots(1);
  // The second line is not sent yet, so a worker that held its frame back until more input came
  // would run into the timeout.
  EXPECT_EQ(worker.read_until_ends_with(roots1), header(1, {false, roots1}) + roots1);
  worker.send("\n");
  // A refused line takes a number too, which is why the next portion is frame 3.
  std::string first = worker.read_until_ends_with("malformed");
  EXPECT_EQ(first.rfind("tarq-batch 2 refused ", 0), 0u) << first;
  worker.send(portion2);
  std::string roots2 = tarq::test::small_task_portion_roots(2);
  EXPECT_EQ(worker.read_until_ends_with(roots2), header(3, {false, roots2}) + roots2);
  EXPECT_EQ(worker.close_and_wait(), 0);
}

TEST(Batch, FailsWhenItsFramesCannotBeWritten) {
  const std::string portion1 = "0 1 -1 1 0 1 0.5 2 1 2 1 1\n";
  const std::string no_roots = "0 0 0 0 0 2 0.5 4 1 1 1 1\n";
  // Roots, an empty answer and a refusal: each has at least a header to write, so none can succeed
  // on a full device.
  for (const std::string& input : {portion1, no_roots, std::string("\n")}) {
    SCOPED_TRACE(input);
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    ProcessResult on_full_device = batch(input, full);
    close(full);
    EXPECT_EQ(on_full_device.exit_code, 1);
    EXPECT_NE(on_full_device.err.find("tarq-batch: cannot write the frame of line 1 to standard output: No space left "
                                      "on device"),
              std::string::npos)
        << on_full_device.err;
  }

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  close(pipe_fds[0]);  // nobody will ever read
  ProcessResult into_closed_pipe = batch(portion1 + portion1, pipe_fds[1]);
  close(pipe_fds[1]);
  EXPECT_EQ(into_closed_pipe.exit_code, 1);
  EXPECT_NE(into_closed_pipe.err.find("line 1 to standard output: Broken pipe"), std::string::npos)
      << into_closed_pipe.err;
  // The first newline is also the last byte, so there is exactly one line.
  EXPECT_EQ(into_closed_pipe.err.find('\n'), into_closed_pipe.err.size() - 1) << "one line: " << into_closed_pipe.err;
}

TEST(Batch, FailsWhenItsInputCannotBeRead) {
  ProcessResult r = tarq::test::run_in_child([] {
    // A directory opens for reading, but read on it fails with EISDIR. The codes 126 and 127 keep
    // a failed set-up apart from the expected 1.
    int directory = open("/", O_RDONLY | O_DIRECTORY);
    if (directory < 0 || dup2(directory, 0) < 0) _exit(126);
    execl(TARQ_BATCH_PATH, TARQ_BATCH_PATH, static_cast<char*>(nullptr));
    _exit(127);
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tarq-batch: cannot read line 1 of standard input: Is a directory\n");
}

}  // namespace
