// Connections: opening, lending and closing the writer and the readers.
#include "db/connections.h"

#include <chrono>

namespace halvorin::db {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Opens one connection with the store's settings. No library mutex: every use
// of a connection holds its slot's lock.
Result<sqlite3*> openConnection(const std::string& path, int flags) {
  sqlite3* conn = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &conn, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // Extended codes are not on yet: ask the handle for the precise one.
    Error err = SQLiteError(conn, conn != nullptr ? sqlite3_extended_errcode(conn) : rc);
    sqlite3_close(conn);
    return err;
  }
  sqlite3_extended_result_codes(conn, 1);
  sqlite3_busy_timeout(conn, kBusyTimeoutMs);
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
  auto writer = openConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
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
