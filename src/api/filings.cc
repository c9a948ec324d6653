// Filing endpoints: the filings page by page, the most recent ones, one filing.
#include "api/encode.h"
#include "api/export.h"
#include "api/handler.h"

namespace halvorin::api {

Result<> Handler::ListFilings(http::Context& c) {
  int64_t limit = QueryInt(c, "limit", kDefaultPageLimit);
  int64_t offset = QueryInt(c, "offset", 0);
  // The form is settled before any read, so a refused caller costs no query; the 403 is already
  // written by then, and a second answer must not follow.
  auto format = AskedListFormat(c);
  if (!format) return Ok();  // refused
  std::string category = c.QueryOr("category", ""), from = c.QueryOr("from", ""),
              to = c.QueryOr("to", ""), cnpj = c.QueryOr("cnpj", ""),
              ticker = c.QueryOr("ticker", "");
  // A limit of 1000 still takes the kept page below; 1001 or -1 streams.
  if (StreamsList(limit)) {
    // Both callbacks run on a stream thread after this method has returned, so they hold the
    // filters by copy.
    return AnswerStreamed<db::Filing>(
        c, {*format, limit, offset,
            [this, category, from, to, cnpj, ticker] {
              // Limit 0 reads the total alone, under the same filters as the scan.
              return TotalOf(db_.ListFilings(0, 0, category, from, to, cnpj, ticker));
            },
            [this, limit, offset, category, from, to, cnpj,
             ticker](const db::DB::RowSink<db::Filing>& row) {
              return db_.ScanFilings(limit, offset, category, from, to, cnpj, ticker, row);
            },
            tokenOf(db::ScanTables::kFilings)});
  }
  auto page = db_.SharedFilings(limit, offset, category, from, to, cnpj, ticker);
  // The page is tested before it is dereferenced; a failed read falls through to the JSON 500 in
  // either form.
  if (page.ok() && *format == ListFormat::kCSV) return AnswerCSV(c, (*page)->Get().Rows);
  if (!page.ok()) return c.JSON(500, ErrorObject(page.error().message));
  return c.JSON(200, SharedPageBody(*page, limit, offset));
}

// {"data": rows, "total": rows returned}: no limit or offset key.
Result<> Handler::RecentFilings(http::Context& c) {
  int64_t limit = QueryInt(c, "limit", kDefaultPageLimit);
  auto format = AskedListFormat(c);
  if (!format) return Ok();  // refused
  if (StreamsList(limit)) {
    // The null count makes AnswerStreamed total the rows it sent.
    return AnswerStreamed<db::Filing>(
        c, {*format, limit, 0, nullptr, [this, limit](const db::DB::RowSink<db::Filing>& row) {
              return db_.ScanFilings(limit, 0, "", "", "", "", "", row);
            },
            tokenOf(db::ScanTables::kFilings)});
  }
  auto page = db_.SharedRecentFilings(limit);
  if (!page.ok()) return c.JSON(500, ErrorObject(page.error().message));
  if (*format == ListFormat::kCSV) return AnswerCSV(c, (*page)->Get().Rows);
  // ListBody takes the total from the rows, so page.Total plays no part here.
  return c.JSON(200,
                (*page)->Derived([](const db::Page<db::Filing>& p) { return ListBody(p.Rows); }));
}

Result<> Handler::GetFiling(http::Context& c) {
  auto id = ParseID(c.Param("id"));
  if (!id) return c.JSON(400, ErrorObject("invalid id"));
  // The outer result tells a failed read, the inner optional a missing row; both checks come
  // before the double dereference.
  auto filing = db_.GetFiling(*id);
  if (!filing.ok()) return c.JSON(500, ErrorObject(filing.error().message));
  if (!*filing) return c.JSON(404, ErrorObject("not found"));
  return c.JSON(200, DataBody(**filing));
}

}  // namespace halvorin::api
