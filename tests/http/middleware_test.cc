/*
 * Drives the CORS, Recover and AccessLog stages through a Router with in-memory requests and
 * compares status, body, headers and log lines. Stages run in the order they are added with Use
 * and hand on through Next, so a stage's position decides what it sees. Log lines go to an
 * in-memory sink and are checked by field or fragment, since time and latency change from run to
 * run.
 */
#include "http/middleware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/http_test_util.h"
#include "http/router.h"

namespace halvorin::http {
namespace {

using testing::HasShape;
using testing::MakeRequest;

// Headers of a response as one "Name: value" list, in order.
std::vector<std::string> HeaderLines(const Response& res) {
  std::vector<std::string> out;
  for (const auto& [k, v] : res.headers) out.push_back(k + ": " + v);
  return out;
}

// CORS comes first and a counting stage second, so reached_ tells how many requests CORS let
// through. GoogleTest builds a new fixture for each test, so the count starts at 0.
class CORSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Use(CORS());
    router_.Use([this](Context& c) {
      ++reached_;
      return c.Next();
    });
    router_.Get("/x", [](Context& c) { return c.JSON(200, "{}"); });
    router_.Add("OPTIONS", "/x", [](Context& c) {
      c.Status(200);
      return Ok();
    });
  }
  Router router_;
  int reached_ = 0;
};

TEST_F(CORSTest, WithoutOriginNothingIsAdded) {
  Response res = router_.Handle(MakeRequest("GET", "/x"));
  EXPECT_EQ(reached_, 1);
  // Comparing the whole list also catches an unwanted CORS or Vary header, which a lookup of
  // single headers would miss.
  EXPECT_EQ(HeaderLines(res), (std::vector<std::string>{"Content-Type: application/json"}));
}

TEST_F(CORSTest, SimpleRequestGetsAnyOrigin) {
  Response res = router_.Handle(MakeRequest(
      "GET", "/x",
      {{"Origin", "https://a.example"}, {"Access-Control-Request-Headers", "X-Api-Key"}}));
  EXPECT_EQ(reached_, 1);
  // The requested X-Api-Key is echoed even though this is no preflight. The allowed origin is *
  // rather than the caller's, and no Vary is expected.
  EXPECT_EQ(HeaderLines(res), (std::vector<std::string>{
                                  "Access-Control-Allow-Origin: *",
                                  "Access-Control-Allow-Headers: X-Api-Key",
                                  "Access-Control-Expose-Headers: X-Plan, X-Ratelimit-Limit, "
                                  "X-Ratelimit-Remaining, X-Ratelimit-Reset, Retry-After",
                                  "Content-Type: application/json",
                              }));
}

// Without Access-Control-Request-Method an OPTIONS request is no preflight, so the /x handler
// answers it and no Access-Control header is expected.
TEST_F(CORSTest, OptionsWithoutRequestMethodAddsVaryAndPassesOn) {
  Response res = router_.Handle(MakeRequest("OPTIONS", "/x", {{"Origin", "https://a.example"}}));
  EXPECT_EQ(reached_, 1);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(HeaderLines(res), (std::vector<std::string>{
                                  "Vary: Origin",
                                  "Content-Type: text/plain; charset=utf-8",
                              }));
}

TEST_F(CORSTest, PreflightIsAnsweredHere) {
  // Any path, routed or not: the preflight never reaches later stages.
  for (std::string target : {"/x", "/nowhere"}) {
    Response res = router_.Handle(
        MakeRequest("OPTIONS", target,
                    {{"Origin", "https://a.example"},
                     {"Access-Control-Request-Method", "POST"},
                     {"Access-Control-Request-Headers", "X-Api-Key, Content-Type"}}));
    EXPECT_EQ(res.status, 204) << target;
    EXPECT_EQ(res.body, "") << target;
    EXPECT_EQ(HeaderLines(res),
              (std::vector<std::string>{
                  "Vary: Access-Control-Request-Method, Access-Control-Request-Headers, Origin",
                  "Access-Control-Allow-Origin: *",
                  "Access-Control-Allow-Methods: GET,HEAD,POST,DELETE",
                  "Access-Control-Allow-Headers: X-Api-Key, Content-Type",
              }))
        << target;
  }
  EXPECT_EQ(reached_, 0);
}

// Needs its own router because Vary must be set by a stage that runs before CORS. Of the three
// names a preflight adds, Origin is already present, so only the other two are appended. The
// request names no headers, so no Access-Control-Allow-Headers is expected.
TEST(CORSVaryTest, PreflightAppendsToExistingVaryWithoutRepeats) {
  Router r;
  r.Use([](Context& c) {
    c.SetHeader("Vary", "Accept-Encoding, Origin");
    return c.Next();
  });
  r.Use(CORS());
  Response res = r.Handle(
      MakeRequest("OPTIONS", "/x",
                  {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "GET"}}));
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(HeaderLines(res), (std::vector<std::string>{
                                  "Vary: Accept-Encoding, Origin, Access-Control-Request-Method, "
                                  "Access-Control-Request-Headers",
                                  "Access-Control-Allow-Origin: *",
                                  "Access-Control-Allow-Methods: GET,HEAD,POST,DELETE",
                              }));
}

