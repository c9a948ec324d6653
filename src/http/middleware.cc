/*
 * Builds the stages that wrap the rest of the chain: one turns exceptions into errors, one logs
 * each request, one answers cross-origin preflights. Each is a function that calls Context::Next
 * and acts around it. The access-log stage answers a returned error itself and then reports
 * success, so Recover has to run inside it for an exception to get its log line. A clock thread
 * formats the time text and request threads pick it up from an atomic, which spares them the
 * formatting.
 */
#include "http/middleware.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>

#include "base/utf8.h"
#include "http/representation.h"
#include "log/log.h"

namespace halvorin::http {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRed = "\x1b[91m";
constexpr std::string_view kGreen = "\x1b[92m";
constexpr std::string_view kYellow = "\x1b[93m";
constexpr std::string_view kBlue = "\x1b[94m";
constexpr std::string_view kMagenta = "\x1b[95m";
constexpr std::string_view kCyan = "\x1b[96m";
constexpr std::string_view kWhite = "\x1b[97m";

constexpr std::chrono::milliseconds kClockInterval(500);
constexpr size_t kLatencyWidth = 13;

std::string_view statusColor(int status) {
  if (status >= 200 && status < 300) return kGreen;
  if (status >= 300 && status < 400) return kBlue;
  if (status >= 400 && status < 500) return kYellow;
  return kRed;
}

std::string_view methodColor(std::string_view method) {
  if (method == "GET") return kCyan;
  if (method == "POST") return kGreen;
  if (method == "PUT") return kYellow;
  if (method == "DELETE") return kRed;
  if (method == "PATCH") return kWhite;
  if (method == "HEAD") return kMagenta;
  if (method == "OPTIONS") return kBlue;
  return kReset;
}

// Local time as "HH:MM:SS", packed into 8 bytes so it can be swapped atomically.
uint64_t clockText(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  auto two = [](char* at, int value) {
    // Each field is forced to exactly two digits, 7 giving "07", so the text fills its 8 bytes and
    // the colons stay in place.
    value = value < 0 ? 0 : value % 100;
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
  };
  char text[8] = {0, 0, ':', 0, 0, ':', 0, 0};
  two(text, local.tm_hour);
  two(text + 3, local.tm_min);
  two(text + 6, local.tm_sec);
  uint64_t packed = 0;
  // Copied as raw bytes here and back again in Impl::Line, so the machine's byte order does not
  // matter.
  std::memcpy(&packed, text, 8);
  return packed;
}

}  // namespace

HandlerFunc Recover() {
  return [](Context& c) -> Result<> {
    try {
      // An error that is returned rather than thrown passes through unchanged and without a log
      // line here.
      return c.Next();
    } catch (const Error& e) {
      log::Error("handler failed", {{"path", c.Path()}, {"error", e.message}});
      // A thrown Error is handed on as it is, with its own status, unlike the exceptions below,
      // which get 500.
      return e;
    } catch (const std::exception& e) {
      log::Error("handler failed", {{"path", c.Path()}, {"error", e.what()}});
      return Error{e.what(), 0, 500};
    } catch (...) {
      log::Error("handler failed", {{"path", c.Path()}, {"error", "unknown exception"}});
      return Error{"unknown exception", 0, 500};
    }
  };
}

struct AccessLog::Impl {
  std::function<void(std::string_view)> sink;
  bool color = false;
  std::atomic<uint64_t> time_text{0};
  std::mutex write_mu;  // one line at a time into `sink`

  std::mutex clock_mu;
  std::condition_variable clock_cv;
  bool stop = false;  // guarded by clock_mu
  std::thread clock;

  void Line(int status, std::chrono::nanoseconds latency, std::string_view ip,
            std::string_view method, std::string_view path, std::string_view error);
  void Write(std::string_view line) {
    if (!sink) {
      log::Write(line);  // standard output, in order with the other log lines
      return;
    }
    std::lock_guard lock(write_mu);
    sink(line);
  }
};

AccessLog::AccessLog(AccessLogOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->sink = std::move(options.sink);
  impl_->color = options.color.value_or(ColorEnabled());
  // Stored before the thread starts, so that a line written at once shows a time instead of the
  // eight zero bytes of the initial value.
  impl_->time_text.store(clockText(std::chrono::system_clock::now()));
  // The raw pointer is enough, since the destructor joins the thread before impl_ is released.
  impl_->clock = std::thread([impl = impl_.get()] {
    std::unique_lock lock(impl->clock_mu);
    // wait_for gives the predicate's value: false after a full interval, which refreshes the text,
    // and true once stop is set, which ends the loop. The mutex is free during the wait, so the
    // destructor can take it.
    while (!impl->clock_cv.wait_for(lock, kClockInterval, [impl] { return impl->stop; })) {
      impl->time_text.store(clockText(std::chrono::system_clock::now()), std::memory_order_relaxed);
    }
  });
}

AccessLog::~AccessLog() {
  {
    // Setting stop under the mutex keeps the change from falling between the thread's check and
    // its wait, where the notification would be lost and the join would take up to one more
    // interval.
    std::lock_guard lock(impl_->clock_mu);
    impl_->stop = true;
  }
  impl_->clock_cv.notify_all();
  impl_->clock.join();
}

