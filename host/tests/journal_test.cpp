// The journal: what a replay makes of a text, and what the writer leaves in the file.
#include "journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace {

using tarq::test::read_file;
using tarq::test::TempDir;
using tarq::test::write_file;

struct Entry {
  int portion;
  long long size;
  std::optional<std::uint64_t> checksum = std::nullopt;
};

TEST(Journal, ReplayKeepsWholeLinesAndDropsATornOne) {
  struct Case {
    std::string text;
    bool has_task;
    std::vector<Entry> entries;
    std::size_t kept_length;
    std::string damage;  // a part of it, or "" for none
  };
  const std::string task = "-1 1 -1 1 0 1 0.05 8\n";
  const std::string hash = "00c0ffee0000beef";
  const std::uint64_t value = 0x00c0ffee0000beefULL;
  const Case cases[] = {
      {"", false, {}, 0, ""},
      {"-1 1 -1 1 0 1 0.05", false, {}, 0, ""},  // torn while the task was written
      {task, true, {}, task.size(), ""},
      {task + "1 1560\n2 1560\n40 3100\n", true, {{1, 1560}, {2, 1560}, {40, 3100}}, task.size() + 22, ""},
      {task + "1 1560\n2 15", true, {{1, 1560}}, task.size() + 7, ""},
      {task + "1 1560\n2", true, {{1, 1560}}, task.size() + 7, ""},
      {task + "1 1560\n\n2 1600\n", true, {{1, 1560}}, task.size() + 7, "line 3 is no entry 'N SIZE HASH': ''"},
      {task + "1 1560\nrubbish\n", true, {{1, 1560}}, task.size() + 7, "line 3 is no entry 'N SIZE HASH': 'rubbish'"},
      {task + "1  1560\n", true, {}, task.size(), "line 2 is no entry"},
      {task + "+1 1560\n", true, {}, task.size(), "line 2 is no entry"},
      {task + "0 1560\n", true, {}, task.size(), "line 2 is no entry"},
      {task + "2147483648 10\n", true, {}, task.size(), "line 2 is no entry"},
      {task + "1 99999999999999999999\n", true, {}, task.size(), "line 2 is no entry"},
      {task + "1 1560\n2 100\n", true, {{1, 1560}}, task.size() + 7, "line 3 has a result size below the one before it"},
      {task + "2147483647 9223372036854775807\n", true, {{2147483647, 9223372036854775807LL}}, task.size() + 31, ""},
      // Lines with the answer's checksum, beside lines of the old form in a journal an earlier host began.
      {task + "1 1560 " + hash + "\n", true, {{1, 1560, value}}, task.size() + 24, ""},
      {task + "1 1560\n2 1600 " + hash + "\n3 1600 ffffffffffffffff\n", true,
       {{1, 1560}, {2, 1600, value}, {3, 1600, 0xffffffffffffffffULL}}, task.size() + 55, ""},
      {task + "1 1560 " + hash + "\n2 1600 00c0ffee", true, {{1, 1560, value}}, task.size() + 24, ""},
      {task + "1 1560 " + hash + "\n2 1600 ", true, {{1, 1560, value}}, task.size() + 24, ""},
      {task + "1 1560 00C0FFEE0000BEEF\n", true, {}, task.size(), "line 2 is no entry 'N SIZE HASH': '1 1560 00C0FFEE0000BEEF'"},
      {task + "1 1560 c0ffee0000beef\n", true, {}, task.size(), "line 2 is no entry"},
      {task + "1 1560 " + hash + "0\n", true, {}, task.size(), "line 2 is no entry"},
      {task + "1 1560 " + hash + " \n", true, {}, task.size(), "line 2 is no entry"},
      {task + "1 1560 \n", true, {}, task.size(), "line 2 is no entry"},
      {task + "1 1560  " + hash + "\n", true, {}, task.size(), "line 2 is no entry"},
      {task + "1 1560 0x0ffee0000beef\n", true, {}, task.size(), "line 2 is no entry"},
      {task + "1 1560 " + hash + "\n" + std::string(24, '\0') + "\n", true, {{1, 1560, value}}, task.size() + 24,
       "line 3 is no entry"},
  };
  for (const Case& c : cases) {
    tarq::JournalReplay r = tarq::replay_journal(c.text);
    EXPECT_EQ(r.has_task, c.has_task) << c.text;
    EXPECT_EQ(r.task, c.has_task ? task.substr(0, task.size() - 1) : "") << c.text;
    ASSERT_EQ(r.entries.size(), c.entries.size()) << c.text;
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(r.entries[i].portion, c.entries[i].portion) << c.text;
      EXPECT_EQ(r.entries[i].result_size, c.entries[i].size) << c.text;
      EXPECT_EQ(r.entries[i].checksum, c.entries[i].checksum) << c.text;
    }
    EXPECT_EQ(r.kept_length, c.kept_length) << c.text;
    if (c.damage.empty())
      EXPECT_EQ(r.damage, "") << c.text;
    else
      EXPECT_NE(r.damage.find(c.damage), std::string::npos) << c.text << "\n" << r.damage;
  }
}

