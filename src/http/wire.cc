/*
 * Formats answer heads by appending to a caller's string, so head and body can share one buffer.
 * The public head functions go through appendHead, which settles the status, copies the handler's
 * headers except those the server owns, then adds framing, date and connection lines. Its result
 * tells the caller whether to write a body. Requests that fail to parse take another path:
 * TransportAnswer picks a status and text, or none, and AppendTransportError writes a complete
 * closing answer.
 */
#include "http/wire.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "http/text.h"

namespace halvorin::http {
namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

// "Date" value, formatted once per second per thread.
std::string_view httpDate() {
  // Being thread-local, the cached text needs no lock. The returned view points into it, so it
  // must be copied before this thread calls again in a later second.
  thread_local std::time_t cached_second = -1;
  thread_local char text[32];
  thread_local size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    gmtime_r(&now, &utc);
    // The names come from the tables above, so the text is English whatever the locale. The
    // remainders bound each field's width: 29 characters and the terminator fit in 32 bytes.
    int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          kDays[utc.tm_wday % 7], utc.tm_mday % 100, kMonths[utc.tm_mon % 12],
                          (utc.tm_year + 1900) % 10000, utc.tm_hour % 100, utc.tm_min % 100,
                          utc.tm_sec % 100);
    length = n > 0 ? static_cast<size_t>(n) : 0;
    cached_second = now;
  }
  return {text, length};
}

void appendNumber(std::string& out, uint64_t value) {
  // The largest 64-bit value has 20 decimal digits, so the conversion cannot run out of room.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

// Header name in canonical form: "x-ratelimit-limit" -> "X-Ratelimit-Limit".
void appendCanonicalName(std::string& out, std::string_view name) {
  const size_t start = out.size();
  out.resize(start + name.size());
  char* to = out.data() + start;
  bool upper = true;
  for (char ch : name) {
    *to++ = upper ? UpperASCII(ch) : LowerASCII(ch);
    upper = ch == '-';
  }
}

// Header values never carry line breaks onto the wire.
void appendHeaderValue(std::string& out, std::string_view value) {
  const size_t start = out.size();
  out.append(value.data(), value.size());
  if (value.find_first_of("\r\n") == std::string_view::npos) return;
  // Starts at the new value, because earlier bytes of the head contain line ends that must stay.
  // "a\r\nb" becomes "a", two spaces, "b", so a value cannot begin another header line.
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

// Headers the server writes itself; a handler's own copy is dropped.
bool serverOwnedHeader(std::string_view name) {
  // Copying these from the handler could put a second, conflicting length or framing header in the
  // head.
  return EqualFold(name, "Content-Length") || EqualFold(name, "Date") ||
         EqualFold(name, "Connection") || EqualFold(name, "Transfer-Encoding");
}

}  // namespace

namespace {

bool appendHead(std::string& out, const Response& res, bool keep_alive, bool http10,
                bool streamed) {
  // The status line needs three digits: 0 means unset and becomes 200, while 42 or 1000 becomes
  // 500.
  int status = res.status == 0 ? 200 : res.status;
  if (status < 100 || status > 999) status = 500;
  out += "HTTP/1.1 ";
  appendNumber(out, static_cast<uint64_t>(status));
  out.push_back(' ');
  bhttp::status known = bhttp::int_to_status(static_cast<unsigned>(status));
  if (known == bhttp::status::unknown) {
    out += "Unknown";
  } else {
    std::string_view reason = bhttp::obsolete_reason(known);
    out.append(reason.data(), reason.size());
  }
  out += "\r\n";
  for (const auto& [name, value] : res.headers) {
    if (serverOwnedHeader(name)) continue;
    appendCanonicalName(out, name);
    out += ": ";
    appendHeaderValue(out, value);
    out += "\r\n";
  }
  bool with_body = !BodylessStatus(status);
  if (with_body && streamed) {
    // Chunked for HTTP/1.1; an HTTP/1.0 body ends with the connection.
    if (!http10) out += "Transfer-Encoding: chunked\r\n";
  } else if (with_body) {
    out += "Content-Length: ";
    // A preset head_content_length is announced in place of the body's size, and the function then
    // returns false so that no body is written.
    appendNumber(out, res.head_content_length.value_or(res.body.size()));
    out += "\r\n";
  }
  out += "Date: ";
  out += httpDate();
  out += "\r\n";
  // HTTP/1.1 connections persist by default, so only closing is announced; HTTP/1.0 needs an
  // explicit keep-alive.
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return with_body && !res.head_content_length;
}

}  // namespace

bool AppendResponseHead(std::string& out, const Response& res, bool keep_alive, bool http10) {
  return appendHead(out, res, keep_alive, http10, static_cast<bool>(res.stream));
}

void AppendStreamHead(std::string& out, const Response& res, bool keep_alive, bool http10) {
  appendHead(out, res, keep_alive, http10, true);
}

void AppendChunkSize(std::string& out, size_t size) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, size, 16);
  out.append(digits, end);
  out += "\r\n";
}

void AppendTransportError(std::string& out, int status, std::string_view text) {
  Response res;
  res.status = status;
  res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  res.body.assign(text);
  // The body must be set before this call, because Content-Length is taken from its size.
  AppendResponseHead(out, res, false, false);
  out += res.body;
}

std::optional<std::pair<int, std::string>> TransportAnswer(const error_code& ec) {
  // Error codes compare by category as well as number, so socket errors leave here without an
  // answer.
  static const auto& category = bhttp::make_error_code(bhttp::error::bad_method).category();
  if (ec.category() != category) return std::nullopt;
  // These belong to the parser's category too, and must be caught before the 400 fallback: the
  // input ended, so no complete request is there to answer.
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return std::nullopt;
  }
  if (ec == bhttp::error::header_limit) return {{431, "Request Header Fields Too Large"}};
  if (ec == bhttp::error::body_limit) return {{413, "Request Entity Too Large"}};
  return {{400, ec.message()}};
}

}  // namespace halvorin::http
