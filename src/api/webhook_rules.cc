// Webhook URL and address rules.
#include "api/webhook_rules.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "base/parse.h"

namespace halvorin::api {

namespace {

// Atomic because the switch may be set and read on different threads; it stays false until
// SetWebhookPrivateAddressesAllowed is called.
std::atomic<bool> private_allowed{false};

// Folds ASCII letters only, whatever the locale; bytes of 0x80 and above pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is folded, so `prefix` must be given in lower case: a capital in it could never
// match.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

// An IPv4 address in host order is public unless it falls in one of these.
bool isPublicIPv4(uint32_t a) {
  struct Block {
    uint32_t base;
    int bits;
  };
  // Each base must have zeros below its prefix length, since it is compared with the masked
  // address; an entry with host bits set would match nothing.
  static constexpr Block kBlocked[] = {
      {0x00000000, 8},   // 0.0.0.0/8 "this network", unspecified
      {0x0A000000, 8},   // 10/8 private
      {0x64400000, 10},  // 100.64/10 carrier-grade NAT
      {0x7F000000, 8},   // 127/8 loopback
      {0xA9FE0000, 16},  // 169.254/16 link-local
      {0xAC100000, 12},  // 172.16/12 private
      {0xC0000000, 24},  // 192.0.0/24 protocol assignments
      {0xC0A80000, 16},  // 192.168/16 private
      {0xC6120000, 15},  // 198.18/15 benchmarking
      {0xE0000000, 4},   // 224/4 multicast
      {0xF0000000, 4},   // 240/4 reserved, broadcast
  };
  for (const Block& b : kBlocked) {
    const uint32_t mask = ~uint32_t{0} << (32 - b.bits);
    if ((a & mask) == b.base) return false;
  }
  return true;
}

bool isPublicIPv6(const in6_addr& addr) {
  const uint8_t* b = addr.s6_addr;
  static constexpr uint8_t kZero[16] = {};
  // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible) carry an IPv4 address.
  const bool mapped = std::memcmp(b, kZero, 10) == 0 && b[10] == 0xff && b[11] == 0xff;
  const bool compatible = std::memcmp(b, kZero, 12) == 0;
  if (mapped || compatible) {
    const uint32_t v4 = (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) |
                        uint32_t{b[15]};
    return isPublicIPv4(v4);  // also refuses :: and ::1 (0.0.0.0/8)
  }
  if (b[0] == 0xff) return false;                           // ff00::/8 multicast
  // A /10 fixes the first byte and the top two bits of the second, hence the 0xc0 mask: fe80 to
  // febf match here, fec0 to feff on the next line.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10 link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;  // fec0::/10 site-local
  // Masking off the lowest bit catches both fc and fd as first byte.
  if ((b[0] & 0xfe) == 0xfc) return false;                  // fc00::/7 unique local
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) {
    // 64:ff9b::/96 NAT64: the IPv4 address in the last four bytes.
    const uint32_t v4 = (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) |
                        uint32_t{b[15]};
    return isPublicIPv4(v4);
  }
  return true;
}

}  // namespace

// The comparison is exact, so "Filing.Created" is not an event.
bool IsWebhookEvent(std::string_view name) {
  return std::find(kWebhookEvents.begin(), kWebhookEvents.end(), name) != kWebhookEvents.end();
}

void SetWebhookPrivateAddressesAllowed(bool allowed) {
  private_allowed.store(allowed, std::memory_order_release);
}

bool WebhookPrivateAddressesAllowed() { return private_allowed.load(std::memory_order_acquire); }

