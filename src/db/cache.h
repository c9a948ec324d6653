// VersionedCache: answers read from some tables, kept in memory and exactly in
// step with them (private to src/db).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/spin.h"
#include "db/records.h"

namespace halvorin::db {

// VersionedCache keeps values read from the database under a version number
// that every write to the tables behind them moves. A reader that misses reads
// the version, then the database, then offers the value with that version: it
// is kept only when no write began or ended meanwhile, so a value read before
// a commit can never be kept after it. Writers (serialised by the writer
// connection) call BeginWrite before their statement and EndWrite after it;
// while a write is in flight no value is kept. A change made by another
// process is met by Invalidate. Safe to share between threads.
template <typename Key, typename Value, typename Hash = std::hash<Key>>
class VersionedCache {
 public:
  using Ptr = std::shared_ptr<const Value>;
  using Map = std::unordered_map<Key, Ptr, Hash>;

  explicit VersionedCache(size_t max_entries) : max_entries_(max_entries) {}

  // The value kept for `key`, or null. Kept values are never changed: a
  // write replaces them, so the caller may read this one at leisure.
  Ptr Get(const Key& key) const {
    auto held = LockSpinning(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) {
      ++misses_;
      return nullptr;
    }
    ++hits_;
    return it->second;
  }

  // Get calls that found a value, and those that did not (metrics).
  std::pair<uint64_t, uint64_t> HitsAndMisses() const {
    auto held = LockSpinning(mu_);
    return {hits_, misses_};
  }

  // Read before reading the database for a value to Put.
  uint64_t Version() const {
    auto held = LockSpinning(mu_);
    return version_;
  }

  // Keeps `value`, read from the database after `version` was taken, unless a
  // write has begun since. A full cache starts again empty.
  void Put(uint64_t version, Key key, Value value) {
    Put(version, std::move(key), std::make_shared<const Value>(std::move(value)));
  }
  void Put(uint64_t version, Key key, Ptr kept) {
    std::lock_guard<std::mutex> held(mu_);
    if (version != version_ || (version_ & 1) != 0) return;
    if (map_.size() >= max_entries_) map_.clear();
    map_.insert_or_assign(std::move(key), std::move(kept));
  }

  // Before a write: no value is kept until EndWrite; `drop` forgets every
  // value now, so nothing older than the write is served while it runs.
  void BeginWrite(bool drop) {
    std::lock_guard<std::mutex> held(mu_);
    ++version_;
    if (drop) map_.clear();
  }

  // After the write (committed or not): `adjust` brings the kept values in
  // step with it (it may replace, erase or clear them).
  template <typename Adjust>
  void EndWrite(Adjust adjust) {
    std::lock_guard<std::mutex> held(mu_);
    adjust(map_);
    ++version_;
  }
  void EndWrite() {
    EndWrite([](Map& map) { map.clear(); });
  }

  // Forgets every value; values being read now are not kept either.
  void Invalidate() {
    std::lock_guard<std::mutex> held(mu_);
    version_ += 2;  // keeps the parity: a write in flight stays in flight
    map_.clear();
  }

 private:
  mutable std::mutex mu_;
  uint64_t version_ = 0;                    // odd while a write is in flight
  Map map_;                                 // guarded by mu_
  mutable uint64_t hits_ = 0, misses_ = 0;  // guarded by mu_
  const size_t max_entries_;
};

// What a market read asked for: a list with its filters, or the latest rows.
struct MarketQuery {
  bool latest = false;
  int64_t limit = 0;
  std::string pair, from, to;
  bool operator==(const MarketQuery&) const = default;
};

struct MarketQueryHash {
  size_t operator()(const MarketQuery& q) const {
    std::hash<std::string> text;
    size_t h = std::hash<int64_t>{}(q.limit) ^ (q.latest ? 0x9e3779b97f4a7c15u : 0);
    for (const std::string* part : {&q.pair, &q.from, &q.to}) h = h * 31 + text(*part);
    return h;
  }
};

// What a company or filing list asked for: which list, the page (limit and
// offset) and the filters, each as the list defines them (company id; texts:
// status and sector, or category, from and to). A list that gains a filter
// adds its value to `filters`; unused ones stay empty.
struct ListQuery {
  enum class List : uint8_t { kCompanies, kFilings, kCompanyFilings, kRecentFilings };
  List list = List::kCompanies;
  int64_t limit = 0, offset = 0, company_id = 0;
  std::vector<std::string> filters = {};
  bool operator==(const ListQuery&) const = default;

