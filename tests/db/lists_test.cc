// The list, count and statistics statements read through indexes, in the order
// a sort of the whole table gives, and a page's total agrees with its rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/db_fixture.h"
#include "db/store.h"

namespace halvorin::db {
namespace {

using testing::StoreTest;

// Every connection a store opens while `Hooks` is installed records the SQL of
// the statements it runs, values inlined.
struct Hooks {
  static inline std::mutex mu;
  static inline std::vector<std::string> statements;  // guarded by mu

  static int trace(unsigned, void*, void* stmt, void*) {
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql != nullptr) {
      std::lock_guard<std::mutex> held(mu);
      statements.emplace_back(sql);
    }
    sqlite3_free(sql);
    return 0;
  }
  static int onOpen(sqlite3* conn, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(conn, SQLITE_TRACE_STMT, trace, nullptr);
    return SQLITE_OK;
  }
};

class ListsTest : public StoreTest {
 protected:
  void SetUp() override {
    auto entry = reinterpret_cast<void (*)()>(Hooks::onOpen);
    ASSERT_EQ(sqlite3_auto_extension(entry), SQLITE_OK);
    StoreTest::SetUp();
    sqlite3_cancel_auto_extension(entry);
    std::lock_guard<std::mutex> held(Hooks::mu);
    Hooks::statements.clear();
  }

