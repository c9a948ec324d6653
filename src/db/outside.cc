// DB: changes the store's caches cannot follow row by row: writes by another
// process (seen through PRAGMA data_version) and raw scripts run with Exec.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <optional>

#include "db/cache.h"
#include "db/connections.h"
#include "db/statement.h"
#include "db/store.h"

namespace halvorin::db {

namespace {

// How often the writer's PRAGMA data_version is looked at, how long to wait
// for a busy writer before a look, and the longest time without a look after
// which every cache is dropped anyway. Outside changes are seen within
// kMaxBlind (well within a second).
constexpr int64_t kLookIntervalNs = 250'000'000;
constexpr int64_t kRetryNs = 1'000'000;
constexpr int64_t kMaxBlindNs = 500'000'000;

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// PRAGMA data_version: moves only when another connection commits (another
// process: the store's own readers never write).
std::optional<int64_t> dataVersion(Connection& conn) {
  auto stmt = Statement::Prepare(conn, "PRAGMA data_version");
  if (!stmt.ok()) return std::nullopt;
  auto row = stmt->Step();
  if (!row.ok() || !*row) return std::nullopt;
  return stmt->Int(0);
}

// Whether the schema holds a trigger; true when that cannot be read.
bool hasTriggers(Connection& conn) {
  auto stmt = Statement::Prepare(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'");
  if (!stmt.ok()) return true;
  auto row = stmt->Step();
  return !row.ok() || !*row || stmt->Int(0) != 0;
}

}  // namespace

Result<> DB::Exec(std::string_view script) {
  Lease writer = conns_->Writer();
  // Any table may change: nothing kept survives, and nothing is kept while
  // the schema holds a trigger.
  caches_->enabled.store(false, std::memory_order_release);
  caches_->BeginWriteAll();
  auto result = writer->Exec(script);
  caches_->EndWriteAll();
  caches_->enabled.store(!hasTriggers(*writer), std::memory_order_release);
  return result;
}

bool DB::cachesReady() {
  if (!caches_->wanted || conns_->Closing()) return false;
  StoreCaches& c = *caches_;
  int64_t now = steadyNanos();
  if (now >= c.next_look_ns.load(std::memory_order_relaxed) &&
      !c.looking.exchange(true, std::memory_order_acquire)) {
    lookOutside(now);
    c.looking.store(false, std::memory_order_release);
  }
  return c.enabled.load(std::memory_order_acquire);
}

void DB::lookOutside(int64_t now) {
  StoreCaches& c = *caches_;
  bool changed = false;
  if (auto writer = conns_->TryWriter()) {
    auto version = dataVersion(**writer);
    if (!version || *version != c.data_version) {
      // Forget first, then allow: nothing kept before the change is served.
      c.enabled.store(false, std::memory_order_release);
      c.InvalidateAll();
      c.enabled.store(version && !hasTriggers(**writer), std::memory_order_release);
      c.data_version = version.value_or(-1);
    }
    c.last_look_ns = now;
    c.next_look_ns.store(now + kLookIntervalNs, std::memory_order_relaxed);
  } else {
    // The writer is busy; try again shortly, and past kMaxBlind assume the worst.
    if (now - c.last_look_ns >= kMaxBlindNs) {
      changed = true;
      c.last_look_ns = now;
    }
    c.next_look_ns.store(now + kRetryNs, std::memory_order_relaxed);
  }
  if (changed) c.InvalidateAll();
}

std::optional<std::string> DB::ReadToken(ScanTables tables) {
  if (!cachesReady()) return std::nullopt;
  StoreCaches& c = *caches_;
  uint64_t first = 0, second = 0;
  switch (tables) {
    case ScanTables::kCompanies:
      first = c.companies.pages.Version();
      break;
    case ScanTables::kFilings:
      first = c.companies.pages.Version();
      second = c.filings.pages.Version();
      break;
    case ScanTables::kSelic:
      first = c.selic.Version();
      break;
    case ScanTables::kCDI:
      first = c.cdi.Version();
      break;
    case ScanTables::kIPCA:
      first = c.ipca.Version();
      break;
    case ScanTables::kFX:
      first = c.fx.Version();
      break;
  }
  if ((first & 1) != 0 || (second & 1) != 0) return std::nullopt;  // a write in flight
  char text[80];
  int n = std::snprintf(text, sizeof text, "%016" PRIx64 ".%d.%" PRIu64 ".%" PRIu64, c.instance,
                        static_cast<int>(tables), first, second);
  return std::string(text, static_cast<size_t>(n));
}

}  // namespace halvorin::db
