// The journal: what a replay makes of a text, and what the writer leaves in the file.
#include "journal.h"

#include <gtest/gtest.h>

#include <filesystem>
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
  const Case cases[] = {
      {"", false, {}, 0, ""},
      {"-1 1 -1 1 0 1 0.05", false, {}, 0, ""},  // torn while the task was written
      {task, true, {}, task.size(), ""},
      {task + "1 1560\n2 1560\n40 3100\n", true, {{1, 1560}, {2, 1560}, {40, 3100}}, task.size() + 22, ""},
      {task + "1 1560\n2 15", true, {{1, 1560}}, task.size() + 7, ""},
      {task + "1 1560\n2", true, {{1, 1560}}, task.size() + 7, ""},
      {task + "1 1560\n\n2 1600\n", true, {{1, 1560}}, task.size() + 7, "line 3 is no entry 'N SIZE': ''"},
      {task + "1 1560\nrubbish\n", true, {{1, 1560}}, task.size() + 7, "line 3 is no entry 'N SIZE': 'rubbish'"},
      {task + "1  1560\n", true, {}, task.size(), "line 2 is no entry"},
      {task + "+1 1560\n", true, {}, task.size(), "line 2 is no entry"},
      {task + "0 1560\n", true, {}, task.size(), "line 2 is no entry"},
      {task + "2147483648 10\n", true, {}, task.size(), "line 2 is no entry"},
      {task + "1 99999999999999999999\n", true, {}, task.size(), "line 2 is no entry"},
      {task + "1 1560\n2 100\n", true, {{1, 1560}}, task.size() + 7, "line 3 has a result size below the one before it"},
      {task + "2147483647 9223372036854775807\n", true, {{2147483647, 9223372036854775807LL}}, task.size() + 31, ""},
      // The result line, which journals of earlier hosts lack, is read only as the second line.
      {task + "result /r/result.dat\n1 1560\n", true, {{1, 1560}}, task.size() + 28, ""},
      {task + "result /r/result.dat", true, {}, task.size(), ""},
      {task + "1 1560\nresult /r/result.dat\n", true, {{1, 1560}}, task.size() + 7, "line 3 is no entry"},
  };
  for (const Case& c : cases) {
    tarq::JournalReplay r = tarq::replay_journal(c.text);
    EXPECT_EQ(r.has_task, c.has_task) << c.text;
    EXPECT_EQ(r.task, c.has_task ? task.substr(0, task.size() - 1) : "") << c.text;
    ASSERT_EQ(r.entries.size(), c.entries.size()) << c.text;
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(r.entries[i].portion, c.entries[i].portion) << c.text;
      EXPECT_EQ(r.entries[i].result_size, c.entries[i].size) << c.text;
    }
    EXPECT_EQ(r.kept_length, c.kept_length) << c.text;
    bool names_result = c.text.find(task + "result /r/result.dat\n") == 0;
    EXPECT_EQ(r.result_file, names_result ? "/r/result.dat" : "") << c.text;
    if (c.damage.empty())
      EXPECT_EQ(r.damage, "") << c.text;
    else
      EXPECT_NE(r.damage.find(c.damage), std::string::npos) << c.text << "\n" << r.damage;
  }
}

TEST(Journal, WriterStartsResumesAfterATornLineAndAppends) {
  TempDir dir;
  std::string path = dir.path() + "/journal";
  {
    tarq::JournalWriter journal = tarq::JournalWriter::start(path, "0 1 -1 1 0 1 0.5 2", "/r/result.dat");
    journal.append(1, 120);
  }
  EXPECT_EQ(read_file(path), "0 1 -1 1 0 1 0.5 2\nresult /r/result.dat\n1 120\n");
  write_file(path, read_file(path) + "2 2");  // torn by a crash
  tarq::JournalReplay replay = tarq::replay_journal(read_file(path));
  {
    tarq::JournalWriter journal = tarq::JournalWriter::resume(path, replay.kept_length);
    journal.append(2, 240);
  }
  EXPECT_EQ(read_file(path), "0 1 -1 1 0 1 0.5 2\nresult /r/result.dat\n1 120\n2 240\n");
  {
    tarq::JournalWriter journal = tarq::JournalWriter::start(path, "another task", "/r/result.dat");
  }
  EXPECT_EQ(read_file(path), "another task\nresult /r/result.dat\n");
  EXPECT_THROW(tarq::JournalWriter::resume(dir.path() + "/missing", 0), std::runtime_error);
  EXPECT_THROW(tarq::JournalWriter::start(dir.path() + "/no-folder/journal", "t", "r"), std::runtime_error);
  // Never written through a link planted at the journal's name.
  write_file(dir.path() + "/victim", "precious");
  std::filesystem::create_symlink(dir.path() + "/victim", dir.path() + "/linked");
  EXPECT_THROW(tarq::JournalWriter::start(dir.path() + "/linked", "t", "r"), std::runtime_error);
  EXPECT_EQ(read_file(dir.path() + "/victim"), "precious");
}

}  // namespace
