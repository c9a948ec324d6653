// Compression and validators: the stages as a caller sees them.
#include "http/representation.h"

#include <gtest/gtest.h>

#include <string>

#include "http/http_test_util.h"
#include "http/router.h"
#include "support/gunzip.h"

namespace halvorin::http {
namespace {

using halvorin::testing::Gunzip;
using testing::MakeRequest;

// Finds the first header whose name matches without regard to ASCII case and returns its value. An
// absent header gives an empty string, so a check against "" passes both for no header and for an
// empty one. The length comparison has to come first: std::equal reads as many characters from
// name as k holds.
std::string header(const Response& res, std::string_view name) {
  for (const auto& [k, v] : res.headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return v;
    }
  }
  return {};
}

// A body of `n` bytes that compresses well but not to nothing.
std::string textOf(size_t n) {
  // Records are appended until there are at least n bytes and the text is then cut to exactly n,
  // so it may end inside a record: textOf(30) builds two records of 21 bytes and keeps 30 of the
  // 42. The text depends on n alone, so tests can build it again to compare.
  std::string out;
  for (size_t i = 0; out.size() < n; ++i)
    out += "{\"id\":" + std::to_string(i) + ",\"rate\":0.04},";
  out.resize(n);
  return out;
}

// The stages are added before the routes because a stage runs only for routes registered after it.
// Validators comes first and so wraps Compression: its part after Next sees the answer that
// Compression has already handled.
void routes(Router& r) {
  r.Use(Validators());
  r.Use(Compression());
  r.Get("/size/:n",
        [](Context& c) { return c.JSON(200, textOf(std::stoul(std::string(c.Param("n"))))); });
  // The body is built once, on the first request, and the same immutable object is handed to each
  // later one.
  r.Get("/kept", [](Context& c) {
    static const auto body = std::make_shared<const SharedBody>(textOf(5000));
    return SendShared(c, 200, "application/json", body);
  });
  r.Get("/missing", [](Context& c) { return c.JSON(404, textOf(3000)); });
  r.Post("/post", [](Context& c) { return c.JSON(200, textOf(3000)); });
  r.Get("/stream", [](Context& c) {
    return c.Stream(200, "application/x-ndjson", [](BodyWriter& w) -> Result<> {
      (void)w.Write(textOf(100000));
      return Ok();
    });
  });
}

TEST(RepresentationTest, AcceptEncodingReading) {
  // Coding names match whole and without regard to case, so "gzipped" does not count. A zero
  // weight refuses gzip however it is spelled, and "*" accepts it where no entry names it.
  const struct {
    std::string_view value;
    bool gzip;
  } cases[] = {
      {"gzip", true},
      {"deflate, gzip;q=0.5", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"*", true},
      {"br;q=1, *;q=0.1", true},
      {"", false},
      {"identity", false},
      {"gzip;q=0", false},
      {"gzip;q=0.0", false},
      {"deflate, br", false},
      {"gzipped", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.value), c.gzip) << '"' << c.value << '"';
}

TEST(RepresentationTest, AnswersOverOneKilobyteAreGzippedWhenAccepted) {
  Router r;
  routes(r);
  // The threshold is strict: 1024 bytes stay plain and get no Vary, 1025 bytes are compressed.
  const struct {
    std::string target;
    std::string accept;
    bool gzipped;
    bool vary;
  } cases[] = {
      {"/size/1024", "gzip", false, false},  // not over the threshold
      {"/size/1025", "gzip", true, true},       {"/size/50000", "gzip, deflate", true, true},
      {"/size/50000", "", false, true},  // the answer varies with the header all the same
      {"/size/50000", "gzip;q=0", false, true}, {"/kept", "gzip", true, true},
      {"/missing", "gzip", true, true},  // errors too
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty accept leaves the header out altogether instead of sending it with an empty value.
    if (!c.accept.empty()) headers.emplace_back("Accept-Encoding", c.accept);
    Response res = r.Handle(MakeRequest("GET", c.target, headers));
    // The same target without Accept-Encoding gives the plain bytes that the unpacked body must
    // equal.
    Response plain = r.Handle(MakeRequest("GET", c.target));
    EXPECT_EQ(header(res, "Content-Encoding"), c.gzipped ? "gzip" : "") << c.target << c.accept;
    EXPECT_EQ(header(res, "Vary"), c.vary ? "Accept-Encoding" : "") << c.target << c.accept;
    if (c.gzipped) {
      auto body = Gunzip(res.body);
      ASSERT_TRUE(body) << c.target;
      EXPECT_EQ(*body, plain.body) << c.target;
      EXPECT_LT(res.body.size(), plain.body.size() / 2) << c.target;
    } else {
      EXPECT_EQ(res.body, plain.body) << c.target;
    }
  }
}

TEST(RepresentationTest, StreamsAreGzippedAsTheyGo) {
  Router r;
  routes(r);
  Response res = r.Handle(MakeRequest("GET", "/stream", {{"Accept-Encoding", "gzip"}}));
  // For a stream the bytes appear only when res.stream is called with a writer, so the test has to
  // drive it itself.
  ASSERT_TRUE(res.stream);
  EXPECT_EQ(header(res, "Content-Encoding"), "gzip");
  EXPECT_EQ(header(res, "ETag"), "");  // no validator given for its bytes
  // Gathers the compressed pieces in memory. Replace and DropHeader return false, as this writer
  // supports neither.
  struct Collect : BodyWriter {
    std::string bytes;
    bool Write(std::string_view b) override {
      bytes += b;
      return true;
    }
    bool Replace(int, std::string_view, std::string) override { return false; }
    bool DropHeader(std::string_view) override { return false; }
  } out;
  ASSERT_TRUE(res.stream(out).ok());
  auto body = Gunzip(out.bytes);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, textOf(100000));

