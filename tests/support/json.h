// JSON helpers for tests that read answers.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace halvorin::testing {

// The JSON value of `body`; a failed expectation (and null) when it is not JSON.
inline boost::json::value ParseJSON(const std::string& body) {
  boost::system::error_code ec;
  auto value = boost::json::parse(body, ec);
  EXPECT_FALSE(ec) << body;
  return value;
}

// The member names of an object in document order; none for any other value.
inline std::vector<std::string> KeysOf(const boost::json::value& v) {
  std::vector<std::string> keys;
  if (v.is_object()) {
    for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  }
  return keys;
}

// Checks a paged list's envelope: data, limit, offset and total, in that order,
// with these numbers; `context` names the request in failures.
inline void ExpectPageEnvelope(const boost::json::value& body, int64_t limit, int64_t offset,
                               int64_t total, const std::string& context) {
  ASSERT_EQ(KeysOf(body), (std::vector<std::string>{"data", "limit", "offset", "total"}))
      << context;
  EXPECT_EQ(body.at("limit").as_int64(), limit) << context;
  EXPECT_EQ(body.at("offset").as_int64(), offset) << context;
  EXPECT_EQ(body.at("total").as_int64(), total) << context;
}

}  // namespace halvorin::testing
