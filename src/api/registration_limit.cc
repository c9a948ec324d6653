// The per-address registration window.
#include "api/registration_limit.h"

#include <algorithm>

#include "base/parse.h"
#include "log/log.h"

namespace halvorin::api {

// Caps how many registrations an address makes in a sliding hour, with the cap read from a
// setting's text. Acquire drops the address's expired times, then records the new one if fewer
// than the limit remain; Release takes one back by its exact time. Both work on one map under one
// mutex, and a limit of 0 bypasses the map.
int64_t RegisterRateLimitFromSetting(std::string_view text) {
  auto parsed = ParseSignedInt(text);
  if (parsed && *parsed >= 0) return *parsed;
  log::Warn("invalid REGISTER_RATE_LIMIT, using the default",
            {{"value", text}, {"default", kDefaultRegisterRateLimit}});
  return kDefaultRegisterRateLimit;
}

void RegistrationLimiter::expire(std::deque<Clock::time_point>& times, Clock::time_point now) {
  while (!times.empty() && now - times.front() >= kWindow) times.pop_front();
}

RegistrationLimiter::Decision RegistrationLimiter::Acquire(std::string_view address,
                                                           Clock::time_point now) {
  Decision d;
  d.limit = limit_;
  if (limit_ == 0) {
    d.admitted = true;
    return d;
  }
  std::lock_guard<std::mutex> held(mu_);
  // Now and then every address whose window is empty is forgotten, so the
  // map holds only the addresses of the last hour.
  if (now - last_sweep_ >= kWindow) {
    std::erase_if(times_, [&](const auto& entry) {
      return entry.second.empty() || now - entry.second.back() >= kWindow;
    });
    last_sweep_ = now;
  }
  auto& times = times_[std::string(address)];
  expire(times, now);
  d.admitted = static_cast<int64_t>(times.size()) < limit_;
  if (d.admitted) times.push_back(now);
  d.remaining = limit_ - static_cast<int64_t>(times.size());
  // front() exists here: either `now` was just pushed, or the deque already held a positive
  // limit's worth. With a limit of 5 used up and the oldest time 3000 s old, remaining is 0 and
  // reset_after is 600.
  const auto left = kWindow - (now - times.front());
  d.reset_after = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(left).count());
  return d;
}

void RegistrationLimiter::Release(std::string_view address, Clock::time_point taken) {
  if (limit_ == 0) return;
  std::lock_guard<std::mutex> held(mu_);
  auto it = times_.find(std::string(address));
  if (it == times_.end()) return;
  auto& times = it->second;
  // Matched by equality, newest first, so `taken` must be the very `now` given to Acquire; an
  // expired time finds nothing.
  if (auto at = std::find(times.rbegin(), times.rend(), taken); at != times.rend()) {
    times.erase(std::next(at).base());
  }
}

}  // namespace halvorin::api
