// Record types the store reads and writes, fields in the order clients see them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvorin::db {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The zero time a stored timestamp that does not parse reads as. Year 1 lies
// before the range of TimePoint (1677 to 2262), so it is held as the earliest
// instant a TimePoint can hold; instants beyond the range saturate likewise.
inline constexpr TimePoint kZeroTime = TimePoint::min();

struct SelicRecord {
  int64_t ID = 0;
  std::string Date;
  double DailyRate = 0;
  std::optional<double> AnnualRate;
  std::optional<double> TargetRate;
};

struct CDIRecord {
  int64_t ID = 0;
  std::string Date;
  double DailyRate = 0;
  std::optional<double> AnnualRate;
};

struct IPCARecord {
  int64_t ID = 0;
  std::string Date;
  double MonthlyRate = 0;
  std::optional<double> Accumulated12m;
};

struct FXRecord {
  int64_t ID = 0;
  std::string Date;
  std::string Pair;
  double Rate = 0;
};

// One row of companies. CreatedAt and UpdatedAt come back in RFC 3339 form
// (the date-time read rule); Ticker, CVMCode and Sector read "" for NULL.
// Tickers holds every trading code of the company (company_tickers), in code
// order; it is written beside Ticker.
struct Company {
  int64_t ID = 0;
  std::string Ticker;
  std::string Name;
  std::string CNPJ;
  std::string CVMCode;
  std::string Sector;
  std::string Status;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::vector<std::string> Tickers;
};

// One trading code of a company: the code (upper case) and its kind, one of
// kTradingCodeKinds.
struct TradingCode {
  std::string Code;
  std::string Kind;
  bool operator==(const TradingCode&) const = default;
};

// The kinds of trading code, in the order the primary code is chosen from.
inline constexpr const char* kTradingCodeKinds[] = {"ordinary", "preferred", "unit", "other"};

// The trading codes a trading-code import found for one CNPJ.
struct CompanyCodes {
  std::string CNPJ;
  std::vector<TradingCode> Codes;
};

// What StoreTradingCodes did: companies given codes, codes stored, and what
// it left out (CNPJs not in companies, codes already held by another company).
struct TradingCodeCounts {
  int64_t Companies = 0;
  int64_t Codes = 0;
  int64_t UnknownCNPJs = 0;
  int64_t Conflicts = 0;
};

// One row of filings. DeliveryDate and CreatedAt come back in RFC 3339 form
// (the date-time read rule); the optional texts read "" for NULL.
struct Filing {
  int64_t ID = 0;
  std::string ExternalID;
  std::optional<int64_t> CompanyID;
  std::string CNPJ;
  std::string Category;
  std::string Type;
  std::string Species;
  std::string Subject;
  std::string ReferenceDate;
  std::string DeliveryDate;
  std::string Protocol;
  std::string Version;
  std::string DownloadURL;
  int64_t Importance = 0;
  std::string CreatedAt;
};

// One page of a paged list: its rows (empty when none) and the count of every
// row that passes the filters, whatever the limit and offset.
template <typename T>
struct Page {
  std::vector<T> Rows;
  int64_t Total = 0;
};

struct APIKey {
  int64_t ID = 0;
  std::string Key;  // the key value from CreateAPIKey; the stored digest from GetAPIKey
  std::string Name;
  std::string Email;
  std::string Plan;
  int64_t RateLimit = 0;
  int64_t RequestsToday = 0;
  int64_t RequestsMonth = 0;
  std::optional<TimePoint> LastRequestAt;
  TimePoint CreatedAt{};
  std::optional<TimePoint> ExpiresAt;
  bool Active = true;
};

struct DailyUsage {
  std::string Date;
  int64_t Requests = 0;
};

struct EndpointStat {
  std::string Endpoint;
  int64_t Requests = 0;
  double AvgLatencyMs = 0;
};

// Empty lists are written as null by the API.
struct UsageStats {
  int64_t TotalRequests = 0;
  std::vector<DailyUsage> DailyBreakdown;
  std::vector<EndpointStat> TopEndpoints;
};

// One request to be counted against a key (see DB::IncrementUsage).
struct UsageEvent {
  int64_t KeyID = 0;
  std::string Endpoint;
  int64_t StatusCode = 0;
  int64_t ResponseTimeMs = 0;
  std::string IP;
  std::chrono::system_clock::time_point When;  // when the request was made
};

// One text derived from a kept read (its encoded answer): made by the first
// caller that asks and kept as long as the read is. `make` runs on the first
// call only; every later one gets the same text, whatever `make` is then (each
// kept read has one reader that derives a form from it).
class DerivedText {
 public:
  template <typename Make>
  const std::string& Get(Make make) const {
    std::call_once(once_, [&] { text_ = make(); });
    return text_;
  }

 private:
  mutable std::once_flag once_;
  mutable std::string text_;
};

// Requests of one key on one day, counted at once: the day's usage_daily row
// grows by Requests, and so do the key's requests_today and requests_month;
// last_request_at becomes Last when that is later.
struct UsageCount {
  int64_t KeyID = 0;
  std::string Day;  // usage_daily.date: the local day of the requests
  int64_t Requests = 0;
  std::chrono::system_clock::time_point Last;  // the latest of the requests
};

// Rows of one market read, shared and never changed: the store keeps them in
// memory for the next caller with the same question until a write replaces
// them. Beside the rows they hold one form a caller derives from them (the
// encoded answer; see DerivedText).
template <typename T>
class KeptRows {
 public:
  explicit KeptRows(std::vector<T> rows) : rows_(std::move(rows)) {}
  KeptRows(const KeptRows&) = delete;
  KeptRows& operator=(const KeptRows&) = delete;

  const std::vector<T>& Rows() const { return rows_; }

  // The derived form: `make(Rows())` on the first call, the same text after.
  template <typename Make>
  const std::string& Derived(Make make) const {
    return derived_.Get([&] { return make(rows_); });
  }

  // What a caller keeps beside the derived form (the answer's compressed
  // form and validator), opaque to the store: `make()` on the first call, the
  // same object on every later one.
  template <typename Extra, typename Make>
  std::shared_ptr<const Extra> Attached(Make make) const {
    std::call_once(attached_once_, [&] { attached_ = make(); });
    return std::static_pointer_cast<const Extra>(attached_);
  }

 private:
  const std::vector<T> rows_;
  DerivedText derived_;
  mutable std::once_flag attached_once_;
  mutable std::shared_ptr<const void> attached_;
};

template <typename T>
using SharedRows = std::shared_ptr<const KeptRows<T>>;

// One page of a company or filing list, shared and never changed, kept like
// KeptRows with one form derived from it.
template <typename T>
class KeptPage {
 public:
  explicit KeptPage(Page<T> page) : page_(std::move(page)) {}
  KeptPage(const KeptPage&) = delete;
  KeptPage& operator=(const KeptPage&) = delete;

  const Page<T>& Get() const { return page_; }

  // The derived form: `make(Get())` on the first call, the same text after.
  template <typename Make>
  const std::string& Derived(Make make) const {
    return derived_.Get([&] { return make(page_); });
  }

 private:
  const Page<T> page_;
  DerivedText derived_;
};

template <typename T>
using SharedPage = std::shared_ptr<const KeptPage<T>>;

}  // namespace halvorin::db
