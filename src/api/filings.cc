// Filing endpoints: the filings page by page, the most recent ones, one filing.
#include "api/encode.h"
#include "api/handler.h"

namespace halvorin::api {

Result<> Handler::ListFilings(http::Context& c) {
  int64_t limit = QueryInt(c, "limit", kDefaultPageLimit);
  int64_t offset = QueryInt(c, "offset", 0);
  auto page =
      db_.SharedFilings(limit, offset, c.QueryOr("category", ""), c.QueryOr("from", ""),
                        c.QueryOr("to", ""), c.QueryOr("cnpj", ""), c.QueryOr("ticker", ""));
  if (!page.ok()) return c.JSON(500, ErrorObject(page.error().message));
  return c.JSON(200, SharedPageBody(*page, limit, offset));
}

// {"data": rows, "total": rows returned}: no limit or offset key.
Result<> Handler::RecentFilings(http::Context& c) {
  auto page = db_.SharedRecentFilings(QueryInt(c, "limit", kDefaultPageLimit));
  if (!page.ok()) return c.JSON(500, ErrorObject(page.error().message));
  return c.JSON(200,
                (*page)->Derived([](const db::Page<db::Filing>& p) { return ListBody(p.Rows); }));
}

Result<> Handler::GetFiling(http::Context& c) {
  auto id = ParseID(c.Param("id"));
  if (!id) return c.JSON(400, ErrorObject("invalid id"));
  auto filing = db_.GetFiling(*id);
  if (!filing.ok()) return c.JSON(500, ErrorObject(filing.error().message));
  if (!*filing) return c.JSON(404, ErrorObject("not found"));
  return c.JSON(200, DataBody(**filing));
}

}  // namespace halvorin::api
