// Black-box tests of the company endpoints and of plan gating over the
// regulator's data, on a database seeded with rows before the service starts.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <limits>

#include "db/store.h"
#include "support/http_client.h"
#include "support/json.h"
#include "support/seeded_service.h"
#include "support/service_process.h"

namespace halvorin::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The same value is given to the service as API_KEY in Settings(); the two must change together,
// or requests sent with the default headers lose their plan.
const Headers kKey = {{"X-API-Key", "companies-platinum-key"}};

// n as two digits: 7 -> "07".
std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// 34 companies. Ids 1-30 are "COMPANHIA 30" down to "COMPANHIA 01" (so id and
// name order differ); every third is CANCELADA, odd ids are Bancos, even ones
// Energia Elétrica. Then ZETA (33, every optional text but the sector), a name
// in lower case and one beginning with an accent, which sort after all upper-
// case ASCII names, and SEM SETOR (34) with empty optional texts. ZETA has 45
// filings, COMPANHIA 30 (id 1) one, the others none.
void seedCompanies(const std::string& path) {
  // The rows are written through the store itself before the service runs, so the inserts below
  // find their tables and can fix the ids, dates and empty texts that the tests compare.
  auto opened = db::DB::New(path);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  db::DB& store = **opened;
  std::string sql;
  for (int id = 1; id <= 30; ++id) {
    // snprintf cuts a longer row without failing the test, leaving a broken statement, so the
    // buffer must grow if columns are added.
    char row[256];
    // For example, id 6 becomes COMPANHIA 25 with code 1006, an even id and so Energia Elétrica,
    // and CANCELADA because 6 is a multiple of 3.
    std::snprintf(row, sizeof row,
                  "INSERT INTO companies (id, name, cnpj, cvm_code, sector, status)"
                  " VALUES (%d, 'COMPANHIA %02d', '00.000.000/0001-%02d', '%d', '%s', '%s');",
                  id, 31 - id, id, 1000 + id, id % 2 ? "Bancos" : "Energia Elétrica",
                  id % 3 == 0 ? "CANCELADA" : "ATIVO");
    sql += row;
  }
  // The last two rows hold timestamps in three forms: with a space, with T and Z, and a bare date.
  // The id test expects all of them in the T and Z form. ZETA's sector is NULL while SEM SETOR has
  // empty strings, so both kinds of absence are covered.
  sql +=
      "INSERT INTO companies (id, name, cnpj, status) VALUES"
      " (31, 'Água Viva S.A.', '31.000.000/0001-31', 'ATIVO'),"
      " (32, 'banco minúsculo', '32.000.000/0001-32', 'ATIVO');"
      "INSERT INTO companies (id, ticker, name, cnpj, cvm_code, sector, status, created_at,"
      " updated_at) VALUES"
      " (33, 'ZETA3', 'ZETA', '33.000.000/0001-33', '12345', NULL, 'ATIVO',"
      "  '2024-03-05 14:30:00', '2024-03-06T09:15:00Z'),"
      " (34, '', 'SEM SETOR', '34.000.000/0001-34', '', '', '', '2024-03-05', '2024-03-05');";
  for (int i = 0; i < 45; ++i) {
    // One filing a day with no gap: i = 0 to 30 gives January 1 to 31, and i = 31 to 44 gives
    // February 1 to 14. Distinct dates make the newest-first order unambiguous.
    std::string date = i < 31 ? "2024-01-" + two(i + 1) : "2024-02-" + two(i - 30);
    sql +=
        "INSERT INTO filings (external_id, company_id, cnpj, category, delivery_date,"
        " importance) VALUES ('z" +
        std::to_string(i) +
        "', 33, '33.000.000/0001-33',"
        " 'Fato Relevante', '" +
        date + "', 0);";
  }
  sql +=
      "INSERT INTO filings (external_id, company_id, cnpj, category, delivery_date)"
      " VALUES ('c1', 1, '00.000.000/0001-01', 'Assembleia', '2023-05-02');";
  ASSERT_TRUE(store.Exec(sql).ok());
  // Keys are named after their plan, such as "bronze-key". Platinum is not made here because it
  // comes from the service's API_KEY setting.
  for (const char* plan : {"free", "bronze", "gold"}) {
    ASSERT_TRUE(
        store.CreateAPIKeyWithValue(std::string(plan) + "-key", "T", "t@example.org", plan).ok());
  }
  // The store is closed before the service opens the same file, and a failed close fails the
  // seeding.
  ASSERT_TRUE(store.Close().ok());
}

