/*
 * Splits a request's target into path and query, works out the caller's address and fills in the
 * response. The Context constructor parses once and keeps views into the request's target, so the
 * Request must outlive the Context and its target must stay unchanged. Query values are decoded
 * when asked for. The proxy list is consulted in the constructor, where it decides whether
 * X-Forwarded-For counts at all. Send and Stream each reset the body forms the other sets, so the
 * last call decides what goes out.
 */
#include "http/context.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "http/router.h"
#include "http/text.h"

namespace halvorin::http {
namespace {

bool needsUnescape(std::string_view text) {
  return text.find_first_of("%+") != std::string_view::npos;
}

// Strips "scheme://authority" from an absolute-form target, leaving the path.
std::string_view originForm(std::string_view target) {
  if (target.empty() || target.front() == '/') return target;
  size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || target.find_first_of("/?") < scheme_end) {
    return target;
  }
  size_t path_start = target.find_first_of("/?", scheme_end + 3);
  if (path_start == std::string_view::npos) return "/";
  return target.substr(path_start);
}

std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped into IPv6); a forwarded
// entry may carry a port ("1.2.3.4:80", "[::1]:80"), which is dropped.
std::optional<std::array<uint8_t, 16>> parseAddress(std::string_view text, bool allow_port) {
  if (allow_port) {
    if (text.starts_with('[')) {
      size_t close = text.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      // "[::1]:80" has its "]" at 4, so three characters from 1 on give "::1"; what follows the
      // bracket is not looked at.
      text = text.substr(1, close - 1);
    } else if (size_t colon = text.find(':'); colon != std::string_view::npos &&
                                              text.find(':', colon + 1) == std::string_view::npos) {
      text = text.substr(0, colon);  // one colon: IPv4 with a port
    }
  }
  if (text.empty() || text.size() > 45) return std::nullopt;
  const std::string z(text);
  std::array<uint8_t, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, z.c_str(), &v4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, z.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool isMappedV4(const std::array<uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

}  // namespace

TrustedProxies TrustedProxies::Parse(std::string_view list, std::vector<std::string>* rejected) {
  TrustedProxies out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view entry = trimSpaces(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    std::string_view address = entry;
    std::optional<int> prefix;
    if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
      address = entry.substr(0, slash);
      std::string_view bits = entry.substr(slash + 1);
      // -1 marks a prefix that was written but cannot be read ("/", "/8x"), which the range check
      // below rejects; an unset prefix means there was no slash.
      int value = -1;
      auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), value);
      if (ec == std::errc() && end == bits.data() + bits.size() && !bits.empty())
        prefix = value;
      else
        prefix = -1;
    }
    auto bytes = parseAddress(address, false);
    const bool v4 = bytes && isMappedV4(*bytes) && address.find(':') == std::string_view::npos;
    const int max_bits = v4 ? 32 : 128;
    if (!bytes || (prefix && (*prefix < 0 || *prefix > max_bits))) {
      if (rejected != nullptr) rejected->emplace_back(entry);
      continue;
    }
    Range range;
    range.bytes = *bytes;
    // An IPv4 prefix skips the 96 bits of the mapping, so /8 is stored as 104. Address bits beyond
    // the prefix are left as given, since Contains masks both sides.
    range.prefix = prefix ? (v4 ? *prefix + 96 : *prefix) : 128;
    out.ranges_.push_back(range);
  }
  return out;
}

bool TrustedProxies::Contains(std::string_view address) const {
  if (ranges_.empty()) return false;
  auto bytes = parseAddress(address, false);
  if (!bytes) return false;
  for (const Range& r : ranges_) {
    int bits = r.prefix;
    size_t i = 0;
    for (; bits >= 8; bits -= 8, ++i) {
      if ((*bytes)[i] != r.bytes[i]) break;
    }
    if (bits >= 8) continue;  // a whole byte differed
    // Has to come before the masked compare: with prefix 128 the index is now 16, one past the
    // last byte.
    if (bits == 0) return true;
    const auto mask = static_cast<uint8_t>(0xff << (8 - bits));
    if (((*bytes)[i] & mask) == (r.bytes[i] & mask)) return true;
  }
  return false;
}