  // Filings with few distinct delivery dates (many ties), three categories and
  // four companies (and none), written in a shuffled order.
  void FillFilings(int n) {
    std::mt19937 random(7);
    std::vector<int> order(n);
    for (int i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    static const char* kDates[] = {"2024-01-05", "2024-01-05 10:00:00", "2024-02-01",
                                   "2024-02-01T09:30:00Z", "2023-12-31"};
    static const char* kCategories[] = {"Fato Relevante", "Comunicado", "Aviso"};
    auto writer = db_->NewImport();
    for (int i : order) {
      Filing f;
      f.ExternalID = "e" + std::to_string(i);
      if (i % 5 != 0) f.CompanyID = i % 4 + 1;
      f.CNPJ = "c";
      f.Category = kCategories[i % 3];
      f.DeliveryDate = kDates[i % 5];
      ASSERT_TRUE(writer->UpsertFiling(f).ok());
    }
    ASSERT_TRUE(writer->Flush().ok());
  }

  // The ids of a query's rows, from a connection of the test's own.
  std::vector<std::string> Ids(const std::string& sql) {
    std::vector<std::string> ids;
    for (const auto& row : Query(sql)) ids.push_back(row[0]);
    return ids;
  }
};

template <typename Row>
std::vector<std::string> idsOf(const std::vector<Row>& rows) {
  std::vector<std::string> ids;
  for (const Row& r : rows) ids.push_back(std::to_string(r.ID));
  return ids;
}

std::string sqlText(std::string_view text) { return "'" + std::string(text) + "'"; }

TEST_F(ListsTest, PagesComeInTheOrderOfAWholeTableSort) {
  FillFilings(400);
  for (int i = 0; i < 60; ++i) {
    Company c;
    c.CNPJ = "cnpj" + std::to_string(i);
    c.Name = "Name " + std::to_string(i % 7);  // equal names
    c.Status = i % 2 ? "ATIVO" : "CANCELADA";
    c.Sector = i % 3 ? "Bancos" : "";
    ASSERT_TRUE(db_->UpsertCompany(c).ok());
  }
  struct Filters {
    std::string category, from, to;
  };
  const Filters filters[] = {{"", "", ""},
                             {"Comunicado", "", ""},
                             {"", "2024-01-05", "2024-02-01"},
                             {"Aviso", "2024-01-05 10:00:00", ""},
                             {"Fato Relevante", "", "2024-01-31"}};
  const std::pair<int64_t, int64_t> pages[] = {{20, 0}, {7, 13}, {50, 120}, {-1, 0}, {3, 397}};
  for (const Filters& f : filters) {
    std::string where = " WHERE 1=1";
    if (!f.category.empty()) where += " AND category = " + sqlText(f.category);
    if (!f.from.empty()) where += " AND delivery_date >= " + sqlText(f.from);
    if (!f.to.empty()) where += " AND delivery_date <= " + sqlText(f.to);
    for (auto [limit, offset] : pages) {
      std::string tail = " ORDER BY delivery_date DESC LIMIT " + std::to_string(limit) +
                         " OFFSET " + std::to_string(offset);
      auto page = db_->ListFilings(limit, offset, f.category, f.from, f.to);
      ASSERT_TRUE(page.ok()) << page.error().message;
      EXPECT_EQ(idsOf(page->Rows), Ids("SELECT id FROM filings NOT INDEXED" + where + tail))
          << where << tail;
      EXPECT_EQ(std::to_string(page->Total),
                Scalar("SELECT COUNT(*) FROM filings NOT INDEXED" + where));
    }
  }
  for (int64_t company = 0; company <= 5; ++company) {
    for (auto [limit, offset] : pages) {
      auto page = db_->ListFilingsByCompany(company, limit, offset);
      ASSERT_TRUE(page.ok());
      EXPECT_EQ(idsOf(page->Rows),
                Ids("SELECT id FROM filings NOT INDEXED WHERE company_id = " +
                    std::to_string(company) + " ORDER BY delivery_date DESC LIMIT " +
                    std::to_string(limit) + " OFFSET " + std::to_string(offset)));
    }
  }
  auto recent = db_->RecentFilings(30);
  ASSERT_TRUE(recent.ok());
  EXPECT_EQ(idsOf(*recent),
            Ids("SELECT id FROM filings NOT INDEXED ORDER BY delivery_date DESC LIMIT 30"));
  for (auto [status, sector] : {std::pair{"", ""}, {"ATIVO", ""}, {"", "Bancos"}}) {
    for (auto [limit, offset] : pages) {
      std::string where = " WHERE 1=1";
      if (*status) where += " AND status = " + sqlText(status);
      if (*sector) where += " AND sector = " + sqlText(sector);
      auto page = db_->ListCompanies(limit, offset, status, sector);
      ASSERT_TRUE(page.ok());
      EXPECT_EQ(idsOf(page->Rows),
                Ids("SELECT id FROM companies NOT INDEXED" + where + " ORDER BY name LIMIT " +
                    std::to_string(limit) + " OFFSET " + std::to_string(offset)))
          << where;
    }
  }
}

TEST_F(ListsTest, TopEndpointsComeInTheOrderOfAWholeLogScan) {
  // Endpoints with equal counts, for three keys, over three days.
  std::string insert =
      "INSERT INTO usage_log (api_key_id, endpoint, method, status_code, response_time_ms,"
      " created_at) VALUES ";
  for (int i = 0; i < 600; ++i) {
    if (i > 0) insert += ", ";
    insert += "(" + std::to_string(i % 3 + 1) + ", '/e" + std::to_string(i * 7 % 13) +
              "', 'GET', 200, " + std::to_string(i % 11) + ", '2024-03-0" +
              std::to_string(i % 3 + 1) + " 1" + std::to_string(i % 10) + ":00:00')";
  }
  ASSERT_TRUE(db_->Exec(insert).ok());
  for (int key = 1; key <= 4; ++key) {
    for (auto [from, to] : {std::pair{"2024-03-01", "2024-03-03"}, {"2024-03-02", "2024-03-02"}}) {
      auto stats = db_->GetUsageStats(key, from, to);
      ASSERT_TRUE(stats.ok());
      std::vector<std::vector<std::string>> got;
      for (const auto& e : stats->TopEndpoints) {
        got.push_back({e.Endpoint, std::to_string(e.Requests), std::to_string(e.AvgLatencyMs)});
      }
      std::vector<std::vector<std::string>> want;
      for (const auto& row :
           Query("SELECT endpoint, COUNT(*) as cnt, AVG(response_time_ms) as avg_ms FROM usage_log"
                 " NOT INDEXED WHERE api_key_id = " +
                 std::to_string(key) + " AND created_at >= '" + from + "' AND created_at <= '" +
                 to + " 23:59:59' GROUP BY endpoint ORDER BY cnt DESC LIMIT 10")) {
        want.push_back({row[0], row[1], std::to_string(std::stod(row[2]))});
      }
      EXPECT_EQ(got, want) << key << " " << from;
    }
  }
}

// What each statement that reads filings or usage_log does, by EXPLAIN QUERY
// PLAN: none reads the whole table, and no list sorts it.
TEST_F(ListsTest, NoStatementScansFilingsOrTheUsageLog) {
  FillFilings(50);
  ASSERT_TRUE(db_->CreateAPIKeyWithValue("k", "n", "e", "free").ok());
  ASSERT_TRUE(db_->IncrementUsage(1, "/api/v1/filings", 200, 3, "127.0.0.1").ok());
  {
    std::lock_guard<std::mutex> held(Hooks::mu);
    Hooks::statements.clear();
  }
  for (auto [category, from, to] : {std::tuple{"", "", ""},
                                    {"Aviso", "", ""},
                                    {"", "2024-01-01", ""},
                                    {"", "", "2024-01-31"},
                                    {"Aviso", "2024-01-01", "2024-01-31"}}) {
    ASSERT_TRUE(db_->ListFilings(20, 5000, category, from, to).ok());
  }
  ASSERT_TRUE(db_->ListFilingsByCompany(2, 20, 100).ok());
  ASSERT_TRUE(db_->RecentFilings(20).ok());
  ASSERT_TRUE(db_->GetUsageStats(1, "2000-01-01", "2999-12-31").ok());
  std::vector<std::string> statements;
  {
    std::lock_guard<std::mutex> held(Hooks::mu);
    statements = Hooks::statements;
  }
  int checked = 0;
  for (const std::string& sql : statements) {
    if (!sql.starts_with("SELECT")) continue;
    const bool filings = sql.find("FROM filings") != std::string::npos;
    const bool log = sql.find("FROM usage_log") != std::string::npos;
    if (!filings && !log) continue;
    ++checked;
    for (const auto& step : Query("EXPLAIN QUERY PLAN " + sql)) {
      const std::string& detail = step[3];
      EXPECT_NE(detail, "SCAN filings") << sql;
      EXPECT_NE(detail, "SCAN usage_log") << sql;
      if (filings) {
        EXPECT_EQ(detail.find("TEMP B-TREE"), std::string::npos) << sql << ": " << detail;
      }
    }
  }
  // Five lists with their counts and their anchors' walks (the offset is
  // deep), the company's list and count, the recent filings, the top endpoints.
  EXPECT_EQ(checked, 19);
}

// Deep pages seek to a kept anchor: the same rows as skipping every row
// before them, on the first read (anchors made), later ones (anchors kept) and
// after a write (anchors made again).
TEST_F(ListsTest, DeepPagesAreTheRowsOfAWholeTableSort) {
  FillFilings(4000);  // five dates: ties of 800 rows span every anchor
  const std::pair<const char*, const char*> filters[] = {
      {"", ""}, {"Comunicado", ""}, {"", "2024-02-01"}, {"Aviso", "2024-01-05 10:00:00"}};
  for (int round = 0; round < 3; ++round) {
    if (round == 2) {
      Filing f;
      f.ExternalID = "late";
      f.CNPJ = "c";
      f.Category = "Aviso";
      f.DeliveryDate = "2024-01-05 10:00:00";
      ASSERT_TRUE(db_->UpsertFiling(f).ok());
    }
    for (auto [category, to] : filters) {
      std::string where = " WHERE 1=1";
      if (*category) where += " AND category = " + sqlText(category);
      if (*to) where += " AND delivery_date <= " + sqlText(to);
      for (int64_t offset : {2000, 2001, 2799, 3200, 3999, 4000, 900, 6000}) {
        auto page = db_->ListFilings(25, offset, category, "", to);
        ASSERT_TRUE(page.ok()) << page.error().message;
        EXPECT_EQ(idsOf(page->Rows),
                  Ids("SELECT id FROM filings NOT INDEXED" + where +
                      " ORDER BY delivery_date DESC LIMIT 25 OFFSET " + std::to_string(offset)))
            << "round " << round << where << " offset " << offset;
      }
    }
  }
}

// The COUNT statements run since the last call.
int countsRun() {
  std::lock_guard<std::mutex> held(Hooks::mu);
  int n = 0;
  for (const std::string& sql : Hooks::statements) n += sql.starts_with("SELECT COUNT(*)");
  Hooks::statements.clear();
  return n;
}

// A new page of a counted list takes the kept total: no count runs for it
// until a write to the table.
TEST_F(ListsTest, ANewPageOfACountedListCostsNoCount) {
  FillFilings(100);
  auto first = db_->ListFilings(20, 0, "Aviso", "", "");
  ASSERT_TRUE(first.ok());
  auto company = db_->ListFilingsByCompany(2, 5, 0);
  ASSERT_TRUE(company.ok());
  ASSERT_GT(company->Total, 5);
  EXPECT_EQ(countsRun(), 2);

  for (int64_t offset : {20, 40, 5000}) {
    auto page = db_->ListFilings(20, offset, "Aviso", "", "");
    ASSERT_TRUE(page.ok()) << offset << ": " << page.error().message;
    EXPECT_EQ(page->Total, first->Total);
    auto next = db_->ListFilingsByCompany(2, 5, offset);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->Total, company->Total);
  }
  EXPECT_EQ(countsRun(), 0);
  ASSERT_TRUE(db_->ListFilings(20, 0, "Comunicado", "", "").ok());  // other filters: counted
  EXPECT_EQ(countsRun(), 1);

