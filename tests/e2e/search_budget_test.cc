// Black-box tests of the search budget: an expensive expression is cut short
// at the time limit, at most a few searches run at once, and the rest of the
// service answers meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "db/store.h"
#include "support/http_client.h"
#include "support/seeded_service.h"
#include "support/service_process.h"

namespace halvorin::testing {
namespace {

const std::vector<std::pair<std::string, std::string>> kKey = {{"X-API-Key", "budget-key"}};
const std::vector<std::pair<std::string, std::string>> kSideKey = {{"X-API-Key", "side-key"}};
const std::string kTooLong = R"({"error":"search took too long; narrow the expression"})";

// 300 OR'ed prefix terms, each expanding to every word that begins with "a".
std::string expensiveExpression() {
  std::string q = "a*";
  for (int i = 1; i < 300; ++i) q += "+OR+a*";
  return q;
}

// 20,000 companies and filings whose indexed words mostly begin with "a", and a SELIC day.
void seedMany(const std::string& path) {
  auto opened = db::DB::New(path);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  db::DB& store = **opened;
  const std::string numbers =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) ";
  ASSERT_TRUE(store
                  .Exec(numbers +
                        "INSERT INTO companies (name, cnpj) SELECT 'ALFA' || (i % 900) ||"
                        " ' ACOS' || (i % 500) || ' AGRO' || i, 'c' || i FROM n;" +
                        numbers +
                        "INSERT INTO filings (external_id, cnpj, category, subject, delivery_date)"
                        " SELECT 'f' || i, '1', 'Aviso', 'aviso' || (i % 900) || ' ata' ||"
                        " (i % 500) || ' acordo' || i, '2024-01-01' FROM n;"
                        "INSERT INTO selic_history (date, daily_rate) VALUES ('2024-01-02', 0.04);")
                  .ok());
  ASSERT_TRUE(store.RebuildCompaniesFTS().ok());
  ASSERT_TRUE(store.RebuildFilingsFTS().ok());
  // A key of its own for the requests beside the searches, which may spend the other's bucket.
  ASSERT_TRUE(store.CreateAPIKeyWithValue("side-key", "Side", "side@example.com", "platinum").ok());
  ASSERT_TRUE(store.Close().ok());
}

class SearchBudgetTest : public SeededServiceTest<SearchBudgetTest> {
 public:
  static constexpr const char* kDatabaseFile = "budget.db";
  static void Seed(const std::string& path) { seedMany(path); }
  static Env Settings() {
    return {{"API_KEY", "budget-key"}, {"SEARCH_TIME_LIMIT", "300ms"}, {"SEARCH_CONCURRENCY", "2"}};
  }

 protected:
  static HttpReply get(const std::string& target) {
    return HttpRequest(svc_->Port(), "GET", target, kKey);
  }
};

TEST_F(SearchBudgetTest, AnExpensiveExpressionIsCutShortOnEveryRoute) {
  const std::string q = expensiveExpression();
  for (const char* path :
       {"/api/v1/companies/search", "/api/v1/filings/search", "/api/v1/search"}) {
    auto reply = get(std::string(path) + "?q=" + q);
    EXPECT_EQ(reply.status, 503) << path << " " << reply.body.substr(0, 200);
    EXPECT_EQ(reply.body, kTooLong) << path;
    EXPECT_EQ(reply.Header("Retry-After"), "1") << path;
    EXPECT_EQ(reply.Header("Content-Type"), "application/json");
    // The INFO line names the caller and the expression's length (decoded).
    const std::string line = std::string("level=INFO msg=\"search took too long\" path=") + path +
                             " ip=127.0.0.1 plan=platinum length=1796";
    EXPECT_TRUE(svc_->WaitForOutput(line)) << line << "\n" << svc_->Output();
  }
  // A narrow expression answers as usual afterwards.
  auto narrow = get("/api/v1/filings/search?q=acordo77&limit=1");
  EXPECT_EQ(narrow.status, 200);
  EXPECT_NE(narrow.body.find("\"external_id\":\"f77\""), std::string::npos) << narrow.body;
}

// Twelve callers repeat the expensive expression on the three routes while
// /health, a market answer and a single company are asked for: every one of
// those answers, each search is cut short or refused with the same 503 (or
// 429 once the callers' key has spent its bucket), and the searches are
// admitted again once the callers stop.
TEST_F(SearchBudgetTest, ManyExpensiveCallersLeaveTheRestAnswering) {
  const std::string q = expensiveExpression();
  const char* paths[] = {"/api/v1/companies/search", "/api/v1/filings/search", "/api/v1/search"};
  std::atomic<bool> stop{false};
  std::atomic<int> too_long{0}, unexpected{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 12; ++i) {
    callers.emplace_back([&, i] {
      for (int n = 0; !stop.load(); ++n) {
        auto reply = get(std::string(paths[(i + n) % 3]) + "?q=" + q);
        if (reply.status == 503 && reply.body == kTooLong) {
          ++too_long;
        } else if (reply.status != 429) {
          ++unexpected;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(HttpRequest(svc_->Port(), "GET", "/health").status, 200) << i;
    EXPECT_EQ(HttpRequest(svc_->Port(), "GET", "/api/v1/companies/1", kSideKey).status, 200) << i;
    EXPECT_EQ(HttpRequest(svc_->Port(), "GET", "/api/v1/market/selic/current", kSideKey).status,
              200)
        << i;
  }
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_GE(too_long.load(), 12);
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(HttpRequest(svc_->Port(), "GET", "/api/v1/search?q=alfa7&limit=1", kSideKey).status,
            200);
}

}  // namespace
}  // namespace halvorin::testing
