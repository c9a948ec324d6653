// Black-box tests of the start-up duties and the scheduler: what each emptiness
// combination seeds, SYNC_INTERVAL, and SIGTERM during a scheduled sync.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "db/store.h"
#include "support/fake_upstream.h"
#include "support/service_process.h"
#include "support/zip_archive.h"

namespace halvorin::testing {
namespace {

using namespace std::chrono_literals;

const std::string kRegistryPath = "/dados/CIA_ABERTA/CAD/DADOS/cad_cia_aberta.csv";
const std::string kRegistry = "CNPJ_CIA;DENOM_SOCIAL\r\n11.111.111/0001-11;Alpha\r\n";

// tm_year counts from 1900, so 124 stands for 2024.
int localYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

std::string archivePath(int year) {
  return "/dados/CIA_ABERTA/DOC/IPE/DADOS/ipe_cia_aberta_" + std::to_string(year) + ".zip";
}

bool has(const std::string& out, const std::string& text) {
  return out.find(text) != std::string::npos;
}

// Both upstreams, answering quickly with one row per series and a one-company registry.
struct Upstreams {
  // Eight series are routed, the number FirstScheduledSyncComesOneIntervalAfterStart expects to be
  // asked for. On the CVM side only the registry has a route; requests for the yearly archives are
  // still recorded in Targets().
  Upstreams() {
    for (int s : {11, 432, 12, 4389, 433, 13522, 1, 21619}) {
      bcb.Route("/dados/serie/bcdata.sgs." + std::to_string(s) + "/dados", 200,
                R"([{"data":"05/03/2024","valor":"1,5"}])");
    }
    cvm.Route(kRegistryPath, 200, kRegistry, "text/csv");
  }
  // Works on a copy of the caller's settings and sets both base URLs last, so they replace any
  // given in `more`.
  Env env(Env more = {}) const {
    more["BCB_BASE_URL"] = bcb.BaseURL();
    more["CVM_BASE_URL"] = cvm.BaseURL();
    return more;
  }
  FakeUpstream bcb;
  FakeUpstream cvm;
};

// A database at `path` with a SELIC row and/or a company.
void prepare(const std::string& path, bool market, bool companies) {
  auto opened = db::DB::New(path);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  // One SELIC row is enough for the start-up check to regard the market data as present.
  if (market) {
    ASSERT_TRUE((*opened)->InsertSelic("2024-03-05", 0.04, std::nullopt, 11.25).ok());
  }
  if (companies) {
    // The CNPJ differs from the one in kRegistry, so this row stays distinct from the company the
    // fake portal serves.
    db::Company c;
    c.Name = "Stored";
    c.CNPJ = "99.999.999/0001-99";
    c.Status = "ATIVO";
    ASSERT_TRUE((*opened)->UpsertCompany(c).ok());
  }
  ASSERT_TRUE((*opened)->Close().ok());
}

TEST(StartupDutiesTest, EachEmptyTableSeedsOnlyItsOwnSource) {
  // The two tables are judged separately: with market data but no companies, only CVM is asked,
  // and the reverse holds for BCB.
  const struct {
    bool market;
    bool companies;
    bool asks_bcb;
    bool asks_cvm;
  } cases[] = {
      {false, false, true, true},
      {true, false, false, true},
      {false, true, true, false},
      {true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("market ") + (c.market ? "filled" : "empty") + ", companies " +
                 (c.companies ? "filled" : "empty"));
    // Declared before the service so that they are destroyed after it, and the service does not
    // lose its upstreams or its directory while running.
    Upstreams up;
    TempDir dir;
    const std::string path = dir.path() + "/duties.db";
    prepare(path, c.market, c.companies);
    // An interval of one hour keeps the scheduler quiet during the test, so the requests seen come
    // from the start-up seeding.
    ServiceProcess svc(up.env({{"DATABASE_PATH", path}, {"SYNC_INTERVAL", "1h"}}));
    ASSERT_TRUE(svc.Running()) << svc.Output();
    // Nothing waits here: the checks rely on seeding being over once Running() has returned true.
    const std::string out = svc.Output();
    EXPECT_EQ(!up.bcb.Targets().empty(), c.asks_bcb) << out;
    EXPECT_EQ(has(out, "database is empty, seeding BCB data..."), c.asks_bcb) << out;
    EXPECT_EQ(!up.cvm.Targets().empty(), c.asks_cvm) << out;
    EXPECT_EQ(has(out, "no companies found, seeding CVM data..."), c.asks_cvm) << out;
    if (c.asks_cvm) {
      const int year = localYear();
      const std::string codes = "/dados/CIA_ABERTA/DOC/FCA/DADOS/fca_cia_aberta_";
      // The order is part of the check: the registry, then the FCA archives from last year to this
      // year, then the IPE archives from this year back to last. With no routes for the archives,
      // the list also shows that one failed download does not end the sequence.
      EXPECT_EQ(up.cvm.Targets(),
                (std::vector<std::string>{kRegistryPath, codes + std::to_string(year - 1) + ".zip",
                                          codes + std::to_string(year) + ".zip", archivePath(year),
                                          archivePath(year - 1)}));
    }
    EXPECT_EQ(svc.Stop(), 0);
  }
}

TEST(SchedulerProcessTest, FirstScheduledSyncComesOneIntervalAfterStart) {
  Upstreams up;
  TempDir dir;
  const std::string path = dir.path() + "/sched.db";
  prepare(path, true, true);
  ServiceProcess svc(up.env({{"DATABASE_PATH", path}, {"SYNC_INTERVAL", "1500ms"}}));
  ASSERT_TRUE(svc.Running()) << svc.Output();
  // Both tables are filled, so start-up has nothing to seed, and the first 1.5-second interval has
  // yet to pass.
  EXPECT_TRUE(up.bcb.Targets().empty());  // nothing at start
  EXPECT_FALSE(has(svc.Output(), "scheduled sync starting"));
  ASSERT_TRUE(svc.WaitForOutput("msg=\"CVM sync complete\"", 20s)) << svc.Output();
  const std::string out = svc.Output();
  // find() gives npos, the largest value, for a missing text, so these two comparisons also fail
  // if either of the first two messages is absent.
  EXPECT_LT(out.find("scheduled sync starting"), out.find("BCB sync complete"));
  EXPECT_LT(out.find("BCB sync complete"), out.find("fetching CVM company registry"));
  // One request for each routed series; a second sync would raise the count.
  EXPECT_EQ(up.bcb.Targets().size(), 8u);
  EXPECT_FALSE(has(out, "scheduled BCB sync failed")) << out;
  EXPECT_EQ(svc.Stop(), 0);
}

TEST(SchedulerProcessTest, ZeroOrNegativeIntervalFallsBackToThirtyMinutesWithAWarning) {
  Upstreams up;
  // "abc" does not draw this warning, which is reserved for values that parse but are not
  // positive. It must still not lead to an early sync.
  const struct {
    const char* value;
    bool warned;
  } cases[] = {{"0", true}, {"-1s", true}, {"abc", false}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.path() + "/sched.db";
    prepare(path, true, true);
    ServiceProcess svc(up.env({{"DATABASE_PATH", path}, {"SYNC_INTERVAL", c.value}}));
    ASSERT_TRUE(svc.Running()) << svc.Output();
    EXPECT_EQ(has(svc.Output(),
                  "level=WARN msg=\"sync interval must be positive, using the "
                  "default\" value=" +
                      std::string(c.value) + " default=30m0s"),
              c.warned)
        << svc.Output();
    // Long enough for a zero interval taken literally to show itself as an immediate sync.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(has(svc.Output(), "scheduled sync starting")) << c.value;
    EXPECT_EQ(svc.Stop(), 0);
  }
  EXPECT_TRUE(up.bcb.Targets().empty());
}

TEST(SchedulerProcessTest, SigtermDuringAStalledDownloadEndsTheProcessPromptly) {
  Upstreams up;
  // Takes the place of the registry route set up by Upstreams. The header and one complete row are
  // sent, then the transfer hangs with 1 MiB still owed, so the service is caught in the middle of
  // a download.
  up.cvm.Handle(kRegistryPath, [](const FakeRequest&) {
    FakeReply reply;
    reply.body = kRegistry + std::string(1 << 20, 'x');
    reply.stall = true;  // and the minimum speed would only cut it after 30 s
    reply.stall_after_bytes = kRegistry.size();
    return reply;
  });
  TempDir dir;
  const std::string path = dir.path() + "/sched.db";
  prepare(path, true, true);
  ServiceProcess svc(up.env({{"DATABASE_PATH", path}, {"SYNC_INTERVAL", "300ms"}}));
  ASSERT_TRUE(svc.Running()) << svc.Output();
  ASSERT_TRUE(svc.WaitForOutput("msg=\"fetching CVM company registry\"", 20s)) << svc.Output();
  // Gives the download time to reach the stall, as the log line only marks its beginning.
  std::this_thread::sleep_for(200ms);
  // Signal 15 is SIGTERM. The five-second allowance is well below the 30-second speed cut-off, so
  // a pass means the signal ended the download.
  EXPECT_EQ(svc.Stop(15, 5s), 0) << svc.Output();
  EXPECT_TRUE(has(svc.Output(),
                  "level=ERROR msg=\"scheduled CVM sync failed\" "
                  "error=\"fetch cvm companies: ingest cancelled: service stopping\""))
      << svc.Output();
}

TEST(SchedulerProcessTest, SigtermDuringAnImportStopsItAtTheNextRowAndLeavesASoundFile) {
  Upstreams up;
  std::string csv = "NUM_SEQ;CNPJ_CIA;DT_ENTREGA;ASSUNTO\r\n";
  // Enough rows for the import to be still running when the signal arrives. Each has its own
  // NUM_SEQ, so the stored count can be compared with kRows.
  constexpr int kRows = 300000;
  for (int i = 0; i < kRows; ++i) {
    csv += std::to_string(i) + ";11.111.111/0001-11;2024-01-15;Aviso aos acionistas\r\n";
  }
  up.cvm.Route(archivePath(localYear()), 200, MakeZip({{"big.csv", csv}}), "application/zip");
  TempDir dir;
  const std::string path = dir.path() + "/sched.db";
  prepare(path, true, true);
  ServiceProcess svc(up.env({{"DATABASE_PATH", path}, {"SYNC_INTERVAL", "300ms"}}));
  ASSERT_TRUE(svc.Running()) << svc.Output();
  ASSERT_TRUE(svc.WaitForOutput("msg=\"fetching CVM IPE filings\"", 20s)) << svc.Output();

  sqlite3* conn = nullptr;
  // A second connection to the file the service is writing; the busy timeout makes reads wait up
  // to five seconds for a lock instead of failing at once.
  ASSERT_EQ(sqlite3_open(path.c_str(), &conn), SQLITE_OK);
  sqlite3_busy_timeout(conn, 5000);
  // Returns the first column of the first row, or an empty string if the query fails. The text is
  // copied before sqlite3_finalize, which ends the life of SQLite's buffer.
  auto single = [&](const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(conn, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return value;
  };
  // SIGTERM once the import has committed its first rows.
  const auto until = std::chrono::steady_clock::now() + 30s;
  // Polls every 2 ms to catch the import early, with a 30-second deadline so that an import that
  // stores nothing cannot hang the test.
  while (single("SELECT COUNT(*) FROM filings") == "0" &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(svc.Stop(15, 5s), 0) << svc.Output();
  EXPECT_EQ(single("PRAGMA integrity_check"), "ok");
  // Counted after the process has ended, so the number is final. It must lie strictly between 0
  // and 300000: some rows were kept, but the import did not finish.
  const int stored = std::stoi(single("SELECT COUNT(*) FROM filings"));
  sqlite3_close(conn);
  EXPECT_GT(stored, 0);
  EXPECT_LT(stored, kRows) << svc.Output();  // cut short, the rows so far kept
  EXPECT_FALSE(has(svc.Output(), "CVM filings loaded")) << svc.Output();
}

}  // namespace
}  // namespace halvorin::testing
