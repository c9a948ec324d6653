// Central bank time-series sync: SELIC, CDI, IPCA and exchange rates into the store.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/store.h"

namespace halvorin::ingest {

// Upstream hosts (scheme://host[:port]; trailing "/" are dropped); the fixed
// request paths are appended. Set once at start-up before any sync; thread-safe.
void SetBaseURLs(std::string bcb_base_url, std::string cvm_base_url);
std::string BCBBaseURL();  // default https://api.bcb.gov.br
std::string CVMBaseURL();  // default https://dados.cvm.gov.br

// One observation of a series reply: {"data": "05/03/2024", "valor": "13,65"}.
struct bcbRecord {
  std::string Data;
  std::string Valor;
};

// Where a sync reads a series from: the series id and how many observations
// it wants, to the records (fetchBCBSeries, or the sample files).
using SeriesSource = std::function<Result<std::vector<bcbRecord>>(int series_id, int last_n)>;

// Series codes of the central bank's time-series service.
inline constexpr int kSeriesSelicDaily = 11;
inline constexpr int kSeriesSelicTarget = 432;
inline constexpr int kSeriesCDIDaily = 12;
inline constexpr int kSeriesCDIAnnual = 4389;
inline constexpr int kSeriesIPCAMonthly = 433;
inline constexpr int kSeriesIPCA12m = 13522;
inline constexpr int kSeriesUSDBRL = 1;
inline constexpr int kSeriesEURBRL = 21619;

// Syncs one table from its series (daily/target, daily/annual, monthly/12m,
// both pairs). Only a failing primary series fails FetchSelic, FetchCDI and
// FetchIPCA ("selic daily: ..."); FetchFX always succeeds. Rows already
// stored are left as they are.
Result<> FetchSelic(db::DB& database);
Result<> FetchCDI(db::DB& database);
Result<> FetchIPCA(db::DB& database);
Result<> FetchFX(db::DB& database);

// Runs the four syncs in order, each whatever the others gave; fails with
// "bcb errors: a; b" listing the failures. Logs "BCB sync complete".
Result<> FetchAllBCB(db::DB& database);

// FetchAllBCB with every series read from `source` (the sample data).
Result<> SyncAllBCB(db::DB& database, const SeriesSource& source);

namespace detail {

// Request window in dd/mm/yyyy text, both ends inclusive.
struct DateWindow {
  std::string from;
  std::string to;
};

// Window length in days: lastN x 31 for the monthly IPCA series, 2 x lastN
// for the daily ones; never below 60.
int windowDays(int series_id, int last_n);

// The window ending on `today` for a series.
DateWindow bcbWindow(std::chrono::year_month_day today, int series_id, int last_n);

// Today's date on the local clock.
std::chrono::year_month_day localToday();

// Path and query of a series request over `window`, dates inserted verbatim.
std::string bcbSeriesPath(int series_id, const DateWindow& window);

// Decodes a reply body: an error object ("{...}"), a JSON array of records,
// or null (no records). Errors: "BCB API error for series N: <body>",
// "parse BCB series N: <cause> (body: <first 200 bytes>)".
Result<std::vector<bcbRecord>> decodeBCBReply(int series_id, std::string_view body);

// Asks the service for a series over the window ending today and decodes the
// reply; transport errors are returned unchanged, the status is not examined.
Result<std::vector<bcbRecord>> fetchBCBSeries(int series_id, int last_n);

// 05/03/2024 -> 2024-03-05; text not made of exactly three "/" pieces comes
// back unchanged. Pieces are neither checked nor padded.
std::string parseBCBDate(std::string_view text);

// Decimal text with a comma or point separator (first comma becomes a point);
// none when the whole text is not one finite number.
std::optional<double> parseBCBValue(std::string_view text);

}  // namespace detail
}  // namespace halvorin::ingest
