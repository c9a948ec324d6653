// Black-box tests of webhooks: subscriptions, signed delivery of the filings an
// import stores, retries, restarts, address rules, the plan gate and slow receivers.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/store.h"
#include "support/fake_upstream.h"
#include "support/http_client.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/zip_archive.h"

namespace halvorin::testing {
namespace {

using namespace std::chrono_literals;

// Upstreams::env() sets it as API_KEY and call() sends it by default, so both sides change
// together.
constexpr const char* kKey = "webhook-platinum-key";
const std::string kRegistryPath = "/dados/CIA_ABERTA/CAD/DADOS/cad_cia_aberta.csv";
// The registry and the filings must spell a CNPJ alike, and the filter test compares the delivered
// "cnpj" with this punctuated form.
const std::string kCompanyA = "11.111.111/0001-11";
const std::string kCompanyB = "22.222.222/0001-22";

int localYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900, so 124 stands for 2024.
  return local.tm_year + 1900;
}

std::string archivePath(int year) {
  return "/dados/CIA_ABERTA/DOC/IPE/DADOS/ipe_cia_aberta_" + std::to_string(year) + ".zip";
}

// An IPE archive with one filing per (cnpj, protocol) pair.
std::string ipeArchive(const std::vector<std::pair<std::string, int>>& filings) {
  // A row must keep the 13 columns of this header, the empty Tipo and Especie included. With no
  // filings the archive still holds the header line, so it reads as a valid but empty import.
  std::string csv =
      "CNPJ_Companhia;Nome_Companhia;Codigo_CVM;Data_Referencia;Categoria;Tipo;Especie;Assunto;"
      "Data_Entrega;Tipo_Apresentacao;Protocolo_Entrega;Versao;Link_Download\r\n";
  // The protocol number is what tells filings apart later: tests look for it in "protocol" or in
  // the delivered body.
  for (const auto& [cnpj, protocol] : filings) {
    csv += cnpj + ";Co;1;2025-01-01;Fato Relevante;;;Assunto " + std::to_string(protocol) +
           ";2025-01-02;AP;" + std::to_string(protocol) + ";1;https://example.org/d\r\n";
  }
  return MakeZip({{"ipe.csv", csv}});
}

// HMAC-SHA256 in lower-case hex: n comes back as 32, giving 64 characters. The buffer has the size
// of OpenSSL's largest digest.
std::string hmacHex(const std::string& key, const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: the byte 0xa5 gives 'a' and then '5'.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Whether `signature` ("t=...,v1=...") signs `body` with `secret`.
bool signatureValid(const std::string& signature, const std::string& secret,
                    const std::string& body) {
  const size_t comma = signature.find(",v1=");
  // Must come before the substr calls: with the "t=" prefix in place a found comma is at 2 or
  // later, so comma - 2 cannot wrap around. For "t=17,v1=ab" the comma is at 4, which gives t =
  // "17" and the hex from position 8, "ab".
  if (!signature.starts_with("t=") || comma == std::string::npos) return false;
  const std::string t = signature.substr(2, comma - 2);
  // The signed text is the timestamp, a dot and the raw body, so a change to any of these makes
  // the signature fail. The body must be the bytes received, not JSON written out anew.
  return signature.substr(comma + 4) == hmacHex(secret, t + "." + body);
}

// Polls `done` every 50 ms, so it may run many times and has to bear repetition. The steady clock
// keeps the timeout unaffected by changes to the system time.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look, so a condition met during the final sleep still counts.
  return done();
}

// Text that is not JSON gives a null value instead of an exception, so a test can report the body
// it got.
boost::json::value parse(const std::string& text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  return ec ? boost::json::value() : v;
}

// The receiver: answers each POST to /hook with the status `answer` gives
// (200 when unset) and keeps every request.
struct Receiver {
  Receiver() {
    // The handler keeps `this`, so a Receiver has to stay where it was built; its mutex already
    // rules out copying and moving.
    fake.Handle("/hook", [this](const FakeRequest& r) {
      FakeReply reply;
      std::lock_guard<std::mutex> held(mu);
      requests.push_back(r);
      // The request is stored first, so `answer` gets 1 for the first one. It runs with mu held:
      // an `answer` that called Seen() or Count() would deadlock, as the mutex is not recursive.
      reply.status = answer ? answer(requests.size()) : 200;
      // The request is already recorded when the delay begins, so Count() includes one whose
      // answer is still pending.
      reply.delay = delay;
      reply.body = "{}";
      return reply;
    });
  }
  std::string URL() const { return fake.BaseURL() + "/hook"; }
  // Returns a copy made under the lock, so a test can go through it while further requests arrive.
  std::vector<FakeRequest> Seen() {
    std::lock_guard<std::mutex> held(mu);
    return requests;
  }
  size_t Count() { return Seen().size(); }

