/*
 * Inserts dated rates through the store and checks what its list and current-row calls return for
 * SELIC, CDI, IPCA and FX. Most checks rest on two rules: the first row stored for a key stays as
 * it is, and lists come newest date first. Dates are plain strings, so bounds and order follow
 * text comparison, which matches the calendar only for zero-padded dates. The range test fills
 * every table with the same days, so one set of cases can be run against all four.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "db/db_fixture.h"
#include "db/store.h"

namespace halvorin::db {
namespace {

using testing::StoreTest;

// Zero padding keeps text order equal to date order: unpadded, "2024-1-9" would sort after
// "2024-1-10". A four-digit year gives 10 characters, which fit the buffer with the terminator.
std::string day(int y, int m, int d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

// Keeps the rows' order, so the result also shows how a list was sorted. It takes any record with
// a Date member, which lets the four rate types be compared in one loop.
template <typename Record>
std::vector<std::string> dates(const std::vector<Record>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Date);
  return out;
}

TEST_F(StoreTest, DuplicateDateKeepsTheFirstValues) {
  ASSERT_TRUE(db_->InsertSelic("2024-01-02", 0.04, 10.5, std::nullopt).ok());
  // The repeated date still reports success; only the values read back show that the second insert
  // was dropped.
  ASSERT_TRUE(db_->InsertSelic("2024-01-02", 0.09, 11.0, 11.25).ok());
  ASSERT_TRUE(db_->InsertCDI("2024-01-02", 0.04, std::nullopt).ok());
  ASSERT_TRUE(db_->InsertCDI("2024-01-02", 0.05, 13.0).ok());
  auto selic = db_->ListSelic(-1, "", "");
  ASSERT_TRUE(selic.ok()) << selic.error().message;
  ASSERT_EQ(selic->size(), 1u);
  EXPECT_EQ((*selic)[0].DailyRate, 0.04);
  EXPECT_EQ((*selic)[0].AnnualRate, 10.5);
  EXPECT_EQ((*selic)[0].TargetRate, std::nullopt);  // a later sync does not complete it
  auto cdi = db_->CurrentCDI();
  // Two separate conditions: ok() says the query ran, and *cdi says a row was found. Both must
  // hold before the fields are read.
  ASSERT_TRUE(cdi.ok() && *cdi);
  EXPECT_EQ((*cdi)->DailyRate, 0.04);
  EXPECT_EQ((*cdi)->AnnualRate, std::nullopt);
}

// Zero and absent must stay distinct: a 0.0 that came back as nullopt, or the reverse, would fail
// here.
TEST_F(StoreTest, OptionalRatesReadBackAbsentOrAsStored) {
  ASSERT_TRUE(db_->InsertSelic("2024-01-01", 0.0, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(db_->InsertSelic("2024-01-02", 0.04, 0.0, 0.0).ok());
  ASSERT_TRUE(db_->InsertIPCA("2024-01-01", -0.02, std::nullopt).ok());
  ASSERT_TRUE(db_->InsertIPCA("2024-02-01", 0.0, 0.0).ok());
  // Reads the table directly, so the absent rates are shown to be stored as NULL and not as some
  // marker value that the list call turns back.
  EXPECT_EQ(Scalar("SELECT count(*) FROM selic_history WHERE annual_rate IS NULL"
                   " AND target_rate IS NULL"),
            "1");

  auto selic = db_->ListSelic(-1, "", "");
  ASSERT_TRUE(selic.ok() && selic->size() == 2);
  // Newest first, so index 0 is 2024-01-02 with its stored zeros and index 1 is 2024-01-01 with
  // none.
  EXPECT_EQ((*selic)[0].AnnualRate, 0.0);
  EXPECT_EQ((*selic)[0].TargetRate, 0.0);
  EXPECT_EQ((*selic)[1].DailyRate, 0.0);
  EXPECT_EQ((*selic)[1].AnnualRate, std::nullopt);
  EXPECT_EQ((*selic)[1].TargetRate, std::nullopt);
  auto ipca = db_->ListIPCA(-1, "", "");
  ASSERT_TRUE(ipca.ok() && ipca->size() == 2);
  EXPECT_EQ((*ipca)[0].Accumulated12m, 0.0);
  EXPECT_EQ((*ipca)[1].MonthlyRate, -0.02);
  EXPECT_EQ((*ipca)[1].Accumulated12m, std::nullopt);
}

TEST_F(StoreTest, FXKeepsOneRowPerDateAndPair) {
  ASSERT_TRUE(db_->InsertFX("2024-01-02", "USD/BRL", 4.90).ok());
  ASSERT_TRUE(db_->InsertFX("2024-01-02", "EUR/BRL", 5.40).ok());
  // Same date and pair as the first insert, so it is dropped without an error and 4.90 stays. The
  // EUR/BRL row shares only the date and is kept, which makes two rows.
  ASSERT_TRUE(db_->InsertFX("2024-01-02", "USD/BRL", 9.99).ok());
  auto all = db_->ListFX(-1, "", "", "");
  ASSERT_TRUE(all.ok()) << all.error().message;
  EXPECT_EQ(all->size(), 2u);
  auto usd = db_->ListFX(-1, "USD/BRL", "", "");
  ASSERT_TRUE(usd.ok() && usd->size() == 1);
  EXPECT_EQ((*usd)[0].Pair, "USD/BRL");
  EXPECT_EQ((*usd)[0].Rate, 4.90);
  auto lower = db_->ListFX(-1, "usd/brl", "", "");
  ASSERT_TRUE(lower.ok());
  EXPECT_TRUE(lower->empty());  // exact, case-sensitive
}

// 45 consecutive days from 2023-12-20 to 2024-02-02 in every rate table.
class MarketRangeTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    for (int i = 0; i < 45; ++i) {
      // Day 0 is 2023-12-20 and day 11 is 12-31; day 12 is 2024-01-01 (12 - 11) and day 42 is
      // 01-31; day 43 is 02-01 (43 - 42) and day 44 is 02-02. The expected counts below depend on
      // this 12, 31 and 2 split.
      int y = i < 12 ? 2023 : 2024;
      int m = i < 12 ? 12 : (i < 43 ? 1 : 2);
      int d = i < 12 ? 20 + i : (i < 43 ? i - 11 : i - 42);
      std::string date = day(y, m, d);
      ASSERT_TRUE(db_->InsertSelic(date, i, std::nullopt, std::nullopt).ok());
      ASSERT_TRUE(db_->InsertCDI(date, i, std::nullopt).ok());
      ASSERT_TRUE(db_->InsertIPCA(date, i, std::nullopt).ok());
      ASSERT_TRUE(db_->InsertFX(date, "USD/BRL", i).ok());
      ASSERT_TRUE(db_->InsertFX(date, "EUR/BRL", i).ok());
    }
  }
};

TEST_F(MarketRangeTest, LimitAndBounds) {
  // A limit of -1 means no limit, while 0 returns no rows. Bounds are inclusive and compared as
  // text: "2024-01" sorts before "2024-01-01", so as a lower bound it admits January and February
  // (31 + 2 = 33), but as an upper bound it stops at December (12).
  const struct {
    int64_t limit;
    std::string from, to;
    size_t count;
    std::string newest, oldest;
  } cases[] = {
      {30, "", "", 30, "2024-02-02", "2024-01-04"},
      {-1, "", "", 45, "2024-02-02", "2023-12-20"},
      {0, "", "", 0, "", ""},
      {100, "2024-01-01", "2024-01-31", 31, "2024-01-31", "2024-01-01"},
      {5, "2024-01-01", "2024-01-31", 5, "2024-01-31", "2024-01-27"},
      {-1, "2024-01", "", 33, "2024-02-02", "2024-01-01"},  // prefix: every January day
      {-1, "", "2024-01", 12, "2023-12-31", "2023-12-20"},  // prefix: no January day
      {-1, "2024-02-01", "", 2, "2024-02-02", "2024-02-01"},
      {-1, "2024-01-31", "2024-01-01", 0, "", ""},  // from after to
  };
  for (const auto& c : cases) {
    std::string label =
        "limit " + std::to_string(c.limit) + " from '" + c.from + "' to '" + c.to + "'";
    auto selic = db_->ListSelic(c.limit, c.from, c.to);
    auto cdi = db_->ListCDI(c.limit, c.from, c.to);
    auto ipca = db_->ListIPCA(c.limit, c.from, c.to);
    auto fx = db_->ListFX(c.limit, "EUR/BRL", c.from, c.to);
    ASSERT_TRUE(selic.ok() && cdi.ok() && ipca.ok() && fx.ok()) << label;
    for (const auto& got : {dates(*selic), dates(*cdi), dates(*ipca), dates(*fx)}) {
      ASSERT_EQ(got.size(), c.count) << label;
      // Cases that expect no rows leave newest and oldest blank, and front() on an empty vector is
      // undefined.
      if (got.empty()) continue;
      EXPECT_EQ(got.front(), c.newest) << label;
      EXPECT_EQ(got.back(), c.oldest) << label;
      // Reading backwards must give ascending dates, which means the list itself runs newest
      // first.
      EXPECT_TRUE(std::is_sorted(got.rbegin(), got.rend())) << label;
    }
  }
  // With no pair given, the limit counts rows and not dates: four rows are two dates for two
  // pairs. Only dates are compared, so the order of pairs within a day is left open.
  auto both = db_->ListFX(4, "", "2024-02-01", "");
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(dates(*both),
            (std::vector<std::string>{"2024-02-02", "2024-02-02", "2024-02-01", "2024-02-01"}));
}

// An empty table is a normal answer: the calls succeed and hold no row or an empty list.
TEST_F(StoreTest, LatestRowsOnEmptyTables) {
  auto selic = db_->CurrentSelic();
  auto cdi = db_->CurrentCDI();
  auto ipca = db_->CurrentIPCA();
  auto fx = db_->CurrentFX();
  ASSERT_TRUE(selic.ok() && cdi.ok() && ipca.ok() && fx.ok());
  EXPECT_FALSE(*selic);
  EXPECT_FALSE(*cdi);
  EXPECT_FALSE(*ipca);
  EXPECT_TRUE(fx->empty());
  auto list = db_->ListSelic(30, "", "");
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
}

TEST_F(StoreTest, CurrentRowsAreTheNewestDates) {
  // Inserted out of order: the newest date wins, not the newest row.
  ASSERT_TRUE(db_->InsertSelic("2024-03-05", 0.05, 13.0, 10.75).ok());
  ASSERT_TRUE(db_->InsertSelic("2024-01-02", 0.04, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(db_->InsertFX("2024-03-04", "USD/BRL", 4.95).ok());
  ASSERT_TRUE(db_->InsertFX("2024-03-01", "USD/BRL", 4.90).ok());
  ASSERT_TRUE(db_->InsertFX("2024-02-28", "EUR/BRL", 5.35).ok());
  ASSERT_TRUE(db_->InsertFX("2024-02-27", "EUR/BRL", 5.30).ok());

  auto selic = db_->CurrentSelic();
  ASSERT_TRUE(selic.ok() && *selic);
  // The first insert into a new table gets id 1, so this proves the older date inserted later was
  // not picked.
  EXPECT_EQ((*selic)->ID, 1);
  EXPECT_EQ((*selic)->Date, "2024-03-05");
  EXPECT_EQ((*selic)->TargetRate, 10.75);

  // The newest date is taken for each pair separately. EUR/BRL ends on 2024-02-28, before both
  // USD/BRL rows, and must still be returned.
  auto fx = db_->CurrentFX();
  ASSERT_TRUE(fx.ok()) << fx.error().message;
  ASSERT_EQ(fx->size(), 2u);
  // Matches rows by pair, since the order of the pairs is not part of what is checked.
  for (const auto& r : *fx) {
    if (r.Pair == "USD/BRL") {
      EXPECT_EQ(r.Date, "2024-03-04");
      EXPECT_EQ(r.Rate, 4.95);
    } else {
      EXPECT_EQ(r.Pair, "EUR/BRL");
      EXPECT_EQ(r.Date, "2024-02-28");
      EXPECT_EQ(r.Rate, 5.35);
    }
  }
}

}  // namespace
}  // namespace halvorin::db
