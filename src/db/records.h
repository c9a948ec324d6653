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

// Rows of one market read, shared and never changed: the store keeps them in
// memory for the next caller with the same question until a write replaces
// them. Beside the rows they hold one form a caller derives from them (the
// encoded answer), made by the first caller that asks and kept as long as the
// rows are.
template <typename T>
class KeptRows {
 public:
  explicit KeptRows(std::vector<T> rows) : rows_(std::move(rows)) {}
  KeptRows(const KeptRows&) = delete;
  KeptRows& operator=(const KeptRows&) = delete;

  const std::vector<T>& Rows() const { return rows_; }

  // The derived form: `make(Rows())` on the first call, the same text on
  // every later one, whatever `make` is then (each kept read has one reader
  // that derives a form from it).
  template <typename Make>
  const std::string& Derived(Make make) const {
    std::call_once(derived_once_, [&] { derived_ = make(rows_); });
    return derived_;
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
  mutable std::once_flag derived_once_;
  mutable std::string derived_;
  mutable std::once_flag attached_once_;
  mutable std::shared_ptr<const void> attached_;
};

template <typename T>
using SharedRows = std::shared_ptr<const KeptRows<T>>;

}  // namespace halvorin::db
