// PgKeyStore: API keys and usage in a PostgreSQL database shared by nodes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/key_store.h"

struct pg_conn;

namespace halvorin::db {

// PgKeyStore keeps api_keys, usage_log and usage_daily in a PostgreSQL
// database (the tables are created on the first connection, with the SQLite
// schema's columns and constraints), so keys registered on one node are
// accepted by every node and usage written by each adds up.
//
// Keys a node has seen are kept in memory and read again together every
// `refresh` (a key deactivated or removed in the database is refused within
// that time); a key not kept is read from the database on its first request.
// While the database cannot be reached, kept keys keep working, look-ups of
// other keys and registrations fail with IsStoreLocked (the callers answer
// 503), and WriteUsage fails the same way, so the usage recorder keeps its
// rows (bounded) and writes them once the database is back. A node tries to
// reach a database it lost at most once per `retry`; between tries, requests
// are refused at once instead of waiting for a connection. A statement that
// gets no answer fails within 5 s.
class PgKeyStore final : public KeyStore, public UsageSink {
 public:
  struct Options {
    std::chrono::milliseconds refresh{500};
    std::chrono::milliseconds retry{1000};
    int connect_timeout_s = 2;
  };

  // Starts the refresher; the database may be unreachable yet.
  static std::shared_ptr<PgKeyStore> Open(std::string url);
  static std::shared_ptr<PgKeyStore> Open(std::string url, Options options);
  ~PgKeyStore() override;
  PgKeyStore(const PgKeyStore&) = delete;
  PgKeyStore& operator=(const PgKeyStore&) = delete;

  Result<APIKey> CreateAPIKey(std::string_view name, std::string_view email, std::string_view plan,
                              std::chrono::milliseconds wait) override;
  Result<APIKey> CreateAPIKeyWithValue(std::string_view key, std::string_view name,
                                       std::string_view email, std::string_view plan,
                                       std::chrono::milliseconds wait) override;
  Result<APIKey> GetAPIKey(std::string_view key) override;
  Result<UsageStats> GetUsageStats(int64_t key_id, std::string_view from,
                                   std::string_view to) override;
  Result<> WriteUsage(std::span<const UsageEvent> rows,
                      std::span<const UsageCount> counts) override;

  // Reads every kept key again now (the refresher calls it).
  void RefreshKept();

 private:
  class Conn;  // a leased connection, returned to the pool when done
  PgKeyStore(std::string url, Options options);
  Result<Conn> lease();
  void giveBack(pg_conn* conn, bool healthy);
  Result<APIKey> insertKey(std::string_view key, std::string_view name, std::string_view email,
                           std::string_view plan, bool ignore_existing);
  void refreshLoop();
  void noteReachable(bool reachable, const std::string& error);

  const std::string url_;
  const Options options_;

  std::mutex pool_mu_;
  std::vector<pg_conn*> idle_;                        // guarded by pool_mu_
  bool schema_ready_ = false;                         // guarded by pool_mu_
  std::chrono::steady_clock::time_point next_try_{};  // guarded by pool_mu_
  std::string last_error_;                            // guarded by pool_mu_
  bool down_ = false;                                 // guarded by pool_mu_: WARN once

  mutable std::shared_mutex kept_mu_;
  std::unordered_map<std::string, APIKey> kept_;  // digest -> key, guarded by kept_mu_

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mu_
  std::thread refresher_;
};

}  // namespace halvorin::db
