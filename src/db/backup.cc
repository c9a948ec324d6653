/*
 * Copies a live SQLite database into a file that stands alone, then puts it in place under its
 * final name. Backup pins a read snapshot on the source, clears leftovers and lends the open
 * connection to copyInto, which copies the pages in steps, checks the result and syncs it under a
 * partial name. Only then is the file renamed and its directory synced; in that order the final
 * name never points at content not yet on disk. Failures travel up as Result errors.
 */
#include "db/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

namespace halvorin::db {
namespace {

struct CloseDB {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DBHandle = std::unique_ptr<sqlite3, CloseDB>;

Error backupError(std::string_view what, sqlite3* db, int rc) {
  std::string message = "backup: ";
  message += what;
  message += ": ";
  // The handle's message describes its latest failed call, so this must run before anything else
  // uses the handle. Without a handle only the result code is left to explain the failure.
  message += db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error{message, rc};
}

Result<DBHandle> openDB(const std::string& path, int flags, std::string_view what) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Owned before rc is looked at: SQLite can hand back a handle even when opening fails, and it
  // must still be closed, after its message has been read.
  DBHandle db(raw);
  if (rc != SQLITE_OK) return backupError(what, db.get(), rc);
  sqlite3_busy_timeout(db.get(), 5000);
  return db;
}

Result<> exec(sqlite3* db, const char* sql, std::string_view what) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return backupError(what, db, rc);
  return Ok();
}

// PRAGMA integrity_check's answer: "ok", or its first lines.
Result<std::string> integrityCheck(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  if (rc != SQLITE_OK) return backupError("integrity check", db, rc);
  std::string answer;
  int lines = 0;
  // Only the first five lines are kept, but stepping goes on to the end, so that a failure late in
  // the check still shows in rc.
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    if (lines++ < 5) {
      if (!answer.empty()) answer += "; ";
      const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
      answer += text != nullptr ? reinterpret_cast<const char*>(text) : "";
    }
  }
  if (rc != SQLITE_DONE) return backupError("integrity check", db, rc);
  return answer;
}

Result<> syncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return Error{"backup: open " + path + ": " + std::strerror(errno), errno};
  int rc = ::fsync(fd);
  // Saved at once, since close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Error{"backup: sync " + path + ": " + std::strerror(err), err};
  return Ok();
}

// "/data/copy.db" gives "/data", "copy.db" gives "." and "/copy.db" gives "/", so the answer can
// always be opened as a directory.
std::string parentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Whether `a` and `b` name the same existing file.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  // Device and inode are compared rather than names, so a symbolic or hard link to the same file
  // is caught too. A path that does not exist yet gives false.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

