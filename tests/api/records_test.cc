// JSON forms of companies and filings, and the answers of their endpoints when
// the store fails.
#include <gtest/gtest.h>

#include <string>

#include "api/encode.h"
#include "api/handler.h"
#include "db/db_fixture.h"
#include "http/router.h"

namespace halvorin::api {
namespace {

// Picks the Encode overload by the record's type and returns the finished text, so the tests can
// compare whole JSON strings, field order included.
template <typename T>
std::string encode(const T& record) {
  json::Writer w;
  Encode(w, record);
  return w.Take();
}

// The records are filled by position, so a field added to or moved within db::Company means
// changing these initialisers too.
TEST(RecordJSONTest, CompanyFieldsInOrderEmptyTextsLeftOut) {
  db::Company full{7,
                   "PETR4",
                   "PETRÓLEO BRASILEIRO S.A. - PETROBRAS",
                   "33.000.167/0001-01",
                   "9512",
                   "Petróleo e Gás",
                   "ATIVO",
                   "2024-03-05T14:30:00Z",
                   "2024-03-06T09:00:00Z",
                   {"PETR3", "PETR4"}};
  // The list of tickers is the last member of the struct but is written right after "ticker".
  // Accented letters stay as plain UTF-8 and are not escaped.
  EXPECT_EQ(
      encode(full),
      R"({"id":7,"ticker":"PETR4","tickers":["PETR3","PETR4"],)"
      R"("name":"PETRÓLEO BRASILEIRO S.A. - PETROBRAS","cnpj":"33.000.167/0001-01","cvm_code":"9512","sector":"Petróleo e Gás",)"
      R"("status":"ATIVO","created_at":"2024-03-05T14:30:00Z","updated_at":"2024-03-06T09:00:00Z"})");

  // Required texts stay even when empty.
  db::Company bare{1, "", "", "", "", "", "", "", "", {}};
  // With everything empty, "ticker", "tickers", "cvm_code" and "sector" disappear, while name,
  // cnpj, status and both timestamps are still written as empty strings.
  EXPECT_EQ(encode(bare),
            R"({"id":1,"name":"","cnpj":"","status":"","created_at":"","updated_at":""})");
}

TEST(RecordJSONTest, FilingFieldsInOrderAbsentAndEmptyLeftOut) {
  db::Filing full{3,
                  "1700002",
                  42,
                  "12.091.809/0001-55",
                  "Comunicado ao Mercado",
                  "Outros Comunicados",
                  "Especie",
                  "Alteração de endereço",
                  "2025-01-05",
                  "2025-01-08T00:00:00Z",
                  "2000006",
                  "1",
                  "https://example.org/doc?a=1&b=2",
                  0,
                  "2025-01-09T06:30:00Z"};
  EXPECT_EQ(encode(full),
            R"({"id":3,"external_id":"1700002","company_id":42,"cnpj":"12.091.809/0001-55",)"
            R"("category":"Comunicado ao Mercado","type":"Outros Comunicados","species":"Especie",)"
            R"("subject":"Alteração de endereço","reference_date":"2025-01-05",)"
            R"("delivery_date":"2025-01-08T00:00:00Z","protocol":"2000006","version":"1",)"
            R"("download_url":"https://example.org/doc?a=1\u0026b=2","importance":0,)"
            R"("created_at":"2025-01-09T06:30:00Z"})");

  // A filing with only its two identifiers set shows which fields are optional: "company_id" is
  // left out when it was not given, not written as 0 or null.
  db::Filing bare;
  bare.ID = 4;
  bare.ExternalID = "x";
  EXPECT_EQ(encode(bare), R"({"id":4,"external_id":"x","cnpj":"","category":"","delivery_date":"",)"
                          R"("importance":0,"created_at":""})");
}

// Every endpoint over a store whose tables are gone: a store error is a 500
// carrying the store's own text, except in the combined search.
class FailingStoreTest : public db::testing::StoreTest {
 protected:
  // The base set-up has to run first because it provides db_. A failed assertion in there only
  // leaves that function, so the fatal failure is checked before db_ is used.
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db_->Exec("DROP TABLE companies_fts; DROP TABLE filings_fts;"
                          " DROP TABLE filings; DROP TABLE companies")
                    .ok());
    handler_ = std::make_unique<Handler>(*db_);
    RegisterRoutes(router_, *handler_);
  }
  // Calls the router directly with a hand-built request. No plan stage is installed on this
  // router, so the answers come from the routes alone, with no key check or rate limit in front.
  http::Response get(std::string target) {
    http::Request req;
    req.method = "GET";
    req.target = std::move(target);
    req.client_ip = "10.1.2.3";
    return router_.Handle(std::move(req));
  }
  // Declared before the router, so it is destroyed after it and the handler outlives the routes
  // registered on it.
  std::unique_ptr<Handler> handler_;
  http::Router router_;
};

TEST_F(FailingStoreTest, StoreErrorsAnswer500WithTheStoreText) {
  // The expected texts are taken from the store by making the same failing calls directly, so the
  // test does not depend on the exact wording of the database's errors.
  const std::string companies_error = db_->ListCompanies(20, 0, "", "").error().message;
  const std::string filings_error = db_->ListFilings(20, 0, "", "", "").error().message;
  const std::string company_search_error = db_->SearchCompanies("x", 20).error().message;
  const std::string filing_search_error = db_->SearchFilings("x", 20).error().message;
  // Without this, empty messages on both sides would make the comparisons below pass while proving
  // little.
  EXPECT_NE(companies_error, "");
  // Pairs each endpoint with the message of the store call behind it. The body must be that
  // message in the standard error object, with nothing added.
  const struct {
    std::string target;
    std::string message;
  } cases[] = {
      {"/api/v1/companies", companies_error},
      {"/api/v1/companies/1", db_->GetCompany(1).error().message},
      {"/api/v1/companies/1/filings", db_->ListFilingsByCompany(1, 20, 0).error().message},
      {"/api/v1/filings", filings_error},
      {"/api/v1/filings/recent", db_->RecentFilings(20).error().message},
      {"/api/v1/filings/1", db_->GetFiling(1).error().message},
      {"/api/v1/companies/search?q=x", company_search_error},
      {"/api/v1/filings/search?q=x", filing_search_error},
  };
  for (const auto& c : cases) {
    auto res = get(c.target);
    EXPECT_EQ(res.status, 500) << c.target;
    EXPECT_EQ(res.body, ErrorObject(c.message)) << c.target;
  }
  // Checks that need no store come first.
  EXPECT_EQ(get("/api/v1/companies/x").status, 400);
  // A missing query is refused with 400 although the tables are gone, which shows that the
  // parameters are checked before the store is asked.
  EXPECT_EQ(get("/api/v1/filings/search").status, 400);

  // The combined search hides the failure of both halves: it answers 200, and each half has null
  // data and a total of 0.
  auto global = get("/api/v1/search?q=x");
  EXPECT_EQ(global.status, 200);
  EXPECT_EQ(global.body,
            R"({"companies":{"data":null,"total":0},"filings":{"data":null,"total":0}})");
}

}  // namespace
}  // namespace halvorin::api
