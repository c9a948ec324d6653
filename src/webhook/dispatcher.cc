/*
 * Sends the outbox's deliveries from a single loop. Run has refresh read each subscription's head
 * and start those that are due, lets curl move all transfers along, turns completed ones into
 * outcomes through finish, and writes the outcomes in batches. A subscription is held back by
 * in_flight_ while its transfer runs and then by unrecorded_ until the batch write has been tried.
 * Other threads reach the loop only through the two atomic flags and curl's wakeup call.
 */
#include "webhook/dispatcher.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "api/webhook_rules.h"
#include "ingest/http_client.h"
#include "log/log.h"
#include "webhook/signature.h"

namespace halvorin::webhook {

namespace {

// Outcomes written in one transaction: at most this many, at most this late.
constexpr size_t kRecordBatch = 1024;
constexpr int64_t kRecordDelayMs = 25;

// Wall-clock time rather than a steady clock, because retry times go to the store and must keep
// their meaning across a restart.
int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The answer's body is not used: read and dropped.
size_t discardBody(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

}  // namespace

// With a first delay of 10 s, attempt 1 gives 10 s and attempt 4 gives 80 s. The clamp keeps the
// shift between 0 and 30, so an attempt below 1 counts as the first and a huge one cannot shift
// out of range.
std::chrono::milliseconds RetryDelay(std::chrono::milliseconds first, int64_t attempt) {
  const int64_t doublings = std::clamp<int64_t>(attempt - 1, 0, 30);
  return first * (int64_t{1} << doublings);
}

// One delivery in flight: its easy handle and what it sends.
struct Dispatcher::Transfer {
  // curl keeps a pointer to the body instead of copying it, so this copy must stay unchanged until
  // the transfer ends.
  db::WebhookDelivery delivery;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string refused;  // the address the connection was refused for, if any
  char error[CURL_ERROR_SIZE] = {};

