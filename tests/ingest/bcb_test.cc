// Central bank sync: windows, conversions, reply decoding, and syncs into a real store.
#include "ingest/bcb.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/fake_upstream.h"
#include "support/log_lines.h"
#include "support/service_process.h"

namespace halvorin::ingest {
namespace {

using namespace std::chrono_literals;
using halvorin::testing::FakeUpstream;
using halvorin::testing::LogLines;
using halvorin::testing::TempDir;

// The window arithmetic runs on fixed dates, so results do not depend on the clock. Daily series
// reach back 2 x lastN days and monthly ones 31 x lastN, with a floor of 60: 36 months give 36 x
// 31 = 1116 days, while 1 month gives 31 and is raised to 60.
TEST(BCBWindowTest, DailySeriesTakeTwiceLastNDaysAndMonthlyOnesLastNMonths) {
  const std::chrono::year_month_day march5{2024y, std::chrono::March, 5d};
  const std::chrono::year_month_day new_year{2025y, std::chrono::January, 1d};
  const struct {
    int series;
    int last_n;
    std::chrono::year_month_day today;
    // Length of the window, which is also the distance between its ends: 1500 days back from 5
    // March 2024 is 26 January 2020, leap days included.
    int days;
    const char* from;
    const char* to;
  } cases[] = {
      {kSeriesSelicDaily, 750, march5, 1500, "26/01/2020", "05/03/2024"},
      {kSeriesUSDBRL, 750, new_year, 1500, "23/11/2020", "01/01/2025"},
      {kSeriesCDIDaily, 10, march5, 60, "05/01/2024", "05/03/2024"},  // raised to 60
      {kSeriesCDIDaily, 30, march5, 60, "05/01/2024", "05/03/2024"},
      {kSeriesIPCAMonthly, 36, march5, 1116, "13/02/2021", "05/03/2024"},
      {kSeriesIPCA12m, 36, new_year, 1116, "12/12/2021", "01/01/2025"},
      {kSeriesIPCA12m, 1, new_year, 60, "02/11/2024", "01/01/2025"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("series " + std::to_string(c.series) + " lastN " + std::to_string(c.last_n));
    EXPECT_EQ(detail::windowDays(c.series, c.last_n), c.days);
    auto window = detail::bcbWindow(c.today, c.series, c.last_n);
    EXPECT_EQ(window.from, c.from);
    EXPECT_EQ(window.to, c.to);
  }
  // The dates keep their day/month/year form and their slashes go into the query unescaped, so the
  // expected target has to match byte for byte.
  EXPECT_EQ(detail::bcbSeriesPath(11, {"26/01/2020", "05/03/2024"}),
            "/dados/serie/bcdata.sgs.11/dados?formato=json&dataInicial=26/01/2020"
            "&dataFinal=05/03/2024");
}

// The three pieces are swapped as text, without padding or a calendar check: "5/3/2024" becomes
// "2024-3-5", and "//" has three empty pieces and becomes "--". Input with any other number of
// pieces comes back unchanged, which leaves a date already in year-first form alone.
TEST(BCBConversionTest, DatesTurnAroundOnlyWithExactlyThreePieces) {
  const struct {
    const char* input;
    const char* want;
  } cases[] = {
      {"05/03/2024", "2024-03-05"},
      {"5/3/2024", "2024-3-5"},
      {"2024-03-05", "2024-03-05"},
      {"01/02", "01/02"},
      {"a/b/c/d", "a/b/c/d"},
      {"", ""},
      {"//", "--"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::parseBCBDate(c.input), c.want) << "input: \"" << c.input << '"';
  }
}

// The whole text must be one finite number. "1,234,5" turns into "1.234,5", whose second comma is
// left over, so it gives none; a leading space, a trailing percent sign and an overflowing
// exponent are refused as well.
TEST(BCBConversionTest, ValuesTakeCommaOrPointAndOtherwiseGiveNone) {
  const struct {
    const char* input;
    std::optional<double> want;
  } cases[] = {
      {"13,65", 13.65},
      {"13.65", 13.65},
      {"0,043739", 0.043739},
      {"-0,5", -0.5},
      {"+2", 2},
      {"1e2", 100},
      {"0", 0},
      {"1,234,5", std::nullopt},  // only the first comma becomes a point
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"n/a", std::nullopt},
      {"13.65%", std::nullopt},
      {" 13.65", std::nullopt},
      {"+-1", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"1e999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = detail::parseBCBValue(c.input);
    // Presence is compared first and ends the test on a mismatch, so both optionals are known to
    // hold a value when they are dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << "input: \"" << c.input << '"';
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want) << "input: \"" << c.input << '"';
    }
  }
}

// Decoding has three outcomes: a list of records, an API error when the first byte is an opening
// brace, and a parse error for anything else that does not fit. The last two quote the body, cut
// to 300 and 200 bytes.
TEST(BCBReplyTest, DecodesArraysAndNullAndRejectsOtherShapes) {
  // Unknown members such as "extra" are ignored whatever their type, and a record without "data"
  // is still accepted. A member that is present but null or a number is refused, as the table
  // further down shows.
  auto records = detail::decodeBCBReply(
      11, R"([{"data":"05/03/2024","valor":"13,65","extra":[1,2]},{"valor":"1"}])");
  ASSERT_TRUE(records.ok()) << records.error().message;
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].Data, "05/03/2024");
  EXPECT_EQ((*records)[0].Valor, "13,65");
  EXPECT_EQ((*records)[1].Data, "");  // a missing member stays empty
  EXPECT_EQ((*records)[1].Valor, "1");

  // A null reply counts as an empty list, not as an error, so a sync that gets one succeeds with
  // no records.
  for (const char* empty : {"[]", "null", " [ ] "}) {
    auto none = detail::decodeBCBReply(11, empty);
    ASSERT_TRUE(none.ok()) << empty << ": " << none.error().message;
    EXPECT_TRUE(none->empty()) << empty;
  }

  // At 326 bytes the page is longer than the 200 that are quoted, so this case shows the cut; the
  // shorter bodies must be quoted whole.
  const std::string html = "<html><body>" + std::string(300, 'x') + "</body></html>";
  const struct {
    std::string body;
    std::string quoted;
  } undecodable[] = {
      {"", ""},
      {html, html.substr(0, 200)},
      {R"([{"data":"05/03/2024","valor":13.65}])", R"([{"data":"05/03/2024","valor":13.65}])"},
      {R"([{"data":null,"valor":"1"}])", R"([{"data":null,"valor":"1"}])"},
      {R"(["05/03/2024"])", R"(["05/03/2024"])"},
      {R"([null])", R"([null])"},
      {R"("text")", R"("text")"},
      {R"([{"data":"1","valor":"2"})", R"([{"data":"1","valor":"2"})"},  // cut short
      {" {\"erro\":1}", " {\"erro\":1}"},  // not an error object: first byte is a space
  };
  for (const auto& c : undecodable) {
    auto failed = detail::decodeBCBReply(433, c.body);
    ASSERT_FALSE(failed.ok()) << "body: " << c.body;
    const std::string& message = failed.error().message;
    EXPECT_EQ(message.rfind("parse BCB series 433: ", 0), 0u) << message;
    const std::string suffix = " (body: " + c.quoted + ")";
    // 22 is the length of "parse BCB series 433: ". This check also keeps the subtraction in the
    // substr below from wrapping around.
    ASSERT_GE(message.size(), suffix.size() + 22) << message;
    EXPECT_EQ(message.substr(message.size() - suffix.size()), suffix) << message;
    // Strictly longer than prefix plus suffix means that some text of the decoder stands between
    // them; its wording is left open.
    EXPECT_GT(message.size(), suffix.size() + 22) << "decoder cause missing: " << message;
  }

  // 411 bytes in all, so the message must stop after the first 300. Unlike a parse error, an API
  // error has no decoder cause and no "(body: ...)" wrapping.
  const std::string object = "{\"erro\":\"" + std::string(400, 'e') + "\"}";
  auto api_error = detail::decodeBCBReply(432, object);
  ASSERT_FALSE(api_error.ok());
  EXPECT_EQ(api_error.error().message, "BCB API error for series 432: " + object.substr(0, 300));
  auto short_error = detail::decodeBCBReply(432, "{}");
  ASSERT_FALSE(short_error.ok());
  EXPECT_EQ(short_error.error().message, "BCB API error for series 432: {}");
}

