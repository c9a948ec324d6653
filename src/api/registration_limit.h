// RegistrationLimiter: how many free keys one address may register per hour.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace halvorin::api {

// Registrations per address per hour when REGISTER_RATE_LIMIT is unset.
inline constexpr int64_t kDefaultRegisterRateLimit = 5;

// REGISTER_RATE_LIMIT as a count: a base-10 integer of 0 or more (0 turns the
// limit off); other text gives the default, with a WARN line.
int64_t RegisterRateLimitFromSetting(std::string_view text);

// RegistrationLimiter keeps, per address, the times of its registrations of
// the last hour and admits a new one while there are fewer than the limit
// (a sliding window). Safe to share between threads.
class RegistrationLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{3600};

  // `per_hour` 0 admits every registration.
  explicit RegistrationLimiter(int64_t per_hour) : limit_(per_hour) {}

  struct Decision {
    bool admitted = false;
    int64_t limit = 0;      // the hourly limit
    int64_t remaining = 0;  // registrations still open to the address in the window
    // Until the address's oldest registration leaves the window (whole
    // seconds, rounded up; at least 1): when the next one is admitted again.
    int64_t reset_after = 0;
  };

  // Takes one registration of `address` at `now` when the window has room.
  Decision Acquire(std::string_view address, Clock::time_point now);
  // Gives back the registration taken at `taken` (the key could not be made).
  void Release(std::string_view address, Clock::time_point taken);
  int64_t Limit() const { return limit_; }

 private:
  // Drops the registrations that left the window; guarded by mu_.
  void expire(std::deque<Clock::time_point>& times, Clock::time_point now);

  const int64_t limit_;
  std::mutex mu_;
  // Registration times per address, oldest first; guarded by mu_.
  std::unordered_map<std::string, std::deque<Clock::time_point>> times_;
  Clock::time_point last_sweep_{};  // guarded by mu_
};

}  // namespace halvorin::api
