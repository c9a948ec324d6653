// The shared token buckets: one Lua script per exchange with Redis, leases
// held per caller, and the thread that gives idle leases back.
#include "api/redis_buckets.h"

#include <hiredis/hiredis.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <random>
#include <utility>
#include <vector>

#include "log/log.h"

namespace halvorin::api {

namespace {

using std::chrono::steady_clock;

// Refills the bucket (rate/60 per second, capped at the rate less what the
// other nodes hold and what this one keeps), adds back what it gives, takes
// up to `want` whole tokens and records what this node now holds. A node not
// heard of for 5 s holds nothing. Answers {taken, tokens left}.
// KEYS[1] bucket; ARGV rate, node, want, keep, give.
constexpr const char* kExchangeScript = R"(
local rate = tonumber(ARGV[1])
local node = 'n:' .. ARGV[2]
local want = tonumber(ARGV[3])
local keep = tonumber(ARGV[4])
local give = tonumber(ARGV[5])
local t = redis.call('TIME')
local now = tonumber(t[1]) + tonumber(t[2]) / 1000000
local h = redis.call('HGETALL', KEYS[1])
local tokens = nil
local ts = now
local others = 0
for i = 1, #h, 2 do
  local f = h[i]
  if f == 'tokens' then
    tokens = tonumber(h[i + 1])
  elseif f == 'ts' then
    ts = tonumber(h[i + 1])
  elseif string.sub(f, 1, 2) == 'n:' and f ~= node then
    local held, at = string.match(h[i + 1], '^(%S+) (%S+)$')
    if held and now - tonumber(at) <= 5 then
      others = others + tonumber(held)
    else
      redis.call('HDEL', KEYS[1], f)
    end
  end
end
local cap = rate - others - keep
if tokens == nil then tokens = cap end
local elapsed = now - ts
if elapsed < 0 then elapsed = 0 end
tokens = tokens + elapsed * rate / 60 + give
if tokens > cap then tokens = cap end
local got = 0
if want > 0 and tokens >= 1 then got = math.min(want, math.floor(tokens)) end
tokens = tokens - got
redis.call('HSET', KEYS[1], 'tokens', string.format('%.6f', tokens), 'ts',
           string.format('%.6f', now), node, string.format('%d %.6f', keep + got, now))
redis.call('EXPIRE', KEYS[1], 660)
return {got, string.format('%.6f', tokens)}
)";

constexpr std::string_view kKeyPrefix = "halvorin:bucket:";
constexpr std::chrono::milliseconds kReturnInterval{250};

timeval toTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// The name is a field in each bucket's hash, and the script skips the node's own field when it
// sums what the others hold. Two processes with one name would overwrite each other's holdings;
// the random part keeps apart containers with equal host names and pids. The zeroed buffer and the
// size less one keep the host name terminated even when it is cut short.
std::string nodeName() {
  char host[128] = {};
  gethostname(host, sizeof host - 1);
  std::random_device random;
  return std::string(host) + "-" + std::to_string(getpid()) + "-" + std::to_string(random());
}

int64_t truncated(double tokens) { return tokens <= 0 ? 0 : static_cast<int64_t>(tokens); }

}  // namespace

std::optional<RedisBucketStore::Options> RedisBucketStore::ParseURL(std::string_view url) {
  constexpr std::string_view kScheme = "redis://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  Options o;
  // The last '@' ends the credentials, so a password may contain one: after the scheme,
  // u:a@b@cache:6380/2 gives password "a@b", host cache, port 6380 and db 2. Text before the first
  // colon is dropped as a user name; without a colon the whole part is the password. Nothing is
  // percent-decoded.
  if (auto at = url.rfind('@'); at != std::string_view::npos) {
    std::string_view auth = url.substr(0, at);
    if (auto colon = auth.find(':'); colon != std::string_view::npos) auth.remove_prefix(colon + 1);
    o.password = std::string(auth);
    url.remove_prefix(at + 1);
  }
  std::string_view hostport = url.substr(0, url.find('/'));
  if (auto slash = url.find('/'); slash != std::string_view::npos) {
    std::string_view db = url.substr(slash + 1);
    if (!db.empty()) {
      auto [end, ec] = std::from_chars(db.data(), db.data() + db.size(), o.db);
      if (ec != std::errc() || end != db.data() + db.size() || o.db < 0) return std::nullopt;
    }
  }
  if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = hostport.substr(colon + 1);
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), o.port);
    if (ec != std::errc() || end != port.data() + port.size() || o.port <= 0 || o.port > 65535) {
      return std::nullopt;
    }
    hostport = hostport.substr(0, colon);
  }
  if (!hostport.empty()) o.host = std::string(hostport);
  return o;
}

