// Black-box tests of the paid formats: CSV answers, streamed lists, bulk
// exports, compression, validators, and callers that stop reading.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "db/plans.h"
#include "db/store.h"
#include "http/http_test_util.h"
#include "support/gunzip.h"
#include "support/http_client.h"
#include "support/json.h"
#include "support/seeded_service.h"

namespace halvorin::testing {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The seed's SQL is a raw string and repeats this number as the literal 20000, so both must be
// changed together.
constexpr int kFilings = 20000;  // several MB of JSON: more than the socket buffers hold

// Companies whose texts need CSV quoting (comma, quote, line break, non-ASCII)
// and kFilings filings over two years; keys on every plan.
void seed(const std::string& path) {
  auto opened = db::DB::New(path);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  // The first star unwraps the result and the second the pointer it holds. The reference is valid
  // only while opened lives.
  db::DB& store = **opened;
  // All rows go in as one transaction. Filing i = 7 shows the formulas: 7 % 3 is not 0, so its
  // company is 1 + 1 = 2; odd, so a Comunicado dated 2024-08-08; subject 'Assunto 7, "parte" 0';
  // importance 2. Even rows belong to company 1 and 2023, odd ones to company 2 and 2024, and
  // every third row has no company. Days stop at 28, so each date exists in its month.
  ASSERT_TRUE(store
                  .Exec(R"sql(
    BEGIN;
    INSERT INTO companies (id, ticker, name, cnpj, cvm_code, sector, status) VALUES
      (1, 'ALFA3', 'ALFA, S.A.', '11.111.111/0001-11', '1', 'Energia "Limpa"', 'ATIVO'),
      (2, NULL, 'BETA
LINHAS', '22.222.222/0001-22', NULL, 'Petróleo e Gás', 'CANCELADA'),
      (3, NULL, 'GAMA', '33.333.333/0001-33', NULL, NULL, 'ATIVO');
    INSERT INTO company_tickers (code, company_id, kind) VALUES
      ('ALFA3', 1, 'ON'), ('ALFA4', 1, 'PN'), ('GAMA3', 3, 'ON');
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
    INSERT INTO filings (external_id, company_id, cnpj, category, subject, delivery_date,
                         importance)
      SELECT 'e' || i, CASE WHEN i % 3 = 0 THEN NULL ELSE 1 + i % 2 END, '11.111.111/0001-11',
             CASE WHEN i % 2 = 0 THEN 'Fato Relevante' ELSE 'Comunicado ao Mercado' END,
             'Assunto ' || i || ', "parte" ' || (i % 7),
             (2023 + i % 2) || '-' || printf('%02d', 1 + i % 12) || '-' || printf('%02d', 1 + i % 28),
             i % 5
      FROM n;
    INSERT INTO selic_history (date, daily_rate, annual_rate) VALUES
      ('2024-01-02', 0.043739, 11.65), ('2024-01-03', 0.043739, NULL), ('2024-01-04', 0.04, 11.4);
    INSERT INTO fx_rates (date, pair, rate) VALUES
      ('2024-01-02', 'USD/BRL', 4.8), ('2024-01-02', 'EUR/BRL', 5.3), ('2024-01-03', 'USD/BRL', 4.9);
    COMMIT;
  )sql")
                  .ok());
  // The key names follow the pattern that get() rebuilds from its plan argument, for example
  // "gold-key".
  for (const auto& plan : db::kPlans) {
    ASSERT_TRUE(
        store.CreateAPIKeyWithValue(std::string(plan.ID) + "-key", "T", "t@example.org", plan.ID)
            .ok());
  }
  // A key of its own for the test that counts its requests.
  ASSERT_TRUE(store.CreateAPIKeyWithValue("validators-key", "V", "v@example.org", "bronze").ok());
  ASSERT_TRUE(store.Close().ok());
}

// The class passes itself to its base as a template argument, which is how the base can reach the
// file name, seed and settings below without virtual calls. The service pointer is used from a
// static method, so it is shared by the tests: rows or usage left behind by one can be seen by
// another.
class ExportTest : public SeededServiceTest<ExportTest> {
 public:
  static constexpr const char* kDatabaseFile = "export.db";
  static void Seed(const std::string& path) { seed(path); }
  // A short write deadline lets the test with stalled callers finish quickly. It holds for every
  // test in this class, so their clients have to keep reading.
  static Env Settings() { return {{"HTTP_WRITE_TIMEOUT", "1s"}}; }

 protected:
  // The plan argument is really the prefix of a key, so "validators" works as well as a plan name.
  // The headers are taken by value because the key is appended to them.
  static HttpReply get(const std::string& target, const std::string& plan, Headers more = {}) {
    more.emplace_back("X-API-Key", plan + "-key");
    return HttpRequest(svc_->Port(), "GET", target, more);
  }
};

// The rows of a whole page's body: the text between {"data":[ and ],"limit".
std::string rowsOf(const std::string& body) {
  // The first bracket opens the data array. The end is searched from the back, so arrays inside
  // the rows, such as a company's tickers, do not cut the text short.
  // {"data":[{"id":1}],"limit":5} gives {"id":1}; a body with null data gives an empty string.
  size_t start = body.find("[");
  size_t end = body.rfind("],\"limit\"");
  if (start == std::string::npos || end == std::string::npos) return {};
  return body.substr(start + 1, end - start - 1);
}

TEST_F(ExportTest, LongListsStreamTheBytesOfTheWholePage) {
  // The whole answer, spliced from pages of 1,000 (built whole).
  std::string rows;
  // Twenty pages of 1,000 rows, put together without parsing so that the comparison below is byte
  // for byte.
  for (int offset = 0; offset < kFilings; offset += 1000) {
    auto page = get("/api/v1/filings?limit=1000&offset=" + std::to_string(offset), "gold");
    ASSERT_EQ(page.status, 200);
    // 1,000 rows is still built whole; this guards the test's premise that the pages and the long
    // list are produced in different ways.
    ASSERT_EQ(page.Header("Transfer-Encoding"), "");
    if (!rows.empty()) rows += ',';
    rows += rowsOf(page.body);
  }
  const std::string total = std::to_string(kFilings);
  // A limit of -1 asks for all rows, and the answer repeats -1 as its limit.
  auto all = get("/api/v1/filings?limit=-1", "gold");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(all.body,
            "{\"data\":[" + rows + "],\"limit\":-1,\"offset\":0,\"total\":" + total + "}");

  // Past 1,000 rows, an offset, an empty tail and the recent list stream too.
  auto some = get("/api/v1/filings?limit=1500&offset=500", "gold");
  // The 1,500 rows after offset 500 are rebuilt from two whole pages: 500 to 1499 and 1500 to
  // 1999.
  auto first = get("/api/v1/filings?limit=1000&offset=500", "gold");
  auto second = get("/api/v1/filings?limit=500&offset=1500", "gold");
  EXPECT_EQ(some.body, "{\"data\":[" + rowsOf(first.body) + "," + rowsOf(second.body) +
                           "],\"limit\":1500,\"offset\":500,\"total\":" + total + "}");
  // Past the end, data is null and not an empty array, while total still counts all the filings.
  EXPECT_EQ(get("/api/v1/filings?limit=-1&offset=99999", "gold").body,
            "{\"data\":null,\"limit\":-1,\"offset\":99999,\"total\":" + total + "}");
  // 1,001 is one row over the whole-page size. This answer has no limit or offset, and its total
  // is the number of rows returned, not the 20,000 stored. Its rows are expected in the same order
  // as the plain list's.
  auto recent = get("/api/v1/filings/recent?limit=1001", "gold");
  EXPECT_EQ(recent.body, "{\"data\":[" + rowsOf(first.body).substr(0, 0) +
                             rowsOf(get("/api/v1/filings?limit=1000", "gold").body) + "," +
                             rowsOf(get("/api/v1/filings?limit=1&offset=1000", "gold").body) +
                             "],\"total\":1001}");
  // A short one ends within a piece and goes whole.
  auto companies = get("/api/v1/companies?limit=-1", "gold");
  EXPECT_EQ(companies.Header("Content-Length"), std::to_string(companies.body.size()));
  std::string page = get("/api/v1/companies?limit=1000", "gold").body;
  // The two answers should differ only in the limit they repeat. The text "limit":1000 with its
  // quotes is 12 characters long, hence the 12.
  EXPECT_EQ(companies.body, page.replace(page.find("\"limit\":1000"), 12, "\"limit\":-1"));
}

// Streamed lists and CSV answers select what the pages built whole select:
// the trading-code, registry-number, category and date filters included.
TEST_F(ExportTest, StreamedAndCSVListsKeepTheListFilters) {
  // Counts plain occurrences of a text in the body, which avoids parsing several megabytes of JSON
  // or CSV.
  auto count = [](const std::string& body, const std::string& what) {
    size_t n = 0;
    for (size_t at = body.find(what); at != std::string::npos; at = body.find(what, at + 1)) ++n;
    return n;
  };
  // Each query already has a parameter, so the limit can be appended with "&". The filters must
  // leave more than 1,000 rows: company 1, for instance, owns the even rows not divisible by
  // three, 6,667 of them, and company 2 has 5,000 in the date range of the last query.
  for (const std::string query :
       {"/api/v1/filings?ticker=alfa4",
        "/api/v1/filings?cnpj=11111111000111&category=Fato%20Relevante",
        "/api/v1/filings?ticker=ALFA3&from=2023-06-01",
        "/api/v1/companies/2/"
        "filings?category=Comunicado%20ao%20Mercado&from=2024-03-01&to=2024-12-31"}) {
    auto whole = get(query + "&limit=1000", "gold");
    ASSERT_EQ(whole.status, 200) << query;
    const auto total = ParseJSON(whole.body).at("total").as_int64();
    ASSERT_GT(total, 1000) << query;  // so that the longer list streams
    auto streamed = get(query + "&limit=-1", "gold");
    ASSERT_EQ(streamed.Header("Transfer-Encoding"), "chunked") << query;
    // The page's 1,000 rows must be the start of the longer list, which ties the streamed order
    // and encoding to those of the page.
    EXPECT_TRUE(rowsOf(streamed.body).starts_with(rowsOf(whole.body))) << query;
    EXPECT_TRUE(streamed.body.ends_with(",\"total\":" + std::to_string(total) + "}")) << query;
    // The field name appears once in each record, so its count is the number of rows sent.
    EXPECT_EQ(count(streamed.body, "\"external_id\""), static_cast<size_t>(total)) << query;
    auto csv = get(query + "&limit=-1&format=csv", "platinum");
    // One more than the total because of the header line. The seeded filings have no CRLF inside a
    // field, so each one ends a record.
    EXPECT_EQ(count(csv.body, "\r\n"), static_cast<size_t>(total) + 1) << query;
  }
  // Companies streamed carry their codes like the page; the filters hold in CSV.
  auto streamed = get("/api/v1/companies?ticker=alfa4&limit=-1", "gold");
  std::string page = get("/api/v1/companies?ticker=alfa4&limit=1000", "gold").body;
  EXPECT_EQ(streamed.body, page.replace(page.find("\"limit\":1000"), 12, "\"limit\":-1"));
  EXPECT_NE(streamed.body.find("\"tickers\":[\"ALFA3\",\"ALFA4\"]"), std::string::npos)
      << streamed.body;
  // The timestamps are set when the database is seeded, so they are read from the JSON answer and
  // not written into the expected CSV.
  auto gama = ParseJSON(get("/api/v1/companies/3", "gold").body).at("data");
  auto csv = get("/api/v1/companies?ticker=GAMA3&format=csv", "platinum");
  // The four nulls show up as empty fields. The ticker is empty although the company has the code
  // GAMA3, because the column holds the company's own ticker and not its list of codes. The
  // leading CRLF makes sure that the whole record is matched.
  EXPECT_TRUE(csv.body.ends_with("\r\n3,,GAMA,33.333.333/0001-33,,,ATIVO," +
                                 std::string(gama.at("created_at").as_string()) + "," +
                                 std::string(gama.at("updated_at").as_string()) + "\r\n"))
      << csv.body;
  EXPECT_EQ(count(csv.body, "\r\n"), 2u) << csv.body;
}

TEST_F(ExportTest, CSVIsForPlansWithCSVExport) {
  // A 200 here only says that the request was allowed, not that CSV came back: a q of 0 in Accept
  // rules CSV out, so that case is served as JSON. Naming text/csv beside JSON is already enough
  // for a refusal on a plan without CSV.
  const struct {
    std::string plan, target;
    Headers headers;
    int status;
    std::string message;
  } cases[] = {
      {"platinum", "/api/v1/companies?format=csv", {}, 200, ""},
      {"platinum", "/api/v1/companies", {{"Accept", "text/csv"}}, 200, ""},
      {"platinum", "/api/v1/companies", {{"Accept", "text/csv;q=0, application/json"}}, 200, ""},
      {"gold",
       "/api/v1/companies?format=csv",
       {},
       403,
       "Your Gold plan does not include CSV export."},
      {"bronze",
       "/api/v1/companies",
       {{"Accept", "application/json, text/csv"}},
       403,
       "Your Bronze plan does not include CSV export."},
      {"free",
       "/api/v1/market/selic?format=csv",
       {},
       403,
       "Your Free plan does not include CSV export."},
      {"gold", "/api/v1/companies?format=json", {}, 200, ""},
  };
  // The message is compared only for refusals, so it stays empty in the rows that expect 200.
  for (const auto& c : cases) {
    auto reply = get(c.target, c.plan, c.headers);
    ASSERT_EQ(reply.status, c.status) << c.plan << " " << c.target << " " << reply.body;
    if (c.status == 403) {
      auto body = ParseJSON(reply.body);
      EXPECT_EQ(body.at("message"), c.message.c_str());
      EXPECT_EQ(body.at("error"), "plan_restricted");
      EXPECT_EQ(body.at("current_plan"), c.plan.c_str());
      EXPECT_EQ(body.at("upgrade_url"), "/pricing");
    }
  }
  auto csv = get("/api/v1/companies?format=csv", "platinum");
  EXPECT_EQ(csv.Header("Content-Type"), "text/csv; charset=utf-8");
  auto alfa = ParseJSON(get("/api/v1/companies/1", "platinum").body).at("data");
  const std::string created(alfa.at("created_at").as_string());
  const std::string updated(alfa.at("updated_at").as_string());
  // The name is quoted for its comma, and the quotes inside the sector are doubled: Energia
  // "Limpa" becomes "Energia ""Limpa""".
  EXPECT_TRUE(csv.body.starts_with(
      "id,ticker,name,cnpj,cvm_code,sector,status,created_at,updated_at\r\n"
      "1,ALFA3,\"ALFA, S.A.\",11.111.111/0001-11,1,\"Energia \"\"Limpa\"\"\",ATIVO," +
      created + "," + updated + "\r\n"))
      << csv.body;
  // A line break inside a field is kept as a bare LF within quotes, while records end in CRLF.
  // Accented letters alone do not cause quoting.
  EXPECT_NE(csv.body.find("2,,\"BETA\nLINHAS\",22.222.222/0001-22,,Petróleo e Gás,CANCELADA,"),
            std::string::npos)
      << csv.body;
  auto selic = get("/api/v1/market/selic?format=csv", "platinum");
  // The list runs from the newest date to the oldest, so the ids come as 3, 2, 1. The null annual
  // rate and the target rate that the seed leaves out are empty fields.
  EXPECT_EQ(selic.body,
            "id,date,daily_rate,annual_rate,target_rate\r\n3,2024-01-04,0.04,11.4,\r\n"
            "2,2024-01-03,0.043739,,\r\n1,2024-01-02,0.043739,11.65,\r\n");
  auto search = get("/api/v1/search?q=alfa&format=csv", "platinum");
  // Platinum includes CSV, so this 406 is about the endpoint having no CSV form and not about the
  // plan.
  EXPECT_EQ(search.status, 406);

  // Where Accept picks the form, every form says so to caches.
  const struct {
    std::string target;
    Headers headers;
    std::string vary;
  } varies[] = {
      {"/api/v1/market/selic", {}, "Accept"},
      {"/api/v1/market/selic", {{"Accept", "text/csv"}}, "Accept"},
      {"/api/v1/market/selic?format=csv", {{"Accept", "text/csv"}}, ""},
      {"/api/v1/export/selic", {}, "Accept, Accept-Encoding"},
      {"/api/v1/export/selic?format=csv", {}, "Accept-Encoding"},
  };
  for (const auto& v : varies) {
    EXPECT_EQ(get(v.target, "platinum", v.headers).Header("Vary"), v.vary) << v.target;
  }
}

// The CSV export loads unchanged into Python's csv module and sqlite3's
// .import, each giving back the JSON's values.
TEST_F(ExportTest, CSVLoadsIntoPythonAndSQLite) {
  auto csv = get("/api/v1/export/filings?format=csv", "platinum");
  ASSERT_EQ(csv.status, 200);
  TempDir dir;
  const std::string file = dir.path() + "/filings.csv";
  // Binary mode keeps the CRLFs as they were sent. The stream is a temporary, so the file is
  // flushed and closed by the end of the statement, before the other programs read it.
  std::ofstream(file, std::ios::binary) << csv.body;
  const std::string py = dir.path() + "/check.py";
  // Opening with newline='' leaves line endings to Python's csv module. The rows are counted from
  // zero, so rows[6] is filing 7, whose values follow from the seed's formulas, and rows[2] is
  // filing 3, whose null company must read as an empty string.
  std::ofstream(py)
      << "import csv, sys\n"
         "rows = list(csv.DictReader(open(sys.argv[1], newline='', encoding='utf-8')))\n"
         "assert len(rows) == "
      << kFilings
      << ", len(rows)\n"
         "r = rows[6]\n"
         "assert r['subject'] == 'Assunto 7, \"parte\" 0', r['subject']\n"
         "assert r['company_id'] == '2' and r['importance'] == '2', r\n"
         "assert rows[2]['company_id'] == '', rows[2]\n";
  // A failed assert makes Python exit with a non-zero status. The script needs python3 on the
  // machine, while the sqlite3 part below is skipped where that tool is not installed.
  EXPECT_EQ(std::system(("python3 " + py + " " + file).c_str()), 0);
  if (std::system("command -v sqlite3 > /dev/null") == 0) {
    const std::string out = dir.path() + "/out.txt";
    // The import takes its column names from the CSV header, which is why the queries can use
    // subject and external_id.
    std::string cmd = "sqlite3 " + dir.path() + "/t.db \".import --csv " + file +
                      " f\" \"SELECT count(*), max(length(subject)) FROM f;\" "
                      "\"SELECT subject FROM f WHERE external_id = 'e7';\" > " +
                      out;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(out);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The longest subjects are those with five-digit numbers, such as 'Assunto 20000, "parte" 1',
    // 24 characters once the CSV quoting is undone.
    EXPECT_EQ(got, std::to_string(kFilings) + "|24\nAssunto 7, \"parte\" 0\n");
  }
}

TEST_F(ExportTest, ExportsStreamEveryRecordAsTheAPIReturnsIt) {
  auto ndjson = get("/api/v1/export/filings", "gold");
  ASSERT_EQ(ndjson.status, 200);
  EXPECT_EQ(ndjson.Header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(ndjson.Header("Transfer-Encoding"), "chunked");
  std::vector<std::string> lines;
  // Every record has to end in a newline, the last one included; a tail without one fails the
  // assertion instead of being dropped.
  for (size_t at = 0; at < ndjson.body.size();) {
    size_t nl = ndjson.body.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    lines.push_back(ndjson.body.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), static_cast<size_t>(kFilings));
  // The export is in id order, so record id sits at index id - 1. Wrapped in the data object, it
  // must equal the single-record answer byte for byte.
  for (int id : {1, 2, 3, 777, kFilings}) {
    std::string one = get("/api/v1/filings/" + std::to_string(id), "gold").body;
    EXPECT_EQ("{\"data\":" + lines[id - 1] + "}", one) << id;
  }
  // year bounds the delivery dates; gzip gives the same bytes.
  auto year = get("/api/v1/export/filings?year=2024", "gold");
  ASSERT_EQ(year.status, 200) << year.body;
  // Odd rows are dated 2024, which is half of them: 10,000 lines.
  EXPECT_EQ(std::count(year.body.begin(), year.body.end(), '\n'), kFilings / 2);
  EXPECT_EQ(get("/api/v1/export/filings?year=abc", "gold").status, 400);
  auto gz = get("/api/v1/export/filings", "gold", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz.Header("Content-Encoding"), "gzip");
  // The compressed answer is unpacked and compared with the plain one, since the gzip bytes
  // themselves are not fixed by the test.
  auto plain = Gunzip(gz.body);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, ndjson.body);
  EXPECT_LT(gz.body.size(), ndjson.body.size() / 4);

  // Both ends of the range are included, so the same day twice selects that day. Within it EUR/BRL
  // comes before USD/BRL although its id is higher, so the order is not by id.
  auto fx = get("/api/v1/export/fx?from=2024-01-02&to=2024-01-02", "platinum");
  EXPECT_EQ(fx.body,
            "{\"id\":2,\"date\":\"2024-01-02\",\"pair\":\"EUR/BRL\",\"rate\":5.3}\n"
            "{\"id\":1,\"date\":\"2024-01-02\",\"pair\":\"USD/BRL\",\"rate\":4.8}\n");
  // Exports run from the oldest date to the newest, the reverse of the market list.
  EXPECT_EQ(get("/api/v1/export/selic?format=csv", "platinum").body,
            "id,date,daily_rate,annual_rate,target_rate\r\n1,2024-01-02,0.043739,11.65,\r\n"
            "2,2024-01-03,0.043739,,\r\n3,2024-01-04,0.04,11.4,\r\n");

  // Who may export, and in which form.
  const struct {
    std::string plan, target;
    int status;
    std::string message;
  } refusals[] = {
      {"gold", "/api/v1/export/companies?format=csv", 403,
       "Your Gold plan does not include CSV export."},
      {"bronze", "/api/v1/export/companies", 403,
       "Your Bronze plan does not include access to this endpoint."},
      {"free", "/api/v1/export/selic", 403,
       "Your Free plan does not include access to this endpoint."},
  };
  for (const auto& r : refusals) {
    auto reply = get(r.target, r.plan);
    EXPECT_EQ(reply.status, r.status) << r.plan << " " << r.target;
    EXPECT_EQ(ParseJSON(reply.body).at("message"), r.message.c_str()) << r.target;
  }
}

// Uses its own key because it needs exact numbers. If the first answer leaves 50 requests, the
// three 304s must report 49, 48 and 47: a saved body does not make the request free.
TEST_F(ExportTest, NotModifiedIsChargedAndCounted) {
  auto first = get("/api/v1/market/selic", "validators");
  ASSERT_EQ(first.status, 200);
  const std::string etag = first.Header("ETag");
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(first.Header("Cache-Control"), "public, max-age=60");
  int remaining = std::stoi(first.Header("X-Ratelimit-Remaining"));
  for (int i = 1; i <= 3; ++i) {
    auto again = get("/api/v1/market/selic", "validators", {{"If-None-Match", etag}});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.Header("ETag"), etag);
    EXPECT_EQ(std::stoi(again.Header("X-Ratelimit-Remaining")), remaining - i);
  }
  // Usage figures belong to one caller and keep changing, so they must not be stored; the pricing
  // page may be kept for a day, 86,400 seconds.
  EXPECT_EQ(get("/api/v1/plans/usage", "bronze").Header("Cache-Control"), "no-store");
  EXPECT_EQ(get("/pricing", "free").Header("Cache-Control"), "public, max-age=86400");
  EXPECT_FALSE(get("/docs/openapi.yaml", "free").Header("ETag").empty());

  // The 200 and the three 304s are counted; usage rows are written in the
  // background.
  int64_t counted = 0;
  // Waits about five seconds at most, and stops as soon as the count reaches 4.
  for (int i = 0; i < 100 && counted < 4; ++i) {
    auto usage = ParseJSON(get("/api/v1/plans/usage", "validators").body);
    counted = usage.at("requests_today").as_int64();
    if (counted < 4) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(counted, 4);
}

TEST_F(ExportTest, StreamedAnswersCarryAValidatorOfTheDataTheyRead) {
  const std::string list = "/api/v1/filings?limit=-1";
  const Headers gzip = {{"Accept-Encoding", "gzip"}};
  // Until the store has first looked at the file for outside writes, and
  // while a write is in flight (the service's own start-up writes among
  // them), a streamed answer goes without a tag: ask until it has one.
  HttpReply first;
  // Up to 200 tries, 50ms apart, so about ten seconds of waiting. A status other than 200 ends the
  // loop at once and is reported by the assertion below.
  for (int i = 0; i < 200; ++i) {
    first = get(list, "platinum");
    if (first.status != 200 || !first.Header("ETag").empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(first.Header("Transfer-Encoding"), "chunked");
  const std::string etag = first.Header("ETag");
  ASSERT_FALSE(etag.empty());
  auto again = get(list, "platinum");
  // With no write in between, the tag and the bytes both have to repeat.
  EXPECT_EQ(again.Header("ETag"), etag);
  EXPECT_EQ(again.body, first.body);

  // Every form and every list has a tag of its own.
  const struct {
    std::string target;
    Headers headers;
  } forms[] = {
      {list, gzip},
      {list + "&format=csv", {}},
      {list, {{"Accept", "text/csv"}}},
      {"/api/v1/filings?limit=2000", {}},
      {"/api/v1/companies/1/filings?limit=-1", {}},
      {"/api/v1/companies?limit=-1", {}},
      {"/api/v1/export/filings", {}},
      {"/api/v1/export/filings", gzip},
      {"/api/v1/export/selic", {}},
  };
  std::set<std::string> tags{etag};
  std::string gzip_tag;
  for (const auto& f : forms) {
    auto reply = get(f.target, "platinum", f.headers);
    ASSERT_EQ(reply.status, 200) << f.target;
    std::string tag = reply.Header("ETag");
    EXPECT_FALSE(tag.empty()) << f.target;
    // insert reports false for a value already in the set, so a tag shared by two forms fails here
    // and the message names the target.
    EXPECT_TRUE(tags.insert(tag).second) << f.target << " " << tag;
    if (gzip_tag.empty() && !f.headers.empty()) gzip_tag = tag;
    // Named again, it is answered 304 with no body; the stream is never read.
    Headers conditional = f.headers;
    // The form's own headers are sent again with the tag; without them the request would be for a
    // different form and the tag would not match.
    conditional.emplace_back("If-None-Match", tag);
    auto not_modified = get(f.target, "platinum", conditional);
    EXPECT_EQ(not_modified.status, 304) << f.target;
    EXPECT_EQ(not_modified.body, "") << f.target;
    EXPECT_EQ(not_modified.Header("ETag"), tag) << f.target;
  }
  // The gzip form's tag is not the plain one's.
  EXPECT_EQ(get(list, "platinum", {{"If-None-Match", gzip_tag}}).status, 200);

  // A write from outside the service moves the tag, and the new row comes
  // with the new one.
  const std::string ipca = "/api/v1/export/ipca";
  // The seed puts nothing in this table, so this also shows that an empty export is given a tag.
  auto before = get(ipca, "platinum");
  ASSERT_EQ(before.status, 200);
  const std::string old_tag = before.Header("ETag");
  ASSERT_FALSE(old_tag.empty());
  // A second connection, opened in the test process on the file the running service is using,
  // plays the part of the outside writer.
  auto outside = db::DB::New(dir_->path() + "/" + kDatabaseFile);
  ASSERT_TRUE(outside.ok()) << outside.error().message;
  ASSERT_TRUE((*outside)
                  ->Exec("INSERT INTO ipca_history (date, monthly_rate, accumulated_12m) "
                         "VALUES ('2024-01-01', 0.42, 4.51)")
                  .ok());
  HttpReply after;
  // The service may take a moment to notice the write, so the old tag is offered until the answer
  // is no longer 304, for about five seconds at most.
  for (int i = 0; i < 100; ++i) {
    after = get(ipca, "platinum", {{"If-None-Match", old_tag}});
    if (after.status != 304) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.Header("ETag"), old_tag);
  EXPECT_NE(after.body.find("\"date\":\"2024-01-01\""), std::string::npos) << after.body;
  // Leaves the table empty again, as the seed made it, for other tests that share this database.
  EXPECT_TRUE((*outside)->Exec("DELETE FROM ipca_history").ok());
  EXPECT_TRUE((*outside)->Close().ok());
}

TEST_F(ExportTest, CallersThatStopReadingAreCutAndOthersAreServed) {
  // The connections are kept here so that they stay open, unread, while the test goes on. The
  // order of the targets matters: the first three are the filing lists that must be cut, the last
  // is the short export that fits.
  std::vector<std::unique_ptr<http::testing::RawConn>> stalled;
  for (const char* target : {"/api/v1/filings?limit=-1", "/api/v1/export/filings",
                             "/api/v1/filings?limit=-1", "/api/v1/export/companies"}) {
    stalled.push_back(std::make_unique<http::testing::RawConn>(svc_->Port(), 4096));
    ASSERT_TRUE(stalled.back()->Send(std::string("GET ") + target +
                                     " HTTP/1.1\r\nX-API-Key: platinum-key\r\n\r\n"));
  }
  // Meanwhile a small page is answered at once.
  auto small = get("/api/v1/filings?limit=5", "platinum");
  EXPECT_EQ(small.status, 200);
  // The companies export fits the socket buffers; the three filing lists do
  // not, and are cut at the write deadline, in turn (two stream threads), each
  // with an access line saying so.
  auto cuts = [&] {
    std::string out = svc_->Output();
    size_t n = 0;
    for (size_t at = out.find("| write timeout"); at != std::string::npos;
         at = out.find("| write timeout", at + 1)) {
      ++n;
    }
    return n;
  };
  // Each stalled stream holds a thread until its 1s deadline, so with two threads the third list
  // has to wait its turn. The limit of about 20 seconds leaves ample room for that.
  for (int i = 0; i < 400 && cuts() < 3; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cuts(), 3u) << svc_->Output();
  EXPECT_TRUE(svc_->WaitForOutput("| /api/v1/export/filings | write timeout", 1s));
  EXPECT_TRUE(svc_->WaitForOutput("| /api/v1/filings | write timeout", 1s));
  // Covers the three filing lists only. Reading takes in what was already buffered, after which
  // the service's end must turn out to be closed.
  for (size_t i = 0; i < 3; ++i) {
    stalled[i]->ReadAll(10s);
    EXPECT_TRUE(stalled[i]->closed()) << i;
  }
  // A full list must stream again now, which shows that the cut answers gave their threads back.
  EXPECT_EQ(get("/api/v1/filings?limit=-1", "platinum").status, 200);
}

}  // namespace
}  // namespace halvorin::testing
