// Outbound client against local fake servers: settings sent, redirects, limits, errors.
#include "ingest/http_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/fake_upstream.h"

namespace halvorin::ingest {
namespace {

using halvorin::testing::FakeReply;
using halvorin::testing::FakeRequest;
using halvorin::testing::FakeUpstream;

// Restores the default limits after tests that shorten them.
class HTTPClientTest : public ::testing::Test {
 protected:
  // The limits are shared state outside the fixture, so a shortened deadline left in place would
  // carry over into whichever test runs next.
  void TearDown() override { SetTransferLimits(TransferLimits{}); }
  // GoogleTest builds a new fixture for each test, so routes and recorded requests start out
  // empty.
  FakeUpstream fake_;
};

// An HTTP error status is not a failed call: ok() says only that a reply arrived, and callers must
// look at status themselves.
TEST_F(HTTPClientTest, ReturnsAnyStatusWithWholeBodyAndNamesTheService) {
  fake_.Route("/down", 503, "{\"error\":\"maintenance\"}");
  auto response = HTTPGet(fake_.BaseURL() + "/down?x=1&d=05/03/2024");
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(response->body, "{\"error\":\"maintenance\"}");

  auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/down?x=1&d=05/03/2024");  // slashes go out verbatim
  EXPECT_EQ(requests[0].Header("User-Agent"), "Halvorin/0.3");
}

// The Location values here are relative, so the client has to resolve them against the URL it just
// asked for.
TEST_F(HTTPClientTest, FollowsRedirectsUpToTheLimit) {
  fake_.Handle("/old", [](const FakeRequest&) {
    FakeReply reply;
    reply.status = 302;
    reply.body = "moved";
    reply.headers = {{"Location", "/new"}};
    return reply;
  });
  fake_.Route("/new", 200, "here");
  auto response = HTTPGet(fake_.BaseURL() + "/old");
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "here");  // the redirect's own body is not kept
  EXPECT_EQ(fake_.Targets(), (std::vector<std::string>{"/old", "/new"}));

