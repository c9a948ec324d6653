// Black-box tests of the first start's seeding when it is cut short (kill -9)
// or outlasts SEED_TIME_LIMIT: the next start redoes it and brings the search
// index back in step, and a long seeding goes on while the service listens.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "support/fake_upstream.h"
#include "support/http_client.h"
#include "support/json.h"
#include "support/service_process.h"
#include "support/zip_archive.h"

namespace halvorin::testing {
namespace {

using namespace std::chrono_literals;

const std::string kRegistryPath = "/dados/CIA_ABERTA/CAD/DADOS/cad_cia_aberta.csv";
constexpr int kCompanies = 5000;
const char kRedone[] = "level=WARN msg=\"an earlier seeding did not complete, seeding again\" source=CVM";

int localYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

bool has(const std::string& out, const std::string& text) {
  return out.find(text) != std::string::npos;
}

// A registry of `n` companies "EMPRESA SEMENTE i S.A.".
std::string registry(int n) {
  std::string csv = "CNPJ_CIA;DENOM_SOCIAL;SIT;CD_CVM;SETOR_ATIV\r\n";
  for (int i = 1; i <= n; ++i) {
    csv += std::to_string(10'000'000 + i) + ";EMPRESA SEMENTE " + std::to_string(i) +
           " S.A.;ATIVO;" + std::to_string(i) + ";Energia\r\n";
  }
  return csv;
}

// A portal serving the registry, dripped 4 KiB every `pause` (none: at
// once), and one filing for each of the two years a sync asks for.
void servePortal(FakeUpstream& portal, std::chrono::milliseconds pause) {
  const std::string body = registry(kCompanies);
  portal.Handle(kRegistryPath, [body, pause](const FakeRequest&) {
    FakeReply reply;
    reply.body = body;
    reply.content_type = "text/csv";
    if (pause.count() > 0) {
      reply.drip_interval = pause;
      reply.drip_bytes = 4096;
    }
    return reply;
  });
  for (int year : {localYear(), localYear() - 1}) {
    portal.Route("/dados/CIA_ABERTA/DOC/IPE/DADOS/ipe_cia_aberta_" + std::to_string(year) + ".zip",
                 200,
                 MakeZip({{"ipe.csv",
                           "CNPJ_Companhia;Data_Entrega;Protocolo_Entrega;Assunto\r\n10000001;" +
                               std::to_string(year) + "-01-02;" + std::to_string(year) +
                               ";Aviso\r\n"}}),
                 "application/zip");
  }
}

// The one integer `sql` gives on the file, through a read-only connection of
// its own; -1 when it cannot be read.
int64_t countOnFile(const std::string& path, const std::string& sql) {
  sqlite3* conn = nullptr;
  int64_t value = -1;
  if (sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(conn, 1000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      value = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(conn);
  return value;
}

// The companies a keyed search for "semente" finds.
int64_t foundCompanies(const ServiceProcess& svc) {
  auto reply = HttpRequest(svc.Port(), "GET", "/api/v1/companies/search?q=semente&limit=-1",
                           {{"X-API-Key", "seed-key"}});
  EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 200);
  auto body = ParseJSON(reply.body);
  return body.is_object() ? body.at("total").as_int64() : -1;
}

TEST(SeedingTest, KilledDuringSeedingIsRedoneAtTheNextStarts) {
  FakeUpstream portal;
  servePortal(portal, 40ms);  // about 2.5 s for the whole registry
  TempDir dir;
  const std::string db_path = dir.path() + "/seed.db";
  const Env online{{"CVM_BASE_URL", portal.BaseURL()},
                   {"DATABASE_PATH", db_path},
                   {"API_KEY", "seed-key"}};
  int64_t kept = 0;
  {
    // Seeding comes before listening: the start is not waited for.
    ServiceProcess first(online, 100ms);
    ASSERT_TRUE(first.Running()) << first.Output();
    // Killed once a batch of companies is stored and before the registry ends.
    for (int i = 0; i < 400 && kept < 1000; ++i) {
      std::this_thread::sleep_for(25ms);
      kept = countOnFile(db_path, "SELECT count(*) FROM companies");
    }
    first.Signal(9);
    first.Wait();
    ASSERT_GE(kept, 1000);
    kept = countOnFile(db_path, "SELECT count(*) FROM companies");
    ASSERT_LT(kept, kCompanies) << first.Output();
    EXPECT_EQ(countOnFile(db_path, "SELECT count(*) FROM companies_fts_docsize"), 0);
  }
  {
    // Offline: the seeding is tried again and fails; the index is rebuilt over what is kept.
    ServiceProcess offline(Env{{"DATABASE_PATH", db_path}, {"API_KEY", "seed-key"}});
    ASSERT_TRUE(offline.Running()) << offline.Output();
    const std::string out = offline.Output();
    EXPECT_TRUE(has(out, kRedone)) << out;
    EXPECT_TRUE(has(out, "level=ERROR msg=\"failed to seed CVM data\"")) << out;
    EXPECT_TRUE(has(out, "level=WARN msg=\"search index out of step with its table, rebuilding\""
                         " index=companies_fts rows=" +
                             std::to_string(kept) + " indexed=0"))
        << out;
    EXPECT_EQ(foundCompanies(offline), kept);
    EXPECT_EQ(offline.Stop(), 0);
  }
  portal.Route(kRegistryPath, 200, registry(kCompanies), "text/csv");
  {
    // Online: the seeding is redone to its end.
    ServiceProcess again(online);
    ASSERT_TRUE(again.Running()) << again.Output();
    const std::string out = again.Output();
    EXPECT_TRUE(has(out, kRedone)) << out;
    EXPECT_TRUE(has(out, "msg=\"CVM companies loaded\" count=" + std::to_string(kCompanies)))
        << out;
    EXPECT_TRUE(has(out, "msg=\"CVM sync complete\"")) << out;
    EXPECT_FALSE(has(out, "out of step")) << out;
    EXPECT_EQ(foundCompanies(again), kCompanies);
    EXPECT_EQ(countOnFile(db_path, "SELECT count(*) FROM filings"), 2);
    EXPECT_EQ(again.Stop(), 0);
  }
  {
    // Complete now: a later start asks the portal for nothing.
    const size_t asked = portal.Targets().size();
    ServiceProcess later(online);
    ASSERT_TRUE(later.Running()) << later.Output();
    EXPECT_FALSE(has(later.Output(), "seeding again")) << later.Output();
    EXPECT_FALSE(has(later.Output(), "seeding CVM data")) << later.Output();
    EXPECT_EQ(portal.Targets().size(), asked);
    EXPECT_EQ(later.Stop(), 0);
  }
}

// Past SEED_TIME_LIMIT the service listens while the seeding goes on; a stop
// then cuts it short (redone at the next start), or it runs to its end.
TEST(SeedingTest, PastTheTimeLimitTheServiceListensWhileSeeding) {
  FakeUpstream portal;
  servePortal(portal, 60ms);  // about 4 s for the whole registry
  TempDir dir;
  const std::string db_path = dir.path() + "/seed.db";
  const Env env{{"CVM_BASE_URL", portal.BaseURL()},
                {"DATABASE_PATH", db_path},
                {"API_KEY", "seed-key"},
                {"SEED_TIME_LIMIT", "300ms"}};
  const std::string past_limit =
      "level=WARN msg=\"seeding goes on past SEED_TIME_LIMIT: listening meanwhile\" limit=300ms";
  {
    ServiceProcess stopped(env);
    ASSERT_TRUE(stopped.Running()) << stopped.Output();
    EXPECT_TRUE(has(stopped.Output(), past_limit)) << stopped.Output();
    EXPECT_EQ(HttpRequest(stopped.Port(), "GET", "/health").status, 200);
    EXPECT_EQ(stopped.Stop(), 0) << stopped.Output();
    EXPECT_FALSE(has(stopped.Output(), "CVM sync complete")) << stopped.Output();
  }
  {
    ServiceProcess seeding(env);
    ASSERT_TRUE(seeding.Running()) << seeding.Output();
    // Cut short by the stop: seeded again (rows the stop kept or none).
    EXPECT_TRUE(has(seeding.Output(), kRedone) ||
                has(seeding.Output(), "msg=\"no companies found, seeding CVM data...\""))
        << seeding.Output();
    EXPECT_TRUE(has(seeding.Output(), past_limit)) << seeding.Output();
    EXPECT_EQ(HttpRequest(seeding.Port(), "GET", "/health").status, 200);
    ASSERT_TRUE(seeding.WaitForOutput("msg=\"CVM sync complete\"", 60s)) << seeding.Output();
    const std::string out = seeding.Output();
    EXPECT_LT(out.find(past_limit), out.find("msg=\"CVM companies loaded\"")) << out;
    EXPECT_EQ(foundCompanies(seeding), kCompanies);
    EXPECT_EQ(seeding.Stop(), 0);
  }
  ServiceProcess later(env);
  ASSERT_TRUE(later.Running()) << later.Output();
  EXPECT_FALSE(has(later.Output(), "seeding again")) << later.Output();
  EXPECT_FALSE(has(later.Output(), "seeding CVM data")) << later.Output();
  EXPECT_FALSE(has(later.Output(), "SEED_TIME_LIMIT")) << later.Output();
  EXPECT_EQ(later.Stop(), 0);
}

}  // namespace
}  // namespace halvorin::testing
