// Bulk imports: rows of one import written in transactions of a bounded size.
#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "db/cache.h"
#include "db/imported_rows.h"
#include "db/connections.h"
#include "db/rows.h"
#include "db/statement.h"
#include "db/store.h"

namespace halvorin::db {

namespace {

Error stoppedError() { return Error{"import stopped: store closing"}; }

// Tells the list caches of the tables a batch writes to of its write, on both
// sides of it (its transaction, or its rows one by one): nothing kept before
// the batch is served while it runs, nor after it.
class BatchWrite {
 public:
  BatchWrite(StoreCaches& caches, bool companies, bool filings)
      : caches_(caches), companies_(companies), filings_(filings) {
    if (companies_) caches_.companies.BeginWrite(true);
    if (filings_) caches_.filings.BeginWrite(true);
  }
  BatchWrite(const BatchWrite&) = delete;
  BatchWrite& operator=(const BatchWrite&) = delete;
  ~BatchWrite() {
    if (companies_) caches_.companies.EndWrite();
    if (filings_) caches_.filings.EndWrite();
  }

 private:
  StoreCaches& caches_;
  const bool companies_, filings_;
};

}  // namespace

// ImportBatches queues rows and writes each batch in one transaction. Inside
// it a row that fails leaves the transaction open (SQLite undoes only that
// statement), so it is simply not counted; when SQLite rolls the whole
// transaction back, or the commit fails, the batch is written again one row
// per statement, which gives exactly the rows and count of that way.
class ImportBatches final : public ImportWriter {
 public:
  explicit ImportBatches(DB& db) : db_(db) {}
  // Queued rows are written, as they would have been one statement at a time.
  ~ImportBatches() override { (void)Flush(); }

  Result<> UpsertCompany(const Company& c) override { return queue(Row{c, utcNowText()}); }
  Result<> UpsertFiling(const Filing& f) override { return queue(Row{f, {}}); }

  Result<> Flush() override {
    if (db_.conns_->Closing()) {
      rows_.clear();
      return stoppedError();
    }
    if (rows_.empty()) return Ok();
    auto written = writeBatch();
    rows_.clear();
    if (!written.ok()) return written.error();
    written_ += *written;
    CountImportedRows(*written);
    return Ok();
  }

  int64_t Written() const override { return written_; }

 private:
  struct Row {
    std::variant<Company, Filing> value;
    std::string updated_at;  // companies: the time of the UpsertCompany call
  };

  Result<> queue(Row row) {
    if (db_.conns_->Closing()) {
      rows_.clear();
      return stoppedError();
    }
    rows_.push_back(std::move(row));
    if (rows_.size() >= kBatchRows) return Flush();
    return Ok();
  }

  static Result<> writeRow(Connection& conn, const Row& row) {
    if (const auto* c = std::get_if<Company>(&row.value)) {
      return upsertCompanyRow(conn, *c, row.updated_at);
    }
    return upsertFilingRow(conn, std::get<Filing>(row.value));
  }

  // The connection is taken for one attempt at a time, so other callers wait
  // at most for one batch. While a write lock is held elsewhere the batch is
  // kept and tried again after a pause, with the writer free meanwhile; it is
  // never written row by row for that.
  Result<int64_t> writeBatch() {
    auto pause = kFirstRetryPause;
    const auto give_up = std::chrono::steady_clock::now() + kLockedFor;
    for (;;) {
      auto written = tryBatch();
      if (written.ok() || !IsStoreLocked(written.error())) return written;
      if (db_.conns_->Closing()) return stoppedError();
      if (std::chrono::steady_clock::now() >= give_up) return written.error();
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, kLongestRetryPause);
    }
  }

  Result<int64_t> tryBatch() {
    Lease writer = db_.conns_->Writer();
    Connection& conn = *writer;
    if (conn.closed() || db_.conns_->Closing()) return stoppedError();
    bool companies = false, filings = false;
    for (const Row& row : rows_) {
      (std::holds_alternative<Company>(row.value) ? companies : filings) = true;
    }
    BatchWrite moving(*db_.caches_, companies, filings);

    // Inside the transaction a row that fails leaves it open (SQLite undoes
    // only that statement) and is not counted; when SQLite rolls the whole
    // transaction back the batch is written again one row per statement.
    int64_t written = 0;
    bool rolled_back = false;
    auto batch = db_.conns_->RunWrite(writer, std::chrono::steady_clock::now() + kLockWait,
                                      [&](Connection& c) -> Result<> {
                                        for (const Row& row : rows_) {
                                          auto r = writeRow(c, row);
                                          if (r.ok()) {
                                            ++written;
                                          } else if (!c.InTransaction()) {
                                            rolled_back = true;
                                            return r;
                                          }
                                        }
                                        return Ok();
                                      });
    if (batch.ok()) return written;
    if (IsStoreLocked(batch.error()) && !rolled_back) return batch.error();
    written = 0;
    for (const Row& row : rows_) {
      if (writeRow(conn, row).ok()) ++written;
    }
    return written;
  }

  // How long one attempt waits for a write lock held elsewhere, the pauses
  // between attempts, and how long a batch is tried before the import fails.
  static constexpr std::chrono::milliseconds kLockWait{100};
  static constexpr std::chrono::milliseconds kFirstRetryPause{10};
  static constexpr std::chrono::milliseconds kLongestRetryPause{1000};
  static constexpr std::chrono::minutes kLockedFor{10};

  DB& db_;
  std::vector<Row> rows_;
  int64_t written_ = 0;
};

std::unique_ptr<ImportWriter> DB::NewImport() { return std::make_unique<ImportBatches>(*this); }

}  // namespace halvorin::db
