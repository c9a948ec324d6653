// The response head as written to the wire: header names in canonical form,
// values without line breaks, and the headers the server owns written once.
#include "http/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace halvorin::http {
namespace {

TEST(WireTest, HeadersAreCanonicalAndCannotBreakTheHead) {
  Response res;
  res.status = 201;
  res.headers = {{"x-ratelimit-remaining", "7"},
                 {"X-PLAN", "gold"},
                 {"Location", "/a\r\nSet-Cookie: x=1\n"},
                 {"content-length", "999"},
                 {"Date", "yesterday"},
                 {"X-Empty", ""}};
  res.body = "hello";
  std::string head;
  EXPECT_TRUE(AppendResponseHead(head, res, true, false));
  const std::string start =
      "HTTP/1.1 201 Created\r\n"
      "X-Ratelimit-Remaining: 7\r\n"
      "X-Plan: gold\r\n"
      "Location: /a  Set-Cookie: x=1 \r\n"
      "X-Empty: \r\n"
      "Content-Length: 5\r\n"
      "Date: ";
  EXPECT_EQ(head.substr(0, start.size()), start);
  EXPECT_TRUE(head.ends_with(" GMT\r\n\r\n")) << head;
  EXPECT_EQ(head.find("yesterday"), std::string::npos);
  EXPECT_EQ(head.find("999"), std::string::npos);
}

}  // namespace
}  // namespace halvorin::http
