// The README's sample output against what the programs print when its
// commands are run: the same lines, only this machine's times, cores and
// folders apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

namespace fs = std::filesystem;
using tarq::test::ProcessResult;
using tarq::test::TempDir;

const std::string kReadme = std::string(TARQ_HOST_TESTS_DIR) + "/../../README.md";

std::vector<std::string> readme_lines() {
  std::ifstream in(kReadme);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The block of four-blank-indented lines after the first line that begins with `lead`, unindented.
std::vector<std::string> sample_after(const std::string& lead) {
  std::vector<std::string> lines = readme_lines(), block;
  std::size_t i = 0;
  while (i < lines.size() && lines[i].rfind(lead, 0) != 0) ++i;
  while (i < lines.size() && lines[i].rfind("    ", 0) != 0) ++i;
  for (; i < lines.size() && lines[i].rfind("    ", 0) == 0; ++i) block.push_back(lines[i].substr(4));
  return block;
}

// What differs from machine to machine, made the same: times, rates, speeds, cores, the folder run in.
std::string machine_free(std::string line) {
  static const std::pair<std::regex, const char*> kVariable[] = {
      {std::regex(R"(\S*/tarq-run/)"), "FOLDER/tarq-run/"},
      {std::regex(R"(\b\d+(\.\d+)? (s|ms)\b)"), "T $2"},
      {std::regex(R"(\b\d+(\.\d+)? ([kMGT]?B/s))"), "W $2"},
      {std::regex(R"(\b\d+(\.\d+)? portions/s)"), "R portions/s"},
      {std::regex(R"(\b\d+ (long-lived tarq-batch workers?))"), "N $1"},
      {std::regex(R"(on \d+ cores?\b)"), "on N cores"},
      {std::regex(R"(\(\d+ portions? sampled\))"), "(N sampled)"},
  };
  for (const auto& [pattern, same] : kVariable) line = std::regex_replace(line, pattern, same);
  return line;
}

std::vector<std::string> machine_free(const std::vector<std::string>& lines) {
  std::vector<std::string> made;
  for (const std::string& line : lines) made.push_back(machine_free(line));
  return made;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Readme, IsShort) {
  EXPECT_LE(readme_lines().size(), 250u) << kReadme << ": the reference belongs in docs/";
}

TEST(Readme, TheFirstCommandPrintsWhatItSays) {
  std::vector<std::string> first = sample_after("On a Debian 12 machine");
  ASSERT_EQ(first.size(), 1u);
  // The command ends by running tarq-host with no arguments, from the clone's folder.
  ASSERT_EQ(first[0].substr(first[0].size() - 22), "&& build/bin/tarq-host") << first[0];
  std::vector<std::string> sample = sample_after("What the first command prints");
  ASSERT_GE(sample.size(), 6u);
  TempDir clone;
  ProcessResult r = tarq::test::tarq_host({}, clone.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(machine_free(lines_of(r.out)), machine_free(sample)) << r.out;
  // What the README says a second run prints, in its words.
  ProcessResult again = tarq::test::tarq_host({}, clone.path());
  EXPECT_EQ(again.exit_code, 0);
  std::string done = lines_of(again.out).front();
  ASSERT_EQ(done.rfind("tarq-host: ", 0), 0u) << again.out;
  std::string readme;
  for (const std::string& line : readme_lines()) readme += line + " ";
  EXPECT_NE(readme.find("\"" + done.substr(11) + "\""), std::string::npos) << done;
}

TEST(Readme, TheSweepIsListedAsItSays) {
  std::vector<std::string> loop = sample_after("Each task runs in a work folder of its own");
  ASSERT_EQ(loop.size(), 2u);
  // "for step in 0.02 0.01 0.005; do build/bin/tarq-host "-3 3 -6 6 0 1 $step 50" || break; done"
  std::smatch m;
  ASSERT_TRUE(std::regex_match(loop[0], m, std::regex(R"re(for step in ([0-9. ]+); do build/bin/tarq-host "([^$]*)\$step([^"]*)" \|\| break; done)re")))
      << loop[0];
  ASSERT_EQ(loop[1], "build/bin/tarq-host status");
  TempDir clone;
  std::istringstream steps(m[1].str());
  for (std::string step; steps >> step;) {
    ProcessResult r = tarq::test::tarq_host({m[2].str() + step + m[3].str()}, clone.path());
    ASSERT_EQ(r.exit_code, 0) << step << ": " << r.err;
  }
  ProcessResult status = tarq::test::tarq_host({"status"}, clone.path());
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(machine_free(lines_of(status.out)), machine_free(sample_after("`status` lists each run"))) << status.out;
}

}  // namespace
