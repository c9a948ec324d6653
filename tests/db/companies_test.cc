/*
 * Checks how companies are inserted, updated, looked up and listed, and how calls fail after
 * close, against the fresh SQLite store that StoreTest opens for each test. Rows go in through
 * UpsertCompany, or through raw SQL where a test needs column values of its own choosing. They
 * come back through the Get and List calls, while Scalar reads the table over a separate read-only
 * connection. That second view tells what is stored apart from what the read path makes of it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db_fixture.h"
#include "db/store.h"

namespace halvorin::db {
namespace {

using testing::StoreTest;

Company company(std::string name, std::string cnpj, std::string status = "ATIVO",
                std::string sector = "") {
  Company c;
  c.Name = std::move(name);
  c.CNPJ = std::move(cnpj);
  c.Status = std::move(status);
  c.Sector = std::move(sector);
  return c;
}

std::vector<std::string> names(const std::vector<Company>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Name);
  return out;
}

// YYYY-MM-DDTHH:MM:SSZ
bool isRFC3339UTC(const std::string& text) {
  // Equality alone is not enough: NormalizeDateTime returns text it cannot parse unchanged, so
  // "15/01/2024" would pass. The length and the fixed characters rule that out, and the length
  // test comes first to keep the indexing in range.
  return text.size() == 20 && text[4] == '-' && text[10] == 'T' && text[19] == 'Z' &&
         NormalizeDateTime(text) == text;
}

TEST_F(StoreTest, UpsertInsertsThenUpdatesInPlace) {
  Company c = company("Banco A", "00.000.000/0001-91");
  c.CVMCode = "1023";
  ASSERT_TRUE(db_->UpsertCompany(c).ok());
  auto first = db_->GetCompanyByCNPJ(c.CNPJ);
  // There are two levels to check: ok() says the lookup ran, and the value inside says whether a
  // row was found.
  ASSERT_TRUE(first.ok() && *first) << (first.ok() ? "none" : first.error().message);
  EXPECT_TRUE(isRFC3339UTC((*first)->CreatedAt)) << (*first)->CreatedAt;
  EXPECT_TRUE(isRFC3339UTC((*first)->UpdatedAt)) << (*first)->UpdatedAt;
  EXPECT_EQ((*first)->Sector, "");
  // Empty texts are stored as text, not NULL; updated_at as written by the upsert.
  EXPECT_EQ(Scalar("SELECT typeof(ticker) || typeof(sector) FROM companies"), "texttext");
  EXPECT_EQ(Scalar("SELECT updated_at FROM companies"), (*first)->UpdatedAt);

  // Age the row, then upsert the same CNPJ with new values.
  ASSERT_TRUE(db_->Exec("UPDATE companies SET created_at = '2020-01-02 03:04:05',"
                        " updated_at = '2020-01-02T03:04:05Z'")
                  .ok());
  // CVMCode stays empty here while the stored row holds "1023", so this upsert has to clear it.
  Company renamed = company("Banco A Novo", c.CNPJ, "CANCELADA", "Bancos");
  ASSERT_TRUE(db_->UpsertCompany(renamed).ok());
  auto second = db_->GetCompany((*first)->ID);
  ASSERT_TRUE(second.ok() && *second);
  EXPECT_EQ((*second)->ID, (*first)->ID);
  EXPECT_EQ((*second)->Name, "Banco A Novo");
  EXPECT_EQ((*second)->Status, "CANCELADA");
  EXPECT_EQ((*second)->Sector, "Bancos");
  EXPECT_EQ((*second)->CVMCode, "");  // empty values overwrite too
  EXPECT_EQ((*second)->CreatedAt, "2020-01-02T03:04:05Z");
  // Both strings have the same fixed-width UTC form, so text order is time order. Without ageing
  // the row first, two upserts within one second could carry equal stamps.
  EXPECT_GT((*second)->UpdatedAt, "2020-01-02T03:04:05Z");
  EXPECT_EQ(Scalar("SELECT count(*) FROM companies"), "1");
}

TEST_F(StoreTest, CompanyNullColumnsReadAsEmptyAndTimesFollowTheReadRule) {
  // Ticker, CVM code, sector and status are left out of the insert. The first date has a known
  // form and is rewritten on read; the second has none and comes back as stored.
  ASSERT_TRUE(db_->Exec("INSERT INTO companies (name, cnpj, created_at, updated_at)"
                        " VALUES ('X', '1', '2024-03-05 14:30:00', '15/01/2024')")
                  .ok());
  auto c = db_->GetCompany(1);
  ASSERT_TRUE(c.ok() && *c);
  EXPECT_EQ((*c)->Ticker, "");
  EXPECT_EQ((*c)->CVMCode, "");
  EXPECT_EQ((*c)->Sector, "");
  EXPECT_EQ((*c)->Status, "ATIVO");
  EXPECT_EQ((*c)->CreatedAt, "2024-03-05T14:30:00Z");
  EXPECT_EQ((*c)->UpdatedAt, "15/01/2024");
}

TEST_F(StoreTest, GetCompanyNotFoundIsNoRecordAndNoError) {
  ASSERT_TRUE(db_->UpsertCompany(company("A", "11.111.111/0001-11")).ok());
  // The CNPJ must match the stored text exactly: neither the bare digits nor a value one digit
  // short finds the row.
  for (auto r : {db_->GetCompany(99), db_->GetCompanyByCNPJ("11111111000111"),
                 db_->GetCompanyByCNPJ("11.111.111/0001-1")}) {
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_FALSE(*r);
  }
}

TEST_F(StoreTest, ListCompaniesPagesByNameInByteOrderWithFilters) {
  // 45 companies "C00".."C44", plus names whose byte order matters.
  for (int i = 0; i < 45; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "C%02d", i);
    ASSERT_TRUE(
        db_->UpsertCompany(company(name, "c" + std::to_string(i),
                                   i % 3 == 0 ? "CANCELADA" : "ATIVO", i % 5 == 0 ? "Energia" : ""))
            .ok());
  }
  ASSERT_TRUE(db_->UpsertCompany(company("Ágil", "x1")).ok());
  ASSERT_TRUE(db_->UpsertCompany(company("banco", "x2")).ok());
  ASSERT_TRUE(db_->UpsertCompany(company("Zeta", "x3")).ok());

  // A limit of -1 means no limit, so this returns the 45 numbered companies and the 3 extra names.
  auto all = db_->ListCompanies(-1, 0, "", "");
  ASSERT_TRUE(all.ok()) << all.error().message;
  EXPECT_EQ(all->Total, 48);
  ASSERT_EQ(all->Rows.size(), 48u);
  auto order = names(all->Rows);
  EXPECT_EQ(order.front(), "C00");
  // The C names fill indexes 0 to 44. After them the first byte decides: Z is 0x5A, b is 0x62, and
  // Á starts with 0xC3 in UTF-8.
  EXPECT_EQ(order[45], "Zeta");  // upper case before lower case
  EXPECT_EQ(order[46], "banco");
  EXPECT_EQ(order[47], "Ágil");  // an accented first letter after all ASCII

  // Total counts the rows that match the filters, whatever the limit and offset. Multiples of 3
  // below 45 give 15 CANCELADA rows. Energia has 9 rows, of which 0, 15 and 30 are CANCELADA,
  // leaving 6 ATIVO ones that start at C05.
  const struct {
    int64_t limit, offset;
    std::string status, sector;
    size_t rows;
    int64_t total;
    std::string first;
  } cases[] = {
      {20, 0, "", "", 20, 48, "C00"},
      {20, 40, "", "", 8, 48, "C40"},
      {20, 60, "", "", 0, 48, ""},  // past the end: no rows, same total
      {0, 0, "", "", 0, 48, ""},
      {5, -3, "", "", 5, 48, "C00"},  // a negative offset counts as 0
      {-1, 0, "CANCELADA", "", 15, 15, "C00"},
      {-1, 0, "ATIVO", "Energia", 6, 6, "C05"},
      {-1, 0, "ativo", "", 0, 0, ""},  // filters compare exactly
      {-1, 0, "", "Nenhum", 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto page = db_->ListCompanies(c.limit, c.offset, c.status, c.sector);
    ASSERT_TRUE(page.ok()) << page.error().message;
    EXPECT_EQ(page->Rows.size(), c.rows) << c.limit << "/" << c.offset << "/" << c.status;
    EXPECT_EQ(page->Total, c.total) << c.limit << "/" << c.offset << "/" << c.status;
    // A wrong row count above does not stop the test, so the emptiness check keeps Rows[0] from
    // being read on an empty page.
    if (!c.first.empty() && !page->Rows.empty()) {
      EXPECT_EQ(page->Rows[0].Name, c.first);
    }
  }
}

TEST_F(StoreTest, ListCompaniesFailsAfterClose) {
  ASSERT_TRUE(db_->Close().ok());
  EXPECT_FALSE(db_->ListCompanies(20, 0, "", "").ok());
  EXPECT_FALSE(db_->GetCompany(1).ok());
  EXPECT_FALSE(db_->UpsertCompany(company("A", "1")).ok());
  EXPECT_FALSE(db_->RebuildCompaniesFTS().ok());
}

}  // namespace
}  // namespace halvorin::db