  std::mutex mu;
  std::vector<FakeRequest> requests;      // guarded by mu
  std::function<int(size_t nth)> answer;  // set before requests arrive
  std::chrono::milliseconds delay{0};     // set before requests arrive
  // Declared last, so it is destroyed first, while the mutex, the list and the settings its
  // handler uses still exist.
  FakeUpstream fake;
};

// Both upstreams: one row per series and two companies; the current year's
// archive starts empty and is replaced by SetFilings, which the next sync
// (every second) imports.
struct Upstreams {
  Upstreams() {
    // The same single day for each series: once it is stored, repeated syncs find nothing new and
    // raise no events until a test changes a route.
    for (int s : {11, 432, 12, 4389, 433, 13522, 1, 21619}) {
      bcb.Route("/dados/serie/bcdata.sgs." + std::to_string(s) + "/dados", 200,
                R"([{"data":"05/03/2024","valor":"1,5"}])");
    }
    cvm.Route(kRegistryPath, 200,
              "CNPJ_CIA;DENOM_SOCIAL\r\n" + kCompanyA + ";Alpha\r\n" + kCompanyB + ";Beta\r\n",
              "text/csv");
    SetFilings({});
    cvm.Route(archivePath(localYear() - 1), 200, ipeArchive({}), "application/zip");
  }
  // The list given is the whole archive, not an addition: filings left out are no longer served.
  void SetFilings(const std::vector<std::pair<std::string, int>>& filings) {
    cvm.Route(archivePath(localYear()), 200, ipeArchive(filings), "application/zip");
  }
  // These settings are written over whatever `more` holds, so it can add others, such as
  // DATABASE_PATH, but not change these. A test that needs one different edits the returned Env.
  // The short interval and retry delay keep the waits in seconds, and WEBHOOK_ALLOW_PRIVATE is
  // needed because the receivers run on this machine.
  Env env(Env more = {}) const {
    more["BCB_BASE_URL"] = bcb.BaseURL();
    more["CVM_BASE_URL"] = cvm.BaseURL();
    more["API_KEY"] = kKey;
    more["SYNC_INTERVAL"] = "1s";
    more["WEBHOOK_ALLOW_PRIVATE"] = "1";
    more["WEBHOOK_RETRY_DELAY"] = "300ms";
    return more;
  }
  FakeUpstream bcb;
  FakeUpstream cvm;
};

HttpReply call(const ServiceProcess& svc, std::string method, std::string target,
               std::string body = {}, std::string key = kKey) {
  std::vector<std::pair<std::string, std::string>> headers;
  // An empty key sends no header at all, which is how the plan test makes an anonymous request.
  if (!key.empty()) headers.emplace_back("X-API-Key", key);
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return HttpRequest(svc.Port(), std::move(method), std::move(target), std::move(headers),
                     std::move(body));
}

// Creates a subscription; returns its answer's object.
boost::json::object subscribe(const ServiceProcess& svc, const std::string& body) {
  auto reply = call(svc, "POST", "/api/v1/webhooks", body);
  // Not fatal: on a refusal the caller gets the refusal's object or an empty one, in which
  // a["secret"] reads as null and str() turns it into "".
  EXPECT_EQ(reply.status, 201) << reply.body;
  auto v = parse(reply.body);
  return v.is_object() ? v.get_object() : boost::json::object();
}

// Anything but a string becomes "", so a value of the wrong type shows up as a failed comparison
// instead of an exception.
std::string str(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : std::string();
}

TEST(WebhooksTest, FilingImportDeliversExactlyTheMatchingFilingsSigned) {
  Upstreams up;
  Receiver filtered, everything;
  // Declared after the upstreams and receivers here and in the other tests, so the service is
  // destroyed before the servers it talks to.
  ServiceProcess svc(up.env());
  ASSERT_TRUE(svc.Running()) << svc.Output();

  auto a = subscribe(svc, R"({"url":")" + filtered.URL() +
                              R"(","events":["filing.created"],"filter":{"cnpj":")" + kCompanyA +
                              R"("}})");
  // Without a filter this subscription also gets company B's filing, which proves that 1002 was
  // imported and was held back from the other one by its filter.
  auto all = subscribe(svc, R"({"url":")" + everything.URL() + R"(","events":["filing.created"]})");
  const std::string secret = str(a["secret"]);
  ASSERT_TRUE(secret.starts_with("whsec_")) << secret;
  EXPECT_EQ(str(a["url"]), filtered.URL());
  EXPECT_EQ(str(a["filter"].at("cnpj")), kCompanyA);

  // The list shows both, without their secrets.
  auto list = call(svc, "GET", "/api/v1/webhooks");
  ASSERT_EQ(list.status, 200) << list.body;
  // Searching for the prefix catches any secret in the list, and the check above made sure that
  // secrets do begin with it.
  EXPECT_EQ(list.body.find("whsec_"), std::string::npos) << list.body;
  EXPECT_EQ(parse(list.body).at("data").as_array().size(), 2u) << list.body;

  // Served after both subscriptions exist, so the import that stores these filings finds them in
  // place. Of the three, 1001 and 1003 are company A's.
  up.SetFilings({{kCompanyA, 1001}, {kCompanyB, 1002}, {kCompanyA, 1003}});
  // Waits for at least the expected numbers; the exact counts are checked after the pause, which
  // is longer than the 1 s sync interval, so that surplus deliveries would show.
  ASSERT_TRUE(waitFor([&] { return filtered.Count() >= 2 && everything.Count() >= 3; }))
      << svc.Output();
  std::this_thread::sleep_for(1500ms);  // a later sync stores nothing new: nothing more comes
  const auto seen = filtered.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(everything.Count(), 3u);

  std::vector<std::string> protocols;
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("X-Halvorin-Event"), "filing.created");
    EXPECT_TRUE(signatureValid(r.Header("X-Halvorin-Signature"), secret, r.body))
        << r.Header("X-Halvorin-Signature");
    auto body = parse(r.body);
    ASSERT_TRUE(body.is_object()) << r.body;
    // The header and the body must name the same delivery, as a receiver may go by either.
    EXPECT_EQ(str(body.at("id")), r.Header("X-Halvorin-Delivery"));
    EXPECT_EQ(str(body.at("type")), "filing.created");
    EXPECT_TRUE(str(body.at("created_at")).ends_with("Z")) << r.body;
    const auto& data = body.at("data").as_object();
    EXPECT_EQ(str(data.at("cnpj")), kCompanyA);
    protocols.push_back(str(data.at("protocol")));
    // The data is the filing exactly as the API returns it.
    auto one = call(svc, "GET", "/api/v1/filings/" + std::to_string(data.at("id").as_int64()));
    // Compared as parsed values, so the order of keys and the spacing do not matter.
    EXPECT_EQ(parse(one.body).at("data"), body.at("data")) << one.body;
  }
  EXPECT_EQ(protocols, (std::vector<std::string>{"1001", "1003"}));  // in the order stored

  auto attempts =
      call(svc, "GET", "/api/v1/webhooks/" + std::to_string(a["id"].as_int64()) + "/deliveries");
  ASSERT_EQ(attempts.status, 200) << attempts.body;
  const auto parsed = parse(attempts.body);
  const auto& rows = parsed.at("data").as_array();
  ASSERT_EQ(rows.size(), 2u) << attempts.body;
  EXPECT_EQ(rows[0].at("status_code").as_int64(), 200);
  EXPECT_EQ(rows[0].at("attempt").as_int64(), 1);
  EXPECT_EQ(svc.Stop(), 0);
  // Read after Stop(), so the lines logged on the way down are searched too.
  EXPECT_EQ(svc.Output().find(secret), std::string::npos) << "the secret is never logged";
}

