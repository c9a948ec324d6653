/*
 * Checks routing and the request context by passing built requests straight to Router::Handle and
 * inspecting the returned Response, with no socket involved. Handlers and stages share one chain
 * in registration order; a stage passes control on with Next and gets the later result back. A
 * result holding an error is turned into a plain-text answer at the end, which is why several
 * tests look at both the trace and the final response. The last tests build a Context directly to
 * check how it reads queries and headers.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/http_test_util.h"
#include "http/middleware.h"

namespace halvorin::http {
namespace {

using testing::HasShape;
using testing::MakeRequest;

// Returns the first value under a name compared without regard to case. The text "<absent>" lets a
// test tell a header that was never set from one set to an empty value.
std::string HeaderOf(const Response& res, std::string_view name) {
  for (const auto& [k, v] : res.headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return v;
    }
  }
  return "<absent>";
}

// Answers with a fixed text naming the route.
HandlerFunc Answer(std::string text) {
  // The text is captured by value, so the handler owns its copy and can be called again for each
  // request.
  return [text](Context& c) { return c.Send(200, "text/plain", text); };
}

TEST(RouterTest, MatchesWithoutRegardToCaseAndTrailingSlashes) {
  Router r;
  r.Get("/health", Answer("health"));
  r.Get("/", Answer("root"));
  // The route is registered in mixed case and asked for in both lower and upper case, so case must
  // be ignored on the registered side as well as in the request.
  r.Prefix("/api/v1").Get("/Market/Selic", Answer("selic"));
  const struct {
    std::string target;
    std::string want;
  } cases[] = {
      {"/health", "health"},
      {"/HEALTH/", "health"},
      {"/Health///", "health"},
      {"/health?x=1", "health"},
      {"/", "root"},
      {"//", "root"},
      {"/api/v1/market/selic", "selic"},
      {"/API/V1/MARKET/SELIC/", "selic"},
  };
  for (const auto& c : cases) {
    Response res = r.Handle(MakeRequest("GET", c.target));
    EXPECT_EQ(res.status, 200) << c.target;
    EXPECT_EQ(res.body, c.want) << c.target;
  }
  // A route must match the whole path, neither a prefix of it nor a longer one. Extra slashes are
  // ignored only at the end: the doubled slash inside "/api//v1" makes an empty segment that
  // matches nothing.
  for (std::string target : {"/healthz", "/health/x", "/api/v1/market", "/api//v1/market/selic"}) {
    EXPECT_EQ(r.Handle(MakeRequest("GET", target)).status, 404) << target;
  }
}

TEST(RouterTest, ParamsComeFromThePathAsSentAndFirstMatchWins) {
  Router r;
  // This must be registered before "/companies/:id", which would otherwise take "search" as an id.
  r.Get("/companies/search", Answer("search"));
  r.Get("/companies/:id", [](Context& c) {
    return c.Send(200, "text/plain",
                  "company " + std::string(c.Param("id")) + " path " + std::string(c.Path()));
  });
  r.Get("/companies/:id/filings", [](Context& c) {
    return c.Send(200, "text/plain", "filings " + std::string(c.Param("id")));
  });

  EXPECT_EQ(r.Handle(MakeRequest("GET", "/companies/search?q=x")).body, "search");
  EXPECT_EQ(r.Handle(MakeRequest("GET", "/Companies/SEARCH/")).body, "search");
  // Matching ignores case, but the parameter keeps its case and its percent escape. The trailing
  // slash is left out of the parameter, while Path() still shows it.
  EXPECT_EQ(r.Handle(MakeRequest("GET", "/COMPANIES/AbC%20d/")).body,
            "company AbC%20d path /COMPANIES/AbC%20d/");
  EXPECT_EQ(r.Handle(MakeRequest("GET", "/companies/42/filings")).body, "filings 42");
  // ":id" needs a non-empty segment.
  EXPECT_EQ(r.Handle(MakeRequest("GET", "/companies//filings")).status, 404);
}

TEST(RouterTest, HeadRunsTheGetHandlerWithoutBody) {
  Router r;
  int calls = 0;
  r.Get("/health", [&calls](Context& c) {
    ++calls;
    // Records the method the handler sees: HEAD, although it was registered for GET.
    c.SetHeader("X-Seen", std::string(c.Method()));
    return c.JSON(200, R"({"service":"halvorin","status":"ok"})");
  });
  Response res = r.Handle(MakeRequest("HEAD", "/health"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  // The body is removed but its length is kept apart: the JSON text above is 36 bytes long.
  EXPECT_EQ(res.head_content_length, std::optional<size_t>(36));
  EXPECT_EQ(HeaderOf(res, "Content-Type"), "application/json");
  EXPECT_EQ(HeaderOf(res, "X-Seen"), "HEAD");
}

TEST(RouterTest, UnmatchedPathsGiveEscaped404) {
  Router r;
  r.Get("/health", Answer("health"));
  Response res = r.Handle(MakeRequest("GET", "/api/v1/<b>\"x'&y?q=<z>"));
  EXPECT_EQ(res.status, 404);
  // The query is cut from the message, and the markup characters, both quotes and the ampersand
  // are escaped, since the path comes from the caller. Method and path otherwise appear as sent,
  // so the next check keeps the capital and the trailing slash.
  EXPECT_EQ(res.body, "Cannot GET /api/v1/&lt;b&gt;&#34;x&#39;&amp;y");
  EXPECT_EQ(HeaderOf(res, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Handle(MakeRequest("DELETE", "/Nothing/")).body, "Cannot DELETE /Nothing/");
}

TEST(RouterTest, OtherMethodsGive405WithAllowInFixedOrder) {
  Router r;
  r.Add("PATCH", "/things", Answer("patch"));
  r.Post("/things", Answer("post"));
  // The trailing slash makes no difference at registration either, so this joins the two routes
  // above on one path.
  r.Get("/things/", Answer("get"));
  r.Add("OPTIONS", "/other", Answer("options"));
  Response res = r.Handle(MakeRequest("PUT", "/THINGS"));
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.body, "Method Not Allowed");
  // The order does not follow registration, which was PATCH, POST, GET. HEAD comes along with GET,
  // and OPTIONS is absent because it belongs to another path.
  EXPECT_EQ(HeaderOf(res, "Allow"), "GET, HEAD, POST, PATCH");

  Router health;
  health.Get("/health", Answer("health"));
  res = health.Handle(MakeRequest("POST", "/health/"));
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(HeaderOf(res, "Allow"), "GET, HEAD");
}

TEST(RouterTest, UnknownMethodIs400BeforeAnyStage) {
  Router r;
  bool stage_ran = false;
  r.Use([&stage_ran](Context& c) {
    stage_ran = true;
    return c.Next();
  });
  r.Get("/health", Answer("health"));
  // Method names are compared with case, unlike paths, so "get" is as unknown as "PROPFIND".
  for (std::string method : {"PROPFIND", "get", "BREW"}) {
    Response res = r.Handle(MakeRequest(method, "/health"));
    EXPECT_EQ(res.status, 400) << method;
    EXPECT_EQ(res.body, "Invalid http method") << method;
    EXPECT_EQ(HeaderOf(res, "Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_FALSE(stage_ran);
}

TEST(RouterTest, StagesRunInOrderAndSeeTheRouteResult) {
  Router r;
  std::vector<std::string> trace;
  r.Use([&trace](Context& c) {
    trace.push_back("a>");
    auto result = c.Next();
    // Reads the result on the way back, before the router turns an error into a response, so it
    // sees the raw error status.
    trace.push_back(result.ok() ? "<a ok" : "<a " + std::to_string(result.error().status));
    return result;
  });
  r.Get("/x", [&trace](Context& c) {
    trace.push_back("x");
    return c.Send(201, "text/plain", "x");
  });
  r.Use([&trace](Context& c) {
    trace.push_back("b>");  // after /x: runs only for other paths
    return c.Next();
  });
  r.Get("/y", [&trace](Context&) {
    trace.push_back("y");
    // Status 0 means the handler chose none: the stage records "<a 0", and the response becomes
    // 500.
    return Error{"encoder failed", 0, 0};
  });

  Response res = r.Handle(MakeRequest("GET", "/x"));
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(trace, (std::vector<std::string>{"a>", "x", "<a ok"}));

  trace.clear();
  res = r.Handle(MakeRequest("GET", "/y"));
  EXPECT_EQ(trace, (std::vector<std::string>{"a>", "b>", "y", "<a 0"}));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "encoder failed");

  trace.clear();
  res = r.Handle(MakeRequest("GET", "/z"));
  // With no route left, Next itself yields a 404 error, so the stages see an unmatched path as a
  // failed result.
  EXPECT_EQ(trace, (std::vector<std::string>{"a>", "b>", "<a 404"}));
  EXPECT_EQ(res.status, 404);
}

TEST(RouterTest, ErrorHandlerKeepsStatusAndHeadersSetBefore) {
  Router r;
  r.Use([](Context& c) {
    c.SetHeader("X-Plan", "gold");
    return c.Next();
  });
  r.Get("/teapot", [](Context& c) {
    // Set before the error is returned, this type must not survive: the error text is sent as
    // plain text. X-Plan has nothing to do with the body and is kept.
    c.SetHeader("Content-Type", "application/json");
    return Error{"short and stout", 0, 418};
  });
  Response res = r.Handle(MakeRequest("GET", "/teapot"));
  EXPECT_EQ(res.status, 418);
  EXPECT_EQ(res.body, "short and stout");
  EXPECT_EQ(HeaderOf(res, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(HeaderOf(res, "X-Plan"), "gold");

  // The response still holds 418 from above, and an error without a status replaces it with 500.
  WriteError(res, Error{"plain", 0, 0});
  EXPECT_EQ(res.status, 500);
}

TEST(RouterTest, ExceptionsBecome500WithTheirMessage) {
  Router guarded;
  guarded.Use(Recover());
  // The return type is spelled out because a body that only throws would be deduced as void, not
  // Result<>.
  guarded.Get("/boom", [](Context&) -> Result<> { throw std::runtime_error("kaboom"); });
  // A thrown Error keeps its own status, 503 here, where a standard exception gives 500.
  guarded.Get("/err", [](Context&) -> Result<> { throw Error{"thrown error", 0, 503}; });
  Response res = guarded.Handle(MakeRequest("GET", "/boom"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "kaboom");
  EXPECT_EQ(HeaderOf(res, "Content-Type"), "text/plain; charset=utf-8");
  res = guarded.Handle(MakeRequest("GET", "/err"));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "thrown error");

  // Without the stage, Handle still answers rather than throw.
  Router bare;
  bare.Get("/boom", [](Context&) -> Result<> { throw std::logic_error("bare"); });
  res = bare.Handle(MakeRequest("GET", "/boom"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "bare");
}

TEST(RouterTest, DefaultContentTypeOnlyWhenNoneSetAndNotOn204) {
  Router r;
  r.Get("/plain", [](Context& c) {
    // Sets a body but no status, which leaves the status at 0 while the content type is still
    // filled in.
    c.SetBody("hi");
    return Ok();
  });
  r.Get("/empty", [](Context& c) {
    c.Status(204);
    return Ok();
  });
  Response res = r.Handle(MakeRequest("GET", "/plain"));
  EXPECT_EQ(res.status, 0);  // written as 200
  EXPECT_EQ(HeaderOf(res, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(HeaderOf(r.Handle(MakeRequest("GET", "/empty")), "Content-Type"), "<absent>");
}

TEST(RouterTest, RoutesListsEachMethodOfEveryRouteInOrder) {
  Router r;
  r.Use([](Context& c) { return c.Next(); });
  r.Get("/health", Answer("health"));
  auto v1 = r.Prefix("/api/v1");
  v1.Post("/plans/register", Answer("register"));
  v1.Get("/companies/:id", Answer("company"));
  using Route = std::pair<std::string, std::string>;
  // Each GET is followed by the HEAD it answers too. Stages are not listed, and patterns appear
  // with their prefix and with parameters unexpanded.
  EXPECT_EQ(r.Routes(), (std::vector<Route>{{"GET", "/health"},
                                            {"HEAD", "/health"},
                                            {"POST", "/api/v1/plans/register"},
                                            {"GET", "/api/v1/companies/:id"},
                                            {"HEAD", "/api/v1/companies/:id"}}));
}

TEST(ContextTest, QueryFirstOccurrenceDecoded) {
  Router r;
  Request req = MakeRequest(
      "GET", "/p?q=a+b%20c&q=second&empty=&bare&Key=upper&pct=100%&bad=%zz%4&k%65y=enc&u=%C3%A9");
  Response res;
  Context c(r, req, res);
  EXPECT_EQ(c.Path(), "/p");
  // The first "q" wins; "+" and "%20" both decode to a space.
  EXPECT_EQ(c.Query("q"), "a b c");
  EXPECT_EQ(c.Query("empty"), "");
  EXPECT_EQ(c.Query("bare"), "");
  EXPECT_EQ(c.Query("Key"), "upper");
  EXPECT_EQ(c.Query("pct"), "100%");
  // An escape that is cut short or not hexadecimal stays as written instead of failing the lookup.
  EXPECT_EQ(c.Query("bad"), "%zz%4");
  EXPECT_EQ(c.Query("key"), "enc");  // keys compare decoded
  // Only the key in the URL is decoded, not the name asked for. The entry "k%65y" is therefore
  // found as "key" and never under its raw spelling. Case matters as well: "Key" and "key" are two
  // entries.
  EXPECT_EQ(c.Query("k%65y"), std::nullopt);
  EXPECT_EQ(c.Query("u"), "\xC3\xA9");
  EXPECT_EQ(c.Query("missing"), std::nullopt);
  // QueryOr treats an empty value like a missing one, while Query keeps them apart as "" and
  // nullopt.
  EXPECT_EQ(c.QueryOr("empty", "10"), "10");
  EXPECT_EQ(c.QueryOr("missing", "10"), "10");
  EXPECT_EQ(c.QueryOr("q", "10"), "a b c");

  Request no_query = MakeRequest("GET", "/p/");
  Context plain(r, no_query, res);
  EXPECT_EQ(plain.Path(), "/p/");
  EXPECT_EQ(plain.RawQuery(), "");
  EXPECT_EQ(plain.Query("q"), std::nullopt);
}

TEST(ContextTest, HeadersIgnoreCase) {
  Router r;
  Request req = MakeRequest("GET", "/", {{"x-api-key", "k1"}, {"X-API-KEY", "k2"}});
  Response res;
  Context c(r, req, res);
  // Of two request headers that differ only in case, the first one is returned.
  EXPECT_EQ(c.Header("X-Api-Key"), "k1");
  EXPECT_EQ(c.Header("Authorization"), "");

  c.SetHeader("X-RateLimit-Limit", "100");
  // Setting a name again in another case replaces the value instead of adding a second header.
  c.SetHeader("x-ratelimit-limit", "50");
  ASSERT_EQ(res.headers.size(), 1u);
  EXPECT_EQ(res.headers[0].second, "50");
  EXPECT_EQ(c.ResponseHeader("X-RATELIMIT-LIMIT"), "50");
  ASSERT_TRUE(c.JSON(200, "{}").ok());
  EXPECT_EQ(c.ResponseHeader("content-type"), "application/json");
  EXPECT_EQ(c.StatusCode(), 200);
}

}  // namespace
}  // namespace halvorin::http
