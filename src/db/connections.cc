// Connections: opening, lending and closing the writer and the readers.
#include "db/connections.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "log/log.h"

namespace halvorin::db {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBusyTimeoutMs = 5000;  // readers
// The writer's pauses between looks at a write lock held elsewhere: short at
// first, growing to the longest.
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{25};

// The writer's busy handler: SQLite's own timeout cannot be cut short, this
// one stops at the slot's deadline and as soon as the store closes.
int onWriterBusy(void* arg, int count) {
  auto* slot = static_cast<ConnectionSlot*>(arg);
  if (slot->pool != nullptr && slot->pool->Closing()) return 0;
  const Clock::time_point now = Clock::now();
  if (count == 0) slot->busy_since = now;
  const Clock::time_point until = slot->busy_until != Clock::time_point{}
                                      ? slot->busy_until
                                      : slot->busy_since + Connections::kBusyWait;
  if (now >= until) return 0;
  auto pause = std::min<Clock::duration>(kFirstPause * (1 << std::min(count, 5)), kLongestPause);
  std::this_thread::sleep_for(std::min<Clock::duration>(pause, until - now));
  return 1;
}

// Opens one connection with the store's settings. No library mutex: every use
// of a connection holds its slot's lock. A writer's slot gets the writer's
// busy handler; readers wait out SQLite's busy timeout.
Result<sqlite3*> openConnection(const std::string& path, int flags,
                                ConnectionSlot* writer = nullptr) {
  sqlite3* conn = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &conn, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // Extended codes are not on yet: ask the handle for the precise one.
    Error err = SQLiteError(conn, conn != nullptr ? sqlite3_extended_errcode(conn) : rc);
    sqlite3_close(conn);
    return err;
  }
  sqlite3_extended_result_codes(conn, 1);
  if (writer != nullptr) {
    sqlite3_busy_handler(conn, onWriterBusy, writer);
  } else {
    sqlite3_busy_timeout(conn, kBusyTimeoutMs);
  }
  return conn;
}

// Closes a connection whose statements are all finalised.
Result<> closeConnection(Connection& conn) {
  if (conn.handle == nullptr) return Ok();
  sqlite3* handle = conn.handle;
  conn.cache.Clear();  // kept statements would keep the handle open
  conn.handle = nullptr;
  int rc = sqlite3_close(handle);
  if (rc != SQLITE_OK) {
    Error err = SQLiteError(handle, rc);
    sqlite3_close_v2(handle);  // frees the handle once its last statement is gone
    return err;
  }
  return Ok();
}

}  // namespace

