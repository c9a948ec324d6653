// The pages the pricing form's registration answers with.
#include <string>

#include "api/pages.h"
#include "http/text.h"

namespace halvorin::api {

namespace {

// Opens the main element that kPageFoot closes, so a page is pageHead, its body, then kPageFoot.
// The title is escaped here: passing one already escaped would show its entities as text.
std::string pageHead(std::string_view title) {
  std::string out = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)html";
  out += http::HTMLEscape(title);
  out += "</title>\n<style>\n";
  out += kPageStyle;
  out += "</style>\n</head>\n<body>\n<main class=\"container narrow\">\n";
  return out;
}

constexpr std::string_view kPageFoot =
    R"html(<nav class="links"><a href="/">Home</a> <a href="/docs">Documentation</a> <a href="/pricing">Pricing</a></nav>
</main>
</body>
</html>
)html";

}  // namespace

std::string RegisteredPage(std::string_view key, std::string_view plan, int64_t rate_limit,
                           std::string_view host) {
  const std::string k = http::HTMLEscape(key);
  // The host ends up in the sample commands, so it is escaped like the key. An empty one falls
  // back to a local address so that the commands still hold a complete URL.
  const std::string h = http::HTMLEscape(host.empty() ? "localhost:3333" : host);
  std::string plan_name(plan);
  // Works on a copy because plan is a view of the caller's text. The check for empty guards the
  // access to the first character.
  if (!plan_name.empty()) plan_name[0] = http::UpperASCII(plan_name[0]);
  std::string out = pageHead("Halvorin API - Your API key");
  out += "<h1>Your API key</h1>\n";
  out += "<p class=\"muted\">" + http::HTMLEscape(plan_name) + " plan · " +
         std::to_string(rate_limit) + " requests/minute</p>\n";
  out += "<p class=\"key\"><code id=\"api-key\">" + k + "</code></p>\n";
  out +=
      "<p class=\"note\">This page is the only place the key is shown: keep it somewhere "
      "safe. Send it with every request in the <code>X-API-Key</code> header (or as "
      "<code>Authorization: Bearer</code>).</p>\n";
  out += "<h2>What to do next</h2>\n<ol class=\"steps\">\n";
  // k and h are already escaped; escaping them again would put visible entities into the command
  // the user copies.
  out += "<li>Call the API with it:<pre id=\"example-call\">curl -H 'X-API-Key: " + k +
         "' http://" + h + "/api/v1/market/overview</pre></li>\n";
  out += "<li>See what the key has used:<pre>curl -H 'X-API-Key: " + k + "' http://" + h +
         "/api/v1/plans/usage</pre></li>\n";
  out +=
      "<li>Try every endpoint in the <a href=\"/docs\">interactive documentation</a> "
      "(Authorize with the key).</li>\n";
  out +=
      "<li>Company data, filings and search come with the paid plans: see the "
      "<a href=\"/pricing\">pricing page</a>.</li>\n</ol>\n";
  out += kPageFoot;
  return out;
}

std::string RegistrationErrorPage(std::string_view message) {
  std::string out = pageHead("Halvorin API - Registration failed");
  out += "<h1>Registration failed</h1>\n<p id=\"error\">" + http::HTMLEscape(message) + "</p>\n";
  // The fragment relies on appendCard giving each card the id "plan-" plus the plan's ID, so the
  // two have to change together.
  out += "<p><a href=\"/pricing#plan-free\">Back to the form</a></p>\n";
  out += kPageFoot;
  return out;
}

}  // namespace halvorin::api
