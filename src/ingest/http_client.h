// Outbound HTTP(S) GET requests over libcurl, with the service's transfer limits.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace halvorin::ingest {

// Settings every outbound transfer carries.
inline constexpr const char* kUserAgent = "Halvorin/0.3";
inline constexpr long kConnectTimeoutSeconds = 30;
inline constexpr long kMaxRedirects = 10;
// Stall guard: a transfer slower than kLowSpeedLimitBytes per second for
// kLowSpeedTimeSeconds in a row is aborted ("operation too slow").
inline constexpr long kLowSpeedLimitBytes = 1;
inline constexpr long kLowSpeedTimeSeconds = 120;
// Largest body HTTPGet keeps in memory; bigger replies fail instead of
// exhausting memory. Large files go through HTTPGetStream.
inline constexpr size_t kMaxBodyBytes = size_t{256} << 20;

// The limits in force for new transfers. Process-wide; tests shorten them.
struct TransferLimits {
  long low_speed_limit_bytes = kLowSpeedLimitBytes;
  long low_speed_time_seconds = kLowSpeedTimeSeconds;
  size_t max_body_bytes = kMaxBodyBytes;
};

// Replaces the limits for transfers started afterwards; thread-safe.
void SetTransferLimits(const TransferLimits& limits);
TransferLimits CurrentTransferLimits();

struct HTTPResponse {
  long status = 0;
  std::string body;
};

// GETs `url` (https, or http for local servers), following redirects, and
// returns the final status and whole body; the status is not judged here.
// Transport failures give curl's error text with the CURLcode as Error::code.
// When `body_started` is given, it tells a failure while the body was being
// read (true) from one before any of it arrived (false).
Result<HTTPResponse> HTTPGet(const std::string& url, bool* body_started = nullptr);

// Same request, handing the body to `on_chunk` piece by piece as it arrives;
// returns the final status. When `on_chunk` returns false the transfer stops
// with the error "transfer aborted by receiver". Exceptions from `on_chunk`
// propagate to the caller after the transfer is cleaned up.
Result<long> HTTPGetStream(const std::string& url,
                           const std::function<bool(std::string_view chunk)>& on_chunk);

// Same, first calling `on_status` with the reply's status just before its
// first body byte is handed over (not at all for an empty body: the result
// has the status then); when it returns false the transfer stops with
// "transfer aborted by receiver" and no byte reaches `on_chunk`.
Result<long> HTTPGetStream(const std::string& url, const std::function<bool(long status)>& on_status,
                           const std::function<bool(std::string_view chunk)>& on_chunk);

}  // namespace halvorin::ingest
