// Company endpoints: the registry page by page, one company, and its filings.
#include "api/encode.h"
#include "api/export.h"
#include "api/handler.h"

namespace halvorin::api {

Result<> Handler::ListCompanies(http::Context& c) {
  int64_t limit = QueryInt(c, "limit", kDefaultPageLimit);
  int64_t offset = QueryInt(c, "offset", 0);
  auto format = AskedListFormat(c);
  if (!format) return Ok();  // refused
  if (StreamsList(limit)) {
    return AnswerStreamed<db::Company>(
        c, {*format, limit, offset,
            [this, status = c.QueryOr("status", ""), sector = c.QueryOr("sector", "")] {
              return TotalOf(db_.ListCompanies(0, 0, status, sector));
            },
            [this, limit, offset, status = c.QueryOr("status", ""),
             sector = c.QueryOr("sector", "")](const db::DB::RowSink<db::Company>& row) {
              return db_.ScanCompanies(limit, offset, status, sector, row);
            }});
  }
  auto page = db_.ListCompanies(limit, offset, c.QueryOr("status", ""), c.QueryOr("sector", ""));
  if (page.ok() && *format == ListFormat::kCSV) return AnswerCSV(c, page->Rows);
  if (!page.ok()) return c.JSON(500, ErrorObject(page.error().message));
  return c.JSON(200, PageBody(*page, limit, offset));
}

Result<> Handler::GetCompany(http::Context& c) {
  auto id = ParseID(c.Param("id"));
  if (!id) return c.JSON(400, ErrorObject("invalid id"));
  auto company = db_.GetCompany(*id);
  if (!company.ok()) return c.JSON(500, ErrorObject(company.error().message));
  if (!*company) return c.JSON(404, ErrorObject("not found"));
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
  if (StreamsList(limit)) {
    return AnswerStreamed<db::Filing>(
        c, {*format, limit, offset,
            [this, id = *id] { return TotalOf(db_.ListFilingsByCompany(id, 0, 0)); },
            [this, id = *id, limit, offset](const db::DB::RowSink<db::Filing>& row) {
              return db_.ScanCompanyFilings(id, limit, offset, row);
            }});
  }
  auto page = db_.ListFilingsByCompany(*id, limit, offset);
  if (page.ok() && *format == ListFormat::kCSV) return AnswerCSV(c, page->Rows);
  if (!page.ok()) return c.JSON(500, ErrorObject(page.error().message));
  return c.JSON(200, PageBody(*page, limit, offset));
}

}  // namespace halvorin::api
