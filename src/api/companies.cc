// Company endpoints: the registry page by page, one company by id or trading
// code, and its filings.
#include "api/encode.h"
#include "api/export.h"
#include "api/handler.h"

namespace halvorin::api {

Result<> Handler::ListCompanies(http::Context& c) {
  int64_t limit = QueryInt(c, "limit", kDefaultPageLimit);
  int64_t offset = QueryInt(c, "offset", 0);
  // An empty result means the request was refused, so the handler stops with Ok() before it
  // touches the database.
  auto format = AskedListFormat(c);
  if (!format) return Ok();  // refused
  // An absent filter becomes an empty string. The streamed and the paged path both pass on these
  // same four strings.
  std::string status = c.QueryOr("status", ""), sector = c.QueryOr("sector", ""),
              ticker = c.QueryOr("ticker", ""), cnpj = c.QueryOr("cnpj", "");
  if (StreamsList(limit)) {
    // The callbacks copy the filters and numbers they need, so they do not depend on this
    // function's locals staying alive.
    return AnswerStreamed<db::Company>(
        c, {*format, limit, offset,
            [this, status, sector, ticker, cnpj] {
              // The total is asked for with limit and offset 0 but the scan's own filters. Change
              // a filter in one call and it must change in the other, or total and rows describe
              // different selections.
              return TotalOf(db_.ListCompanies(0, 0, status, sector, ticker, cnpj));
            },
            [this, limit, offset, status, sector, ticker,
             cnpj](const db::DB::RowSink<db::Company>& row) {
              return db_.ScanCompanies(limit, offset, status, sector, ticker, cnpj, row);
            },
            tokenOf(db::ScanTables::kCompanies)});
  }
  auto page = db_.SharedCompanies(limit, offset, status, sector, ticker, cnpj);
  // ok() has to come before the dereference of page. A failed query therefore skips this branch
  // even when CSV was asked for, and is answered as a JSON 500 below.
  if (page.ok() && *format == ListFormat::kCSV) return AnswerCSV(c, (*page)->Get().Rows);
  if (!page.ok()) return c.JSON(500, ErrorObject(page.error().message));
  return c.JSON(200, SharedPageBody(*page, limit, offset));
}

Result<> Handler::GetCompany(http::Context& c) {
  auto id = ParseID(c.Param("id"));
  if (!id) return c.JSON(400, ErrorObject("invalid id"));
  auto company = db_.GetCompany(*id);
  // Two layers are checked in order: ok() tells whether the query worked, then *company whether a
  // row was found. Only after both may **company reach the record.
  if (!company.ok()) return c.JSON(500, ErrorObject(company.error().message));
  if (!*company) return c.JSON(404, ErrorObject("not found"));
  return c.JSON(200, DataBody(**company));
}

// Any of the company's trading codes, in any case.
Result<> Handler::GetCompanyByTicker(http::Context& c) {
  // The code goes to the database as given, so this lookup has no 400 answer.
  auto company = db_.GetCompanyByTicker(c.Param("code"));
  if (!company.ok()) return c.JSON(500, ErrorObject(company.error().message));
  if (!*company) return c.JSON(404, ErrorObject("company not found"));
  return c.JSON(200, DataBody(**company));
}

// The company itself is not looked up: an unknown id is an empty page, never 404.
Result<> Handler::CompanyFilings(http::Context& c) {
  auto id = ParseID(c.Param("id"));
  if (!id) return c.JSON(400, ErrorObject("invalid id"));
  int64_t limit = QueryInt(c, "limit", kDefaultPageLimit);
  int64_t offset = QueryInt(c, "offset", 0);
  auto format = AskedListFormat(c);
  if (!format) return Ok();  // refused
  std::string category = c.QueryOr("category", ""), from = c.QueryOr("from", ""),
              to = c.QueryOr("to", "");
  if (StreamsList(limit)) {
    return AnswerStreamed<db::Filing>(
        c, {*format, limit, offset,
            [this, id = *id, category, from, to] {
              return TotalOf(db_.ListFilingsByCompany(id, 0, 0, category, from, to));
            },
            [this, id = *id, limit, offset, category, from,
             to](const db::DB::RowSink<db::Filing>& row) {
              return db_.ScanCompanyFilings(id, limit, offset, category, from, to, row);
            },
            tokenOf(db::ScanTables::kFilings)});
  }
  auto page = db_.SharedCompanyFilings(*id, limit, offset, category, from, to);
  if (page.ok() && *format == ListFormat::kCSV) return AnswerCSV(c, (*page)->Get().Rows);
  if (!page.ok()) return c.JSON(500, ErrorObject(page.error().message));
  return c.JSON(200, SharedPageBody(*page, limit, offset));
}

}  // namespace halvorin::api