// Works on the text alone, without the resolver. After the scheme, it cuts out the authority, then
// splits that into host and port; the path and query are only checked for length and forbidden
// bytes.
Result<WebhookTarget> ParseWebhookURL(std::string_view url) {
  if (url.empty()) return Error{"url: required"};
  if (url.size() > kMaxWebhookURLBytes) {
    return Error{"url: longer than " + std::to_string(kMaxWebhookURLBytes) + " bytes"};
  }
  // Read as unsigned, so that bytes of 0x80 and above do not turn negative and fall under the 0x20
  // test.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return Error{"url: must not contain spaces or control characters"};
  }
  std::string_view scheme;
  std::string_view default_port;
  if (startsWithNoCase(url, "https://")) {
    scheme = "https";
    default_port = "443";
  } else if (startsWithNoCase(url, "http://")) {
    scheme = "http";
    default_port = "80";
  } else {
    return Error{"url: must be an absolute http or https URL"};
  }
  std::string_view rest = url.substr(scheme.size() + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Looks at the authority only, so an '@' in the path or query is accepted.
  if (authority.find('@') != std::string_view::npos) {
    return Error{"url: must not contain credentials"};
  }
  // Some URL readers take a backslash as a slash or decode percent escapes in a host, and would
  // then see another host than the one returned here.
  if (authority.find('\\') != std::string_view::npos ||
      authority.find('%') != std::string_view::npos) {
    return Error{"url: invalid host"};
  }
  std::string_view host = authority;
  std::string_view port;
  // Brackets come first because an IPv6 address has colons of its own, which the split at the last
  // colon below would cut through.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error{"url: invalid host"};
    // In "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters "::1" and
    // `after` is ":8080".
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error{"url: invalid host"};
      port = after.substr(1);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) {
      return Error{"url: invalid host"};
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Error{"url: has no host"};
  // "example.com:" has an empty port but ends with a colon; it must enter this branch and fail
  // rather than get the default port.
  if (!port.empty() || authority.ends_with(':')) {
    auto n = ParseSignedInt(port);
    // ParseSignedInt accepts a sign, so "+80" has to be refused here. An empty port gives nullopt,
    // which stops the test before port.front() is reached.
    if (!n || *n < 1 || *n > 65535 || port.front() == '-' || port.front() == '+') {
      return Error{"url: invalid port"};
    }
    // Printing the number again drops leading zeros: "0443" becomes "443".
    WebhookTarget t{std::string(scheme), std::string(host), std::to_string(*n)};
    std::transform(t.Host.begin(), t.Host.end(), t.Host.begin(), lower);
    return t;
  }
  WebhookTarget t{std::string(scheme), std::string(host), std::string(default_port)};
  std::transform(t.Host.begin(), t.Host.end(), t.Host.begin(), lower);
  return t;
}

// Copies the address into a variable of its real type instead of casting the pointer; the caller's
// storage must hold the full structure for its family. Null and other families count as not
// public.
bool IsPublicAddress(const sockaddr* address) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    return isPublicIPv4(ntohl(v4.sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    return isPublicIPv6(v6.sin6_addr);
  }
  return false;
}

std::string AddressText(const sockaddr* address) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (address == nullptr) return "";
  if (address->sa_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    if (inet_ntop(AF_INET, &v4.sin_addr, buf, sizeof buf) == nullptr) return "";
  } else if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    if (inet_ntop(AF_INET6, &v6.sin6_addr, buf, sizeof buf) == nullptr) return "";
  } else {
    return "";
  }
  return buf;
}

Result<> CheckWebhookURL(std::string_view url) {
  auto target = ParseWebhookURL(url);
  if (!target.ok()) return target.error();
  addrinfo hints{};
  // Asks for IPv4 and IPv6 alike, so that addresses of both families are judged below.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(target->Host.c_str(), target->Port.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) return Error{"url: host does not resolve"};
  // Frees the list on every return from here on; `found` stays usable for the loop while `held`
  // lives.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> held(found, &freeaddrinfo);
  // With private addresses allowed, the URL must still parse and its host resolve.
  if (WebhookPrivateAddressesAllowed()) return Ok();
  // One address that is not public refuses the URL, even when the others are public.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (!IsPublicAddress(a->ai_addr)) {
      return Error{"url: host resolves to a private or local address (" + AddressText(a->ai_addr) +
                   ")"};
    }
  }
  return Ok();
}

}  // namespace halvorin::api
