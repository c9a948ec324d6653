/*
 * Checks how filings are stored, read back, filtered and paged, using a fresh store for each test.
 * Delivery dates are kept as the text passed in and take their RFC 3339 form on reading, so list
 * bounds work on the raw text while callers see the normalized one. The list tests insert filings
 * with known dates and compare external ids in order, newest delivery first, along with the total.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db_fixture.h"
#include "db/store.h"

namespace halvorin::db {
namespace {

using testing::StoreTest;

Filing filing(std::string external_id, std::string delivery,
              std::string category = "Fato Relevante",
              std::optional<int64_t> company_id = std::nullopt) {
  Filing f;
  f.ExternalID = std::move(external_id);
  f.CompanyID = company_id;
  f.CNPJ = "00.000.000/0001-91";
  f.Category = std::move(category);
  f.DeliveryDate = std::move(delivery);
  return f;
}

// Keeps the row order, so comparing the result with a list checks the sorting as well as the
// contents.
std::vector<std::string> ids(const std::vector<Filing>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.ExternalID);
  return out;
}

TEST_F(StoreTest, FilingReadsBackWithOptionalFieldsAndTheReadRule) {
  // No company with id 7 exists in this store, and the upsert still succeeds.
  Filing full = filing("e1", "2024-01-15", "Comunicado ao Mercado", 7);
  full.Type = "Outros";
  full.Species = "Esp";
  full.Subject = "Assunto";
  full.ReferenceDate = "2023-12-31";
  full.Protocol = "001";
  full.Version = "2";
  full.DownloadURL = "https://example.test/d?x=1";
  full.Importance = 0;
  ASSERT_TRUE(db_->UpsertFiling(full).ok());
  ASSERT_TRUE(db_->UpsertFiling(filing("e2", "2024-01-16 10:30:00")).ok());

  // Ids follow insertion order in a fresh table: e1 is 1 and e2 is 2, so 3 is the first id with no
  // row.
  auto a = db_->GetFiling(1);
  ASSERT_TRUE(a.ok() && *a);
  EXPECT_EQ((*a)->ExternalID, "e1");
  EXPECT_EQ((*a)->CompanyID, 7);
  EXPECT_EQ((*a)->Category, "Comunicado ao Mercado");
  EXPECT_EQ((*a)->Type, "Outros");
  EXPECT_EQ((*a)->Species, "Esp");
  EXPECT_EQ((*a)->Subject, "Assunto");
  // The reference date comes back exactly as passed, unlike the delivery date below, which gains a
  // time and zone.
  EXPECT_EQ((*a)->ReferenceDate, "2023-12-31");
  EXPECT_EQ((*a)->DeliveryDate, "2024-01-15T00:00:00Z");
  EXPECT_EQ((*a)->Protocol, "001");
  EXPECT_EQ((*a)->Version, "2");
  EXPECT_EQ((*a)->DownloadURL, "https://example.test/d?x=1");
  EXPECT_EQ((*a)->Importance, 0);  // as passed: the column default does not apply
  EXPECT_EQ((*a)->CreatedAt,
            NormalizeDateTime(Scalar("SELECT created_at FROM filings WHERE id = 1")));
  // The comparison above would also hold for text that NormalizeDateTime leaves alone, so the
  // final Z is checked separately.
  EXPECT_EQ((*a)->CreatedAt.back(), 'Z');

  auto b = db_->GetFiling(2);
  ASSERT_TRUE(b.ok() && *b);
  EXPECT_EQ((*b)->CompanyID, std::nullopt);
  EXPECT_EQ((*b)->Type, "");
  EXPECT_EQ((*b)->DeliveryDate, "2024-01-16T10:30:00Z");
  EXPECT_EQ(Scalar("SELECT typeof(company_id) || ' ' || typeof(type) FROM filings WHERE id = 2"),
            "null text");
  // The column still holds the original form with a space and no zone; the T and Z seen above are
  // added on reading.
  EXPECT_EQ(Scalar("SELECT delivery_date FROM filings WHERE id = 2"), "2024-01-16 10:30:00");

  auto none = db_->GetFiling(3);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

TEST_F(StoreTest, DuplicateExternalIDChangesNothing) {
  Filing f = filing("dup", "2024-01-15");
  f.Subject = "first";
  ASSERT_TRUE(db_->UpsertFiling(f).ok());
  f.Subject = "second";
  f.DeliveryDate = "2025-01-01";
  f.CompanyID = 3;
  ASSERT_TRUE(db_->UpsertFiling(f).ok());
  // Unlike a company upsert, which overwrites, a second filing with a known external id reports
  // success and leaves the first row as it was, down to its NULL company.
  EXPECT_EQ(Query("SELECT id, subject, delivery_date, company_id FROM filings"),
            (std::vector<std::vector<std::string>>{{"1", "first", "2024-01-15", "NULL"}}));
}

TEST_F(StoreTest, ListFilingsBoundsCompareAsTextWithTheStoredDate) {
  const std::pair<const char*, const char*> rows[] = {
      {"dec31", "2023-12-31"}, {"jan01", "2024-01-01"},           {"jan15", "2024-01-15"},
      {"jan31", "2024-01-31"}, {"jan31t", "2024-01-31 09:00:00"}, {"feb01", "2024-02-01"},
  };
  for (const auto& [id, date] : rows) {
    // id is a const char*, so one side is made a std::string to compare characters instead of
    // pointers.
    ASSERT_TRUE(
        db_->UpsertFiling(filing(id, date, id == std::string("jan15") ? "Outro" : "Fato")).ok());
  }
  // Both bounds are inclusive, but a longer text sorts after its own prefix: "2024-01-31 09:00:00"
  // is greater than "2024-01-31", so an upper bound of that day drops jan31t. With no upper bound,
  // five rows match from January 1, and offset 2 skips feb01 and jan31t.
  const struct {
    int64_t limit, offset;
    std::string category, from, to;
    std::vector<std::string> ids;
    int64_t total;
  } cases[] = {
      {20, 0, "", "2024-01-01", "2024-01-31", {"jan31", "jan15", "jan01"}, 3},
      {2, 0, "", "2024-01-01", "2024-01-31", {"jan31", "jan15"}, 3},
      {2, 2, "", "2024-01-01", "", {"jan31", "jan15"}, 5},
      {-1, 0, "Fato", "", "2024-01-31", {"jan31", "jan01", "dec31"}, 3},
      {-1, 0, "", "", "", {"feb01", "jan31t", "jan31", "jan15", "jan01", "dec31"}, 6},
      {-1, 0, "Nada", "", "", {}, 0},
      {0, 0, "", "", "", {}, 6},
  };
  for (const auto& c : cases) {
    auto page = db_->ListFilings(c.limit, c.offset, c.category, c.from, c.to);
    ASSERT_TRUE(page.ok()) << page.error().message;
    EXPECT_EQ(ids(page->Rows), c.ids) << c.category << " " << c.from << ".." << c.to;
    EXPECT_EQ(page->Total, c.total) << c.category << " " << c.from << ".." << c.to;
  }
}

TEST_F(StoreTest, ListFilingsByCompanyPagesAndCountsOneCompany) {
  for (int i = 0; i < 45; ++i) {
    char date[16];
    // Days run from 1 to 28, so the dates are valid, distinct and rising: i = 27 gives 2024-01-28,
    // i = 28 gives 2024-02-01 and i = 44 gives 2024-02-17.
    std::snprintf(date, sizeof date, "2024-%02d-%02d", 1 + i / 28, 1 + i % 28);
    ASSERT_TRUE(db_->UpsertFiling(filing("a" + std::to_string(i), date, "Fato", 1)).ok());
  }
  // These two filings are newer than those of company 1, so they would come first in its list if
  // the company filter let them through.
  ASSERT_TRUE(db_->UpsertFiling(filing("b", "2030-01-01", "Fato", 2)).ok());
  ASSERT_TRUE(db_->UpsertFiling(filing("none", "2030-01-01")).ok());

  auto page = db_->ListFilingsByCompany(1, 20, 40);
  ASSERT_TRUE(page.ok()) << page.error().message;
  EXPECT_EQ(page->Total, 45);
  // Offset 40 of 45 rows leaves the five oldest, still newest first.
  EXPECT_EQ(ids(page->Rows), (std::vector<std::string>{"a4", "a3", "a2", "a1", "a0"}));
  auto first = db_->ListFilingsByCompany(1, 20, 0);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->Rows.size(), 20u);
  EXPECT_EQ(first->Rows[0].ExternalID, "a44");

  // An unknown company is not an error: it gives an empty page with a total of 0.
  auto empty = db_->ListFilingsByCompany(3, 20, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Rows.empty());
  EXPECT_EQ(empty->Total, 0);

  // This list spans companies and includes the filing without one. The two filings of 2030 share a
  // date, so their order is left unchecked and a44 is expected at index 2.
  auto recent = db_->RecentFilings(3);
  ASSERT_TRUE(recent.ok());
  ASSERT_EQ(recent->size(), 3u);
  EXPECT_EQ((*recent)[2].ExternalID, "a44");  // the two of 2030 first
  auto all = db_->RecentFilings(-1);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 47u);
}

TEST_F(StoreTest, FilingOperationsFailAfterClose) {
  // The DB object outlives Close, so the calls below reach a closed store and must return errors.
  ASSERT_TRUE(db_->Close().ok());
  EXPECT_FALSE(db_->UpsertFiling(filing("x", "2024-01-01")).ok());
  EXPECT_FALSE(db_->ListFilings(20, 0, "", "", "").ok());
  EXPECT_FALSE(db_->ListFilingsByCompany(1, 20, 0).ok());
  EXPECT_FALSE(db_->RecentFilings(20).ok());
  EXPECT_FALSE(db_->GetFiling(1).ok());
  EXPECT_FALSE(db_->RebuildFilingsFTS().ok());
}

}  // namespace
}  // namespace halvorin::db
