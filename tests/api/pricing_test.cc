// The pricing page: its bytes and headers through the plan middleware, its
// texts in document order, and that it loads nothing and links nowhere else.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "api/handler.h"
#include "api/plan_middleware.h"
#include "db/db_fixture.h"
#include "db/plans.h"
#include "http/router.h"

namespace halvorin::api {
namespace {

using testing::Header;
using testing::Headers;

// Sends requests through the routes that the base fixture sets up, so each test sees the page as a
// caller would receive it.
class PricingTest : public testing::RoutesTest {
 protected:
  std::string page() { return Send("GET", "/pricing").body; }
};

// The first body is the reference. An anonymous caller, one with a gold key and one with an
// unknown key then each send 40 requests, and every answer must match it byte for byte. X-Plan
// stays "free" even with the gold key, and the unknown key is not refused, so the answer does not
// depend on the key at all.
TEST_F(PricingTest, SameBytesForEveryCallerNeverLimited) {
  auto key = db_->CreateAPIKey("P", "p@example.org", "gold");
  ASSERT_TRUE(key.ok());
  const std::string first = page();
  // A lower bound on the size, so that the comparisons below cannot pass on an empty body or a
  // short error text.
  ASSERT_GT(first.size(), 6000u);
  for (const Headers& h :
       {Headers{}, Headers{{"X-API-Key", key->Key}}, Headers{{"X-API-Key", "not-a-key"}}}) {
    for (int i = 0; i < 40; ++i) {  // beyond the free burst
      auto res = Send("GET", "/pricing", h);
      ASSERT_EQ(res.status, 200);
      ASSERT_EQ(res.body, first);
      EXPECT_EQ(Header(res, "Content-Type"), "text/html");
      EXPECT_EQ(Header(res, "X-Plan"), "free");
      EXPECT_EQ(Header(res, "X-RateLimit-Limit"), "<absent>");
      EXPECT_EQ(Header(res, "X-RateLimit-Remaining"), "<absent>");
    }
  }
  // HEAD must announce the length of the GET body while sending none of it.
  auto head = Send("HEAD", "/pricing");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.head_content_length, first.size());
  EXPECT_EQ(Header(head, "Content-Type"), "text/html");
}

TEST_F(PricingTest, EveryTextInDocumentOrder) {
  const std::string body = page();
  // The page's own texts, then each plan's card as the plan table has it.
  std::vector<std::string> in_order = {
      "<meta charset=\"utf-8\">",
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
      "<title>Halvorin API - Pricing</title>",
      "<h1>Halvorin API Plans</h1>",
      // The series are daily, synced every 30 minutes: not "real-time".
      "Brazilian financial data API — daily rates synced every 30 minutes, companies, and filings",
  };
  // Cards are expected in the order of the plan table, because the search further down only moves
  // forward. Reordering the table without the page, or the page without the table, fails here.
  for (const db::Plan& p : db::kPlans) {
    std::string rate = std::to_string(p.RateLimit);  // the page writes 2,000
    // The comma goes three digits from the end: "2000" has four characters, so it is inserted at
    // index 1 and gives "2,000", while "500" is left as it is.
    if (rate.size() > 3) rate.insert(rate.size() - 3, ",");
    // The featured class and its badge belong to the gold card alone and must come before its
    // heading.
    if (p.ID == "gold") {
      in_order.push_back("class=\"card featured\"");
      in_order.push_back("MOST POPULAR");
    }
    in_order.push_back("<h2>" + std::string(p.Name) + "</h2>");
    // The bracketing tags in ">$0<" keep the free price from matching inside a longer one; a paid
    // price is matched together with its "/mo" span.
    in_order.push_back(p.Price == 0 ? ">$0<" : "$" + std::to_string(p.Price) + "<span>/mo</span>");
    in_order.push_back(std::string(p.CardBilling));
    in_order.push_back(rate + " requests/minute");
    for (const auto& line : p.CardLines) {
      std::string text(line.Text);
      // The search runs over raw markup, so an ampersand in the table's text has to be looked for
      // as its HTML entity.
      if (size_t amp = text.find('&'); amp != std::string::npos) text.replace(amp, 1, "&amp;");
      // The mark's closing span must be followed directly by the text, which ties each tick or
      // cross to its own line.
      in_order.push_back((line.Included ? "✓</span>" : "✗</span>") + text);
    }
    // A plan without a price leads to the signup form; the others lead to a mail link with the
    // plan name in its subject, followed by the button text.
    if (p.Price == 0) {
      in_order.push_back("Get Started");
    } else {
      in_order.push_back("mailto:sales@halvorin.local?subject=" + std::string(p.Name) + "%20Plan");
      in_order.push_back("Contact Us");
    }
  }
  // These come after the last card, so the comparison table and the footer have to stand below all
  // plans.
  for (const std::string text : {
           "<h2>Feature Comparison</h2>",
           "Detailed breakdown of what's included in each plan",
           "<th>Feature</th><th>Free</th><th>Bronze</th><th>Gold</th><th>Platinum</th>",
           "Halvorin API — <a href=\"/docs\">API Documentation</a> · <a "
           "href=\"/api/v1/plans\">Plans API</a>",
       }) {
    in_order.push_back(text);
  }
  // The Free card names both pairs.
  EXPECT_NE(body.find("✓</span>FX rates (USD/BRL, EUR/BRL)</li>"), std::string::npos);
  // Each search starts where the previous match ended. Texts that repeat, such as "Contact Us",
  // must therefore occur once for each paid card, and two swapped texts fail on the second one.
  // The assertion stops the test because the next position cannot be computed from a failed find.
  size_t at = 0;
  for (const auto& text : in_order) {
    size_t found = body.find(text, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text;
    at = found + text.size();
  }

  // The comparison rows, marks per plan.
  const std::string y = "<td class=\"yes\">✓</td>", n = "<td class=\"no\">✗</td>";
  // Cells are joined in the column order Free, Bronze, Gold, Platinum, so n + n + y + y means that
  // only Gold and Platinum have the feature.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"Selic / CDI / IPCA", y + y + y + y},
      {"FX Rates", y + y + y + y},
      {"Market Overview", y + y + y + y},
      {"Company Data", n + y + y + y},
      {"Company Search", n + y + y + y},
      {"Filing Data", n + n + y + y},
      {"Historical Data", n + n + y + y},
      {"Bulk Export", n + n + y + y},
      {"Webhooks", n + n + n + y},
      {"CSV Export", n + n + n + y},
      {"Priority Support", n + n + n + y},
      {"Rate Limit", "<td>30/min</td><td>100/min</td><td>500/min</td><td>2,000/min</td>"},
  };
  // Starting at the table body keeps the header row out of the check after the loop, which looks
  // for another row behind the last match.
  at = body.find("<tbody>");
  for (const auto& [feature, cells] : rows) {
    const std::string row = "<tr><td>" + feature + "</td>" + cells + "</tr>";
    size_t found = body.find(row, at);
    ASSERT_NE(found, std::string::npos) << row;
    at = found + row.size();
  }
  EXPECT_EQ(body.find("<tr>", at), std::string::npos);  // exactly twelve rows

  // Style values are only required to be present somewhere; their order and the rules they belong
  // to are not checked.
  for (const char* colour : {"#0a0e17",
                             "#e1e5ee",
                             "#8892a4",
                             "#131a2b",
                             "#1e293b",
                             "#00d4aa",
                             "#7c3aed",
                             "#4a5568",
                             "#059669",
                             "#f59e0b",
                             "#d97706",
                             "#6d28d9",
                             "max-width: 1200px",
                             "padding: 40px 20px",
                             "minmax(260px, 1fr)",
                             "gap: 24px",
                             "border-radius: 16px",
                             "translateY(-4px)",
                             "linear-gradient(135deg, #00d4aa, #7c3aed)",
                             "sans-serif"}) {
    EXPECT_NE(body.find(colour), std::string::npos) << colour;
  }
}

TEST_F(PricingTest, NoScriptsNothingFromOtherHostsOnlyMailLinksAbsolute) {
  const std::string body = page();
  // The bare "//" also catches addresses that leave out the scheme, and it bans the two characters
  // anywhere in the page, even in a script or style comment.
  for (const char* absent : {"<script", "<link", "<img", "<iframe", "@import", "url(",
                             "src=", "http://", "https://", "//"}) {
    EXPECT_EQ(body.find(absent), std::string::npos) << absent;
  }
  std::vector<std::string> absolute;
  // The raw string needs its own delimiter because the pattern itself contains a parenthesis
  // followed by a quote. Group 2 is the attribute's value.
  const std::regex target(R"re((href|action)="([^"]*)")re");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), target);
       it != std::sregex_iterator(); ++it) {
    const std::string value = (*it)[2];
    // Paths on the same host, such as "/docs", are skipped; whatever else a link or form points to
    // is collected and must appear in the list below.
    if (value.starts_with("/")) continue;
    absolute.push_back(value);
  }
  // Compares the whole list in document order, so an extra link fails as well as a missing one.
  // The Free plan has no mail link.
  EXPECT_EQ(absolute,
            (std::vector<std::string>{"mailto:sales@halvorin.local?subject=Bronze%20Plan",
                                      "mailto:sales@halvorin.local?subject=Gold%20Plan",
                                      "mailto:sales@halvorin.local?subject=Platinum%20Plan"}));
}

TEST_F(PricingTest, FreeCardFormRegistersAKey) {
  const std::string body = page();
  const std::string form_start =
      "<form class=\"signup\" method=\"post\" action=\"/api/v1/plans/register\">";
  size_t form = body.find(form_start);
  ASSERT_NE(form, std::string::npos);
  // Cuts out the text up to the first closing tag after the form's start, so fields elsewhere on
  // the page cannot satisfy the checks.
  const std::string inside = body.substr(form, body.find("</form>", form) - form);
  EXPECT_NE(inside.find("name=\"name\""), std::string::npos);
  EXPECT_NE(inside.find("name=\"email\""), std::string::npos);
  EXPECT_NE(inside.find("<button type=\"submit\" class=\"btn btn-dark\">Get Started</button>"),
            std::string::npos);
  EXPECT_LT(form, body.find("<h2>Bronze</h2>"));  // on the Free card

  // What a browser sends for that form, with the default encoding.
  auto res = Send("POST", "/api/v1/plans/register",
                  {{"Content-Type", "application/x-www-form-urlencoded"}},
                  "name=Maria+Silva&email=maria%40example.org");
  // The body relies on form decoding, where "+" stands for a space and "%40" for "@". It names no
  // plan, and the key still comes out as free with 30 requests.
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_NE(res.body.find(R"("plan":"free","rate_limit":30)"), std::string::npos) << res.body;
}

}  // namespace
}  // namespace halvorin::api
