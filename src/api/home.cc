// The home page (the latest market values with a chart of each series' last
// twelve months, drawn here as inline SVG from the store's kept answers), the
// icon and the robots file. Registered ahead of the plan middleware: public,
// never limited or counted.
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/pages.h"
#include "http/text.h"

namespace halvorin::api {

// HomePage::make puts this text inline in its page. chartSVG writes no colours of its own, so the
// .chart rules are what draw the line and the faint area; without them the browser would fill both
// shapes black. The 96px height matches the chart's viewBox, so only the width is stretched.
const std::string_view kPageStyle = R"css(* { box-sizing: border-box; }
body { margin: 0; background: #0a0e17; color: #e1e5ee; font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; line-height: 1.5; }
.container { max-width: 1100px; margin: 0 auto; padding: 32px 16px; }
.container.narrow { max-width: 760px; }
h1 { font-size: 2.2rem; margin: 0 0 8px; color: #00d4aa; }
h2 { font-size: 1.1rem; margin: 0 0 4px; }
a { color: #00d4aa; }
.muted, .unit, .when { color: #8892a4; }
.lead { font-size: 1.1rem; max-width: 60ch; }
.series { display: grid; grid-template-columns: repeat(auto-fit, minmax(260px, 1fr)); gap: 16px; margin: 24px 0; }
.card { background: #131a2b; border: 1px solid #1e293b; border-radius: 14px; padding: 16px; min-width: 0; }
.value { font-size: 1.9rem; font-weight: 800; line-height: 1.2; }
.unit { font-size: 0.85rem; }
.chart { display: block; width: 100%; height: 96px; margin-top: 10px; }
.chart polyline { fill: none; stroke: #00d4aa; stroke-width: 2; }
.chart polygon { fill: rgba(0, 212, 170, 0.12); stroke: none; }
.chart text { fill: #8892a4; font-size: 10px; }
.empty { color: #8892a4; margin: 10px 0 0; }
.syncs { list-style: none; padding: 0; }
.syncs li { padding: 4px 0; }
.links { display: flex; flex-wrap: wrap; gap: 12px; margin: 24px 0; }
.links a { display: inline-block; padding: 10px 16px; border-radius: 10px; background: #1e293b; color: #e1e5ee; text-decoration: none; }
.links a:hover { background: #273449; }
.key { overflow-wrap: anywhere; }
.key code { display: inline-block; font-size: 1.2rem; padding: 10px 14px; border-radius: 10px; background: #131a2b; border: 1px solid #00d4aa; }
pre { white-space: pre-wrap; overflow-wrap: anywhere; background: #131a2b; border: 1px solid #1e293b; border-radius: 10px; padding: 10px 12px; }
.steps li { margin: 0 0 8px; }
)css";

namespace {

constexpr std::string_view kRobots = "User-agent: *\nAllow: /\nDisallow: /api/\n";

// A 16x16 icon: a white "H" on the brand's teal, as an ICO file holding one
// 32-bit bitmap (rows bottom-up, then an all-transparent-bits mask).
std::string makeFavicon() {
  constexpr int kSize = 16;
  std::string out;
  // These append the lowest byte first, the order ICO fields need: u32(1128) gives the bytes 68 04
  // 00 00 in hex. The comma runs its operands left to right, so the bytes keep that order.
  auto u8 = [&](unsigned v) { out.push_back(static_cast<char>(v & 0xff)); };
  auto u16 = [&](unsigned v) { u8(v), u8(v >> 8); };
  auto u32 = [&](unsigned v) { u16(v), u16(v >> 16); };
  constexpr unsigned kPixels = kSize * kSize * 4;
  constexpr unsigned kMask = kSize * 4;  // 1 bit per pixel, rows padded to 32 bits
  // 40 header bytes, 1024 of pixels and 64 of mask make 1128, the size the directory entry must
  // state.
  constexpr unsigned kImage = 40 + kPixels + kMask;
  u16(0), u16(1), u16(1);                               // ICONDIR: icon, one image
  u8(kSize), u8(kSize), u8(0), u8(0), u16(1), u16(32);  // ICONDIRENTRY
  u32(kImage), u32(6 + 16);
  // The height is given doubled, 32, because the format counts the mask's rows with the colour
  // rows.
  u32(40), u32(kSize), u32(kSize * 2), u16(1), u16(32);  // BITMAPINFOHEADER
  u32(0), u32(kPixels), u32(0), u32(0), u32(0), u32(0);
  for (int row = kSize - 1; row >= 0; --row) {
    for (int col = 0; col < kSize; ++col) {
      const bool corner = (row == 0 || row == kSize - 1) && (col == 0 || col == kSize - 1);
      const bool stem = (col >= 3 && col <= 5) || (col >= 10 && col <= 12);
      const bool letter =
          row >= 3 && row <= 12 && (stem || (row >= 7 && row <= 8 && col > 5 && col < 10));
      if (corner) {
        u32(0);  // transparent
      } else if (letter) {
        u8(0xff), u8(0xff), u8(0xff), u8(0xff);
      } else {
        u8(0xaa), u8(0xd4), u8(0x00), u8(0xff);  // #00d4aa as BGRA
      }
    }
  }
  // Clear mask bits hide nothing, so the alpha bytes above decide which pixels show.
  for (unsigned i = 0; i < kMask; ++i) u8(0);
  return out;
}

// Days since the epoch of a YYYY-MM-DD text; nullopt for other text.
std::optional<int64_t> dayNumber(std::string_view date) {
  // The length is checked first because the widths in the scan are only upper limits and would
  // take shorter fields; the copy to a string gives sscanf its ending null.
  unsigned y = 0, m = 0, d = 0;
  if (date.size() != 10 || std::sscanf(std::string(date).c_str(), "%4u-%2u-%2u", &y, &m, &d) != 3) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y)),
                                        std::chrono::month(m), std::chrono::day(d)};
  // The scan takes 2024-02-30 as three numbers; this test turns it away. 2024-01-02 gives 19724.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

// The date a year before `date` (YYYY-MM-DD), or "" when `date` is no date.
std::string yearBefore(std::string_view date) {
  auto day = dayNumber(date);
  if (!day) return "";
  // The step is 365 days, not a calendar year: 2025-03-10 gives 2024-03-10, but 2024-12-31 gives
  // 2024-01-01, as a leap day lies between.
  const std::chrono::year_month_day from{std::chrono::sys_days(std::chrono::days(*day - 365))};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(from.year()),
                static_cast<unsigned>(from.month()), static_cast<unsigned>(from.day()));
  return buf;
}

std::string fixed(double value, int decimals) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// Days, not row numbers, so that gaps between dates keep their width on the chart.
struct Point {
  int64_t day;
  double value;
};

// An SVG line chart of `points` (oldest first) with its lowest and highest
// value written at the left edge. Empty when fewer than two points have dates.
std::string chartSVG(std::string_view label, const std::vector<Point>& points, int decimals) {
  if (points.size() < 2) return "";
  constexpr double kWidth = 300, kHeight = 96, kTop = 6, kBottom = 6, kLeft = 40;
  double low = points.front().value, high = low;
  for (const Point& p : points) low = std::min(low, p.value), high = std::max(high, p.value);
  const int64_t first = points.front().day;
  // At least 1, so points that share one day do not divide by zero.
  const double span = static_cast<double>(std::max<int64_t>(1, points.back().day - first));
  const double range = high - low;
  // The line runs from 40 to 300, leaving the left strip to the two labels: with a span of 365,
  // day 73 lands at 40 + 0.2 * 260 = 92.
  auto x = [&](const Point& p) {
    return kLeft + (static_cast<double>(p.day - first) / span) * (kWidth - kLeft);
  };
  // SVG's y grows downwards, so the highest value lands at 6 and the lowest at 90: between 10 and
  // 14, the value 11 gives 6 + 0.75 * 84 = 69. A flat series has no range to divide by and is
  // drawn at mid-height, 48.
  auto y = [&](const Point& p) {
    if (range <= 0) return kHeight / 2;
    return kTop + (1 - (p.value - low) / range) * (kHeight - kTop - kBottom);
  };
  std::string line;
  for (const Point& p : points) {
    if (!line.empty()) line += ' ';
    line += fixed(x(p), 1) + "," + fixed(y(p), 1);
  }
  const std::string base = fixed(kHeight - kBottom, 1);
  std::string area =
      fixed(kLeft, 1) + "," + base + " " + line + " " + fixed(kWidth, 1) + "," + base;
  // The viewBox repeats kWidth and kHeight and must change with them. The drawing is stretched to
  // the card's width; the non-scaling stroke keeps the line's thickness even.
  std::string out =
      "<svg class=\"chart\" viewBox=\"0 0 300 96\" preserveAspectRatio=\"none\" "
      "role=\"img\" aria-label=\"";
  out += http::HTMLEscape(label);
  out += ", last 12 months\"><title>";
  out += http::HTMLEscape(label);
  out += ", last 12 months</title><polygon points=\"" + area + "\"/><polyline points=\"" + line +
         "\" vector-effect=\"non-scaling-stroke\"/>";
  out += "<text x=\"0\" y=\"12\">" + fixed(high, decimals) + "</text><text x=\"0\" y=\"" +
         fixed(kHeight - kBottom, 0) + "\">" + fixed(low, decimals) + "</text></svg>";
  return out;
}

// One series card: the latest value, what it is, and the chart.
struct Card {
  std::string id;     // element id: series-<id>
  std::string name;   // "SELIC"
  std::string value;  // formatted latest value, "" when the series is empty
  std::string unit;   // what the value is, with its date
  std::string chart;  // SVG or ""
};

// The id and the chart go in as they are: the ids are literals from HomePage::make and the chart
// is finished markup. The other texts are escaped.
std::string cardHTML(const Card& c) {
  std::string out = "<article class=\"card\" id=\"series-" + c.id + "\">\n<h2>" +
                    http::HTMLEscape(c.name) + "</h2>\n";
  if (c.value.empty()) {
    out += "<div class=\"value\">—</div>\n<p class=\"empty\">No data yet</p>\n";
  } else {
    out += "<div class=\"value\">" + http::HTMLEscape(c.value) + "</div>\n<div class=\"unit\">" +
           http::HTMLEscape(c.unit) + "</div>\n" + c.chart + "\n";
  }
  return out + "</article>\n";
}

// Builds a card from rows newest first; `pick` gives a row's value (nullopt:
// the row has none), `format` writes the latest.
template <typename Row>
Card makeCard(std::string id, std::string name, const std::vector<Row>& rows,
              const std::function<std::optional<double>(const Row&)>& pick, int decimals,
              const std::string& prefix, const std::string& suffix, const std::string& what) {
  Card card{std::move(id), std::move(name), "", "", ""};
  std::vector<Point> points;
  const Row* latest = nullptr;
  // Reading backwards gives the points oldest first, as chartSVG needs, and leaves the newest
  // usable row in latest and card.value when the loop ends.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    auto value = pick(*it);
    auto day = dayNumber(it->Date);
    // A row without a finite value is passed over, so when the newest row has none the card shows
    // the newest one that does, with that row's date.
    if (!value || !std::isfinite(*value)) continue;
    latest = &*it;
    // A row whose date does not parse can still give the card its value, but has no place on the
    // chart.
    if (day) points.push_back(Point{*day, *value});
    card.value = prefix + fixed(*value, decimals) + suffix;
  }
  if (latest == nullptr) return card;
  card.unit = what + " · " + latest->Date;
  card.chart = chartSVG(card.name, points, decimals);
  return card;
}

struct SourceLine {
  const char* source;
  const char* name;
};
// The source text must equal SyncStatus::source for a line to find its sync; it also names the
// list item's id. The page shows the lines in this order.
constexpr SourceLine kSources[] = {
    {"bcb", "Central bank (BCB): SELIC, CDI, IPCA, exchange rates"},
    {"cvm", "Securities regulator (CVM): company registry and IPE filings"},
};

// A Unix time as RFC 3339 UTC to the second ("2026-12-21T10:00:00Z") and as
// shown ("2026-12-21 10:00:00 UTC").
std::pair<std::string, std::string> utcTexts(double unix_seconds) {
  const auto t = static_cast<time_t>(unix_seconds);
  struct tm utc {};
  // gmtime_r fills the caller's own struct, where gmtime would share one between request threads.
  gmtime_r(&t, &utc);
  char machine[32], shown[32];
  std::strftime(machine, sizeof machine, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::strftime(shown, sizeof shown, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return {machine, shown};
}

// Each source's last successful sync, when it ended.
std::string syncsHTML(const std::vector<db::SyncStatus>& syncs) {
  std::string out = "<ul class=\"syncs\">\n";
  for (const SourceLine& line : kSources) {
    out += "<li id=\"sync-" + std::string(line.source) + "\">" + line.name + " — ";
    const db::SyncStatus* found = nullptr;
    for (const auto& s : syncs) {
      if (s.source == line.source && s.last_success_at) found = &s;
    }
    if (found == nullptr) {
      out += "<span class=\"when\">not synchronised yet</span>";
    } else {
      // The start plus the run's length: a sync begun at 1000 that took 42.7 seconds ended at
      // 1042.7, shown as second 1042 because utcTexts drops the fraction.
      const auto [machine, shown] = utcTexts(*found->last_success_at + found->last_success_seconds);
      out += "last sync <time datetime=\"" + machine + "\">" + shown + "</time>";
      if (found->sample) out += " <span class=\"when\">(sample data)</span>";
    }
    out += "</li>\n";
  }
  return out + "</ul>\n";
}

// The latest date of a read, or "".
template <typename T>
std::string latestDate(const Result<db::SharedRows<T>>& rows) {
  if (!rows.ok() || (*rows)->Rows().empty()) return "";
  return (*rows)->Rows().front().Date;
}

template <typename T>
const std::vector<T>& rowsOf(const Result<db::SharedRows<T>>& rows) {
  // Static, so the reference returned for a failed read outlives the call; otherwise it points
  // into the caller's rows, which must outlive it.
  static const std::vector<T> kNone;
  return rows.ok() ? (*rows)->Rows() : kNone;
}

// The page's reads: the last year of each series (up to its latest date) and
// the syncs. The page is made again only when one of them changed.
class HomePage {
 public:
  // Keeps a reference, so the store must outlive the page.
  explicit HomePage(db::DB& db) : db_(db) {}

  // Reads the store on each call and saves only the making of the HTML: the reads form a key, and
  // when it equals the kept one the kept text is returned. Request threads share the object, so
  // memo_ is touched under mu_.
  std::string Render() {
    const std::string selic_from = yearBefore(latestDate(db_.LatestSelic()));
    const std::string cdi_from = yearBefore(latestDate(db_.LatestCDI()));
    const std::string ipca_from = yearBefore(latestDate(db_.LatestIPCA()));
    std::string usd_from, eur_from;
    // The pairs may have different latest dates, so each gets its own year; a failed read leaves
    // both starts empty.
    if (auto fx = db_.LatestFX(); fx.ok()) {
      for (const auto& row : (*fx)->Rows()) {
        if (row.Pair == "USD/BRL") usd_from = yearBefore(row.Date);
        if (row.Pair == "EUR/BRL") eur_from = yearBefore(row.Date);
      }
    }
    // A series without rows asks for nothing: its "from" would be no date.
    Reads reads{
        db_.SharedSelic(-1, selic_from, ""),       db_.SharedCDI(-1, cdi_from, ""),
        db_.SharedIPCA(-1, ipca_from, ""),         db_.SharedFX(-1, "USD/BRL", usd_from, ""),
        db_.SharedFX(-1, "EUR/BRL", eur_from, ""),
    };
    auto syncs = db_.SyncStatuses();
    std::vector<db::SyncStatus> sync_rows = syncs.ok() ? *syncs : std::vector<db::SyncStatus>{};
    // Building the key dereferences each result, so all must have succeeded. A page made from a
    // failed read is not kept, and the next request tries again.
    const bool all_read = reads.selic.ok() && reads.cdi.ok() && reads.ipca.ok() &&
                          reads.usd.ok() && reads.eur.ok() && syncs.ok();
    Key key;
    if (all_read) {
      key = Key{*reads.selic, *reads.cdi, *reads.ipca, *reads.usd, *reads.eur, sync_rows};
      std::lock_guard<std::mutex> held(mu_);
      // The text is copied out before the lock is released, so another thread replacing memo_
      // cannot disturb it.
      if (memo_ && memo_->first == key) return memo_->second;
    }
    // Made outside the lock, so a slow page does not hold up the others; two requests may make the
    // same page, and the last to finish leaves its own in memo_.
    std::string body = make(reads, sync_rows);
    if (all_read) {
      std::lock_guard<std::mutex> held(mu_);
      // One page is kept at a time: emplace destroys the earlier pair. The body is copied because
      // it is still to be returned.
      memo_.emplace(std::move(key), body);
    }
    return body;
  }

 private:
  // Results, not rows, so that one failed series becomes an empty card through rowsOf while the
  // others are drawn.
  struct Reads {
    Result<db::SharedRows<db::SelicRecord>> selic;
    Result<db::SharedRows<db::CDIRecord>> cdi;
    Result<db::SharedRows<db::IPCARecord>> ipca;
    Result<db::SharedRows<db::FXRecord>> usd;
    Result<db::SharedRows<db::FXRecord>> eur;
  };
  // What the page is drawn from. A new input to make must be added here too, or a change in it
  // would go on serving the old page.
  struct Key {
    db::SharedRows<db::SelicRecord> selic;
    db::SharedRows<db::CDIRecord> cdi;
    db::SharedRows<db::IPCARecord> ipca;
    db::SharedRows<db::FXRecord> usd;
    db::SharedRows<db::FXRecord> eur;
    std::vector<db::SyncStatus> syncs;
    bool operator==(const Key&) const = default;
  };

  static std::string make(const Reads& r, const std::vector<db::SyncStatus>& syncs) {
    const auto& selic = rowsOf(r.selic);
    const auto& cdi = rowsOf(r.cdi);
    const auto& ipca = rowsOf(r.ipca);
    // The yearly rate where the rows have it, else the daily or monthly one.
    const bool selic_target = !selic.empty() && selic.front().TargetRate.has_value();
    const bool cdi_annual = !cdi.empty() && cdi.front().AnnualRate.has_value();
    const bool ipca_12m = !ipca.empty() && ipca.front().Accumulated12m.has_value();
    std::vector<Card> cards;
    cards.push_back(makeCard<db::SelicRecord>(
        "selic", "SELIC", selic,
        [selic_target](const db::SelicRecord& row) {
          // The newest row picks the rate for the whole series: when that is the target rate, an
          // older row without one gives nullopt and makeCard passes over it, so the chart does not
          // mix yearly and daily figures.
          return selic_target ? row.TargetRate : std::optional<double>(row.DailyRate);
        },
        selic_target ? 2 : 6, "", "%", selic_target ? "target rate per year" : "rate per day"));
    // Six decimals for a daily rate because it is small: 0.043739 would come out as 0.04 with two.
    cards.push_back(makeCard<db::CDIRecord>(
        "cdi", "CDI", cdi,
        [cdi_annual](const db::CDIRecord& row) {
          return cdi_annual ? row.AnnualRate : std::optional<double>(row.DailyRate);
        },
        cdi_annual ? 2 : 6, "", "%", cdi_annual ? "rate per year" : "rate per day"));
    cards.push_back(makeCard<db::IPCARecord>(
        "ipca", "IPCA", ipca,
        [ipca_12m](const db::IPCARecord& row) {
          return ipca_12m ? row.Accumulated12m : std::optional<double>(row.MonthlyRate);
        },
        2, "", "%", ipca_12m ? "inflation over 12 months" : "inflation in the month"));
    auto rate = [](const db::FXRecord& row) { return std::optional<double>(row.Rate); };
    cards.push_back(makeCard<db::FXRecord>("usd-brl", "USD/BRL", rowsOf(r.usd), rate, 4, "R$ ", "",
                                           "reais per US dollar"));
    cards.push_back(makeCard<db::FXRecord>("eur-brl", "EUR/BRL", rowsOf(r.eur), rate, 4, "R$ ", "",
                                           "reais per euro"));

    std::string out = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Halvorin API</title>
<link rel="icon" href="/favicon.ico">
<style>
)html";
    out += kPageStyle;
    out += R"html(</style>
</head>
<body>
<main class="container">
<h1>Halvorin</h1>
<p class="lead">Brazil's public financial data in one JSON API: the central bank's SELIC, CDI, IPCA and exchange-rate series, and the securities regulator's company registry and filings, with full-text search.</p>
<section class="series" aria-label="Latest values">
)html";
    for (const Card& card : cards) out += cardHTML(card);
    out += "</section>\n<h2>Data sources</h2>\n";
    out += syncsHTML(syncs);
    out +=
        R"html(<nav class="links"><a href="/docs">Documentation</a> <a href="/pricing">Pricing and API keys</a> <a href="/health">Health</a></nav>
<p class="muted">Market data is open without a key (30 requests per minute); companies, filings and search come with a key on a paid plan.</p>
</main>
</body>
</html>
)html";
    return out;
  }

  db::DB& db_;
  std::mutex mu_;
  std::optional<std::pair<Key, std::string>> memo_;  // guarded by mu_
};

}  // namespace

void RegisterHome(http::Router& router, db::DB& db) {
  // The route's function holds the page by shared pointer: the mutex makes HomePage uncopyable,
  // and the kept text must last from one request to the next.
  auto page = std::make_shared<HomePage>(db);
  router.Get("/", [page](http::Context& c) { return c.Send(200, "text/html", page->Render()); });
  // Drawn once, at registration, and shared by the requests after it.
  auto icon = std::make_shared<const std::string>(makeFavicon());
  router.Get("/favicon.ico", [icon](http::Context& c) {
    c.SetHeader("Cache-Control", "public, max-age=86400");
    return c.Send(200, "image/x-icon", *icon);
  });
  router.Get("/robots.txt",
             [](http::Context& c) { return c.Send(200, "text/plain", std::string(kRobots)); });
}

}  // namespace halvorin::api
