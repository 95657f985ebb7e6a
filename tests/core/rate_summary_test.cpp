// Nearest-rank percentiles against a Python oracle written from the definition.
#include "core/rate_summary.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/testsupport.hpp"

namespace kv {
namespace {

TEST(RateSummary, EmptyAndSmallLists) {
  // An empty list has no rank to pick, so the answer is an empty optional and not three zeros that
  // would pass for real samples.
  EXPECT_FALSE(summarize_p50_p90_max({}).has_value());
  // A nearest-rank percentile is the sample at rank ceil(p * n) of the sorted list, so it is a
  // member of the list and not an average. For {4, 3, 2, 1} the p50 rank is ceil(2.0) = 2, which
  // gives 2, and the p90 rank is ceil(3.6) = 4, which gives 4. With ten samples the p90 rank is
  // exactly 9, so p90 is 9 and not the maximum.
  struct Case {
    std::vector<uint32_t> samples;
    P50P90Max want;
  } cases[] = {
      {{7}, {7, 7, 7}},
      {{5, 1, 3}, {3, 5, 5}},
      {{2'000'000, 1'000'000}, {1'000'000, 2'000'000, 2'000'000}},
      {{4, 3, 2, 1}, {2, 4, 4}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {5, 9, 10}},
      {{0, 4294967295u}, {0, 4294967295u, 4294967295u}},
  };
  for (const auto& c : cases) {
    const auto before = c.samples;
    auto s = summarize_p50_p90_max(c.samples);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, c.want) << ::testing::PrintToString(c.samples);
    EXPECT_EQ(c.samples, before) << "the input is not changed";
  }
}

TEST(RateSummary, AgreesWithNearestRankOracleOnRandomLists) {
  // The fixed seed gives the same lists on each run, so a mismatch can be reproduced.
  std::mt19937 rng(2024);
  std::vector<std::vector<uint32_t>> lists;
  for (int n = 0; n < 600; ++n) {
    // Lengths around the multiples of 10 where 0.9 * n rounding would bite, and beyond.
    const size_t len = n < 200 ? size_t(n) : 1 + rng() % 2000;
    std::vector<uint32_t> l(len);
    const uint32_t spread = (n % 3 == 0) ? 10 : 0xFFFFFFFFu;  // with and without repeats
    for (auto& x : l) x = spread == 0xFFFFFFFFu ? uint32_t(rng()) : uint32_t(rng() % spread);
    lists.push_back(std::move(l));
  }
  const auto input = std::filesystem::temp_directory_path() / ("kv-rank-" + std::to_string(::getpid()));
  {
    std::ofstream f(input);
    for (const auto& l : lists) {
      // An empty list becomes an empty line, which keeps one line per list; the oracle's line for
      // it has to read none.
      for (size_t i = 0; i < l.size(); ++i) f << (i ? " " : "") << l[i];
      f << '\n';
    }
  }
  const auto script = test::source_dir() / "tests" / "core" / "rate_summary_oracle.py";
  auto r = test::run_command("/usr/bin/python3 '" + script.string() + "' < '" + input.string() + "'");
  std::filesystem::remove(input);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream out(r.out);
  for (const auto& l : lists) {
    std::string line;
    ASSERT_TRUE(std::getline(out, line));
    auto s = summarize_p50_p90_max(l);
    const std::string got =
        s ? std::to_string(s->p50) + " " + std::to_string(s->p90) + " " + std::to_string(s->max) : "none";
    EXPECT_EQ(got, line) << "n=" << l.size();
  }
}

}  // namespace
}  // namespace kv
