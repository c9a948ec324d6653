// KeyStore and UsageSink: where API keys and their usage live. The SQLite
// file holds them by default; a shared database may hold them instead (see
// DB::UseKeyStore). Callers above the store reach them through DB::Keys() and
// DB::Usage() and never learn which one is in use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/result.h"
#include "db/records.h"

namespace halvorin::db {

// API keys: registration, look-up and the usage statistics of a key. Every
// method may be called from any thread. Errors keep the store's meanings:
// IsNoRows for a key that is not there (or not active, or expired),
// IsStoreLocked for a store that cannot be reached or written now (try again).
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // A new random key (UUID v4 text); only its SHA-256 digest is stored.
  virtual Result<APIKey> CreateAPIKey(std::string_view name, std::string_view email,
                                      std::string_view plan, std::chrono::milliseconds wait) = 0;
  // Stores `key`'s digest unless already there (then nothing changes, no error).
  virtual Result<APIKey> CreateAPIKeyWithValue(std::string_view key, std::string_view name,
                                               std::string_view email, std::string_view plan,
                                               std::chrono::milliseconds wait) = 0;
  // The active, unexpired key whose digest matches.
  virtual Result<APIKey> GetAPIKey(std::string_view key) = 0;
  // The same record shared: the one the store keeps, without a copy, where it
  // keeps one (the request path reads it on every keyed request).
  virtual Result<std::shared_ptr<const APIKey>> SharedAPIKey(std::string_view key) {
    auto found = GetAPIKey(key);
    if (!found.ok()) return found.error();
    return std::make_shared<const APIKey>(std::move(*found));
  }
  // Never fails: a failing query leaves its part 0 or empty.
  virtual Result<UsageStats> GetUsageStats(int64_t key_id, std::string_view from,
                                           std::string_view to) = 0;
};

// Where the usage recorder writes: `rows` into usage_log and `counts` added to
// the key and day counters, all or nothing. IsStoreLocked: nothing written,
// try again later; IsRowRefused: a row was refused, the caller may look for it
// by writing smaller parts.
class UsageSink {
 public:
  virtual ~UsageSink() = default;
  virtual Result<> WriteUsage(std::span<const UsageEvent> rows,
                              std::span<const UsageCount> counts) = 0;
};

}  // namespace halvorin::db
