/*
 * Exercises full-text search over companies and filings: matching rules, error texts, limits and
 * deadlines. Writing a row does not update the search index, so the tests write rows, rebuild the
 * matching index and only then search; a search before the rebuild still sees the old words.
 * Expected ids such as {2, 3, 4} rely on a store that starts empty and numbers rows from 1 in
 * order of insertion.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "db/db_fixture.h"
#include "db/store.h"

namespace halvorin::db {
namespace {

using testing::StoreTest;

class SearchTest : public StoreTest {
 protected:
  // The CNPJ is the key: a new one adds a row, a repeated one changes the row in place. An ASSERT
  // in a void helper ends only the helper, so after a failure the test itself runs on.
  void AddCompany(const std::string& name, const std::string& cnpj,
                  const std::string& sector = "") {
    Company c;
    c.Name = name;
    c.CNPJ = cnpj;
    c.Sector = sector;
    c.Status = "ATIVO";
    ASSERT_TRUE(db_->UpsertCompany(c).ok());
  }
  void AddFiling(const std::string& id, const std::string& category, const std::string& subject) {
    Filing f;
    f.ExternalID = id;
    f.CNPJ = "1";
    f.Category = category;
    f.Subject = subject;
    f.DeliveryDate = "2024-01-15";
    ASSERT_TRUE(db_->UpsertFiling(f).ok());
  }
  // Keeps the order the store returned, so comparing ids checks the order too. ASSERT cannot be
  // used in a function that returns a value, hence EXPECT and an empty list on failure. A limit of
  // -1 means no cap.
  std::vector<int64_t> Companies(const std::string& query, int64_t limit = -1) {
    auto rows = db_->SearchCompanies(query, limit);
    EXPECT_TRUE(rows.ok()) << query << ": " << rows.error().message;
    std::vector<int64_t> out;
    if (rows.ok()) {
      for (const auto& c : *rows) out.push_back(c.ID);
    }
    return out;
  }
};

using Ids = std::vector<int64_t>;

TEST_F(SearchTest, CompanySearchFoldsCaseAndAccentsAndTakesTheWholeSyntax) {
  AddCompany("PETRÓLEO BRASILEIRO S.A. - PETROBRAS", "33.000.167/0001-01", "Petróleo e Gás");
  AddCompany("BANCO DO BRASIL SEGUROS", "2");
  AddCompany("BANCO INTER", "3", "Bancos");
  AddCompany("PORTO SEGUROS", "4");
  ASSERT_TRUE(db_->RebuildCompaniesFTS().ok());

  // Two bare words must both match: banco is in rows 2 and 3, seguros in rows 2 and 4, so together
  // they leave {2}, while OR gives {2, 3, 4}.
  const struct {
    std::string query;
    Ids ids;
  } cases[] = {
      {"petrobras", {1}},
      {"petroleo", {1}},
      {"petro*", {1}},
      {"PETRÓLEO", {1}},
      {"\"s.a.\"", {1}},
      {"\"33.000.167/0001-01\"", {1}},  // a CNPJ as a phrase of its digit groups
      {"banco seguros", {2}},
      {"banco OR seguros", {2, 3, 4}},
      {"banco NOT inter", {2}},
      {"sector:bancos", {3}},
      {"nada", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Companies(c.query), c.ids) << c.query;

  auto rows = db_->SearchCompanies("petrobras", 10);
  ASSERT_TRUE(rows.ok() && rows->size() == 1);
  // Folding affects matching only: the row comes back with its stored case and accents.
  EXPECT_EQ((*rows)[0].Name, "PETRÓLEO BRASILEIRO S.A. - PETROBRAS");
  EXPECT_EQ((*rows)[0].Sector, "Petróleo e Gás");
  EXPECT_EQ((*rows)[0].UpdatedAt.back(), 'Z');
}

TEST_F(SearchTest, MalformedExpressionsFailWithSQLitesError) {
  AddCompany("A S.A.", "1");
  AddFiling("f", "Fato Relevante", "x");
  ASSERT_TRUE(db_->RebuildCompaniesFTS().ok());
  ASSERT_TRUE(db_->RebuildFilingsFTS().ok());
  // Both searches must give the same text for a query. A bare dot is a syntax error in FTS5;
  // inside quotes, as in the syntax test, s.a. is a valid phrase.
  const struct {
    std::string query;
    std::string error;
  } cases[] = {
      {"\"petro", "SQL logic error: unterminated string (1)"},
      {"s.a.", "SQL logic error: fts5: syntax error near \".\" (1)"},
      {"nocolumn:x", "SQL logic error: no such column: nocolumn (1)"},
  };
  for (const auto& c : cases) {
    auto companies = db_->SearchCompanies(c.query, 20);
    ASSERT_FALSE(companies.ok()) << c.query;
    EXPECT_EQ(companies.error().message, c.error);
    auto filings = db_->SearchFilings(c.query, 20);
    ASSERT_FALSE(filings.ok()) << c.query;
    EXPECT_EQ(filings.error().message, c.error);
  }
}

TEST_F(SearchTest, RowsComeInAscendingIdCappedByTheLimit) {
  // Distinct CNPJs keep the upserts from landing on one another. The number in a name is one less
  // than the id, so Empresa 7 is row 8.
  for (int i = 0; i < 30; ++i) AddCompany("Empresa " + std::to_string(i), std::to_string(i));
  ASSERT_TRUE(db_->RebuildCompaniesFTS().ok());
  EXPECT_EQ(Companies("empresa", 3), (Ids{1, 2, 3}));
  EXPECT_EQ(Companies("empresa", 0), Ids{});
  EXPECT_EQ(Companies("empresa").size(), 30u);
  EXPECT_EQ(Companies("empresa 7"), (Ids{8}));
}

TEST_F(SearchTest, IndexesLagUntilRebuilt) {
  AddCompany("Antiga", "1");
  ASSERT_TRUE(db_->RebuildCompaniesFTS().ok());
  AddCompany("Recente", "2");
  AddCompany("Renomeada", "1");  // same CNPJ: the name changes in place
  // The index holds the words of the last rebuild, but the row data is read from the table. Row 1
  // keeps its id through the rename, so its old word still leads to it.
  EXPECT_EQ(Companies("recente"), Ids{});
  auto old_name = db_->SearchCompanies("antiga", -1);
  ASSERT_TRUE(old_name.ok() && old_name->size() == 1);
  EXPECT_EQ((*old_name)[0].Name, "Renomeada");  // found by the old name, read with the new
  ASSERT_TRUE(db_->RebuildCompaniesFTS().ok());
  EXPECT_EQ(Companies("recente"), Ids{2});
  EXPECT_EQ(Companies("antiga"), Ids{});

  AddFiling("f1", "Fato Relevante", "Aquisição de controle");
  auto before = db_->SearchFilings("aquisicao", -1);
  ASSERT_TRUE(before.ok());
  EXPECT_TRUE(before->empty());
  ASSERT_TRUE(db_->RebuildFilingsFTS().ok());
  auto after = db_->SearchFilings("aquisicao", -1);
  ASSERT_TRUE(after.ok() && after->size() == 1);
  EXPECT_EQ((*after)[0].ExternalID, "f1");
  EXPECT_EQ((*after)[0].DeliveryDate, "2024-01-15T00:00:00Z");
  // A company with CNPJ 1 exists, yet the filing stays unlinked: the upsert does not fill in the
  // company from the CNPJ.
  EXPECT_EQ((*after)[0].CompanyID, std::nullopt);
}

TEST_F(SearchTest, FilingSearchCoversSubjectCategoryAndType) {
  AddFiling("f1", "Fato Relevante", "Resultado trimestral");
  AddFiling("f2", "Comunicado ao Mercado", "Fato novo");
  AddFiling("f3", "Fato Relevante", "Dividendos");
  ASSERT_TRUE(db_->RebuildFilingsFTS().ok());
  auto ids = [&](const std::string& q) {
    auto rows = db_->SearchFilings(q, -1);
    EXPECT_TRUE(rows.ok()) << rows.error().message;
    std::vector<std::string> out;
    if (rows.ok()) {
      for (const auto& f : *rows) out.push_back(f.ExternalID);
    }
    return out;
  };
  using Names = std::vector<std::string>;
  // A phrase needs its words side by side. f2 has fato in its subject but no relevante, so the
  // phrase skips it and the single word finds it.
  EXPECT_EQ(ids("\"Fato Relevante\""), (Names{"f1", "f3"}));
  EXPECT_EQ(ids("fato"), (Names{"f1", "f2", "f3"}));
  EXPECT_EQ(ids("dividendos"), (Names{"f3"}));
  EXPECT_EQ(ids("category:comunicado"), (Names{"f2"}));
}

// A search past its deadline is interrupted and says so; the reader it ran on
// serves later searches without a deadline as before.
TEST_F(SearchTest, DeadlineInterruptsAnExpensiveSearch) {
  // The word aviso7 occurs where i % 700 is 7, that is for i = 7, 707, 1407 and so on up to 4907,
  // which gives the 8 rows expected below.
  ASSERT_TRUE(db_->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                        " WHERE i < 5000)"
                        " INSERT INTO filings (external_id, cnpj, category, subject, delivery_date)"
                        " SELECT 'e' || i, '1', 'Aviso', 'aviso' || (i % 700) || ' ata' ||"
                        " (i % 300) || ' acordo' || i, '2024-01-01' FROM n")
                  .ok());
  ASSERT_TRUE(db_->RebuildFilingsFTS().ok());
  std::string expensive = "a*";
  for (int i = 1; i < 300; ++i) expensive += " OR a*";

  // Already in the past when the search starts, so the outcome does not depend on the machine's
  // speed. Repeating the round shows that an interruption leaves nothing behind for the next
  // search.
  const auto passed = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  for (int round = 0; round < 3; ++round) {
    auto filings = db_->SearchFilings(expensive, 20, passed);
    ASSERT_FALSE(filings.ok());
    EXPECT_TRUE(IsSearchTimeout(filings.error())) << filings.error().message;
    EXPECT_FALSE(IsInvalidSearchExpression(filings.error()));
    EXPECT_EQ(filings.error().message, "search interrupted: time limit passed");
    // Cheap searches without a deadline, and malformed ones, are as before.
    auto cheap = db_->SearchFilings("aviso7", -1);
    ASSERT_TRUE(cheap.ok()) << cheap.error().message;
    EXPECT_EQ(cheap->size(), 8u);
    auto soon = db_->SearchFilings("aviso7", -1, std::chrono::steady_clock::now() +
                                                     std::chrono::seconds(60));
    ASSERT_TRUE(soon.ok() && soon->size() == 8u);
    // The expression error wins over the passed deadline, so a caller can still tell a bad query
    // from a slow one.
    auto malformed = db_->SearchFilings("s.a.", 20, passed);
    ASSERT_FALSE(malformed.ok());
    EXPECT_TRUE(IsInvalidSearchExpression(malformed.error())) << malformed.error().message;
  }
}

}  // namespace
}  // namespace halvorin::db
