// Halvorin's entry point: start-up order, start-up duties, signals, shutdown.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "api/server.h"
#include "config/config.h"
#include "db/pg_keys.h"
#include "db/store.h"
#include "db/usage_pruner.h"
#include "ingest/bcb.h"
#include "ingest/cvm.h"
#include "ingest/demo.h"
#include "ingest/http_client.h"
#include "ingest/scheduler.h"
#include "ingest/seeding.h"
#include "ingest/zip.h"
#include "log/log.h"
#include "main_commands.h"
#include "webhook/service.h"

namespace halvorin {
namespace {

// Contact address stored with the configured test key.
constexpr const char* kTestKeyEmail = "test@halvorin.local";

int signal_pipe[2] = {-1, -1};

// Runs on whichever thread receives the signal: only async-signal-safe work.
void onSignal(int) {
  char byte = 1;
  [[maybe_unused]] ssize_t n = write(signal_pipe[1], &byte, 1);
}

[[noreturn]] void exitNow(int status) {
  log::Flush();
  std::fflush(stdout);
  std::_Exit(status);
}

// Start-up duties, on the main flow before the server exists; the last one
// starts the scheduler, whose task is returned (none in demo mode, which
// serves the sample data and nothing else). The seeding may go on past
// SEED_TIME_LIMIT in `seeding`, which must outlive the store's use. Webhooks
// hear of the seeding's end and of each sync's.
std::unique_ptr<ingest::SchedulerTask> runStartupDuties(
    const config::Config& cfg, db::DB& db, std::unique_ptr<ingest::StartupSeeding>& seeding,
    webhook::WebhookService& webhooks) {
  ingest::SetTransferLimits(ingest::TransferLimitsFromSettings(cfg));
  ingest::SetMaxEntryBytes(ingest::MaxEntryBytesFromSetting(cfg.CVMMaxEntryBytes));
  if (!cfg.DemoData.empty()) {
    if (auto r = ingest::LoadSampleData(db, cfg.DemoData); !r.ok()) {
      log::Error("failed to seed sample data", {{"error", r.error()}});
    }
    log::Info("demo mode: serving sample data, no sync with the sources", {{"dir", cfg.DemoData}});
  } else {
    seeding = std::make_unique<ingest::StartupSeeding>(
        db, config::DurationSetting("SEED_TIME_LIMIT", cfg.SeedTimeLimit, ingest::kSeedTimeLimit));
  }
  if (!cfg.APIKey.empty()) {
    auto key = db.Keys().CreateAPIKeyWithValue(cfg.APIKey, "Test User", kTestKeyEmail, "platinum",
                                               db::kWriteWait);
    if (!key.ok()) log::Warn("failed to seed test API key", {{"error", key.error()}});
  }
  webhooks.NotifySync();
  if (!cfg.DemoData.empty()) return nullptr;
  return std::make_unique<ingest::SchedulerTask>(db,
                                                 ingest::SyncIntervalFromSetting(cfg.SyncInterval),
                                                 [&webhooks] { webhooks.NotifySync(); });
}

// However the shutdown goes (a handler that does not return, a store that
// cannot be written, an output nobody reads), the process ends with status 0
// this long after the signal, plus the log's own flush deadline (2 s).
constexpr std::chrono::seconds kExitAfterGrace{8};

void startExitDeadline(std::chrono::nanoseconds grace) {
  std::thread([grace] {
    std::this_thread::sleep_for(grace + kExitAfterGrace);
    log::Error("shutdown did not finish in time; exiting", {{"deadline", grace + kExitAfterGrace}});
    exitNow(0);
  }).detach();
}

// Subscribes to SIGINT and SIGTERM; the returned task stops the scheduler and
// then shuts the server down on the first one. Later signals are absorbed.
std::thread startSignalTask(http::Server& server, ingest::SchedulerTask* scheduler,
                            webhook::WebhookService& webhooks, std::chrono::nanoseconds grace) {
  if (pipe2(signal_pipe, O_CLOEXEC) != 0) {
    log::Error("server error", {{"error", "signal pipe"}});
    exitNow(1);
  }
  fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return std::thread([&server, scheduler, &webhooks, grace] {
    char byte;
    while (read(signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    log::Info("shutting down...");
    startExitDeadline(grace);
    if (scheduler != nullptr) scheduler->Stop();  // cuts a sync in progress short
    webhooks.Stop();                              // deliveries in flight stay pending in the store
    server.Shutdown();
  });
}

int run() {
  config::Config cfg = config::Load();
  log::SetLevelFromText(cfg.LogLevel);
  log::Info("starting Halvorin", {{"port", cfg.Port}});
  ingest::SetBaseURLs(cfg.BCBBaseURL, cfg.CVMBaseURL);

  auto opened = db::DB::New(cfg.DatabasePath);
  if (!opened.ok()) {
    log::Error("failed to initialize database", {{"error", opened.error()}});
    exitNow(1);
  }
  db::DB& db = **opened;
  if (!cfg.KeysDatabaseURL.empty()) {
    // Keys and usage live in the shared database; the file's own tables stay empty.
    auto keys = db::PgKeyStore::Open(cfg.KeysDatabaseURL);
    db.UseKeyStore(keys, keys);
  }

  auto webhooks =
      std::make_unique<webhook::WebhookService>(db, webhook::WebhookOptionsFromSettings(cfg));
  std::unique_ptr<ingest::StartupSeeding> seeding;  // waited for when run() returns
  std::unique_ptr<ingest::SchedulerTask> scheduler = runStartupDuties(cfg, db, seeding, *webhooks);
  db::UsagePruner pruner(db, config::DurationSetting("USAGE_LOG_RETENTION", cfg.UsageLogRetention,
                                                     std::chrono::nanoseconds(0)));

  // Readiness judges the age of the last syncs by the scheduler's period; demo
  // mode has none, so its sample load counts without an age limit.
  auto service = api::NewServer(
      cfg, db, scheduler ? scheduler->Interval() : std::chrono::nanoseconds(0));
  if (auto m = service->StartMetrics(); !m.ok()) {
    log::Error("server error", {{"error", m.error()}});
    exitNow(1);
  }
  const auto grace = config::ParseDuration(cfg.HTTPShutdownGrace).value_or(http::kShutdownGrace);
  std::thread signal_task = startSignalTask(*service->server, scheduler.get(), *webhooks,
                                            std::max(grace, std::chrono::nanoseconds::zero()));

  std::string address = ":";
  address += std::to_string(cfg.Port);
  log::Flush();  // the start-up lines go out before the banner
  auto served = service->server->Listen(address);
  if (!served.ok()) {
    log::Error("server error", {{"error", served.error()}});
    exitNow(1);
  }
  signal_task.join();
  pruner.Stop();
  scheduler.reset();  // waits for a sync that was cut short: the store stays open until then
  seeding.reset();    // likewise for a seeding still going on past SEED_TIME_LIMIT
  webhooks.reset();
  // Requests have ended: the service writes the queued usage, then closes the store.
  (void)service->Close();
  return 0;
}

}  // namespace
}  // namespace halvorin

int main(int argc, char** argv) {
  if (argc > 1) return halvorin::RunCommand(argc, argv);  // --version, backup DEST
  return halvorin::run();
}