TEST(Journal, KeepingTheFirstEntriesEndsTheJournalAfterTheirLines) {
  const std::string task = "0 1 -1 1 0 1 0.5 2\n";
  const std::string lines[] = {"1 120 0000000000000001\n", "2 120\n", "3 300 0000000000000003\n"};
  const std::string text = task + lines[0] + lines[1] + lines[2] + "4 3";
  for (std::size_t count = 0; count <= 4; ++count) {
    tarq::JournalReplay r = tarq::replay_journal(text);
    r.keep_first(count);
    std::size_t kept = std::min<std::size_t>(count, 3);
    ASSERT_EQ(r.entries.size(), kept) << count;
    std::string expected = task;
    for (std::size_t i = 0; i < kept; ++i) expected += lines[i];
    EXPECT_EQ(text.substr(0, r.kept_length), expected) << count;
    EXPECT_EQ(r.result_size(), kept == 0 ? 0 : r.entries.back().result_size) << count;
  }
}

TEST(Journal, WriterStartsResumesAfterATornLineAndAppends) {
  TempDir dir;
  std::string path = dir.path() + "/journal";
  {
    tarq::JournalWriter journal = tarq::JournalWriter::start(path, "0 1 -1 1 0 1 0.5 2");
    journal.append(1, 120, 0x1234abcdULL);
    journal.sync();
  }
  EXPECT_EQ(read_file(path), "0 1 -1 1 0 1 0.5 2\n1 120 000000001234abcd\n");
  write_file(path, read_file(path) + "2 2");  // torn by a crash
  tarq::JournalReplay replay = tarq::replay_journal(read_file(path));
  {
    tarq::JournalWriter journal = tarq::JournalWriter::resume(path, replay.kept_length);
    journal.append(2, 240, 0xfedcba9876543210ULL);
  }
  EXPECT_EQ(read_file(path), "0 1 -1 1 0 1 0.5 2\n1 120 000000001234abcd\n2 240 fedcba9876543210\n");
  replay = tarq::replay_journal(read_file(path));
  ASSERT_EQ(replay.entries.size(), 2u);
  EXPECT_EQ(replay.entries[1].checksum, 0xfedcba9876543210ULL);
  {
    tarq::JournalWriter journal = tarq::JournalWriter::start(path, "another task");
  }
  EXPECT_EQ(read_file(path), "another task\n");
  EXPECT_THROW(tarq::JournalWriter::resume(dir.path() + "/missing", 0), std::runtime_error);
  EXPECT_THROW(tarq::JournalWriter::start(dir.path() + "/no-folder/journal", "t"), std::runtime_error);
}

// A journal written by one build is read by the next: the checksum is XXH3's 64 bits, fixed.
TEST(Journal, AnswerChecksumIsXxh3Of64Bits) {
  EXPECT_EQ(tarq::answer_checksum(""), 0x2d06800538d394c2ULL);
  EXPECT_EQ(tarq::answer_checksum("0 0 0.5\n"), 0xa5ea854329053ac1ULL);
}

}  // namespace
