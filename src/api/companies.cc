// Company endpoints: the registry page by page, one company by id or trading
// code, and its filings.
#include "api/encode.h"
#include "api/handler.h"

namespace halvorin::api {

Result<> Handler::ListCompanies(http::Context& c) {
  int64_t limit = QueryInt(c, "limit", kDefaultPageLimit);
  int64_t offset = QueryInt(c, "offset", 0);
  auto page = db_.SharedCompanies(limit, offset, c.QueryOr("status", ""), c.QueryOr("sector", ""),
                                  c.QueryOr("ticker", ""), c.QueryOr("cnpj", ""));
  if (!page.ok()) return c.JSON(500, ErrorObject(page.error().message));
  return c.JSON(200, SharedPageBody(*page, limit, offset));
}

Result<> Handler::GetCompany(http::Context& c) {
  auto id = ParseID(c.Param("id"));
  if (!id) return c.JSON(400, ErrorObject("invalid id"));
  auto company = db_.GetCompany(*id);
  if (!company.ok()) return c.JSON(500, ErrorObject(company.error().message));
  if (!*company) return c.JSON(404, ErrorObject("not found"));
  return c.JSON(200, DataBody(**company));
}

// Any of the company's trading codes, in any case.
Result<> Handler::GetCompanyByTicker(http::Context& c) {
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
  auto page = db_.SharedCompanyFilings(*id, limit, offset, c.QueryOr("category", ""),
                                       c.QueryOr("from", ""), c.QueryOr("to", ""));
  if (!page.ok()) return c.JSON(500, ErrorObject(page.error().message));
  return c.JSON(200, SharedPageBody(*page, limit, offset));
}

}  // namespace halvorin::api