// Routes are registered by path alone. The query holds a window that moves with the current date,
// so tests check it separately through Targets().
std::string seriesPath(int series) {
  return "/dados/serie/bcdata.sgs." + std::to_string(series) + "/dados";
}

// A JSON reply of {"data", "valor"} objects.
std::string reply(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string out = "[";
  for (const auto& [date, value] : rows) {
    // The opening bracket is the one character present before the first row, so a comma is added
    // from the second row on. No rows give "[]". Dates and values are inserted unescaped and must
    // not contain quotes or backslashes.
    if (out.size() > 1) out += ",";
    out += R"({"data":")" + date + R"(","valor":")" + value + R"("})";
  }
  return out + "]";
}

// Fake central bank, a fresh store and the log lines written meanwhile.
class BCBSyncTest : public ::testing::Test {
 protected:
  // Points the bank's base URL at the fake and opens an empty store. The second URL belongs to a
  // service these tests do not use, so it gets a local port with no fake behind it.
  void SetUp() override {
    SetBaseURLs(fake_.BaseURL(), "http://127.0.0.1:1");
    auto opened = db::DB::New(dir_.path() + "/market.db");
    // A fatal failure in SetUp makes gtest skip the test body, so the bodies may use db_ without a
    // null check.
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db_ = std::move(*opened);
  }
  // The base URLs are set through a free function and outlive the fixture, so they are put back
  // before the fake they point at is destroyed.
  void TearDown() override { SetBaseURLs("https://api.bcb.gov.br", "https://dados.cvm.gov.br"); }

