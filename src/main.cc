// Halvorin's entry point: start-up order, start-up duties, signals, shutdown.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "api/server.h"
#include "config/config.h"
#include "db/store.h"
#include "ingest/bcb.h"
#include "ingest/cvm.h"
#include "ingest/http_client.h"
#include "ingest/scheduler.h"
#include "log/log.h"
#include "main_commands.h"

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
// starts the scheduler, whose task is returned.
std::unique_ptr<ingest::SchedulerTask> runStartupDuties(const config::Config& cfg, db::DB& db) {
  ingest::SetTransferLimits(ingest::TransferLimitsFromSettings(cfg));
  if (db.IsMarketEmpty()) {
    log::Info("database is empty, seeding BCB data...");
    if (auto r = ingest::RecordedSync(db, "bcb", ingest::FetchAllBCB); !r.ok()) {
      log::Error("failed to seed BCB data", {{"error", r.error()}});
    }
  }
  if (db.IsEmpty()) {
    log::Info("no companies found, seeding CVM data...");
    if (auto r = ingest::RecordedSync(db, "cvm", ingest::FetchAllCVM); !r.ok()) {
      log::Error("failed to seed CVM data", {{"error", r.error()}});
    }
  }
  if (!cfg.APIKey.empty()) {
    auto key = db.CreateAPIKeyWithValue(cfg.APIKey, "Test User", kTestKeyEmail, "platinum");
    if (!key.ok()) log::Warn("failed to seed test API key", {{"error", key.error()}});
  }
  return std::make_unique<ingest::SchedulerTask>(db,
                                                 ingest::SyncIntervalFromSetting(cfg.SyncInterval));
}

// Subscribes to SIGINT and SIGTERM; the returned task stops the scheduler and
// then shuts the server down on the first one. Later signals are absorbed.
std::thread startSignalTask(http::Server& server, ingest::SchedulerTask& scheduler) {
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
  return std::thread([&server, &scheduler] {
    char byte;
    while (read(signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    log::Info("shutting down...");
    scheduler.Stop();  // closes the stop channel and cuts a sync in progress short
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

  std::unique_ptr<ingest::SchedulerTask> scheduler = runStartupDuties(cfg, db);

  auto service = api::NewServer(cfg, db, scheduler->Interval());
  if (auto m = service->StartMetrics(); !m.ok()) {
    log::Error("server error", {{"error", m.error()}});
    exitNow(1);
  }
  std::thread signal_task = startSignalTask(*service->server, *scheduler);

  std::string address = ":";
  address += std::to_string(cfg.Port);
  log::Flush();  // the start-up lines go out before the banner
  auto served = service->server->Listen(address);
  if (!served.ok()) {
    log::Error("server error", {{"error", served.error()}});
    exitNow(1);
  }
  signal_task.join();
  scheduler.reset();  // waits for a sync that was cut short: the store stays open until then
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
