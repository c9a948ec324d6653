// Black-box tests of the look-ups by trading code and CNPJ: the company by
// code, the "tickers" of company records, and the ticker, CNPJ, date and
// category filters of the company and filing lists.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "db/store.h"
#include "support/http_client.h"
#include "support/json.h"
#include "support/seeded_service.h"
#include "support/service_process.h"

namespace halvorin::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Equal to API_KEY in Settings(), so a get() without explicit headers is sent with the service's
// configured key; the plan checks pass their own headers instead.
const Headers kKey = {{"X-API-Key", "tickers-platinum-key"}};

// PETROBRAS (1: PETR3, PETR4), VALE (2: VALE3), ITAU (3: ITUB3, ITUB4; CANCELADA) and
// NOCODE (4). PETROBRAS has 10 filings on 2024-01-01 ... 2024-01-10, odd days
// "Fato Relevante", even ones "Comunicado"; VALE one on 2024-02-01; an
// unlinked filing of 2024-02-02 carries ITAU's CNPJ.
void seedTickers(const std::string& path) {
  auto opened = db::DB::New(path);
  // A failed ASSERT_ returns from this function alone, which must be void for that; the caller
  // goes on unless it looks for the failure itself.
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  db::DB& store = **opened;
  // The ids are written out because the filings below refer to them and the tests ask for
  // /companies/1, /companies/2 and /companies/4 directly.
  std::string sql =
      "INSERT INTO companies (id, name, cnpj, status) VALUES"
      " (1, 'PETROBRAS', '33.000.167/0001-01', 'ATIVO'),"
      " (2, 'VALE', '33.592.510/0001-54', 'ATIVO'),"
      " (3, 'ITAU', '60.872.504/0001-23', 'CANCELADA'),"
      " (4, 'NOCODE', '44.444.444/0001-44', 'ATIVO');";
  for (int day = 1; day <= 10; ++day) {
    // Zero-padded, so day 3 gives id "p03" and date 2024-01-03, while day 10 stays "10". The
    // expected id lists in the tests use the same two digits.
    const std::string d = (day < 10 ? "0" : "") + std::to_string(day);
    sql +=
        "INSERT INTO filings (external_id, company_id, cnpj, category, delivery_date) VALUES"
        " ('p" +
        d + "', 1, '33.000.167/0001-01', '" + (day % 2 ? "Fato Relevante" : "Comunicado") +
        "', '2024-01-" + d + "');";
  }
  // i1 has a NULL company_id but ITAU's CNPJ, so the cnpj filter finds it while ticker=ITUB3 does
  // not: the two filters go by different columns.
  sql +=
      "INSERT INTO filings (external_id, company_id, cnpj, category, delivery_date) VALUES"
      " ('v1', 2, '33.592.510/0001-54', 'Fato Relevante', '2024-02-01'),"
      " ('i1', NULL, '60.872.504/0001-23', 'Fato Relevante', '2024-02-02');";
  ASSERT_TRUE(store.Exec(sql).ok());
  // PETR4 is given before PETR3 and ITUB4 before ITUB3 on purpose for the tests: answers are
  // expected to list the codes in sorted order, not in the order stored.
  auto stored = store.StoreTradingCodes(
      std::vector<db::CompanyCodes>{
          {"33.000.167/0001-01", {{"PETR4", "preferred"}, {"PETR3", "ordinary"}}},
          {"33.592.510/0001-54", {{"VALE3", "ordinary"}}},
          {"60.872.504/0001-23", {{"ITUB4", "preferred"}, {"ITUB3", "ordinary"}}}},
      true);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  // Makes "free-key" and "bronze-key", the two sides of the plan gate checked at the end of the
  // by-ticker test.
  for (const char* plan : {"free", "bronze"}) {
    ASSERT_TRUE(
        store.CreateAPIKeyWithValue(std::string(plan) + "-key", "T", "t@example.org", plan).ok());
  }
  ASSERT_TRUE(store.Close().ok());
}

