// Measures the store operations on the hot path of a keyed market request
// over three years of daily rows: ListSelic(30), CurrentFX (the overview's
// exchange rates) and GetAPIKey, each answered from memory and straight from
// the statements (keep_answers off), on 1 to 8 threads at once; and recording
// usage one request at a time versus in batches.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "db/store.h"
#include "log/log.h"

namespace {

using halvorin::db::DB;
using halvorin::db::DBOptions;

std::unique_ptr<DB> openFilled(const std::string& path, bool keep_answers) {
  halvorin::log::SetSink([](std::string_view) {});
  auto db = DB::New(path, DBOptions{.readers = 9, .keep_answers = keep_answers});
  if (!db.ok()) std::abort();
  return std::move(*db);
}

void fill(DB& db) {
  (void)db.Exec("BEGIN");
  // 1,095 consecutive days from 2024-01-01: three years, every date distinct.
  using namespace std::chrono;
  const sys_days first = year(2024) / January / 1;
  for (int i = 0; i < 1095; ++i) {
    const year_month_day day_of_row{first + days(i)};
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(day_of_row.year()),
                  static_cast<unsigned>(day_of_row.month()),
                  static_cast<unsigned>(day_of_row.day()));
    (void)db.InsertSelic(date, 0.043739, std::nullopt, 11.25);
    (void)db.InsertFX(date, "USD/BRL", 4.9453);
    (void)db.InsertFX(date, "EUR/BRL", 5.3789);
  }
  (void)db.Exec("COMMIT");
  (void)db.CreateAPIKeyWithValue("bench-key", "Bench", "bench@example.org", "platinum");
}

struct Fixture {
  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("halvorin-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string path = dir / "bench.db";
    kept = openFilled(path, true);
    fill(*kept);
    direct = openFilled(path, false);
  }
  ~Fixture() {
    kept.reset();
    direct.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::unique_ptr<DB> kept;    // answers kept in memory
  std::unique_ptr<DB> direct;  // every call runs its statements
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

DB& store(const benchmark::State& state) {
  return state.range(0) != 0 ? *fixture().kept : *fixture().direct;
}

// range(0): 1 answers from memory, 0 from the statements.
void BM_ListSelic30(benchmark::State& state) {
  DB& db = store(state);
  for (auto _ : state) benchmark::DoNotOptimize(db.ListSelic(30, "", ""));
}
BENCHMARK(BM_ListSelic30)->Arg(0)->Arg(1)->ThreadRange(1, 8)->UseRealTime();

void BM_CurrentFX(benchmark::State& state) {
  DB& db = store(state);
  for (auto _ : state) benchmark::DoNotOptimize(db.CurrentFX());
}
BENCHMARK(BM_CurrentFX)->Arg(0)->Arg(1)->ThreadRange(1, 8)->UseRealTime();

void BM_GetAPIKey(benchmark::State& state) {
  DB& db = store(state);
  for (auto _ : state) benchmark::DoNotOptimize(db.GetAPIKey("bench-key"));
}
BENCHMARK(BM_GetAPIKey)->Arg(0)->Arg(1)->ThreadRange(1, 8)->UseRealTime();

void BM_IncrementUsage(benchmark::State& state) {
  auto& db = *fixture().kept;
  for (auto _ : state) {
    benchmark::DoNotOptimize(db.IncrementUsage(1, "/api/v1/market/selic", 200, 1, "127.0.0.1"));
  }
}
BENCHMARK(BM_IncrementUsage);

// Per event, when written in batches of range(0).
void BM_RecordUsageBatch(benchmark::State& state) {
  auto& db = *fixture().kept;
  std::vector<halvorin::db::UsageEvent> batch(
      state.range(0),
      {1, "/api/v1/market/selic", 200, 1, "127.0.0.1", std::chrono::system_clock::now()});
  for (auto _ : state) benchmark::DoNotOptimize(db.RecordUsage(batch));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RecordUsageBatch)->Arg(16)->Arg(256)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