// Collects access-log lines.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  // The returned function keeps a pointer to this object, so a LogLines must outlive the AccessLog
  // using it; the tests declare it first, which makes it the last destroyed.
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
};

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t bar = line.find(" | ", start);
    // At the last field bar is npos, and substr clips the oversized length to the end of the line.
    // For "a | b", bar is 1 and the next start is 4, giving a and b.
    out.push_back(line.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 3;
  }
  return out;
}

size_t CodePoints(std::string_view text) {
  size_t n = 0;
  // Counts every byte except UTF-8 continuation bytes, which have the form 10xxxxxx. µs is the
  // bytes C2 B5 73 and counts as 2.
  for (char ch : text) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

TEST(AccessLogTest, WritesOneLinePerRequestWithoutColour) {
  LogLines got;
  AccessLog log({.sink = got.Sink(), .color = false});
  Router r;
  r.Use(Recover());
  r.Use(log.Stage());
  r.Get("/ok", [](Context& c) { return c.JSON(200, "{}"); });
  r.Post("/fail", [](Context&) { return Error{"encode: broken", 0, 0}; });

  Response ok = r.Handle(MakeRequest("GET", "/ok?limit=5"));
  Response missing = r.Handle(MakeRequest("GET", "/Missing/?x=1"));
  Response failed = r.Handle(MakeRequest("POST", "/fail"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "encode: broken");

  ASSERT_EQ(got.lines.size(), 3u);
  const struct {
    std::string status, method, path, error;
  } want[] = {
      {"200", "GET", "/ok", "-"},
      {"404", "GET", "/Missing/", "Cannot GET /Missing/"},
      {"500", "POST", "/fail", "encode: broken"},
  };
  for (size_t i = 0; i < 3; ++i) {
    const std::string& line = got.lines[i];
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n') << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    auto fields = SplitFields(line.substr(0, line.size() - 1));
    ASSERT_EQ(fields.size(), 7u) << line;
    EXPECT_TRUE(HasShape(fields[0], "##:##:##")) << line;
    EXPECT_EQ(fields[1], want[i].status) << line;
    // The width is measured in code points, because a latency in µs fills 13 columns with 14
    // bytes.
    EXPECT_EQ(CodePoints(fields[2]), 13u) << line;
    std::string_view latency = fields[2];
    // For a field of only spaces the search gives npos; min turns that into the field's length,
    // since remove_prefix past the end is undefined. With 12.5µs left over, unit is 4 and the
    // suffix µs.
    latency.remove_prefix(std::min(latency.find_first_not_of(' '), latency.size()));
    size_t unit = latency.find_first_not_of("0123456789.");
    ASSERT_NE(unit, 0u) << line;
    ASSERT_NE(unit, std::string_view::npos) << line;
    std::string_view suffix = latency.substr(unit);
    EXPECT_TRUE(suffix == "ns" || suffix == "µs" || suffix == "ms" || suffix == "s") << line;
    EXPECT_EQ(fields[3], "10.1.2.3") << line;
    EXPECT_EQ(fields[4], want[i].method) << line;
    EXPECT_EQ(fields[5], want[i].path) << line;
    EXPECT_EQ(fields[6], want[i].error) << line;
  }
}

TEST(AccessLogTest, ColoursStatusMethodAndError) {
  LogLines got;
  AccessLog log({.sink = got.Sink(), .color = true});
  Router r;
  r.Use(log.Stage());
  r.Get("/ok", [](Context& c) { return c.JSON(200, "{}"); });
  r.Handle(MakeRequest("GET", "/ok"));
  r.Handle(MakeRequest("DELETE", "/gone"));
  ASSERT_EQ(got.lines.size(), 2u);
  EXPECT_NE(got.lines[0].find(" | \x1b[92m200\x1b[0m | "), std::string::npos) << got.lines[0];
  // The dash that stands for no error is expected uncoloured, unlike the error text in the second
  // line.
  EXPECT_NE(got.lines[0].find(" | \x1b[96mGET\x1b[0m | /ok | -\n"), std::string::npos)
      << got.lines[0];
  EXPECT_NE(got.lines[1].find(" | \x1b[93m404\x1b[0m | "), std::string::npos) << got.lines[1];
  EXPECT_NE(
      got.lines[1].find(" | \x1b[91mDELETE\x1b[0m | /gone | \x1b[91mCannot DELETE /gone\x1b[0m\n"),
      std::string::npos)
      << got.lines[1];
}

TEST(AccessLogTest, NoLineWhenTheChainThrows) {
  LogLines got;
  AccessLog log({.sink = got.Sink(), .color = false});
  Router r;
  // Recover sits outside the log stage, so the exception leaves that stage first and only then
  // becomes a 500 whose body is the exception's text.
  r.Use(Recover());
  r.Use(log.Stage());
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void.
  r.Get("/boom", [](Context&) -> Result<> { throw std::runtime_error("boom"); });
  Response res = r.Handle(MakeRequest("GET", "/boom"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "boom");
  EXPECT_TRUE(got.lines.empty());
}

}  // namespace
}  // namespace halvorin::http
