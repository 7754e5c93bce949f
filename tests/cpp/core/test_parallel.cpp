#include "engine/core/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using ravo::parallel_for;

// Loops started one after another, and from two threads at once, each run every index
// exactly once: a worker still finishing one loop never takes an index of the next.
TEST(ParallelFor, EveryIndexOnceAcrossLoopsAndCallers) {
  auto many_loops = [](int seed, std::atomic<int>& bad) {
    for (int round = 0; round < 300; ++round) {
      const std::size_t n = 1 + static_cast<std::size_t>((round * 7 + seed) % 23);
      std::vector<std::atomic<int>> hits(n);
      parallel_for(n, true, [&](std::size_t k) { hits[k].fetch_add(1); });
      for (auto& h : hits) {
        if (h.load() != 1) bad.fetch_add(1);
      }
    }
  };
  std::atomic<int> bad{0};
  std::thread other(many_loops, 5, std::ref(bad));
  many_loops(0, bad);
  other.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(ParallelFor, FirstFailureByIndexAndNestedLoopsInline) {
  std::vector<int> seen(8, 0);
  parallel_for(8, true, [&](std::size_t k) {
    parallel_for(2, true, [&](std::size_t) { seen[k] += 1; });  // inside a task: runs inline
  });
  EXPECT_EQ(seen, std::vector<int>(8, 2));
  try {
    parallel_for(6, true, [](std::size_t k) {
      if (k >= 3) throw std::runtime_error(std::to_string(k));
    });
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "3");
  }
}