  // Routing a series again replaces its reply, which lets one test run several syncs with
  // different data.
  void route(int series, std::string body, int status = 200) {
    fake_.Route(seriesPath(series), status, std::move(body));
  }

  // Routes every series with one good observation each, except SELIC.
  void routeAllButSelic() {
    route(kSeriesCDIDaily, reply({{"05/03/2024", "0,043739"}}));
    route(kSeriesCDIAnnual, reply({{"05/03/2024", "11,15"}}));
    // Two months but a single 12-month figure, so the join must leave January without an
    // accumulated value.
    route(kSeriesIPCAMonthly, reply({{"01/01/2024", "0,42"}, {"01/02/2024", "0,83"}}));
    route(kSeriesIPCA12m, reply({{"01/02/2024", "4,50"}}));
    route(kSeriesUSDBRL, reply({{"04/03/2024", "4,9453"}, {"05/03/2024", "4,9517"}}));
    route(kSeriesEURBRL, reply({{"05/03/2024", "5,3789"}}));
  }

  // Rows come newest first, so index 0 is the latest date. A failed query is recorded and gives an
  // empty list; callers therefore assert the size before they index.
  std::vector<db::SelicRecord> selic() {
    auto rows = db_->ListSelic(-1, "", "");
    EXPECT_TRUE(rows.ok()) << rows.error().message;
    return rows.ok() ? *rows : std::vector<db::SelicRecord>{};
  }

  // The request target fetchBCBSeries sends today for a series.
  static std::string target(int series, int last_n) {
    // Uses the local date at the moment of the call, so it matches a recorded request only if both
    // were made on the same day.
    return detail::bcbSeriesPath(series, detail::bcbWindow(detail::localToday(), series, last_n));
  }

  FakeUpstream fake_;
  // Members are destroyed in reverse order, so the store goes before the directory that holds its
  // file. Declaring db_ above dir_ would turn that around.
  TempDir dir_;
  std::unique_ptr<db::DB> db_;
  LogLines logs_;
};

