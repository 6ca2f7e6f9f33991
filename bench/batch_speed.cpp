// Whole tasks, serially, through a tarq-cli process per portion against one
// tarq-batch process: given all portion texts at once, and fed one line at a
// time with each frame read back before the next line goes, as a host keeping
// the worker would. Best of a few interleaved rounds; every round's answers
// are compared; prints the ratios.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engines/local/batch_frames.h"
#include "fixtures.h"
#include "sys/spawn.h"
#include "tarq.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
// The default task, and one of 9,000 portions.
constexpr const char* kTasks[] = {"-3 3 -6 6 0 1 0.01 50", "-3 3 -6 6 0 1 0.002 100"};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// A file in memory holding content, its offset at the start.
int memory_file(const std::string& content) {
  int fd = memfd_create("tarq-batch-speed", MFD_CLOEXEC);
  if (fd < 0) fail("cannot create a memory file");
  if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    fail("cannot fill a memory file");
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string contents(int fd) {
  std::string text(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
  if (pread(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) fail("cannot read a memory file");
  return text;
}

void expect_success(pid_t pid, const char* worker) {
  int status = tarq::wait_child(pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(std::string(worker) + " ended with " + tarq::describe_wait_status(status));
}

// The answers of a stream of frames, one after another.
std::string answers_of_frames(const std::string& stream) {
  tarq::BatchFrameReader reader(SIZE_MAX);
  std::vector<tarq::BatchFrame> frames;
  if (!reader.feed(stream, frames) || !reader.finish())
    throw std::runtime_error("tarq-batch wrote a bad stream: " + reader.error_message());
  std::string answers;
  for (const tarq::BatchFrame& f : frames) {
    if (f.refused) throw std::runtime_error("tarq-batch refused line " + std::to_string(f.seq) + ": " + f.body);
    answers += f.body;
  }
  return answers;
}

struct Timed {
  double seconds;
  std::string answers;
};

// Each tarq-cli reads its text from where it starts in the file of all
// texts, and ignores what follows its text.
Timed cli_per_portion(int all_texts_fd, const std::vector<off_t>& text_offsets) {
  int out = memory_file("");
  Clock::time_point start = Clock::now();
  for (off_t offset : text_offsets) {
    lseek(all_texts_fd, offset, SEEK_SET);
    tarq::ChildSpec spec;
    spec.argv = {TARQ_CLI_PATH};
    spec.stdin_fd = all_texts_fd;
    spec.stdout_fd = out;
    expect_success(tarq::spawn_child(spec), TARQ_CLI_PATH);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Timed t{seconds, contents(out)};
  close(out);
  return t;
}

Timed batch_given_all(int all_texts_fd) {
  int out = memory_file("");
  lseek(all_texts_fd, 0, SEEK_SET);
  Clock::time_point start = Clock::now();
  tarq::ChildSpec spec;
  spec.argv = {TARQ_BATCH_PATH};
  spec.stdin_fd = all_texts_fd;
  spec.stdout_fd = out;
  expect_success(tarq::spawn_child(spec), TARQ_BATCH_PATH);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Timed t{seconds, answers_of_frames(contents(out))};
  close(out);
  return t;
}

// The answers go to a memory file, as tarq-cli's do, and the pipe from the
// worker is as large as the local engine makes its answer pipes.
Timed batch_fed_line_by_line(const std::vector<std::string>& texts) {
  int to_worker[2], from_worker[2];
  if (pipe2(to_worker, O_CLOEXEC) != 0 || pipe2(from_worker, O_CLOEXEC) != 0) fail("cannot make pipes");
  if (fcntl(from_worker[0], F_SETPIPE_SZ, 1 << 20) < 0) fail("cannot enlarge a pipe");
  int out = memory_file("");
  Clock::time_point start = Clock::now();
  tarq::ChildSpec spec;
  spec.argv = {TARQ_BATCH_PATH};
  spec.stdin_fd = to_worker[0];
  spec.stdout_fd = from_worker[1];
  pid_t pid = tarq::spawn_child(spec);
  close(to_worker[0]);
  close(from_worker[1]);

  tarq::BatchFrameReader reader(SIZE_MAX);
  std::vector<tarq::BatchFrame> frames;
  std::vector<char> chunk(1 << 20);
  for (const std::string& text : texts) {
    if (write(to_worker[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      fail("cannot write to tarq-batch");
    frames.clear();
    while (frames.empty()) {
      ssize_t n = read(from_worker[0], chunk.data(), chunk.size());
      if (n <= 0) fail("tarq-batch's stdout ended early");
      if (!reader.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)), frames))
        throw std::runtime_error("tarq-batch wrote a bad stream: " + reader.error_message());
    }
    const std::string& answer = frames.front().body;
    if (write(out, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) fail("cannot keep an answer");
  }
  close(to_worker[1]);
  if (read(from_worker[0], chunk.data(), chunk.size()) != 0 || !reader.finish())
    throw std::runtime_error("tarq-batch wrote more than one frame a line");
  close(from_worker[0]);
  expect_success(pid, TARQ_BATCH_PATH);
  Timed t{std::chrono::duration<double>(Clock::now() - start).count(), contents(out)};
  close(out);
  return t;
}

}  // namespace

int main() try {
  std::printf("serially on one core, best of %d rounds, seconds (ms a portion)\n\n", kRounds);
  std::printf("%-26s %8s %17s %17s %7s %17s %7s\n", "task", "portions", "tarq-cli each", "tarq-batch all",
              "ratio", "tarq-batch fed", "ratio");
  for (const char* task : kTasks) {
    std::vector<std::string> texts = tarq::test::portion_texts(task);
    std::vector<off_t> text_offsets;
    std::string all_texts;
    for (const std::string& text : texts) {
      text_offsets.push_back(static_cast<off_t>(all_texts.size()));
      all_texts += text;
    }
    int all_texts_fd = memory_file(all_texts);

    double cli = 1e300, all = 1e300, fed = 1e300;
    for (int round = 0; round < kRounds; ++round) {
      Timed c = cli_per_portion(all_texts_fd, text_offsets);
      Timed a = batch_given_all(all_texts_fd);
      Timed f = batch_fed_line_by_line(texts);
      if (a.answers != c.answers || f.answers != c.answers)
        throw std::runtime_error(std::string("tarq-batch and tarq-cli answer differently on ") + task);
      cli = std::min(cli, c.seconds);
      all = std::min(all, a.seconds);
      fed = std::min(fed, f.seconds);
    }
    double per = 1000.0 / static_cast<double>(texts.size());
    std::printf("%-26s %8zu %8.3f (%6.3f) %8.3f (%6.3f) %6.1fx %8.3f (%6.3f) %6.1fx\n", task, texts.size(), cli,
                cli * per, all, all * per, cli / all, fed, fed * per, cli / fed);

    close(all_texts_fd);
  }
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "batch-speed: %s\n", e.what());
  return 1;
}
