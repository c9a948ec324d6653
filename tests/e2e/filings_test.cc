// Black-box tests of the filing endpoints on a database seeded with rows
// before the service starts.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "db/store.h"
#include "support/http_client.h"
#include "support/json.h"
#include "support/seeded_service.h"
#include "support/service_process.h"

namespace halvorin::testing {
namespace {

// This must equal the API_KEY value in Settings(), or the service would not recognise the key that
// every request here carries.
const std::vector<std::pair<std::string, std::string>> kKey = {{"X-API-Key", "filings-key"}};

// Pads to two digits, so 7 gives "07" and 12 gives "12". Dates are compared as text, and an
// unpadded "2024-01-7" would sort after "2024-01-10".
std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// 38 filings. 1: every field set, delivered 2024-01-15. 2: only the required
// ones, delivered 2024-01-31 at 10:00 (stored with its time of day). 3-32:
// delivered 2024-01-01 to 2024-01-30, odd days "Fato Relevante", even days
// "Comunicado ao Mercado". 33-37: 2024-02-01 to 2024-02-05. 38: 2023-12-31.
void seedFilings(const std::string& path) {
  // A failed ASSERT returns from this function alone, which is why it must return void; the caller
  // carries on.
  auto opened = db::DB::New(path);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  db::DB& store = **opened;
  // The first two filings name their ids and later rows are numbered on from there, which makes 39
  // the first unused id. Filing 2 leaves importance out so that the column default is stored.
  std::string sql =
      "INSERT INTO companies (id, name, cnpj) VALUES (1, 'ALFA S.A.', '11.111.111/0001-11');"
      "INSERT INTO filings (id, external_id, company_id, cnpj, category, type, species, subject,"
      " reference_date, delivery_date, protocol, version, download_url, importance, created_at)"
      " VALUES (1, '1700002', 1, '11.111.111/0001-11', 'Comunicado ao Mercado',"
      " 'Outros Comunicados', 'Especie X', 'Alteração de endereço', '2023-12-31', '2024-01-15',"
      " '2000006', '1', 'https://www.rad.cvm.gov.br/doc?a=1&b=2', 0, '2024-01-16 08:00:00');"
      "INSERT INTO filings (id, external_id, cnpj, category, delivery_date, created_at)"
      " VALUES (2, 'minimal', '', 'Fato Relevante', '2024-01-31 10:00:00',"
      " '2024-02-01 10:00:00.250');";
  // The 15 odd days plus filing 2 make the 16 "Fato Relevante" rows that the category filter
  // expects. Day 31 is left out, so filing 2 is the one row delivered on that date.
  for (int day = 1; day <= 30; ++day) {
    sql +=
        "INSERT INTO filings (external_id, cnpj, category, delivery_date, importance) VALUES ('j" +
        two(day) + "', '11.111.111/0001-11', '" +
        (day % 2 ? "Fato Relevante" : "Comunicado ao Mercado") + "', '2024-01-" + two(day) +
        "', 0);";
  }
  // These are the newest rows, so 2024-02-05 leads any unfiltered list. Their own category keeps
  // them out of the "Fato Relevante" counts.
  for (int day = 1; day <= 5; ++day) {
    sql +=
        "INSERT INTO filings (external_id, cnpj, category, delivery_date, importance) VALUES ('f" +
        two(day) + "', '11.111.111/0001-11', 'Assembleia', '2024-02-" + two(day) + "', 0);";
  }
  // The one row that ?to=2024-01 matches: "2023-12-31" sorts before "2024-01", while "2024-01-01"
  // sorts after its own prefix.
  sql +=
      "INSERT INTO filings (external_id, cnpj, category, delivery_date, importance) VALUES"
      " ('d31', '11.111.111/0001-11', 'Assembleia', '2023-12-31', 0);";
  ASSERT_TRUE(store.Exec(sql).ok());
  ASSERT_TRUE(store.Close().ok());
}

// The class passes itself to its base as a template argument, so the base can use the static
// members below without virtual calls. The tests share the seeded rows and count them exactly, so
// a test that added or removed filings would break the others.
class FilingsTest : public SeededServiceTest<FilingsTest> {
 public:
  static constexpr const char* kDatabaseFile = "filings.db";
  static void Seed(const std::string& path) { seedFilings(path); }
  static Env Settings() { return {{"API_KEY", "filings-key"}}; }

