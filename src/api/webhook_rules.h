// Webhook rules shared by the subscription routes and the dispatcher: the
// event names and which URLs and addresses a delivery may go to.
#pragma once

#include <sys/socket.h>

#include <array>
#include <string>
#include <string_view>

#include "base/result.h"

namespace halvorin::api {

// The events a subscription may ask for.
inline constexpr std::array<std::string_view, 2> kWebhookEvents = {"filing.created",
                                                                   "market.updated"};
bool IsWebhookEvent(std::string_view name);

// Longest URL a subscription may name.
inline constexpr size_t kMaxWebhookURLBytes = 2048;

// Whether loopback, private, link-local and unspecified addresses may be
// delivered to (WEBHOOK_ALLOW_PRIVATE=1: tests, private deployments). Off by
// default; set once at start-up; thread-safe.
void SetWebhookPrivateAddressesAllowed(bool allowed);
bool WebhookPrivateAddressesAllowed();

// The parts of a subscription URL that decide where it connects.
struct WebhookTarget {
  std::string Scheme;  // "http" or "https", lower case
  std::string Host;    // a name, an IPv4 address or an IPv6 address without brackets
  std::string Port;    // digits; the scheme's default when the URL has none
};

// Reads an absolute http or https URL with a host, no credentials, no spaces
// or control characters and at most kMaxWebhookURLBytes. Errors say what is
// wrong: "url: ...".
Result<WebhookTarget> ParseWebhookURL(std::string_view url);

// True for a public unicast address: not loopback, private (RFC 1918, unique
// local, carrier-grade NAT), link-local, unspecified, multicast, broadcast or
// reserved. IPv4-mapped IPv6 addresses are judged as their IPv4 address.
bool IsPublicAddress(const sockaddr* address);

// ParseWebhookURL, then resolves the host: every address must be public
// unless private ones are allowed. Errors: "url: ..." (does not resolve,
// resolves to a private address). Blocks for the resolver.
Result<> CheckWebhookURL(std::string_view url);

// "203.0.113.5" or "2001:db8::1" for an IPv4 or IPv6 address, "" otherwise.
std::string AddressText(const sockaddr* address);

}  // namespace halvorin::api
