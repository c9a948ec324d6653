// Black-box tests of the first start's CVM seeding from CVM_BASE_URL, and of
// the outbound transfer limits against upstreams that hang or drip.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "db/store.h"
#include "support/fake_upstream.h"
#include "support/http_client.h"
#include "support/service_process.h"
#include "support/zip_archive.h"

namespace halvorin::testing {
namespace {

// The tests use this both to route the fake registry and to check which requests arrived, so a
// change here moves the two together.
const std::string kRegistryPath = "/dados/CIA_ABERTA/CAD/DADOS/cad_cia_aberta.csv";

// The service builds this name itself, so the helper has to match it character for character: 2024
// gives a path ending in ipe_cia_aberta_2024.zip.
std::string archivePath(int year) {
  return "/dados/CIA_ABERTA/DOC/IPE/DADOS/ipe_cia_aberta_" + std::to_string(year) + ".zip";
}

std::string codesPath(int year) {
  return "/dados/CIA_ABERTA/DOC/FCA/DADOS/fca_cia_aberta_" + std::to_string(year) + ".zip";
}

// tm_year counts from 1900, so 124 becomes 2024. localtime_r fills the caller's own struct and
// uses the local time zone, not UTC.
int localYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

bool has(const std::string& out, const std::string& text) {
  return out.find(text) != std::string::npos;
}

TEST(CVMSeedingTest, FirstStartSeedsRegistryAndTwoYearsThenRestartAsksNothing) {
  // Read once, so that the routes, the expected log lines and the expected request list all speak
  // of the same two years.
  const int year = localYear();
  FakeUpstream cvm;
  cvm.RouteFile(kRegistryPath,
                std::string(HALVORIN_TESTDATA) + "/cad_cia_aberta_excerpt_2023-10.csv", "text/csv");
  cvm.RouteFile(archivePath(year), std::string(HALVORIN_TESTDATA) + "/ipe_cia_aberta_small.zip");
  // One filing, for a company looked up by the same registry number further down. In the
  // trading-code archive that follows, \xE7\xF5 are single-byte accented letters, and the literal
  // is split after them because a hex escape would otherwise take the next "e" as one more digit.
  cvm.Route(archivePath(year - 1), 200,
            MakeZip({{"ipe.csv",
                      "CNPJ_Companhia;Data_Entrega;Protocolo_Entrega;Assunto\r\n"
                      "08.773.135/0001-00;2024-06-01;1;Aviso\r\n"}}),
            "application/zip");
  // The previous year's trading codes; the current year's archive is missing.
  cvm.Route(codesPath(year - 1), 200,
            MakeZip({{"fca_cia_aberta_valor_mobiliario_" + std::to_string(year - 1) + ".csv",
                      "CNPJ_Companhia;Versao;Valor_Mobiliario;Codigo_Negociacao;Mercado;"
                      "Data_Fim_Negociacao\r\n"
                      "33.000.167/0001-01;1;A\xE7\xF5"
                      "es Preferenciais;PETR4;Bolsa;\r\n"}}),
            "application/zip");
  // Declared outside the inner blocks so that the database file outlives the first service and is
  // still there for the direct reads and the restart.
  TempDir dir;
  const std::string db_path = dir.path() + "/seed.db";
  {
    // The block ends this process before the test opens the same database file itself.
    ServiceProcess svc(Env{{"CVM_BASE_URL", cvm.BaseURL()}, {"DATABASE_PATH", db_path}});
    ASSERT_TRUE(svc.Running()) << svc.Output();
    const std::string out = svc.Output();
    EXPECT_TRUE(has(out, "msg=\"no companies found, seeding CVM data...\"")) << out;
    EXPECT_TRUE(has(out, "msg=\"CVM companies loaded\" count=255")) << out;
    // 200 comes from the small archive file and the 1 expected next from the row written above;
    // together they make the 201 filings read back from the store.
    EXPECT_TRUE(has(out, "msg=\"CVM filings loaded\" year=" + std::to_string(year) + " count=200"))
        << out;
    EXPECT_TRUE(
        has(out, "msg=\"CVM filings loaded\" year=" + std::to_string(year - 1) + " count=1"))
        << out;
    // The current year's code archive has no route, so this one code comes from the previous
    // year's archive, and a missing archive does not stop the sync.
    EXPECT_TRUE(has(out, "msg=\"CVM trading codes loaded\" companies=1 codes=1")) << out;
    EXPECT_TRUE(has(out, "msg=\"CVM sync complete\" duration=")) << out;
    EXPECT_FALSE(has(out, "failed to seed CVM data")) << out;
    // Seeding comes before listening: the banner follows the sync.
    EXPECT_LT(out.find("CVM sync complete"), out.find("/health")) << out;
    EXPECT_EQ(svc.Stop(), 0) << svc.Output();
  }
  // The whole vector is compared, so order counts too: registry first, then codes from the older
  // year to the newer, then filings from the newer year to the older.
  EXPECT_EQ(cvm.Targets(),
            (std::vector<std::string>{kRegistryPath, codesPath(year - 1), codesPath(year),
                                      archivePath(year), archivePath(year - 1)}));
  {
    auto store = db::DB::New(db_path);
    ASSERT_TRUE(store.ok()) << store.error().message;
    auto companies = (*store)->ListCompanies(-1, 0, "", "");
    ASSERT_TRUE(companies.ok());
    // Differs from the 255 in the log line: that counts what was loaded, this counts the companies
    // the store lists afterwards.
    EXPECT_EQ(companies->Total, 240);
    auto filings = (*store)->ListFilings(-1, 0, "", "", "");
    ASSERT_TRUE(filings.ok());
    EXPECT_EQ(filings->Total, 201);
    auto petrobras = (*store)->GetCompanyByCNPJ("33.000.167/0001-01");
    ASSERT_TRUE(petrobras.ok() && petrobras->has_value());
    // The code from the previous year's archive has reached the company with the same registry
    // number.
    EXPECT_EQ((*petrobras)->Ticker, "PETR4");
    auto linked = (*store)->GetCompanyByCNPJ("08.773.135/0001-00");
    ASSERT_TRUE(linked.ok() && linked->has_value());
    auto of_company = (*store)->ListFilingsByCompany((*linked)->ID, -1, 0);
    ASSERT_TRUE(of_company.ok());
    // A lower bound, because the current year's archive file may hold filings of this company
    // besides the one row written above.
    EXPECT_GE(of_company->Total, 1);
    ASSERT_TRUE((*store)->Close().ok());
  }
  {
    // Same database and same upstream as the first start; the stored companies are what should
    // keep it from seeding.
    ServiceProcess again(Env{{"CVM_BASE_URL", cvm.BaseURL()}, {"DATABASE_PATH", db_path}});
    ASSERT_TRUE(again.Running()) << again.Output();
    EXPECT_FALSE(has(again.Output(), "seeding CVM data")) << again.Output();
    EXPECT_EQ(again.Stop(), 0);
  }
  // Still the five requests of the first start, so the restart added none.
  EXPECT_EQ(cvm.Targets().size(), 5u);
}

// The registry is the first thing fetched. When it fails the sync ends there, with an error in the
// log, and the service goes on to listen.
TEST(CVMSeedingTest, ARegistryErrorPageIsLoggedAndTheServiceStarts) {
  FakeUpstream cvm;
  cvm.Route(kRegistryPath, 503, "<html>maintenance</html>", "text/html");
  ServiceProcess svc(Env{{"CVM_BASE_URL", cvm.BaseURL()}});
  ASSERT_TRUE(svc.Running()) << svc.Output();
  const std::string out = svc.Output();
  EXPECT_TRUE(has(out,
                  "level=ERROR msg=\"failed to seed CVM data\" "
                  "error=\"fetch cvm companies: unexpected status 503\""))
      << out;
  EXPECT_FALSE(has(out, "CVM sync complete")) << out;
  EXPECT_EQ(cvm.Targets(), (std::vector<std::string>{kRegistryPath}));  // no archive asked for
  auto health = HttpRequest(svc.Port(), "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(svc.Stop(), 0);
}

// Two ways of being slow, each stopped by a different limit: the BCB replies are held for 60s
// against a 1s transfer timeout, while the CVM reply keeps sending but too slowly.
TEST(UpstreamLimitsTest, HangingAndDrippingUpstreamsAreCutAndTheServiceStarts) {
  using namespace std::chrono_literals;
  FakeUpstream bcb;
  for (int series : {11, 432, 12, 4389, 433, 13522, 1, 21619}) {
    bcb.Handle("/dados/serie/bcdata.sgs." + std::to_string(series) + "/dados",
               [](const FakeRequest&) {
                 FakeReply reply;
                 reply.body = "[]";
                 reply.delay = 60s;  // never answers in time
                 return reply;
               });
  }
  FakeUpstream cvm;
  cvm.Handle(kRegistryPath, [](const FakeRequest&) {
    FakeReply reply;
    // At 100 bytes a second this body would take about 1,000 seconds, so the transfer cannot
    // finish before the speed limit of 1024 over 2s applies.
    reply.body = std::string(100000, 'x');
    reply.drip_interval = 100ms;  // 100 bytes/s, under the minimum
    reply.drip_bytes = 10;
    return reply;
  });
  ServiceProcess svc(Env{{"BCB_BASE_URL", bcb.BaseURL()},
                         {"CVM_BASE_URL", cvm.BaseURL()},
                         {"BCB_TRANSFER_TIMEOUT", "1s"},
                         {"CVM_TRANSFER_TIMEOUT", "0"},  // the minimum speed alone cuts it
                         {"TRANSFER_MIN_SPEED", "1024"},
                         {"TRANSFER_MIN_SPEED_TIME", "2s"}});
  ASSERT_TRUE(svc.Running()) << svc.Output();
  const std::string out = svc.Output();
  // The expected text stops at "after " because the elapsed time that follows varies from run to
  // run.
  EXPECT_TRUE(has(out,
                  "level=ERROR msg=\"failed to seed BCB data\" error=\"bcb errors: "
                  "selic daily: Operation timed out after "))
      << out;
  EXPECT_TRUE(
      has(out, "level=WARN msg=\"failed to fetch fx\" pair=USD/BRL error=\"Operation timed out"))
      << out;
  EXPECT_TRUE(has(out,
                  "level=ERROR msg=\"failed to seed CVM data\" error=\"fetch cvm companies: "
                  "Operation too slow."))
      << out;
  // Eight series are routed but five requests are expected; a sixth would mean that a secondary
  // series was still tried after its primary had timed out.
  EXPECT_EQ(bcb.Targets().size(), 5u);  // three primaries (no secondary after them), two pairs
  auto health = HttpRequest(svc.Port(), "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(svc.Stop(), 0);
}

}  // namespace
}  // namespace halvorin::testing