// Series 11 decides which rows exist, and series 432 only fills in their target. 1 and 6 March
// have no target and stay null, while 7 March has a target but no daily row and is not stored.
TEST_F(BCBSyncTest, SelicJoinsDailyFromSeries11WithTargetFrom432ByDate) {
  route(kSeriesSelicDaily,
        reply({{"01/03/2024", "0,043739"}, {"05/03/2024", "0.043739"}, {"06/03/2024", "0,05"}}));
  route(kSeriesSelicTarget, reply({{"05/03/2024", "11,25"},
                                   {"05/03/2024", "10,75"},     // the later value wins
                                   {"07/03/2024", "11,00"}}));  // no daily row: dropped
  auto result = FetchSelic(*db_);
  ASSERT_TRUE(result.ok()) << result.error().message;

  auto rows = selic();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Date, "2024-03-06");
  EXPECT_DOUBLE_EQ(rows[0].DailyRate, 0.05);
  EXPECT_EQ(rows[0].TargetRate, std::nullopt);
  EXPECT_EQ(rows[1].Date, "2024-03-05");
  EXPECT_DOUBLE_EQ(rows[1].DailyRate, 0.043739);
  EXPECT_EQ(rows[1].TargetRate, std::optional<double>(10.75));
  EXPECT_EQ(rows[2].Date, "2024-03-01");
  EXPECT_EQ(rows[2].TargetRate, std::nullopt);
  // Neither series supplies an annual rate, so the column must stay null instead of being derived
  // from the daily rate.
  for (const auto& row : rows) EXPECT_EQ(row.AnnualRate, std::nullopt) << row.Date;

  EXPECT_NE(logs_.FirstWithMessage("fetching Selic data from BCB"), "");
  EXPECT_NE(logs_.FirstWithMessage("selic data loaded", " records=3"), "")
      << logs_.FirstWithMessage("selic data loaded");
  // The primary series is asked for first, then the target, each exactly once and with the same
  // lastN of 750.
  EXPECT_EQ(fake_.Targets(), (std::vector<std::string>{target(11, 750), target(432, 750)}));
}

// The HTTP status does not decide the outcome: the page sent with 502 fails because it cannot be
// decoded, and its message reads like any other parse error.
TEST_F(BCBSyncTest, UndecodablePrimaryFailsTheSyncAndStoresNothing) {
  const std::string html = "<!DOCTYPE html><html><body>" + std::string(300, 'x') + "</body></html>";
  const std::string object = "{\"erro\":\"" + std::string(400, 'e') + "\"}";
  const struct {
    std::string body;
    int status;
    std::string prefix;
    std::string suffix;
  } cases[] = {
      {object, 200, "selic daily: BCB API error for series 11: " + object.substr(0, 300), ""},
      {html, 502, "selic daily: parse BCB series 11: ", " (body: " + html.substr(0, 200) + ")"},
      {"", 200, "selic daily: parse BCB series 11: ", " (body: )"},
  };
  for (const auto& c : cases) {
    route(kSeriesSelicDaily, c.body, c.status);
    route(kSeriesSelicTarget, reply({{"05/03/2024", "11,25"}}));
    auto result = FetchSelic(*db_);
    ASSERT_FALSE(result.ok()) << c.body;
    const std::string& message = result.error().message;
    EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
    // An empty suffix marks an API error, whose prefix is already the complete message. The parse
    // errors have a decoder text in the middle that is not pinned down.
    if (c.suffix.empty()) {
      EXPECT_EQ(message, c.prefix);
    } else {
      ASSERT_GT(message.size(), c.prefix.size() + c.suffix.size()) << message;
      EXPECT_EQ(message.substr(message.size() - c.suffix.size()), c.suffix) << message;
    }
  }
  EXPECT_TRUE(selic().empty());
  EXPECT_EQ(logs_.FirstWithMessage("selic data loaded"), "");
  // One request for each of the three cases, all for series 11.
  EXPECT_EQ(fake_.Targets().size(), 3u);  // the secondary series is never asked for
}

