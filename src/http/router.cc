#include "http/router.h"

#include <array>
#include <cstdint>
#include <exception>

#include "http/text.h"

namespace halvorin::http {
namespace {

// The nine methods the server accepts, in the order an Allow header lists them.
constexpr std::array<std::string_view, 9> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
constexpr uint16_t kHeadBit = 1u << 1;

// Bit of `method` in a route's method set; 0 for a method outside the nine.
uint16_t methodBit(std::string_view method) {
  for (size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i] == method) return static_cast<uint16_t>(1u << i);
  }
  return 0;
}

}  // namespace

struct Router::Entry {
  struct Segment {
    std::string text;  // lower case; the parameter name for ":name"
    bool param = false;
  };

  bool stage = false;
  bool worker = false;            // routes: Exec::kWorker
  uint16_t methods = 0;           // routes: bits of methodBit
  int route_index = -1;           // routes: place among the routes
  std::string pattern;            // routes: as registered
  std::vector<Segment> segments;  // routes: the pattern split at "/"
  // Routes without parameters: the whole pattern in lower case, which a path
  // matches when it is the same text in any case (one comparison).
  bool literal = false;
  std::string lowered;
  HandlerFunc handler;

  // Whether a path with `slashes` slashes may match (Match's first test,
  // cheap enough to make before the call).
  bool MaySlashes(size_t slashes) const { return segments.empty() || segments.size() == slashes; }

  // Whether `path` (trailing slashes already removed; `slashes` of them in
  // it) matches the pattern, without regard to case. On a match the
  // parameters go to `params`. Each segment takes one slash, so a path with
  // another number of them is passed over at once.
  bool Match(std::string_view path, size_t slashes,
             std::vector<std::pair<std::string_view, std::string_view>>* params) const {
    if (segments.empty()) return path == "/";
    if (slashes != segments.size()) return false;
    if (literal) return EqualFold(path, lowered);
    size_t pos = 0;
    size_t params_before = params ? params->size() : 0;
    for (const Segment& seg : segments) {
      if (pos >= path.size() || path[pos] != '/') break;
      ++pos;
      size_t end = path.find('/', pos);
      if (end == std::string_view::npos) end = path.size();
      std::string_view part = path.substr(pos, end - pos);
      pos = end;
      if (seg.param) {
        if (part.empty()) break;
        if (params) params->emplace_back(seg.text, part);
      } else if (!EqualFold(part, seg.text)) {
        break;
      }
      if (&seg == &segments.back()) {
        if (pos == path.size()) return true;
        break;
      }
    }
    if (params) params->resize(params_before);
    return false;
  }
};

Router::Router() = default;
Router::~Router() = default;

void Router::Use(HandlerFunc stage) {
  Entry e;
  e.stage = true;
  e.handler = std::move(stage);
  entries_.push_back(std::move(e));
}

void Router::Get(std::string_view pattern, HandlerFunc handler, Exec exec) {
  Add("GET", pattern, std::move(handler), exec);
  entries_.back().methods |= kHeadBit;
  if (exec == Exec::kWorker) worker_methods_ |= kHeadBit;
}

void Router::Post(std::string_view pattern, HandlerFunc handler, Exec exec) {
  Add("POST", pattern, std::move(handler), exec);
}

void Router::Add(std::string_view method, std::string_view pattern, HandlerFunc handler,
                 Exec exec) {
  Entry e;
  e.methods = methodBit(method);
  e.pattern.assign(pattern);
  e.handler = std::move(handler);
  e.worker = exec == Exec::kWorker;
  e.route_index = route_count_++;
  if (e.worker) worker_methods_ |= e.methods;
  std::string_view rest = pattern;
  while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
  while (!rest.empty() && rest != "/") {
    if (rest.front() == '/') rest.remove_prefix(1);
    size_t end = rest.find('/');
    std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    Entry::Segment seg;
    if (!part.empty() && part.front() == ':') {
      seg.param = true;
      seg.text.assign(part.substr(1));
    } else {
      for (char ch : part) seg.text.push_back(LowerASCII(ch));
    }
    e.segments.push_back(std::move(seg));
  }
  e.literal = !e.segments.empty();
  for (const Entry::Segment& seg : e.segments) {
    e.literal = e.literal && !seg.param;
    e.lowered += '/';
    e.lowered += seg.text;
  }
  entries_.push_back(std::move(e));
}

