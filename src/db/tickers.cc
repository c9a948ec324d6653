// Trading codes: every code of a company, keyed by the code, its primary code
// in companies.ticker, and the look-ups by code.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/cache.h"
#include "db/connections.h"
#include "db/rows.h"
#include "db/statement.h"
#include "db/store.h"

namespace halvorin::db {

// The store's own table of trading codes, created beside the schema. Kinds:
// kTradingCodeKinds. The second index serves a company's codes in code order;
// the filing indexes serve the lists by company (ticker) and by CNPJ, newest
// first, without a scan of filings.
const std::string_view kTradingCodeSchema = R"sql(
CREATE TABLE IF NOT EXISTS company_tickers (
    code TEXT PRIMARY KEY,
    company_id INTEGER NOT NULL REFERENCES companies(id),
    kind TEXT NOT NULL
) WITHOUT ROWID;

CREATE INDEX IF NOT EXISTS company_tickers_by_company ON company_tickers(company_id, code);

CREATE INDEX IF NOT EXISTS filings_by_cnpj ON filings(cnpj, delivery_date DESC);
)sql";

namespace {

// Above this many companies a read takes the whole code table at once
// instead of one keyed look-up per company.
constexpr size_t kKeyedTickerReads = 64;

int kindRank(std::string_view kind) {
  for (int i = 0; i < 3; ++i) {
    if (kind == kTradingCodeKinds[i]) return i;
  }
  return 3;
}

// The id of the company with that CNPJ, or none.
Result<std::optional<int64_t>> companyID(Connection& conn, std::string_view cnpj) {
  auto stmt = Statement::Prepare(conn, "SELECT id FROM companies WHERE cnpj = ?");
  if (!stmt.ok()) return stmt.error();
  auto row = stmt->Bind(cnpj).Step();
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<int64_t>();
  return std::optional<int64_t>(stmt->Int(0));
}

// Every stored code of each company, in code order.
Result<std::unordered_map<int64_t, std::vector<std::string>>> allCodes(Connection& conn) {
  std::unordered_map<int64_t, std::vector<std::string>> out;
  auto stmt = Statement::Prepare(
      conn, "SELECT company_id, code FROM company_tickers ORDER BY company_id, code");
  if (!stmt.ok()) return stmt.error();
  for (;;) {
    auto row = stmt->Step();
    if (!row.ok()) return row.error();
    if (!*row) return out;
    out[stmt->Int(0)].push_back(stmt->Text(1));
  }
}

Result<std::vector<std::string>> codesOf(Connection& conn, int64_t company_id) {
  auto stmt = Statement::Prepare(
      conn, "SELECT code FROM company_tickers WHERE company_id = ? ORDER BY code");
  if (!stmt.ok()) return stmt.error();
  stmt->Bind(company_id);
  return collectRows<std::string>(*stmt, [](const Statement& s) { return s.Text(0); });
}

// Clears the company's ticker when it is one of `old_codes` (set by an
// earlier import); a ticker set otherwise stays.
Result<> clearTicker(Connection& conn, int64_t company_id,
                     const std::vector<std::string>& old_codes, std::string_view now) {
  for (const auto& code : old_codes) {
    auto stmt = Statement::Prepare(
        conn, "UPDATE companies SET ticker = '', updated_at = ? WHERE id = ? AND ticker = ?");
    if (!stmt.ok()) return stmt.error();
    if (auto run = stmt->Bind(now).Bind(company_id).Bind(code).Run(); !run.ok()) return run;
  }
  return Ok();
}

// The body of StoreTradingCodes, inside its transaction.
Result<TradingCodeCounts> storeCodes(Connection& conn, std::span<const CompanyCodes> codes,
                                     bool complete, std::string_view now) {
  TradingCodeCounts counts;
  std::unordered_map<int64_t, std::vector<std::string>> old;
  if (complete) {
    auto all = allCodes(conn);
    if (!all.ok()) return all.error();
    old = std::move(*all);
    if (auto cleared = conn.Exec("DELETE FROM company_tickers"); !cleared.ok())
      return cleared.error();
  }
  std::unordered_set<int64_t> given;
  for (const CompanyCodes& company : codes) {
    auto id = companyID(conn, company.CNPJ);
    if (!id.ok()) return id.error();
    if (!*id) {
      ++counts.UnknownCNPJs;
      continue;
    }
    const int64_t company_id = **id;
    given.insert(company_id);
    if (!complete) {
      auto before = codesOf(conn, company_id);
      if (!before.ok()) return before.error();
      old[company_id] = std::move(*before);
      auto drop = Statement::Prepare(conn, "DELETE FROM company_tickers WHERE company_id = ?");
      if (!drop.ok()) return drop.error();
      if (auto run = drop->Bind(company_id).Run(); !run.ok()) return run.error();
    }
    std::vector<TradingCode> stored;
    for (const TradingCode& code : company.Codes) {
      auto insert =
          Statement::Prepare(conn,
                             "INSERT INTO company_tickers (code, company_id, kind) VALUES (?, ?, ?)"
                             " ON CONFLICT(code) DO NOTHING");
      if (!insert.ok()) return insert.error();
      if (auto run = insert->Bind(code.Code).Bind(company_id).Bind(code.Kind).Run(); !run.ok()) {
        return run.error();
      }
      if (conn.Changes() == 1) {
        stored.push_back(code);
      } else {
        ++counts.Conflicts;  // the code is another company's (or repeated)
      }
    }
    const std::string primary = PrimaryTradingCode(stored);
    if (primary.empty()) {
      if (auto cleared = clearTicker(conn, company_id, old[company_id], now); !cleared.ok()) {
        return cleared.error();
      }
      continue;
    }
    ++counts.Companies;
    counts.Codes += static_cast<int64_t>(stored.size());
    auto update =
        Statement::Prepare(conn,
                           "UPDATE companies SET ticker = ?, updated_at = ? WHERE id = ? AND"
                           " COALESCE(ticker, '') <> ?");
    if (!update.ok()) return update.error();
    if (auto run = update->Bind(primary).Bind(now).Bind(company_id).Bind(primary).Run();
        !run.ok()) {
      return run.error();
    }
  }
  for (const auto& [company_id, old_codes] : old) {
    if (given.contains(company_id)) continue;
    if (auto cleared = clearTicker(conn, company_id, old_codes, now); !cleared.ok()) {
      return cleared.error();
    }
  }
  return counts;
}

}  // namespace

