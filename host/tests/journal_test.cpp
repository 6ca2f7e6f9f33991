// The journal: what a replay makes of a text, what the writer leaves in the
// file, and how much of a result its entries vouch for.
#include "store/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "journaled.h"
#include "posix_faults.h"
#include "process.h"
#include "store/result_check.h"

namespace {

using tarq::test::read_file;
using tarq::test::TempDir;
using tarq::test::write_file;

// What a journal line should be read as. A line of the old form, without a checksum, keeps the
// default nullopt, which is not the same as a checksum of zero.
struct Entry {
  int portion;
  long long size;
  std::optional<std::uint64_t> checksum = std::nullopt;
  bool verified = false;
};

TEST(Journal, ReplayKeepsWholeLinesAndDropsATornOne) {
  struct Case {
    std::string text;
    bool has_task;
    std::vector<Entry> entries;
    // Where the last good line ends, counted from the start of the text; a resume cuts the file to
    // this length.
    std::size_t kept_length;
    std::string damage;  // a part of it, or "" for none
  };
  const std::string task = "-1 1 -1 1 0 1 0.05 8\n";
  const std::string hash = "00c0ffee0000beef";
  const std::uint64_t value = 0x00c0ffee0000beefULL;
  // Two kinds of bad ending are kept apart. A last line without its newline is a torn write and is
  // dropped without damage, even if it looks complete. A whole line that does not parse is damage,
  // and reading ends there though good lines may follow. Lengths add up by line: "1 1560\n" is 7
  // bytes, with a checksum 24, marked verified 26, and the result line is 21. A size may equal the
  // one before it, as an empty answer adds nothing, but may not be smaller.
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
      // The result line, which journals of earlier hosts lack, is read only as the second line.
      {task + "result /r/result.dat\n1 1560 " + hash + "\n", true, {{1, 1560, value}}, task.size() + 45, ""},
      // Behind a result line every entry has its checksum: one without it is damage, not trusted by its size.
      {task + "result /r/result.dat\n1 1560\n", true, {}, task.size() + 21,
       "line 3 has no checksum, which every entry after a result line has: '1 1560'"},
      {task + "result /r/result.dat\n1 1560 " + hash + "\n2 1600\n", true, {{1, 1560, value}}, task.size() + 45,
       "line 4 has no checksum"},
      {task + "result \n1 1560\n", true, {}, task.size() + 8, "line 3 has no checksum"},
      {task + "result /r/result.dat", true, {}, task.size(), ""},
      {task + "1 1560\nresult /r/result.dat\n", true, {{1, 1560}}, task.size() + 7, "line 3 is no entry"},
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
      // An answer two slots gave alike is marked.
      {task + "1 1560 " + hash + " v\n2 1600 " + hash + "\n", true, {{1, 1560, value, true}, {2, 1600, value}},
       task.size() + 50, ""},
      {task + "1 1560 " + hash + " v \n", true, {}, task.size(), "line 2 is no entry"},
      {task + "1 1560 " + hash + " x\n", true, {}, task.size(), "line 2 is no entry"},
      {task + "1 1560 " + hash + "v\n", true, {}, task.size(), "line 2 is no entry"},
      {task + "1 1560 v\n", true, {}, task.size(), "line 2 is no entry"},
      {task + "1 1560 " + hash + "\n" + std::string(24, '\0') + "\n", true, {{1, 1560, value}}, task.size() + 24,
       "line 3 is no entry"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    tarq::JournalReplay r = tarq::replay_journal(c.text);
    // The same read from a file, in blocks.
    write_file(dir.path() + "/journal", c.text);
    std::vector<tarq::JournalEntry> from_file = tarq::test::journaled_entries(dir.path() + "/journal");
    // Stops the test on a different count, since the loop below indexes both lists by the same i.
    ASSERT_EQ(from_file.size(), r.entries.size()) << c.text;
    for (std::size_t i = 0; i < r.entries.size(); ++i) EXPECT_EQ(from_file[i].line_end, r.entries[i].line_end) << c.text;
    EXPECT_EQ(r.has_task, c.has_task) << c.text;
    // The task is given without its newline, though kept_length counts that byte.
    EXPECT_EQ(r.task, c.has_task ? task.substr(0, task.size() - 1) : "") << c.text;
    ASSERT_EQ(r.entries.size(), c.entries.size()) << c.text;
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(r.entries[i].portion, c.entries[i].portion) << c.text;
      EXPECT_EQ(r.entries[i].result_size, c.entries[i].size) << c.text;
      EXPECT_EQ(r.entries[i].checksum, c.entries[i].checksum) << c.text;
      EXPECT_EQ(r.entries[i].verified, c.entries[i].verified) << c.text;
    }
    EXPECT_EQ(r.kept_length, c.kept_length) << c.text;
    // True when a whole result line follows the task directly. One that is torn, or that comes
    // after an entry, names no result file.
    bool names_result = c.text.find(task + "result /r/result.dat\n") == 0;
    EXPECT_EQ(r.result_file, names_result ? "/r/result.dat" : "") << c.text;
    if (c.damage.empty())
      EXPECT_EQ(r.damage, "") << c.text;
    else
      EXPECT_NE(r.damage.find(c.damage), std::string::npos) << c.text << "\n" << r.damage;
  }
}

