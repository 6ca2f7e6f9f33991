// How many portions a Slurm element runs when the user does not say.
#include "engines/slurm/slurm_chunks.h"

#include <gtest/gtest.h>

namespace {

// Work is portions times gigaflop over 300, in core-seconds: 1000 portions of 7.2 make 24 s, so
// four nodes get four elements of 6 s and the chunk is 250. With 4 cores an element of 30 s holds
// 120 core-seconds, so 3,000 s make 25 elements of 4000 portions.
TEST(SlurmChunkSize, ElementsFromTheWholeWorkAndTheNodes) {
  struct Case {
    const char* why;
    long long portions;
    double gigaflop;
    int cpus;
    int nodes;
    int chunk;
  };
  // At 300 gigaflop a core-second: an element holds at least 6 s, one a node
  // while that holds, else 30 s each.
  const Case cases[] = {
      {"the default task, 0.24 s of work: one element", 576, 0.125, 1, 4, 576},
      {"9,000 small portions, 0.24 s of work: one element", 9000, 0.008, 1, 4, 9000},
      {"24 s of work on four nodes: one element a node", 1000, 7.2, 1, 4, 250},
      {"12 s of work on four nodes: two elements of 6 s", 1000, 3.6, 1, 4, 500},
      {"24 s of work on one node: one element", 1000, 7.2, 1, 1, 1000},
      {"3,000 s of work: elements of 30 s", 100000, 9, 1, 4, 1000},
      {"more cores an element: more portions", 100000, 9, 4, 4, 4000},
      {"no cost estimate: one element", 1000, 0, 1, 4, 1000},
      {"a portion of 30 s: one an element", 100000, 9000, 1, 4, 1},
      {"one portion", 1, 1, 1, 4, 1},
      {"never above the largest --chunk", 1000000000, 1e-6, 1, 4, 100000},
  };
  // A cluster whose arrays are as large as any task.
  constexpr int kNoLimit = 1 << 30;
  // The limit is 1,073,741,824, more than the largest portion count in the table, so even a chunk
  // of 1 would fit and the array size decides nothing here.
  for (const Case& c : cases)
    EXPECT_EQ(tarq::default_chunk({c.portions, c.gigaflop, c.cpus, c.nodes, kNoLimit}), c.chunk) << c.why;
}

TEST(SlurmChunkSize, GrowsUntilTheTaskFitsInOneArray) {
  struct Case {
    const char* why;
    long long portions;
    double gigaflop;
    int largest_array;
    int chunk;
  };
  // In the second row the cost alone gives chunks of 600, which the limit of 1000 elements raises
  // to 1000.
  const Case cases[] = {
      {"one element fits in any array", 576, 1, 25, 576},
      {"by the cost 1,666 elements, the limit 1000", 1000000, 15, 1000, 1000},
      {"beyond the largest --chunk when the limit needs it", 1000000000, 1e-6, 1000, 1000000},
      {"one element allowed: all in it", 75, 1, 1, 75},
      {"exactly the limit", 100, 9000, 100, 1},
  };
  for (const Case& c : cases) {
    int chunk = tarq::default_chunk({c.portions, c.gigaflop, 1, 4, c.largest_array});
    EXPECT_EQ(chunk, c.chunk) << c.why;
    // Rounds up, since a last element that is only partly filled still takes a place in the array.
    EXPECT_LE((c.portions + chunk - 1) / chunk, c.largest_array) << c.why;
  }
}

// The count passed with false is ignored: 8 becomes 1.
TEST(SlurmChunkSize, AnElementAsksForTheJobsGivenElseOneCore) {
  EXPECT_EQ(tarq::slurm_cpus(true, 8), 8);
  EXPECT_EQ(tarq::slurm_cpus(false, 8), 1);
}

}  // namespace
