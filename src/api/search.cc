// Full-text search endpoints: companies, filings, and both at once. The query
// text goes to the store as received; its match syntax is the callers' to use.
// Each search request takes one turn at the search gate and one time budget,
// the combined search included.
#include <chrono>
#include <string>

#include "api/encode.h"
#include "api/export.h"
#include "api/handler.h"
#include "log/log.h"

namespace halvorin::api {

namespace {

constexpr int64_t kDefaultSearchLimit = 20;
constexpr int64_t kDefaultGlobalLimit = 10;
constexpr std::string_view kQueryRequired = "query parameter 'q' required";
constexpr std::string_view kTooLong = "search took too long; narrow the expression";
// How long a search waits for a turn when searches have no time limit.
constexpr std::chrono::seconds kUnlimitedTurnWait{1};

// The "q" parameter, or nullopt when it is absent or empty.
std::optional<std::string> searchText(const http::Context& c) {
  auto q = c.Query("q");
  if (!q || q->empty()) return std::nullopt;
  return q;
}

// {"data": rows, "total": rows} of one search's answer, encoded once for as
// long as the answer is kept.
template <typename T>
Result<> answerRows(http::Context& c, ListFormat format, const db::SharedRows<T>& rows) {
  if (format == ListFormat::kCSV) return AnswerCSV(c, rows->Rows());
  return c.JSON(200, rows->Derived([](const std::vector<T>& r) { return ListBody(r); }));
}

// The answer of one search kind; an expression SQLite refuses is the caller's
// mistake (400), any other failure the store's (500).
template <typename T>
Result<> answerSearch(http::Context& c, ListFormat format, const Result<db::SharedRows<T>>& rows) {
  if (rows.ok()) return answerRows(c, format, *rows);
  const std::string& message = rows.error().message;
  if (db::IsInvalidSearchExpression(rows.error())) {
    return c.JSON(400, ErrorObject("invalid search expression: " + message));
  }
  return c.JSON(500, ErrorObject(message));
}

// {"companies": {"data", "total"}, "filings": {"data", "total"}}.
std::string globalBody(const std::vector<db::Company>& company_rows,
                       const std::vector<db::Filing>& filing_rows) {
  json::Writer w(EncodedSizeHint<db::Company>(company_rows.size()) +
                 EncodedSizeHint<db::Filing>(filing_rows.size()));
  w.BeginObject();
  w.Key("companies").BeginObject().Key("data");
  EncodeList(w, company_rows);
  w.Field("total", static_cast<int64_t>(company_rows.size())).EndObject();
  w.Key("filings").BeginObject().Key("data");
  EncodeList(w, filing_rows);
  w.Field("total", static_cast<int64_t>(filing_rows.size())).EndObject();
  w.EndObject();
  return w.Take();
}

// Retry-After of a refused search: the time limit in whole seconds, rounded up, at least 1.
std::string retryAfter(std::chrono::nanoseconds time_limit) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(time_limit).count();
  return std::to_string(std::max<int64_t>(1, seconds));
}

}  // namespace

template <typename Search>
Result<> Handler::budgeted(http::Context& c, std::string_view query, Search search) {
  using std::chrono::steady_clock;
  const bool limited = search_.time_limit.count() > 0;
  const auto wait = limited ? search_.time_limit : kUnlimitedTurnWait;
  auto turn = search_gate_.Enter(steady_clock::now() + wait);
  bool too_long = !turn;
  Result<> answered = Ok();
  if (turn) {
    const auto deadline =
        limited ? steady_clock::now() + search_.time_limit : db::SearchDeadline::max();
    auto outcome = search(deadline);
    if (outcome) {
      answered = std::move(*outcome);
    } else {
      too_long = true;
      log::Info("search took too long", {{"path", c.Path()},
                                         {"ip", c.ClientIP()},
                                         {"plan", c.ResponseHeader("X-Plan")},
                                         {"length", static_cast<int64_t>(query.size())}});
    }
  }
  if (!too_long) return answered;
  c.SetHeader("Retry-After", retryAfter(search_.time_limit));
  return c.JSON(503, ErrorObject(kTooLong));
}

// A kept answer costs no search: it is given without a turn or a budget. Each
// search lambda answers, or gives nullopt when its deadline passed.
Result<> Handler::SearchCompanies(http::Context& c) {
  auto format = AskedListFormat(c);
  if (!format) return Ok();  // refused
  auto q = searchText(c);
  if (!q) return c.JSON(400, ErrorObject(kQueryRequired));
  const int64_t limit = QueryInt(c, "limit", kDefaultSearchLimit);
  if (auto kept = db_.KeptCompanySearch(*q, limit)) return answerRows(c, *format, kept);
  return budgeted(c, *q, [&](db::SearchDeadline deadline) -> std::optional<Result<>> {
    auto rows = db_.SharedSearchCompanies(*q, limit, deadline);
    if (!rows.ok() && db::IsSearchTimeout(rows.error())) return std::nullopt;
    return answerSearch(c, *format, rows);
  });
}

Result<> Handler::SearchFilings(http::Context& c) {
  auto format = AskedListFormat(c);
  if (!format) return Ok();  // refused
  auto q = searchText(c);
  if (!q) return c.JSON(400, ErrorObject(kQueryRequired));
  const int64_t limit = QueryInt(c, "limit", kDefaultSearchLimit);
  if (auto kept = db_.KeptFilingSearch(*q, limit)) return answerRows(c, *format, kept);
  return budgeted(c, *q, [&](db::SearchDeadline deadline) -> std::optional<Result<>> {
    auto rows = db_.SharedSearchFilings(*q, limit, deadline);
    if (!rows.ok() && db::IsSearchTimeout(rows.error())) return std::nullopt;
    return answerSearch(c, *format, rows);
  });
}

// Both kinds, the same limit for each (kept answers of both cost no turn); a
// failing search counts as one without matches, except one past the
// deadline, which both kinds share.
Result<> Handler::GlobalSearch(http::Context& c) {
  auto format = AskedListFormat(c);
  if (!format) return Ok();  // refused
  // Two kinds of record do not make one table.
  if (*format == ListFormat::kCSV) {
    return c.JSON(406, ErrorObject("CSV is not available for the combined search; ask"
                                   " /api/v1/companies/search or /api/v1/filings/search"));
  }
  auto q = searchText(c);
  if (!q) return c.JSON(400, ErrorObject(kQueryRequired));
  const int64_t limit = QueryInt(c, "limit", kDefaultGlobalLimit);
  auto kept_companies = db_.KeptCompanySearch(*q, limit);
  auto kept_filings = kept_companies ? db_.KeptFilingSearch(*q, limit) : nullptr;
  if (kept_filings) return c.JSON(200, globalBody(kept_companies->Rows(), kept_filings->Rows()));
  return budgeted(c, *q, [&](db::SearchDeadline deadline) -> std::optional<Result<>> {
    auto companies = db_.SharedSearchCompanies(*q, limit, deadline);
    if (!companies.ok() && db::IsSearchTimeout(companies.error())) return std::nullopt;
    auto filings = db_.SharedSearchFilings(*q, limit, deadline);
    if (!filings.ok() && db::IsSearchTimeout(filings.error())) return std::nullopt;
    const std::vector<db::Company> no_companies;
    const std::vector<db::Filing> no_filings;
    return c.JSON(200, globalBody(companies.ok() ? (*companies)->Rows() : no_companies,
                                  filings.ok() ? (*filings)->Rows() : no_filings));
  });
}

}  // namespace halvorin::api