// A resume that keeps only the first entries cuts the journal where the last of them ends.
TEST(Journal, EachEntryEndsWhereItsLineEnds) {
  const std::string task = "0 1 -1 1 0 1 0.5 2\n";
  const std::string lines[] = {"1 120 0000000000000001\n", "2 120\n", "3 300 0000000000000003\n"};
  // The text ends in a torn fourth entry, which must move neither the entry ends nor the kept
  // length.
  const std::string text = task + lines[0] + lines[1] + lines[2] + "4 3";
  tarq::JournalReplay r = tarq::replay_journal(text);
  ASSERT_EQ(r.entries.size(), 3u);
  // Without a result line the header is the task line alone.
  EXPECT_EQ(r.header_length, task.size());
  std::string expected = task;
  for (std::size_t i = 0; i < 3; ++i) {
    expected += lines[i];
    // The text cut at an entry's line_end must be the task and the lines up to and including that
    // entry, newline included, so that appending there starts a fresh line.
    EXPECT_EQ(text.substr(0, r.entries[i].line_end), expected) << i;
  }
  EXPECT_EQ(r.kept_length, r.entries.back().line_end);
}

// Lines cross the blocks a file is read in anywhere: the file gives what the text gives.
TEST(Journal, AJournalFileOfManyBlocksReadsAsItsText) {
  std::string text = "0 1 0 1 0 1 0.0025 1\nresult /r/result.dat\n";
  // Mixes line lengths and both forms, plain and verified, so block borders fall at different
  // places within lines. A number divisible by 3 gets the first checksum, one divisible by 5 but
  // not by 3 the "v" mark. The result line at the top means an entry without a checksum would be
  // damage.
  for (int n = 1; n <= 300000; ++n)
    text += std::to_string(n) + " " + std::to_string(n * 7) +
            (n % 3 == 0 ? " 0123456789abcdef" : n % 5 == 0 ? " 00000000000000ff v" : " 00000000000000ff") + "\n";
  text += "300001 2";  // torn
  TempDir dir;
  write_file(dir.path() + "/journal", text);
  tarq::JournalReplay whole = tarq::replay_journal(text);
  ASSERT_EQ(whole.damage, "");
  ASSERT_EQ(whole.entries.size(), 300000u);
  std::vector<tarq::JournalEntry> read = tarq::test::journaled_entries(dir.path() + "/journal");
  ASSERT_EQ(read.size(), whole.entries.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    const tarq::JournalEntry &a = read[i], &b = whole.entries[i];
    // Asserted as one condition, so the first entry that differs ends the test instead of printing
    // up to 300000 failures.
    ASSERT_TRUE(a.portion == b.portion && a.result_size == b.result_size && a.checksum == b.checksum &&
                a.verified == b.verified && a.line_end == b.line_end)
        << "entry " << i;
  }
  // Damage far into the file is found at its line.
  write_file(dir.path() + "/journal", text.substr(0, whole.entries[199999].line_end) + "x\n");
  // The reader takes ownership of the descriptor; the path goes along as a separate argument.
  tarq::Fd fd(::open((dir.path() + "/journal").c_str(), O_RDONLY | O_CLOEXEC));
  tarq::JournalReader reader(std::move(fd), dir.path() + "/journal");
  EXPECT_EQ(reader.result_file(), "/r/result.dat");
  tarq::JournalEntry e{};
  // next() gives false both at the end and at damage, so damage() has to be asked afterwards to
  // tell the two apart.
  while (reader.next(e)) {
  }
  EXPECT_EQ(reader.entries(), 200000);
  EXPECT_EQ(reader.damage(), "line 200003 is no entry 'N SIZE HASH': 'x'");
  EXPECT_EQ(reader.kept_length(), whole.entries[199999].line_end);
}

