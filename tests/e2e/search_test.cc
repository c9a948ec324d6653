// Black-box tests of the full-text search endpoints on a service that seeded
// itself from a fake portal serving real registry rows and a small IPE year.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <boost/json.hpp>
#include <ctime>
#include <set>

#include "support/fake_upstream.h"
#include "support/http_client.h"
#include "support/json.h"
#include "support/service_process.h"

namespace halvorin::testing {
namespace {

const std::vector<std::pair<std::string, std::string>> kKey = {{"X-API-Key", "search-key"}};

int localYear() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

// A portal serving the registry excerpt and the small IPE archive for both
// years the service asks for (the second import stores nothing new).
std::unique_ptr<FakeUpstream> fakePortal() {
  auto portal = std::make_unique<FakeUpstream>();
  portal->RouteFile("/dados/CIA_ABERTA/CAD/DADOS/cad_cia_aberta.csv",
                    std::string(HALVORIN_TESTDATA) + "/cad_cia_aberta_excerpt_2023-10.csv",
                    "text/csv");
  for (int year : {localYear(), localYear() - 1}) {
    portal->RouteFile(
        "/dados/CIA_ABERTA/DOC/IPE/DADOS/ipe_cia_aberta_" + std::to_string(year) + ".zip",
        std::string(HALVORIN_TESTDATA) + "/ipe_cia_aberta_small.zip", "application/zip");
  }
  return portal;
}

// Runs `sql` on the database file through a connection of its own.
void execOnFile(const std::string& path, const std::string& sql) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &conn), SQLITE_OK);
  sqlite3_busy_timeout(conn, 5000);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(conn);
}

class SearchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    portal_ = fakePortal().release();
    svc_ = new ServiceProcess(Env{{"CVM_BASE_URL", portal_->BaseURL()}, {"API_KEY", "search-key"}});
  }
  static void TearDownTestSuite() {
    delete svc_;
    delete portal_;
  }
  void SetUp() override {
    ASSERT_TRUE(svc_->Running()) << svc_->Output();
    ASSERT_NE(svc_->Output().find("msg=\"CVM companies loaded\""), std::string::npos)
        << svc_->Output();
  }
  static HttpReply get(const std::string& target) {
    return HttpRequest(svc_->Port(), "GET", target, kKey);
  }
  // The rows of a search of one kind, checking the envelope on the way.
  static boost::json::array search(const std::string& target) {
    auto reply = get(target);
    EXPECT_EQ(reply.status, 200) << target << " " << reply.body;
    auto body = ParseJSON(reply.body);
    if (!body.is_object()) return {};
    std::vector<std::string> keys;
    for (const auto& kv : body.as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"data", "total"})) << target;
    if (body.at("data").is_null()) {
      EXPECT_EQ(body.at("total").as_int64(), 0) << target;
      return {};
    }
    auto rows = body.at("data").as_array();
    EXPECT_EQ(body.at("total").as_int64(), static_cast<int64_t>(rows.size())) << target;
    return rows;
  }
  static std::vector<std::string> names(const boost::json::array& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.emplace_back(row.at("name").as_string());
    return out;
  }
  static FakeUpstream* portal_;
  static ServiceProcess* svc_;
};
FakeUpstream* SearchTest::portal_ = nullptr;
ServiceProcess* SearchTest::svc_ = nullptr;

const char kPetrobras[] = "PETRÓLEO BRASILEIRO  S.A.  - PETROBRAS";

