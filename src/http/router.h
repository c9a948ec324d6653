// Router: the ordered chain of stages and routes, and the framework's own answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/context.h"

namespace halvorin::http {

class Router;

// Where a route's handler runs. kInline: on the I/O thread that read the
// request. kWorker: on the server's worker pool, for handlers that may wait (a
// store write waiting for the database's write lock, say), so that the wait
// never delays the other connections.
enum class Exec { kInline, kWorker };

// Group registers routes under a path prefix; it adds no stage of its own.
class Group {
 public:
  Group(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  void Get(std::string_view pattern, HandlerFunc handler, Exec exec = Exec::kInline);
  void Post(std::string_view pattern, HandlerFunc handler, Exec exec = Exec::kInline);
  Group Sub(std::string_view prefix) const { return Group(router_, prefix_ + std::string(prefix)); }

 private:
  Router& router_;
  std::string prefix_;
};

// Router holds stages and routes in registration order. It is built before the
// server listens and read-only afterwards, so any number of threads may Handle.
class Router {
 public:
  // A stage that runs for every path.
  void Use(HandlerFunc stage);
  // A GET route; it also answers HEAD without a body.
  void Get(std::string_view pattern, HandlerFunc handler, Exec exec = Exec::kInline);
  void Post(std::string_view pattern, HandlerFunc handler, Exec exec = Exec::kInline);
  void Add(std::string_view method, std::string_view pattern, HandlerFunc handler,
           Exec exec = Exec::kInline);
  Group Prefix(std::string prefix) { return Group(*this, std::move(prefix)); }

  // Runs one request through the chain and returns the answer, the error
  // handler's included. Methods outside the nine get 400 "Invalid http method"
  // before any stage. Never throws.
  Response Handle(Request req) const;

  // Whether the first route matching the method and path of `req` is a kWorker
  // route: the server then runs the whole chain for it on its worker pool.
  // Cheap when no route of that method is one.
  bool NeedsWorker(const Request& req) const;

  // Peers whose X-Forwarded-For names the caller (Context::ClientIP); none by
  // default. Set before the server listens.
  void SetTrustedProxies(TrustedProxies proxies) { proxies_ = std::move(proxies); }
  const TrustedProxies& Proxies() const { return proxies_; }

  // Number of registered stages and routes (start-up banner).
  size_t HandlerCount() const;

  // Every route in registration order, one entry per method it answers
  // ("GET" and "HEAD" for a GET route), with its pattern as registered.
  std::vector<std::pair<std::string, std::string>> Routes() const;

  // Each route's pattern as registered, by route index (Context::RouteIndex).
  std::vector<std::string> RoutePatterns() const;
  // The route index the first route matching the method and path of `c`
  // has, whether or not it ran; -1 when none matches.
  int FindRoute(const Context& c) const;

  struct Entry;  // stage or route, defined in router.cc
  ~Router();
  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

 private:
  friend class Context;
  std::vector<Entry> entries_;
  uint16_t worker_methods_ = 0;  // method bits of the kWorker routes
  int route_count_ = 0;
  TrustedProxies proxies_;
};

// The error handler's answer: status from err.status (else 500), plain text.
void WriteError(Response& res, const Error& err);

}  // namespace halvorin::http
