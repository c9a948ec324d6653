// libFuzzer target: the router's path matching over the service's route
// patterns, checked against a plain reference matcher, and which requests go
// to the worker pool. Input: one method byte, then the request target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.h"

namespace {

namespace http = halvorin::http;

// Order matters to the reference, which takes the first match: "/api/v1/companies/search" stands
// before "/api/v1/companies/:id", which would match the same path.
constexpr std::string_view kPatterns[] = {
    "/health",
    "/pricing",
    "/docs",
    "/docs/openapi.yaml",
    "/api/v1/plans",
    "/api/v1/plans/usage",
    "/api/v1/companies",
    "/api/v1/companies/search",
    "/api/v1/companies/:id",
    "/api/v1/companies/:id/filings",
    "/api/v1/filings",
    "/api/v1/filings/search",
    "/api/v1/filings/recent",
    "/api/v1/filings/:id",
    "/api/v1/market/selic",
    "/api/v1/market/selic/current",
    "/api/v1/market/fx",
    "/api/v1/market/overview",
    "/api/v1/search",
    "/",
};
constexpr std::string_view kPostPattern = "/api/v1/plans/register";
constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "OPTIONS", "DELETE", "PROPFIND"};

char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

// Needs a path that starts with '/', as referenceMatch checks beforehand. The root gives no parts,
// while "/a//b" gives "a", "" and "b", so empty segments count in the comparison.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path == "/") return parts;
  size_t pos = 1;
  for (;;) {
    size_t end = path.find('/', pos);
    parts.push_back(path.substr(pos, end == std::string_view::npos ? end : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return parts;
}

// Whether `path` (as routes see it) matches `pattern`; the ":id" value in `id`.
bool referenceMatch(std::string_view pattern, std::string_view path, std::string* id) {
  if (path.empty() || path[0] != '/') return false;
  auto want = split(pattern);
  auto got = split(path);
  if (want.size() != got.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].starts_with(':')) {
      // A parameter needs at least one character, so "/api/v1/companies//filings" does not match
      // the ":id" pattern.
      if (got[i].empty()) return false;
      *id = std::string(got[i]);
      continue;
    }
    if (want[i].size() != got[i].size()) return false;
    // Literal segments compare without regard to ASCII case, while the value stored in id keeps
    // the case of the request.
    for (size_t j = 0; j < want[i].size(); ++j) {
      if (lower(want[i][j]) != lower(got[i][j])) return false;
    }
  }
  return true;
}

http::Router& router() {
  // Built on the first call and kept for the life of the process, so inputs share one route table.
  // It is never deleted, so no destructor runs at exit.
  static http::Router* r = [] {
    auto* built = new http::Router();
    for (std::string_view p : kPatterns) {
      // The body names the pattern and the captured id, so comparing bodies shows both which route
      // ran and what it extracted. Capturing p by value is enough because it views a string
      // literal.
      built->Get(p, [p](http::Context& c) {
        return c.Send(200, "text/plain", std::string(p) + "|" + std::string(c.Param("id")));
      });
    }
    built->Post(
        kPostPattern,
        [](http::Context& c) { return c.Send(200, "text/plain", std::string(kPostPattern) + "|"); },
        http::Exec::kWorker);
    return built;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view method = kMethods[data[0] % std::size(kMethods)];
  http::Request req;
  req.method = method;
  req.target.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  req.client_ip = "127.0.0.1";
  http::Response res = router().Handle(req);

  // What the reference expects: the first matching route of the method.
  http::Response probe;
  // This second context is used only to obtain the path as the router's own Context presents it.
  http::Context c(router(), req, probe);
  std::string path(c.Path());
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Stays empty when no handler should run. any_route records separately that the path exists
  // under some method, which decides between 405 and 404 below.
  std::string expected;
  bool any_route = false;
  for (std::string_view p : kPatterns) {
    std::string id;
    if (!referenceMatch(p, path, &id)) continue;
    any_route = true;
    // HEAD is served by the GET routes. The emptiness test keeps the first match when a later
    // ":id" pattern matches too.
    if ((method == "GET" || method == "HEAD") && expected.empty()) {
      expected = std::string(p) + "|" + id;
    }
  }
  std::string ignored;
  if (referenceMatch(kPostPattern, path, &ignored)) {
    any_route = true;
    if (method == "POST") expected = std::string(kPostPattern) + "|";
  }
  // Only the POST route runs on the worker pool.
  if (router().NeedsWorker(req) != (method == "POST" && !expected.empty())) std::abort();

  if (method == "PROPFIND") {
    // This method must be refused with 400 whatever the path, so it is tested before the route
    // result.
    if (res.status != 400) std::abort();
  } else if (!expected.empty()) {
    if (res.status != 200) std::abort();
    if (method == "HEAD") {
      // A HEAD reply carries no body but must report the length that the GET body would have had.
      if (!res.body.empty() || res.head_content_length != expected.size()) std::abort();
    } else if (res.body != expected) {
      std::abort();
    }
  } else if (res.status != (any_route ? 405 : 404)) {
    std::abort();
  }
  return 0;
}