// The base class takes this class as its parameter and gets the file name, the seeding and the
// settings from its static members. The service is reached through a static svc_, so tests must
// not depend on changes made by one another; those here send only GET and HEAD.
class CompaniesTest : public SeededServiceTest<CompaniesTest> {
 public:
  static constexpr const char* kDatabaseFile = "companies.db";
  static void Seed(const std::string& path) { seedCompanies(path); }
  static Env Settings() { return {{"API_KEY", "companies-platinum-key"}}; }

 protected:
  static HttpReply get(const std::string& target, const Headers& headers = kKey) {
    return HttpRequest(svc_->Port(), "GET", target, headers);
  }
};

// Every name of the store in the order the list gives them.
std::vector<std::string> allNamesInOrder() {
  // The order is by bytes, not by alphabet: capitals come first, then the lower-case b, then the
  // accented letter, whose first UTF-8 byte is above all ASCII. It must match the rows made in
  // seedCompanies.
  std::vector<std::string> names;
  for (int n = 1; n <= 30; ++n) names.push_back("COMPANHIA " + two(n));
  for (const char* name : {"SEM SETOR", "ZETA", "banco minúsculo", "Água Viva S.A."}) {
    names.push_back(name);
  }
  return names;
}

TEST_F(CompaniesTest, PagesFiltersAndIntegerRules) {
  const auto all = allNamesInOrder();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // limit and offset are the values echoed in the envelope, and total counts the filtered rows
  // before paging. A missing or empty limit means 20, text or a fraction means 0, and a negative
  // one means no limit. Numbers too large are clamped to the int64 range rather than refused. A
  // negative offset is echoed but reads from the start, and the first of two equal keys wins. Of
  // the 15 even ids, 5 are multiples of 6 and cancelled, which leaves 10 for Energia Elétrica with
  // ATIVO.
  const struct {
    std::string query;
    int64_t limit, offset, total;
    int rows;
    int first;  // index into the full order of the first row
  } cases[] = {
      {"", 20, 0, 34, 20, 0},
      {"?offset=20", 20, 20, 34, 14, 20},
      {"?limit=5&offset=30", 5, 30, 34, 4, 30},
      {"?limit=-1", -1, 0, 34, 34, 0},
      {"?limit=abc", 0, 0, 34, 0, 0},
      {"?limit=0", 0, 0, 34, 0, 0},
      {"?limit=", 20, 0, 34, 20, 0},
      {"?offset=100", 20, 100, 34, 0, 0},
      {"?offset=-5&limit=3", 3, -5, 34, 3, 0},
      {"?limit=%2B3", 3, 0, 34, 3, 0},
      {"?limit=99999999999999999999", kMax, 0, 34, 34, 0},
      {"?limit=-99999999999999999999", std::numeric_limits<int64_t>::min(), 0, 34, 34, 0},
      {"?limit=2&limit=5", 2, 0, 34, 2, 0},
      {"?limit=1.5", 0, 0, 34, 0, 0},
      {"?status=CANCELADA&limit=100", 100, 0, 10, 10, -1},
      {"?status=cancelada", 20, 0, 0, 0, 0},
      {"?sector=Energia%20El%C3%A9trica", 20, 0, 15, 15, -1},
      {"?sector=Energia+El%C3%A9trica&status=ATIVO", 20, 0, 10, 10, -1},
      {"?Status=CANCELADA", 20, 0, 34, 20, 0},  // keys are case-sensitive
  };
  for (const auto& c : cases) {
    const std::string target = "/api/v1/companies" + c.query;
    auto reply = get(target);
    ASSERT_EQ(reply.status, 200) << target << " " << reply.body;
    EXPECT_EQ(reply.Header("Content-Type"), "application/json") << target;
    auto body = ParseJSON(reply.body);
    ExpectPageEnvelope(body, c.limit, c.offset, c.total, target);
    // A fatal failure inside the helper only leaves the helper, so the test has to stop here
    // itself before it reads a malformed body.
    if (HasFatalFailure()) return;
    // A page without rows carries null, not an empty array, so as_array() below would throw on it.
    if (c.rows == 0) {
      EXPECT_TRUE(body.at("data").is_null()) << target << " " << reply.body;
      continue;
    }
    const auto& data = body.at("data").as_array();
    ASSERT_EQ(static_cast<int>(data.size()), c.rows) << target;
    // Filtered cases give -1: their rows are not a contiguous run of the full order, so only the
    // count is compared.
    if (c.first < 0) continue;
    for (int i = 0; i < c.rows; ++i) {
      EXPECT_EQ(data[i].at("name").as_string(), all[c.first + i]) << target << " row " << i;
    }
  }

  // The table checked how many rows the filter returns; this checks that they are the right ones.
  // All 10 fit in the default page.
  auto cancelled = ParseJSON(get("/api/v1/companies?status=CANCELADA").body);
  for (const auto& row : cancelled.at("data").as_array()) {
    EXPECT_EQ(row.at("status").as_string(), "CANCELADA");
  }
}