// A line longer than a block is no entry: named by its start, or dropped
// when torn at the end, the file reading as its text does.
TEST(Journal, ALineLongerThanABlockIsNamedOrDroppedAsInTheText) {
  const std::string head = "0 1 0 1 0 1 0.0025 1\n1 10\n";
  // Three megabytes of digits after a well-formed start, so the line looks like an entry until its
  // size is found to be too long.
  const std::string long_line = "2 20 " + std::string(3 << 20, '7');
  struct Case {
    const char* name;
    std::string text;
    std::string damage;
  };
  // The message quotes just the first 60 characters of the line, so damage of megabytes does not
  // end up whole in an error text.
  const Case cases[] = {
      {"followed by entries", head + long_line + "\n3 30\n", "line 3 is no entry 'N SIZE HASH': '" + long_line.substr(0, 60) + "'"},
      {"torn at the end", head + long_line, ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    write_file(dir.path() + "/journal", c.text);
    tarq::JournalReader reader(tarq::Fd(::open((dir.path() + "/journal").c_str(), O_RDONLY | O_CLOEXEC)),
                               dir.path() + "/journal");
    tarq::JournalEntry e{};
    while (reader.next(e)) {
    }
    tarq::JournalReplay replay = tarq::replay_journal(c.text);
    // Just the entry ahead of the long line counts. The "3 30" behind it is well formed, but
    // nothing after damage is read.
    EXPECT_EQ(reader.entries(), 1) << c.name;
    EXPECT_EQ(reader.damage(), c.damage) << c.name;
    EXPECT_EQ(replay.damage, c.damage) << c.name;
    EXPECT_EQ(reader.kept_length(), head.size()) << c.name;
  }
}

TEST(Journal, AStopAskedEndsALongReplayEarly) {
  // Has to be large enough that a replay looks for a stop at least twice, or the case that stops
  // at the third look could not occur.
  constexpr int kEntries = 300000;
  std::string text = "0 1 0 1 0 1 0.0025 1\n";
  for (int n = 1; n <= kEntries; ++n) text += std::to_string(n) + " " + std::to_string(n) + "\n";
  struct Case {
    const char* name;
    int yes_at_look;  // the look at which stop_asked first says yes; 0: never
    bool stopped;
  };
  const Case cases[] = {{"never asked to stop", 0, false}, {"asked at the first look", 1, true}, {"asked at the third", 3, true}};
  for (const Case& c : cases) {
    int looks = 0;
    // Says yes at one look and no at later ones, so the replay must heed the first yes. With
    // yes_at_look 0 the comparison never holds, since looks is raised to 1 before it is compared.
    tarq::JournalReplay r = tarq::replay_journal(text, [&] { return ++looks == c.yes_at_look; });
    EXPECT_EQ(r.stopped, c.stopped) << c.name;
    EXPECT_GE(looks, c.stopped ? c.yes_at_look : 2) << c.name << ": a long replay looks more than once";
    // A stopped replay returns the part it has read, so a caller must look at stopped before
    // taking the entries for the whole journal.
    if (c.stopped)
      EXPECT_LT(r.entries.size(), static_cast<std::size_t>(kEntries)) << c.name;
    else
      EXPECT_EQ(r.entries.size(), static_cast<std::size_t>(kEntries)) << c.name;
  }
}

TEST(Journal, WriterStartsResumesAfterATornLineAndAppends) {
  TempDir dir;
  std::string path = dir.path() + "/journal";
  {
    // The inner scope closes the writer before the file is read back.
    tarq::JournalWriter journal = tarq::JournalWriter::start(path, "0 1 -1 1 0 1 0.5 2", "/r/result.dat");
    // The checksum is written as 16 lowercase hex digits, padded with zeros: 0x1234abcd becomes
    // 000000001234abcd. The replay takes no shorter form.
    journal.append(1, 120, 0x1234abcdULL, false);
    journal.sync();
  }
  EXPECT_EQ(read_file(path), "0 1 -1 1 0 1 0.5 2\nresult /r/result.dat\n1 120 000000001234abcd\n");
  write_file(path, read_file(path) + "2 2");  // torn by a crash
  tarq::JournalReplay replay = tarq::replay_journal(read_file(path));
  {
    // Resuming at the kept length cuts off the torn "2 2". Appending straight after it would give
    // "2 22 240 ...", a line that is no entry.
    tarq::JournalWriter journal = tarq::JournalWriter::resume(path, replay.kept_length);
    journal.append(2, 240, 0xfedcba9876543210ULL, true);
  }
  EXPECT_EQ(read_file(path), "0 1 -1 1 0 1 0.5 2\nresult /r/result.dat\n1 120 000000001234abcd\n2 240 fedcba9876543210 v\n");
  replay = tarq::replay_journal(read_file(path));
  ASSERT_EQ(replay.entries.size(), 2u);
  EXPECT_EQ(replay.entries[1].checksum, 0xfedcba9876543210ULL);
  EXPECT_TRUE(replay.entries[1].verified);
  // Cut back to no entry at all, the journal keeps its task and result lines.
  EXPECT_EQ(replay.header_length, std::string("0 1 -1 1 0 1 0.5 2\nresult /r/result.dat\n").size());
  {
    // Starting on a path that already holds a journal replaces its whole content; keeping the old
    // entries takes resume.
    tarq::JournalWriter journal = tarq::JournalWriter::start(path, "another task", "/r/result.dat");
  }
  EXPECT_EQ(read_file(path), "another task\nresult /r/result.dat\n");
  // Resume opens an existing journal and does not create one, and start does not create missing
  // folders. Both report it by throwing.
  EXPECT_THROW(tarq::JournalWriter::resume(dir.path() + "/missing", 0), std::runtime_error);
  EXPECT_THROW(tarq::JournalWriter::start(dir.path() + "/no-folder/journal", "t", "r"), std::runtime_error);
  // Never written through a link planted at the journal's name.
  write_file(dir.path() + "/victim", "precious");
  std::filesystem::create_symlink(dir.path() + "/victim", dir.path() + "/linked");
  EXPECT_THROW(tarq::JournalWriter::start(dir.path() + "/linked", "t", "r"), std::runtime_error);
  // The throw alone would not show that the link's target was left alone, as opening it could
  // already have emptied it.
  EXPECT_EQ(read_file(dir.path() + "/victim"), "precious");
}

// Writes that a signal interrupts or that take only part of a line leave
// the same journal; a full disk is named with the journal's path, and the
// lines written before it stay whole.
TEST(Journal, WritesGoOnThroughSignalsAndShortCountsAndAFullDiskIsNamed) {
  const std::string expected = "0 1 -1 1 0 1 0.5 2\nresult /r/result.dat\n1 120 000000001234abcd\n2 240 fedcba9876543210 v\n";
  // The setters are plain function pointers, which lambdas without captures convert to.
  struct Case {
    const char* faults;
    void (*set)(tarq::test::PosixFaults&);
  } cases[] = {
      {"every write interrupted first", [](tarq::test::PosixFaults& f) { f.interrupt_writes(); }},
      {"a byte a write", [](tarq::test::PosixFaults& f) { f.shorten_writes(1); }},
      {"both", [](tarq::test::PosixFaults& f) {
         f.interrupt_writes();
         f.shorten_writes(3);
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.path() + "/journal";
    {
      // Declared before the writer, so it is destroyed after it and the faults last for the
      // writer's whole life, its closing included.
      tarq::test::PosixFaults faults;
      c.set(faults);
      tarq::JournalWriter journal = tarq::JournalWriter::start(path, "0 1 -1 1 0 1 0.5 2", "/r/result.dat");
      journal.append(1, 120, 0x1234abcdULL, false);
      journal.append(2, 240, 0xfedcba9876543210ULL, true);
      // The start and the two appends need at least one write apiece. A lower count would mean the
      // writes bypass the faults and the case proves nothing.
      EXPECT_GE(faults.writes(), 3) << c.faults;
    }
    EXPECT_EQ(read_file(path), expected) << c.faults;
  }

  TempDir dir;
  std::string path = dir.path() + "/journal";
  tarq::test::PosixFaults faults;
  tarq::JournalWriter journal = tarq::JournalWriter::start(path, "0 1 -1 1 0 1 0.5 2", "/r/result.dat");
  journal.append(1, 120, 0x1234abcdULL, false);
  // Set after the first append, so that the header and one entry are already in the file when the
  // disk fills up.
  faults.fail_writes(ENOSPC);
  try {
    journal.append(2, 240, 0xfedcba9876543210ULL, true);
    ADD_FAILURE() << "a write to a full disk passed";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot write the journal " + path + ": No space left on device");
  }
  // A failed sync has to throw: returning quietly would let a caller believe its entries had
  // reached the disk.
  faults.fail_syncs(EIO);
  EXPECT_THROW(journal.sync(), std::runtime_error);
  tarq::JournalReplay replay = tarq::replay_journal(read_file(path));
  // The entry whose write failed has left nothing that reads as an entry or as damage; the one
  // before it is still there.
  ASSERT_EQ(replay.entries.size(), 1u);
  EXPECT_TRUE(replay.damage.empty()) << replay.damage;
}

// A journal written by one build is read by the next: the checksum is XXH3's 64 bits, fixed.
TEST(Journal, AnswerChecksumIsXxh3Of64Bits) {
  // Fixed values, not computed by the code under test: if the function changed, a check of older
  // journals would find their answers altered though no byte of the results had.
  EXPECT_EQ(tarq::answer_checksum(""), 0x2d06800538d394c2ULL);
  EXPECT_EQ(tarq::answer_checksum("0 0 0.5\n"), 0xa5ea854329053ac1ULL);
}

// A reader of text handing out at most step bytes a call, as a file's reads may end anywhere.
tarq::ResultReader reader_of(const std::string& text, std::size_t step) {
  // The position is shared, because std::function copies its target when it is copied, and a copy
  // with its own position would begin the text again. The text is captured by value, so the reader
  // outlives the caller's string.
  auto at = std::make_shared<std::size_t>(0);
  return [text, step, at](char* buffer, std::size_t capacity) {
    // At the end of the text this is 0, which tells the caller that nothing is left.
    std::size_t n = std::min({step, capacity, text.size() - *at});
    std::copy_n(text.data() + *at, n, buffer);
    *at += n;
    return n;
  };
}

TEST(ResultCheck, EntriesAreIntactUpToTheFirstWhoseAnswerIsNotInTheResult) {
  const std::string answers[] = {"0 0 0.5\n0 1 0.25\n", "", "1 0 0.125\n", "1 1 0.75\n1 1 0.875\n"};
  std::vector<tarq::JournalEntry> entries;
  std::string whole;
  for (const std::string& a : answers) {
    whole += a;
    // The size is the running total after this answer, not the answer's own length: the four
    // entries end at 17, 17, 27 and 46. The second answer is empty, so its entry ends where the
    // first one does.
    entries.push_back({static_cast<int>(entries.size()) + 1, static_cast<long long>(whole.size()), tarq::answer_checksum(a)});
  }
  std::size_t end_of[5] = {0};  // where answer i ends, end_of[0] for "before the first"
  for (std::size_t i = 0; i < 4; ++i) end_of[i + 1] = static_cast<std::size_t>(entries[i].result_size);
  std::vector<tarq::JournalEntry> old_form = entries;
  for (tarq::JournalEntry& e : old_form) e.checksum.reset();
  // A journal begun in the old form and continued with checksums: its first two entries can be
  // checked by size alone, the last two by content.
  std::vector<tarq::JournalEntry> old_then_new = entries;
  old_then_new[0].checksum.reset();
  old_then_new[1].checksum.reset();

  std::string zeroed_tail = whole;
  // The length stays 46, so the sizes still fit. The 12 zeroed bytes lie within the fourth answer,
  // which is 19 bytes long, and just its checksum can tell.
  std::fill(zeroed_tail.end() - 12, zeroed_tail.end(), '\0');
  std::string changed_first = whole;
  changed_first[3] = '7';
  std::string changed_third = whole;
  changed_third[end_of[2] + 1] = '9';

  struct Case {
    const char* name;
    const std::vector<tarq::JournalEntry>& entries;
    std::string result;
    std::size_t intact;
  };
  // The count ends at the first entry that fails, whatever follows: a byte changed in the first
  // answer gives 0 though the other three are whole. Entries without checksums need just enough
  // bytes: cut to 28, the result covers the ends at 17, 17 and 27 but not 46, so 3 are intact.
  const Case cases[] = {
      {"all there", entries, whole, 4},
      {"a tail not journaled", entries, whole + "2 2 0.5\n", 4},
      {"nothing", entries, "", 0},
      {"cut inside the first answer", entries, whole.substr(0, 5), 0},
      {"cut at the end of the first answer: the empty second is there too", entries, whole.substr(0, end_of[1]), 2},
      {"cut inside the third answer", entries, whole.substr(0, end_of[2] + 4), 2},
      {"cut at the end of the third answer", entries, whole.substr(0, end_of[3]), 3},
      {"one byte short", entries, whole.substr(0, whole.size() - 1), 3},
      {"zeros over the tail", entries, zeroed_tail, 3},
      {"a byte changed in the first answer", entries, changed_first, 0},
      {"a byte changed in the third answer", entries, changed_third, 2},
      {"old lines trust the bytes they reach", old_form, changed_first, 4},
      {"old lines trust no bytes that are not there", old_form, whole.substr(0, end_of[3] + 1), 3},
      {"old lines, then lines with checksums", old_then_new, changed_third, 2},
      {"old lines, then lines with checksums, all there", old_then_new, whole, 4},
  };
  for (const Case& c : cases)
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
      EXPECT_EQ(tarq::intact_entries(c.entries, reader_of(c.result, step)), c.intact) << c.name << ", " << step << " bytes a read";
    }
  // With no entries nothing is vouched for, whatever the result holds.
  EXPECT_EQ(tarq::intact_entries({}, reader_of("anything", 8)), 0u);
}

// How many of entries a check of the result file at path finds intact; nothing when it was stopped.
std::optional<std::size_t> intact_in_file(const std::vector<tarq::JournalEntry>& entries, const std::string& path,
                                          const std::function<bool()>& stop_asked = {}) {
  // One check object serves the entries in journal order, and the count ends at the first it does
  // not find intact.
  tarq::ResultCheck check(path, stop_asked);
  std::size_t intact = 0;
  while (intact < entries.size() && check.intact(entries[intact])) ++intact;
  // Asked before the count is returned: intact() may have said no because of the stop, and the
  // count would then pass for a finding about the file.
  if (check.stopped()) return std::nullopt;
  return intact;
}

TEST(ResultCheck, TheFileIsReadWhereItIsAndRefusedWhereItIsNoRegularFile) {
  TempDir dir;
  const std::string answer = "0 0 0.5\n";
  // Running totals again: the first answer is empty and ends at 0, the second is 8 bytes and ends
  // at 8.
  const std::vector<tarq::JournalEntry> entries = {{1, 0, tarq::answer_checksum("")},
                                                   {2, 8, tarq::answer_checksum(answer)}};
  std::string result = dir.path() + "/result.dat";
  // A missing file is read as an empty result instead of throwing, so the entry that ends at byte
  // 0 is still intact.
  EXPECT_EQ(intact_in_file(entries, result), 1u) << "a missing result holds the empty answer only";
  write_file(result, answer);
  EXPECT_EQ(intact_in_file(entries, result), 2u);
  std::string link = dir.path() + "/link.dat";
  ASSERT_EQ(symlink(result.c_str(), link.c_str()), 0);
  // The link is refused although it points to a good result that was accepted just above.
  EXPECT_THROW(intact_in_file(entries, link), std::runtime_error);
  EXPECT_THROW(intact_in_file(entries, dir.path()), std::runtime_error);
  EXPECT_EQ(intact_in_file(entries, result, [] { return true; }), std::nullopt) << "a stop asked";
  // Having a stop function that says no must not change the count.
  EXPECT_EQ(intact_in_file(entries, result, [] { return false; }), 2u);
}

// A result of many megabytes, checked on several threads: the fault named
// is the first in the journal's order, wherever the others lie.
TEST(ResultCheck, TheMismatchNamedIsTheFirstInTheJournalsOrder) {
  TempDir dir;
  const std::string journal = dir.path() + "/journal", result = dir.path() + "/result.dat";
  std::string bytes;
  std::vector<tarq::JournalLine> lines;
  for (int n = 1; n <= 3000; ++n) {
    // Answers of every size to 24 kB, empty ones among them: about 29 MB in all.
    std::string answer((n * 7919) % 24000 * (n % 5 != 0), static_cast<char>('a' + n % 26));
    bytes += answer;
    lines.push_back({n, static_cast<long long>(bytes.size()), tarq::answer_checksum(answer), false});
  }
  {
    tarq::JournalWriter writer = tarq::JournalWriter::start(journal, "0 1 0 1 0 1 0.5 2", result);
    // Appends the 3000 lines in one call; the scope then closes the journal before it is checked.
    writer.append(lines);
  }
  // Entries are numbered from 1 here, as in the messages, while the vector starts at 0.
  auto ending = [&](int entry) { return lines[static_cast<std::size_t>(entry - 1)].result_size; };
  // Portion and entry number are the same in this journal, because portion n was appended as the
  // nth line.
  auto named = [&](int entry) {
    return "the answer of portion " + std::to_string(entry) + " (entry " + std::to_string(entry) +
           " of its journal, ending at byte " + std::to_string(ending(entry)) + ") is not as journaled";
  };
  write_file(result, bytes);
  // An empty text means that the result and its journal agree.
  EXPECT_EQ(tarq::result_mismatch(journal, result), "");
  struct Case {
    std::vector<int> changed;  // entries whose last byte is changed
    int named;
  };
  // The changes are listed out of order: with 2998, 1501 and 7 changed, entry 7 must be named,
  // even if a thread working further on finds its mismatch sooner.
  for (const Case& c : std::vector<Case>{{{2999}, 2999}, {{2}, 2}, {{2998, 1501, 7}, 7}, {{2990, 1201}, 1201}}) {
    std::string changed = bytes;
    // Flipping one bit keeps the length, so the sizes still fit and the checksum has to find it.
    for (int entry : c.changed) changed[static_cast<std::size_t>(ending(entry) - 1)] ^= 1;
    write_file(result, changed);
    EXPECT_EQ(tarq::result_mismatch(journal, result), named(c.named));
  }
  // One byte short of where entry 2001 ends: the entries before it are whole, and it is the first
  // whose answer is cut.
  write_file(result, bytes.substr(0, static_cast<std::size_t>(ending(2001) - 1)));
  EXPECT_EQ(tarq::result_mismatch(journal, result), named(2001)) << "the result ends inside an answer";
  // Bytes past the last entry are a mismatch here, with both lengths in the message, whereas
  // intact_entries accepts such a tail and counts the entries before it.
  write_file(result, bytes + "x");
  EXPECT_EQ(tarq::result_mismatch(journal, result),
            "it holds " + std::to_string(bytes.size() + 1) + " bytes where its journal's answers end at " +
                std::to_string(bytes.size()));
}

}  // namespace