// A value that is not a number is skipped (primary) or absent (secondary),
// never stored as 0, and a corrected value is taken by the next sync.
TEST_F(BCBSyncTest, UnparsableValuesAreSkippedNotStoredAsZero) {
  route(kSeriesSelicDaily,
        reply({{"04/03/2024", ""}, {"05/03/2024", "n/a"}, {"06/03/2024", "0,05"}}));
  route(kSeriesSelicTarget, reply({{"06/03/2024", "x"}}));
  ASSERT_TRUE(FetchSelic(*db_).ok());
  auto rows = selic();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Date, "2024-03-06");
  EXPECT_EQ(rows[0].TargetRate, std::nullopt);
  // The empty text and "n/a" both count as unparsable, hence 2. Each series logs its own count.
  EXPECT_NE(logs_.FirstWithMessage("skipped unparsable values", " series=11 count=2"), "")
      << logs_.FirstWithMessage("skipped unparsable values");
  EXPECT_NE(logs_.FirstWithMessage("skipped unparsable values", " series=432 count=1"), "");
  EXPECT_NE(logs_.FirstWithMessage("selic data loaded", " records=1"), "");

  // 5 March was skipped above and so never stored, which is why its corrected value can still go
  // in. 6 March is missing from this reply but stays from the first sync, giving two rows with 5
  // March at index 1.
  route(kSeriesSelicDaily, reply({{"05/03/2024", "0,04"}}));
  ASSERT_TRUE(FetchSelic(*db_).ok());
  rows = selic();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_DOUBLE_EQ(rows[1].DailyRate, 0.04);

  route(kSeriesUSDBRL, reply({{"05/03/2024", "-"}, {"06/03/2024", "4,95"}}));
  // A pair with an empty reply adds no rows and does not fail the sync, so the single row expected
  // below is the dollar rate of 6 March.
  route(kSeriesEURBRL, reply({}));
  ASSERT_TRUE(FetchFX(*db_).ok());
  auto fx = db_->ListFX(-1, "", "", "");
  ASSERT_TRUE(fx.ok());
  ASSERT_EQ(fx->size(), 1u);
  EXPECT_NE(logs_.FirstWithMessage("skipped unparsable values", " series=1 count=1"), "");
}

// Losing the target series costs only the target column: the sync still succeeds, and the cause
// appears in a warning instead of the result.
TEST_F(BCBSyncTest, FailingSecondaryStoresPrimaryWithNullTarget) {
  route(kSeriesSelicDaily, reply({{"04/03/2024", "0,043739"}, {"05/03/2024", "0,043739"}}));
  // 432 is not routed: the fake answers 404 with a text page.
  auto result = FetchSelic(*db_);
  ASSERT_TRUE(result.ok()) << result.error().message;
  auto rows = selic();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_EQ(row.TargetRate, std::nullopt) << row.Date;
  const std::string warning = logs_.FirstWithMessage("failed to fetch selic target");
  EXPECT_NE(warning.find("level=WARN"), std::string::npos) << warning;
  EXPECT_NE(warning.find("error=\"parse BCB series 432: "), std::string::npos) << warning;
  EXPECT_NE(logs_.FirstWithMessage("selic data loaded", " records=2"), "");
}

TEST_F(BCBSyncTest, RowsAlreadyStoredStayAsTheyAreButAreCounted) {
  // A date twice in one reply: the first row is kept, both count.
  route(kSeriesSelicDaily,
        reply({{"04/03/2024", "1,5"}, {"04/03/2024", "2,5"}, {"05/03/2024", "2"}}));
  route(kSeriesSelicTarget, "[]");
  ASSERT_TRUE(FetchSelic(*db_).ok());
  // The count covers rows handed to the store, not rows added: three are counted here although
  // only two dates end up stored.
  EXPECT_NE(logs_.FirstWithMessage("selic data loaded", " records=3"), "");

  // A later, overlapping sync knows other values and a target: nothing changes.
  logs_.Clear();
  route(kSeriesSelicDaily, reply({{"05/03/2024", "9"}, {"06/03/2024", "3"}}));
  // 5 March already has a row with a null target, and the sync does not fill it in afterwards. 6
  // March is new, so it is stored together with its target.
  route(kSeriesSelicTarget, reply({{"05/03/2024", "11,25"}, {"06/03/2024", "11,25"}}));
  ASSERT_TRUE(FetchSelic(*db_).ok());
  EXPECT_NE(logs_.FirstWithMessage("selic data loaded", " records=2"), "");

  auto rows = selic();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Date, "2024-03-06");
  EXPECT_EQ(rows[0].TargetRate, std::optional<double>(11.25));
  EXPECT_EQ(rows[1].Date, "2024-03-05");
  EXPECT_DOUBLE_EQ(rows[1].DailyRate, 2);
  EXPECT_EQ(rows[1].TargetRate, std::nullopt);
  EXPECT_EQ(rows[2].Date, "2024-03-04");
  EXPECT_DOUBLE_EQ(rows[2].DailyRate, 1.5);
}