std::string TrustedProxies::ClientAddress(std::string_view peer, std::string_view hops) const {
  if (!Contains(peer)) return std::string(peer);
  std::string hop;  // the last hop read, all trusted so far
  while (!hops.empty()) {
    size_t comma = hops.rfind(',');
    std::string_view entry =
        trimSpaces(comma == std::string_view::npos ? hops : hops.substr(comma + 1));
    hops = comma == std::string_view::npos ? std::string_view() : hops.substr(0, comma);
    if (entry.empty()) continue;
    auto bytes = parseAddress(entry, true);
    if (!bytes) break;  // what lies left of it cannot be told apart from a forgery
    // Written without a port, as a peer address is.
    char text[INET6_ADDRSTRLEN] = {};
    if (isMappedV4(*bytes)) {
      inet_ntop(AF_INET, bytes->data() + 12, text, sizeof text);
    } else {
      inet_ntop(AF_INET6, bytes->data(), text, sizeof text);
    }
    hop = text;
    if (!Contains(hop)) return hop;
  }
  return hop.empty() ? std::string(peer) : hop;
}

std::string FormUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass, so decoded output is not decoded again: "%2520" gives "%20". A "%4" at the end lacks
  // its second digit and stays as it is.
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '+') {
      out.push_back(' ');
    } else if (ch == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

Context::Context(const Router& router, Request& req, Response& res)
    : router_(router), req_(req), res_(res) {
  std::string_view target = originForm(req_.target);
  size_t q = target.find('?');
  path_ = target.substr(0, q);
  query_ = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  match_path_ = path_;
  while (match_path_.size() > 1 && match_path_.back() == '/') match_path_.remove_suffix(1);
  // Counted after the trim: "/a/b//" is matched as "/a/b" with 2 slashes.
  for (char ch : match_path_) match_slashes_ += ch == '/';
  // Points into the request or at this object's own forwarded_ip_, so a copy of the Context would
  // still refer to the original's string.
  client_ip_ = &req_.client_ip;
  const TrustedProxies& proxies = router_.Proxies();
  if (!proxies.Empty() && proxies.Contains(req_.client_ip)) {
    // Every X-Forwarded-For line, in order, read as one list.
    std::string hops;
    // Line order matters, as ClientAddress starts from the right end: lines "a" and "b" must give
    // "a,b".
    for (const auto& [name, value] : req_.headers) {
      if (!EqualFold(name, "X-Forwarded-For")) continue;
      if (!hops.empty()) hops += ',';
      hops += value;
    }
    forwarded_ip_ = proxies.ClientAddress(req_.client_ip, hops);
    client_ip_ = &forwarded_ip_;
  }
}

std::optional<std::string> Context::Query(std::string_view key) const {
  std::string_view rest = query_;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    // The first "=" splits the pair, so "a=b=c" has the value "b=c"; a bare "a" counts as present
    // with an empty value.
    size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    bool match = needsUnescape(raw_key) ? FormUnescape(raw_key) == key : raw_key == key;
    if (!match) continue;
    return needsUnescape(raw_value) ? FormUnescape(raw_value) : std::string(raw_value);
  }
  return std::nullopt;
}

std::string Context::QueryOr(std::string_view key, std::string_view fallback) const {
  auto value = Query(key);
  if (!value || value->empty()) return std::string(fallback);
  return std::move(*value);
}

std::string_view Context::Header(std::string_view name) const {
  return FindHeader(req_.headers, name);
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  ReplaceHeader(res_.headers, name, value);
}

std::string_view Context::ResponseHeader(std::string_view name) const {
  return FindHeader(res_.headers, name);
}

Result<> Context::JSON(int status, std::string body) {
  return Send(status, "application/json", std::move(body));
}

Result<> Context::Send(int status, std::string_view content_type, std::string body) {
  res_.status = status;
  SetHeader("Content-Type", content_type);
  res_.body = std::move(body);
  // A stream or shared body left from an earlier call would take the place of this one. SendShared
  // depends on the reset and sets shared afterwards.
  res_.stream = nullptr;
  res_.shared = nullptr;
  return Ok();
}

Result<> Context::Stream(int status, std::string_view content_type, BodyProducer producer,
                         std::string etag) {
  res_.status = status;
  SetHeader("Content-Type", content_type);
  res_.body.clear();
  res_.shared = nullptr;
  res_.stream = std::move(producer);
  // Assigned even when empty, so that the tag of an earlier stream is not attached to this one.
  res_.stream_etag = std::move(etag);
  return Ok();
}

void Context::HandleError(const Error& err) { WriteError(res_, err); }

}  // namespace halvorin::http