  // The easy handle must be out of the multi handle by now. It is freed before the header list it
  // points to.
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
};

namespace {

// Every connection a delivery opens passes here, after the name was resolved:
// a private address is refused at this moment too, whatever the name resolved
// to when the subscription was made.
curl_socket_t openSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  auto* refused = static_cast<std::string*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  if (!api::WebhookPrivateAddressesAllowed() && !api::IsPublicAddress(&address->addr)) {
    *refused = api::AddressText(&address->addr);
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

Dispatcher::Dispatcher(db::DB& db, std::chrono::milliseconds retry_delay)
    : store_(db), retry_delay_(retry_delay) {
  curl_global_init(CURL_GLOBAL_DEFAULT);  // reference-counted; harmless when done already
  // Stays null on failure: Wake and Stop then skip the wakeup, and Run returns at once.
  multi_ = curl_multi_init();
  if (multi_ != nullptr) {
    curl_multi_setopt(static_cast<CURLM*>(multi_), CURLMOPT_MAX_TOTAL_CONNECTIONS,
                      static_cast<long>(kMaxInFlight));
  }
}

// Run must have ended before this. The easy handles leave the multi handle first, then the
// transfers free them, and the multi handle goes last, as libcurl requires.
Dispatcher::~Dispatcher() {
  auto* multi = static_cast<CURLM*>(multi_);
  for (auto& [id, t] : in_flight_) curl_multi_remove_handle(multi, t->easy);
  in_flight_.clear();
  if (multi != nullptr) curl_multi_cleanup(multi);
}

// The flag is set before the wakeup, so Run finds it when its poll returns. A wakeup sent while
// Run is not polling makes the next poll return at once, so it is not lost.
void Dispatcher::Wake() {
  wake_.store(true, std::memory_order_release);
  if (multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

// Only asks Run to end. The caller must still wait for Run's thread before destroying the
// dispatcher.
void Dispatcher::Stop() {
  stop_.store(true, std::memory_order_release);
  if (multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

// Sets up one POST and hands it to the multi handle. in_flight_ takes the transfer only once that
// has worked; on an early return the transfer frees itself and no outcome is recorded, so a later
// refresh can pick the delivery up again.
void Dispatcher::start(const db::WebhookDelivery& d) {
  auto t = std::make_unique<Transfer>();
  t->delivery = d;
  t->easy = curl_easy_init();
  if (t->easy == nullptr) return;
  const int64_t now_s = unixMillis() / 1000;
  const ingest::TransferLimits limits = ingest::CurrentTransferLimits();
  // Signed anew for each attempt, with the time of that attempt.
  const std::string signature = SignatureHeader(d.Secret, now_s, d.Body);
  // The bare "Expect:" removes the header curl may add by itself, which would make it wait for a
  // 100 Continue before sending the body.
  for (const std::string& h : {std::string("Content-Type: application/json"),
                               "X-Halvorin-Event: " + d.Type, "X-Halvorin-Delivery: " + d.EventID,
                               "X-Halvorin-Signature: " + signature, std::string("Expect:")}) {
    t->headers = curl_slist_append(t->headers, h.c_str());
  }
  CURL* h = t->easy;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(h, CURLOPT_URL, t->delivery.URL.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, t->delivery.Body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(t->delivery.Body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->headers);
  // Keeps curl from using signals for its timeouts, which would be unsuitable in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // a redirect is an answer outside 2xx
  curl_easy_setopt(h, CURLOPT_PROXY, "");           // straight to the receiver, never a proxy
  curl_easy_setopt(h, CURLOPT_USERAGENT, ingest::kUserAgent);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kDeliveryTimeout).count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kDeliveryTimeout).count()));
  if (limits.min_speed_bytes > 0 && limits.min_speed_time.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.min_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.min_speed_time.count()));
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discardBody);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t->refused);
  // Lets Run get from a finished handle back to its transfer. The pointer stays valid when
  // in_flight_ takes over the unique_ptr, since the object itself does not move.
  curl_easy_setopt(h, CURLOPT_PRIVATE, t.get());
  if (curl_multi_add_handle(static_cast<CURLM*>(multi_), h) != CURLM_OK) return;
  in_flight_[d.SubscriptionID] = std::move(t);
}

// Turns a completed transfer into the outcome to store. A status counts only if curl finished
// without error: a 200 whose body breaks off is recorded as an error, without a status code, and
// retried.
db::WebhookOutcome Dispatcher::finish(Transfer& t, int curl_code, int64_t now_ms) {
  const db::WebhookDelivery& d = t.delivery;
  db::WebhookOutcome o;
  o.DeliveryID = d.ID;
  o.SubscriptionID = d.SubscriptionID;
  o.Attempt = d.Attempts + 1;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (curl_code == CURLE_OK && status > 0) {
    o.StatusCode = status;
    o.Delivered = status >= 200 && status <= 299;
  } else if (!t.refused.empty()) {
    o.Error = "address not allowed: " + t.refused;
  } else {
    o.Error = t.error[0] != '\0' ? t.error : curl_easy_strerror(static_cast<CURLcode>(curl_code));
  }
  if (o.Delivered) return o;
  // Attempt 1 is not a retry, so the limit is passed at attempt 13: when attempt 12 fails, one
  // more is still scheduled.
  o.Failed = o.Attempt > kMaxRetries;
  o.NextAttemptMs = now_ms + RetryDelay(retry_delay_, o.Attempt).count();
  if (o.Failed) {
    log::Error("webhook delivery failed",
               {{"subscription", d.SubscriptionID},
                {"event", d.EventID},
                {"attempts", o.Attempt},
                {"error", o.StatusCode ? "status " + std::to_string(*o.StatusCode) : o.Error}});
  } else {
    log::Debug("webhook delivery will be retried",
               {{"subscription", d.SubscriptionID}, {"event", d.EventID}, {"attempt", o.Attempt}});
  }
  return o;
}

void Dispatcher::refresh(int64_t now_ms) {
  auto heads = store_.PendingHeads();
  next_due_ms_ = now_ms + 1000;  // and look again within a second in any case
  if (!heads.ok()) {
    log::Error("webhook outbox read failed", {{"error", heads.error()}});
    return;
  }
  for (const auto& d : *heads) {
    // The store still shows the delivery just sent as this subscription's head, so starting it
    // here would send it twice.
    if (in_flight_.contains(d.SubscriptionID) || unrecorded_.contains(d.SubscriptionID)) continue;
    if (d.NextAttemptMs > now_ms) {
      // Brings the next look forward, never back: at 5000, a head due at 5400 sets 5400, while one
      // due at 9000 leaves 6000.
      next_due_ms_ = std::min(next_due_ms_, d.NextAttemptMs);
      continue;
    }
    if (in_flight_.size() >= kMaxInFlight) break;  // the next completion looks again
    start(d);
  }
}

void Dispatcher::Run() {
  auto* multi = static_cast<CURLM*>(multi_);
  if (multi == nullptr) {
    log::Error("webhook dispatcher not started", {{"error", "curl multi init failed"}});
    return;
  }
  std::vector<db::WebhookOutcome> outcomes;
  int64_t first_outcome_ms = 0;
  while (!stop_.load(std::memory_order_acquire)) {
    int64_t now = unixMillis();
    // The exchange clears the flag before the outbox is read, so a Wake that arrives during
    // refresh causes another read.
    if (wake_.exchange(false, std::memory_order_acq_rel) || now >= next_due_ms_) refresh(now);

    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    now = unixMillis();
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      // Copied out first, because removing the handle invalidates msg.
      const int code = msg->data.result;
      curl_multi_remove_handle(multi, msg->easy_handle);
      if (t == nullptr) continue;
      if (outcomes.empty()) first_outcome_ms = now;
      outcomes.push_back(finish(*t, code, now));
      // The subscription passes from in_flight_ to unrecorded_, so refresh goes on skipping it.
      // The erase frees *t and therefore comes last.
      unrecorded_.insert(t->delivery.SubscriptionID);
      in_flight_.erase(t->delivery.SubscriptionID);
    }
    // Outcomes are written together, at most kRecordDelay after the first,
    // so that a busy dispatcher takes the store's writer a few times a second
    // rather than once per answer (imports share that writer).
    if (!outcomes.empty() &&
        (outcomes.size() >= kRecordBatch || now - first_outcome_ms >= kRecordDelayMs)) {
      // Unrecorded outcomes leave their deliveries pending: they are sent again.
      auto recorded = store_.RecordOutcomes(outcomes);
      if (!recorded.ok()) {
        log::Error("webhook outcomes not recorded",
                   {{"error", recorded.error()}, {"count", outcomes.size()}});
      }
      outcomes.clear();
      unrecorded_.clear();
      if (recorded.ok()) {
        wake_.store(true, std::memory_order_release);  // the next heads are due now
        continue;
      }
      // After a failed write the outbox is left alone for a second, unless Wake comes sooner.
      next_due_ms_ = now + 1000;
    }
    int64_t wait = std::clamp<int64_t>(next_due_ms_ - unixMillis(), 0, 1000);
    // An open batch shortens the sleep to its own deadline: with the first outcome at 1000 and now
    // at 1010, at most 15 ms remain. Socket activity or a wakeup ends the poll earlier.
    if (!outcomes.empty()) wait = std::min(wait, first_outcome_ms + kRecordDelayMs - now);
    wait = std::max<int64_t>(wait, 0);
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
  }
  // Answers already received are kept (the store is still open at Stop).
  if (!outcomes.empty()) (void)store_.RecordOutcomes(outcomes);
}

}  // namespace halvorin::webhook