TEST_F(SearchTest, MatchSyntaxOverCompanyNamesAndNumbers) {
  const std::string search_path = "/api/v1/companies/search?limit=-1&q=";
  auto petroleo = names(search(search_path + "petroleo"));
  EXPECT_EQ(petroleo.size(), 12u);
  EXPECT_NE(std::find(petroleo.begin(), petroleo.end(), kPetrobras), petroleo.end());
  // Case and accents fold alike.
  for (const char* q : {"PETR%C3%93LEO", "Petr%C3%B3leo", "PETROLEO"}) {
    EXPECT_EQ(names(search(search_path + q)), petroleo) << q;
  }
  EXPECT_EQ(names(search(search_path + "ITA%C3%9A")), names(search(search_path + "itau")));
  EXPECT_EQ(names(search(search_path + "itau")).size(), 5u);

  const struct {
    std::string q;
    std::vector<std::string> names;
  } exact[] = {
      {"petrobras", {"PETROBRAS QUÍMICA S.A.- PETROQUISA", kPetrobras}},
      // Implicit AND: both words in the indexed columns.
      {"seguros+bahia", {"CIA SEGUROS ALIANCA DA BAHIA", "CIA SEGUROS BAHIA"}},
      {"%22PETR%C3%93LEO+BRASILEIRO%22", {kPetrobras}},
      // A CNPJ with its punctuation, quoted: a phrase of its digit groups.
      {"%2233.000.167%2F0001-01%22", {kPetrobras}},
      {"petrobras+NOT+qu%C3%ADmica", {kPetrobras}},
      {"name%3Apetrobras", {"PETROBRAS QUÍMICA S.A.- PETROQUISA", kPetrobras}},
      {"sector%3Apetrobras", {}},
  };
  for (const auto& c : exact) {
    EXPECT_EQ(names(search(search_path + c.q)), c.names) << c.q;
  }

  // A prefix finds every word that begins so, the whole words included.
  auto prefixed = names(search(search_path + "petro*"));
  EXPECT_EQ(prefixed.size(), 27u);
  std::set<std::string> prefixed_set(prefixed.begin(), prefixed.end());
  for (const auto& name : petroleo) EXPECT_TRUE(prefixed_set.count(name)) << name;

  // OR: the union of both sides.
  size_t banco = search(search_path + "banco").size();
  size_t seguros = search(search_path + "seguros").size();
  size_t both = search(search_path + "banco+seguros").size();
  EXPECT_GT(banco, 50u);
  EXPECT_GT(seguros, 10u);
  EXPECT_EQ(search(search_path + "banco+OR+seguros").size(), banco + seguros - both);

  // A quoted "s.a." matches names written S.A. (and S/A, the same letter groups).
  auto sa = names(search(search_path + "%22s.a.%22"));
  EXPECT_GT(sa.size(), 100u);
  EXPECT_NE(std::find(sa.begin(), sa.end(), "2W ECOBANK S.A."), sa.end());
}

// An expression SQLite refuses is the caller's mistake: 400 with SQLite's text
// on the searches of one kind, no matches of either kind on the combined one.
TEST_F(SearchTest, MalformedExpressionsAnswer400WithSQLiteText) {
  const std::string unterminated = "SQL logic error: unterminated string (1)";
  const std::string near_dot = R"x(SQL logic error: fts5: syntax error near \".\" (1))x";
  const struct {
    std::string q;
    std::string text;
  } cases[] = {
      {"%22petrobras", unterminated},
      {"%22", unterminated},
      {"%20", R"x(SQL logic error: fts5: syntax error near \"\" (1))x"},
      {"a+AND", R"x(SQL logic error: fts5: syntax error near \"\" (1))x"},
      {"s.a.", near_dot},
      {"33.000.167%2F0001-01", near_dot},
      {"nome%3Apetrobras", "SQL logic error: no such column: nome (1)"},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/api/v1/companies/search", "/api/v1/filings/search"}) {
      auto reply = get(std::string(path) + "?q=" + c.q);
      EXPECT_EQ(reply.status, 400) << path << " " << c.q;
      EXPECT_EQ(reply.body, R"({"error":"invalid search expression: )" + c.text + "\"}")
          << path << " " << c.q;
      EXPECT_EQ(reply.Header("Content-Type"), "application/json");
    }
    auto global = get("/api/v1/search?q=" + c.q);
    EXPECT_EQ(global.status, 200) << c.q;
    EXPECT_EQ(global.body,
              R"({"companies":{"data":null,"total":0},"filings":{"data":null,"total":0}})")
        << c.q;
  }
}

TEST_F(SearchTest, QueryRequired) {
  for (const char* path :
       {"/api/v1/companies/search", "/api/v1/filings/search", "/api/v1/search"}) {
    for (const char* query : {"", "?q=", "?limit=5", "?q=&limit=5", "?Q=banco"}) {
      auto reply = get(std::string(path) + query);
      EXPECT_EQ(reply.status, 400) << path << query;
      EXPECT_EQ(reply.body, R"({"error":"query parameter 'q' required"})") << path << query;
    }
  }
}

