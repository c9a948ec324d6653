// Measures the JSON writer on the response hot path: encoding a list of N
// SELIC-like records ({"id","date","daily_rate","target_rate"} in a
// {"data":[...],"total":N} envelope) for N = 10 to 10000, in bytes of output
// per second, so a cost that is not linear in the output size shows as a
// falling rate; and AppendString on a plain ASCII text (the fast path) against
// an escape-heavy one (quotes, <>&, control characters, non-ASCII, invalid bytes).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/writer.h"

namespace {

struct Record {
  int64_t id;
  std::string date;
  double daily_rate;
  double target_rate;
};

std::vector<Record> makeRecords(int64_t n) {
  std::vector<Record> rows;
  rows.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", 2000 + static_cast<int>(i / 365 % 100),
                  static_cast<int>(i / 28 % 12) + 1, static_cast<int>(i % 28) + 1);
    // Rates as the store holds them: parsed from short decimal text.
    char daily[16], target[16];
    std::snprintf(daily, sizeof daily, "0.%06d", 43739 + static_cast<int>(i % 100));
    std::snprintf(target, sizeof target, "%d.%02d", 10 + static_cast<int>(i % 4),
                  static_cast<int>(i % 4) * 25);
    rows.push_back({i + 1, date, std::strtod(daily, nullptr), std::strtod(target, nullptr)});
  }
  return rows;
}

void BM_WriteSelicList(benchmark::State& state) {
  const auto rows = makeRecords(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    halvorin::json::Writer w(64 + rows.size() * 96);  // the handlers' own estimate
    w.BeginObject().Key("data").BeginArray();
    for (const auto& r : rows) {
      w.BeginObject()
          .Field("id", r.id)
          .Field("date", r.date)
          .Field("daily_rate", r.daily_rate)
          .Field("target_rate", r.target_rate)
          .EndObject();
    }
    w.EndArray().Field("total", static_cast<int64_t>(rows.size())).EndObject();
    bytes = w.str().size();
    benchmark::DoNotOptimize(w.str().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["out_bytes"] = static_cast<double>(bytes);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_WriteSelicList)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN);

void runAppendString(benchmark::State& state, const std::string& text) {
  std::string out;
  out.reserve(text.size() * 6 + 2);
  for (auto _ : state) {
    out.clear();
    halvorin::json::AppendString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_AppendStringPlain(benchmark::State& state) {
  std::string text;
  while (text.size() < 4096) text += "Comunicado ao mercado - fato relevante 2024 ";
  runAppendString(state, text);
}
BENCHMARK(BM_AppendStringPlain);

void BM_AppendStringEscapeHeavy(benchmark::State& state) {
  std::string text;
  while (text.size() < 4096)
    text += "<b>\"A&B\"</b>\n\tS\xc3\xa3o Jo\xc3\xa3o\x01\xff\xe2\x80\xa8 ";
  runAppendString(state, text);
}
BENCHMARK(BM_AppendStringEscapeHeavy);

}  // namespace

BENCHMARK_MAIN();
