// Request, Response and Context: what handlers and stages see of one exchange.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace halvorin::http {

class Context;
class SharedBody;
// A stage or route handler. Routes answer; stages answer or call Context::Next.
using HandlerFunc = std::function<Result<>(Context&)>;

struct Request {
  std::string method;  // as sent: "GET"
  std::string target;  // path and query as sent: "/api/v1/market/selic?limit=5"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string client_ip;  // peer address of the connection
};

// Where a streamed body's producer puts its bytes (see Response::stream).
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Appends `bytes` to the body. It may wait until earlier bytes have been
  // written to the connection; false once the connection has ended (the peer
  // left, the write deadline passed, the server stopped): the producer should
  // return then.
  virtual bool Write(std::string_view bytes) = 0;
  // Before any byte was written: the answer becomes this whole one instead (an
  // error found before the body began, say) and the producer should return.
  // False when bytes were written already, or the connection has ended.
  virtual bool Replace(int status, std::string_view content_type, std::string body) = 0;
  // Before any byte was written: the answer's head goes without the header
  // `name` (a validator found not to hold for the bytes that follow, say).
  // False when bytes were written already.
  virtual bool DropHeader(std::string_view name) = 0;
};

// Produces a body piece by piece into the writer, on one of the server's
// stream threads (never an I/O thread). An error before any byte was taken is
// answered 500 with its message; a later one ends the connection without the
// body's end, so the client sees a cut answer.
using BodyProducer = std::function<Result<>(BodyWriter&)>;

struct Response {
  int status = 0;                                            // 0 until set; written as 200
  std::vector<std::pair<std::string, std::string>> headers;  // names as set
  std::string body;
  // HEAD answers: the length the GET body would have had; the body stays empty.
  std::optional<size_t> head_content_length;
  // When set, the body is this producer's output and `body` is unused: sent
  // whole when it stays under one piece, else chunked as it is produced, never
  // held whole.
  BodyProducer stream;
  // A validator of the streamed body, known before it is produced (from the
  // state of the data it reads; the producer drops the ETag header if that
  // state moved before it read). Empty: the stream has none.
  std::string stream_etag;
  // When set, `body` is this shared body's text, whose validator and gzip
  // form are made once for every answer that sends it (representation.h).
  std::shared_ptr<const SharedBody> shared;
};

class Router;

// TrustedProxies is the set of addresses (IPv4 or IPv6, single or CIDR ranges)
// whose requests carry the caller's address in X-Forwarded-For. Immutable once
// built; safe to share between threads.
class TrustedProxies {
 public:
  // Comma-separated entries ("10.0.0.1, 192.168.0.0/16, ::1"); spaces around
  // them are ignored. Entries that are not an address or a range are left out
  // and listed in `rejected`, when given.
  static TrustedProxies Parse(std::string_view list, std::vector<std::string>* rejected = nullptr);

  bool Empty() const { return ranges_.empty(); }
  // Whether `address` (text as a peer address is written) is in the set; text
  // that is no address is not.
  bool Contains(std::string_view address) const;
  // The address a request from `peer` comes from: `peer` itself unless it is
  // trusted; then, reading the X-Forwarded-For `hops` from the right, the
  // first that is not trusted, or the leftmost when all are. An entry that is
  // no address where one is needed leaves `peer`.
  std::string ClientAddress(std::string_view peer, std::string_view hops) const;

 private:
  struct Range {
    std::array<uint8_t, 16> bytes{};  // IPv4 as an IPv4-mapped IPv6 address
    int prefix = 128;                 // leading bits that must match
  };
  std::vector<Range> ranges_;
};

// Whether answers with this status carry no body (1xx, 204, 304), hence no
// Content-Length and no default Content-Type.
inline bool BodylessStatus(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Percent-decodes a query or form key or value, "+" reading as a space; a "%"
// not followed by two hexadecimal digits is kept as sent.
std::string FormUnescape(std::string_view text);

// Context is one request in flight. It lives on the stack of the task serving
// the request and is never shared between threads.
class Context {
 public:
  Context(const Router& router, Request& req, Response& res);

  // --- request ---
  std::string_view Method() const { return req_.method; }
  // The path exactly as sent: no query, not decoded, case and slashes kept.
  std::string_view Path() const { return path_; }
  std::string_view RawQuery() const { return query_; }
  // First occurrence of `key` (exact, case-sensitive), percent-decoded with "+"
  // as space; nullopt when absent.
  std::optional<std::string> Query(std::string_view key) const;
  // The query value, or `fallback` when absent or empty.
  std::string QueryOr(std::string_view key, std::string_view fallback) const;
  // Request header by case-insensitive name; "" when absent.
  std::string_view Header(std::string_view name) const;
  // Route parameter (":id") as sent, not decoded; "" when the route has none.
  std::string_view Param(std::string_view name) const;
  // The caller's address: the peer's, or, for a peer in the router's trusted
  // proxies, the one X-Forwarded-For names (TrustedProxies::ClientAddress).
  const std::string& ClientIP() const { return *client_ip_; }
  std::string_view Body() const { return req_.body; }
  const Request& request() const { return req_; }
  // Index of the route that answered, in Router::RoutePatterns; -1 while none
  // has (a stage answered, or nothing matched).
  int RouteIndex() const { return route_index_; }

  // --- response ---
  void Status(int code) { res_.status = code; }
  int StatusCode() const { return res_.status == 0 ? 200 : res_.status; }
  // Replaces any header of that name (compared without regard to case).
  void SetHeader(std::string_view name, std::string_view value);
  // Response header set so far, by case-insensitive name; "" when absent.
  std::string_view ResponseHeader(std::string_view name) const;
  void SetBody(std::string body) { res_.body = std::move(body); }
  // Status, Content-Type "application/json" and the encoded body.
  Result<> JSON(int status, std::string body);
  // Status, Content-Type and body.
  Result<> Send(int status, std::string_view content_type, std::string body);
  // Status, Content-Type and a body made by `producer` while it is written.
  // `etag`, when given, is its validator (Response::stream_etag).
  Result<> Stream(int status, std::string_view content_type, BodyProducer producer,
                  std::string etag = {});
  Response& response() { return res_; }

  // --- chain ---
  // Runs the next stage or matching route and returns its result; when nothing
  // matches, the 404 or 405 error.
  Result<> Next();
  // Writes the error handler's answer for `err` now (status from err.status,
  // else 500; plain text).
  void HandleError(const Error& err);

 private:
  friend class Router;
  const Router& router_;
  Request& req_;
  Response& res_;
  std::string_view path_;
  std::string_view query_;
  // The path as routes see it: trailing slashes removed ("/" stays); routes
  // compare it without regard to case.
  std::string_view match_path_;
  // The number of slashes in match_path_.
  size_t match_slashes_ = 0;
  size_t next_ = 0;  // index of the next entry of the router's chain
  int route_index_ = -1;
  const std::string* client_ip_;  // req_.client_ip or forwarded_ip_
  std::string forwarded_ip_;
  // Names point into the matched route's pattern, values into the target.
  std::vector<std::pair<std::string_view, std::string_view>> params_;
};

}  // namespace halvorin::http
