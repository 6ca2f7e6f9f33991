// The TASK read before set-up: each mistake named by its field, and the
// library itself, loaded as a host loads it, agreeing on what it refuses.
#include "task/task_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "sys/srv_library.h"

namespace {

// Runs a table of TASK texts through two judges: the host's own check, which returns a message,
// and the library, which gets the same text in a child process. Each row holds the text, the parts
// its message must contain and whether the library turns it away. The two verdicts are kept apart
// because the check is the stricter one: it also names mistakes that the library lets through.
struct Case {
  std::string text;
  std::vector<std::string> says;  // each a part of the message; none for a task without fault
  bool library_refuses;           // else it runs the task, as written or not
};

// No row has an empty says together with a refusal, so whatever the library refuses here, the
// check must explain. The reverse is allowed: cubesize 5.5 gets a message though the library runs
// it as 5. In the row with too many portions, 2000 / 0.5 gives 4000 steps along x and y and 1000 /
// 0.5 gives 2000 along z, hence 32000000000.
const Case kCases[] = {
    {"-3 3 -6 6 0 1 0.01 50", {}, false},
    {"\t0 1\n0 1 0 1 0.1 +5 ", {}, false},
    {"0x0 0x1p0 0 1 0 1 1e-1 5", {}, false},
    {"", {"the TASK is empty", "expected eight fields \"a1 a2 b1 b2 c1 c2 step cubesize\""}, true},
    {"-3 3 -6 6 0 1 0.01", {"the TASK has 7 fields, not eight: cubesize is missing"}, true},
    {"-3 3 -6 6 0 1", {"the TASK has 6 fields, not eight: step cubesize are missing"}, true},
    {"-3 x -6 6 0 1 0.01 50", {"a2 is 'x', not a number", "expected the upper x bound"}, true},
    {"-3 3 -6 6 0 1 abc 50", {"step is 'abc', not a number", "expected the grid step"}, true},
    {"-3 3-6 6 0 1 0.01 50", {"a2 is '3-6', not a number"}, false},
    {"-3 3 -6 6 0 1 0.01 5.5",
     {"cubesize is '5.5', not a whole number (the library would take it as 5)", "from 1 to 1290"}, false},
    {"-3 3 -6 6 0 1 0.01 5abc", {"cubesize is '5abc', not a whole number (the library would take it as 5)"}, false},
    {"-3 3 -6 6 0 1 0.01 1e2", {"cubesize is '1e2', not a whole number (the library would take it as 1)"}, false},
    {"-3 3 -6 6 0 1 0.01 abc", {"cubesize is 'abc', not a whole number; expected a whole number from 1 to 1290"}, true},
    {"-3 3 -6 6 0 1 0.01 50 7", {"the TASK has 9 fields, not eight: '7' after cubesize would be ignored"}, false},
    {"-3 3 -6 6 0 1 0.01 50 # the default", {"11 fields", "'# the default' after cubesize"}, false},
    {"-3 3 -6 6 0 1 0.01 0", {"cubesize is '0'; expected a whole number from 1 to 1290"}, true},
    {"-3 3 -6 6 0 1 0.01 1291", {"cubesize is '1291'; expected a whole number from 1 to 1290"}, true},
    {"-3 3 -6 6 0 1 0.01 99999999999", {"cubesize is '99999999999', beyond 32 bits"}, true},
    {"-3 3 -6 6 0 1 0 50", {"step is '0'; expected the grid step, a number above 0"}, true},
    {"-3 3 -6 6 0 1 -0.01 50", {"step is '-0.01'; expected"}, true},
    {"-3 3 -6 6 0 1 0.0000001 50", {"step is '0.0000001', which a portion text carries as 0.000000"}, true},
    {"-3 inf -6 6 0 1 0.01 50", {"a2 is 'inf', not a finite number; expected the upper x bound"}, true},
    {"-3 3 nan 6 0 1 0.01 50", {"b1 is 'nan', not a finite number"}, true},
    {"-3 3 -6 6 0 1e400 0.01 50", {"c2 is '1e400', not a finite number"}, true},
    {"3 -3 -6 6 0 1 0.01 50", {"a2 is '-3', below a1 3; expected a1 <= a2"}, false},
    {"0 0.005 -6 6 0 1 0.01 50",
     {"the x range from a1 0 to a2 0.005 is shorter than one step of 0.01, so no cube lies along x"}, false},
    {"0 1 0 1 0 0.5 1 10", {"the z range from c1 0 to c2 0.5", "no cube lies along z"}, false},
    {"0 1 0 1 0 1e4 0.000001 1", {"the z range from c1 0 to c2 1e4 holds 1e+10 steps", "32-bit"}, true},
    {"0 2000 0 2000 0 1000 0.5 1", {"4000 x 4000 x 2000 = 32000000000 portions, more than 2147483647"}, true},
    {"-1e200 1e200 -1e200 1e200 -1e200 1e200 1e199 10",
     {"longer than 1023 characters, a1 is '-1e200'", "below 1e128"}, true},
};

TEST(TaskCheck, NamesTheFieldAndAgreesWithTheLibrary) {
  for (const Case& c : kCases) {
    // The expectations below don't stop the loop, so a failure has to carry the text of its row.
    SCOPED_TRACE("task '" + c.text + "'");
    std::string problem = tarq::check_task_text(c.text);
    // With no parts to look for, the loop below checks nothing; only this comparison fails a
    // faultless task that gets a message.
    if (c.says.empty()) {
      EXPECT_EQ(problem, "");
    }
    for (const std::string& part : c.says) EXPECT_NE(problem.find(part), std::string::npos) << problem;

    // Set-up deletes ../tasks/tarq/result.dat: inside the scratch folder.
    tarq::test::TempDir dir;
    // The child works one level down, so that ".." is the scratch folder itself and not its
    // parent.
    std::filesystem::create_directories(dir.path() + "/host");
    // A new child for each row keeps a refusal from ending the test, and nothing the library sets
    // up reaches the next row.
    tarq::test::ProcessResult library = tarq::test::run_in_child(
        [&] {
          tarq::SrvLibrary srv(TARQ_SRV_PATH);
          srv.initialize(c.text.c_str());
        },
        dir.path() + "/host");
    // A refusal must be exactly 255; a child that ends in another way fails the row too.
    EXPECT_EQ(library.exit_code, c.library_refuses ? 255 : 0) << library.err;
  }
}

}  // namespace