Result<BackupReport> copyInto(sqlite3* src, const std::string& partial,
                              const BackupOptions& options) {
  auto opened = openDB(partial, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "open destination");
  if (!opened.ok()) return opened.error();
  DBHandle dst = std::move(*opened);

  const auto start = std::chrono::steady_clock::now();
  sqlite3_backup* backup = sqlite3_backup_init(dst.get(), "main", src, "main");
  // SQLite leaves the reason for a failed start in the destination connection, not in the source.
  if (backup == nullptr) return backupError("start", dst.get(), sqlite3_errcode(dst.get()));
  BackupReport report;
  int rc;
  int busy_rounds = 0;
  for (;;) {
    // A negative count copies all that remains in one step. At 1024 pages per step, a database of
    // 2500 pages takes three: on_step sees 1024, 2048, then 2500, and the third returns
    // SQLITE_DONE.
    rc = sqlite3_backup_step(backup, options.pages_per_step > 0 ? options.pages_per_step : -1);
    ++report.steps;
    if (options.on_step) {
      options.on_step(sqlite3_backup_pagecount(backup) - sqlite3_backup_remaining(backup),
                      sqlite3_backup_pagecount(backup));
    }
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      // The count covers the whole copy, as a step that succeeds does not reset it. On giving up,
      // rc still holds the busy code and becomes the error below.
      if (++busy_rounds > 500) break;  // some five seconds of pauses: give up
    } else if (rc != SQLITE_OK) {
      break;
    }
    std::this_thread::sleep_for(options.pause);
  }
  // Read before the finish call, which frees the backup object.
  report.pages = sqlite3_backup_pagecount(backup);
  int finished = sqlite3_backup_finish(backup);
  // The step's code is looked at first: finishing an incomplete copy is not in itself an error to
  // SQLite, so `finished` alone could hide a copy that stopped early.
  if (rc != SQLITE_DONE) return backupError("copy", dst.get(), rc);
  if (finished != SQLITE_OK) return backupError("copy", dst.get(), finished);
  report.took = std::chrono::steady_clock::now() - start;

  // The copy stands alone: no WAL beside it when it is opened later.
  if (auto r = exec(dst.get(), "PRAGMA journal_mode=DELETE", "set journal mode"); !r.ok()) {
    return r.error();
  }
  auto check = integrityCheck(dst.get());
  if (!check.ok()) return check.error();
  if (*check != "ok") return Error{"backup: integrity check: " + *check};
  sqlite3_stmt* raw = nullptr;
  // The page size is only reported: if it cannot be read it stays 0 and the backup still succeeds.
  if (sqlite3_prepare_v2(dst.get(), "PRAGMA page_size", -1, &raw, nullptr) == SQLITE_OK &&
      sqlite3_step(raw) == SQLITE_ROW) {
    report.page_size = sqlite3_column_int64(raw, 0);
  }
  sqlite3_finalize(raw);
  // Closed before the sync, so SQLite has nothing left to write to the file.
  dst.reset();
  if (auto r = syncPath(partial, O_RDONLY); !r.ok()) return r.error();
  return report;
}

}  // namespace

Result<BackupReport> Backup(const std::string& source, const std::string& dest,
                            const BackupOptions& options) {
  if (dest.empty()) return Error{"backup: no destination"};
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    return Error{"backup: source " + source + ": " + std::strerror(errno), errno};
  }
  if (sameFile(source, dest)) return Error{"backup: destination " + dest + " is the database"};

  // Read-write (never create): a reader of a WAL database needs its shared
  // memory file, which the service may not have made yet. Nothing is written.
  auto opened = openDB(source, SQLITE_OPEN_READWRITE, "open source");
  if (!opened.ok()) return opened.error();
  DBHandle src = std::move(*opened);
  // One read transaction for the whole copy: every step reads the same
  // snapshot, so writes meanwhile neither restart the copy nor wait for it.
  if (auto r = exec(src.get(), "BEGIN; SELECT count(*) FROM sqlite_schema", "read source");
      !r.ok()) {
    return r.error();
  }

  // Beside the destination, so the rename stays within one directory and replaces the old file in
  // a single step.
  const std::string partial = dest + ".partial";
  // A journal or WAL left by an interrupted run could be taken by SQLite as belonging to the new
  // file. Most of these names do not exist, so the results of unlink are ignored.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    ::unlink((partial + suffix).c_str());
  }
  // The snapshot must last until copyInto returns; it is then released whether or not the copy
  // succeeded.
  auto report = copyInto(src.get(), partial, options);
  (void)exec(src.get(), "COMMIT", "end read");
  src.reset();
  if (report.ok() && ::rename(partial.c_str(), dest.c_str()) != 0) {
    report = Error{"backup: rename to " + dest + ": " + std::strerror(errno), errno};
  }
  if (!report.ok()) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      ::unlink((partial + suffix).c_str());
    }
    return report;
  }
  // The rename is an entry in the directory, so the directory needs its own sync to survive a
  // power loss.
  if (auto r = syncPath(parentDir(dest), O_RDONLY | O_DIRECTORY); !r.ok()) return r.error();
  return report;
}

}  // namespace halvorin::db
