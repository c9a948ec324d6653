// List pages: how a page of the company and filing lists is read when it is not
// kept, its rows and its total from one snapshot (private to src/db).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "db/cache.h"
#include "db/connections.h"
#include "db/records.h"
#include "db/statement.h"

namespace halvorin::db {

// ReadTransaction holds one snapshot of the file on a connection from its
// first read to its end, so every statement in between sees the same rows even
// while the writer commits. Statements run inside must be reset (destroyed or
// given back to the cache) before it ends.
class ReadTransaction {
 public:
  explicit ReadTransaction(Connection& conn) : conn_(conn), open_(run("BEGIN")) {}
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  // A read transaction has nothing to commit; one that will not end is rolled
  // back, so it never holds the WAL's checkpoint back.
  ~ReadTransaction() {
    if (open_ && !run("COMMIT") && conn_.InTransaction()) (void)run("ROLLBACK");
  }

 private:
  bool run(std::string_view sql) {
    auto stmt = Statement::Prepare(conn_, sql);
    return stmt.ok() && stmt->Run().ok();
  }

  Connection& conn_;
  const bool open_;
};

// How a list's page gets its total: none (a list without one); counted, with
// a failing count failing the page; or counted at best, a failing count
// leaving the total 0 (such a page is not kept).
enum class TotalRule { kNone, kRequired, kBestEffort };

// A list page: the kept one when `use` and there is one; else its rows read by
// `read_rows(conn)` and its total from the kept totals, or counted by
// `count(conn)` in the same read transaction, so the two agree even while the
// table is written. What was read is kept for the next call (a page of at most
// StoreCaches::kMaxRows rows), unless a write began meanwhile.
template <typename Row, typename ReadRows, typename Count>
Result<SharedPage<Row>> readPage(bool use, ListCache<Row>& cache, Connections& conns,
                                 const ListQuery& query, TotalRule rule, ReadRows read_rows,
                                 Count count) {
  if (use) {
    if (auto kept = cache.pages.Get(query)) return kept;
  }
  const bool with_total = rule != TotalRule::kNone;
  const ListQuery unpaged = with_total ? query.Unpaged() : ListQuery{};
  const uint64_t page_version = cache.pages.Version();
  const uint64_t total_version = cache.totals.Version();
  auto kept_total = use && with_total ? cache.totals.Get(unpaged) : nullptr;

  Page<Row> page;
  bool counted = false, complete = true;
  {
    Lease reader = conns.Reader();
    ReadTransaction snapshot(*reader);
    auto countNow = [&]() -> Result<> {
      auto total = count(*reader);
      if (total.ok()) {
        page.Total = *total;
        counted = true;
        return Ok();
      }
      if (rule == TotalRule::kRequired) return total.error();
      complete = false;
      return Ok();
    };
    if (with_total && !kept_total) {
      if (auto r = countNow(); !r.ok()) return r.error();
    }
    auto rows = read_rows(*reader);
    if (!rows.ok()) return rows.error();
    page.Rows = std::move(*rows);
    if (kept_total) {
      // The rows' snapshot is taken by now. The kept total holds for it when
      // no write began or ended since the total was looked up (a write in
      // flight then, or one since, has it counted again here).
      if ((total_version & 1) == 0 && cache.totals.Version() == total_version) {
        page.Total = *kept_total;
      } else if (auto r = countNow(); !r.ok()) {
        return r.error();
      }
    }
  }
  if (use && counted) cache.totals.Put(total_version, unpaged, page.Total);
  auto shared = std::make_shared<const KeptPage<Row>>(std::move(page));
  if (use && complete && shared->Get().Rows.size() <= StoreCaches::kMaxRows) {
    cache.pages.Put(page_version, query, shared);
  }
  return shared;
}

}  // namespace halvorin::db
