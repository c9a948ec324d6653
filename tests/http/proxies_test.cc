// Trusted proxies: parsing the list, matching addresses and ranges, and the
// caller's address a request from a proxy resolves to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/context.h"
#include "http/router.h"
#include "http_test_util.h"

namespace halvorin::http {
namespace {

using testing::MakeRequest;

TEST(TrustedProxiesTest, ParseKeepsAddressesAndRangesAndListsTheRest) {
  std::vector<std::string> rejected;
  auto proxies = TrustedProxies::Parse(
      " 10.0.0.1, 192.168.0.0/16,,::1, 2001:db8::/32, nginx, 10.0.0.0/33, 1.2.3.4/x, fe80::/129",
      &rejected);
  EXPECT_EQ(rejected,
            (std::vector<std::string>{"nginx", "10.0.0.0/33", "1.2.3.4/x", "fe80::/129"}));
  struct Case {
    const char* address;
    bool trusted;
  };
  for (const Case& c : {
           Case{"10.0.0.1", true},
           Case{"10.0.0.2", false},
           Case{"192.168.0.1", true},
           Case{"192.168.255.254", true},
           Case{"192.169.0.1", false},
           Case{"::1", true},
           Case{"::2", false},
           Case{"2001:db8:1::5", true},
           Case{"2001:db9::5", false},
           Case{"::ffff:10.0.0.1", true},  // the IPv4-mapped form of a listed address
           Case{"not an address", false},
           Case{"", false},
       }) {
    EXPECT_EQ(proxies.Contains(c.address), c.trusted) << c.address;
  }
  EXPECT_TRUE(TrustedProxies::Parse("").Empty());
  EXPECT_TRUE(TrustedProxies::Parse("0.0.0.0/0").Contains("8.8.8.8"));
  EXPECT_FALSE(TrustedProxies::Parse("0.0.0.0/0").Contains("2001:db8::1"));
}

TEST(TrustedProxiesTest, ClientAddressIsTheLastUntrustedHop) {
  auto proxies = TrustedProxies::Parse("10.0.0.0/8");
  struct Case {
    const char* peer;
    const char* forwarded;
    const char* client;
  };
  for (const Case& c : {
           Case{"10.0.0.1", "203.0.113.7", "203.0.113.7"},
           // A caller's own entry on the left is not believed.
           Case{"10.0.0.1", "1.1.1.1, 203.0.113.7", "203.0.113.7"},
           Case{"10.0.0.1", "1.1.1.1, 203.0.113.7, 10.0.0.9", "203.0.113.7"},
           // Every hop trusted: the leftmost.
           Case{"10.0.0.1", "10.0.0.3, 10.0.0.2", "10.0.0.3"},
           // Ports and brackets are dropped.
           Case{"10.0.0.1", "203.0.113.7:5123", "203.0.113.7"},
           Case{"10.0.0.1", "[2001:db8::7]:443", "2001:db8::7"},
           Case{"10.0.0.1", "2001:db8::7", "2001:db8::7"},
           // Nothing usable: the peer, or the last trusted hop before the junk.
           Case{"10.0.0.1", "", "10.0.0.1"},
           Case{"10.0.0.1", "junk", "10.0.0.1"},
           Case{"10.0.0.1", "junk, 10.0.0.2", "10.0.0.2"},
           // A peer outside the list: its header is ignored.
           Case{"198.51.100.1", "203.0.113.7", "198.51.100.1"},
       }) {
    EXPECT_EQ(proxies.ClientAddress(c.peer, c.forwarded), c.client)
        << c.peer << " / " << c.forwarded;
  }
}

TEST(TrustedProxiesTest, ContextReadsEveryForwardedLine) {
  Router router;
  std::string seen;
  router.Get("/x", [&seen](Context& c) {
    seen = c.ClientIP();
    return c.JSON(200, "{}");
  });
  auto request = [](std::vector<std::pair<std::string, std::string>> headers) {
    return MakeRequest("GET", "/x", std::move(headers));  // from 10.1.2.3
  };

  // No list: the peer, whatever the header says.
  router.Handle(request({{"X-Forwarded-For", "203.0.113.7"}}));
  EXPECT_EQ(seen, "10.1.2.3");

  router.SetTrustedProxies(TrustedProxies::Parse("10.1.2.3, 10.9.9.9"));
  router.Handle(request({{"x-forwarded-for", "198.51.100.2"}, {"X-Forwarded-For", "10.9.9.9"}}));
  EXPECT_EQ(seen, "198.51.100.2");
  router.Handle(request({}));
  EXPECT_EQ(seen, "10.1.2.3");
}

}  // namespace
}  // namespace halvorin::http
