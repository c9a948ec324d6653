// The sync scheduler: its schedule, stopping, and syncs against fake upstreams,
// and how cancelling ingestion cuts a download or an import short.
#include "ingest/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ingest/bcb.h"
#include "ingest/cancel.h"
#include "ingest/cvm.h"
#include "log/log.h"
#include "support/fake_upstream.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "support/zip_archive.h"

namespace halvorin::ingest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using halvorin::testing::FakeReply;
using halvorin::testing::FakeRequest;
using halvorin::testing::FakeUpstream;
using halvorin::testing::LogLines;
using halvorin::testing::MakeZip;
using halvorin::testing::TempDir;

// Two kinds of bad input are told apart. Text that does not parse, such as "abc", an empty string
// or "30" without a unit, falls back silently; zero and negative durations do parse, so they fall
// back with a warning.
TEST(SyncIntervalTest, ParsesDurationsAndFallsBackToThirtyMinutes) {
  LogLines logs;
  const struct {
    const char* text;
    std::chrono::nanoseconds want;
    bool warned;
  } cases[] = {
      {"30m", 30min, false},   {"90s", 90s, false},    {"2h", 2h, false},
      {"1h30m", 90min, false}, {"1.5h", 90min, false}, {"250ms", 250ms, false},
      {"abc", 30min, false},   {"", 30min, false},     {"30", 30min, false},
      {"0", 30min, true},      {"-5m", 30min, true},   {"0s", 30min, true},
  };
  for (const auto& c : cases) {
    // The log collects lines from all the cases, so each case is judged by the increase and not by
    // the total.
    const int before = logs.Count("sync interval must be positive");
    EXPECT_EQ(SyncIntervalFromSetting(c.text), c.want) << c.text;
    EXPECT_EQ(logs.Count("sync interval must be positive") - before, c.warned ? 1 : 0) << c.text;
  }
  EXPECT_GE(logs.Find("level=WARN msg=\"sync interval must be positive, using the default\" "
                      "value=-5m default=30m0s"),
            0);
}

// Runs the schedule on a thread with `sync` and records when each sync began.
class ScheduleRun {
 public:
  // The thread's lambda copies interval and sync, since the constructor's parameters are gone
  // while the schedule still runs. start_ is taken before the thread begins, so recorded offsets
  // can come out slightly long but not short, which suits the lower bounds in the tests.
  ScheduleRun(std::chrono::milliseconds interval,
              std::function<void(int n, StopChannel& stop)> sync)
      : start_(Clock::now()), thread_([this, interval, sync] {
          detail::runSchedule(interval, stop_, [this, sync] {
            int n;
            {
              // The lock covers only the bookkeeping and is released before sync runs; otherwise
              // Starts and WaitForSyncs would block for as long as a sync sleeps.
              std::lock_guard<std::mutex> held(mu_);
              starts_.push_back(Clock::now() - start_);
              n = static_cast<int>(starts_.size());
            }
            sync(n, stop_);
          });
        }) {}
  ~ScheduleRun() { Stop(); }

