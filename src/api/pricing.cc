// The pricing page: one constant text with the four plans and a comparison
// table. No scripts and nothing fetched from other hosts; the only absolute
// links are the sales mail links. The Free card registers a key through a
// plain form posting to the registration endpoint.
#include <string>
#include <string_view>

#include "api/handler.h"
#include "http/representation.h"

namespace halvorin::api {

namespace {

// The sales contact of the three "Contact Us" links is sales@halvorin.local.
constexpr std::string_view kPricingPage = R"html(<!DOCTYPE html>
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
<p class="subtitle">Brazilian financial data API — real-time rates, companies, and filings</p>

<div class="plans">
<div class="card" id="plan-free">
<h2>Free</h2>
<div class="price">$0</div>
<div class="billing">Free forever</div>
<div class="rate">30 requests/minute</div>
<ul class="features">
<li class="yes"><span class="mark">✓</span>Selic, CDI, IPCA rates</li>
<li class="yes"><span class="mark">✓</span>FX rates (USD/BRL)</li>
<li class="yes"><span class="mark">✓</span>Market overview</li>
<li class="no"><span class="mark">✗</span>Company data</li>
<li class="no"><span class="mark">✗</span>Filing data</li>
<li class="no"><span class="mark">✗</span>Search</li>
</ul>
<form class="signup" method="post" action="/api/v1/plans/register">
<input type="text" name="name" placeholder="Your name" aria-label="Name" required>
<input type="email" name="email" placeholder="you@example.com" aria-label="E-mail" required>
<button type="submit" class="btn btn-dark">Get Started</button>
</form>
</div>

<div class="card" id="plan-bronze">
<h2>Bronze</h2>
<div class="price">$29<span>/mo</span></div>
<div class="billing">Billed monthly</div>
<div class="rate">100 requests/minute</div>
<ul class="features">
<li class="yes"><span class="mark">✓</span>All market data</li>
<li class="yes"><span class="mark">✓</span>Company data</li>
<li class="yes"><span class="mark">✓</span>Company search (FTS)</li>
<li class="yes"><span class="mark">✓</span>API key auth</li>
<li class="no"><span class="mark">✗</span>Filing data</li>
<li class="no"><span class="mark">✗</span>Bulk export</li>
</ul>
<a class="btn btn-teal" href="mailto:sales@halvorin.local?subject=Bronze%20Plan">Contact Us</a>
</div>

<div class="card featured" id="plan-gold">
<div class="badge">MOST POPULAR</div>
<h2>Gold</h2>
<div class="price">$99<span>/mo</span></div>
<div class="billing">Billed monthly</div>
<div class="rate">500 requests/minute</div>
<ul class="features">
<li class="yes"><span class="mark">✓</span>All market data</li>
<li class="yes"><span class="mark">✓</span>Company data &amp; search</li>
<li class="yes"><span class="mark">✓</span>Filing data</li>
<li class="yes"><span class="mark">✓</span>Historical data</li>
<li class="yes"><span class="mark">✓</span>Bulk export</li>
<li class="no"><span class="mark">✗</span>Webhooks</li>
</ul>
<a class="btn btn-amber" href="mailto:sales@halvorin.local?subject=Gold%20Plan">Contact Us</a>
</div>

<div class="card" id="plan-platinum">
<h2>Platinum</h2>
<div class="price">$299<span>/mo</span></div>
<div class="billing">Billed monthly</div>
<div class="rate">2,000 requests/minute</div>
<ul class="features">
<li class="yes"><span class="mark">✓</span>Everything in Gold</li>
<li class="yes"><span class="mark">✓</span>Webhooks</li>
<li class="yes"><span class="mark">✓</span>Priority support</li>
<li class="yes"><span class="mark">✓</span>Custom date ranges</li>
<li class="yes"><span class="mark">✓</span>Raw CSV export</li>
<li class="yes"><span class="mark">✓</span>Dedicated capacity</li>
</ul>
<a class="btn btn-violet" href="mailto:sales@halvorin.local?subject=Platinum%20Plan">Contact Us</a>
</div>
</div>

<section class="compare">
<h2>Feature Comparison</h2>
<p class="muted">Detailed breakdown of what's included in each plan</p>
<div class="table-wrap">
<table>
<thead>
<tr><th>Feature</th><th>Free</th><th>Bronze</th><th>Gold</th><th>Platinum</th></tr>
</thead>
<tbody>
<tr><td>Selic / CDI / IPCA</td><td class="yes">✓</td><td class="yes">✓</td><td class="yes">✓</td><td class="yes">✓</td></tr>
<tr><td>FX Rates</td><td class="yes">✓</td><td class="yes">✓</td><td class="yes">✓</td><td class="yes">✓</td></tr>
<tr><td>Market Overview</td><td class="yes">✓</td><td class="yes">✓</td><td class="yes">✓</td><td class="yes">✓</td></tr>
<tr><td>Company Data</td><td class="no">✗</td><td class="yes">✓</td><td class="yes">✓</td><td class="yes">✓</td></tr>
<tr><td>Company Search</td><td class="no">✗</td><td class="yes">✓</td><td class="yes">✓</td><td class="yes">✓</td></tr>
<tr><td>Filing Data</td><td class="no">✗</td><td class="no">✗</td><td class="yes">✓</td><td class="yes">✓</td></tr>
<tr><td>Historical Data</td><td class="no">✗</td><td class="no">✗</td><td class="yes">✓</td><td class="yes">✓</td></tr>
<tr><td>Bulk Export</td><td class="no">✗</td><td class="no">✗</td><td class="yes">✓</td><td class="yes">✓</td></tr>
<tr><td>Webhooks</td><td class="no">✗</td><td class="no">✗</td><td class="no">✗</td><td class="yes">✓</td></tr>
<tr><td>CSV Export</td><td class="no">✗</td><td class="no">✗</td><td class="no">✗</td><td class="yes">✓</td></tr>
<tr><td>Priority Support</td><td class="no">✗</td><td class="no">✗</td><td class="no">✗</td><td class="yes">✓</td></tr>
<tr><td>Rate Limit</td><td>30/min</td><td>100/min</td><td>500/min</td><td>2,000/min</td></tr>
</tbody>
</table>
</div>
</section>

<footer>Halvorin API — <a href="/docs">API Documentation</a> · <a href="/api/v1/plans">Plans API</a></footer>
</div>
</body>
</html>
)html";

}  // namespace

Result<> Handler::PricingPage(http::Context& c) {
  static const auto page = std::make_shared<const http::SharedBody>(std::string(kPricingPage));
  c.SetHeader("Cache-Control", "public, max-age=86400");
  return http::SendShared(c, 200, "text/html", page);
}

}  // namespace halvorin::api