TEST_F(BCBSyncTest, EmptyRepliesAndRejectedRowsCountZeroAndSucceed) {
  route(kSeriesSelicDaily, "[]");
  route(kSeriesSelicTarget, "null");
  ASSERT_TRUE(FetchSelic(*db_).ok());
  EXPECT_NE(logs_.FirstWithMessage("selic data loaded", " records=0"), "");

  // Without clearing, the search below would find the "records=0" line of the first sync and pass
  // regardless of the second.
  logs_.Clear();
  route(kSeriesSelicDaily, reply({{"05/03/2024", "0,043739"}}));
  ASSERT_TRUE(db_->Close().ok());  // every insert now fails
  // Rows the store refuses are left out of the count but do not turn the sync into an error.
  ASSERT_TRUE(FetchSelic(*db_).ok());
  EXPECT_NE(logs_.FirstWithMessage("selic data loaded", " records=0"), "");
}

TEST_F(BCBSyncTest, AllSeriesAreAskedForWithTheirWindowsAndStored) {
  route(kSeriesSelicDaily, reply({{"05/03/2024", "0,043739"}}));
  route(kSeriesSelicTarget, reply({{"05/03/2024", "11,25"}}));
  routeAllButSelic();
  auto result = FetchAllBCB(*db_);
  ASSERT_TRUE(result.ok()) << result.error().message;

  // The order is part of the check: SELIC, CDI, IPCA, then the two currency pairs, with each
  // secondary series right after its primary. The two IPCA series ask for 36 months, the others
  // for 750.
  EXPECT_EQ(fake_.Targets(),
            (std::vector<std::string>{target(11, 750), target(432, 750), target(12, 750),
                                      target(4389, 750), target(433, 36), target(13522, 36),
                                      target(1, 750), target(21619, 750)}));
  auto cdi = db_->ListCDI(-1, "", "");
  ASSERT_TRUE(cdi.ok());
  ASSERT_EQ(cdi->size(), 1u);
  EXPECT_EQ((*cdi)[0].Date, "2024-03-05");
  EXPECT_EQ((*cdi)[0].AnnualRate, std::optional<double>(11.15));
  auto ipca = db_->ListIPCA(-1, "", "");
  ASSERT_TRUE(ipca.ok());
  ASSERT_EQ(ipca->size(), 2u);
  EXPECT_EQ((*ipca)[0].Date, "2024-02-01");
  EXPECT_DOUBLE_EQ((*ipca)[0].MonthlyRate, 0.83);
  EXPECT_EQ((*ipca)[0].Accumulated12m, std::optional<double>(4.5));
  // January has no 12-month figure in the routed reply, so its row is kept with a null there.
  EXPECT_EQ((*ipca)[1].Accumulated12m, std::nullopt);
  auto usd = db_->ListFX(-1, "USD/BRL", "", "");
  ASSERT_TRUE(usd.ok());
  ASSERT_EQ(usd->size(), 2u);
  EXPECT_DOUBLE_EQ((*usd)[0].Rate, 4.9517);
  auto eur = db_->ListFX(-1, "EUR/BRL", "", "");
  ASSERT_TRUE(eur.ok());
  ASSERT_EQ(eur->size(), 1u);

  EXPECT_NE(logs_.FirstWithMessage("cdi data loaded", " records=1"), "");
  EXPECT_NE(logs_.FirstWithMessage("ipca data loaded", " records=2"), "");
  EXPECT_NE(logs_.FirstWithMessage("fx data loaded", "pair=USD/BRL records=2"), "");
  EXPECT_NE(logs_.FirstWithMessage("fx data loaded", "pair=EUR/BRL records=1"), "");
  EXPECT_NE(logs_.FirstWithMessage("BCB sync complete", " duration="), "");
}