TEST(WebhooksTest, SyncStoringNewObservationsSendsOneMarketUpdatePerSeries) {
  Upstreams up;
  Receiver receiver;
  ServiceProcess svc(up.env());
  // Subscribed before the new days are served; their events would otherwise have no subscriber
  // yet.
  auto hook = subscribe(svc, R"({"url":")" + receiver.URL() + R"(","events":["market.updated"]})");
  // Two new SELIC days and one new CDI day; the other series repeat what is stored.
  up.bcb.Route("/dados/serie/bcdata.sgs.11/dados", 200,
               R"([{"data":"05/03/2024","valor":"1,5"},{"data":"06/03/2024","valor":"1,6"},)"
               R"({"data":"07/03/2024","valor":"1,7"}])");
  up.bcb.Route("/dados/serie/bcdata.sgs.12/dados", 200,
               R"([{"data":"05/03/2024","valor":"1,5"},{"data":"06/03/2024","valor":"1,6"}])");
  // Three new days but two requests: the days of one series stored together share one event.
  ASSERT_TRUE(waitFor([&] { return receiver.Count() >= 2; })) << svc.Output();
  std::this_thread::sleep_for(2500ms);  // later syncs store nothing new
  const auto seen = receiver.Seen();
  ASSERT_EQ(seen.size(), 2u);
  // Keyed by series because the order in which the two events arrive is not part of the test.
  std::map<std::string, boost::json::value> by_series;
  for (const auto& r : seen) {
    EXPECT_EQ(r.Header("X-Halvorin-Event"), "market.updated");
    EXPECT_TRUE(signatureValid(r.Header("X-Halvorin-Signature"), str(hook["secret"]), r.body));
    auto body = parse(r.body);
    by_series[str(body.at("data").at("series"))] = body.at("data").at("dates");
  }
  // The source's 06/03/2024 is day first and comes out as 2024-03-06. 05/03 was stored earlier, so
  // it must not be listed.
  EXPECT_EQ(boost::json::serialize(by_series["selic"]), R"(["2024-03-06","2024-03-07"])");
  EXPECT_EQ(boost::json::serialize(by_series["cdi"]), R"(["2024-03-06"])");
  EXPECT_EQ(svc.Stop(), 0);
}

