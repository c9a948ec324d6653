// Bulk imports: rows of one import written in transactions of a bounded size.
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

  // The connection is taken for this batch only, so other callers wait at most
  // for one batch.
  Result<int64_t> writeBatch() {
    Lease writer = db_.conns_->Writer();
    Connection& conn = *writer;
    if (conn.closed() || db_.conns_->Closing()) return stoppedError();
    bool companies = false, filings = false;
    for (const Row& row : rows_) {
      (std::holds_alternative<Company>(row.value) ? companies : filings) = true;
    }
    BatchWrite moving(*db_.caches_, companies, filings);

    int64_t written = 0;
    bool one_by_one = !conn.Exec("BEGIN IMMEDIATE").ok();
    if (!one_by_one) {
      for (const Row& row : rows_) {
        if (writeRow(conn, row).ok()) {
          ++written;
        } else if (!conn.InTransaction()) {
          one_by_one = true;  // SQLite rolled the whole transaction back
          break;
        }
      }
    }
    if (!one_by_one && !conn.Exec("COMMIT").ok()) {
      if (conn.InTransaction()) {
        auto rollback = conn.Exec("ROLLBACK");
        if (!rollback.ok() && conn.InTransaction()) return rollback.error();
      }
      one_by_one = true;
    }
    if (one_by_one) {
      written = 0;
      for (const Row& row : rows_) {
        if (writeRow(conn, row).ok()) ++written;
      }
    }
    return written;
  }

  DB& db_;
  std::vector<Row> rows_;
  int64_t written_ = 0;
};

std::unique_ptr<ImportWriter> DB::NewImport() { return std::make_unique<ImportBatches>(*this); }

}  // namespace halvorin::db
