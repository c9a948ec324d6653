/*
 * Turns a command line with arguments into one short job and an exit status, without starting the
 * server. A command must match both its word and its exact argument count; anything else falls
 * through to the usage text. The backup reads the same configuration as serving does, so it copies
 * the database the server would open.
 */
#include "main_commands.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "base/version.h"
#include "config/config.h"
#include "db/backup.h"
#include "log/log.h"

namespace halvorin {
namespace {

constexpr const char* kUsage =
    "usage: halvorin                 serve (settings from the environment)\n"
    "       halvorin --version       print the version\n"
    "       halvorin backup DEST     copy the database (DATABASE_PATH) to DEST, checked whole\n";

// Copies the configured database to `dest`; 0 only when the copy is whole.
int backup(const std::string& dest) {
  config::Config cfg = config::Load();
  log::SetLevelFromText(cfg.LogLevel);
  log::Info("backup starting", {{"database", cfg.DatabasePath}, {"dest", dest}});
  auto report = db::Backup(cfg.DatabasePath, dest);
  if (!report.ok()) {
    log::Error("backup failed", {{"error", report.error()}});
    // Both ways out flush the log, because the process ends soon after this returns.
    log::Flush();
    return 1;
  }
  log::Info("backup complete", {{"dest", dest},
                                {"bytes", report->pages * report->page_size},
                                {"steps", report->steps},
                                {"took", report->took}});
  log::Flush();
  return 0;
}

}  // namespace

int RunCommand(int argc, char** argv) {
  std::string_view command = argc > 1 ? argv[1] : "";
  if ((command == "--version" || command == "version") && argc == 2) {
    std::printf("halvorin %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  // An empty DEST is a usage error with status 2; it never reaches the backup.
  if (command == "backup" && argc == 3 && argv[2][0] != '\0') return backup(argv[2]);
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace halvorin