TEST_F(CompaniesTest, OneCompanyByIdAndTheIdRules) {
  // Bodies are compared as exact text, so key order counts too. The NULL sector is left out
  // altogether.
  const std::string zeta =
      R"({"data":{"id":33,"ticker":"ZETA3","name":"ZETA","cnpj":"33.000.000/0001-33",)"
      R"("cvm_code":"12345","status":"ATIVO","created_at":"2024-03-05T14:30:00Z",)"
      R"("updated_at":"2024-03-06T09:15:00Z"}})";
  const std::string invalid = R"({"error":"invalid id"})";
  const std::string not_found = R"({"error":"not found"})";
  // An id may have a plus sign, leading zeros or a trailing slash. Any value that fits in int64 is
  // looked up and gives 404 when absent, even a negative one; one past the maximum is 400, not
  // clamped as a limit is. Row 34 shows that an empty ticker, code and sector are omitted while an
  // empty status is kept. "%33" would be the digit 3 if it were decoded, so a 400 proves that it
  // is not.
  const struct {
    std::string id;
    int status;
    std::string body;
  } cases[] = {
      {"33", 200, zeta},
      {"+33", 200, zeta},
      {"0033", 200, zeta},
      {"33/", 200, zeta},
      {"34", 200,
       R"({"data":{"id":34,"name":"SEM SETOR","cnpj":"34.000.000/0001-34","status":"",)"
       R"("created_at":"2024-03-05T00:00:00Z","updated_at":"2024-03-05T00:00:00Z"}})"},
      {"-5", 404, not_found},
      {"0", 404, not_found},
      {"9223372036854775807", 404, not_found},
      {"-9223372036854775808", 404, not_found},
      {"9223372036854775808", 400, invalid},
      {"99999999999999999999", 400, invalid},
      {"abc", 400, invalid},
      {"-", 400, invalid},
      {"+", 400, invalid},
      {"33abc", 400, invalid},
      {"3.3", 400, invalid},
      {"%33", 400, invalid},  // not percent-decoded
      {"--3", 400, invalid},
  };
  for (const auto& c : cases) {
    auto reply = get("/api/v1/companies/" + c.id);
    EXPECT_EQ(reply.status, c.status) << c.id;
    EXPECT_EQ(reply.body, c.body) << c.id;
    EXPECT_EQ(reply.Header("Content-Type"), "application/json") << c.id;
  }

  auto head = HttpRequest(svc_->Port(), "HEAD", "/api/v1/companies/33", kKey);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("Content-Type"), "application/json");
  // HEAD sends no body but must announce the length that GET would send.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(zeta.size()));

  // "search" is its own route, never an id.
  auto search = get("/api/v1/companies/search");
  // Read as an id, "search" would also give 400, so it is the message about q that tells the two
  // routes apart.
  EXPECT_EQ(search.status, 400);
  EXPECT_EQ(search.body, R"({"error":"query parameter 'q' required"})");
}