 protected:
  // The target goes out as given, so callers must escape spaces themselves, as %20 or +.
  static HttpReply get(const std::string& target) {
    return HttpRequest(svc_->Port(), "GET", target, kKey);
  }
};

// Rows come newest delivery date first; each row's dates are checked against
// the previous one.
void expectNewestFirst(const boost::json::array& data, const std::string& label) {
  // Starting at 1 lets an empty or one-row list pass. Equal neighbours are allowed because filing
  // 1 and the row for day 15 share 2024-01-15.
  for (size_t i = 1; i < data.size(); ++i) {
    EXPECT_GE(data[i - 1].at("delivery_date").as_string(), data[i].at("delivery_date").as_string())
        << label << " row " << i;
  }
}

TEST_F(FilingsTest, PagesFiltersAndDateBounds) {
  // The limit and offset are what the answer must echo, and total counts all matches whatever the
  // page. With ?offset=30, 38 - 30 leaves 8 rows. The 30 skipped are five from February, one from
  // 31 January, fifteen from days 30 to 16, two from day 15 and seven from days 14 to 8, so day 7
  // comes first.
  const struct {
    std::string query;
    int64_t limit, offset, total;
    int rows;
    std::string first_date;
  } cases[] = {
      {"", 20, 0, 38, 20, "2024-02-05T00:00:00Z"},
      {"?offset=30", 20, 30, 38, 8, "2024-01-07T00:00:00Z"},
      {"?limit=-1", -1, 0, 38, 38, "2024-02-05T00:00:00Z"},
      {"?limit=abc", 0, 0, 38, 0, ""},
      {"?offset=40", 20, 40, 38, 0, ""},
      // Bounds compare as text with the stored value: the filing stored as
      // "2024-01-31 10:00:00" sorts after the bound 2024-01-31.
      {"?from=2024-01-01&to=2024-01-31", 20, 0, 31, 20, "2024-01-30T00:00:00Z"},
      {"?from=2024-01-31&to=2024-01-31T23", 20, 0, 1, 1, "2024-01-31T10:00:00Z"},
      {"?to=2024-01", 20, 0, 1, 1, "2023-12-31T00:00:00Z"},
      {"?from=2024-02-01&to=2024-01-01", 20, 0, 0, 0, ""},
      {"?category=Fato%20Relevante&limit=100", 100, 0, 16, 16, "2024-01-31T10:00:00Z"},
      {"?category=Fato+Relevante&from=2024-01-10&to=2024-01-20", 20, 0, 5, 5,
       "2024-01-19T00:00:00Z"},
      {"?category=fato%20relevante", 20, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    const std::string target = "/api/v1/filings" + c.query;
    auto reply = get(target);
    ASSERT_EQ(reply.status, 200) << target << " " << reply.body;
    auto body = ParseJSON(reply.body);
    ExpectPageEnvelope(body, c.limit, c.offset, c.total, target);
    // A fatal failure inside the helper ends just the helper, so it has to be looked for here
    // before the body is used further.
    if (HasFatalFailure()) return;
    // A page without rows carries null and not an empty array, even when total is 38, so
    // as_array() must not be reached.
    if (c.rows == 0) {
      EXPECT_TRUE(body.at("data").is_null()) << target << " " << reply.body;
      continue;
    }
    const auto& data = body.at("data").as_array();
    EXPECT_EQ(static_cast<int>(data.size()), c.rows) << target;
    EXPECT_EQ(data[0].at("delivery_date").as_string(), c.first_date) << target;
    expectNewestFirst(data, target);
  }
}

TEST_F(FilingsTest, OneFilingByIdAndItsJSON) {
  const struct {
    std::string id;
    int status;
    std::string body;
  } cases[] = {
      {"1", 200,
       R"({"data":{"id":1,"external_id":"1700002","company_id":1,"cnpj":"11.111.111/0001-11",)"
       R"("category":"Comunicado ao Mercado","type":"Outros Comunicados","species":"Especie X",)"
       R"("subject":"Alteração de endereço","reference_date":"2023-12-31",)"
       R"("delivery_date":"2024-01-15T00:00:00Z","protocol":"2000006","version":"1",)"
       R"("download_url":"https://www.rad.cvm.gov.br/doc?a=1\u0026b=2","importance":0,)"
       R"("created_at":"2024-01-16T08:00:00Z"}})"},
      // No company link, optional texts absent, importance as stored (the
      // column default), a time of day and a fraction kept.
      {"+2", 200,
       R"({"data":{"id":2,"external_id":"minimal","cnpj":"","category":"Fato Relevante",)"
       R"("delivery_date":"2024-01-31T10:00:00Z","importance":1,)"
       R"("created_at":"2024-02-01T10:00:00.25Z"}})"},
      {"39", 404, R"({"error":"not found"})"},
      {"-1", 404, R"({"error":"not found"})"},
      {"x1", 400, R"({"error":"invalid id"})"},
      {"18446744073709551616", 400, R"({"error":"invalid id"})"},
  };
  for (const auto& c : cases) {
    auto reply = get("/api/v1/filings/" + c.id);
    EXPECT_EQ(reply.status, c.status) << c.id;
    EXPECT_EQ(reply.body, c.body) << c.id;
  }
}

TEST_F(FilingsTest, RecentFilings) {
  // Here total must equal the rows returned, not all matches: ?limit=3 answers 3, where the paged
  // list would say 38.
  const struct {
    std::string query;
    int rows;
  } cases[] = {
      {"", 20},        {"?limit=3", 3},   {"?limit=-1", 38},
      {"?limit=0", 0}, {"?limit=abc", 0}, {"?offset=30", 20},  // no offset here
  };
  for (const auto& c : cases) {
    const std::string target = "/api/v1/filings/recent" + c.query;
    auto reply = get(target);
    ASSERT_EQ(reply.status, 200) << target;
    if (c.rows == 0) {
      EXPECT_EQ(reply.body, R"({"data":null,"total":0})") << target;
      continue;
    }
    auto body = ParseJSON(reply.body);
    EXPECT_EQ(KeysOf(body), (std::vector<std::string>{"data", "total"})) << target;
    EXPECT_EQ(body.at("total").as_int64(), c.rows) << target;
    const auto& data = body.at("data").as_array();
    // Fatal, because data[0] is read next.
    ASSERT_EQ(static_cast<int>(data.size()), c.rows) << target;
    EXPECT_EQ(data[0].at("delivery_date").as_string(), "2024-02-05T00:00:00Z") << target;
    expectNewestFirst(data, target);
  }

  auto head = HttpRequest(svc_->Port(), "HEAD", "/api/v1/filings/recent", kKey);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // Neither "recent" nor "search" is taken for an id.
  auto search = get("/api/v1/filings/search?q=");
  // A malformed id would also answer 400, so it is the body that shows the search route was
  // reached. An empty q counts as a missing one.
  EXPECT_EQ(search.status, 400);
  EXPECT_EQ(search.body, R"({"error":"query parameter 'q' required"})");
}

}  // namespace
}  // namespace halvorin::testing