std::string PrimaryTradingCode(std::span<const TradingCode> codes) {
  const TradingCode* best = nullptr;
  for (const TradingCode& code : codes) {
    if (best == nullptr) {
      best = &code;
      continue;
    }
    const int rank = kindRank(code.Kind), best_rank = kindRank(best->Kind);
    if (rank < best_rank || (rank == best_rank && code.Code < best->Code)) best = &code;
  }
  return best == nullptr ? std::string() : best->Code;
}

std::string NormalizeTradingCode(std::string_view code) {
  std::string out(code);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

std::string NormalizeCNPJ(std::string_view cnpj) {
  if (cnpj.size() != 14 ||
      !std::all_of(cnpj.begin(), cnpj.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return std::string(cnpj);
  }
  std::string out;
  out.reserve(18);
  out.append(cnpj.substr(0, 2)).append(".").append(cnpj.substr(2, 3)).append(".");
  out.append(cnpj.substr(5, 3)).append("/").append(cnpj.substr(8, 4)).append("-");
  out.append(cnpj.substr(12, 2));
  return out;
}

Result<> attachTickers(Connection& conn, std::vector<Company>& companies) {
  if (companies.empty()) return Ok();
  if (companies.size() <= kKeyedTickerReads) {
    for (Company& c : companies) {
      auto codes = codesOf(conn, c.ID);
      if (!codes.ok()) return codes.error();
      c.Tickers = std::move(*codes);
    }
    return Ok();
  }
  auto all = allCodes(conn);
  if (!all.ok()) return all.error();
  for (Company& c : companies) {
    if (auto it = all->find(c.ID); it != all->end()) c.Tickers = it->second;
  }
  return Ok();
}

Result<TradingCodeCounts> DB::StoreTradingCodes(std::span<const CompanyCodes> codes,
                                                bool complete) {
  const std::string now = utcNowText();
  Lease writer = conns_->Writer();
  // The codes appear in company records and select the ticker filters of both
  // lists: no kept page of either outlives them.
  caches_->companies.BeginWrite(true);
  caches_->filings.BeginWrite(true);
  // One transaction through the store's write primitive: a write lock held
  // elsewhere is waited for as long as an import batch waits for it.
  TradingCodeCounts counts;
  auto written = conns_->RunWrite(writer, std::chrono::steady_clock::now() + Connections::kBusyWait,
                                  [&](Connection& conn) -> Result<> {
                                    auto stored = storeCodes(conn, codes, complete, now);
                                    if (!stored.ok()) return stored.error();
                                    counts = *stored;
                                    return Ok();
                                  });
  Result<TradingCodeCounts> result =
      written.ok() ? Result<TradingCodeCounts>(counts) : Result<TradingCodeCounts>(written.error());
  caches_->filings.EndWrite();
  caches_->companies.EndWrite();
  return result;
}

Result<std::optional<Company>> DB::GetCompanyByTicker(std::string_view code) {
  const std::string key = NormalizeTradingCode(code);
  Lease reader = conns_->Reader();
  auto stmt = Statement::Prepare(
      *reader,
      "SELECT c.id, COALESCE(c.ticker,''), c.name, c.cnpj, COALESCE(c.cvm_code,''),"
      " COALESCE(c.sector,''), c.status, c.created_at, c.updated_at\n"
      "FROM company_tickers t JOIN companies c ON c.id = t.company_id WHERE t.code = ?");
  if (!stmt.ok()) return stmt.error();
  auto row = stmt->Bind(key).Step();
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<Company>();
  std::vector<Company> found{readCompany(*stmt)};
  stmt->Reset();
  if (auto attached = attachTickers(*reader, found); !attached.ok()) return attached.error();
  return std::optional<Company>(std::move(found.front()));
}

}  // namespace halvorin::db
