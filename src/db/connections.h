// Connections of one store (private to src/db): one writer and a pool of
// read-only readers, each with its own lock and statement cache, lent out for
// the length of one store call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/statement.h"

namespace halvorin::db {

// ConnectionLock serialises use of one connection. Statements take a few
// microseconds, less than putting a thread to sleep and waking it again, so a
// waiter spins briefly before it blocks.
class ConnectionLock {
 public:
  void lock();
  bool try_lock() { return mu_.try_lock(); }
  template <typename Clock, typename Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& until) {
    return mu_.try_lock_until(until);
  }
  void unlock() { mu_.unlock(); }

 private:
  std::timed_mutex mu_;
};

class Connections;

// One connection and the lock that guards it (and its statement cache).
struct ConnectionSlot {
  using Clock = std::chrono::steady_clock;
  ConnectionLock mu;
  Connection conn;  // guarded by mu; its handle is null once closed
  // The writer's wait for a write lock held elsewhere (guarded by mu): its
  // busy handler waits until `busy_until` when set, else kBusyWait from the
  // first refusal, and never once the store is closing.
  Clock::time_point busy_until{};
  Clock::time_point busy_since{};
  const Connections* pool = nullptr;
};

// Lease holds one connection for one store call. Statements prepared on it
// must be gone before the lease is. When the store has been closed, the
// connection's handle is null and everything run on it fails with
// "sql: database is closed": a lease never sees a closed handle.
class Lease {
 public:
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_; }

 private:
  friend class Connections;
  Lease(ConnectionSlot& slot, std::unique_lock<ConnectionLock> held, Connections* pool)
      : held_(std::move(held)), conn_(&slot.conn), pool_(pool) {}

  std::unique_lock<ConnectionLock> held_;
  Connection* conn_;
  Connections* pool_;  // set for readers: a returned reader may be awaited
};

// Connections owns the writer and the readers of one database file. The
// writer serves every write (and the schema); readers are opened read-only and
// serve everything that only reads, so a read never waits for a write
// transaction (WAL lets readers go on while the writer commits, and while
// another process holds the write lock). Safe to share between threads.
class Connections {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a write outside RunWrite waits for a write lock held elsewhere.
  static constexpr std::chrono::milliseconds kBusyWait{5000};

  // Opens the writer on `path` (WAL, 5000 ms busy wait, extended codes),
  // runs `schema` on it, then opens `readers` read-only connections with the
  // same settings. Errors: "run schema: ..." (writer), "open db: ..." (readers).
  static Result<std::unique_ptr<Connections>> Open(const std::string& path, size_t readers,
                                                   std::string_view schema);
  ~Connections();

  // The writer: every write of the store queues here, and only here.
  Lease Writer();
  // The writer when it is free at once, else none (never waits).
  std::optional<Lease> TryWriter();
  // The writer once it is free, waiting at most until `until`; else none.
  std::optional<Lease> WriterUntil(Clock::time_point until);

  // The one way a transaction is written: runs `body` inside BEGIN IMMEDIATE
  // ... COMMIT on `writer` (a lease of Writer), waiting for a write lock held
  // elsewhere at most until `until` (and never once the store is closing).
  // Errors: IsStoreLocked when the lock could not be had (nothing written;
  // the caller may try the same write again later), the body's own error, or
  // the commit's; every failure is rolled back. When the rollback itself fails
  // the writer is closed and opened anew, so it is never left inside a
  // transaction that later writes would join.
  Result<> RunWrite(Lease& writer, Clock::time_point until,
                    const std::function<Result<>(Connection&)>& body);
  // A reader, preferring the one this thread used last; when every reader is
  // busy, waits for the first one returned (never for the writer).
  Lease Reader();

  // Set once Close has started: bulk imports stop at their next batch.
  bool Closing() const { return closing_.load(std::memory_order_acquire); }

  // Closes the readers, then the writer (the last connection, so SQLite
  // checkpoints the WAL into the file and removes it). Each connection is
  // closed under its lock, after the lease that holds it has ended. Later
  // leases get closed connections. Idempotent.
  Result<> Close();

 private:
  friend class Lease;
  Connections() = default;
  // The first free reader from `at` on, taken (`at` tells which), or none.
  std::optional<Lease> tryReader(size_t& at);
  // Called by a reader lease once it has returned its reader.
  void returned();
  // Closes the writer (rolling back what it holds) and opens it again.
  Result<> reopenWriter();

  std::string path_;
  ConnectionSlot writer_;
  std::vector<std::unique_ptr<ConnectionSlot>> readers_;
  std::atomic<bool> closing_{false};
  // Threads waiting for any reader to come back.
  std::atomic<int> waiting_{0};
  std::mutex wait_mu_;
  std::condition_variable reader_back_;
};

}  // namespace halvorin::db
