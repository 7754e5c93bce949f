#include "engine/analysis/profile_means.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace ravo::analysis;

TEST(ProfileMeans, PairwiseSumKeepsNumPysOrder) {
  // 1e16 and fifteen 1s: a left-to-right sum loses every 1; NumPy's 8 accumulators lose
  // only the one added to 1e16 and give 1e16 + 14 (np.sum agrees).
  std::vector<double> v(16, 1.0);
  v[0] = 1e16;
  EXPECT_EQ(pairwise_sum(v.data(), 16), 1e16 + 14.0);
  EXPECT_EQ(pairwise_sum(v.data(), 7), 1e16);
  EXPECT_TRUE(std::signbit(pairwise_sum(v.data(), 0)));  // NumPy starts a short sum at -0.0
  EXPECT_TRUE(std::isnan(numpy_mean(v.data(), 0, 0)));
}

TEST(ProfileMeans, OnePassEqualsTheMeanOfEachSegmentsGatheredValues) {
  std::mt19937_64 g(3);
  std::normal_distribution<double> d(1e3, 1.0);
  for (std::size_t n : {0u, 1u, 7u, 8u, 129u, 1000u, 20000u}) {
    const std::size_t p = 3, width = 5;  // a wider matrix: the features are its first columns
    std::vector<double> x(n * width);
    for (auto& v : x) v = d(g) + static_cast<double>(g() % 1000) * 1e-9;
    std::vector<std::vector<std::uint8_t>> masks(3, std::vector<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      masks[0][i] = g() % 2;
      masks[1][i] = i < 9;
      masks[2][i] = g() % 10 != 0;
    }
    std::vector<const std::uint8_t*> m{masks[0].data(), masks[1].data(), masks[2].data()};
    for (std::size_t chunk : {std::size_t{0}, std::size_t{8192}, std::size_t{100}}) {
      // Row-major and column-major layouts of the same values.
      std::vector<double> xt(n * width);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < width; ++j) xt[j * n + i] = x[i * width + j];
      for (const RowMatrix& rm : {RowMatrix{x.data(), n, p, static_cast<std::ptrdiff_t>(width), 1},
                                  RowMatrix{xt.data(), n, p, 1, static_cast<std::ptrdiff_t>(n)}}) {
        auto out = profile_means(rm, m, chunk);
        ASSERT_EQ(out.size(), 4u);
        for (std::size_t s = 0; s < 4; ++s) {
          for (std::size_t j = 0; j < p; ++j) {
            std::vector<double> vals;
            for (std::size_t i = 0; i < n; ++i) {
              if (s == 0 || masks[s - 1][i]) vals.push_back(x[i * width + j]);
            }
            const double want = numpy_mean(vals.data(), vals.size(), chunk);
            if (std::isnan(want)) EXPECT_TRUE(std::isnan(out[s][j]));
            else EXPECT_EQ(out[s][j], want) << "n " << n << " chunk " << chunk << " segment " << s;
          }
        }
      }
    }
  }
}