size_t Router::HandlerCount() const { return entries_.size(); }

std::vector<std::pair<std::string, std::string>> Router::Routes() const {
  std::vector<std::pair<std::string, std::string>> routes;
  for (const Entry& e : entries_) {
    if (e.stage) continue;
    for (size_t i = 0; i < kMethods.size(); ++i) {
      if ((e.methods & (1u << i)) != 0) routes.emplace_back(kMethods[i], e.pattern);
    }
  }
  return routes;
}

std::vector<std::string> Router::RoutePatterns() const {
  std::vector<std::string> patterns;
  for (const Entry& e : entries_) {
    if (!e.stage) patterns.push_back(e.pattern);
  }
  return patterns;
}

int Router::FindRoute(const Context& c) const {
  uint16_t bit = methodBit(c.req_.method);
  for (const Entry& e : entries_) {
    if (e.stage || (e.methods & bit) == 0) continue;
    if (e.Match(c.match_path_, c.match_slashes_, nullptr)) return e.route_index;
  }
  return -1;
}

void Group::Get(std::string_view pattern, HandlerFunc handler, Exec exec) {
  router_.Get(prefix_ + std::string(pattern), std::move(handler), exec);
}

void Group::Post(std::string_view pattern, HandlerFunc handler, Exec exec) {
  router_.Post(prefix_ + std::string(pattern), std::move(handler), exec);
}

bool Router::NeedsWorker(const Request& req) const {
  uint16_t bit = methodBit(req.method);
  if ((worker_methods_ & bit) == 0) return false;
  Response unused;
  // The context only reads the request here: its path as routes see it.
  Context c(*this, const_cast<Request&>(req), unused);
  for (const Entry& e : entries_) {
    if (e.stage || (e.methods & bit) == 0 || !e.MaySlashes(c.match_slashes_)) continue;
    if (e.Match(c.match_path_, c.match_slashes_, nullptr)) return e.worker;
  }
  return false;
}

Result<> Context::Next() {
  const auto& entries = router_.entries_;
  uint16_t bit = methodBit(req_.method);
  while (next_ < entries.size()) {
    const Router::Entry& e = entries[next_++];
    if (e.stage) return e.handler(*this);
    if ((e.methods & bit) == 0) continue;
    params_.clear();
    if (!e.MaySlashes(match_slashes_)) continue;
    if (e.Match(match_path_, match_slashes_, &params_)) {
      route_index_ = e.route_index;
      return e.handler(*this);
    }
  }

  // Nothing answered: 405 when the path has routes for other methods.
  uint16_t allowed = 0;
  for (const Router::Entry& e : entries) {
    if (!e.stage && (e.methods & ~allowed) != 0 && e.Match(match_path_, match_slashes_, nullptr)) {
      allowed |= e.methods;
    }
  }
  if (allowed != 0) {
    std::string allow;
    for (size_t i = 0; i < kMethods.size(); ++i) {
      if ((allowed & (1u << i)) == 0) continue;
      if (!allow.empty()) allow += ", ";
      allow += kMethods[i];
    }
    SetHeader("Allow", allow);
    return Error{"Method Not Allowed", 0, 405};
  }
  return Error{"Cannot " + req_.method + " " + HTMLEscape(path_), 0, 404};
}

Response Router::Handle(Request req) const {
  Response res;
  res.headers.reserve(8);
  if (methodBit(req.method) == 0) {
    WriteError(res, Error{"Invalid http method", 0, 400});
    return res;
  }
  try {
    Context c(*this, req, res);
    Result<> result = c.Next();
    if (!result.ok()) WriteError(res, result.error());
  } catch (const std::exception& e) {
    WriteError(res, Error{e.what(), 0, 500});
  } catch (const Error& e) {
    WriteError(res, e);
  } catch (...) {
    WriteError(res, Error{"unknown exception", 0, 500});
  }
  if (!BodylessStatus(res.status) && FindHeader(res.headers, "Content-Type").empty()) {
    res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  }
  if (req.method == "HEAD") {
    res.head_content_length = res.body.size();
    res.body.clear();
  }
  return res;
}

void WriteError(Response& res, const Error& err) {
  res.status = err.status != 0 ? err.status : 500;
  ReplaceHeader(res.headers, "Content-Type", "text/plain; charset=utf-8");
  res.body = err.message;
  res.stream = nullptr;
  res.shared = nullptr;
}

}  // namespace halvorin::http
