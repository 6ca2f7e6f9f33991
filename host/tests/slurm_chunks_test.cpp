// How many portions a Slurm element runs when the user does not say.
#include "engines/slurm/slurm_chunks.h"

#include <gtest/gtest.h>

namespace {

TEST(SlurmChunkSize, SecondsOfWorkAnElementButAtLeastAFewDozenElements) {
  struct Case {
    const char* why;
    long long portions;
    double gigaflop;
    int cpus;
    int chunk;
  };
  // An element holds 5 s of 300 gigaflop a core-second, and a task is spread
  // over at least 32 elements.
  const Case cases[] = {
      {"cheap portions, many of them: by the cost", 100000, 1, 1, 1500},
      {"more cores an element: more portions", 1000000, 1, 4, 6000},
      {"cheap portions, few of them: spread over 32 elements", 75, 1, 1, 3},
      {"no cost estimate: spread over 32 elements", 1000, 0, 1, 32},
      {"a portion costlier than an element's seconds: one", 100000, 3000, 1, 1},
      {"one portion", 1, 1, 1, 1},
      {"never above the largest --chunk", 1000000000, 1e-6, 1, 100000},
  };
  // A cluster whose arrays are as large as any task.
  constexpr int kNoLimit = 1 << 30;
  for (const Case& c : cases) EXPECT_EQ(tarq::default_chunk(c.portions, c.gigaflop, c.cpus, kNoLimit), c.chunk) << c.why;
}

TEST(SlurmChunkSize, GrowsUntilTheTaskFitsInOneArray) {
  struct Case {
    const char* why;
    long long portions;
    double gigaflop;
    int largest_array;
    int chunk;
  };
  const Case cases[] = {
      {"32 elements fit in 1000", 576, 1, 1000, 18},
      {"32 elements do not fit in 25: 24 of 24 and 1 of 0", 576, 1, 25, 24},
      {"by the cost 10,000 elements, the limit 1000", 1000000, 15, 1000, 1000},
      {"beyond the largest --chunk when the limit needs it", 1000000000, 1e-6, 1000, 1000000},
      {"one element allowed: all in it", 75, 1, 1, 75},
      {"exactly the limit", 100, 3000, 100, 1},
  };
  for (const Case& c : cases) {
    int chunk = tarq::default_chunk(c.portions, c.gigaflop, 1, c.largest_array);
    EXPECT_EQ(chunk, c.chunk) << c.why;
    EXPECT_LE((c.portions + chunk - 1) / chunk, c.largest_array) << c.why;
  }
}

TEST(SlurmChunkSize, AnElementAsksForTheJobsGivenElseOneCore) {
  EXPECT_EQ(tarq::slurm_cpus(true, 8), 8);
  EXPECT_EQ(tarq::slurm_cpus(false, 8), 1);
}

}  // namespace