  // The same list and filters without the page: the key of its total.
  ListQuery Unpaged() const {
    ListQuery q = *this;
    q.limit = q.offset = 0;
    return q;
  }
};

struct ListQueryHash {
  size_t operator()(const ListQuery& q) const {
    std::hash<int64_t> number;
    std::hash<std::string> text;
    size_t h = static_cast<size_t>(q.list);
    for (int64_t part : {q.limit, q.offset, q.company_id}) h = h * 31 + number(part);
    for (const std::string& part : q.filters) h = h * 31 + text(part);
    return h;
  }
};

// What a search asked for: its expression as received and its limit.
struct SearchQuery {
  std::string text;
  int64_t limit = 0;
  bool operator==(const SearchQuery&) const = default;
};

struct SearchQueryHash {
  size_t operator()(const SearchQuery& q) const {
    return std::hash<std::string>{}(q.text) * 31 + std::hash<int64_t>{}(q.limit);
  }
};

// Where a stretch of a list's rows starts: the row at `position` (from 0) is
// the first of the list with that sort key (`key`), so a page at a deep offset
// can seek to the key and skip only the rows after it.
struct PageAnchor {
  int64_t position = 0;
  std::string key;
};

// The kept pages of one table's lists, their totals and their anchors, each
// kept by the list's filters: a new page of a list counted before costs no
// count, nor a walk over the rows before it; and the kept answers of searches
// over the table's full-text index, by expression and limit. All move with
// every write to the table, as one; a rebuild of the index moves `searches`.
template <typename Row>
struct ListCache {
  VersionedCache<ListQuery, KeptPage<Row>, ListQueryHash> pages;
  VersionedCache<ListQuery, int64_t, ListQueryHash> totals;
  VersionedCache<ListQuery, std::vector<PageAnchor>, ListQueryHash> anchors;
  VersionedCache<SearchQuery, KeptRows<Row>, SearchQueryHash> searches;

  ListCache(size_t max_pages, size_t max_totals, size_t max_searches)
      : pages(max_pages), totals(max_totals), anchors(max_pages), searches(max_searches) {}

  void BeginWrite(bool drop) {
    pages.BeginWrite(drop);
    totals.BeginWrite(drop);
    anchors.BeginWrite(drop);
    searches.BeginWrite(drop);
  }
  void EndWrite() {
    pages.EndWrite();
    totals.EndWrite();
    anchors.EndWrite();
    searches.EndWrite();
  }
  void Invalidate() {
    pages.Invalidate();
    totals.Invalidate();
    anchors.Invalidate();
    searches.Invalidate();
  }
  // A kept answer is a page: the pages' hits and misses (metrics).
  std::pair<uint64_t, uint64_t> HitsAndMisses() const { return pages.HitsAndMisses(); }
};

// The store's caches: key look-ups by digest, market answers per table, the
// list of exchange-rate pairs, and the company and filing list pages. Each is
// moved by the store's own writes to its tables; `enabled` is off while the
// schema holds a trigger (a write to one table could then change another);
// outside changes are looked for with PRAGMA data_version on the writer (see
// DB::cachesReady).
struct StoreCaches {
  // Lists longer than this are read from the database each time.
  static constexpr size_t kMaxRows = 1000;

  VersionedCache<std::string, APIKey> keys{1024};
  VersionedCache<MarketQuery, KeptRows<SelicRecord>, MarketQueryHash> selic{256};
  VersionedCache<MarketQuery, KeptRows<CDIRecord>, MarketQueryHash> cdi{256};
  VersionedCache<MarketQuery, KeptRows<IPCARecord>, MarketQueryHash> ipca{256};
  VersionedCache<MarketQuery, KeptRows<FXRecord>, MarketQueryHash> fx{256};
  VersionedCache<int, std::vector<std::string>> fx_pairs{1};
  // Fewer pages than the market caches: a row here is some hundreds of bytes.
  // A total is a number: one for each of many filters (company ids) is kept.
  // Search answers are mostly short (20 rows by default): more of them.
  ListCache<Company> companies{64, 4096, 128};
  ListCache<Filing> filings{64, 4096, 128};

  // Names this opening of the store in the tokens of ReadToken: the versions
  // start again at 0 with every opening.
  const uint64_t instance = std::random_device{}() * 0x100000000ull + std::random_device{}();
  bool wanted = true;                // DBOptions::keep_answers
  std::atomic<bool> enabled{false};  // set by the first look at the file
  // When the next look for outside changes is due (steady clock, ns); one
  // thread looks at a time, the one that set `looking`.
  std::atomic<int64_t> next_look_ns{0};
  std::atomic<bool> looking{false};
  int64_t last_look_ns = 0;   // guarded by looking
  int64_t data_version = -1;  // guarded by looking

  void BeginWriteAll() {
    keys.BeginWrite(true);
    selic.BeginWrite(true);
    cdi.BeginWrite(true);
    ipca.BeginWrite(true);
    fx.BeginWrite(true);
    fx_pairs.BeginWrite(true);
    companies.BeginWrite(true);
    filings.BeginWrite(true);
  }
  void EndWriteAll() {
    keys.EndWrite();
    selic.EndWrite();
    cdi.EndWrite();
    ipca.EndWrite();
    fx.EndWrite();
    fx_pairs.EndWrite();
    companies.EndWrite();
    filings.EndWrite();
  }
  void InvalidateAll() {
    keys.Invalidate();
    selic.Invalidate();
    cdi.Invalidate();
    ipca.Invalidate();
    fx.Invalidate();
    fx_pairs.Invalidate();
    companies.Invalidate();
    filings.Invalidate();
  }
};

}  // namespace halvorin::db