  Filing f;
  f.ExternalID = "new";
  f.CompanyID = 2;
  f.CNPJ = "c";
  f.Category = "Aviso";
  f.DeliveryDate = "2025-01-01";
  ASSERT_TRUE(db_->UpsertFiling(f).ok());
  auto after = db_->ListFilings(20, 60, "Aviso", "", "");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->Total, first->Total + 1);
  auto company_after = db_->ListFilingsByCompany(2, 5, 80);
  ASSERT_TRUE(company_after.ok());
  EXPECT_EQ(company_after->Total, company->Total + 1);
  EXPECT_EQ(countsRun(), 2);  // the write dropped the kept totals
}

// While filings are written, one by one and in import batches, every page's
// total counts exactly the rows its snapshot holds.
TEST_F(ListsTest, TotalsAgreeWithTheirRowsDuringWrites) {
  constexpr int kWrites = 300, kReaders = 3;
  std::atomic<bool> writing{true};
  std::atomic<int> disagreed{0}, failed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      int64_t round = 0;
      while (writing) {
        // Every row, with a total kept from an earlier page when there is one.
        auto probe = db_->ListFilings(1, ++round, t == 0 ? "" : "c", "", "");
        auto all = db_->ListFilings(-1, 0, t == 0 ? "" : "c", "", "");
        auto company = db_->ListFilingsByCompany(1, -1, 0);
        if (!probe.ok() || !all.ok() || !company.ok()) {
          ++failed;
          continue;
        }
        if (static_cast<int64_t>(all->Rows.size()) != all->Total) ++disagreed;
        if (static_cast<int64_t>(company->Rows.size()) != company->Total) ++disagreed;
      }
    });
  }
  [&] {
    for (int i = 0; i < kWrites; ++i) {
      Filing f;
      f.ExternalID = "w" + std::to_string(i);
      f.CompanyID = 1;
      f.CNPJ = "c";
      f.Category = "c";
      f.DeliveryDate = "2024-05-" + std::to_string(10 + i % 20);
      if (i % 3 == 0) {
        auto writer = db_->NewImport();
        ASSERT_TRUE(writer->UpsertFiling(f).ok());
        ASSERT_TRUE(writer->Flush().ok());
      } else {
        ASSERT_TRUE(db_->UpsertFiling(f).ok());
      }
    }
  }();
  writing = false;
  for (auto& t : readers) t.join();
  EXPECT_EQ(disagreed, 0);
  EXPECT_EQ(failed, 0);
  auto all = db_->ListFilings(-1, 0, "", "", "");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->Total, kWrites);
}

}  // namespace
}  // namespace halvorin::db
