/*
 * Tests API keys and usage accounting on a SQLite database, checking both the store's answers and
 * the rows behind them. Creating a key returns its clear value, while the table gets the SHA-256
 * digest, so a look-up hashes what it is given. Each recorded request touches three tables: the
 * counters in api_keys, one row in usage_log, and the day's count in usage_daily. IncrementUsage
 * records one request and RecordUsage a batch, and both must leave the same rows. Statistics are
 * read back from the log and the day counts, not from the key's own counters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "db/db_fixture.h"
#include "db/store.h"

namespace halvorin::db {
namespace {

using namespace std::chrono;
using testing::QueryFile;
using testing::StoreTest;
using testing::TempDir;

// The date in the machine's time zone, because usage_daily counts by local day while other
// timestamps are in UTC. Noon UTC on 15 June is already 16 June at UTC+13, so a UTC date would be
// a wrong expectation there.
std::string localDay(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string localToday() { return localDay(std::time(nullptr)); }

// Other tests compute the expected key column with SHA256Hex itself, so a mistake in it would
// appear on both sides and go unnoticed. Fixed digests rule that out.
TEST(SHA256HexTest, KnownDigests) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The same name and email twice give two separate keys, so neither has to be unique.
TEST_F(StoreTest, CreateAPIKeyGivesUUIDv4AndStoresOnlyItsDigest) {
  auto a = db_->CreateAPIKey("Ana", "ana@example.com", "free");
  auto b = db_->CreateAPIKey("Ana", "ana@example.com", "Gold");
  ASSERT_TRUE(a.ok()) << a.error().message;
  ASSERT_TRUE(b.ok()) << b.error().message;
  EXPECT_NE(a->Key, b->Key);
  for (const APIKey* k : {&*a, &*b}) {
    const std::string& v = k->Key;
    ASSERT_EQ(v.size(), 36u) << v;
    for (size_t i = 0; i < v.size(); ++i) {
      // Hyphens split the 32 hex digits into groups of 8, 4, 4, 4 and 12, which makes 36
      // characters.
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(v[i], '-') << v;
      } else {
        EXPECT_NE(std::string_view("0123456789abcdef").find(v[i]), std::string::npos) << v;
      }
    }
    // The first digit of the third group is the version. The first digit of the fourth holds the
    // variant in its top two bits, binary 10, which leaves 8, 9, a or b.
    EXPECT_EQ(v[14], '4') << v;
    EXPECT_NE(std::string_view("89ab").find(v[19]), std::string::npos) << v;
  }
  EXPECT_EQ(a->ID, 1);
  EXPECT_EQ(b->ID, 2);
  EXPECT_EQ(a->RateLimit, 30);
  EXPECT_EQ(b->RateLimit, 30);  // "Gold" is not a catalogue id
  EXPECT_TRUE(a->Active);
  EXPECT_FALSE(a->LastRequestAt || a->ExpiresAt);

  auto rows = Query("SELECT key, plan, rate_limit FROM api_keys ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{SHA256Hex(a->Key), "free", "30"}));
  // The plan is stored as it was given even though it matched nothing, and only the limit falls
  // back. Plan ids are case-sensitive: "gold" gives 500.
  EXPECT_EQ(rows[1], (std::vector<std::string>{SHA256Hex(b->Key), "Gold", "30"}));
}

TEST_F(StoreTest, GetAPIKeyFindsTheExactValueOnly) {
  auto created = db_->CreateAPIKey("Bia", "bia@example.com", "gold");
  ASSERT_TRUE(created.ok());
  auto got = db_->GetAPIKey(created->Key);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->ID, created->ID);
  // The clear value cannot be read back from the table, so a look-up returns the digest in the
  // same field that held the clear key on creation.
  EXPECT_EQ(got->Key, SHA256Hex(created->Key));
  EXPECT_EQ(got->Name, "Bia");
  EXPECT_EQ(got->Email, "bia@example.com");
  EXPECT_EQ(got->Plan, "gold");
  EXPECT_EQ(got->RateLimit, 500);
  EXPECT_EQ(got->RequestsToday, 0);
  EXPECT_EQ(got->RequestsMonth, 0);
  EXPECT_FALSE(got->LastRequestAt);
  EXPECT_FALSE(got->ExpiresAt);
  EXPECT_TRUE(got->Active);
  // CreatedAt comes back from text with whole seconds, so the age includes up to a second of
  // rounding. The bounds leave room for a slow run and a slight clock difference.
  auto age = system_clock::now() - got->CreatedAt;
  EXPECT_LT(age, minutes(1));
  EXPECT_GT(age, seconds(-2));

  // Upper-casing gives the same UUID in meaning but another digest, so it is not found. toupper
  // needs the unsigned char cast because a negative argument is undefined.
  std::string upper = created->Key;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(db_->GetAPIKey(upper).ok());
  auto missing = db_->GetAPIKey("never-stored");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "sql: no rows in result set");
}

// Each case changes one column of a fresh row and looks the key up. Only active = 1 counts as
// active, so 2 is refused as well. An expiry that cannot be read refuses the key instead of making
// it last for ever, and an unreadable created_at also fails the look-up.
TEST_F(StoreTest, GetAPIKeyHonoursActiveAndExpiry) {
  const struct {
    std::string set;  // assignment applied to the key's row
    bool found;
  } cases[] = {
      {"active = 1", true},
      {"active = 0", false},
      {"active = 2", false},
      {"expires_at = NULL", true},
      {"expires_at = '2000-01-01 00:00:00'", false},
      {"expires_at = datetime('now', '-1 minute')", false},
      {"expires_at = datetime('now', '+1 day')", true},
      {"expires_at = '9999-12-31 23:59:59'", true},    // beyond 2262: still the future
      {"expires_at = 'soon'", false},                  // unreadable: the zero time, passed
      {"expires_at = '2999-01-01T00:00:00Z'", false},  // only YYYY-MM-DD HH:MM:SS is read
      {"created_at = 'yesterday'", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case needs a value of its own: creating an existing one again keeps the old row, along
    // with the column changed by the case before.
    std::string value = "key-" + std::to_string(n++);
    auto created = db_->CreateAPIKeyWithValue(value, "n", "e", "bronze");
    ASSERT_TRUE(created.ok()) << created.error().message;
    // The row has to be addressed by its digest, as the clear value is not in the table.
    ASSERT_TRUE(
        db_->Exec("UPDATE api_keys SET " + c.set + " WHERE key = '" + SHA256Hex(value) + "'").ok())
        << c.set;
    auto got = db_->GetAPIKey(value);
    EXPECT_EQ(got.ok(), c.found) << c.set << ": " << (got.ok() ? "found" : got.error().message);
  }
}

// Repeating a value is no error, which lets a fixed key be set up again on each start. The
// returned key is built from the arguments, so after the second call it says "Second" while the
// row still says "First".
TEST_F(StoreTest, CreateAPIKeyWithValueTwiceKeepsTheFirstRow) {
  auto first = db_->CreateAPIKeyWithValue("test-key", "First", "a@x", "platinum");
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->Key, "test-key");
  EXPECT_EQ(first->RateLimit, 2000);
  auto second = db_->CreateAPIKeyWithValue("test-key", "Second", "b@x", "free");
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(second->Name, "Second");  // describes the arguments
  EXPECT_EQ(Query("SELECT name, email, plan, rate_limit FROM api_keys"),
            (std::vector<std::vector<std::string>>{{"First", "a@x", "platinum", "2000"}}));

  // Puts the digest of "x" in place by plain SQL, so the next creation collides with a row that
  // the store did not write itself.
  auto dup = db_->Exec("INSERT INTO api_keys (key, name, email) VALUES ('" + SHA256Hex("x") +
                       "', 'n', 'e')");
  ASSERT_TRUE(dup.ok());
  auto clash = db_->CreateAPIKeyWithValue("x", "n", "e", "free");
  EXPECT_TRUE(clash.ok());
}

TEST_F(StoreTest, IncrementUsageCountsAndLogs) {
  auto key = db_->CreateAPIKey("C", "c@x", "bronze");
  ASSERT_TRUE(key.ok());
  // Stored times have no fraction: a request at 10:00:00.7 is kept as 10:00:00, which would come
  // before an unrounded start time and fail the check below.
  auto before = floor<seconds>(system_clock::now());
  ASSERT_TRUE(db_->IncrementUsage(key->ID, "/api/v1/market/selic", 200, 12, "10.0.0.1").ok());
  auto after = system_clock::now();
  auto got = db_->GetAPIKey(key->Key);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->RequestsToday, 1);
  EXPECT_EQ(got->RequestsMonth, 1);
  ASSERT_TRUE(got->LastRequestAt);
  EXPECT_GE(*got->LastRequestAt, before);
  EXPECT_LE(*got->LastRequestAt, after);

  // A 404 counts like any other request. The two share one usage_daily row for the day but have a
  // log row each. IncrementUsage has no argument for the method, and the log says GET for both.
  ASSERT_TRUE(db_->IncrementUsage(key->ID, "/api/v1/companies/9", 404, 3, "10.0.0.2").ok());
  EXPECT_EQ(Query("SELECT date, requests FROM usage_daily"),
            (std::vector<std::vector<std::string>>{{localToday(), "2"}}));
  EXPECT_EQ(Query("SELECT api_key_id, endpoint, method, status_code, response_time_ms, ip"
                  " FROM usage_log ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"1", "/api/v1/market/selic", "GET", "200", "12", "10.0.0.1"},
                {"1", "/api/v1/companies/9", "GET", "404", "3", "10.0.0.2"}}));
  EXPECT_EQ(Scalar("SELECT requests_today || ',' || requests_month FROM api_keys"), "2,2");

  // An unreadable last request time does no harm to the key, unlike an unreadable expires_at or
  // created_at, which refuse it.
  ASSERT_TRUE(db_->Exec("UPDATE api_keys SET last_request_at = 'later'").ok());
  got = db_->GetAPIKey(key->Key);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->LastRequestAt, kZeroTime);  // present, the zero time
}

// An update that matches no row is not an error to SQLite, so an unknown id still gets its log row
// and day count, and no key row is created for it.
TEST_F(StoreTest, IncrementUsageWithoutAKeyRowStillLogs) {
  ASSERT_TRUE(db_->IncrementUsage(999, "/x", 200, 1, "::1").ok());
  EXPECT_EQ(Scalar("SELECT count(*) FROM usage_log WHERE api_key_id = 999"), "1");
  EXPECT_EQ(Scalar("SELECT requests FROM usage_daily WHERE api_key_id = 999"), "1");
  EXPECT_EQ(Scalar("SELECT count(*) FROM api_keys"), "0");
}

// A range or a key without requests gives zeros and empty lists, not an error. The second query
// covers the day of the request but asks for another key.
TEST_F(StoreTest, UsageStatsEmptyRange) {
  ASSERT_TRUE(db_->IncrementUsage(1, "/x", 200, 1, "ip").ok());
  auto stats = db_->GetUsageStats(1, "2000-01-01", "2000-01-31");
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->TotalRequests, 0);
  EXPECT_TRUE(stats->DailyBreakdown.empty());
  EXPECT_TRUE(stats->TopEndpoints.empty());
  auto other = db_->GetUsageStats(2, "2000-01-01", "2999-12-31");  // another key
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->TotalRequests, 0);
}

TEST_F(StoreTest, UsageStatsTopTenEndpoints) {
  // Path /e<i> is used i times, with latencies 1..i.
  for (int i = 1; i <= 12; ++i) {
    // Makes 1 + 2 + ... + 12 = 78 requests. With ten places in the ranking, /e1 and /e2 must drop
    // out.
    for (int j = 1; j <= i; ++j) {
      ASSERT_TRUE(db_->IncrementUsage(7, "/e" + std::to_string(i), 200, j, "ip").ok());
    }
  }
  // These days have counts but no log rows. They add 4 + 3 = 7 to the total and nothing to the
  // endpoints, which shows that the two come from different tables. The later day is inserted
  // first, so the ascending breakdown has to come from sorting.
  ASSERT_TRUE(db_->Exec("INSERT INTO usage_daily (api_key_id, date, requests)"
                        " VALUES (7, '2001-05-01', 4), (7, '2001-04-30', 3)")
                  .ok());
  // Day counters follow the local date, log timestamps UTC: cover both.
  std::string today = localToday();
  std::string utc_today = QueryFile(path_, "SELECT date('now')")[0][0];
  // Dates in YYYY-MM-DD form sort as text in time order, so std::max picks the later day.
  auto stats = db_->GetUsageStats(7, "2001-01-01", std::max(today, utc_today));
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->TotalRequests, 78 + 7);
  ASSERT_EQ(stats->DailyBreakdown.size(), 3u);
  EXPECT_EQ(stats->DailyBreakdown[0].Date, "2001-04-30");
  EXPECT_EQ(stats->DailyBreakdown[1].Requests, 4);
  EXPECT_EQ(stats->DailyBreakdown[2].Date, today);
  EXPECT_EQ(stats->DailyBreakdown[2].Requests, 78);
  ASSERT_EQ(stats->TopEndpoints.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    const auto& e = stats->TopEndpoints[i];
    EXPECT_EQ(e.Endpoint, "/e" + std::to_string(12 - i));
    EXPECT_EQ(e.Requests, 12 - i);
    // The latencies 1 to n average (n + 1) / 2, so /e12 has 6.5.
    EXPECT_DOUBLE_EQ(e.AvgLatencyMs, (12 - i + 1) / 2.0);
  }
  // `to` counts the whole day: the log's timestamps carry a time of day.
  auto day_only = db_->GetUsageStats(7, utc_today, utc_today);
  ASSERT_TRUE(day_only.ok());
  // As text, "2024-01-02 10:00:00" sorts after "2024-01-02", so comparing with the bare end date
  // would find no endpoint at all.
  EXPECT_EQ(day_only->TopEndpoints.size(), 10u);
}

// The usage tables as IncrementUsage and RecordUsage write them, without the
// columns that hold the time of writing.
std::vector<std::vector<std::string>> usageRows(const std::string& path) {
  // Rows of all three tables go into one list in a fixed order, so a single comparison covers
  // them. Sorting the log by id also makes the order of writing part of the result.
  auto rows =
      QueryFile(path, "SELECT id, requests_today, requests_month FROM api_keys ORDER BY id");
  for (auto& r : QueryFile(path,
                           "SELECT api_key_id, endpoint, method, status_code,"
                           " response_time_ms, ip FROM usage_log ORDER BY id")) {
    rows.push_back(r);
  }
  for (auto& r : QueryFile(path,
                           "SELECT api_key_id, date, requests FROM usage_daily"
                           " ORDER BY api_key_id, date")) {
    rows.push_back(r);
  }
  return rows;
}

std::vector<UsageEvent> sampleEvents() {
  auto now = system_clock::now();
  std::vector<UsageEvent> events;
  // More than two statements' worth of log rows, and some left over.
  for (int i = 0; i < 74; ++i) {
    // Keys 1 to 3 take turns, while latency and address differ for every event, so a row that is
    // lost, repeated or out of place in a multi-row statement changes the dump.
    events.push_back(UsageEvent{1 + i % 3, "/api/v1/e" + std::to_string(i % 4), 200 + i % 2, i,
                                "10.0.0." + std::to_string(i), now});
  }
  events.push_back(UsageEvent{42, "", 500, 0, "", now});  // no key row, empty texts
  return events;
}

// The same 75 events go one at a time into one file and as a batch into another. Equal dumps mean
// that callers may choose either way.
TEST(RecordUsageTest, WritesWhatIncrementUsageWrites) {
  TempDir dir;
  auto one = DB::New(dir.File("one.db"));
  auto batch = DB::New(dir.File("batch.db"));
  ASSERT_TRUE(one.ok() && batch.ok());
  // Both files need the keys 1 to 3 for the counters to be compared. Key 42 of the last event is
  // left without a row in both.
  for (auto* db : {one->get(), batch->get()}) {
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(db->CreateAPIKey("n", "e", "gold").ok());
  }
  auto events = sampleEvents();
  for (const auto& e : events) {
    // This call takes no time argument, so it cannot use the event's own; that is why the dumps
    // leave out the times of writing.
    ASSERT_TRUE(
        (*one)->IncrementUsage(e.KeyID, e.Endpoint, e.StatusCode, e.ResponseTimeMs, e.IP).ok());
  }
  ASSERT_TRUE((*batch)->RecordUsage(events).ok());
  EXPECT_EQ(usageRows(dir.File("batch.db")), usageRows(dir.File("one.db")));
  EXPECT_EQ(QueryFile(dir.File("batch.db"), "SELECT count(*) FROM usage_log WHERE ip = ''")[0][0],
            "1");  // an empty text stays empty, not NULL
  EXPECT_TRUE((*batch)->RecordUsage({}).ok());
}

// A batch may be written long after its requests took place, so day and time must come from the
// event and not from the clock at writing.
TEST_F(StoreTest, RecordUsageTakesDayAndTimestampFromTheEvent) {
  ASSERT_TRUE(db_->CreateAPIKeyWithValue("k", "n", "e", "free").ok());
  auto noon = sys_days(year(2020) / 6 / 15) + hours(12);
  UsageEvent e{1, "/x", 200, 5, "ip", time_point_cast<system_clock::duration>(noon)};
  ASSERT_TRUE(db_->RecordUsage(std::span(&e, 1)).ok());
  EXPECT_EQ(Scalar("SELECT last_request_at FROM api_keys"), "2020-06-15 12:00:00");  // UTC
  EXPECT_EQ(Scalar("SELECT date || ' ' || requests FROM usage_daily"),
            localDay(system_clock::to_time_t(e.When)) + " 1");  // the local day
}

TEST_F(StoreTest, RecordUsageFallsBackToOneByOneWhenSQLiteRefusesARow) {
  ASSERT_TRUE(db_->CreateAPIKeyWithValue("k", "n", "e", "free").ok());
  // The trigger makes SQLite refuse a log row for /bad alone, which fails any multi-row insert
  // that contains it.
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER refuse BEFORE INSERT ON usage_log"
                        " WHEN NEW.endpoint = '/bad' BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  auto now = system_clock::now();
  std::vector<UsageEvent> events = {
      {1, "/a", 200, 1, "ip", now}, {1, "/bad", 200, 1, "ip", now}, {1, "/c", 200, 1, "ip", now}};
  auto r = db_->RecordUsage(events);
  // An error does not mean that nothing was written: two of the three events are recorded in full.
  // Sending the whole batch again would count those twice.
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("refused"), std::string::npos) << r.error().message;
  // As three IncrementUsage calls: the failing one counted the key, logged
  // nothing and skipped the day counter; the others were recorded in full.
  EXPECT_EQ(Scalar("SELECT requests_today FROM api_keys"), "3");
  EXPECT_EQ(Query("SELECT endpoint FROM usage_log ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"/a"}, {"/c"}}));
  EXPECT_EQ(Scalar("SELECT requests FROM usage_daily"), "2");
}

// Single calls, batches and reads run at once on one key, so a lost update or a failed call under
// contention shows in the totals.
TEST_F(StoreTest, ConcurrentRecordingLosesNoCount) {
  auto key = db_->CreateAPIKey("n", "e", "platinum");
  ASSERT_TRUE(key.ok());
  constexpr int kThreads = 6, kCalls = 40, kBatchThreads = 2, kBatches = 10, kBatchSize = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        EXPECT_TRUE(db_->IncrementUsage(key->ID, "/p", 200, 1, "ip").ok());
      }
    });
  }
  for (int t = 0; t < kBatchThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<UsageEvent> events(kBatchSize,
                                     UsageEvent{key->ID, "/b", 200, 2, "ip", system_clock::now()});
      for (int i = 0; i < kBatches; ++i) EXPECT_TRUE(db_->RecordUsage(events).ok());
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      // Reading during the writes checks that look-ups and statistics keep succeeding. Their
      // numbers are not compared, since they change all the time.
      EXPECT_TRUE(db_->GetAPIKey(key->Key).ok());
      EXPECT_TRUE(db_->GetUsageStats(key->ID, "2000-01-01", "2999-12-31").ok());
    }
  });
  // All threads must end before the totals are read, and before the locals they hold by reference
  // go away.
  for (auto& t : threads) t.join();
  // 6 * 40 single requests and 2 * 10 * 8 in batches make 240 + 160 = 400.
  const int total = kThreads * kCalls + kBatchThreads * kBatches * kBatchSize;
  auto got = db_->GetAPIKey(key->Key);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->RequestsToday, total);
  EXPECT_EQ(got->RequestsMonth, total);
  EXPECT_EQ(Scalar("SELECT count(*) FROM usage_log"), std::to_string(total));
  EXPECT_EQ(Scalar("SELECT sum(requests) FROM usage_daily"), std::to_string(total));
}

}  // namespace
}  // namespace halvorin::db
