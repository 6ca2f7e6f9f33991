// tarq-host export: a finished result read through its journal, written as
// NetCDF, NumPy and CSV, and read back by the clients a user has.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using namespace tarq::test;

// Makes results with real runs or with recorded answers, exports them through the program, and
// reads the files back with ncdump, Python or plain text comparison. A run named r keeps its
// journal in r/host and its result in r/tasks/tarq; export is given the result and must find the
// journal that vouches for it. The refusal tests damage one of the two, or choose a bad target,
// and check that nothing on disk has changed. Tests that need clients not installed here are
// skipped with the reason.
const char kPython[] = "/usr/bin/python3";

// Why the clients cannot be run here, or "" when they can.
std::string clients_missing() {
  if (run_process({"/bin/sh", "-c", "test -x /usr/bin/ncdump"}).exit_code != 0)
    return "/usr/bin/ncdump is not installed (Debian: netcdf-bin)";
  // Imports all three in the interpreter the tests use, since a package installed for another
  // Python would not help.
  if (run_process({kPython, "-c", "import xarray, netCDF4, numpy"}).exit_code != 0)
    return std::string(kPython) + " lacks xarray, netCDF4 or numpy (Debian: python3-xarray python3-netcdf4 python3-numpy)";
  return "";
}

// Sorted, because a folder is listed in no fixed order and the tests compare whole lists. Folders
// inside are named but not entered.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class Export : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  // Runs task in the folder `name`; returns its result's path.
  std::string run(const std::string& task, const std::string& name) {
    // EXPECT and not ASSERT, which only works in functions that return nothing; the path is
    // returned even after a failed run.
    ProcessResult r = tarq_host({"run", task, "--workdir", path(name + "/host")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return path(name + "/tasks/tarq/result.dat");
  }
  TempDir dir_;
};

TEST_F(Export, RealClientsReadTheGridAndTheTablesAsTheTextHoldsThem) {
  if (std::string missing = clients_missing(); !missing.empty()) GTEST_SKIP() << missing;
  for (const char* task : {tarq::test::kSmallTask, tarq::test::kLargerTask, "-3 3 -6 6 0 1 0.01 50"}) {
    // A folder name without the spaces of the task: its length and the character code of its
    // second character. "-3 3 -6 6 0 1 0.01 50" has 21 characters and a '3' (code 51) in second
    // place, which gives "21-51".
    std::string name = std::to_string(std::string(task).size()) + "-" + std::to_string(task[1]);
    std::string result = run(task, name);
    for (const char* format : {"nc", "npy", "csv"}) {
      ProcessResult r = tarq_host({"export", result, "-o", path(name + "/roots." + format)});
      ASSERT_EQ(r.exit_code, 0) << task << " " << format << ": " << r.err;
      EXPECT_NE(r.out.find("export: " + path(name + "/roots." + format) + "\n"), std::string::npos) << r.out;
    }
    // -h prints the header alone; -s adds the special attributes that describe storage, without
    // which _DeflateLevel, _ChunkSizes and _Shuffle below would not be shown.
    ProcessResult header = run_process({"/usr/bin/ncdump", "-hs", path(name + "/roots.nc")});
    ASSERT_EQ(header.exit_code, 0) << header.err;
    // Values that depend on the task or the build, such as the number of roots, are looked for by
    // name only; the script below compares the data.
    for (const std::string& shown :
         {std::string(":Conventions = \"CF-1.8\""), ":task = \"" + std::string(task) + "\"", std::string(":function = \"F(x, y, z) = z - exp"),
          std::string(":distinct_roots = "), std::string(":tarq_version = "), std::string(":cubesize = "),
          std::string(":step = "), std::string("double z(y, x)"), std::string("z:_FillValue = "),
          std::string("x:units = \"1\""), std::string("y:axis = \"Y\""), std::string("z:_DeflateLevel = 1"),
          std::string("z:_ChunkSizes = "), std::string("z:_Shuffle = \"true\"")})
      EXPECT_NE(header.out.find(shown), std::string::npos) << shown << " is not in\n" << header.out;
    ProcessResult check = run_process({kPython, std::string(TARQ_HOST_TESTS_DIR) + "/check_export.py", result,
                                       path(name + "/roots.nc"), path(name + "/roots.npy"), path(name + "/roots.csv"),
                                       path(name + "/roots.json"), task});
    EXPECT_EQ(check.exit_code, 0) << task << ": " << check.out << check.err;
    // rfind with position 0 asks whether the text begins with "ok ", so a script that ends early
    // with status 0 and prints nothing does not pass.
    EXPECT_EQ(check.out.rfind("ok ", 0), 0u) << check.out;
  }
}

// Hand-made answers recorded as a run records them: a root on the face the
// two portions of the small task share, y = 0, differs in its last digit,
// and a column holds two roots.
TEST_F(Export, KeepsTheCopyOfTheCubeWhereTheColumnBeginsAndEveryRootOfAColumn) {
  struct Case {
    std::string first, second;  // the answers of portions 1 and 2
    std::string kept;           // the CSV's row for the column (0.5, 0)
  };
  std::string one = tarq::test::small_task_portion_roots(1), two = tarq::test::small_task_portion_roots(2);
  // Swaps the 14 characters of the root for a text of the same length with a 2 at the end. The
  // answer is taken by value, so one and two stay as they were; if the root were missing, replace
  // would throw.
  auto changed = [](std::string answer) { return answer.replace(answer.find("0.5 0 0.778801"), 14, "0.5 0 0.778802"); };
  // Both cases expect the copy of portion 2, whose cube begins at y = 0: with portion 1 changed
  // the untouched 0.778801 is kept, with portion 2 changed its 0.778802 is. Keeping the first line
  // read, or the smaller z, would fail one of them.
  const Case cases[] = {
      {changed(one), two, "0.5,0,0.778801\n"},
      {one, changed(two), "0.5,0,0.778802\n"},
  };
  for (const Case& c : cases) {
    fs::remove_all(path("hand"));
    fs::create_directories(path("hand/answers"));
    write_file(path("hand/answers/1"), c.first);
    // Adds a second root to the column (0.5, 0.5), which already has one at 0.112234.
    write_file(path("hand/answers/2"), c.second + "0.5 0.5 0.2\n");
    ProcessResult recorded = tarq_host({"record", tarq::test::kSmallTask, path("hand/answers/1"), path("hand/answers/2"),
                                        "--workdir", path("hand/host")});
    ASSERT_EQ(recorded.exit_code, 0) << recorded.err;
    ProcessResult r = tarq_host({"export", path("hand/tasks/tarq/result.dat"), "-o", path("hand/roots.csv")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string csv = read_file(path("hand/roots.csv"));
    EXPECT_NE(csv.find("\n" + c.kept), std::string::npos) << csv;
    std::size_t copies = 0;
    // Searches for the digits that both spellings share, so a copy left over in either form makes
    // the count 2.
    for (std::size_t at = csv.find(",0.7788"); at != std::string::npos; at = csv.find(",0.7788", at + 1)) ++copies;
    EXPECT_EQ(copies, 1u) << csv;
    // Both roots of the column (0.5, 0.5), by z.
    EXPECT_NE(csv.find("\n0.5,0.5,0.112234\n0.5,0.5,0.2\n"), std::string::npos) << csv;
    // 17 lines less the 2 copies on the shared face leave 15; the added root at 0.2 counts as a
    // root of its own.
    EXPECT_NE(r.out.find("export: 15 distinct roots of 17 root lines (2 copies"), std::string::npos) << r.out;
  }
  // Uses the folder as the last case left it. The CSV checks are done by now, so a missing ncdump
  // skips only the NetCDF part.
  ProcessResult r = tarq_host({"export", path("hand/tasks/tarq/result.dat"), "-o", path("hand/roots.nc")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  if (run_process({"/bin/sh", "-c", "test -x /usr/bin/ncdump"}).exit_code != 0) GTEST_SKIP() << "/usr/bin/ncdump is not installed (Debian: netcdf-bin)";
  ProcessResult values = run_process({"/usr/bin/ncdump", "-v", "extra_x,extra_y,extra_z,z", path("hand/roots.nc")});
  // The grid has one z for each column, so the second root goes to the extra lists; 0.2 is the
  // only entry there.
  EXPECT_NE(values.out.find("extra_z = 0.2 ;"), std::string::npos) << values.out;
  EXPECT_NE(values.out.find("extra_x = 0.5 ;"), std::string::npos) << values.out;
  // The column's lowest root in the grid; its other in extra_z only.
  EXPECT_NE(values.out.find("0.112234"), std::string::npos) << values.out;
}

// Each is refused with exit status 2 before anything is written: the
// result, its journal and what was at the target stay as they were.
TEST_F(Export, RefusesWhatIsNotAFinishedResultAndLosesNothing) {
  const std::string result = run(tarq::test::kLargerTask, "r");
  const std::string journal = path("r/host/journal");
  const std::string bytes = read_file(result), entries = read_file(journal);
  fs::create_directories(path("out/folder.nc"));
  // The same bytes as the real result, but with no journal where export looks for one.
  write_file(path("lone.dat"), bytes);
  write_file(path("notes.txt"), "not a result\n");
  // Hard links give the result and the journal a second name with an allowed extension. Comparing
  // paths would not reveal that writing to the target destroys the source; the files themselves
  // have to be compared.
  fs::create_hard_link(result, path("out/same.nc"));
  fs::create_hard_link(journal, path("out/journal.csv"));
  // Three kinds of damage: 10 bytes missing, a well-formed line too many, and one byte altered
  // with the size unchanged, which a check of the size alone would not notice.
  std::string cut = bytes.substr(0, bytes.size() - 10), grown = bytes + "0 0 0.5\n", flipped = bytes;
  // Writes a '1' in the middle, or a '2' if a '1' is there already, so the byte is certain to
  // change.
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == '1' ? '2' : '1';
  // Drops the last line of the journal. The search starts at size - 2 to pass over the final
  // newline: for "a\nb\n" it begins at 2, finds the newline at 1 and keeps "a\n". One entry fewer
  // leaves 74 of 75 portions.
  std::string unfinished = entries.substr(0, entries.rfind('\n', entries.size() - 2) + 1);
  struct Case {
    std::string name;
    std::string result_bytes, journal_text;  // what the run's files hold for the case
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"no journal", bytes, entries, {"export", path("lone.dat"), "-o", path("out/x.nc")},
       path("lone.dat") + " is not the result of a run here"},
      {"not a result", bytes, entries, {"export", path("notes.txt"), "-o", path("out/x.nc")}, "is not the result of a run"},
      {"missing journal", bytes, entries, {"export", path("lone.dat"), "--workdir", path("nowhere"), "-o", path("out/x.nc")},
       path("lone.dat") + " has no journal: " + path("nowhere/journal") + " is missing"},
      {"truncated", cut, entries, {"export", result, "-o", path("out/x.nc")},
       result + " is truncated: it holds " + std::to_string(cut.size()) + " bytes"},
      {"grown", grown, entries, {"export", result, "-o", path("out/x.npy")}, "it was written to after its run"},
      {"changed", flipped, entries, {"export", result, "-o", path("out/x.csv")}, result + " has changed since its run"},
      {"unfinished", bytes.substr(0, bytes.size()), unfinished, {"export", result, "-o", path("out/x.nc")},
       "is not finished: 74 of 75 portions are recorded"},
      {"unknown extension", bytes, entries, {"export", result, "-o", path("out/x.txt")},
       "cannot tell which format to export from the name '" + path("out/x.txt") + "'"},
      {"the result itself", bytes, entries, {"export", result, "-o", path("out/same.nc")}, "it is the result file"},
      {"its journal", bytes, entries, {"export", result, "-o", path("out/journal.csv")}, "it is the journal"},
      {"a folder", bytes, entries, {"export", result, "-o", path("out/folder.nc")}, "which is a folder"},
  };
  // Taken after the folder and the links are made, so that any later difference is something
  // export left or removed.
  const std::vector<std::string> before = names_in(path("out"));
  for (const Case& c : cases) {
    if (c.result_bytes != bytes) write_file(result, c.result_bytes);
    if (c.journal_text != entries) write_file(journal, c.journal_text);
    ProcessResult r = tarq_host(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    // One line and no more: the user gets the reason without further output around it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    // Compared with what the case put there, not with the original: a refused export must not
    // repair a damaged file either.
    EXPECT_EQ(read_file(result), c.result_bytes) << c.name;
    EXPECT_EQ(read_file(journal), c.journal_text) << c.name;
    EXPECT_EQ(names_in(path("out")), before) << c.name;
    // Puts both files back so that the next case starts from an intact run.
    write_file(result, bytes);
    write_file(journal, entries);
  }
}

TEST_F(Export, ReplacesAnEarlierExportSayingSo) {
  const std::string result = run(tarq::test::kLargerTask, "r");
  ASSERT_EQ(tarq_host({"export", result, "-o", path("roots.npy")}).exit_code, 0);
  // Stands for an earlier export. roots.json is already there from the NumPy export, and the CSV
  // export writes that name too, hence the two messages below.
  write_file(path("roots.csv"), "kept until the new one is whole\n");
  ProcessResult r = tarq_host({"export", result, "-o", path("roots.csv")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("tarq-host: replacing " + path("roots.csv") + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("tarq-host: replacing " + path("roots.json") + "\n"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(path("roots.csv")).rfind("x,y,z\n", 0), 0u);
  // Nothing but the exports, their drafts renamed away.
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"r", "roots.csv", "roots.json", "roots.npy"}));
}

TEST_F(Export, RunWritesItsOutputWhenItEndsAndRefusesABadOneFirst) {
  ProcessResult r = tarq_host({"run", tarq::test::kLargerTask, "--workdir", path("w/host"), "-o", path("roots.npy")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("export: " + path("roots.npy") + "\n"), std::string::npos) << r.out;
  // The magic bytes of a NumPy file. The N is not a hexadecimal digit, so the escape ends after
  // 93.
  EXPECT_EQ(read_file(path("roots.npy")).substr(0, 6), "\x93NUMPY");
  fs::create_directories(path("folder.nc"));
  // Three reasons to refuse: an extension that is no export format, a folder in place of a file,
  // and a parent folder that does not exist.
  for (const std::string& target : {path("roots.png"), path("folder.nc"), path("missing/roots.nc")}) {
    fs::remove_all(path("v"));
    ProcessResult bad = tarq_host({"run", tarq::test::kLargerTask, "--workdir", path("v/host"), "--output", target});
    EXPECT_EQ(bad.exit_code, 2) << target << ": " << bad.err;
    // A bad target has to be found before any work is done, not after a long run; the journal
    // would be the trace of a run that began.
    EXPECT_FALSE(fs::exists(path("v/host/journal"))) << target << " started a run";
  }
}

// The README's "Load the roots" is what a user types: run as written, in a
// folder where the exports it names were made.
TEST_F(Export, TheReadmeSnippetLoadsTheRoots) {
  if (std::string missing = clients_missing(); !missing.empty()) GTEST_SKIP() << missing;
  std::string readme = read_file(TARQ_README_PATH);
  std::size_t section = readme.find("\n## Load the roots\n");
  ASSERT_NE(section, std::string::npos) << "the README has no section \"Load the roots\"";
  std::size_t begin = readme.find("```python\n", section);
  ASSERT_NE(begin, std::string::npos);
  // Steps over the 10 characters of the opening fence, so the snippet begins at its first line of
  // Python.
  begin += 10;
  std::string snippet = readme.substr(begin, readme.find("```", begin) - begin);
  // Holds the snippet to three lines, and catches a fence that closes in the wrong place.
  EXPECT_EQ(std::count(snippet.begin(), snippet.end(), '\n'), 3) << snippet;
  const std::string result = run(tarq::test::kLargerTask, "r");
  ASSERT_EQ(tarq_host({"export", result, "-o", path("roots.nc")}).exit_code, 0);
  ASSERT_EQ(tarq_host({"export", result, "-o", path("roots.npy")}).exit_code, 0);
  // What the snippet names, looked at after it.
  std::string program = snippet + "print(sheet.z.shape, roots.shape, int(sheet.z.count()))\n";
  // Runs in the folder of the exports, because the snippet names them without a path.
  ProcessResult r = run_process({kPython, "-c", program}, "", dir_.path());
  ASSERT_EQ(r.exit_code, 0) << snippet << r.err;
  // The grid has 40 x 40 = 1600 columns and 1591 of them hold a root; count() leaves out the 9
  // empty ones and so agrees with the rows of the NumPy table.
  EXPECT_EQ(r.out, "(40, 40) (1591, 3) 1591\n") << snippet;
}

// A run's folder moved with its result (its journal naming the old place)
// is still that result's; a journal naming another result that is there is not.
TEST_F(Export, AMovedRunIsStillItsResultsAndAnotherRunsJournalIsNot) {
  const std::string before = run(tarq::test::kLargerTask, "a");
  ASSERT_EQ(tarq_host({"export", before, "-o", path("before.csv")}).exit_code, 0);
  // The journal moves along unchanged and still names the result under a, where nothing is left.
  fs::rename(path("a"), path("b"));
  ProcessResult moved = tarq_host({"export", path("b/tasks/tarq/result.dat"), "-o", path("moved.csv")});
  ASSERT_EQ(moved.exit_code, 0) << moved.err;
  EXPECT_EQ(read_file(path("moved.csv")), read_file(path("before.csv")));
  const std::string other = run(tarq::test::kSmallTask, "c");
  // Pairs the result of c with the journal of the moved run. The message gives the path under a,
  // as that is what the journal holds.
  ProcessResult r = tarq_host({"export", other, "--workdir", path("b/host"), "-o", path("other.csv")});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_NE(r.err.find("the journal " + path("b/host/journal") + " is of the result " + path("a/tasks/tarq/result.dat")),
            std::string::npos)
      << r.err;
}

}  // namespace