// The fixture hands its database file name, seed function and settings to the base through static
// members. svc_ is used from static methods, so the tests share one service; they send GET
// requests alone and leave the seeded rows as they were, which keeps their order irrelevant. A
// test that writes would break the totals the others expect.
class TickersTest : public SeededServiceTest<TickersTest> {
 public:
  static constexpr const char* kDatabaseFile = "tickers.db";
  static void Seed(const std::string& path) { seedTickers(path); }
  static Env Settings() { return {{"API_KEY", "tickers-platinum-key"}}; }

 protected:
  // Passing {} as headers sends the request without a key, which differs from leaving the argument
  // out.
  static HttpReply get(const std::string& target, const Headers& headers = kKey) {
    return HttpRequest(svc_->Port(), "GET", target, headers);
  }
  // The values of `field` of each row of a list answer ("" for a null list).
  static std::string column(const std::string& target, const char* field, int64_t total) {
    auto reply = get(target);
    EXPECT_EQ(reply.status, 200) << target << " " << reply.body;
    auto body = ParseJSON(reply.body);
    // "total" counts the matches before paging, not the rows returned: limit=3 on PETROBRAS's
    // filings gives a total of 10 with three rows.
    EXPECT_EQ(body.at("total").as_int64(), total) << target << " " << reply.body;
    std::string out;
    // A list without rows may answer null instead of an array, and as_array() would throw on it.
    if (body.at("data").is_null()) return out;
    for (const auto& row : body.at("data").as_array()) {
      if (!out.empty()) out += ",";
      const auto& v = row.at(field);
      // Strings go in without quotes, so a list reads "p10,p09,p08"; other values are written as
      // JSON, a null as "null".
      out += v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v);
    }
    return out;
  }
};

TEST_F(TickersTest, CompanyByTickerInAnyCaseOr404) {
  // Taken as the reference: the look-up by code must give the very same bytes as the one by id,
  // for either of the company's codes and in any case.
  const std::string petrobras = get("/api/v1/companies/1").body;
  // Matching the raw text also fixes the order of the keys, and shows that "ticker" is the first
  // of the sorted codes (PETR3) although PETR4 was stored first.
  EXPECT_NE(petrobras.find(R"("ticker":"PETR3","tickers":["PETR3","PETR4"],"name":"PETROBRAS")"),
            std::string::npos)
      << petrobras;
  for (const char* code : {"PETR4", "petr4", "PeTr3"}) {
    auto reply = get(std::string("/api/v1/companies/by-ticker/") + code);
    EXPECT_EQ(reply.status, 200) << code;
    EXPECT_EQ(reply.body, petrobras) << code;
  }
  // An unknown code, a mere prefix of one, a company id and the route's own word: none may fall
  // through to a partial match or to the look-up by id.
  for (const char* code : {"PETR5", "PETR", "1", "by-ticker"}) {
    auto reply = get(std::string("/api/v1/companies/by-ticker/") + code);
    EXPECT_EQ(reply.status, 404) << code;
    EXPECT_EQ(reply.body, R"({"error":"company not found"})") << code;
    EXPECT_EQ(reply.Header("Content-Type"), "application/json") << code;
  }
  // A company without codes has neither key.
  auto nocode = ParseJSON(get("/api/v1/companies/4").body);
  // The keys must be absent; a null or an empty list would fail here.
  EXPECT_FALSE(nocode.at("data").as_object().contains("ticker"));
  EXPECT_FALSE(nocode.at("data").as_object().contains("tickers"));

  // The company routes' plan gate.
  EXPECT_EQ(get("/api/v1/companies/by-ticker/VALE3", {{"X-API-Key", "bronze-key"}}).status, 200);
  EXPECT_EQ(get("/api/v1/companies/by-ticker/VALE3", {{"X-API-Key", "free-key"}}).status, 403);
  EXPECT_EQ(get("/api/v1/companies/by-ticker/VALE3", {}).status, 403);  // no key: as free
}