TEST(WebhooksTest, FailedAnswerIsRetriedWithTheSameDeliveryIDThenMarkedDelivered) {
  Upstreams up;
  Receiver receiver;
  // Just the first request fails, so exactly one retry is expected.
  receiver.answer = [](size_t nth) { return nth == 1 ? 500 : 200; };
  ServiceProcess svc(up.env());
  auto hook = subscribe(svc, R"({"url":")" + receiver.URL() + R"(","events":["filing.created"]})");
  up.SetFilings({{kCompanyA, 2001}});
  ASSERT_TRUE(waitFor([&] { return receiver.Count() >= 2; })) << svc.Output();
  // Longer than the 300 ms retry delay, so an attempt made after the success would be seen.
  std::this_thread::sleep_for(1s);
  const auto seen = receiver.Seen();
  ASSERT_EQ(seen.size(), 2u);
  // A retry repeats the id and the body unchanged, so a receiver can recognise a delivery it has
  // already handled.
  EXPECT_EQ(seen[0].Header("X-Halvorin-Delivery"), seen[1].Header("X-Halvorin-Delivery"));
  EXPECT_EQ(seen[0].body, seen[1].body);

  auto attempts =
      call(svc, "GET", "/api/v1/webhooks/" + std::to_string(hook["id"].as_int64()) + "/deliveries");
  const auto parsed = parse(attempts.body);
  const auto& rows = parsed.at("data").as_array();  // newest first
  ASSERT_EQ(rows.size(), 2u) << attempts.body;
  EXPECT_EQ(rows[0].at("attempt").as_int64(), 2);
  EXPECT_EQ(rows[0].at("status_code").as_int64(), 200);
  EXPECT_EQ(rows[1].at("status_code").as_int64(), 500);
  EXPECT_EQ(str(rows[0].at("event_id")), seen[0].Header("X-Halvorin-Delivery"));
  EXPECT_EQ(svc.Stop(), 0);
}