RedisBucketStore::RedisBucketStore(Options options)
    : options_(std::move(options)), node_(nodeName()) {
  {
    std::lock_guard<std::mutex> held(redis_mu_);
    if (!connectLocked()) shared_ = false;
  }
  // Started last, when the first connection attempt is over and the members the loop uses are
  // built. A failed connection does not fail construction: noteDown has set the retry time, and
  // charges are limited on this node until Redis answers.
  returner_ = std::thread([this] { returnLoop(); });
}

RedisBucketStore::~RedisBucketStore() {
  {
    std::lock_guard<std::mutex> held(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // The join comes before redisFree because returnLoop uses redis_. redis_mu_ is taken after the
  // join, since the loop may need that mutex to finish its round.
  if (returner_.joinable()) returner_.join();
  std::lock_guard<std::mutex> held(redis_mu_);
  if (redis_ != nullptr) redisFree(redis_);
}

void RedisBucketStore::noteDown(const std::string& error) {
  // Caller holds redis_mu_.
  if (redis_ != nullptr) redisFree(redis_);
  redis_ = nullptr;
  // Charge does not try to connect again before this moment, so an unreachable server does not
  // cost each request a connection timeout.
  next_try_ = steady_clock::now() + options_.retry;
  shared_ = false;
  if (!warned_) {
    log::Warn("token buckets unreachable, limiting on this node alone",
              {{"error", error}, {"nodes", options_.nodes}});
    warned_ = true;
  }
}

bool RedisBucketStore::connectLocked() {
  if (redis_ != nullptr) return true;
  redisContext* c =
      redisConnectWithTimeout(options_.host.c_str(), options_.port, toTimeval(options_.timeout));
  if (c == nullptr || c->err != 0) {
    const std::string error = c != nullptr ? c->errstr : "cannot allocate a connection";
    if (c != nullptr) redisFree(c);
    noteDown(error);
    return false;
  }
  // The connect timeout does not cover commands. Without this one a silent server could hold the
  // caller, and with it redis_mu_, indefinitely.
  redisSetTimeout(c, toTimeval(options_.timeout));
  redis_ = c;
  auto command = [&](std::vector<std::string> args) -> std::string {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(redis_, static_cast<int>(argv.size()), argv.data(), lens.data()));
    std::string error;
    if (r == nullptr) {
      error = redis_->errstr;
    } else if (r->type == REDIS_REPLY_ERROR) {
      error = std::string(r->str, r->len);
    }
    if (r != nullptr) freeReplyObject(r);
    return error;
  };
  std::string error;
  if (!options_.password.empty()) error = command({"AUTH", options_.password});
  if (error.empty() && options_.db != 0) error = command({"SELECT", std::to_string(options_.db)});
  if (!error.empty()) {
    noteDown(error);
    return false;
  }
  if (!shared_.load() && warned_) log::Info("token buckets reachable again, sharing them");
  // Arms the warning for the next outage. Because the line above tests it first, the very first
  // connection is silent and a recovery is logged only after a warning.
  warned_ = false;
  shared_ = true;
  return true;
}

std::optional<RedisBucketStore::Taken> RedisBucketStore::exchange(const std::string& key,
                                                                  int64_t rate, int64_t keep,
                                                                  int64_t give, int64_t want) {
  // Caller holds redis_mu_.
  if (redis_ == nullptr) return std::nullopt;
  const std::string bucket = std::string(kKeyPrefix) + key;
  // The order is fixed by the script: after the key count of 1 comes KEYS[1], then ARGV[1] to
  // ARGV[5] as rate, node, want, keep and give, which is not the order of this method's
  // parameters.
  const std::string args[] = {"EVAL",
                              kExchangeScript,
                              "1",
                              bucket,
                              std::to_string(rate),
                              node_,
                              std::to_string(want),
                              std::to_string(keep),
                              std::to_string(give)};
  const char* argv[std::size(args)];
  size_t lens[std::size(args)];
  for (size_t i = 0; i < std::size(args); ++i) {
    argv[i] = args[i].data();
    lens[i] = args[i].size();
  }
  auto send = [&] {
    return static_cast<redisReply*>(
        redisCommandArgv(redis_, static_cast<int>(std::size(args)), argv, lens));
  };
  auto* r = send();
  if (r == nullptr) {
    // The connection broke (Redis restarted, say): a new one, tried once at once.
    const std::string error = redis_->errstr;
    redisFree(redis_);
    // Must be cleared first: connectLocked returns true at once while redis_ is set, and the freed
    // context would stay in use.
    redis_ = nullptr;
    if (!connectLocked()) return std::nullopt;
    r = send();
    if (r == nullptr) {
      noteDown(redis_ != nullptr ? redis_->errstr : error);
      return std::nullopt;
    }
  }
  std::optional<Taken> taken;
  // The token count comes as a string because Redis cuts Lua numbers in replies to integers, which
  // would lose the fraction that Charge needs for its wait.
  if (r->type == REDIS_REPLY_ARRAY && r->elements == 2 &&
      r->element[0]->type == REDIS_REPLY_INTEGER && r->element[1]->type == REDIS_REPLY_STRING) {
    taken = Taken{r->element[0]->integer, std::strtod(r->element[1]->str, nullptr)};
  } else {
    const std::string error = r->type == REDIS_REPLY_ERROR ? std::string(r->str, r->len)
                                                           : std::string("unexpected reply");
    freeReplyObject(r);
    noteDown(error);
    return std::nullopt;
  }
  freeReplyObject(r);
  return taken;
}

// A rate of 6000 on 2 nodes gives 6000 / 240 = 25. A rate of 60 on one node gives 0, raised to 1
// so that an exchange asks for something; 12000 on one node gives 100, cut to 64.
int64_t RedisBucketStore::leaseSize(int64_t rate) const {
  // About half a second of this node's share of the rate, 1 to 64 tokens.
  return std::clamp<int64_t>(rate / (120 * std::max<int64_t>(options_.nodes, 1)), 1, 64);
}

// Goes from cheap to dear: spend a leased token or repeat a known refusal under mu_, then exchange
// with Redis under redis_mu_, then limit alone if that fails. Where both mutexes are held,
// redis_mu_ is taken first, here and in returnLoop; mixing the order could deadlock. mu_ is not
// held across a round trip, so callers with tokens in their lease do not wait for Redis.
BucketDecision RedisBucketStore::Charge(std::string bucket_key, int64_t rate_limit,
                                        steady_clock::time_point now) {
  if (rate_limit <= 0) return BucketDecision{false, 0};
  auto alone = [&] {
    const int64_t share = std::max<int64_t>(rate_limit / std::max<int64_t>(options_.nodes, 1), 1);
    return alone_.Charge(std::move(bucket_key), share, now);
  };
  {
    std::lock_guard<std::mutex> held(mu_);
    if (shared_.load()) {
      Lease& l = leases_[bucket_key];
      l.used = now;
      l.rate = rate_limit;
      if (l.tokens > 0) {
        --l.tokens;
        // What Redis had left at the last exchange plus what the lease still holds: 12.7 and 3
        // report 15. Other nodes may have drawn since, so this is an estimate.
        return BucketDecision{true, truncated(l.remote) + l.tokens};
      }
      if (now < l.refused_until) return BucketDecision{false, 0};
    }
  }

  std::unique_lock<std::mutex> talking(redis_mu_, std::defer_lock);
  if (shared_.load()) {
    // shared_ may turn false during this wait; exchange then finds redis_ null and the charge
    // falls back to alone.
    talking.lock();
  } else {
    // Out of reach: one request at a time tries again, once per retry.
    if (!talking.try_lock() || steady_clock::now() < next_try_ || !connectLocked()) {
      // The order of the tests above matters: next_try_ is guarded by redis_mu_, so it is read
      // only once try_lock has succeeded.
      return alone();
    }
  }
  int64_t keep = 0;
  {
    std::lock_guard<std::mutex> held(mu_);
    Lease& l = leases_[bucket_key];
    // Another thread may have filled the lease while this one waited.
    if (l.tokens > 0) {
      --l.tokens;
      return BucketDecision{true, truncated(l.remote) + l.tokens};
    }
    keep = l.tokens;
  }
  auto taken = exchange(bucket_key, rate_limit, keep, 0, leaseSize(rate_limit));
  if (!taken) return alone();
  std::lock_guard<std::mutex> held(mu_);
  Lease& l = leases_[bucket_key];
  l.remote = taken->remote;
  l.used = now;
  l.rate = rate_limit;
  if (taken->got == 0) {
    // The next whole token is due when the fraction left reaches one.
    const double wait_s =
        (1.0 - std::max(taken->remote, 0.0)) * 60.0 / static_cast<double>(rate_limit);
    // At 120 per minute with 0.25 tokens left, 0.75 × 60 / 120 gives 0.375 s, during which charges
    // on this key are refused without a round trip.
    l.refused_until = now + std::chrono::duration_cast<steady_clock::duration>(
                                std::chrono::duration<double>(std::max(wait_s, 0.0)));
    return BucketDecision{false, 0};
  }
  // One of the tokens pays for this request: 25 taken add 24 to the lease.
  l.tokens += taken->got - 1;
  return BucketDecision{true, truncated(l.remote) + l.tokens};
}

void RedisBucketStore::returnLoop() {
  std::unique_lock<std::mutex> stop(stop_mu_);
  while (!stop_cv_.wait_for(stop, kReturnInterval, [this] { return stopping_; })) {
    // Released for the round trips so that the destructor can set stopping_ meanwhile. wait_for
    // checks the flag before it waits, so a notify that comes during this work is not lost.
    stop.unlock();
    std::lock_guard<std::mutex> talking(redis_mu_);
    if (shared_.load() && redis_ != nullptr) {
      const auto now = steady_clock::now();
      std::vector<std::pair<std::string, Lease>> idle;
      {
        std::lock_guard<std::mutex> held(mu_);
        for (auto& [key, l] : leases_) {
          if (l.tokens > 0 && now - l.used >= options_.lease_idle) {
            // Copied and zeroed in one hold of mu_, so no charge can spend a token that is on its
            // way back. A charge on the same key in the meantime finds the lease empty and waits
            // for redis_mu_.
            idle.emplace_back(key, l);
            l.tokens = 0;
          }
        }
      }
      for (const auto& [key, l] : idle) {
        // A failure drops the rest of the list: those leases are already zero here, so their
        // tokens are given up rather than spent twice.
        if (!exchange(key, l.rate, 0, l.tokens, 0)) break;
      }
    }
    stop.lock();
  }
}

void RedisBucketStore::Sweep(steady_clock::time_point now, std::chrono::seconds idle) {
  alone_.Sweep(now, idle);
  std::lock_guard<std::mutex> held(mu_);
  std::erase_if(leases_, [now, idle](const auto& entry) {
    // A lease with tokens stays, however old, because Redis may still count them as held;
    // returnLoop has to empty it first.
    return entry.second.tokens == 0 && now - entry.second.used > idle;
  });
}

std::optional<TokenBucket> RedisBucketStore::Bucket(std::string_view bucket_key) const {
  std::lock_guard<std::mutex> held(mu_);
  auto it = leases_.find(std::string(bucket_key));
  if (it == leases_.end()) return alone_.Bucket(bucket_key);
  // These are this node's unspent tokens, without those left in Redis.
  return TokenBucket{static_cast<double>(it->second.tokens), it->second.used};
}

size_t RedisBucketStore::Count() const {
  size_t alone = alone_.Count();
  std::lock_guard<std::mutex> held(mu_);
  return leases_.size() + alone;
}

}  // namespace halvorin::api
