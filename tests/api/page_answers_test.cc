// Company and filing list answers are encoded once per page the store keeps:
// they must be the bytes a store that keeps nothing gives, after every write.
#include <gtest/gtest.h>

#include <string>

#include "api/api_test_util.h"

namespace halvorin::api {
namespace {

// Opens the same database file twice: db_ keeps answers, plain_db_ does not. Each store has its
// own handler and router, so one request sent to both shows whether a kept page has gone stale.
// All writes go through db_.
class PageAnswersTest : public db::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it is checked here
    // before db_ and path_ are used.
    if (HasFatalFailure()) return;
    db::DBOptions plain;
    plain.readers = 2;
    plain.keep_answers = false;
    auto opened = db::DB::New(path_, plain);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    plain_db_ = std::move(*opened);
    kept_ = std::make_unique<Handler>(*db_);
    plain_ = std::make_unique<Handler>(*plain_db_);
    RegisterRoutes(kept_router_, *kept_);
    RegisterRoutes(plain_router_, *plain_);
  }

  // Each target twice (the second answer from memory) against the plain store's.
  void ExpectSameAnswers(const std::string& step) {
    static const char* kTargets[] = {
        "/api/v1/companies",
        "/api/v1/companies?limit=1&offset=1",
        "/api/v1/companies?limit=abc&offset=",  // the same page as limit=0
        "/api/v1/companies?limit=0",
        "/api/v1/companies?status=ATIVO&sector=Bancos",
        "/api/v1/companies/1/filings?limit=1",
        "/api/v1/companies/1/filings?limit=1&offset=1",
        "/api/v1/filings",
        "/api/v1/filings?limit=1&offset=2",
        "/api/v1/filings?category=Aviso&from=2024-01-01&to=2024-12-31",
        "/api/v1/filings/recent?limit=2",
    };
    for (const char* target : kTargets) {
      std::string want = testing::Send(plain_router_, "GET", target).body;
      // Round 0 may have to read the store after a write; round 1 repeats the request with no
      // write between.
      for (int round = 0; round < 2; ++round) {
        http::Response got = testing::Send(kept_router_, "GET", target);
        EXPECT_EQ(got.status, 200) << target;
        EXPECT_EQ(got.body, want) << step << ", " << target << ", round " << round;
      }
    }
  }

  // Members are destroyed in reverse order: the routers first, then the handlers, then the plain
  // store that plain_ was built on.
  std::unique_ptr<db::DB> plain_db_;
  std::unique_ptr<Handler> kept_, plain_;
  http::Router kept_router_, plain_router_;
};

// Every filing belongs to company 1, the one the /companies/1/filings targets ask for.
db::Filing filing(std::string id, std::string category, std::string delivery) {
  db::Filing f;
  f.ExternalID = std::move(id);
  f.CompanyID = 1;
  f.CNPJ = "11";
  f.Category = std::move(category);
  f.DeliveryDate = std::move(delivery);
  f.Subject = "s";
  return f;
}

TEST_F(PageAnswersTest, KeptPagesAnswerTheBytesOfAFreshRead) {
  // Fills the kept pages while the tables are empty, so the first inserts must replace empty lists
  // too.
  ExpectSameAnswers("empty");
  for (const char* cnpj : {"11", "22", "33"}) {
    db::Company c;
    c.CNPJ = cnpj;
    c.Name = std::string("Company ") + cnpj;
    c.Status = "ATIVO";
    c.Sector = "Bancos";
    ASSERT_TRUE(db_->UpsertCompany(c).ok());
  }
  ASSERT_TRUE(db_->UpsertFiling(filing("e1", "Aviso", "2024-03-01")).ok());
  // This delivery date carries a time of day, unlike the others, so both forms go through the
  // encoder.
  ASSERT_TRUE(db_->UpsertFiling(filing("e2", "Comunicado", "2024-02-01 10:00:00")).ok());
  ExpectSameAnswers("first rows");
  ASSERT_TRUE(db_->UpsertFiling(filing("e3", "Aviso", "2024-06-01")).ok());
  ExpectSameAnswers("new filing");
  auto writer = db_->NewImport();
  // The date lies between those of e1 and e3, so in date order the row lands inside the list and
  // shifts later pages.
  ASSERT_TRUE(writer->UpsertFiling(filing("e4", "Aviso", "2024-05-01")).ok());
  db::Company moved;
  moved.CNPJ = "22";
  moved.Name = "A first name";
  moved.Status = "ATIVO";
  ASSERT_TRUE(writer->UpsertCompany(moved).ok());
  // The import's rows must be flushed before the comparison, and they have to replace kept pages
  // just as direct writes do.
  ASSERT_TRUE(writer->Flush().ok());
  ExpectSameAnswers("import");
}

}  // namespace
}  // namespace halvorin::api