  // Tests call this before reading the results, and the destructor calls it again; joinable() is
  // false by then, so the thread is joined only once.
  void Stop() {
    stop_.Close();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Clock::duration> Starts() {
    std::lock_guard<std::mutex> held(mu_);
    return starts_;
  }
  // Polls every 2 ms and counts syncs that have begun, not finished. Running out of time returns
  // false without failing the test, so callers must assert on the result.
  bool WaitForSyncs(size_t n, std::chrono::milliseconds timeout = 20s) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      if (Starts().size() >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

 private:
  Clock::time_point start_;
  StopChannel stop_;
  std::mutex mu_;
  std::vector<Clock::duration> starts_;  // guarded by mu_
  // Declared last because members are built in this order: the thread starts running in the
  // constructor and uses the channel, the mutex and the vector at once.
  std::thread thread_;
};

TEST(ScheduleTest, FirstSyncComesOneIntervalAfterTheStart) {
  ScheduleRun run(300ms, [](int, StopChannel&) {});
  ASSERT_TRUE(run.WaitForSyncs(2));
  run.Stop();
  const auto starts = run.Starts();
  // Only lower bounds are checked, because a busy machine can delay a tick but must not bring one
  // forward.
  EXPECT_GE(starts[0], 300ms);
  EXPECT_GE(starts[1], 600ms);  // then on the schedule
}

TEST(ScheduleTest, ASyncOutlastingTheIntervalIsFollowedByExactlyOneMore) {
  // Ticks at 200, 400, 600, 800, 1000 ms...; the first sync runs from 200 to
  // 900 ms, so one tick is pending then and the rest of that time is dropped.
  ScheduleRun run(200ms, [](int n, StopChannel&) {
    if (n == 1) std::this_thread::sleep_for(700ms);
  });
  ASSERT_TRUE(run.WaitForSyncs(3));
  run.Stop();
  const auto starts = run.Starts();
  // The ticks at 400, 600 and 800 ms fall inside the first sync and shrink to one, which runs at
  // about 900 ms. The third sync then waits for the tick at 1000 ms, about 100 ms later; had a
  // second tick been kept, it would follow the second sync at once.
  EXPECT_LT(starts[1] - (starts[0] + 700ms), 150ms) << "the pending tick runs at once";
  EXPECT_GE(starts[2], 1000ms) << "later ticks keep the schedule";
  EXPECT_GT(starts[2] - starts[1], 50ms) << "no second pending tick";
}

TEST(ScheduleTest, StopEndsAWaitingSchedulerWithoutASync) {
  // With an interval of one hour, Stop can return promptly only if closing the channel wakes the
  // wait; otherwise the join would hang.
  ScheduleRun run(1h, [](int, StopChannel&) { ADD_FAILURE() << "no sync expected"; });
  std::this_thread::sleep_for(50ms);
  run.Stop();  // returns once the thread has ended
  EXPECT_TRUE(run.Starts().empty());
}

TEST(ScheduleTest, StopDuringASyncIsSeenAtTheNextWait) {
  // The sync runs from about 100 to 450 ms, so by its end both a due tick and the closed channel
  // are waiting. Picking the tick would show up as a second start.
  ScheduleRun run(100ms, [](int, StopChannel& stop) {
    stop.Close();
    std::this_thread::sleep_for(350ms);  // ticks fall meanwhile: stop still wins
  });
  ASSERT_TRUE(run.WaitForSyncs(1));
  run.Stop();
  EXPECT_EQ(run.Starts().size(), 1u);
}

// Has no query part, since the fake matches routes on the path alone.
std::string seriesPath(int series) {
  return "/dados/serie/bcdata.sgs." + std::to_string(series) + "/dados";
}

// A store and fake upstreams for the scheduler's real syncs.
class SchedulerSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetBaseURLs(bcb_.BaseURL(), cvm_.BaseURL());
    auto opened = db::DB::New(dir_.path() + "/sched.db");
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db_ = std::move(*opened);
  }
  // Cancellation and base URLs outlive the fixture. Without ResumeIngest, transfers in later tests
  // would be refused at once.
  void TearDown() override {
    ResumeIngest();
    SetBaseURLs("https://api.bcb.gov.br", "https://dados.cvm.gov.br");
  }

  // A series left out would get the fake's 404 page and make the BCB sync report errors.
  void routeAllSeries() {
    for (int s : {11, 432, 12, 4389, 433, 13522, 1, 21619}) {
      bcb_.Route(seriesPath(s), 200, R"([{"data":"05/03/2024","valor":"1,5"}])");
    }
  }

  LogLines logs_;
  FakeUpstream bcb_;
  FakeUpstream cvm_;
  // Declared before db_ and so destroyed after it: the store closes before its directory goes
  // away.
  TempDir dir_;
  std::unique_ptr<db::DB> db_;
};

TEST_F(SchedulerSyncTest, FailingBCBIsFollowedByCVMAndAFailingRegistrySkipsTheFilings) {
  // No series is routed (the fake answers 404 pages); the registry answers 500.
  cvm_.Route(kCVMRegistryPath, 500, "down", "text/plain");
  {
    // The block ends the task, and with it the scheduler thread, before the log and the recorded
    // targets are examined.
    SchedulerTask task(*db_, 200ms);
    ASSERT_TRUE(logs_.WaitFor("scheduled CVM sync failed"));
  }
  const int starting = logs_.Find("msg=\"scheduled sync starting\"");
  const int bcb_failed =
      logs_.Find("level=ERROR msg=\"scheduled BCB sync failed\" error=\"bcb errors: ");
  const int registry = logs_.Find("msg=\"fetching CVM company registry\"");
  const int cvm_failed = logs_.Find(
      "level=ERROR msg=\"scheduled CVM sync failed\" "
      "error=\"fetch cvm companies: unexpected status 500\"");
  // Only the first position is compared with zero. The rising chain after it proves that the other
  // lines were found too, as well as their order.
  ASSERT_GE(starting, 0);
  EXPECT_LT(starting, bcb_failed);
  EXPECT_LT(bcb_failed, registry);
  EXPECT_LT(registry, cvm_failed);
  for (const auto& target : cvm_.Targets()) EXPECT_EQ(target, kCVMRegistryPath);
  EXPECT_EQ(logs_.Count("CVM sync complete"), 0);
}

