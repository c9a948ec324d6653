// Outbound HTTP(S) GET requests over libcurl, with the service's transfer limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/config.h"

namespace halvorin::ingest {

// Settings every outbound transfer carries.
inline constexpr const char* kUserAgent = "Halvorin/0.3";
inline constexpr long kConnectTimeoutSeconds = 30;
inline constexpr long kMaxRedirects = 10;
// Total deadline of one transfer, connection and redirects included: a
// central bank series, or one of the regulator's files.
inline constexpr std::chrono::milliseconds kSeriesDeadline = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kFileDeadline = std::chrono::minutes(10);
// Minimum speed: a transfer moving fewer than kMinSpeedBytes per second for
// kMinSpeedTime in a row, waiting for the reply included, is aborted.
inline constexpr long kMinSpeedBytes = 1024;
inline constexpr std::chrono::seconds kMinSpeedTime{30};
// Largest body HTTPGet keeps in memory; bigger replies fail instead of
// exhausting memory. Large files go through HTTPGetStream.
inline constexpr size_t kMaxBodyBytes = size_t{256} << 20;

// Which total deadline a transfer gets.
enum class TransferKind { kSeries, kFile };

// The limits in force for new transfers. Process-wide; set from the settings
// at start-up, shortened by tests. A zero deadline or speed turns that limit off.
struct TransferLimits {
  std::chrono::milliseconds series_deadline = kSeriesDeadline;
  std::chrono::milliseconds file_deadline = kFileDeadline;
  long min_speed_bytes = kMinSpeedBytes;
  std::chrono::seconds min_speed_time = kMinSpeedTime;
  size_t max_body_bytes = kMaxBodyBytes;
};

// Replaces the limits for transfers started afterwards; thread-safe.
void SetTransferLimits(const TransferLimits& limits);
TransferLimits CurrentTransferLimits();

// The limits the settings ask for (BCB_TRANSFER_TIMEOUT, CVM_TRANSFER_TIMEOUT,
// TRANSFER_MIN_SPEED in bytes per second, TRANSFER_MIN_SPEED_TIME, the last
// rounded up to whole seconds). A value that does not parse, or is negative,
// keeps the default and is logged at Warn.
TransferLimits TransferLimitsFromSettings(const config::Config& cfg);

struct HTTPResponse {
  long status = 0;
  std::string body;
};

// GETs `url` (https, or http for local servers), following redirects, and
// returns the final status and whole body; the status is not judged here.
// Transport failures give curl's error text with the CURLcode as Error::code;
// a transfer cut by CancelIngest (cancel.h) fails with CancelledError's text.
// `kind` picks the total deadline. When `body_started` is given, it tells a
// failure while the body was being read (true) from one before any of it
// arrived (false).
Result<HTTPResponse> HTTPGet(const std::string& url, TransferKind kind = TransferKind::kSeries,
                             bool* body_started = nullptr);

// Same request with the file deadline, handing the body to `on_chunk` piece by
// piece as it arrives; returns the final status. When `on_chunk` returns false
// the transfer stops with the error "transfer aborted by receiver". Exceptions
// from `on_chunk` propagate to the caller after the transfer is cleaned up.
Result<long> HTTPGetStream(const std::string& url,
                           const std::function<bool(std::string_view chunk)>& on_chunk);

// Same, first calling `on_status` with the reply's status just before its
// first body byte is handed over (not at all for an empty body: the result
// has the status then); when it returns false the transfer stops with
// "transfer aborted by receiver" and no byte reaches `on_chunk`.
Result<long> HTTPGetStream(const std::string& url,
                           const std::function<bool(long status)>& on_status,
                           const std::function<bool(std::string_view chunk)>& on_chunk);

}  // namespace halvorin::ingest