HandlerFunc AccessLog::Stage() {
  // The copied impl_ keeps the sink alive as long as the stage exists, but the time text stands
  // still once the AccessLog is destroyed.
  return [this, impl = impl_](Context& c) -> Result<> {
    auto start = std::chrono::steady_clock::now();
    Result<> result = c.Next();
    // Answered before the status and the elapsed time are read, so the line shows the error's
    // status. A streamed body is produced later and is not part of the latency.
    if (!result.ok()) c.HandleError(result.error());
    auto elapsed = std::chrono::steady_clock::now() - start;
    impl->Line(c.StatusCode(), std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
               c.ClientIP(), c.Method(), c.Path(), result.ok() ? "" : result.error().message);
    // The error has been answered by now; passing it on could have an outer caller answer it
    // again.
    return Ok();
  };
}

void AccessLog::Line(int status, std::chrono::nanoseconds latency, std::string_view ip,
                     std::string_view method, std::string_view path, std::string_view error) const {
  impl_->Line(status, latency, ip, method, path, error);
}

void AccessLog::Impl::Line(int status, std::chrono::nanoseconds latency, std::string_view ip,
                           std::string_view method, std::string_view path, std::string_view error) {
  Impl* impl = this;
  std::string latency_text = log::FormatDuration(latency);
  // Taken before the "-" goes in, so that the placeholder is not painted red.
  const bool failed = !error.empty();
  if (!failed) error = "-";
  if (method.empty()) method = "-";
  if (path.empty()) path = "-";
  char clock_text[8];
  uint64_t packed = impl->time_text.load(std::memory_order_relaxed);
  std::memcpy(clock_text, &packed, 8);
  char status_text[16];
  int status_len = std::snprintf(status_text, sizeof status_text, "%d", status);

  std::string line;
  line.reserve(96 + path.size() + error.size());
  line.append(clock_text, 8);
  line += " | ";
  if (impl->color) line += statusColor(status);
  line.append(status_text, static_cast<size_t>(status_len));
  if (impl->color) line += kReset;
  line += " | ";
  // Padding counts code points, not bytes, so that a text with a non-ASCII letter still lines up:
  // one of 5 characters gets 8 spaces before it.
  size_t width = CountCodePoints(latency_text);
  if (width < kLatencyWidth) line.append(kLatencyWidth - width, ' ');
  line += latency_text;
  line += " | ";
  line += ip;
  line += " | ";
  if (impl->color) line += methodColor(method);
  line += method;
  if (impl->color) line += kReset;
  line += " | ";
  line += path;
  line += " | ";
  if (impl->color && failed) {
    line += kRed;
    line += error;
    line += kReset;
  } else {
    line += error;
  }
  line += '\n';
  impl->Write(line);
}

// The methods some route answers: a preflight for any other is pointless.
constexpr std::string_view kCORSAllowMethods = "GET,HEAD,POST,DELETE";
// Headers a script on another origin may read: the plan and rate-limit ones.
constexpr std::string_view kCORSExposeHeaders =
    "X-Plan, X-Ratelimit-Limit, X-Ratelimit-Remaining, X-Ratelimit-Reset, Retry-After";

HandlerFunc CORS() {
  return [](Context& c) -> Result<> {
    if (c.Header("Origin").empty()) return c.Next();
    std::string_view request_headers = c.Header("Access-Control-Request-Headers");
    if (c.Method() != "OPTIONS") {
      // These are set before the rest of the chain runs, so a later stage or handler can still
      // replace them.
      c.SetHeader("Access-Control-Allow-Origin", "*");
      if (!request_headers.empty()) c.SetHeader("Access-Control-Allow-Headers", request_headers);
      c.SetHeader("Access-Control-Expose-Headers", kCORSExposeHeaders);
      return c.Next();
    }
    // An OPTIONS request that names no method is no preflight and goes on down the chain.
    if (c.Header("Access-Control-Request-Method").empty()) {
      AddVary(c, "Origin");
      return c.Next();
    }
    // Preflight: answered here, it goes no further.
    AddVary(c, "Access-Control-Request-Method");
    AddVary(c, "Access-Control-Request-Headers");
    AddVary(c, "Origin");
    c.SetHeader("Access-Control-Allow-Origin", "*");
    c.SetHeader("Access-Control-Allow-Methods", kCORSAllowMethods);
    if (!request_headers.empty()) c.SetHeader("Access-Control-Allow-Headers", request_headers);
    c.Status(204);
    c.SetBody({});
    return Ok();
  };
}

bool ColorEnabled() {
  // Worked out on the first call and kept, so later changes to the environment have no effect.
  // NO_COLOR must be exactly "1" to count: with "0" colour stays on.
  static const bool enabled = [] {
    if (isatty(STDOUT_FILENO) == 0) return false;
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::string_view(term) == "dumb") return false;
    const char* no_color = std::getenv("NO_COLOR");
    if (no_color != nullptr && std::string_view(no_color) == "1") return false;
    return true;
  }();
  return enabled;
}

}  // namespace halvorin::http
