// Answers the store keeps in memory stay exactly those the tables give: after
// its own writes at once, after another process's changes within a second.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <strings.h>
#include <atomic>
#include <chrono>

#include <cmath>
#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/db_fixture.h"
#include "db/store.h"

namespace halvorin::db {
namespace {

using std::chrono::system_clock;
using testing::StoreTest;

// Runs `sql` on a connection of its own, as the sqlite3 tool would.
void outsideExec(const std::string& path, const std::string& sql) {
  // The store is not told of a change made this way and has to notice it in the file. A failed
  // ASSERT in here returns from this helper only, so the calling test carries on.
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &conn), SQLITE_OK);
  // Waits up to five seconds for the write lock; without it, a store that is writing at that
  // moment would make the statement fail at once as busy.
  sqlite3_busy_timeout(conn, 5000);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
      << sql << ": " << (err ? err : "");
  // On success err is still null, which sqlite3_free accepts.
  sqlite3_free(err);
  sqlite3_close(conn);
}

// YYYY-MM-DD HH:MM:SS in UTC, as the store writes timestamps.
std::string utcText(std::chrono::time_point<system_clock, std::chrono::nanoseconds> when) {
  // to_time_t takes the clock's own duration, which is coarser than nanoseconds on some platforms,
  // hence the cast. The fraction of a second is lost, as it is in the stored text.
  std::time_t t =
      system_clock::to_time_t(std::chrono::time_point_cast<system_clock::duration>(when));
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &utc);
  return buf;
}

// True once `seen` holds, asking at most for one second.
bool seenWithinOneSecond(const std::function<bool()>& seen) {
  // The steady clock keeps the limit at one second even if the system time is set meanwhile.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    if (seen()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last try, in case the thread was held up past the deadline after a check that came just
  // too early.
  return seen();
}

// Brings a looked-up key and its stored row into the same list of texts, so that one comparison
// covers both counters and the time, and a failure prints the two sides.
class CacheTest : public StoreTest {
 protected:
  // The key's row as GetAPIKey reads it, straight from the file.
  std::vector<std::string> StoredCounters(int64_t id) {
    // Takes the first row without a check, so the id must exist.
    return Query(
        "SELECT requests_today, requests_month, last_request_at FROM api_keys WHERE id = " +
        std::to_string(id))[0];
  }
  static std::vector<std::string> Counters(const APIKey& k) {
    std::string last = k.LastRequestAt ? utcText(*k.LastRequestAt) : "NULL";
    return {std::to_string(k.RequestsToday), std::to_string(k.RequestsMonth), last};
  }
};

// Compares each look-up with the file after every kind of write. The first key gets two requests
// from each batch and one more at the end, 2 + 2 + 1 = 5; the second gets one from each batch.
TEST_F(CacheTest, KeyLookUpsFollowEveryUsageWrite) {
  auto key = db_->CreateAPIKey("n", "e@example.org", "bronze");
  ASSERT_TRUE(key.ok());
  auto other = db_->CreateAPIKey("o", "o@example.org", "gold");
  ASSERT_TRUE(other.ok());
  // Looks both keys up before any write, so there are answers in memory that the writes can make
  // stale.
  for (const auto* k : {&*key, &*other}) ASSERT_TRUE(db_->GetAPIKey(k->Key).ok());

  // Three hours back, so a last request time taken from the clock instead of the event would
  // differ from the stored one.
  auto when = system_clock::now() - std::chrono::hours(3);
  std::vector<UsageEvent> batch = {
      {key->ID, "/a", 200, 1, "ip", when},
      {key->ID, "/a", 200, 1, "ip", when + std::chrono::seconds(5)},
      {other->ID, "/b", 200, 1, "ip", when},
  };
  auto expectInStep = [&](const char* step) {
    for (const auto* k : {&*key, &*other}) {
      auto got = db_->GetAPIKey(k->Key);
      ASSERT_TRUE(got.ok()) << step;
      EXPECT_EQ(Counters(*got), StoredCounters(k->ID)) << step;
    }
  };
  ASSERT_TRUE(db_->RecordUsage(batch).ok());
  expectInStep("batch");
  ASSERT_TRUE(db_->RecordUsage(batch).ok());
  expectInStep("second batch");
  ASSERT_TRUE(db_->IncrementUsage(key->ID, "/c", 200, 1, "ip").ok());
  expectInStep("one request");
  auto got = db_->GetAPIKey(key->Key);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->RequestsToday, 5);

  // Exec takes free SQL, so the store cannot rely on knowing which keys it changes. Both updates
  // must still show in the very next look-up.
  ASSERT_TRUE(db_->Exec("UPDATE api_keys SET rate_limit = 7, plan = 'gold'").ok());
  got = db_->GetAPIKey(key->Key);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->RateLimit, 7);
  EXPECT_EQ(got->Plan, "gold");
  ASSERT_TRUE(db_->Exec("UPDATE api_keys SET expires_at = '2001-01-01 00:00:00'").ok());
  EXPECT_FALSE(db_->GetAPIKey(key->Key).ok());
}