  // A writer that refuses stops the compression at once.
  struct Refuse : BodyWriter {
    int calls = 0;
    bool Write(std::string_view) override {
      ++calls;
      return false;
    }
    bool Replace(int, std::string_view, std::string) override { return false; }
    bool DropHeader(std::string_view) override { return false; }
  } refuse;
  GzipWriter gz(refuse);
  std::string noise;
  // Close to a megabyte of scattered digits, which compress poorly, so there is plenty of output
  // to push. The product peaks at 199999 * 7919 = 1583792081, which still fits a 32-bit int.
  for (int i = 0; i < 200000; ++i) noise += std::to_string(i * 7919 % 100003);
  // If Write already fails, && skips Finish; a failure reported by either one satisfies the check.
  EXPECT_FALSE(gz.Write(noise) && gz.Finish());
  EXPECT_EQ(refuse.calls, 1);
}

TEST(RepresentationTest, ETagsAndNotModified) {
  Router r;
  routes(r);
  Response first = r.Handle(MakeRequest("GET", "/size/3000"));
  std::string etag = header(first, "ETag");
  // More than two characters means that something stands between the quotes.
  ASSERT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
  EXPECT_EQ(header(r.Handle(MakeRequest("GET", "/size/3000")), "ETag"), etag);  // stable
  EXPECT_NE(header(r.Handle(MakeRequest("GET", "/size/3001")), "ETag"), etag);

  // The gzip form is another representation with a tag of its own.
  Response gz = r.Handle(MakeRequest("GET", "/kept", {{"Accept-Encoding", "gzip"}}));
  Response raw = r.Handle(MakeRequest("GET", "/kept"));
  EXPECT_NE(header(gz, "ETag"), header(raw, "ETag"));
  EXPECT_FALSE(header(raw, "ETag").empty());

  // A matching tag gives 304 only on a successful GET or HEAD: "*" leaves the 404 and the POST as
  // they are. The gzip tag matches only while gzip is also asked for, since the plain form carries
  // another tag.
  const struct {
    std::string name, method, target, if_none_match;
    std::vector<std::pair<std::string, std::string>> more;
    int status;
  } cases[] = {
      {"match", "GET", "/size/3000", etag, {}, 304},
      {"one of a list", "GET", "/size/3000", "\"x\", " + etag, {}, 304},
      {"weak form", "GET", "/size/3000", "W/" + etag, {}, 304},
      {"star", "GET", "/size/3000", "*", {}, 304},
      {"head", "HEAD", "/size/3000", etag, {}, 304},
      {"other tag", "GET", "/size/3000", "\"nope\"", {}, 200},
      {"changed body", "GET", "/size/3001", etag, {}, 200},
      {"gzip tag", "GET", "/kept", header(gz, "ETag"), {{"Accept-Encoding", "gzip"}}, 304},
      {"gzip tag, plain asked", "GET", "/kept", header(gz, "ETag"), {}, 200},
      {"error answer", "GET", "/missing", "*", {}, 404},
      {"post", "POST", "/post", "*", {}, 200},
  };
  for (const auto& c : cases) {
    // A copy, because the table is const and each request needs its own If-None-Match added.
    auto headers = c.more;
    headers.emplace_back("If-None-Match", c.if_none_match);
    Response res = r.Handle(MakeRequest(c.method, c.target, headers));
    EXPECT_EQ(res.status, c.status) << c.name;
    // A 304 drops the body and its Content-Type but still names the current tag.
    if (c.status == 304) {
      EXPECT_TRUE(res.body.empty()) << c.name;
      EXPECT_EQ(header(res, "Content-Type"), "") << c.name;
      EXPECT_FALSE(header(res, "ETag").empty()) << c.name;
    }
    if (c.name == "post" || c.name == "error answer") {
      EXPECT_EQ(header(res, "ETag"), "") << c.name;
    }
  }
}

}  // namespace
}  // namespace halvorin::http
