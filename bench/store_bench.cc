// Measures the store operations on the hot path of a keyed market request, on
// one connection: ListSelic(30) over three years of daily rows, GetAPIKey, and
// recording usage one request at a time versus in batches.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "db/store.h"
#include "log/log.h"

namespace {

using halvorin::db::DB;

std::unique_ptr<DB> openFilled(const std::string& dir) {
  halvorin::log::SetSink([](std::string_view) {});
  auto db = DB::New(dir + "/bench.db");
  if (!db.ok()) std::abort();
  (void)(*db)->Exec("BEGIN");
  for (int i = 0; i < 1095; ++i) {
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", 2024 + i / 365, 1 + (i % 365) / 31,
                  1 + (i % 365) % 28);
    (void)(*db)->InsertSelic(date, 0.043739, std::nullopt, 11.25);
  }
  (void)(*db)->Exec("COMMIT");
  (void)(*db)->CreateAPIKeyWithValue("bench-key", "Bench", "bench@example.org", "platinum");
  return std::move(*db);
}

struct Fixture {
  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("halvorin-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    db = openFilled(dir);
  }
  ~Fixture() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::unique_ptr<DB> db;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ListSelic30(benchmark::State& state) {
  auto& db = *fixture().db;
  for (auto _ : state) benchmark::DoNotOptimize(db.ListSelic(30, "", ""));
}
BENCHMARK(BM_ListSelic30);

void BM_GetAPIKey(benchmark::State& state) {
  auto& db = *fixture().db;
  for (auto _ : state) benchmark::DoNotOptimize(db.GetAPIKey("bench-key"));
}
BENCHMARK(BM_GetAPIKey);

void BM_IncrementUsage(benchmark::State& state) {
  auto& db = *fixture().db;
  for (auto _ : state) {
    benchmark::DoNotOptimize(db.IncrementUsage(1, "/api/v1/market/selic", 200, 1, "127.0.0.1"));
  }
}
BENCHMARK(BM_IncrementUsage);

// Per event, when written in batches of range(0).
void BM_RecordUsageBatch(benchmark::State& state) {
  auto& db = *fixture().db;
  std::vector<halvorin::db::UsageEvent> batch(
      state.range(0), {1, "/api/v1/market/selic", 200, 1, "127.0.0.1",
                       std::chrono::system_clock::now()});
  for (auto _ : state) benchmark::DoNotOptimize(db.RecordUsage(batch));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RecordUsageBatch)->Arg(16)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
