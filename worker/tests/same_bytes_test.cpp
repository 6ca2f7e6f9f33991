// The worker's bytes do not depend on the CPU or on the build: the built
// tarq-cli and its dynamically linked twin under glibc's CPU-feature masks,
// and the worker against calc with glibc's exp and pow, as it was before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "calc.h"
#include "fixtures.h"
#include "process.h"
#include "tarq.h"

namespace {

using tarq::test::portion_texts;
using tarq::test::ProcessResult;

constexpr char kDefaultTask[] = "-3 3 -6 6 0 1 0.01 50";

// The output of worker for text, with GLIBC_TUNABLES set to tunables (unset when empty).
std::string output_of(const char* worker, const std::string& text, const std::string& tunables = "") {
  std::vector<std::string> argv = {"/usr/bin/env", "-u", "GLIBC_TUNABLES", worker};
  if (!tunables.empty()) argv = {"/usr/bin/env", "GLIBC_TUNABLES=" + tunables, worker};
  ProcessResult r = tarq::test::run_process(argv, text);
  EXPECT_EQ(r.exit_code, 0) << worker << " on " << text << ": " << r.err;
  return r.out;
}

// The masks that make glibc pick its AVX and then its SSE2 builds of exp
// and pow, in glibc 2.36's spelling (older names are silently ignored).
struct Mask {
  const char* tunables;
  bool fma_and_avx2_left, avx_left;
};
const Mask kMasks[] = {
    {"", true, true},
    {"glibc.cpu.hwcaps=-AVX2,-FMA,-FMA4", false, true},
    {"glibc.cpu.hwcaps=-AVX2,-FMA,-FMA4,-AVX", false, false},
};

// The CPU features glibc's loader will use, from its --list-diagnostics.
struct ActiveFeatures {
  bool listed = false;
  bool fma = false, avx2 = false, avx = false;
};

constexpr char kLoader[] = "/lib64/ld-linux-x86-64.so.2";

ActiveFeatures active_features(const std::string& tunables) {
  std::vector<std::string> argv = {"/usr/bin/env", "-u", "GLIBC_TUNABLES", kLoader, "--list-diagnostics"};
  if (!tunables.empty()) argv = {"/usr/bin/env", "GLIBC_TUNABLES=" + tunables, kLoader, "--list-diagnostics"};
  std::string listing = tarq::test::run_process(argv).out;
  // The words of CPUID leaf 1 (ECX: FMA bit 12, AVX bit 28) and leaf 7 (EBX: AVX2 bit 5).
  auto word = [&listing](const std::string& key, bool& found) -> std::uint64_t {
    std::size_t at = listing.find(key + "=");
    found = at != std::string::npos;
    return found ? std::stoull(listing.substr(at + key.size() + 1), nullptr, 16) : 0;
  };
  ActiveFeatures f;
  bool leaf1 = false, leaf7 = false;
  std::uint64_t ecx = word("x86.cpu_features.features[0x0].active[0x2]", leaf1);
  std::uint64_t ebx = word("x86.cpu_features.features[0x1].active[0x1]", leaf7);
  f.listed = leaf1 && leaf7;
  f.fma = ecx >> 12 & 1;
  f.avx = ecx >> 28 & 1;
  f.avx2 = ebx >> 5 & 1;
  return f;
}

// Skips unless every mask takes effect here; fails if a mask is ignored.
void require_masks_that_matter() {
  if (access(kLoader, X_OK) != 0) GTEST_SKIP() << "no " << kLoader << ": not an x86-64 glibc system";
  ActiveFeatures unmasked = active_features("");
  if (!unmasked.listed)
    GTEST_SKIP() << kLoader << " --list-diagnostics lists no x86.cpu_features words (glibc before 2.33?): "
                 << "cannot tell whether the hwcaps masks take effect, so the masks are not tested";
  if (!(unmasked.fma && unmasked.avx2 && unmasked.avx))
    GTEST_SKIP() << "this CPU lacks FMA, AVX2 or AVX: glibc runs the same exp and pow under every mask, "
                 << "so the masks cannot tell builds apart here";
  for (const Mask& mask : kMasks) {
    ActiveFeatures f = active_features(mask.tunables);
    ASSERT_EQ(f.fma, mask.fma_and_avx2_left) << "GLIBC_TUNABLES=" << mask.tunables << " did not take effect on FMA";
    ASSERT_EQ(f.avx2, mask.fma_and_avx2_left) << "GLIBC_TUNABLES=" << mask.tunables << " did not take effect on AVX2";
    ASSERT_EQ(f.avx, mask.avx_left) << "GLIBC_TUNABLES=" << mask.tunables << " did not take effect on AVX";
  }
}

// Portion texts whose first column has a height h within a few ulps of a
// six-decimal tie, where an ulp more or less in calc changes the line
// printed; the first is one at which glibc's FMA and SSE2 builds differ.
std::vector<std::string> tie_texts() {
  std::vector<std::string> texts = {"0.95295125082052135 3 4.2876548757816089 6 0 1 0.01 50 1 1 1 1"};
  std::mt19937_64 rng(20261222);
  std::uniform_real_distribution<double> pick_x(0.1, 2.5), pick_y(0.1, 5.5);
  constexpr int kTexts = 120;
  constexpr double kFewUlps = 4;
  while (static_cast<int>(texts.size()) < kTexts) {
    double y = pick_y(rng), a = tarq::y_factor(y);
    double start = tarq::x_factor(pick_x(rng)) * a;
    double tie = (std::floor(start * 1e6) + 0.5) / 1e6;
    if (!(tie < a)) continue;
    // e^(-x^2) a = tie, then the x within a few ulps of it that comes closest.
    double x = std::sqrt(-std::log(tie / a));
    for (int i = 0; i < 32; ++i) x = std::nextafter(x, 3.0);
    double best = x;
    for (int i = 0; i < 64; ++i, x = std::nextafter(x, 0.0))
      if (std::fabs(tarq::x_factor(x) * a - tie) < std::fabs(tarq::x_factor(best) * a - tie)) best = x;
    double h = tarq::x_factor(best) * a;
    if (std::fabs(h - tie) > kFewUlps * (std::nextafter(h, 1.0) - h)) continue;
    char text[tarq::kPortionTextCapacity];
    std::snprintf(text, sizeof text, "%.17g 3 %.17g 6 0 1 0.01 50 1 1 1 1", best, y);
    texts.emplace_back(text);
  }
  return texts;
}

TEST(SameBytes, UnderEveryHwcapsMaskStaticAndDynamic) {
  require_masks_that_matter();
  if (HasFatalFailure() || IsSkipped()) return;

  // The dynamic twin really does load the C library at start.
  EXPECT_NE(tarq::test::run_process({"/usr/bin/env", "LD_TRACE_LOADED_OBJECTS=1", TARQ_CLI_DYNAMIC_PATH})
                .out.find("libc.so.6"),
            std::string::npos);

  std::vector<std::string> texts = tie_texts();
  for (const char* task : {tarq::test::kSmallTask, "-1 1 -1 1 0 1 0.05 8", "-2 2 -3 3 0 1.5 0.05 16", kDefaultTask})
    for (std::string& text : portion_texts(task)) texts.push_back(std::move(text));

  long lines = 0;
  for (const char* worker : {TARQ_CLI_PATH, TARQ_CLI_DYNAMIC_PATH})
    for (const std::string& text : texts) {
      std::string unmasked = output_of(worker, text);
      lines += std::count(unmasked.begin(), unmasked.end(), '\n');
      for (const Mask& mask : kMasks) {
        if (!*mask.tunables) continue;
        ASSERT_EQ(output_of(worker, text, mask.tunables), unmasked)
            << worker << " under GLIBC_TUNABLES=" << mask.tunables << " on " << text;
      }
    }
  std::printf("%zu portion texts, %ld root lines from each worker, the same under every mask\n", texts.size(),
              lines / 2);
  EXPECT_GT(lines, 2 * 700000);
}

TEST(SameBytes, TieTextsTellGlibcsBuildsApart) {
  // Without this the test above could pass on texts too blunt to notice a changed ulp.
  require_masks_that_matter();
  if (HasFatalFailure() || IsSkipped()) return;
  int told_apart = 0;
  std::vector<std::string> texts = tie_texts();
  for (const std::string& text : texts) {
    std::string unmasked = output_of(TARQ_CLI_GLIBC_CALC_PATH, text);
    for (const Mask& mask : kMasks)
      if (*mask.tunables && output_of(TARQ_CLI_GLIBC_CALC_PATH, text, mask.tunables) != unmasked) {
        ++told_apart;
        break;
      }
  }
  std::printf("%d of %zu tie texts print differently under some mask with glibc's exp and pow\n", told_apart,
              texts.size());
  EXPECT_GT(told_apart, 0);
}

TEST(SameBytes, AsGlibcsFunctionsGaveOnEveryPortionOfTheTestTasks) {
  // Where glibc's exp and pow round correctly the own ones agree, and no
  // host-made portion text lies near enough to a tie for the rest to show.
  long portions = 0, lines = 0;
  for (const char* task : {tarq::test::kSmallTask, "-1 1 -1 1 0 1 0.05 8", "-2 2 -3 3 0 1.5 0.05 16",
                           "-3 3 -6 6 0 1 0.05 8", "-3 3 -6 6 0 1 0.5 3", "0 1 0 1 0 1 0.1 5", "0 10 0 11 0 9 1 10",
                           kDefaultTask})
    for (const std::string& text : portion_texts(task)) {
      std::string own = output_of(TARQ_CLI_PATH, text);
      ASSERT_EQ(own, output_of(TARQ_CLI_GLIBC_CALC_PATH, text)) << text;
      ++portions;
      lines += std::count(own.begin(), own.end(), '\n');
    }
  std::printf("%ld portions, %ld root lines, the same bytes from both\n", portions, lines);
  EXPECT_GT(lines, 700000);
}

}  // namespace
