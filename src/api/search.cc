// Full-text search endpoints: companies, filings, and both at once. The query
// text goes to the store as received; its match syntax is the callers' to use.
#include "api/encode.h"
#include "api/export.h"
#include "api/handler.h"

namespace halvorin::api {

namespace {

constexpr int64_t kDefaultSearchLimit = 20;
constexpr int64_t kDefaultGlobalLimit = 10;
constexpr std::string_view kQueryRequired = "query parameter 'q' required";

// The "q" parameter, or nullopt when it is absent or empty.
std::optional<std::string> searchText(const http::Context& c) {
  auto q = c.Query("q");
  if (!q || q->empty()) return std::nullopt;
  return q;
}

// {"data": rows, "total": rows} of one search kind; a malformed expression is
// a store error and answers 500 with SQLite's text.
template <typename T>
Result<> answerSearch(http::Context& c, ListFormat format, const Result<std::vector<T>>& rows) {
  if (!rows.ok()) return c.JSON(500, ErrorObject(rows.error().message));
  if (format == ListFormat::kCSV) return AnswerCSV(c, *rows);
  return c.JSON(200, ListBody(*rows));
}

}  // namespace

Result<> Handler::SearchCompanies(http::Context& c) {
  auto format = AskedListFormat(c);
  if (!format) return Ok();  // refused
  auto q = searchText(c);
  if (!q) return c.JSON(400, ErrorObject(kQueryRequired));
  return answerSearch(c, *format,
                      db_.SearchCompanies(*q, QueryInt(c, "limit", kDefaultSearchLimit)));
}

Result<> Handler::SearchFilings(http::Context& c) {
  auto format = AskedListFormat(c);
  if (!format) return Ok();  // refused
  auto q = searchText(c);
  if (!q) return c.JSON(400, ErrorObject(kQueryRequired));
  return answerSearch(c, *format, db_.SearchFilings(*q, QueryInt(c, "limit", kDefaultSearchLimit)));
}

// {"companies": {"data", "total"}, "filings": {"data", "total"}}, the same limit
// for each kind; a failing search counts as one without matches.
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
  int64_t limit = QueryInt(c, "limit", kDefaultGlobalLimit);
  auto companies = db_.SearchCompanies(*q, limit);
  auto filings = db_.SearchFilings(*q, limit);
  const std::vector<db::Company> no_companies;
  const std::vector<db::Filing> no_filings;
  const auto& company_rows = companies.ok() ? *companies : no_companies;
  const auto& filing_rows = filings.ok() ? *filings : no_filings;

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
  return c.JSON(200, w.Take());
}

}  // namespace halvorin::api
