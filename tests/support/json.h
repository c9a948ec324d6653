// JSON helpers for tests that read answers.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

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

}  // namespace halvorin::testing
