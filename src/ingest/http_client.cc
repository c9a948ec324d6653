/*
 * Runs blocking HTTP GETs through libcurl, either gathering the body in memory under a size cap or
 * handing it to the caller's callback as it arrives. HTTPGet and both HTTPGetStream forms go
 * through perform, which sets up a fresh handle; curl then calls writeCallback with the body and
 * progressCallback to check for cancellation. A Transfer on perform's stack carries the receiver's
 * callbacks in and the reason for stopping out. The limits are shared by the process behind a
 * mutex and copied at the start of a request, so a transfer already running keeps its own.
 */
#include "ingest/http_client.h"

#include <curl/curl.h>

#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <type_traits>

#include "base/parse.h"
#include "ingest/cancel.h"
#include "log/log.h"

namespace halvorin::ingest {
namespace {

std::mutex limits_mu;
TransferLimits limits;  // guarded by limits_mu

// curl_global_init is not thread-safe itself; run it once for the process.
bool initCurl() {
  static std::once_flag once;
  static CURLcode init_result = CURLE_OK;
  std::call_once(once, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return init_result == CURLE_OK;
}

// What the write callback needs: where the bytes go and why it stopped.
struct Transfer {
  CURL* handle = nullptr;
  const std::function<bool(long)>* on_status = nullptr;  // until the first body byte
  const std::function<bool(std::string_view)>* on_chunk = nullptr;
  bool aborted = false;
  std::exception_ptr exception;
};

// Aborts the transfer once ingestion is cancelled (shutdown).
int progressCallback(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // curl calls this about once a second even when no data moves, so a stalled transfer also
  // notices cancellation; a nonzero return ends it with CURLE_ABORTED_BY_CALLBACK.
  return IngestCancelled() ? 1 : 0;
}

size_t writeCallback(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  const size_t n = size * nmemb;
  try {
    if (transfer->on_status != nullptr) {
      const auto* on_status = transfer->on_status;
      // Cleared before the call so the status is delivered once, ahead of the first chunk; the
      // headers have arrived by then, so curl already knows the code.
      transfer->on_status = nullptr;
      long status = 0;
      curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
      // An empty function accepts any status, which is what the HTTPGetStream overload without
      // on_status relies on.
      if (*on_status && !(*on_status)(status)) {
        transfer->aborted = true;
        return 0;
      }
    }
    if (!(*transfer->on_chunk)(std::string_view(data, n))) {
      transfer->aborted = true;
      return 0;  // anything other than n makes curl stop with CURLE_WRITE_ERROR
    }
  } catch (...) {
    // Exceptions must not cross curl's C frames; carry it out instead.
    transfer->exception = std::current_exception();
    return 0;
  }
  return n;
}

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// Runs one GET with the service's settings; returns the final status code.
Result<long> perform(const std::string& url, TransferKind kind,
                     const std::function<bool(long)>& on_status,
                     const std::function<bool(std::string_view)>& on_chunk) {
  if (IngestCancelled()) return Error{CancelledError().message, CURLE_ABORTED_BY_CALLBACK};
  if (!initCurl()) return Error{"curl global init failed", CURLE_FAILED_INIT};
  EasyHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Error{"curl easy init failed", CURLE_FAILED_INIT};
  const TransferLimits current = CurrentTransferLimits();

  // Zeroed so that an empty buffer after a failure means curl gave no detail, and the generic text
  // for the code is used instead.
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  Transfer transfer;
  transfer.handle = h;
  transfer.on_status = &on_status;
  transfer.on_chunk = &on_chunk;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for DNS
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  const auto deadline =
      kind == TransferKind::kSeries ? current.series_deadline : current.file_deadline;
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count()));
  // Either value at zero leaves the low-speed guard off; a stalled body is then left to the
  // deadline and to cancellation.
  if (current.min_speed_bytes > 0 && current.min_speed_time.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, current.min_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(current.min_speed_time.count()));
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Without this curl keeps progress reporting off and never calls progressCallback.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &progressCallback);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeCallback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  const CURLcode rc = curl_easy_perform(h);
  // The receiver's own reasons are checked before rc, because for both of them curl reports just
  // CURLE_WRITE_ERROR. By now curl's frames are gone, and unwinding frees the handle.
  if (transfer.exception) std::rethrow_exception(transfer.exception);
  if (transfer.aborted) return Error{"transfer aborted by receiver", CURLE_WRITE_ERROR};
  if (rc == CURLE_ABORTED_BY_CALLBACK && IngestCancelled()) {
    return Error{CancelledError().message, CURLE_ABORTED_BY_CALLBACK};
  }
  if (rc != CURLE_OK) {
    std::string message = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    return Error{std::move(message), static_cast<int>(rc)};
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

void SetTransferLimits(const TransferLimits& new_limits) {
  std::lock_guard<std::mutex> held(limits_mu);
  limits = new_limits;
}

TransferLimits CurrentTransferLimits() {
  std::lock_guard<std::mutex> held(limits_mu);
  return limits;
}

TransferLimits TransferLimitsFromSettings(const config::Config& cfg) {
  TransferLimits out;
  static constexpr std::string_view kInvalid = "invalid transfer setting, using the default";
  auto duration = [](const char* name, const std::string& text, auto& field) {
    // Rounded up, so a short setting never turns into no limit at all.
    using Unit = std::remove_reference_t<decltype(field)>;
    field = std::chrono::ceil<Unit>(config::DurationSetting(name, text, field, kInvalid));
  };
  duration("BCB_TRANSFER_TIMEOUT", cfg.BCBTransferTimeout, out.series_deadline);
  duration("CVM_TRANSFER_TIMEOUT", cfg.CVMTransferTimeout, out.file_deadline);
  duration("TRANSFER_MIN_SPEED_TIME", cfg.TransferMinSpeedTime, out.min_speed_time);
  // Zero is accepted and turns the low-speed guard off in perform; text that does not parse, a
  // negative number or one too large for curl's long keeps the default.
  auto speed = ParseSignedInt(cfg.TransferMinSpeed);
  if (!speed || *speed < 0 || *speed > std::numeric_limits<long>::max()) {
    log::Warn(kInvalid, {{"setting", "TRANSFER_MIN_SPEED"},
                         {"value", cfg.TransferMinSpeed},
                         {"default", std::to_string(out.min_speed_bytes)}});
  } else {
    out.min_speed_bytes = static_cast<long>(*speed);
  }
  return out;
}

Result<HTTPResponse> HTTPGet(const std::string& url, TransferKind kind, bool* body_started) {
  // Read once, so a limit lowered during the transfer cannot fall below the bytes already held and
  // make the subtraction in the chunk check wrap around.
  const size_t max_body = CurrentTransferLimits().max_body_bytes;
  HTTPResponse response;
  bool too_large = false;
  if (body_started != nullptr) *body_started = false;
  // The status callback serves here only as a sign that body bytes arrived; an empty body leaves
  // body_started false.
  const std::function<bool(long)> on_status = [&](long) {
    if (body_started != nullptr) *body_started = true;
    return true;
  };
  auto status = perform(url, kind, on_status, [&](std::string_view chunk) {
    // Compared by subtraction because adding the sizes could overflow: with a limit of 10 and 8
    // bytes held, a 3-byte chunk is refused since 3 > 2, while 2 bytes still fit.
    if (chunk.size() > max_body - response.body.size()) {
      too_large = true;
      return false;
    }
    response.body.append(chunk);
    return true;
  });
  // Tested before status, which in this case holds only the general abort error from perform.
  if (too_large) {
    return Error{"response body exceeds " + std::to_string(max_body) + " bytes",
                 CURLE_FILESIZE_EXCEEDED};
  }
  if (!status.ok()) return status.error();
  response.status = *status;
  return response;
}

Result<long> HTTPGetStream(const std::string& url,
                           const std::function<bool(std::string_view chunk)>& on_chunk) {
  return perform(url, TransferKind::kFile, nullptr, on_chunk);
}

Result<long> HTTPGetStream(const std::string& url,
                           const std::function<bool(long status)>& on_status,
                           const std::function<bool(std::string_view chunk)>& on_chunk) {
  return perform(url, TransferKind::kFile, on_status, on_chunk);
}

}  // namespace halvorin::ingest
