// The built tarq-cli as the host starts it: a portion text in, root lines out.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fixtures.h"
#include "process.h"

namespace {

using tarq::test::ProcessResult;

ProcessResult worker(const std::string& portion_text, int stdout_fd = -1) {
  return tarq::test::run_process({TARQ_CLI_PATH, "ignored", "arguments"}, portion_text, "", stdout_fd);
}

// Task "0 1 -1 1 0 1 0.5 2": n1 = 1, n2 = 2, n3 = 1.
const char kPortion1[] = "0.000000 1.000000 -1.000000 1.000000 0.000000 1.000000 0.500000 2 1 2 1 1\n";
const char kPortion2[] = "0.000000 1.000000 -1.000000 1.000000 0.000000 1.000000 0.500000 2 1 2 1 2\n";

TEST(Worker, WritesTheRootsOfEachPortionOfAWholeTask) {
  const std::pair<const char*, std::string> cases[] = {
      {kPortion1, tarq::test::small_task_portion_roots(1)},
      {kPortion2, tarq::test::small_task_portion_roots(2)},
  };
  for (const auto& [text, roots] : cases) {
    ProcessResult r = worker(text);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, roots);
  }
}

TEST(Worker, ScansWhatTheTextSaysHoweverOddItIs) {
  struct Case {
    const char* text;
    const char* roots;
  };
  const Case cases[] = {
      // The column x = 0, y = 0 is z - 1: zero at the grid point z = 1 pairs with nothing.
      {"0 0 0 0 0 2 0.5 4 1 1 1 1", ""},
      {"0.001 0.001 0 0 0 2 0.5 4 1 1 1 1", "0.001 0 0.999999\n"},
      // A zero at the first point of a column, then positive values.
      {"0 0 0 0 1 2 0.5 4 1 1 1 1", ""},
      // 0.1 added three times passes 0.3: the sheet at z ~ 0.25 is missed by c2 = 0.3 alone.
      {"0 0 0.334 0.334 0 0.3 0.1 5 1 1 1 1", ""},
      {"0 0 0.334 0.334 0 0.31 0.1 5 1 1 1 1", "0 0.334 0.249903\n"},
      {"0 1 -1 1 0 1 0.5 0 1 2 1 1", ""},       // cubesize 0: one point per column
      {"0 1 -1 1 0 1 0.5 -2 1 2 1 1", ""},      // negative cubesize: no point
      {"0 1 -1 1 0 1 0.5 2 1 2 1 5", ""},       // a cube beyond the box along x
      {"0 1 -1 1 0 1 0 2 1 2 1 1", ""},         // step 0: constant coordinates, no sign change
      {"0 1 -1 1 0 nan 0.5 2 1 2 1 1", ""},
      {"0 1 -1 1 0 1 nan 2 1 2 1 1", ""},
      {"0 1 -1 1 0 1 0.5 2 1 2 1 1 and then anything", nullptr},  // same as portion 1
  };
  for (const Case& c : cases) {
    ProcessResult r = worker(c.text);
    EXPECT_EQ(r.exit_code, 0) << c.text;
    EXPECT_EQ(r.err, "") << c.text;
    EXPECT_EQ(r.out, c.roots ? c.roots : worker(kPortion1).out) << c.text;
  }
}

TEST(Worker, PrintsACoordinateThatAccumulatesToJustBelowZeroAsMinusZero) {
  // x goes -1, -0.9, ..., and its eleventh value is about -1.4e-16.
  ProcessResult r = worker("-1 0 0.5 0.5 0 1 0.1 10 1 1 1 1");
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("\n-0 0.5 "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\n0 0.5 "), std::string::npos) << r.out;
}

TEST(Worker, RefusesAPortionTextItCannotScan) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "field 1 (a1)"},
      {"   \n\t", "field 1 (a1)"},
      {"0 1 -1 1 0 1 0.5 2 1 2 1", "field 12 (n)"},
      {"0 1 -1 1 zero 1 0.5 2 1 2 1 1", "field 5 (c1)"},
      {"0 1 -1 1 0 1 0.5 2 1 2 99999999999 1", "field 11 (n3)"},
      {"0 1 -1 1 0 1 0.5 2 1 2 1 99999999999", "field 12 (n)"},
      {"0 1 -1 1 0 1 0.5 2 1 0 1 1", "n2 0 and n3 1"},
      {"0 1 -1 1 0 1 0.5 2 1 2 0 1", "n2 2 and n3 0"},
      {"0 1 -1 1 0 1 0.5 2 1 2 -1 1", "n2 2 and n3 -1"},
      {"0 1 -1 1 0 1 0.5 2 1 65536 65536 1", "n2 65536 and n3 65536"},
  };
  for (const auto& [text, complaint] : cases) {
    ProcessResult r = worker(text);
    EXPECT_EQ(r.exit_code, 2) << text;
    EXPECT_EQ(r.out, "") << text;
    EXPECT_NE(r.err.find(complaint), std::string::npos) << text << ": " << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
}

TEST(Worker, FailsWhenItsRootsCannotBeWritten) {
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  ProcessResult on_full_device = worker(kPortion1, full);
  close(full);
  EXPECT_EQ(on_full_device.exit_code, 1);
  EXPECT_NE(on_full_device.err.find("No space left on device"), std::string::npos) << on_full_device.err;

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  close(pipe_fds[0]);  // nobody will ever read
  ProcessResult into_closed_pipe = worker(kPortion1, pipe_fds[1]);
  close(pipe_fds[1]);
  EXPECT_EQ(into_closed_pipe.exit_code, 1);
  EXPECT_NE(into_closed_pipe.err.find("Broken pipe"), std::string::npos) << into_closed_pipe.err;

  // Without roots there is nothing to write, and nothing fails.
  int full_again = open("/dev/full", O_WRONLY);
  EXPECT_EQ(worker("0 0 0 0 0 2 0.5 4 1 1 1 1", full_again).exit_code, 0);
  close(full_again);
}

// Whether the ELF program at path names a dynamic loader to start it.
bool asks_for_a_dynamic_loader(const std::string& path) {
  std::string image = tarq::test::read_file(path);
  Elf64_Ehdr header;
  EXPECT_GE(image.size(), sizeof header) << path;
  if (image.size() < sizeof header) return false;
  std::memcpy(&header, image.data(), sizeof header);
  EXPECT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0) << path;
  EXPECT_EQ(header.e_ident[EI_CLASS], ELFCLASS64) << path;
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr program_header;
    std::size_t at = header.e_phoff + static_cast<std::size_t>(i) * header.e_phentsize;
    EXPECT_LE(at + sizeof program_header, image.size()) << path;
    if (at + sizeof program_header > image.size()) return false;
    std::memcpy(&program_header, image.data() + at, sizeof program_header);
    if (program_header.p_type == PT_INTERP) return true;
  }
  return false;
}

TEST(Worker, IsLinkedFullyStaticWhereTheToolchainAllows) {
  // TARQ_CLI_FULLY_STATIC is what the configure step found the toolchain able to do.
  for (const char* worker : {TARQ_CLI_PATH, TARQ_BATCH_PATH})
    EXPECT_EQ(asks_for_a_dynamic_loader(worker), !TARQ_CLI_FULLY_STATIC) << worker;
  if (!TARQ_CLI_FULLY_STATIC)
    GTEST_SKIP() << "tarq-cli and tarq-batch are linked dynamically here: a sanitized build, or no static C library "
                    "(libc6-dev)";
}

}  // namespace