TEST_F(BCBSyncTest, FailingSelicAloneIsReportedWhileTheRestSyncs) {
  // Series 432 needs no route here, because the sync gives up on SELIC once series 11 has failed.
  route(kSeriesSelicDaily, R"({"erro":"Value(s) not found"})");
  routeAllButSelic();
  route(kSeriesEURBRL, "<html>busy</html>");  // an FX pair failing is only a warning
  auto result = FetchAllBCB(*db_);
  ASSERT_FALSE(result.ok());
  // The currency failure is absent from the joined message; it shows up only in the log checked
  // below.
  EXPECT_EQ(result.error().message,
            "bcb errors: selic daily: BCB API error for series 11: "
            R"({"erro":"Value(s) not found"})");

  EXPECT_TRUE(selic().empty());
  EXPECT_EQ(db_->ListCDI(-1, "", "")->size(), 1u);
  EXPECT_EQ(db_->ListIPCA(-1, "", "")->size(), 2u);
  EXPECT_EQ(db_->ListFX(-1, "USD/BRL", "", "")->size(), 2u);
  EXPECT_EQ(db_->ListFX(-1, "EUR/BRL", "", "")->size(), 0u);
  const std::string warning = logs_.FirstWithMessage("failed to fetch fx");
  EXPECT_NE(warning.find("pair=EUR/BRL error=\"parse BCB series 21619: "), std::string::npos)
      << warning;
  EXPECT_NE(logs_.FirstWithMessage("BCB sync complete"), "");
}

TEST_F(BCBSyncTest, UnreachableServiceFailsEveryJoinedSyncWithTheTransportError) {
  int closed_port;
  {
    // This fake lives only for the block. Its port was valid a moment ago and has no server once
    // the block ends, so connecting to it is refused.
    FakeUpstream gone;
    closed_port = gone.Port();
  }
  SetBaseURLs("http://127.0.0.1:" + std::to_string(closed_port), "http://127.0.0.1:1");
  auto selic_only = FetchSelic(*db_);
  ASSERT_FALSE(selic_only.ok());
  // The "selic daily: " prefix is added to the message while curl's error code is carried through,
  // so callers can still tell a transport failure by its code.
  EXPECT_EQ(selic_only.error().code, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(selic_only.error().message.rfind("selic daily: Failed to connect to 127.0.0.1", 0), 0u)
      << selic_only.error().message;

  auto result = FetchAllBCB(*db_);
  ASSERT_FALSE(result.ok());
  // The three joined syncs fail, in order, each with curl's text; FX only warns.
  std::string_view rest = result.error().message;
  ASSERT_EQ(rest.rfind("bcb errors: ", 0), 0u) << rest;
  rest.remove_prefix(std::string_view("bcb errors: ").size());
  // Takes one failure off the front per round. The last part has no "; " after it, so find gives
  // npos and substr takes all that remains; min then keeps the removal of size + 2 from running
  // past the end.
  for (const char* prefix : {"selic daily: ", "cdi daily: ", "ipca monthly: "}) {
    const std::string_view part = rest.substr(0, rest.find("; "));
    EXPECT_EQ(part.rfind(std::string(prefix) + "Failed to connect to 127.0.0.1", 0), 0u) << part;
    rest.remove_prefix(std::min(rest.size(), part.size() + 2));
  }
  // Nothing may be left after the three parts, which proves that no currency failure was joined
  // in.
  EXPECT_TRUE(rest.empty()) << rest;
  EXPECT_NE(logs_.FirstWithMessage("failed to fetch fx", "pair=USD/BRL"), "");
  EXPECT_NE(logs_.FirstWithMessage("failed to fetch fx", "pair=EUR/BRL"), "");
  EXPECT_NE(logs_.FirstWithMessage("BCB sync complete"), "");
}

}  // namespace
}  // namespace halvorin::ingest
