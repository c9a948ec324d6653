// Market series endpoints: histories, latest values and the overview.
#include "api/encode.h"
#include "api/export.h"
#include "api/handler.h"
#include "http/representation.h"

namespace halvorin::api {

namespace {

constexpr int64_t kDefaultHistoryLimit = 30;

// The answers below are derived from the store's shared rows, so an answer is
// encoded once per kept read and then copied. Each kept read has one handler
// that derives an answer from it: a list query the list of its series, a
// latest-row query its "current" endpoint (the overview reads those rows but
// keeps its own answer).

// Market answers change at most with a sync: caches may keep them a minute.
constexpr std::string_view kMarketCacheControl = "public, max-age=60";

// The kept read's answer, made by `make` from its rows once, sent with the
// validator and gzip form kept beside it.
template <typename T, typename Make>
Result<> answerKept(http::Context& c, const db::SharedRows<T>& rows, Make make) {
  c.SetHeader("Cache-Control", kMarketCacheControl);
  // A read the store did not keep (too long) is ours alone: its gzip form
  // would be made for this answer only, so it is compressed as any answer is.
  if (rows.use_count() == 1) return c.JSON(200, rows->Derived(make));
  auto body = rows->template Attached<http::SharedBody>(
      [&] { return std::make_shared<const http::SharedBody>(rows->Derived(make)); });
  return http::SendShared(c, 200, "application/json", std::move(body));
}

// {"data": rows, "total": number of rows}
template <typename T>
Result<> answerList(http::Context& c, const Result<db::SharedRows<T>>& rows) {
  auto format = AskedListFormat(c);
  if (!format) return Ok();  // refused
  if (!rows.ok()) return c.JSON(500, ErrorObject(rows.error().message));
  if (*format == ListFormat::kCSV) {
    c.SetHeader("Cache-Control", kMarketCacheControl);
    return AnswerCSV(c, (*rows)->Rows());
  }
  return answerKept(c, *rows, [](const std::vector<T>& r) { return ListBody(r); });
}

// {"data": record}, or 404 "no data" when the series is empty.
template <typename T>
Result<> answerCurrent(http::Context& c, const Result<db::SharedRows<T>>& rows) {
  if (!rows.ok()) return c.JSON(500, ErrorObject(rows.error().message));
  if ((*rows)->Rows().empty()) return c.JSON(404, ErrorObject("no data"));
  return answerKept(c, *rows, [](const std::vector<T>& r) { return DataBody(r.front()); });
}

// The latest row of a read, or none.
template <typename T>
std::optional<T> latestRow(const Result<db::SharedRows<T>>& rows) {
  if (!rows.ok() || (*rows)->Rows().empty()) return std::nullopt;
  return (*rows)->Rows().front();
}

// The overview's last answer on this thread and the reads it was made from:
// while the store hands out the same kept reads, the answer stays the same.
struct OverviewMemo {
  db::SharedRows<db::SelicRecord> selic;
  db::SharedRows<db::CDIRecord> cdi;
  db::SharedRows<db::IPCARecord> ipca;
  db::SharedRows<db::FXRecord> fx;
  std::string body;
};

}  // namespace

Result<> Handler::ListSelic(http::Context& c) {
  int64_t limit = QueryInt(c, "limit", kDefaultHistoryLimit);
  return answerList(c, db_.SharedSelic(limit, c.QueryOr("from", ""), c.QueryOr("to", "")));
}

Result<> Handler::ListCDI(http::Context& c) {
  int64_t limit = QueryInt(c, "limit", kDefaultHistoryLimit);
  return answerList(c, db_.SharedCDI(limit, c.QueryOr("from", ""), c.QueryOr("to", "")));
}

Result<> Handler::ListIPCA(http::Context& c) {
  int64_t limit = QueryInt(c, "limit", kDefaultHistoryLimit);
  return answerList(c, db_.SharedIPCA(limit, c.QueryOr("from", ""), c.QueryOr("to", "")));
}

Result<> Handler::ListFX(http::Context& c) {
  int64_t limit = QueryInt(c, "limit", kDefaultHistoryLimit);
  return answerList(
      c, db_.SharedFX(limit, c.QueryOr("pair", ""), c.QueryOr("from", ""), c.QueryOr("to", "")));
}

Result<> Handler::CurrentSelic(http::Context& c) { return answerCurrent(c, db_.LatestSelic()); }
Result<> Handler::CurrentCDI(http::Context& c) { return answerCurrent(c, db_.LatestCDI()); }
Result<> Handler::CurrentIPCA(http::Context& c) { return answerCurrent(c, db_.LatestIPCA()); }

// {"data": latest row per pair}; an empty table gives {"data":null}, never 404.
Result<> Handler::CurrentFX(http::Context& c) {
  auto rows = db_.LatestFX();
  if (!rows.ok()) return c.JSON(500, ErrorObject(rows.error().message));
  return answerKept(c, *rows, [](const std::vector<db::FXRecord>& r) {
    json::Writer w(160);
    w.BeginObject().Key("data");
    EncodeList(w, r);
    w.EndObject();
    return w.Take();
  });
}

// Latest value of every series in one object; failures and empty series are null.
Result<> Handler::MarketOverview(http::Context& c) {
  auto selic = db_.LatestSelic();
  auto cdi = db_.LatestCDI();
  auto ipca = db_.LatestIPCA();
  auto fx = db_.LatestFX();
  thread_local OverviewMemo memo;
  const bool all_read = selic.ok() && cdi.ok() && ipca.ok() && fx.ok();
  if (all_read && *selic == memo.selic && *cdi == memo.cdi && *ipca == memo.ipca &&
      *fx == memo.fx) {
    c.SetHeader("Cache-Control", kMarketCacheControl);
    return c.JSON(200, memo.body);
  }
  json::Writer w(512);
  w.BeginObject();
  w.Key("cdi");
  EncodeOptional(w, latestRow(cdi));
  w.Key("fx");
  EncodeList(w, fx.ok() ? (*fx)->Rows() : std::vector<db::FXRecord>{});
  w.Key("ipca");
  EncodeOptional(w, latestRow(ipca));
  w.Key("selic");
  EncodeOptional(w, latestRow(selic));
  w.EndObject();
  std::string body = w.Take();
  if (all_read) memo = OverviewMemo{*selic, *cdi, *ipca, *fx, body};
  c.SetHeader("Cache-Control", kMarketCacheControl);
  return c.JSON(200, std::move(body));
}

}  // namespace halvorin::api
