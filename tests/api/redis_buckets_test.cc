#include "api/redis_buckets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace halvorin::api {
namespace {

TEST(RedisBucketsTest, ParsesRedisURLs) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* password;
    int db;
  };
  const Case cases[] = {
      {"redis://127.0.0.1:6380/2", true, "127.0.0.1", 6380, "", 2},
      {"redis://:s3cret@10.0.0.5:7000/0", true, "10.0.0.5", 7000, "s3cret", 0},
      {"redis://user:pw@cache", true, "cache", 6379, "pw", 0},
      {"redis://localhost/", true, "localhost", 6379, "", 0},
      {"redis://h:0", false, "", 0, "", 0},
      {"redis://h:99999", false, "", 0, "", 0},
      {"redis://h:12x", false, "", 0, "", 0},
      {"redis://h/db", false, "", 0, "", 0},
      {"http://h:6379", false, "", 0, "", 0},
      {"", false, "", 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto o = RedisBucketStore::ParseURL(c.url);
    ASSERT_EQ(o.has_value(), c.ok);
    if (!o) continue;
    EXPECT_EQ(o->host, c.host);
    EXPECT_EQ(o->port, c.port);
    EXPECT_EQ(o->password, c.password);
    EXPECT_EQ(o->db, c.db);
  }
}

// Nothing listens on the port: every node limits alone at its share of the
// rate, refusing past it, and never fails a request.
TEST(RedisBucketsTest, UnreachableRedisLimitsAtTheNodesShare) {
  RedisBucketStore::Options o;
  o.port = 1;  // refused at once
  o.nodes = 3;
  RedisBucketStore store(o);
  EXPECT_FALSE(store.Shared());
  const auto now = std::chrono::steady_clock::now();
  int admitted = 0;
  for (int i = 0; i < 20; ++i) admitted += store.Charge("key:a", 30, now).admitted ? 1 : 0;
  EXPECT_EQ(admitted, 10);
  // A share never falls below one request, and a zero rate still refuses all.
  EXPECT_TRUE(store.Charge("key:b", 2, now).admitted);
  EXPECT_FALSE(store.Charge("key:b", 2, now).admitted);
  EXPECT_FALSE(store.Charge("key:c", 0, now).admitted);
}

}  // namespace
}  // namespace halvorin::api
