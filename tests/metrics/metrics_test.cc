/*
 * Checks the metrics code from counting to text output. The counter tests add from several
 * threads, and to many objects on one thread, then compare sums, so a lost or misplaced add shows
 * as a wrong number. The exposition and registry tests compare the exact text returned by Take,
 * FormatValue and Scrape.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "metrics/counters.h"
#include "metrics/exposition.h"

namespace halvorin::metrics {
namespace {

TEST(ShardedCountersTest, SumsEveryThreadIncludingEndedOnes) {
  ShardedCounters counters(3);
  constexpr int kThreads = 8;
  constexpr uint64_t kAdds = 100000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counters, t] {
      // Threads 0, 2, 4 and 6 add to counter 0 and the other four to counter 1, so each should
      // reach 4 * 100000 = 400000.
      for (uint64_t i = 0; i < kAdds; ++i) counters.Add(static_cast<size_t>(t % 2));
      counters.Add(2, 5);
    });
  }
  for (auto& t : threads) t.join();  // the shards outlive their threads
  // Comes after the join, bringing counter 2 to 8 * 5 + 1 = 41.
  counters.Add(2);
  EXPECT_EQ(counters.Sum(), (std::vector<uint64_t>{kAdds * 4, kAdds * 4, 5 * kThreads + 1}));
}

TEST(ShardedCountersTest, ManyObjectsOnOneThreadKeepTheirOwnCounts) {
  // More objects than a thread keeps in its cache, added to in turn.
  std::vector<std::unique_ptr<ShardedCounters>> all;
  for (int i = 0; i < 20; ++i) all.push_back(std::make_unique<ShardedCounters>(1));
  for (int round = 0; round < 3; ++round) {
    // Object i gets i + 1 each round, so the totals differ, from 3 for the first to 60 for the
    // last, and an add credited to the wrong object shows.
    for (size_t i = 0; i < all.size(); ++i) all[i]->Add(0, i + 1);
  }
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i]->Sum()[0], 3 * (i + 1)) << "object " << i;
  }
  // An object made where a destroyed one was starts at zero.
  all.front().reset();
  ShardedCounters fresh(1);
  EXPECT_EQ(fresh.Sum()[0], 0u);
}

TEST(ExpositionTest, EscapesLabelValuesAndHelp) {
  Exposition e;
  e.Family("x_total", "counter", "Help with \\ and\nnewline");
  e.Sample("x_total", {{"a", "q\"uote"}, {"b", "back\\slash\nline"}}, uint64_t{7});
  // An empty label list must leave out the braces.
  e.Sample("x_total", {}, 0.25);
  EXPECT_EQ(e.Take(),
            "# HELP x_total Help with \\\\ and\\nnewline\n"
            "# TYPE x_total counter\n"
            "x_total{a=\"q\\\"uote\",b=\"back\\\\slash\\nline\"} 7\n"
            "x_total 0.25\n");
}

TEST(ExpositionTest, FormatsSpecialValues) {
  const struct {
    double value;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1.5, "1.5"},
      {1e-4, "0.0001"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // Compares text, because NaN is unequal even to itself.
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.value), c.want) << c.value;
}

TEST(ExpositionTest, HistogramBucketsAreCumulativeWithInfLast) {
  Exposition e;
  const std::array<double, 2> bounds = {0.001, 0.5};
  // One more count than bounds, the last for +Inf. The running totals are 2, 2 + 0 = 2 and 2 + 3 =
  // 5.
  const std::array<uint64_t, 3> counts = {2, 0, 3};
  e.Histogram("lat_seconds", {{"route", "/x"}}, bounds, counts, 1.25);
  EXPECT_EQ(e.Take(),
            "lat_seconds_bucket{route=\"/x\",le=\"0.001\"} 2\n"
            "lat_seconds_bucket{route=\"/x\",le=\"0.5\"} 2\n"
            "lat_seconds_bucket{route=\"/x\",le=\"+Inf\"} 5\n"
            "lat_seconds_sum{route=\"/x\"} 1.25\n"
            "lat_seconds_count{route=\"/x\"} 5\n");
}

TEST(RegistryTest, ScrapeRunsCollectorsInOrder) {
  Registry r;
  r.Add([](Exposition& e) { e.Sample("a", {}, uint64_t{1}); });
  r.Add([](Exposition& e) { e.Sample("b", {}, uint64_t{2}); });
  EXPECT_EQ(r.Scrape(), "a 1\nb 2\n");
}

}  // namespace
}  // namespace halvorin::metrics