TEST(WebhooksTest, RestartInTheMiddleOfRetriesLosesNothing) {
  Upstreams up;
  Receiver receiver;
  // Atomic because the test changes it while the receiver's handler may read it.
  std::atomic<bool> accept{false};
  receiver.answer = [&accept](size_t) { return accept.load() ? 200 : 503; };
  TempDir dir;
  const std::string db_path = dir.path() + "/hooks.db";
  {
    ServiceProcess svc(up.env({{"DATABASE_PATH", db_path}}));
    subscribe(svc, R"({"url":")" + receiver.URL() + R"(","events":["filing.created"]})");
    up.SetFilings({{kCompanyA, 3001}, {kCompanyB, 3002}});
    // With every answer a 503 the second event waits behind the first, so two requests mean that
    // the first one has already been retried.
    ASSERT_TRUE(waitFor([&] { return receiver.Count() >= 2; })) << svc.Output();
    EXPECT_EQ(svc.Stop(), 0);
  }
  // Counted after the service has stopped and before `accept` changes, so each request up to here
  // was answered 503 and each later one gets 200.
  const size_t before = receiver.Count();
  accept = true;
  // The archive stays the same: the restarted service has nothing new to
  // import, so what arrives now comes from the stored outbox.
  ServiceProcess svc(up.env({{"DATABASE_PATH", db_path}}));
  ASSERT_TRUE(waitFor([&] {
    const auto seen = receiver.Seen();
    return seen.size() >= before + 2;
  })) << svc.Output();
  std::this_thread::sleep_for(1s);
  const auto seen = receiver.Seen();
  // Exactly two more: each event arrives once after the restart, with no repeat after its success.
  ASSERT_EQ(seen.size(), before + 2);
  // Every failed request was for the first event, in order; both arrive after.
  for (size_t i = 0; i < before; ++i) {
    EXPECT_EQ(seen[i].Header("X-Halvorin-Delivery"), seen[0].Header("X-Halvorin-Delivery"));
  }
  EXPECT_EQ(seen[before].Header("X-Halvorin-Delivery"), seen[0].Header("X-Halvorin-Delivery"));
  EXPECT_NE(seen[before + 1].Header("X-Halvorin-Delivery"), seen[0].Header("X-Halvorin-Delivery"));
  // 3002 is the second filing in the archive, so the order survives the restart as well.
  EXPECT_NE(seen[before + 1].body.find("3002"), std::string::npos) << seen[before + 1].body;
  EXPECT_EQ(svc.Stop(), 0);
}

