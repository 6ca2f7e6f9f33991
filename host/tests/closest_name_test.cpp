// "did you mean": which word suggests which subcommand, and which none.
#include "text/closest_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// The order matters: of words equally near, the one listed first is suggested.
const std::vector<std::string> kSubcommands = {"run", "status", "record", "plot", "portions", "work", "help", "version"};

// The limit can't be a fixed number of edits. "stat" is two edits from "status" and suggests it,
// while "r" is also two from "run" and suggests nothing. An exact match gives no suggestion
// either, and case counts, so "RUN" is three edits from "run".
TEST(ClosestName, SuggestsOnlyANearName) {
  struct Case {
    std::string word;
    std::optional<std::string> suggested;
  };
  const Case cases[] = {
      {"rn", "run"},         {"rum", "run"},           {"runn", "run"},       {"plto", "plot"},
      {"stauts", "status"},  {"statu", "status"},      {"stat", "status"}, {"recrod", "record"},
      {"portion", "portions"}, {"wrok", "work"},       {"hlep", "help"},      {"verison", "version"},
      {"xyz", std::nullopt}, {"", std::nullopt},       {"r", std::nullopt},   {"-3", std::nullopt},
      {"0.01", std::nullopt}, {"run", std::nullopt},   {"RUN", std::nullopt}, {"plotting", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("word '" + c.word + "'");
    EXPECT_EQ(tarq::closest_name(c.word, kSubcommands), c.suggested);
  }
}

TEST(ClosestName, TheNearestOfSeveralWins) {
  // "recorder" is one edit away and "record" two, so the nearer word wins though it is listed
  // second.
  EXPECT_EQ(tarq::closest_name("recordes", {"record", "recorder"}), "recorder");
  // One edit from both: the first listed.
  EXPECT_EQ(tarq::closest_name("plat", {"plot", "plan"}), "plot");
  EXPECT_EQ(tarq::closest_name("plat", {"plan", "plot"}), "plan");
  EXPECT_EQ(tarq::closest_name("run", {}), std::nullopt);
}

TEST(ClosestName, EditDistanceCountsASwapOnce) {
  struct Case {
    std::string a, b;
    int distance;
  };
  // A swap of neighbours costs one, so "ab" to "ba" is 1, not 2. Swapped letters are not edited
  // again: "ca" to "abc" is 3, where swapping and then inserting between the two would give 2.
  const Case cases[] = {{"", "", 0},        {"", "run", 3},        {"run", "", 3},         {"rn", "run", 1},
                        {"plto", "plot", 1}, {"stauts", "status", 1}, {"kitten", "sitting", 3}, {"ab", "ba", 1},
                        {"ca", "abc", 3},    {"xyz", "run", 3}};
  for (const Case& c : cases) EXPECT_EQ(tarq::edit_distance(c.a, c.b), c.distance) << c.a << " " << c.b;
}

}  // namespace
