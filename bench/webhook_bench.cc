// Measures webhooks under an import: 1,000 subscriptions (100 whose filter
// matches one company's filings, 900 whose filter matches none) and an import
// of 30,000 new filings through the store's import writer, as the CVM import
// writes them, with the producer and dispatcher running. Reports the import's
// own time without subscriptions (no webhook threads) and with them, and the
// time from the import's end to the last delivery reaching a local receiver
// (a keep-alive HTTP/1.1 server on 127.0.0.1 answering 204 at once).
// Run: webhook_bench [runs]   (a plain program: it prints its own figures)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/webhook_rules.h"
#include "db/store.h"
#include "db/webhooks.h"
#include "log/log.h"
#include "webhook/service.h"

namespace {

using Clock = std::chrono::steady_clock;

// With 30,000 filings spread over 300 companies, each company gets exactly 100. The expected
// delivery count in main relies on that division leaving no remainder.
constexpr int kFilings = 30000;
constexpr int kCompanies = 300;  // 100 filings each
constexpr int kSubscriptions = 1000;
constexpr int kMatching = 100;

// Counts POSTs; one thread per connection (the dispatcher keeps at most one
// per subscription in flight).
class Receiver {
 public:
  Receiver() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the kernel picks a free one and getsockname reads it back below.
    // The backlog of 1024 is larger than the 1,000 subscriptions that could connect at once.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 1024) != 0) {
      std::perror("receiver");
      std::exit(1);
    }
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started only once the socket listens, so connections that arrive before the first accept
    // wait in the backlog.
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([this, c] { serve(c); }).detach();
      }
    });
    // Destroying a joinable std::thread would terminate the program, and this thread blocks in
    // accept, so it is detached rather than joined.
    accept_.detach();
  }
  int Port() const { return port_; }
  int64_t Count() const { return count_.load(); }
  // Rebuilds the time point from the tick count that serve stores. Both sides use Clock's own
  // duration, so no unit conversion is needed.
  Clock::time_point Last() const { return Clock::time_point(Clock::duration(last_.load())); }

 private:
  // Answers requests on one connection until the peer closes it or a call fails. Bytes read beyond
  // one request stay in buf and begin the next one.
  void serve(int c) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      size_t head_end;
      // Looks in the buffer before reading, since the previous read may already have brought in
      // the next request's head.
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, chunk, sizeof chunk);
        if (n <= 0) return (void)::close(c);
        buf.append(chunk, static_cast<size_t>(n));
      }
      size_t length = 0;
      // The match has to lie before head_end, so the same text inside a body is not taken for the
      // header. The 16 skipped below is the length of "Content-Length: ".
      if (size_t at = buf.find("Content-Length: "); at != std::string::npos && at < head_end) {
        length = std::strtoul(buf.c_str() + at + 16, nullptr, 10);
      }
      while (buf.size() < head_end + 4 + length) {
        ssize_t n = ::read(c, chunk, sizeof chunk);
        if (n <= 0) return (void)::close(c);
        buf.append(chunk, static_cast<size_t>(n));
      }
      buf.erase(0, head_end + 4 + length);
      // A 204 has no body, so the reply needs no length header. The write leaves out the array's
      // closing NUL, which would otherwise reach the client as the start of the next response.
      static constexpr char kReply[] = "HTTP/1.1 204 No Content\r\n\r\n";
      if (::write(c, kReply, sizeof kReply - 1) < 0) return (void)::close(c);
      ++count_;
      last_.store(Clock::now().time_since_epoch().count());
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> last_{0};
};

// Gives each company below 1,000 its own value, because the number appears in full in the
// three-digit groups: 7 becomes "07.007.007/0001-07" and 299 becomes "99.299.299/0001-08".
std::string cnpjOf(int company) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%03d.%03d/0001-%02d", company % 100, company, company,
                company % 97);
  return buf;
}

