// The search budget's settings and the gate that admits searches.
#include "api/search_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace halvorin::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SearchSettingsTest, DefaultsFollowTheWorkerThreads) {
  const struct {
    std::string limit, concurrency;
    unsigned workers;
    std::chrono::nanoseconds time_limit;
    size_t running, waiting;
  } cases[] = {
      {"1s", "", 4, 1s, 2, 2},
      {"250ms", "1", 4, 250ms, 1, 3},
      {"0", "3", 4, 0s, 3, 1},
      {"2s", "8", 4, 2s, 8, 0},
      {"1s", "", 1, 1s, 1, 0},
      {"1s", "", 8, 1s, 4, 4},
      // Not a duration, negative, or a concurrency below 1: the defaults.
      {"soon", "0", 4, 1s, 2, 2},
      {"-1s", "two", 4, 1s, 2, 2},
      {"1s", "-3", 4, 1s, 2, 2},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.SearchTimeLimit = c.limit;
    cfg.SearchConcurrency = c.concurrency;
    auto s = SearchSettingsFrom(cfg, c.workers);
    EXPECT_EQ(s.time_limit, c.time_limit) << c.limit;
    EXPECT_EQ(s.concurrency, c.running) << c.concurrency << " " << c.workers;
    EXPECT_EQ(s.waiting, c.waiting) << c.concurrency << " " << c.workers;
  }
}

TEST(SearchGateTest, AdmitsUpToTheConcurrencyThenRefuses) {
  SearchGate gate(2, 0);
  auto a = gate.Enter(Clock::now());
  auto b = gate.Enter(Clock::now() + 1h);  // no waiting room: refused at once
  auto c = gate.Enter(Clock::now() + 1h);
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_FALSE(c);
  { auto gone = std::move(a); }  // a turn given back
  EXPECT_TRUE(gate.Enter(Clock::now()));
  EXPECT_TRUE(gate.Enter(Clock::now()));  // the previous one went at once too
}

TEST(SearchGateTest, AWaiterGetsTheNextTurnOrGivesUpAtItsDeadline) {
  SearchGate gate(1, 1);
  std::optional<SearchGate::Turn> held(gate.Enter(Clock::now()));
  ASSERT_TRUE(*held);
  // Waits until its deadline, then is refused.
  const auto start = Clock::now();
  EXPECT_FALSE(gate.Enter(start + 50ms));
  EXPECT_GE(Clock::now() - start, 50ms);

  bool got = false;
  std::thread waiter([&] { got = static_cast<bool>(gate.Enter(Clock::now() + 1h)); });
  std::this_thread::sleep_for(50ms);
  held.reset();
  waiter.join();
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace halvorin::api
