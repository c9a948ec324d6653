// Which addresses and URLs a webhook may be delivered to.
#include "api/webhook_rules.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace halvorin::api {
namespace {

bool publicText(const std::string& text) {
  sockaddr_storage storage{};
  if (text.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr), 1) << text;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &v4->sin_addr), 1) << text;
  }
  return IsPublicAddress(reinterpret_cast<const sockaddr*>(&storage));
}

TEST(WebhookRulesTest, OnlyPublicUnicastAddressesArePublic) {
  const struct {
    const char* address;
    bool want;
  } cases[] = {
      {"8.8.8.8", true},
      {"203.0.113.9", true},
      {"172.32.0.1", true},
      {"100.128.0.1", true},
      {"2001:4860::8888", true},
      {"::ffff:8.8.8.8", true},
      {"0.0.0.0", false},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"10.0.0.1", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"169.254.169.254", false},
      {"100.64.0.1", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"::", false},
      {"::1", false},
      {"fe80::1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"ff02::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.1.2.3", false},
      {"64:ff9b::7f00:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(publicText(c.address), c.want) << c.address;
}

// Accepted URLs come back with scheme and host in lower case, an IPv6 host without its brackets,
// and the port as text, filled in from the scheme when the URL names none.
TEST(WebhookRulesTest, URLsAreReadForSchemeHostAndPort) {
  const struct {
    const char* url;
    const char* scheme;  // nullptr: refused
    const char* host;
    const char* port;
  } cases[] = {
      {"https://Example.ORG/hook?x=1", "https", "example.org", "443"},
      {"HTTP://example.org:8080", "http", "example.org", "8080"},
      {"http://[2001:db8::1]:81/h", "http", "2001:db8::1", "81"},
      {"http://example.org:0/", nullptr, nullptr, nullptr},
      {"http://example.org:65536/", nullptr, nullptr, nullptr},
      {"http://example.org:+80/", nullptr, nullptr, nullptr},
      {"http://example.org:/", nullptr, nullptr, nullptr},
      {"http://a@example.org/", nullptr, nullptr, nullptr},
      {"http://example.org\\@127.0.0.1/", nullptr, nullptr, nullptr},
      {"http://exa mple.org/", nullptr, nullptr, nullptr},
      {"http:///path", nullptr, nullptr, nullptr},
      {"http://[::1/", nullptr, nullptr, nullptr},
      {"file:///etc/passwd", nullptr, nullptr, nullptr},
      {"gopher://example.org/", nullptr, nullptr, nullptr},
      {"//example.org/", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto t = ParseWebhookURL(c.url);
    if (c.scheme == nullptr) {
      EXPECT_FALSE(t.ok()) << c.url;
      // A refused URL has no value to read, so the field checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(t.ok()) << c.url << ": " << t.error().message;
    EXPECT_EQ(t->Scheme, c.scheme) << c.url;
    EXPECT_EQ(t->Host, c.host) << c.url;
    EXPECT_EQ(t->Port, c.port) << c.url;
  }
  // The part before the padding is 20 bytes long, so the URL is 20 bytes over the limit. It is
  // well formed otherwise, which leaves its length as the reason for refusal.
  EXPECT_FALSE(
      ParseWebhookURL("https://example.org/" + std::string(kMaxWebhookURLBytes, 'a')).ok());
}

}  // namespace
}  // namespace halvorin::api