TEST(WebhooksTest, SubscriptionRequestsAreCheckedAndPrivateAddressesRefused) {
  Upstreams up;
  Env env = up.env();
  // Takes back the permission that env() grants; with it the private addresses below would be
  // accepted.
  env["WEBHOOK_ALLOW_PRIVATE"] = kUnset;
  ServiceProcess svc(env);
  const struct {
    std::string body;
    std::string error_part;
  } cases[] = {
      {R"({"url":"http://127.0.0.1:9/h","events":["filing.created"]})", "private"},
      {R"({"url":"http://localhost/h","events":["filing.created"]})", "private"},
      {R"({"url":"http://10.1.2.3/h","events":["filing.created"]})", "private"},
      {R"({"url":"http://192.168.0.1/h","events":["filing.created"]})", "private"},
      {R"({"url":"http://169.254.169.254/latest","events":["filing.created"]})", "private"},
      {R"({"url":"http://[::1]:8080/h","events":["filing.created"]})", "private"},
      {R"({"url":"http://[::ffff:127.0.0.1]/h","events":["filing.created"]})", "private"},
      {R"({"url":"http://0.0.0.0/h","events":["filing.created"]})", "private"},
      {R"({"url":"ftp://203.0.113.9/h","events":["filing.created"]})", "http or https"},
      {R"({"url":"http://user:pw@203.0.113.9/h","events":["filing.created"]})", "credentials"},
      {R"({"url":"https:///nohost","events":["filing.created"]})", "host"},
      {R"({"url":"http://203.0.113.9/h","events":["filing.deleted"]})", "unknown event"},
      {R"({"url":"http://203.0.113.9/h","events":[]})", "events"},
      {R"({"url":"http://203.0.113.9/h"})", "events"},
      {R"({"events":["filing.created"]})", "url"},
      {R"({"url":"http://203.0.113.9/h","events":["filing.created"],"filter":{"isin":"x"}})",
       "filter"},
      {R"({"url":"http://203.0.113.9/h","events":["filing.created"],"filter":{"cnpj":5}})",
       "filter.cnpj"},
      {R"(not json)", "invalid request body"},
  };
  for (const auto& c : cases) {
    auto reply = call(svc, "POST", "/api/v1/webhooks", c.body);
    EXPECT_EQ(reply.status, 400) << c.body << " -> " << reply.body;
    EXPECT_NE(reply.body.find(c.error_part), std::string::npos) << c.body << " -> " << reply.body;
  }
  // A public address is accepted (nothing is sent until an event comes), up
  // to 25 per key.
  const std::string ok = R"({"url":"http://203.0.113.9/h","events":["market.updated"]})";
  // All 25 must pass, which also shows that the refused requests above stored nothing that counts
  // towards the limit.
  for (int i = 0; i < 25; ++i) ASSERT_EQ(call(svc, "POST", "/api/v1/webhooks", ok).status, 201);
  auto over = call(svc, "POST", "/api/v1/webhooks", ok);
  EXPECT_EQ(over.status, 400);
  EXPECT_NE(over.body.find("more than 25 subscriptions"), std::string::npos) << over.body;
  EXPECT_EQ(svc.Stop(), 0);
}

TEST(WebhooksTest, PrivateAddressIsRefusedAgainAtDeliveryTime) {
  Upstreams up;
  Receiver receiver;
  TempDir dir;
  const std::string db_path = dir.path() + "/hooks.db";
  int64_t id = 0;
  {
    ServiceProcess svc(up.env({{"DATABASE_PATH", db_path}}));
    // Accepted because this first start still allows private addresses; the id is kept to read the
    // deliveries after the restart.
    id = subscribe(svc, R"({"url":")" + receiver.URL() + R"(","events":["filing.created"]})")["id"]
             .as_int64();
    EXPECT_EQ(svc.Stop(), 0);
  }
  // Now without the permission: the stored subscription's address is refused
  // when the delivery connects.
  up.SetFilings({{kCompanyA, 4001}});
  Env env = up.env({{"DATABASE_PATH", db_path}});
  env["WEBHOOK_ALLOW_PRIVATE"] = kUnset;
  ServiceProcess svc(env);
  // Declared outside the lambda so that a timeout can print the last answer.
  std::string body;
  ASSERT_TRUE(waitFor([&] {
    body = call(svc, "GET", "/api/v1/webhooks/" + std::to_string(id) + "/deliveries").body;
    return body.find("address not allowed") != std::string::npos;
  })) << body;
  // Looked at once the refusal is on record, so the zero means that the attempt was made and ended
  // before any request reached the receiver.
  EXPECT_EQ(receiver.Count(), 0u);
  EXPECT_EQ(svc.Stop(), 0);
}

TEST(WebhooksTest, PlansWithoutWebhooksAreRefusedAndKeysSeeOnlyTheirOwn) {
  Upstreams up;
  TempDir dir;
  const std::string db_path = dir.path() + "/plans.db";
  {
    // The keys are created directly in the file, and the store is closed again before the service
    // opens it.
    auto store = db::DB::New(db_path);
    ASSERT_TRUE(store.ok());
    for (const char* plan : {"free", "bronze", "gold", "platinum"}) {
      ASSERT_TRUE(
          (*store)
              ->CreateAPIKeyWithValue(std::string(plan) + "-key", "T", "t@example.org", plan)
              .ok());
    }
    ASSERT_TRUE((*store)->Close().ok());
  }
  ServiceProcess svc(up.env({{"DATABASE_PATH", db_path}}));
  // `name` is the plan as the message spells it; an empty key counts as Free. The upper-case path
  // shows that the gate ignores case. Webhook 1 does not exist yet, so its 403 shows that the plan
  // is checked before the subscription is looked up.
  const struct {
    std::string key, name, path;
  } refused[] = {
      {"", "Free", "/api/v1/webhooks"},
      {"bronze-key", "Bronze", "/api/v1/webhooks"},
      {"gold-key", "Gold", "/api/v1/webhooks"},
      {"gold-key", "Gold", "/API/V1/WEBHOOKS"},
      {"gold-key", "Gold", "/api/v1/webhooks/1/deliveries"},
  };
  for (const auto& c : refused) {
    auto reply = call(svc, "GET", c.path, {}, c.key);
    EXPECT_EQ(reply.status, 403) << c.key << " " << c.path;
    EXPECT_NE(reply.body.find("\"Your " + c.name + " plan does not include webhooks.\""),
              std::string::npos)
        << reply.body;
    EXPECT_NE(reply.body.find("\"error\":\"plan_restricted\""), std::string::npos) << reply.body;
  }
  auto mine = subscribe(svc, R"({"url":"http://127.0.0.1:9/h","events":["market.updated"]})");
  const std::string path = "/api/v1/webhooks/" + std::to_string(mine["id"].as_int64());
  auto other =
      call(svc, "POST", "/api/v1/webhooks",
           R"({"url":"http://127.0.0.1:9/x","events":["market.updated"]})", "platinum-key");
  ASSERT_EQ(other.status, 201);
  // A foreign subscription answers 404, the same as one that does not exist, so a key cannot learn
  // which ids are in use. The GET with the owner's key afterwards shows that this DELETE removed
  // nothing.
  EXPECT_EQ(call(svc, "DELETE", path, {}, "platinum-key").status, 404);
  EXPECT_EQ(call(svc, "GET", path + "/deliveries", {}, "platinum-key").status, 404);
  EXPECT_EQ(call(svc, "GET", path + "/deliveries").status, 200);
  EXPECT_EQ(call(svc, "DELETE", path).status, 204);
  EXPECT_EQ(call(svc, "DELETE", path).status, 404);
  // Empty although platinum-key still has its subscription: the list is kept per key.
  EXPECT_EQ(parse(call(svc, "GET", "/api/v1/webhooks").body).at("data").as_array().size(), 0u);
  EXPECT_EQ(svc.Stop(), 0);
}

TEST(WebhooksTest, DeadReceiverSlowsNeitherTheImportNorOtherSubscribersNorRequests) {
  Upstreams up;
  Receiver dead, healthy;
  dead.delay = 11s;  // past the 10 s deadline: every attempt times out
  ServiceProcess svc(up.env());
  subscribe(svc, R"({"url":")" + dead.URL() + R"(","events":["filing.created"]})");
  subscribe(svc, R"({"url":")" + healthy.URL() + R"(","events":["filing.created"]})");
  std::vector<std::pair<std::string, int>> filings;
  // Odd i goes to company A and even i to B, with protocols 5000 to 5049, so there are 50 distinct
  // filings.
  for (int i = 0; i < 50; ++i) filings.emplace_back(i % 2 ? kCompanyA : kCompanyB, 5000 + i);
  const auto start = std::chrono::steady_clock::now();
  up.SetFilings(filings);
  // The 8 s limit includes the wait for the next sync and is shorter than the 10 s deadline, so
  // the healthy receiver cannot have been held up until the dead one's first attempt timed out.
  ASSERT_TRUE(waitFor([&] { return healthy.Count() >= 50; }, 8s)) << svc.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(dead.Count(), 1u);  // its first delivery still hangs; the rest wait behind it
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(call(svc, "GET", "/api/v1/filings/recent").status, 200);
  // Asked while the dead receiver's delivery is still open, so a request that waited for it would
  // go past the second.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  // SIGTERM ends the service at once, the hanging delivery included.
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(svc.Stop(), 0);
  // Well below the receiver's 11 s delay: a stop that waited for a whole delivery would not fit.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
}

}  // namespace
}  // namespace halvorin::testing