// Times one import from creating the writer to the end of Flush. IDs run from base to base +
// 29,999; the return value is computed before import is destroyed, so its destructor is not timed.
double importSeconds(halvorin::db::DB& db, int base) {
  const auto start = Clock::now();
  auto import = db.NewImport();
  for (int i = 0; i < kFilings; ++i) {
    halvorin::db::Filing f;
    f.ExternalID = std::to_string(base + i);
    // Company 7 gets filings 7, 307, 607 and so on up to 29,707, which makes 100 spread evenly
    // over the import.
    f.CNPJ = cnpjOf(i % kCompanies);
    f.Category = "Fato Relevante";
    f.Subject = "Assunto " + std::to_string(i);
    f.DeliveryDate = "2025-01-02";
    f.Protocol = std::to_string(base + i);
    f.Version = "1";
    f.DownloadURL = "https://example.org/d/" + std::to_string(i);
    (void)import->UpsertFiling(f);
  }
  (void)import->Flush();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for text that is not a number, which max raises to one run. Without an argument
  // there are three.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  halvorin::log::SetSink([](std::string_view) {});
  halvorin::api::SetWebhookPrivateAddressesAllowed(true);
  Receiver receiver;
  const std::string url = "http://127.0.0.1:" + std::to_string(receiver.Port()) + "/hook";
  const auto dir =
      std::filesystem::temp_directory_path() / ("webhook_bench_" + std::to_string(getpid()));
  std::printf("run  import_no_subs_s  import_with_subs_s  slowdown  deliveries  end_to_last_s\n");
  for (int run = 0; run < runs; ++run) {
    // Each run imports the same IDs again, so it needs empty databases for every filing to count
    // as new.
    std::filesystem::remove_all(dir);
    // Without subscriptions and without webhook threads.
    double plain = 0;
    {
      // The inner scope ends this database before the second one opens, so it does no work during
      // the other measurement.
      auto db = halvorin::db::DB::New((dir / "plain.db").string());
      if (!db.ok()) return 1;
      plain = importSeconds(**db, 0);
      (void)(*db)->Close();
    }
    auto opened = halvorin::db::DB::New((dir / "hooks.db").string());
    if (!opened.ok()) return 1;
    halvorin::db::DB& db = **opened;
    (void)db.CreateAPIKeyWithValue("bench-key", "B", "b@example.org", "platinum");
    halvorin::db::WebhookStore store(db);
    // The receiver counts across all runs, so a run's deliveries are the difference from this
    // value.
    const int64_t before = receiver.Count();
    // Keys of 25 subscriptions each (the per-key cap).
    for (int i = 0; i < kSubscriptions; ++i) {
      // With 25 per key, subscriptions 0 to 24 use key 1, 25 to 49 use key 2, and the last ones
      // use key 40. This relies on a new database numbering its keys from 1 in order of creation.
      const int64_t key_id = 1 + i / halvorin::db::kMaxWebhooksPerKey;
      if (i % halvorin::db::kMaxWebhooksPerKey == 0 && i > 0) {
        (void)db.CreateAPIKeyWithValue("bench-key-" + std::to_string(i), "B", "b@example.org",
                                       "platinum");
      }
      halvorin::db::WebhookFilter filter;
      // The second value matches no filing because cnpjOf always writes 0001 after the slash.
      filter.CNPJ = i < kMatching ? cnpjOf(7) : "99.999.999/9999-99";
      (void)store.CreateWebhook(key_id, url, {"filing.created"}, filter);
    }
    halvorin::webhook::WebhookService service(db, {});
    // Gives the service's threads time to start, so that their startup does not fall into the
    // timed import.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double with = importSeconds(db, 1'000'000);
    const auto import_end = Clock::now();
    // 100 matching subscriptions times 100 filings of company 7 makes 10,000 deliveries.
    const int64_t want = static_cast<int64_t>(kMatching) * (kFilings / kCompanies);
    // Bounds the wait, so missing deliveries show as a count below want instead of a hang.
    const auto deadline = import_end + std::chrono::seconds(120);
    while (receiver.Count() - before < want && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const int64_t got = receiver.Count() - before;
    // Comes out negative when the last delivery arrived before the import returned.
    const double to_last = std::chrono::duration<double>(receiver.Last() - import_end).count();
    // The service works on db, so it is stopped before db is closed.
    service.Stop();
    (void)db.Close();
    std::printf("%3d  %16.3f  %18.3f  %7.1f%%  %5lld/%lld  %13.3f\n", run + 1, plain, with,
                (with / plain - 1) * 100, static_cast<long long>(got), static_cast<long long>(want),
                to_last);
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