// Nothing is written at the moment a key expires, so no write makes the store drop its answer. The
// look-up has to compare the expiry with the clock each time, also for a key in memory.
TEST_F(CacheTest, AKeptKeyExpiresOnTime) {
  auto key = db_->CreateAPIKey("n", "e@example.org", "bronze");
  ASSERT_TRUE(key.ok());
  // The stored text has whole seconds, so the time is rounded up: from 10:00:00.4 the expiry
  // becomes 10:00:02. Rounding down could leave almost no time for the look-up that must still
  // succeed.
  auto soon = system_clock::now() + std::chrono::seconds(1);
  auto text = utcText(std::chrono::ceil<std::chrono::seconds>(soon));
  ASSERT_TRUE(db_->Exec("UPDATE api_keys SET expires_at = '" + text + "'").ok());
  ASSERT_TRUE(db_->GetAPIKey(key->Key).ok());  // kept now
  // Sleeps until the same rounded time as the one stored, plus a small margin.
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(soon) +
                                std::chrono::milliseconds(50));
  EXPECT_FALSE(db_->GetAPIKey(key->Key).ok());
}

// Fills memory with each kind of market answer, adds newer rows, and expects the next reads to
// show them at once. Each insert goes to its own table, so a writer that forgets to drop its
// answers fails by itself.
TEST_F(CacheTest, MarketAnswersFollowEveryWrite) {
  ASSERT_TRUE(db_->InsertSelic("2024-01-01", 1, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(db_->InsertCDI("2024-01-01", 1, std::nullopt).ok());
  ASSERT_TRUE(db_->InsertIPCA("2024-01-01", 1, std::nullopt).ok());
  ASSERT_TRUE(db_->InsertFX("2024-01-01", "USD/BRL", 5).ok());
  auto dates = [](const auto& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Date);
    return out;
  };
  using Dates = std::vector<std::string>;
  for (int round = 0; round < 2; ++round) {  // the second round is served from memory
    EXPECT_EQ(dates(*db_->ListSelic(30, "", "")), Dates{"2024-01-01"});
    EXPECT_EQ(dates(*db_->ListCDI(30, "", "")), Dates{"2024-01-01"});
    EXPECT_EQ(dates(*db_->ListIPCA(30, "", "")), Dates{"2024-01-01"});
    EXPECT_EQ(dates(*db_->ListFX(30, "USD/BRL", "", "")), Dates{"2024-01-01"});
    EXPECT_EQ(dates(*db_->CurrentFX()), Dates{"2024-01-01"});
    EXPECT_EQ((*db_->CurrentSelic())->Date, "2024-01-01");
  }
  ASSERT_TRUE(db_->InsertSelic("2024-01-02", 2, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(db_->InsertCDI("2024-01-02", 2, std::nullopt).ok());
  ASSERT_TRUE(db_->InsertIPCA("2024-02-01", 2, std::nullopt).ok());
  ASSERT_TRUE(db_->InsertFX("2024-01-02", "USD/BRL", 6).ok());
  ASSERT_TRUE(db_->InsertFX("2024-01-02", "EUR/BRL", 7).ok());  // a new pair
  // Lists run from the newest date to the oldest, so a fresh row has to appear in front. The next
  // line asks for the same table from a start date, which must not be answered with the list kept
  // for the open range.
  EXPECT_EQ(dates(*db_->ListSelic(30, "", "")), (Dates{"2024-01-02", "2024-01-01"}));
  EXPECT_EQ(dates(*db_->ListSelic(30, "2024-01-02", "")), Dates{"2024-01-02"});
  EXPECT_EQ(dates(*db_->ListCDI(30, "", "")), (Dates{"2024-01-02", "2024-01-01"}));
  EXPECT_EQ(dates(*db_->ListIPCA(30, "", "")), (Dates{"2024-02-01", "2024-01-01"}));
  EXPECT_EQ(dates(*db_->ListFX(30, "USD/BRL", "", "")), (Dates{"2024-01-02", "2024-01-01"}));
  EXPECT_EQ((*db_->CurrentSelic())->Date, "2024-01-02");
  EXPECT_EQ((*db_->CurrentCDI())->DailyRate, 2);
  EXPECT_EQ((*db_->CurrentIPCA())->Date, "2024-02-01");
  auto fx = db_->CurrentFX();
  ASSERT_TRUE(fx.ok());
  ASSERT_EQ(fx->size(), 2u);
  EXPECT_EQ((*fx)[0].Pair, "USD/BRL");  // pairs in the order the table first had them
  EXPECT_EQ((*fx)[0].Rate, 6);
  EXPECT_EQ((*fx)[1].Pair, "EUR/BRL");

  // An ignored duplicate, and a row SQLite refuses (NaN is stored as NULL), change nothing.
  ASSERT_TRUE(db_->InsertFX("2024-01-03", "GBP/BRL", std::nan("")).ok());
  // The first row for a date and pair wins: the rate stays 6 and does not become 9.
  ASSERT_TRUE(db_->InsertFX("2024-01-02", "USD/BRL", 9).ok());
  fx = db_->CurrentFX();
  ASSERT_TRUE(fx.ok());
  EXPECT_EQ(fx->size(), 2u);
  EXPECT_EQ((*fx)[0].Rate, 6);

  // One Exec with two statements on different tables. Answers from both must be dropped, not just
  // those of the first.
  ASSERT_TRUE(db_->Exec("DELETE FROM fx_rates WHERE pair = 'EUR/BRL';"
                        "UPDATE selic_history SET daily_rate = 9")
                  .ok());
  fx = db_->CurrentFX();
  ASSERT_TRUE(fx.ok());
  EXPECT_EQ(fx->size(), 1u);
  EXPECT_EQ((*db_->ListSelic(1, "", ""))[0].DailyRate, 9);
}

// A trigger could make a write to one table change another: while the schema
// holds one, nothing is served from memory.
TEST_F(CacheTest, ATriggerTurnsKeepingOff) {
  auto key = db_->CreateAPIKey("n", "e@example.org", "bronze");
  ASSERT_TRUE(key.ok());
  // Keeps the key before the trigger exists, so creating the trigger must also put an end to
  // answers already in memory.
  ASSERT_TRUE(db_->GetAPIKey(key->Key).ok());
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER bump AFTER INSERT ON selic_history"
                        " BEGIN UPDATE api_keys SET rate_limit = rate_limit + 1; END")
                  .ok());
  // Looks the key up once more with the trigger in place; if this answer were kept, the insert
  // below would leave it with the old limit.
  ASSERT_TRUE(db_->GetAPIKey(key->Key).ok());
  ASSERT_TRUE(db_->InsertSelic("2024-01-01", 1, std::nullopt, std::nullopt).ok());
  auto got = db_->GetAPIKey(key->Key);
  ASSERT_TRUE(got.ok());
  // The bronze limit of 100 plus one for the single insert. That insert names only selic_history,
  // so nothing in the call itself points to api_keys.
  EXPECT_EQ(got->RateLimit, 101);
}

// Another process's changes are seen within a second, also by answers kept
// in memory just before.
TEST_F(CacheTest, OutsideChangesAreSeenWithinOneSecond) {
  auto key = db_->CreateAPIKey("n", "e@example.org", "gold");
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(db_->InsertSelic("2024-01-01", 1, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(db_->InsertFX("2024-01-01", "USD/BRL", 5).ok());
  // Repeats the reads so that the answers come from memory when the outside change arrives.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(db_->GetAPIKey(key->Key).ok());
    ASSERT_EQ(db_->ListSelic(30, "", "")->size(), 1u);
    ASSERT_EQ(db_->CurrentFX()->size(), 1u);
  }
  // Switching a key off from outside must take effect although its kept answer says that it is
  // active.
  outsideExec(path_, "UPDATE api_keys SET active = 0 WHERE id = " + std::to_string(key->ID));
  EXPECT_TRUE(seenWithinOneSecond([&] { return !db_->GetAPIKey(key->Key).ok(); }));

  outsideExec(path_,
              "INSERT INTO selic_history (date, daily_rate) VALUES ('2024-01-02', 2);"
              "INSERT INTO fx_rates (date, pair, rate) VALUES ('2024-01-02', 'EUR/BRL', 6)");
  EXPECT_TRUE(seenWithinOneSecond([&] { return db_->ListSelic(30, "", "")->size() == 2; }));
  EXPECT_TRUE(seenWithinOneSecond([&] { return db_->CurrentFX()->size() == 2; }));

  // Also while the store's own writer is kept busy (usage batches all along).
  auto busy = db_->CreateAPIKey("b", "b@example.org", "gold");
  ASSERT_TRUE(busy.ok());
  // Keeps this key before the recorder starts, so the outside change meets an answer already in
  // memory.
  ASSERT_TRUE(db_->GetAPIKey(busy->Key).ok());
  std::atomic<bool> stop{false};
  std::thread recorder([&] {
    std::vector<UsageEvent> batch(64,
                                  UsageEvent{busy->ID, "/x", 200, 1, "ip", system_clock::now()});
    // A short pause between batches leaves the outside connection a moment to
    // take the write lock: SQLite's busy wait is not fair, and back-to-back
    // commits could starve it past its timeout.
    while (!stop) {
      // The batches add to counters in the very row that is changed from outside. An answer
      // carried forward by the store's own writes alone would never show the new limit.
      EXPECT_TRUE(db_->RecordUsage(batch).ok());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  outsideExec(path_, "UPDATE api_keys SET rate_limit = 3 WHERE id = " + std::to_string(busy->ID));
  EXPECT_TRUE(seenWithinOneSecond([&] {
    auto k = db_->GetAPIKey(busy->Key);
    return k.ok() && k->RateLimit == 3;
  }));
  // The flag must be set before the join, or the recorder would never end. A failed check above
  // does not leave the test, so this point is still reached.
  stop = true;
  recorder.join();
}

// --- company and filing lists ---

Company company(std::string cnpj, std::string name, std::string sector) {
  // The status matches the one the filtered company list asks for, so the sector decides whether a
  // company made here is in it.
  Company c;
  c.CNPJ = std::move(cnpj);
  c.Name = std::move(name);
  c.Sector = std::move(sector);
  c.Status = "ATIVO";
  return c;
}

Filing filing(std::string external_id, int64_t company_id, std::string category,
              std::string delivery) {
  // The CNPJ is "1" whatever company_id says, and the subject follows from the external id: "e1"
  // gives "s-e1".
  Filing f;
  f.ExternalID = std::move(external_id);
  f.CompanyID = company_id;
  f.CNPJ = "1";
  f.Category = std::move(category);
  f.DeliveryDate = std::move(delivery);
  f.Subject = "s-" + f.ExternalID;
  return f;
}

// Every field a client sees, one line per row, then the total.
std::string describe(const Company& c) {
  std::ostringstream out;
  out << c.ID << '|' << c.Ticker << '|' << c.Name << '|' << c.CNPJ << '|' << c.CVMCode << '|'
      << c.Sector << '|' << c.Status << '|' << c.CreatedAt << '|' << c.UpdatedAt;
  for (const std::string& code : c.Tickers) out << '|' << code;
  return out.str();
}
std::string describe(const Filing& f) {
  std::ostringstream out;
  // A filing without a company prints -1, so it cannot pass for one with a real id.
  out << f.ID << '|' << f.ExternalID << '|' << f.CompanyID.value_or(-1) << '|' << f.CNPJ << '|'
      << f.Category << '|' << f.Type << '|' << f.Species << '|' << f.Subject << '|'
      << f.ReferenceDate << '|' << f.DeliveryDate << '|' << f.Protocol << '|' << f.Version << '|'
      << f.DownloadURL << '|' << f.Importance << '|' << f.CreatedAt;
  return out.str();
}
template <typename Row>
std::string describe(const Result<std::vector<Row>>& rows, int64_t total = -1) {
  // An error becomes text like any other answer, so two stores that fail alike compare equal. The
  // list with the bad search expression depends on this.
  if (!rows.ok()) return "error: " + rows.error().message;
  std::string out;
  for (const Row& r : *rows) out += describe(r) + "\n";
  // Plain lists have no total and print -1, which keeps them apart from a page that counted 0.
  return out + "total " + std::to_string(total);
}
template <typename Row>
std::string describe(const Result<Page<Row>>& page) {
  if (!page.ok()) return "error: " + page.error().message;
  return describe(Result<std::vector<Row>>(page->Rows), page->Total);
}

// Reading into text hides the row type, so company and filing lists fit in one table. The name
// serves failure messages.
struct ListCase {
  const char* name;
  std::function<std::string(DB&)> read;
};

const std::vector<ListCase>& listCases() {
  // Several entries differ in a single argument: the two filtered filing lists in the offset, and
  // the two company searches in the limit. A kept answer found by fewer than all arguments would
  // be returned for the wrong list.
  static const std::vector<ListCase> cases = {
      {"companies", [](DB& db) { return describe(db.ListCompanies(20, 0, "", "")); }},
      {"companies filtered",
       [](DB& db) { return describe(db.ListCompanies(2, 1, "ATIVO", "Bancos")); }},
      {"filings", [](DB& db) { return describe(db.ListFilings(20, 0, "", "", "")); }},
      {"filings filtered",
       [](DB& db) {
         return describe(db.ListFilings(5, 0, "Fato Relevante", "2024-01-01", "2024-12-31"));
       }},
      {"filings filtered, next page",
       [](DB& db) {
         return describe(db.ListFilings(5, 1, "Fato Relevante", "2024-01-01", "2024-12-31"));
       }},
      {"company filings", [](DB& db) { return describe(db.ListFilingsByCompany(1, 20, 0)); }},
      {"second page", [](DB& db) { return describe(db.ListFilingsByCompany(1, 1, 1)); }},
      {"recent filings", [](DB& db) { return describe(db.RecentFilings(3)); }},
      {"company search", [](DB& db) { return describe(db.SearchCompanies("a*", 20)); }},
      {"company search, one row", [](DB& db) { return describe(db.SearchCompanies("a*", 1)); }},
      {"filing search", [](DB& db) { return describe(db.SearchFilings("fato", -1)); }},
      {"filing search, bad expression",
       [](DB& db) { return describe(db.SearchFilings("\"", 20)); }},
  };
  return cases;
}

// The kept lists of db_ against the same lists read by a store on the same
// file that keeps nothing.
class ListCacheTest : public CacheTest {
 protected:
  // The base class has to go first, as it provides the store and the path that the second store
  // opens.
  void SetUp() override {
    CacheTest::SetUp();
    DBOptions plain;
    plain.readers = 2;
    // Without kept answers this store reads the tables every time, which makes it the reference
    // for db_.
    plain.keep_answers = false;
    auto opened = DB::New(path_, plain);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    plain_ = std::move(*opened);
  }

  // Twice each: the first read after a write, then the kept one.
  bool InStep(const std::string& step, bool report = true) {
    bool same = true;
    for (const ListCase& list : listCases()) {
      for (int round = 0; round < 2; ++round) {
        std::string kept = list.read(*db_), stored = list.read(*plain_);
        // Goes on after a difference, so one run names every list that is out of step.
        if (kept == stored) continue;
        same = false;
        if (report)
          ADD_FAILURE() << step << ", " << list.name << ":\n" << kept << "\nvs\n" << stored;
      }
    }
    return same;
  }

  std::unique_ptr<DB> plain_;
};

TEST_F(ListCacheTest, KeptListsFollowEveryWrite) {
  ASSERT_TRUE(db_->UpsertCompany(company("1", "Alfa", "Bancos")).ok());
  ASSERT_TRUE(db_->UpsertCompany(company("2", "Beta", "Bancos")).ok());
  ASSERT_TRUE(db_->UpsertFiling(filing("e1", 1, "Fato Relevante", "2024-03-01")).ok());
  ASSERT_TRUE(db_->UpsertFiling(filing("e2", 1, "Comunicado", "2024-02-01")).ok());
  // Besides checking the start, this fills memory with every list before the first write.
  InStep("start");

  // Rows go in through the import writer instead of the single upserts. The comparison is only due
  // after Flush has succeeded.
  auto import = [&](std::vector<Company> companies, std::vector<Filing> filings) {
    auto writer = db_->NewImport();
    for (const auto& c : companies) ASSERT_TRUE(writer->UpsertCompany(c).ok());
    for (const auto& f : filings) ASSERT_TRUE(writer->UpsertFiling(f).ok());
    ASSERT_TRUE(writer->Flush().ok());
  };
  struct Write {
    const char* name;
    std::function<void()> run;
  };
  // The order matters, since later writes use rows from earlier ones: the Exec entries change or
  // delete what the imports added. For a filing already stored, the test does not say what becomes
  // of the row, only that both stores read the same.
  const std::vector<Write> writes = {
      {"new company", [&] { ASSERT_TRUE(db_->UpsertCompany(company("3", "Aaa", "Bancos")).ok()); }},
      {"company updated",
       [&] { ASSERT_TRUE(db_->UpsertCompany(company("2", "A0", "Bancos")).ok()); }},
      {"new filing",
       [&] {
         ASSERT_TRUE(db_->UpsertFiling(filing("e3", 1, "Fato Relevante", "2024-06-01")).ok());
       }},
      {"filing already stored",
       [&] { ASSERT_TRUE(db_->UpsertFiling(filing("e3", 2, "Outro", "2025-01-01")).ok()); }},
      {"import of companies",
       [&] {
         import({company("4", "A1", "Bancos"), company("1", "Z", "")}, {});
       }},
      {"import of filings",
       [&] {
         import({}, {filing("e4", 1, "Fato Relevante", "2024-07-01"), filing("e1", 1, "x", "")});
       }},
      {"import of both",
       [&] {
         import({company("5", "A2", "Bancos")}, {filing("e5", 1, "Fato Relevante", "2024-08-01")});
       }},
      {"Exec update",
       [&] {
         ASSERT_TRUE(
             db_->Exec("UPDATE filings SET category = 'Comunicado' WHERE external_id = 'e4';"
                       "UPDATE companies SET sector = 'Bancos' WHERE cnpj = '1'")
                 .ok());
       }},
      {"company index rebuilt", [&] { ASSERT_TRUE(db_->RebuildCompaniesFTS().ok()); }},
      {"filing index rebuilt", [&] { ASSERT_TRUE(db_->RebuildFilingsFTS().ok()); }},
      {"trading codes",
       [&] {
         const std::vector<CompanyCodes> codes = {{.CNPJ = "1", .Codes = {{"ALFA3", "ordinary"}}}};
         ASSERT_TRUE(db_->StoreTradingCodes(codes, false).ok());
       }},
      {"Exec delete",
       [&] {
         ASSERT_TRUE(db_->Exec("DELETE FROM filings WHERE external_id = 'e5';"
                               "DELETE FROM companies WHERE cnpj = '4'")
                         .ok());
       }},
  };
  // The second round of each comparison leaves every list in memory, so each write is tested
  // against answers kept just before it.
  for (const Write& write : writes) {
    write.run();
    InStep(write.name);
  }

  outsideExec(path_,
              "INSERT INTO filings (external_id, company_id, cnpj, category, delivery_date)"
              " VALUES ('e6', 1, '1', 'Fato Relevante', '2024-09-01');"
              "UPDATE companies SET status = 'CANCELADA' WHERE cnpj = '3'");
  // Polls quietly while the change may still be unnoticed. The reporting call after it then lists
  // what differs if the second ran out.
  EXPECT_TRUE(seenWithinOneSecond([&] { return InStep("outside", false); }));
  InStep("outside");
  // Another process rebuilding an index changes only what searches find.
  outsideExec(path_, "INSERT INTO filings_fts(filings_fts) VALUES('rebuild')");
  EXPECT_TRUE(seenWithinOneSecond([&] { return InStep("outside", false); }));
  InStep("outside");
}

// Readers on other threads keep offering pages while filings are written: a
// write that returned is seen by the next read, and no read goes back in time.
TEST_F(ListCacheTest, NoPageFromBeforeAWriteIsServedAfterIt) {
  // The readers keep storing pages while the writes go on. The dangerous case is a page read
  // before a write but offered to memory after it, where it would hide the new filing.
  constexpr int kWrites = 200, kReaders = 4;
  std::atomic<bool> writing{true};
  std::atomic<int> backwards{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      // Each reader keeps its own last total. Different threads may be at different points, but
      // none may see a count go down.
      int64_t last = 0;
      while (writing) {
        auto page = db_->ListFilings(1, 0, "", "", "");
        auto recent = db_->RecentFilings(1);
        // Failed reads are counted here too, so the final zero also means that no read failed.
        if (!page.ok() || !recent.ok() || page->Total < last) ++backwards;
        if (page.ok()) last = page->Total;
      }
    });
  }
  // In a lambda, so a failed assertion still stops and joins the readers.
  [&] {
    for (int i = 1; i <= kWrites; ++i) {
      // The seconds run from 10 to 59 and always have two digits, so the dates sort correctly as
      // text. They repeat every 50 writes, which does no harm because only totals are checked.
      std::string id = "e" + std::to_string(i),
                  day = "2024-01-01 00:00:" + std::to_string(10 + i % 50);
      // Takes turns between a single upsert and an import, as both have to make kept pages
      // invalid.
      if (i % 2 == 0) {
        ASSERT_TRUE(db_->UpsertFiling(filing(id, 1, "c", day)).ok());
      } else {
        auto writer = db_->NewImport();
        ASSERT_TRUE(writer->UpsertFiling(filing(id, 1, "c", day)).ok());
        ASSERT_TRUE(writer->Flush().ok());
      }
      auto page = db_->ListFilings(1, 0, "", "", "");
      ASSERT_TRUE(page.ok());
      // Every id is new, so after write i there are exactly i filings. A smaller total means that
      // a page from before the write was served.
      ASSERT_EQ(page->Total, i) << "after write " << i;
      auto company = db_->ListFilingsByCompany(1, 1, 0);
      ASSERT_TRUE(company.ok());
      ASSERT_EQ(company->Total, i) << "after write " << i;
    }
  }();
  writing = false;
  for (auto& t : readers) t.join();
  EXPECT_EQ(backwards, 0);
}

// Readers opened while installed cannot prepare COUNT while denyCount is set.
std::atomic<bool> denyCount{false};
// SQLite calls this while it prepares a statement and, for a function, passes its name in the
// second text argument. A denial makes the preparation fail. SQL may spell the name in any case,
// hence strcasecmp.
int authorize(void*, int action, const char*, const char* name, const char*, const char*) {
  return action == SQLITE_FUNCTION && denyCount && name != nullptr && strcasecmp(name, "count") == 0
             ? SQLITE_DENY
             : SQLITE_OK;
}
int onOpen(sqlite3* conn, char**, const sqlite3_api_routines*) {
  // Only read-only connections get the authorizer, so the writing connection can still use COUNT.
  if (sqlite3_db_readonly(conn, "main") == 1) sqlite3_set_authorizer(conn, authorize, nullptr);
  return SQLITE_OK;
}

// A page read while its count failed is answered but not kept, nor is a failed list.
TEST_F(CacheTest, APageWithAFailedCountIsNotKept) {
  // The registration takes a plain function pointer, though SQLite calls it with the arguments
  // onOpen declares, so the cast is needed.
  auto entry = reinterpret_cast<void (*)()>(onOpen);
  ASSERT_EQ(sqlite3_auto_extension(entry), SQLITE_OK);
  auto opened = DB::New(dir_.File("deny.db"));
  // The registration holds for the whole process, so it ends as soon as this store is open, and
  // other tests' connections stay untouched. Connections already opened keep their authorizer.
  sqlite3_cancel_auto_extension(entry);
  ASSERT_TRUE(opened.ok());
  DB& db = **opened;
  ASSERT_TRUE(db.UpsertFiling(filing("e1", 1, "Fato Relevante", "2024-03-01")).ok());
  ASSERT_TRUE(db.UpsertFiling(filing("e2", 1, "Fato Relevante", "2024-02-01")).ok());

  // No list may be read before this point: the check happens on preparing, so a statement prepared
  // earlier would still be able to count.
  denyCount = true;
  for (int round = 0; round < 2; ++round) {
    auto page = db.ListFilingsByCompany(1, 20, 0);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->Rows.size(), 2u);
    // The company page still delivers its rows with a total of 0, while the two general lists fail
    // outright. The second round shows that this stays so on a repeated read.
    EXPECT_EQ(page->Total, 0);
    EXPECT_FALSE(db.ListFilings(20, 0, "", "", "").ok());
    EXPECT_FALSE(db.ListCompanies(20, 0, "", "").ok());
  }
  denyCount = false;
  // Nothing was written in between that would drop kept answers, so a total of 2 proves that the
  // page with 0 was never kept. The same holds for the two lists that failed.
  auto page = db.ListFilingsByCompany(1, 20, 0);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Total, 2);
  auto all = db.ListFilings(20, 0, "", "", "");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->Total, 2);
  EXPECT_TRUE(db.ListCompanies(20, 0, "", "").ok());
}

}  // namespace
}  // namespace halvorin::db