void ConnectionLock::lock() {
  for (int i = 0; i < 2000; ++i) {
    if (mu_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  mu_.lock();
}

Result<std::unique_ptr<Connections>> Connections::Open(const std::string& path, size_t readers,
                                                       std::string_view schema) {
  std::unique_ptr<Connections> conns(new Connections());
  // The writer comes first: it creates the file, switches it to WAL (a lasting
  // property of the file) and runs the schema. A file that cannot be opened or
  // created is reported as the schema step's failure.
  conns->path_ = path;
  conns->writer_.pool = conns.get();
  auto writer = openConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &conns->writer_);
  if (!writer.ok()) return Wrap("run schema", writer.error());
  conns->writer_.conn.handle = *writer;
  if (auto wal = conns->writer_.conn.Exec("PRAGMA journal_mode=WAL"); !wal.ok()) {
    return Wrap("run schema", wal.error());
  }
  if (auto run = conns->writer_.conn.Exec(schema); !run.ok())
    return Wrap("run schema", run.error());

  for (size_t i = 0; i < readers; ++i) {
    auto reader = openConnection(path, SQLITE_OPEN_READONLY);
    if (!reader.ok()) return Wrap("open db", reader.error());
    conns->readers_.push_back(std::make_unique<ConnectionSlot>());
    conns->readers_.back()->conn.handle = *reader;
  }
  return conns;
}

Connections::~Connections() { (void)Close(); }

Lease::~Lease() {
  if (!held_.owns_lock()) return;
  held_.unlock();
  if (pool_ != nullptr) pool_->returned();
}

Lease Connections::Writer() {
  return Lease(writer_, std::unique_lock<ConnectionLock>(writer_.mu), nullptr);
}

std::optional<Lease> Connections::TryWriter() {
  std::unique_lock<ConnectionLock> held(writer_.mu, std::try_to_lock);
  if (!held.owns_lock()) return std::nullopt;
  return Lease(writer_, std::move(held), nullptr);
}

std::optional<Lease> Connections::WriterUntil(Clock::time_point until) {
  std::unique_lock<ConnectionLock> held(writer_.mu, std::defer_lock);
  if (!held.try_lock_until(until)) return std::nullopt;
  return Lease(writer_, std::move(held), nullptr);
}

Result<> Connections::RunWrite(Lease& writer, Clock::time_point until,
                               const std::function<Result<>(Connection&)>& body) {
  Connection& conn = *writer;
  if (conn.closed()) return Error{"sql: database is closed"};
  writer_.busy_until = until == Clock::time_point{} ? Clock::time_point::min() : until;
  Result<> result = conn.Exec("BEGIN IMMEDIATE");
  if (!result.ok()) {
    writer_.busy_until = {};
    if (IsStoreLocked(result.error())) return StoreLockedError(result.error().message);
    return result;
  }
  result = body(conn);
  if (result.ok()) result = conn.Exec("COMMIT");
  if (!result.ok() && conn.InTransaction()) {
    auto rollback = conn.Exec("ROLLBACK");
    if (conn.InTransaction()) {
      // Every later write would join this transaction and none would commit:
      // the connection goes (closing it rolls the transaction back) and a new
      // one takes its place.
      log::Error(
          "store writer could not roll back; opening it anew",
          {{"error", rollback.ok() ? Error{"still inside a transaction"} : rollback.error()}});
      if (auto reopened = reopenWriter(); !reopened.ok()) {
        log::Error("store writer could not be opened anew", {{"error", reopened.error()}});
      }
    }
  }
  writer_.busy_until = {};
  return result;
}

Result<> Connections::reopenWriter() {
  (void)closeConnection(writer_.conn);
  if (Closing()) return Error{"sql: database is closed"};
  auto opened = openConnection(path_, SQLITE_OPEN_READWRITE, &writer_);
  if (!opened.ok()) return opened.error();
  writer_.conn.handle = *opened;
  return Ok();
}

std::optional<Lease> Connections::tryReader(size_t& at) {
  const size_t n = readers_.size();
  for (size_t i = 0; i < n; ++i) {
    ConnectionSlot& slot = *readers_[(at + i) % n];
    std::unique_lock<ConnectionLock> held(slot.mu, std::try_to_lock);
    if (held.owns_lock()) {
      at = (at + i) % n;
      return Lease(slot, std::move(held), this);
    }
  }
  return std::nullopt;
}

Lease Connections::Reader() {
  // Threads spread over the readers by a hint each keeps: with a reader per
  // thread, a thread finds its own free and no two threads share a lock.
  static std::atomic<size_t> next_hint{0};
  thread_local size_t hint = next_hint.fetch_add(1, std::memory_order_relaxed);
  const size_t n = readers_.size();
  if (n == 0) return Writer();  // not opened with readers
  size_t at = hint % n;
  if (auto lease = tryReader(at)) {
    hint = at;
    return std::move(*lease);
  }
  // Every reader is busy: wait for whichever comes back first. A reader
  // returned after the look below finds `waiting_` raised and wakes a waiter;
  // the timed wait covers a reader freed without one (by Close).
  std::unique_lock<std::mutex> held(wait_mu_);
  waiting_.fetch_add(1);
  for (;;) {
    if (auto lease = tryReader(at)) {
      waiting_.fetch_sub(1);
      return std::move(*lease);
    }
    reader_back_.wait_for(held, std::chrono::milliseconds(1));
  }
}

void Connections::returned() {
  if (waiting_.load() == 0) return;
  std::lock_guard<std::mutex> held(wait_mu_);
  reader_back_.notify_one();
}

Result<> Connections::Close() {
  closing_.store(true, std::memory_order_release);
  Result<> result = Ok();
  for (auto& slot : readers_) {
    std::lock_guard<ConnectionLock> held(slot->mu);
    if (auto r = closeConnection(slot->conn); !r.ok() && result.ok()) result = r;
  }
  std::lock_guard<ConnectionLock> held(writer_.mu);
  if (auto r = closeConnection(writer_.conn); !r.ok() && result.ok()) result = r;
  return result;
}

}  // namespace halvorin::db
