/*
 * Downloads time series as JSON and stores them as dated rows. For each series, fetchBCBSeries
 * builds a date window ending today, requests it and decodes the reply into text records; dates
 * and values are converted only when rows are stored. Three of the syncs join a required primary
 * series with an optional secondary one in syncJoined, while syncFX stores each currency pair by
 * itself. The syncs read through a SeriesSource, so the same code runs on the network or on other
 * data. SyncAllBCB runs them in sequence and gathers their errors.
 */
#include "ingest/bcb.h"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ingest/http_client.h"
#include "log/log.h"

namespace halvorin::ingest {
namespace {

// The getters return copies made under this lock, so a caller's URL stays valid while SetBaseURLs
// replaces the stored one.
std::mutex urls_mu;
std::string bcb_base_url = "https://api.bcb.gov.br";    // guarded by urls_mu
std::string cvm_base_url = "https://dados.cvm.gov.br";  // guarded by urls_mu

constexpr int kMinWindowDays = 60;
constexpr size_t kErrorObjectBytes = 300;  // of an error object quoted in the error
constexpr size_t kParseErrorBytes = 200;   // of an undecodable body quoted in the error

// Request paths begin with "/", so a base that kept its own would give a double slash. Text made
// only of slashes becomes empty.
std::string withoutTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string formatBCBDate(std::chrono::year_month_day date) {
  char text[32];
  std::snprintf(text, sizeof text, "%02u/%02u/%04d", static_cast<unsigned>(date.day()),
                static_cast<unsigned>(date.month()), static_cast<int>(date.year()));
  return text;
}

// Names the JSON type for error messages; the three numeric kinds all read as "number", since the
// distinction is only how the parser stored them.
const char* jsonKindName(boost::json::kind kind) {
  switch (kind) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

// Turns a parsed reply into records; the error text is the decoder's cause.
Result<std::vector<bcbRecord>> recordsFromJSON(const boost::json::value& reply) {
  std::vector<bcbRecord> records;
  // A null reply is a success with no records, so the sync goes on and stores nothing for it.
  if (reply.is_null()) return records;
  if (!reply.is_array()) {
    return Error{std::string("reply is a JSON ") + jsonKindName(reply.kind()) + ", not an array"};
  }
  const auto& elements = reply.get_array();
  records.reserve(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    const auto& element = elements[i];
    if (!element.is_object()) {
      return Error{"element " + std::to_string(i) + " is a JSON " + jsonKindName(element.kind()) +
                   ", not an object"};
    }
    bcbRecord record;
    for (const auto& member : element.get_object()) {
      // Unknown members are skipped and missing ones leave their field empty. A record without
      // "valor" therefore passes here and is counted as unparsable later, when the empty text
      // fails to convert.
      std::string* field = nullptr;
      if (member.key() == "data") field = &record.Data;
      if (member.key() == "valor") field = &record.Valor;
      if (field == nullptr) continue;
      // One member of the wrong type rejects the whole reply, including records already converted,
      // so callers never receive part of a series.
      if (!member.value().is_string()) {
        return Error{"element " + std::to_string(i) + ": member \"" + std::string(member.key()) +
                     "\" is a JSON " + jsonKindName(member.value().kind()) + ", not a string"};
      }
      *field = std::string(member.value().get_string());
    }
    records.push_back(std::move(record));
  }
  return records;
}

// How one SELIC, CDI or IPCA sync names its series and its log lines.
struct JoinedSeries {
  int primary;
  int secondary;
  int last_n;
  const char* start_line;
  const char* primary_error_prefix;
  const char* secondary_warning;
  const char* done_line;
};

using InsertRow =
    std::function<Result<>(const std::string& date, double value, std::optional<double> secondary)>;

// Reads primary and secondary, joins them by date and stores one row per
// primary record; counts the rows the store accepted.
// One WARN line for the values of a series that are not numbers: they are
// skipped, never stored as 0.
void reportUnparsable(int series, int64_t count) {
  if (count == 0) return;
  log::Warn("skipped unparsable values", {{"series", series}, {"count", count}});
}

// The primary series decides which rows exist; the secondary only adds a value where its date text
// matches. A date found only in the secondary series is never stored.
Result<> syncJoined(const JoinedSeries& series, const SeriesSource& source,
                    const InsertRow& insert) {
  log::Info(series.start_line);
  auto primary = source(series.primary, series.last_n);
  // Returns before the secondary series is requested or a row is inserted, so a failed primary
  // leaves the table untouched.
  if (!primary.ok()) return Wrap(series.primary_error_prefix, primary.error());

  std::unordered_map<std::string, double> secondary_by_date;
  auto secondary = source(series.secondary, series.last_n);
  if (!secondary.ok()) {
    // Losing the secondary series is not fatal: the map stays empty and each row is inserted
    // without a secondary value.
    log::Warn(series.secondary_warning, {{"error", secondary.error()}});
  } else {
    int64_t unparsable = 0;
    for (const auto& record : *secondary) {  // a repeated date keeps the later value
      // A value that is not a number counts as absent.
      const std::string date = detail::parseBCBDate(record.Data);
      if (auto value = detail::parseBCBValue(record.Valor)) {
        secondary_by_date[date] = *value;
      } else {
        // The latest record for a date wins even when it is unusable. If a date comes first with
        // "13,65" and then with empty text, the earlier 13.65 is removed and the row gets no
        // secondary value.
        secondary_by_date.erase(date);
        ++unparsable;
      }
    }
    reportUnparsable(series.secondary, unparsable);
  }

  int64_t stored = 0;
  int64_t unparsable = 0;
  for (const auto& record : *primary) {
    const std::string date = detail::parseBCBDate(record.Data);
    auto value = detail::parseBCBValue(record.Valor);
    if (!value) {  // not stored, so a corrected value can still be
      ++unparsable;
      continue;
    }
    std::optional<double> secondary_value;
    // Both sides went through parseBCBDate, so the keys match as text; no calendar comparison
    // takes place.
    if (auto found = secondary_by_date.find(date); found != secondary_by_date.end()) {
      secondary_value = found->second;
    }
    // A rejected insert only lowers the logged count. The loop carries on, and the sync still
    // returns success.
    if (insert(date, *value, secondary_value).ok()) ++stored;
  }
  reportUnparsable(series.primary, unparsable);
  log::Info(series.done_line, {{"records", stored}});
  return Ok();
}

}  // namespace

void SetBaseURLs(std::string bcb_base, std::string cvm_base) {
  std::lock_guard<std::mutex> held(urls_mu);
  bcb_base_url = withoutTrailingSlashes(std::move(bcb_base));
  cvm_base_url = withoutTrailingSlashes(std::move(cvm_base));
}

std::string BCBBaseURL() {
  std::lock_guard<std::mutex> held(urls_mu);
  return bcb_base_url;
}

std::string CVMBaseURL() {
  std::lock_guard<std::mutex> held(urls_mu);
  return cvm_base_url;
}

namespace detail {

// Converts a number of observations into calendar days. 36 monthly observations give 36 x 31 =
// 1116 days and 750 daily ones give 1500; 10 daily ones give 20, raised to 60. Daily series need
// the margin because five weekdays already span seven calendar days.
int windowDays(int series_id, int last_n) {
  const bool monthly = series_id == kSeriesIPCAMonthly || series_id == kSeriesIPCA12m;
  const int days = monthly ? last_n * 31 : last_n * 2;
  return days < kMinWindowDays ? kMinWindowDays : days;
}

DateWindow bcbWindow(std::chrono::year_month_day today, int series_id, int last_n) {
  // sys_days counts whole days, so the subtraction crosses months and leap days correctly. A
  // 60-day window ending 05/03/2024 starts on 05/01/2024, with 29 February counted.
  const std::chrono::sys_days to{today};
  const std::chrono::sys_days from = to - std::chrono::days{windowDays(series_id, last_n)};
  return {formatBCBDate(std::chrono::year_month_day{from}), formatBCBDate(today)};
}

std::chrono::year_month_day localToday() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // std::tm counts years from 1900 and months from 0, hence the two offsets.
  return std::chrono::year_month_day{std::chrono::year{local.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

std::string bcbSeriesPath(int series_id, const DateWindow& window) {
  return "/dados/serie/bcdata.sgs." + std::to_string(series_id) +
         "/dados?formato=json&dataInicial=" + window.from + "&dataFinal=" + window.to;
}

Result<std::vector<bcbRecord>> decodeBCBReply(int series_id, std::string_view body) {
  const std::string id = std::to_string(series_id);
  // A body starting with "{" is reported as a service error without being parsed. An object behind
  // leading white space misses this test, but recordsFromJSON still refuses it because it is not
  // an array.
  if (!body.empty() && body.front() == '{') {
    return Error{"BCB API error for series " + id + ": " +
                 std::string(body.substr(0, kErrorObjectBytes))};
  }
  // Starts as an error only to have a value; each path through the try block or its handler
  // overwrites it.
  Result<std::vector<bcbRecord>> records = Error{};
  try {
    boost::system::error_code ec;
    // This overload reports malformed JSON through ec instead of throwing, so the handler below is
    // left for exceptional failures.
    boost::json::value reply = boost::json::parse(body, ec);
    if (ec) {
      records = Error{ec.message()};
    } else {
      records = recordsFromJSON(reply);
    }
  } catch (const std::exception& e) {  // allocation failure inside the parser
    records = Error{e.what()};
  }
  // Syntax errors, wrong shapes and exceptions meet here, so each gets the series id and the start
  // of the body in its message.
  if (!records.ok()) {
    return Error{"parse BCB series " + id + ": " + records.error().message +
                 " (body: " + std::string(body.substr(0, kParseErrorBytes)) + ")"};
  }
  return records;
}

Result<std::vector<bcbRecord>> fetchBCBSeries(int series_id, int last_n) {
  // The window limits the reply by date, not by count: the result may hold more or fewer than
  // last_n records, and nothing trims it.
  const DateWindow window = bcbWindow(localToday(), series_id, last_n);
  auto response = HTTPGet(BCBBaseURL() + bcbSeriesPath(series_id, window));
  if (!response.ok()) return response.error();
  return decodeBCBReply(series_id, response->body);
}

std::string parseBCBDate(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const size_t slash = text.find('/', start);
    // Without a further slash, npos is passed as the length and takes the rest of the text. Empty
    // pieces are kept, so "05//2024" still has three and becomes "2024--05".
    pieces.push_back(text.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (pieces.size() != 3) return std::string(text);
  std::string date;
  date.reserve(text.size());
  date.append(pieces[2]).append("-").append(pieces[1]).append("-").append(pieces[0]);
  return date;
}

std::optional<double> parseBCBValue(std::string_view text) {
  std::string number(text);
  // Only the first comma changes, and points are left alone. "13,65" becomes 13.65, but "1.234,56"
  // becomes "1.234.56", which is refused below because parsing stops at the second point.
  if (auto comma = number.find(','); comma != std::string::npos) number[comma] = '.';
  std::string_view digits = number;
  // A leading "+" is accepted as a sign; from_chars takes only "-".
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    // With the plus removed, "+-5" would otherwise be read as -5.
    if (!digits.empty() && digits.front() == '-') return std::nullopt;
  }
  if (digits.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Requiring the end of the text refuses trailing characters, such as "12abc" or a final space.
  // from_chars also accepts "inf" and "nan", which the finite test keeps out of the store.
  if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace detail

namespace {

Result<> syncSelic(db::DB& database, const SeriesSource& source) {
  static constexpr JoinedSeries kSelic{kSeriesSelicDaily,
                                       kSeriesSelicTarget,
                                       750,
                                       "fetching Selic data from BCB",
                                       "selic daily",
                                       "failed to fetch selic target",
                                       "selic data loaded"};
  // The lambda holds the database by reference; that is sound because syncJoined calls it only
  // before returning.
  return syncJoined(kSelic, source,
                    [&](const std::string& date, double daily, std::optional<double> target) {
                      // Neither series supplies the third argument, so it is passed as absent and
                      // not as zero.
                      return database.InsertSelic(date, daily, std::nullopt, target);
                    });
}

Result<> syncCDI(db::DB& database, const SeriesSource& source) {
  static constexpr JoinedSeries kCDI{kSeriesCDIDaily,
                                     kSeriesCDIAnnual,
                                     750,
                                     "fetching CDI data from BCB",
                                     "cdi daily",
                                     "failed to fetch cdi annual",
                                     "cdi data loaded"};
  return syncJoined(kCDI, source,
                    [&](const std::string& date, double daily, std::optional<double> annual) {
                      return database.InsertCDI(date, daily, annual);
                    });
}

Result<> syncIPCA(db::DB& database, const SeriesSource& source) {
  // Asks for 36 observations where the daily syncs ask for 750, because these two series get 31
  // days per observation in windowDays.
  static constexpr JoinedSeries kIPCA{kSeriesIPCAMonthly,
                                      kSeriesIPCA12m,
                                      36,
                                      "fetching IPCA data from BCB",
                                      "ipca monthly",
                                      "failed to fetch ipca acc 12m",
                                      "ipca data loaded"};
  return syncJoined(kIPCA, source,
                    [&](const std::string& date, double monthly, std::optional<double> acc12m) {
                      return database.InsertIPCA(date, monthly, acc12m);
                    });
}

// Each pair has one series and nothing to join, so this loop does its own conversion and counting.
// Values that do not parse are skipped here as well.
Result<> syncFX(db::DB& database, const SeriesSource& source) {
  static constexpr std::pair<const char*, int> kPairs[] = {
      {"USD/BRL", kSeriesUSDBRL},
      {"EUR/BRL", kSeriesEURBRL},
  };
  log::Info("fetching FX data from BCB");
  for (const auto& [pair, series_id] : kPairs) {
    auto records = source(series_id, 750);
    // A failed pair is logged and the next still runs. The error does not reach the caller, so
    // SyncAllBCB never lists an exchange rate failure.
    if (!records.ok()) {
      log::Warn("failed to fetch fx", {{"pair", pair}, {"error", records.error()}});
      continue;
    }
    int64_t stored = 0;
    int64_t unparsable = 0;
    for (const auto& record : *records) {
      const std::string date = detail::parseBCBDate(record.Data);
      auto value = detail::parseBCBValue(record.Valor);
      if (!value) {
        ++unparsable;
        continue;
      }
      if (database.InsertFX(date, pair, *value).ok()) ++stored;
    }
    reportUnparsable(series_id, unparsable);
    log::Info("fx data loaded", {{"pair", pair}, {"records", stored}});
  }
  return Ok();
}

}  // namespace

Result<> FetchSelic(db::DB& database) { return syncSelic(database, detail::fetchBCBSeries); }
Result<> FetchCDI(db::DB& database) { return syncCDI(database, detail::fetchBCBSeries); }
Result<> FetchIPCA(db::DB& database) { return syncIPCA(database, detail::fetchBCBSeries); }
Result<> FetchFX(db::DB& database) { return syncFX(database, detail::fetchBCBSeries); }

Result<> FetchAllBCB(db::DB& database) { return SyncAllBCB(database, detail::fetchBCBSeries); }

Result<> SyncAllBCB(db::DB& database, const SeriesSource& source) {
  // A steady clock keeps the logged duration right even if the system time is changed during the
  // sync.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> errors;
  // The four functions must share one signature for this list to compile; its order is also the
  // order of messages in the joined error.
  for (auto* sync : {&syncSelic, &syncCDI, &syncIPCA, &syncFX}) {
    if (auto result = sync(database, source); !result.ok()) {
      errors.push_back(result.error().message);
    }
  }
  // Logged whether or not a sync failed; the returned result is what tells the two apart.
  log::Info("BCB sync complete", {{"duration", std::chrono::steady_clock::now() - start}});
  if (errors.empty()) return Ok();
  std::string joined;
  for (const auto& text : errors) {
    // The separator goes in only once text is present, so two failures read "bcb errors: selic
    // daily: x; cdi daily: y".
    if (!joined.empty()) joined += "; ";
    joined += text;
  }
  return Error{"bcb errors: " + joined};
}

}  // namespace halvorin::ingest