TEST_F(TickersTest, CompanyListFiltersByTickerAndCNPJ) {
  // Names are expected in alphabetical order, so ITAU comes first in spite of its id 3. Filters
  // combine with AND, an empty value filters nothing, and a CNPJ matches with or without
  // punctuation or percent-encoded, but 13 of its 14 digits match nothing.
  const struct {
    std::string query;
    int64_t total;
    std::string names;
  } cases[] = {
      {"", 4, "ITAU,NOCODE,PETROBRAS,VALE"},
      {"?ticker=PETR4", 1, "PETROBRAS"},
      {"?ticker=petr3", 1, "PETROBRAS"},
      {"?ticker=PETR", 0, ""},
      {"?ticker=ITUB4&status=ATIVO", 0, ""},
      {"?ticker=ITUB4&status=CANCELADA", 1, "ITAU"},
      {"?cnpj=33.592.510/0001-54", 1, "VALE"},
      {"?cnpj=33592510000154", 1, "VALE"},
      {"?cnpj=33592510000154&ticker=VALE3", 1, "VALE"},
      {"?cnpj=33592510000154&ticker=PETR3", 0, ""},
      {"?cnpj=3359251000015", 0, ""},
      {"?cnpj=33%2E592%2E510%2F0001%2D54", 1, "VALE"},
      {"?ticker=&cnpj=", 4, "ITAU,NOCODE,PETROBRAS,VALE"},
  };
  for (const auto& c : cases) {
    const std::string target = "/api/v1/companies" + c.query;
    EXPECT_EQ(column(target, "name", c.total), c.names) << target;
  }
  // Kept pages answer by every parameter: the same page with another filter differs.
  EXPECT_EQ(column("/api/v1/companies?ticker=VALE3", "name", 1), "VALE");
  // The two requests differ in the ticker alone, so an answer kept without that parameter in its
  // key would give VALE again.
  EXPECT_EQ(column("/api/v1/companies?ticker=PETR3", "name", 1), "PETROBRAS");
}

TEST_F(TickersTest, FilingListsFilterByDateCategoryCNPJAndTicker) {
  // Rows come newest first and both date bounds are inclusive. With category "Fato Relevante"
  // company 1 has p09, p07, p05, p03 and p01; offset=1 skips p09 and limit=2 leaves "p07,p05",
  // with the total still 5. In the last case to=2024-02-01 takes in v1 and shuts out i1, dated one
  // day later.
  const struct {
    std::string target;
    int64_t total;
    std::string ids;
  } cases[] = {
      {"/api/v1/companies/1/filings?limit=3", 10, "p10,p09,p08"},
      {"/api/v1/companies/1/filings?from=2024-01-03&to=2024-01-05", 3, "p05,p04,p03"},
      {"/api/v1/companies/1/filings?from=2024-01-09", 2, "p10,p09"},
      {"/api/v1/companies/1/filings?to=2024-01-02", 2, "p02,p01"},
      {"/api/v1/companies/1/filings?category=Comunicado&from=2024-01-05", 3, "p10,p08,p06"},
      {"/api/v1/companies/1/filings?category=Fato%20Relevante&limit=2&offset=1", 5, "p07,p05"},
      {"/api/v1/companies/2/filings?category=Comunicado", 0, ""},
      {"/api/v1/companies/99/filings?from=2024-01-01", 0, ""},
      {"/api/v1/filings?ticker=PETR4&from=2024-01-09", 2, "p10,p09"},
      {"/api/v1/filings?ticker=vale3", 1, "v1"},
      {"/api/v1/filings?ticker=ITUB3", 0, ""},  // its filing is not linked
      {"/api/v1/filings?cnpj=60872504000123", 1, "i1"},
      {"/api/v1/filings?cnpj=33.000.167/0001-01&category=Comunicado&limit=2", 5, "p10,p08"},
      {"/api/v1/filings?cnpj=33.000.167/0001-01&ticker=VALE3", 0, ""},
      {"/api/v1/filings?category=Fato%20Relevante&from=2024-01-05&to=2024-02-01", 4,
       "v1,p09,p07,p05"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(column(c.target, "external_id", c.total), c.ids) << c.target;
  }
}

}  // namespace
}  // namespace halvorin::testing