TEST_F(SearchTest, LimitsAndOrder) {
  auto all = search("/api/v1/companies/search?q=banco&limit=-1");
  ASSERT_GT(all.size(), 20u);
  for (size_t i = 1; i < all.size(); ++i) {
    EXPECT_LT(all[i - 1].at("id").as_int64(), all[i].at("id").as_int64()) << i;
  }
  const struct {
    std::string query;
    size_t rows;
  } cases[] = {
      {"", 20},
      {"&limit=3", 3},
      {"&limit=%2B3", 3},
      {"&limit=0", 0},
      {"&limit=abc", 0},
      {"&limit=1000", all.size()},
      {"&limit=99999999999999999999", all.size()},
  };
  for (const auto& c : cases) {
    auto rows = search("/api/v1/companies/search?q=banco" + c.query);
    ASSERT_EQ(rows.size(), c.rows) << c.query;
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], all[i]) << c.query << " " << i;
  }

  // A hit is the same record the company endpoint gives.
  auto first = search("/api/v1/companies/search?q=petrobras&limit=1");
  ASSERT_EQ(first.size(), 1u);
  auto one = get("/api/v1/companies/" + std::to_string(first[0].at("id").as_int64()));
  EXPECT_EQ(ParseJSON(one.body).at("data"), first[0]);
  EXPECT_FALSE(first[0].as_object().contains("ticker"));  // the registry has none

  // Filings: a category as a quoted phrase, default limit 20.
  auto fato = search("/api/v1/filings/search?q=%22Fato+Relevante%22");
  ASSERT_EQ(fato.size(), 14u);
  for (const auto& row : fato) EXPECT_EQ(row.at("category").as_string(), "Fato Relevante");
  EXPECT_EQ(search("/api/v1/filings/search?q=comunicado").size(), 20u);
  auto filing = get("/api/v1/filings/" + std::to_string(fato[0].at("id").as_int64()));
  EXPECT_EQ(ParseJSON(filing.body).at("data"), fato[0]);
}

TEST_F(SearchTest, CombinedSearch) {
  const struct {
    std::string query;
    std::string limit;  // as given to the searches of one kind
    size_t companies, filings;
  } cases[] = {
      {"q=banco+OR+comunicado", "10", 10, 10},
      {"q=banco+OR+comunicado&limit=3", "3", 3, 3},
      {"q=petrobras", "10", 2, 0},
      {"q=%22Fato+Relevante%22&limit=-1", "-1", 0, 14},
      {"q=banco&limit=abc", "0", 0, 0},
  };
  for (const auto& c : cases) {
    auto reply = get("/api/v1/search?" + c.query);
    ASSERT_EQ(reply.status, 200) << c.query;
    auto body = ParseJSON(reply.body);
    std::vector<std::string> keys;
    for (const auto& kv : body.as_object()) keys.emplace_back(kv.key());
    ASSERT_EQ(keys, (std::vector<std::string>{"companies", "filings"})) << reply.body;
    const std::string q = c.query.substr(0, c.query.find('&'));
    for (const auto& [kind, want] :
         {std::pair<std::string, size_t>{"companies", c.companies}, {"filings", c.filings}}) {
      const auto& part = body.at(kind);
      EXPECT_EQ(part.at("total").as_int64(), static_cast<int64_t>(want)) << c.query << " " << kind;
      auto alone = get("/api/v1/" + kind + "/search?" + q + "&limit=" + c.limit);
      EXPECT_EQ(part, ParseJSON(alone.body)) << c.query << " " << kind;
    }
  }
}

// The index is as of the last rebuild: a company renamed since is found under
// its old name and returned with its new one, and not found under the new one.
TEST(SearchIndexTest, CompanyChangedAfterTheRebuild) {
  auto portal = fakePortal();
  ServiceProcess svc(Env{{"CVM_BASE_URL", portal->BaseURL()}, {"API_KEY", "search-key"}});
  ASSERT_TRUE(svc.Running()) << svc.Output();
  execOnFile(svc.DatabasePath(),
             "UPDATE companies SET name = 'NOVA ENERGIA S.A.' WHERE cnpj = '33.000.167/0001-01'");
  auto reply = HttpRequest(svc.Port(), "GET", "/api/v1/companies/search?q=petrobras", kKey);
  auto body = ParseJSON(reply.body);
  std::vector<std::string> got;
  for (const auto& row : body.at("data").as_array()) got.emplace_back(row.at("name").as_string());
  EXPECT_EQ(got,
            (std::vector<std::string>{"PETROBRAS QUÍMICA S.A.- PETROQUISA", "NOVA ENERGIA S.A."}));
  auto renamed = HttpRequest(svc.Port(), "GET", "/api/v1/companies/search?q=nova", kKey);
  EXPECT_EQ(renamed.body, R"({"data":null,"total":0})");
  // The list reads the table itself and sees the new name at once.
  auto listed = HttpRequest(svc.Port(), "GET", "/api/v1/companies?limit=-1", kKey);
  EXPECT_NE(listed.body.find("\"NOVA ENERGIA S.A.\""), std::string::npos);
}

}  // namespace
}  // namespace halvorin::testing
