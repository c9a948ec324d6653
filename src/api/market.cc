// Market series endpoints: histories, latest values and the overview.
#include "api/encode.h"
#include "api/handler.h"

namespace halvorin::api {

namespace {

constexpr int64_t kDefaultHistoryLimit = 30;

// {"data": rows, "total": number of rows}
template <typename T>
Result<> answerList(http::Context& c, const Result<std::vector<T>>& rows) {
  if (!rows.ok()) return c.JSON(500, ErrorObject(rows.error().message));
  json::Writer w(64 + rows->size() * 96);
  w.BeginObject().Key("data");
  EncodeList(w, *rows);
  w.Field("total", static_cast<int64_t>(rows->size())).EndObject();
  return c.JSON(200, w.Take());
}

// {"data": record}, or 404 "no data" when the series is empty.
template <typename T>
Result<> answerCurrent(http::Context& c, const Result<std::optional<T>>& record) {
  if (!record.ok()) return c.JSON(500, ErrorObject(record.error().message));
  if (!*record) return c.JSON(404, ErrorObject("no data"));
  json::Writer w(160);
  w.BeginObject().Key("data");
  Encode(w, **record);
  w.EndObject();
  return c.JSON(200, w.Take());
}

}  // namespace

Result<> Handler::ListSelic(http::Context& c) {
  int64_t limit = QueryInt(c, "limit", kDefaultHistoryLimit);
  return answerList(c, db_.ListSelic(limit, c.QueryOr("from", ""), c.QueryOr("to", "")));
}

Result<> Handler::ListCDI(http::Context& c) {
  int64_t limit = QueryInt(c, "limit", kDefaultHistoryLimit);
  return answerList(c, db_.ListCDI(limit, c.QueryOr("from", ""), c.QueryOr("to", "")));
}

Result<> Handler::ListIPCA(http::Context& c) {
  int64_t limit = QueryInt(c, "limit", kDefaultHistoryLimit);
  return answerList(c, db_.ListIPCA(limit, c.QueryOr("from", ""), c.QueryOr("to", "")));
}

Result<> Handler::ListFX(http::Context& c) {
  int64_t limit = QueryInt(c, "limit", kDefaultHistoryLimit);
  return answerList(c, db_.ListFX(limit, c.QueryOr("pair", ""), c.QueryOr("from", ""),
                                  c.QueryOr("to", "")));
}

Result<> Handler::CurrentSelic(http::Context& c) { return answerCurrent(c, db_.CurrentSelic()); }
Result<> Handler::CurrentCDI(http::Context& c) { return answerCurrent(c, db_.CurrentCDI()); }
Result<> Handler::CurrentIPCA(http::Context& c) { return answerCurrent(c, db_.CurrentIPCA()); }

// {"data": latest row per pair}; an empty table gives {"data":null}, never 404.
Result<> Handler::CurrentFX(http::Context& c) {
  auto rows = db_.CurrentFX();
  if (!rows.ok()) return c.JSON(500, ErrorObject(rows.error().message));
  json::Writer w(160);
  w.BeginObject().Key("data");
  EncodeList(w, *rows);
  w.EndObject();
  return c.JSON(200, w.Take());
}

// Latest value of every series in one object; failures and empty series are null.
Result<> Handler::MarketOverview(http::Context& c) {
  auto selic = db_.CurrentSelic();
  auto cdi = db_.CurrentCDI();
  auto ipca = db_.CurrentIPCA();
  auto fx = db_.CurrentFX();
  json::Writer w(512);
  w.BeginObject();
  w.Key("cdi");
  EncodeOptional(w, cdi.ok() ? *cdi : std::nullopt);
  w.Key("fx");
  EncodeList(w, fx.ok() ? *fx : std::vector<db::FXRecord>{});
  w.Key("ipca");
  EncodeOptional(w, ipca.ok() ? *ipca : std::nullopt);
  w.Key("selic");
  EncodeOptional(w, selic.ok() ? *selic : std::nullopt);
  w.EndObject();
  return c.JSON(200, w.Take());
}

}  // namespace halvorin::api
