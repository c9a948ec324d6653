// The pricing page: one text made once from the plan table, with a card per
// plan and a comparison table. No scripts and nothing fetched from other
// hosts; the only absolute links are the sales mail links. The Free card
// registers a key through a plain form posting to the registration endpoint.
#include <memory>
#include <string>
#include <string_view>

#include "api/handler.h"
#include "db/plans.h"
#include "http/representation.h"
#include "http/text.h"

namespace halvorin::api {

namespace {

// Everything above the cards: head, styles, title.
constexpr std::string_view kPageHead = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Halvorin API - Pricing</title>
<style>
* { box-sizing: border-box; }
body { margin: 0; background: #0a0e17; color: #e1e5ee; font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; line-height: 1.5; }
.container { max-width: 1200px; margin: 0 auto; padding: 40px 20px; }
h1 { text-align: center; font-size: 2.6rem; margin: 0 0 8px; background: linear-gradient(135deg, #00d4aa, #7c3aed); -webkit-background-clip: text; background-clip: text; -webkit-text-fill-color: transparent; color: transparent; }
.subtitle { text-align: center; color: #8892a4; margin: 0 0 48px; }
.muted { color: #8892a4; }
.plans { display: grid; grid-template-columns: repeat(auto-fit, minmax(260px, 1fr)); gap: 24px; }
.card { position: relative; display: flex; flex-direction: column; background: #131a2b; border: 1px solid #1e293b; border-radius: 16px; padding: 32px 24px; transition: transform 0.2s, border-color 0.2s; }
.card:hover { transform: translateY(-4px); border-color: #7c3aed; }
.card.featured { border-color: #00d4aa; background: linear-gradient(180deg, #1a2338, #131a2b); }
.card.featured:hover { border-color: #7c3aed; }
.badge { position: absolute; top: 0; left: 50%; transform: translate(-50%, -50%); background: #00d4aa; color: #0a0e17; font-size: 0.7rem; font-weight: 700; letter-spacing: 0.08em; padding: 4px 14px; border-radius: 999px; white-space: nowrap; }
.card h2 { margin: 0 0 12px; font-size: 1.3rem; }
.price { font-size: 2.8rem; font-weight: 800; line-height: 1.1; }
.price span { font-size: 1rem; font-weight: 400; color: #8892a4; }
.billing { color: #8892a4; font-size: 0.9rem; margin: 4px 0 16px; }
.rate { align-self: flex-start; background: rgba(0, 212, 170, 0.12); color: #00d4aa; font-size: 0.85rem; font-weight: 600; padding: 4px 12px; border-radius: 999px; }
.features { list-style: none; padding: 0; margin: 20px 0 24px; flex: 1; }
.features li { padding: 6px 0; }
.features .mark { display: inline-block; width: 1.4em; }
.features .yes .mark { color: #00d4aa; }
.features .no { color: #4a5568; }
.btn { display: block; width: 100%; padding: 12px; border: 0; border-radius: 10px; font: inherit; font-weight: 600; text-align: center; text-decoration: none; cursor: pointer; }
.btn-dark { background: #1e293b; color: #e1e5ee; }
.btn-dark:hover { background: #273449; }
.btn-teal { background: linear-gradient(135deg, #00d4aa, #059669); color: #ffffff; }
.btn-amber { background: linear-gradient(135deg, #f59e0b, #d97706); color: #ffffff; }
.btn-violet { background: linear-gradient(135deg, #7c3aed, #6d28d9); color: #ffffff; }
.signup input { display: block; width: 100%; margin: 0 0 10px; padding: 10px 12px; background: #0a0e17; color: #e1e5ee; border: 1px solid #1e293b; border-radius: 8px; font: inherit; }
.signup input:focus { outline: none; border-color: #00d4aa; }
.compare { margin-top: 72px; }
.compare h2 { text-align: center; margin: 0 0 8px; }
.compare > p { text-align: center; margin: 0 0 24px; }
.table-wrap { overflow-x: auto; }
table { width: 100%; border-collapse: collapse; background: #131a2b; border: 1px solid #1e293b; border-radius: 16px; overflow: hidden; }
th, td { padding: 12px 16px; text-align: center; border-bottom: 1px solid #1e293b; }
th:first-child, td:first-child { text-align: left; }
th { color: #8892a4; font-weight: 600; }
tr:last-child td { border-bottom: 0; }
td.yes { color: #00d4aa; }
td.no { color: #4a5568; }
footer { margin-top: 56px; text-align: center; font-size: 0.85rem; color: #8892a4; }
footer a { color: #00d4aa; text-decoration: none; }
footer a:hover { text-decoration: underline; }
</style>
</head>
<body>
<div class="container">
<h1>Halvorin API Plans</h1>
<p class="subtitle">Brazilian financial data API — daily rates synced every 30 minutes, companies, and filings</p>

)html";

// Closes the container div that the end of kPageHead opens, so whatever pricingPage puts between
// the two sits inside it. A div left open in a card would upset the footer as well.
constexpr std::string_view kPageFoot =
    R"html(<footer>Halvorin API — <a href="/docs">API Documentation</a> · <a href="/api/v1/plans">Plans API</a></footer>
</div>
</body>
</html>
)html";

// The comparison table's rows: a label and the feature id each plan has or not.
struct ComparisonRow {
  std::string_view label;
  // hasFeature compares this byte for byte with the ids in a plan's Features. A misspelt id raises
  // no error: the row simply shows a cross under each plan.
  std::string_view feature;
};
// Rows appear in this order. Labels may share an id: the first three all test market_data, so
// their marks are the same in any one column. The rate limit is not among them because its row
// holds numbers, not marks; pricingPage adds it after these.
constexpr ComparisonRow kComparison[] = {
    {"Selic / CDI / IPCA", "market_data"},
    {"FX Rates", "market_data"},
    {"Market Overview", "market_data"},
    {"Company Data", "companies"},
    {"Company Search", "search"},
    {"Filing Data", "filings"},
    {"Historical Data", "historical"},
    {"Bulk Export", "bulk"},
    {"Webhooks", "webhooks"},
    {"CSV Export", "csv_export"},
    {"Priority Support", "priority"},
};

// The button of each card but the Free one (which registers a key), by plan id.
struct CardStyle {
  std::string_view id;
  std::string_view button;  // the btn-* class of its "Contact Us" link
  // Nothing limits this to one card: a second true would give a second MOST POPULAR badge.
  bool featured;
};
// A plan without an entry here gets the registration form instead of a sales link. So a new plan
// that is sold by contact needs a row here as well as in the plan table, or its card would offer
// self-service sign-up.
constexpr CardStyle kStyles[] = {
    {"bronze", "btn-teal", false}, {"gold", "btn-amber", true}, {"platinum", "btn-violet", false}};

// A whole number with thousands separators: 2000 -> "2,000".
std::string grouped(int64_t n) {
  std::string digits = std::to_string(n);
  // Works from the right, so an inserted comma does not shift the positions still to come. 1234567
  // has 7 digits: at 4 gives "1234,567", at 1 gives "1,234,567", then at is -2 and the loop ends.
  // The test for '-' stops a comma straight after the sign: -100000 becomes "-100,000", not
  // "-,100,000".
  for (int at = static_cast<int>(digits.size()) - 3; at > 0 && digits[at - 1] != '-'; at -= 3) {
    digits.insert(static_cast<size_t>(at), ",");
  }
  return digits;
}

bool hasFeature(const db::Plan& p, std::string_view feature) {
  for (std::string_view f : p.Features) {
    if (f == feature) return true;
  }
  return false;
}

void appendCard(std::string& out, const db::Plan& p) {
  const CardStyle* style = nullptr;
  for (const auto& s : kStyles) {
    if (s.id == p.ID) style = &s;
  }
  const std::string name = http::HTMLEscape(p.Name);
  out += style != nullptr && style->featured ? "<div class=\"card featured\" id=\"plan-"
                                             : "<div class=\"card\" id=\"plan-";
  // Makes the card a link target, such as #plan-gold. The page for a failed registration relies on
  // this form of id for its link back to the form.
  out += p.ID;
  out += "\">\n";
  if (style != nullptr && style->featured) out += "<div class=\"badge\">MOST POPULAR</div>\n";
  out += "<h2>" + name + "</h2>\n";
  out += "<div class=\"price\">$" + std::to_string(p.Price);
  if (p.Price != 0) out += "<span>/mo</span>";
  out += "</div>\n";
  out += "<div class=\"billing\">" + http::HTMLEscape(p.CardBilling) + "</div>\n";
  out += "<div class=\"rate\">" + grouped(p.RateLimit) + " requests/minute</div>\n";
  out += "<ul class=\"features\">\n";
  // These lines are texts of their own and are not derived from Features, which the comparison
  // table reads. A change to what a plan includes has to be made in both, or the card and the
  // table on the same page disagree.
  for (const auto& line : p.CardLines) {
    out += line.Included ? "<li class=\"yes\"><span class=\"mark\">✓</span>"
                         : "<li class=\"no\"><span class=\"mark\">✗</span>";
    out += http::HTMLEscape(line.Text);
    out += "</li>\n";
  }
  out += "</ul>\n";
  // The form posts its values under the field names name and email, so those two names are a
  // contract with the endpoint. The required attribute is enforced by the browser alone; the
  // endpoint can still receive empty values.
  if (style == nullptr) {
    out +=
        "<form class=\"signup\" method=\"post\" action=\"/api/v1/plans/register\">\n"
        "<input type=\"text\" name=\"name\" placeholder=\"Your name\" aria-label=\"Name\" "
        "required>\n"
        "<input type=\"email\" name=\"email\" placeholder=\"you@example.com\" "
        "aria-label=\"E-mail\" required>\n"
        "<button type=\"submit\" class=\"btn btn-dark\">Get Started</button>\n"
        "</form>\n";
  } else {
    // The sales contact of the "Contact Us" links is sales@halvorin.local.
    out += "<a class=\"btn " + std::string(style->button) +
           "\" href=\"mailto:sales@halvorin.local?subject=" + name + "%20Plan\">Contact Us</a>\n";
  }
  out += "</div>\n";
}

// Joins head, cards, comparison table and foot in page order. It takes no input from the request,
// which is what lets PricingPage keep one copy for all callers.
std::string pricingPage() {
  std::string out(kPageHead);
  out += "<div class=\"plans\">\n";
  for (size_t i = 0; i < db::kPlans.size(); ++i) {
    if (i > 0) out += "\n";
    appendCard(out, db::kPlans[i]);
  }
  out +=
      "</div>\n\n<section class=\"compare\">\n<h2>Feature Comparison</h2>\n"
      "<p class=\"muted\">Detailed breakdown of what's included in each plan</p>\n"
      "<div class=\"table-wrap\">\n<table>\n<thead>\n<tr><th>Feature</th>";
  // The heading, the feature rows and the rate row each loop over db::kPlans in the same order;
  // that alone keeps a mark under the right plan. Sorting or filtering one loop means doing the
  // same in all three.
  for (const auto& p : db::kPlans) out += "<th>" + http::HTMLEscape(p.Name) + "</th>";
  out += "</tr>\n</thead>\n<tbody>\n";
  for (const auto& row : kComparison) {
    out += "<tr><td>" + http::HTMLEscape(row.label) + "</td>";
    for (const auto& p : db::kPlans) {
      out += hasFeature(p, row.feature) ? "<td class=\"yes\">✓</td>" : "<td class=\"no\">✗</td>";
    }
    out += "</tr>\n";
  }
  out += "<tr><td>Rate Limit</td>";
  for (const auto& p : db::kPlans) out += "<td>" + grouped(p.RateLimit) + "/min</td>";
  out += "</tr>\n</tbody>\n</table>\n</div>\n</section>\n\n";
  out += kPageFoot;
  return out;
}

}  // namespace

Result<> Handler::PricingPage(http::Context& c) {
  // Built on the first request and kept until the process ends. C++ makes concurrent first calls
  // wait for a single initialisation, so the page is made once, and the const body can be held by
  // many responses at the same time.
  static const auto page = std::make_shared<const http::SharedBody>(pricingPage());
  // 86400 seconds is one day: after a deploy that changes plans or prices, browsers and shared
  // caches may go on showing the old page for that long.
  c.SetHeader("Cache-Control", "public, max-age=86400");
  return http::SendShared(c, 200, "text/html", page);
}

}  // namespace halvorin::api