TEST_F(CompaniesTest, FilingsOfOneCompany) {
  // With 45 filings, offset 40 skips February 14 back to January 6 and leaves five, the newest
  // from January 5. An unknown company such as 999 answers 200 with no rows, just like company 2,
  // which exists but has no filings; only an id that cannot be parsed is an error.
  const struct {
    std::string target;
    int status;
    int rows;
    std::string first_date;  // or the whole body when rows is 0
  } cases[] = {
      {"/api/v1/companies/33/filings", 200, 20, "2024-02-14T00:00:00Z"},
      {"/api/v1/companies/33/filings?limit=20&offset=40", 200, 5, "2024-01-05T00:00:00Z"},
      {"/api/v1/companies/+33/filings?limit=-1", 200, 45, "2024-02-14T00:00:00Z"},
      {"/api/v1/companies/1/filings", 200, 1, "2023-05-02T00:00:00Z"},
      {"/api/v1/companies/33/filings?limit=abc", 200, 0,
       R"({"data":null,"limit":0,"offset":0,"total":45})"},
      {"/api/v1/companies/2/filings", 200, 0, R"({"data":null,"limit":20,"offset":0,"total":0})"},
      {"/api/v1/companies/999/filings?offset=3", 200, 0,
       R"({"data":null,"limit":20,"offset":3,"total":0})"},
      {"/api/v1/companies/abc/filings?limit=5", 400, 0, R"({"error":"invalid id"})"},
      {"/api/v1/companies/99999999999999999999/filings", 400, 0, R"({"error":"invalid id"})"},
  };
  for (const auto& c : cases) {
    auto reply = get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    if (c.rows == 0) {
      // In these rows the field holds the whole expected body, not a date.
      EXPECT_EQ(reply.body, c.first_date) << c.target;
      continue;
    }
    auto body = ParseJSON(reply.body);
    EXPECT_EQ(KeysOf(body), (std::vector<std::string>{"data", "limit", "offset", "total"}));
    const auto& data = body.at("data").as_array();
    ASSERT_EQ(static_cast<int>(data.size()), c.rows) << c.target;
    EXPECT_EQ(data[0].at("delivery_date").as_string(), c.first_date) << c.target;
    // This sorts after every date in the data, so the first row passes. Comparing the dates as
    // text is enough because they share one fixed-width form, year first.
    std::string previous = "9999";
    for (const auto& row : data) {
      std::string date(row.at("delivery_date").as_string());
      EXPECT_LT(date, previous) << c.target;  // newest first, all dates distinct
      previous = date;
    }
    // Only the unlimited request returns all 45, and there the total must equal the rows.
    if (c.rows == 45) {
      EXPECT_EQ(body.at("total").as_int64(), 45);
    }
  }
}

// Bronze reaches companies (and one company's filings through that prefix) and
// search; only gold and platinum reach /api/v1/filings.
TEST_F(CompaniesTest, PlanGating) {
  // An empty key stands for a request without the header, which is refused with 403 like the free
  // plan. The company's filings are open to bronze because the companies prefix decides, although
  // the same rows under /api/v1/filings are closed to it.
  const struct {
    std::string key;
    std::string target;
    int status;
  } cases[] = {
      {"", "/api/v1/companies", 403},
      {"", "/api/v1/search?q=zeta", 403},
      {"free-key", "/api/v1/companies/33", 403},
      {"free-key", "/api/v1/companies/search?q=zeta", 403},
      {"bronze-key", "/api/v1/companies", 200},
      {"bronze-key", "/api/v1/companies/33", 200},
      {"bronze-key", "/api/v1/companies/33/filings", 200},
      {"bronze-key", "/api/v1/companies/search?q=zeta", 200},
      {"bronze-key", "/api/v1/search?q=zeta", 200},
      {"bronze-key", "/api/v1/filings", 403},
      {"bronze-key", "/api/v1/filings/recent", 403},
      {"bronze-key", "/api/v1/filings/1", 403},
      {"bronze-key", "/api/v1/filings/search?q=fato", 403},
      {"gold-key", "/api/v1/filings", 200},
      {"gold-key", "/api/v1/filings/recent", 200},
      {"gold-key", "/api/v1/filings/1", 200},
      {"gold-key", "/api/v1/filings/search?q=fato", 200},
      {"gold-key", "/api/v1/companies/33", 200},
      {"companies-platinum-key", "/api/v1/filings/1", 200},
  };
  for (const auto& c : cases) {
    // With no key the header is left out entirely, because sending it empty would be a different
    // request.
    auto reply = get(c.target, c.key.empty() ? Headers{} : Headers{{"X-API-Key", c.key}});
    EXPECT_EQ(reply.status, c.status) << c.key << " " << c.target << " " << reply.body;
    // The error code shows that the plan caused the refusal, which the status alone would not.
    if (c.status == 403) {
      EXPECT_NE(reply.body.find(R"("error":"plan_restricted")"), std::string::npos) << reply.body;
    }
  }
}

}  // namespace
}  // namespace halvorin::testing