  // Redirects to itself, so each hop yields another redirect until the client's limit ends the
  // chain with an error instead of a last 301 reply.
  fake_.Handle("/loop", [](const FakeRequest&) {
    FakeReply reply;
    reply.status = 301;
    reply.headers = {{"Location", "/loop"}};
    return reply;
  });
  auto looping = HTTPGet(fake_.BaseURL() + "/loop");
  ASSERT_FALSE(looping.ok());
  EXPECT_EQ(looping.error().code, CURLE_TOO_MANY_REDIRECTS);
  EXPECT_NE(looping.error().message.find("redirect"), std::string::npos) << looping.error().message;
}

TEST_F(HTTPClientTest, TransportFailuresCarryCurlTextAndCode) {
  int closed_port;
  {
    // Borrows a port number from a server that is destroyed at the end of this block, leaving
    // nothing listening there when the client connects.
    FakeUpstream gone;
    closed_port = gone.Port();
  }
  auto refused = HTTPGet("http://127.0.0.1:" + std::to_string(closed_port) + "/x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, CURLE_COULDNT_CONNECT);
  EXPECT_NE(refused.error().message.find("127.0.0.1"), std::string::npos)
      << refused.error().message;

  // Schemes other than the web ones must be refused by the client; here the file URL fails with
  // curl's protocol code and no body is returned.
  auto unsupported = HTTPGet("file:///etc/passwd");
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error().code, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_FALSE(unsupported.error().message.empty());
}

TEST_F(HTTPClientTest, DeadlinesAndMinimumSpeedAbortSlowTransfers) {
  using namespace std::chrono_literals;
  // 200 bytes dripped 10 every 100 ms (100 bytes/s, 2 s in all); a reply that
  // stops after 100 bytes; one that keeps the client waiting for 10 s.
  fake_.Handle("/drip", [](const FakeRequest&) {
    FakeReply reply;
    reply.body = std::string(200, 'x');
    reply.drip_interval = 100ms;
    reply.drip_bytes = 10;
    return reply;
  });
  fake_.Handle("/stuck", [](const FakeRequest&) {
    FakeReply reply;
    reply.body = std::string(1000, 'x');
    reply.stall = true;
    reply.stall_after_bytes = 100;
    return reply;
  });
  fake_.Handle("/late", [](const FakeRequest&) {
    FakeReply reply;
    reply.body = "ok";
    reply.delay = 10s;
    return reply;
  });
  // The first two go through HTTPGet and differ in the TransferKind, which picks the series or the
  // file deadline. HTTPGetStream takes no kind, and its case below shows that the file deadline
  // governs it.
  enum Call { kWholeSeries, kWholeFile, kStream };
  // Limits a case does not name keep their defaults. The first three cases set min_speed_bytes to
  // 0, which turns the speed check off, so only the deadline can end them. The drip runs at 100
  // bytes/s for 2 s: a 500 ms deadline cuts it after about a quarter, and a minimum of 1024
  // bytes/s held for 1 s rejects it as too slow.
  const struct {
    const char* name;
    TransferLimits limits;
    const char* path;
    Call call;
    const char* message;
  } cases[] = {
      {"series deadline",
       {.series_deadline = 500ms, .min_speed_bytes = 0},
       "/drip",
       kWholeSeries,
       "Operation timed out after "},
      {"file deadline, whole",
       {.file_deadline = 500ms, .min_speed_bytes = 0},
       "/drip",
       kWholeFile,
       "Operation timed out after "},
      {"file deadline, streamed",
       {.file_deadline = 500ms, .min_speed_bytes = 0},
       "/drip",
       kStream,
       "Operation timed out after "},
      {"slower than the minimum",
       {.min_speed_bytes = 1024, .min_speed_time = 1s},
       "/drip",
       kWholeSeries,
       "too slow"},
      {"stalled body", {.min_speed_bytes = 1, .min_speed_time = 1s}, "/stuck", kStream, "too slow"},
      {"no reply at all",
       {.min_speed_bytes = 1, .min_speed_time = 1s},
       "/late",
       kWholeSeries,
       "too slow"},
      {"no reply within the deadline",
       {.series_deadline = 500ms},
       "/late",
       kWholeSeries,
       "Operation timed out after "},
  };
  for (const auto& c : cases) {
    // Replaces all the limits at once, so nothing from the previous case carries over.
    SetTransferLimits(c.limits);
    const std::string url = fake_.BaseURL() + c.path;
    Error failure;
    if (c.call == kStream) {
      // The receiver accepts every chunk, so a failure here can come only from the limits.
      auto streamed = HTTPGetStream(url, [](std::string_view) { return true; });
      ASSERT_FALSE(streamed.ok()) << c.name;
      failure = streamed.error();
    } else {
      auto whole =
          HTTPGet(url, c.call == kWholeSeries ? TransferKind::kSeries : TransferKind::kFile);
      ASSERT_FALSE(whole.ok()) << c.name;
      failure = whole.error();
    }
    // Deadline and minimum speed both end in curl's timeout code; only the message text tells
    // which of the two fired.
    EXPECT_EQ(failure.code, CURLE_OPERATION_TIMEDOUT) << c.name << ": " << failure.message;
    EXPECT_NE(failure.message.find(c.message), std::string::npos)
        << c.name << ": " << failure.message;
  }

  // The series deadline does not cut a file, and a drip above the minimum speed arrives whole.
  // The minimum sits far below the drip so a loaded host's late timers cannot trip it.
  SetTransferLimits({.series_deadline = 500ms, .min_speed_bytes = 5, .min_speed_time = 3s});
  auto file = HTTPGet(fake_.BaseURL() + "/drip", TransferKind::kFile);
  ASSERT_TRUE(file.ok()) << file.error().message;
  EXPECT_EQ(file->body, std::string(200, 'x'));
}

TEST(TransferSettingsTest, SettingsGiveTheLimitsAndBadValuesKeepTheDefaults) {
  using namespace std::chrono_literals;
  std::vector<std::string> warnings;
  log::SetSink([&](std::string_view line) { warnings.emplace_back(line); });
  // An untouched Config must give the built-in limits without a warning, so the settings' own
  // defaults have to parse.
  config::Config cfg;
  auto defaults = TransferLimitsFromSettings(cfg);
  EXPECT_EQ(defaults.series_deadline, 60s);
  EXPECT_EQ(defaults.file_deadline, 10min);
  EXPECT_EQ(defaults.min_speed_bytes, 1024);
  EXPECT_EQ(defaults.min_speed_time, 30s);
  EXPECT_TRUE(warnings.empty());

  // A bare "0" is accepted for a duration although it has no unit, and it switches the limit off
  // instead of restoring the default.
  cfg.BCBTransferTimeout = "1.5s";
  cfg.CVMTransferTimeout = "0";  // no deadline
  cfg.TransferMinSpeed = "0";    // no minimum speed
  cfg.TransferMinSpeedTime = "1500ms";
  auto set = TransferLimitsFromSettings(cfg);
  EXPECT_EQ(set.series_deadline, 1500ms);
  EXPECT_EQ(set.file_deadline, 0ms);
  EXPECT_EQ(set.min_speed_bytes, 0);
  EXPECT_EQ(set.min_speed_time, 2s);  // whole seconds, rounded up
  EXPECT_TRUE(warnings.empty());

  // Each value fails for its own reason: not a duration, negative, a byte count with a unit, and a
  // duration without one. Every bad setting falls back by itself and logs one line, hence four
  // warnings.
  cfg.BCBTransferTimeout = "soon";
  cfg.CVMTransferTimeout = "-1m";
  cfg.TransferMinSpeed = "1KiB";
  cfg.TransferMinSpeedTime = "30";
  auto bad = TransferLimitsFromSettings(cfg);
  // The sink refers to the local vector, so it must be removed before the test returns; otherwise
  // a later log line would write to a destroyed object.
  log::SetSink(nullptr);
  EXPECT_EQ(bad.series_deadline, 60s);
  EXPECT_EQ(bad.file_deadline, 10min);
  EXPECT_EQ(bad.min_speed_bytes, 1024);
  EXPECT_EQ(bad.min_speed_time, 30s);
  ASSERT_EQ(warnings.size(), 4u);
  // The default is printed in the duration notation of the settings, so 60 s appears as 1m0s.
  EXPECT_NE(warnings[0].find("level=WARN msg=\"invalid transfer setting, using the default\" "
                             "setting=BCB_TRANSFER_TIMEOUT value=soon default=1m0s"),
            std::string::npos)
      << warnings[0];
}

TEST_F(HTTPClientTest, WholeBodyIsCappedInMemory) {
  // The cap is inclusive: a body of exactly 1000 bytes passes and one of 1001 fails. The failed
  // call gives an error, not a body cut to size.
  SetTransferLimits({.max_body_bytes = 1000});
  fake_.Route("/fits", 200, std::string(1000, 'a'));
  fake_.Route("/big", 200, std::string(1001, 'a'));
  auto fits = HTTPGet(fake_.BaseURL() + "/fits");
  ASSERT_TRUE(fits.ok()) << fits.error().message;
  EXPECT_EQ(fits->body.size(), 1000u);

  auto big = HTTPGet(fake_.BaseURL() + "/big");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message, "response body exceeds 1000 bytes");
  EXPECT_EQ(big.error().code, CURLE_FILESIZE_EXCEEDED);

  // Streaming is not capped.
  size_t streamed = 0;
  auto status = HTTPGetStream(fake_.BaseURL() + "/big", [&](std::string_view chunk) {
    streamed += chunk.size();
    return true;
  });
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(streamed, 1001u);
}

TEST_F(HTTPClientTest, StreamDeliversTheBodyInOrderAndStopsOnRequest) {
  std::string body;
  // Counting up ("0;1;2;...") makes the content differ from place to place, so a lost, repeated or
  // swapped chunk breaks the comparison. At 2 MiB or more the body is expected to need several
  // chunks.
  for (int i = 0; body.size() < (2u << 20); ++i) body += std::to_string(i) + ";";
  fake_.Route("/file.zip", 200, body, "application/zip");

  std::string received;
  int chunks = 0;
  auto status = HTTPGetStream(fake_.BaseURL() + "/file.zip", [&](std::string_view chunk) {
    received.append(chunk);
    ++chunks;
    return true;
  });
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(received, body);
  EXPECT_GT(chunks, 1);

  int calls = 0;
  // Returning false refuses the rest of the body. The receiver must not be called again after
  // that, which is why exactly one call is expected although the same body took several chunks
  // above.
  auto aborted = HTTPGetStream(fake_.BaseURL() + "/file.zip", [&](std::string_view) {
    ++calls;
    return false;
  });
  ASSERT_FALSE(aborted.ok());
  EXPECT_EQ(aborted.error().message, "transfer aborted by receiver");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace halvorin::ingest