TEST_F(SchedulerSyncTest, AScheduledSyncLoadsBothSources) {
  routeAllSeries();
  cvm_.Route(kCVMRegistryPath, 200, "CNPJ_CIA;DENOM_SOCIAL\n11.111.111/0001-11;Alpha\n",
             "text/csv");
  {
    SchedulerTask task(*db_, 200ms);
    ASSERT_TRUE(logs_.WaitFor("CVM sync complete"));
  }
  EXPECT_GE(logs_.Find("msg=\"BCB sync complete\""), 0);
  EXPECT_EQ(logs_.Count("scheduled BCB sync failed"), 0);
  EXPECT_FALSE(db_->IsMarketEmpty());
  EXPECT_FALSE(db_->IsEmpty());
}

TEST_F(SchedulerSyncTest, StoppingCutsAStalledDownloadShort) {
  routeAllSeries();
  // Promises 1 MiB but stops after 100 bytes, so the client hangs in the middle of the body until
  // something cuts it off.
  cvm_.Handle(kCVMRegistryPath, [](const FakeRequest&) {
    FakeReply reply;
    reply.body = "CNPJ_CIA;DENOM_SOCIAL\n" + std::string(1 << 20, 'x');
    reply.stall = true;
    reply.stall_after_bytes = 100;
    return reply;
  });
  {
    SchedulerTask task(*db_, 100ms);
    ASSERT_TRUE(logs_.WaitFor("fetching CVM company registry"));
    // Gives the download time to get under way after the log line, so that Stop meets a running
    // transfer.
    std::this_thread::sleep_for(100ms);
    task.Stop();
  }  // the thread has ended here, well before the 30 s minimum-speed window
  EXPECT_GE(logs_.Find("level=ERROR msg=\"scheduled CVM sync failed\" "
                       "error=\"fetch cvm companies: ingest cancelled: service stopping\""),
            0);
  // Many 100 ms ticks could fall due during the stalled download, yet none may start another sync
  // once the task is stopped.
  EXPECT_EQ(logs_.Count("scheduled sync starting"), 1);
}

TEST_F(SchedulerSyncTest, ASyncCancelledDuringTheLastYearIsNotComplete) {
  const int year = static_cast<int>(detail::localToday().year());
  cvm_.Route(kCVMRegistryPath, 200, "CNPJ_CIA;DENOM_SOCIAL\n11.111.111/0001-11;Alpha\n");
  // The previous year is fetched last, so no later step would notice the cancellation. The current
  // year has no route and answers 404, which does not end the sync.
  cvm_.Handle(CVMFilingsPath(year - 1), [](const FakeRequest&) {
    CancelIngest();  // shutdown begins while the previous year downloads
    FakeReply reply;
    reply.body = std::string(1 << 20, 'x');
    reply.stall = true;
    reply.stall_after_bytes = 100;
    return reply;
  });
  auto result = FetchAllCVM(*db_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "ingest cancelled: service stopping");
  EXPECT_EQ(logs_.Count("CVM sync complete"), 0);
}

TEST_F(SchedulerSyncTest, CancellingStopsAnImportAtTheNextRowKeepingTheRowsWritten) {
  std::string csv = "NUM_SEQ;CNPJ_CIA;DT_ENTREGA;ASSUNTO\r\n";
  // Enough rows that the import usually still has batches to write when the first committed one
  // becomes visible.
  constexpr int kRows = 60000;
  for (int i = 0; i < kRows; ++i) {
    csv += std::to_string(i) + ";11.111.111/0001-11;2024-01-15;Aviso aos acionistas\r\n";
  }
  cvm_.Route(CVMFilingsPath(2024), 200, MakeZip({{"big.csv", csv}}), "application/zip");
  // Written by the import thread and read only after the join, so it needs no lock.
  Result<> result = Ok();
  std::thread import([&] { result = FetchCVMFilings(*db_, 2024); });
  // Wait for the first batch to be committed, then cancel.
  const auto until = Clock::now() + 30s;
  int64_t stored = 0;
  while (Clock::now() < until && stored == 0) {
    // Used only for its Total, which counts the stored filings; a failed read is ignored and tried
    // again until the deadline.
    auto page = db_->ListFilings(0, 0, "", "", "");
    if (page.ok()) stored = page->Total;
    std::this_thread::sleep_for(1ms);
  }
  CancelIngest();
  import.join();
  ASSERT_GT(stored, 0);
  auto page = db_->ListFilings(0, 0, "", "", "");
  ASSERT_TRUE(page.ok());
  if (page->Total < kRows) {  // cut short (the import may have won the race on a fast machine)
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "ingest cancelled: service stopping");
    EXPECT_EQ(logs_.Count("CVM filings loaded"), 0);
  }
  // Later transfers fail at once while cancelled.
  auto refused = FetchCVMFilings(*db_, 2024);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "fetch ipe 2024: ingest cancelled: service stopping");
}

}  // namespace
}  // namespace halvorin::ingest
