// Config: the settings read once from the environment at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvorin::config {

struct Config {
  int64_t Port = 3333;                                  // PORT
  std::string DatabasePath = "data/halvorin.db";        // DATABASE_PATH
  std::string APIKey;                                   // API_KEY: test key, none when empty
  std::string SyncInterval = "30m";                     // SYNC_INTERVAL, parsed at start-up
  std::string LogLevel = "info";                        // LOG_LEVEL
  std::string BCBBaseURL = "https://api.bcb.gov.br";    // BCB_BASE_URL
  std::string CVMBaseURL = "https://dados.cvm.gov.br";  // CVM_BASE_URL
  // SWAGGER_UI_URL: host the documentation page loads the Swagger UI files from.
  std::string SwaggerUIURL = "https://unpkg.com";
  // HTTP deadlines and the shutdown grace period, durations parsed at start-up.
  std::string HTTPHeaderTimeout = "60s";  // HTTP_HEADER_TIMEOUT
  std::string HTTPBodyTimeout = "60s";    // HTTP_BODY_TIMEOUT
  std::string HTTPIdleTimeout = "75s";    // HTTP_IDLE_TIMEOUT
  std::string HTTPShutdownGrace = "10s";  // HTTP_SHUTDOWN_GRACE
  std::string HTTPWriteTimeout = "60s";   // HTTP_WRITE_TIMEOUT
  // HTTP_BODY_TOTAL_TIMEOUT: a whole request body, a duration.
  std::string HTTPBodyTotalTimeout = "120s";
  // HTTP_BODY_MEMORY: bytes all unfinished request bodies may hold together
  // (bytes, or with a KiB, MiB or GiB suffix; 0: no cap).
  std::string HTTPBodyMemory = "256MiB";
  // Outbound transfer limits, parsed at start-up (ingest::TransferLimitsFromSettings).
  std::string BCBTransferTimeout = "60s";    // BCB_TRANSFER_TIMEOUT: one series request
  std::string CVMTransferTimeout = "10m";    // CVM_TRANSFER_TIMEOUT: one regulator file
  std::string TransferMinSpeed = "1024";     // TRANSFER_MIN_SPEED: bytes per second...
  std::string TransferMinSpeedTime = "30s";  // TRANSFER_MIN_SPEED_TIME: ...held this long
  // METRICS_ADDR: "host:port" (or ":port") of the metrics listener; off when empty.
  std::string MetricsAddr;
  // CVM_MAX_ENTRY_BYTES: cap on one archive entry's decompressed bytes
  // (ingest::MaxEntryBytesFromSetting).
  std::string CVMMaxEntryBytes = "268435456";
  // Webhooks: "1" lets subscriptions reach private addresses; the first retry's delay.
  std::string WebhookAllowPrivate;        // WEBHOOK_ALLOW_PRIVATE
  std::string WebhookRetryDelay = "10s";  // WEBHOOK_RETRY_DELAY, doubled on each retry
  // USAGE_LOG_RETENTION: how long usage_log rows are kept, a duration; 0 keeps them for ever.
  std::string UsageLogRetention = "0";
  // Full-text search budget, parsed at start-up (api::SearchSettingsFrom).
  std::string SearchTimeLimit = "1s";  // SEARCH_TIME_LIMIT: one search's running time
  std::string SearchConcurrency;       // SEARCH_CONCURRENCY: at once; empty: half the workers
  // SEED_TIME_LIMIT: the first start's seeding before listening, parsed at start-up.
  std::string SeedTimeLimit = "10m";
  // TRUSTED_PROXIES: addresses and ranges whose X-Forwarded-For names the caller.
  std::string TrustedProxies;
  std::string RegisterRateLimit = "5";  // REGISTER_RATE_LIMIT: keys per address per hour
  // DEMO_DATA: folder of sample files seeding an empty database instead of the sources.
  std::string DemoData;
  // USAGE_QUEUE_BYTES: memory the queued usage_log rows may take (bytes, or
  // with a KiB, MiB or GiB suffix); past it rows are dropped and counted.
  std::string UsageQueueBytes = "256MiB";
  // WRITE_WAIT: how long a request that writes (registration) waits for the
  // store before it answers 503.
  std::string WriteWait = "2s";
  // Several nodes: KEYS_DATABASE_URL (a PostgreSQL URI) holds the keys and
  // usage; BUCKETS_REDIS_URL (redis://host:port/db) the token buckets;
  // CLUSTER_NODES the nodes sharing them (each limits alone at its share of
  // the rate while Redis is out of reach). Empty: this process alone.
  std::string KeysDatabaseURL;
  std::string BucketsRedisURL;
  std::string ClusterNodes = "1";
};

// Reads the environment; never fails. A variable set but empty counts as unset;
// a PORT that is not a base-10 integer (optional sign) keeps the default.
Config Load();

// Same, reading variables through `getenv` (tests).
Config LoadFrom(const std::function<std::optional<std::string>(const char*)>& getenv);

// Duration text: optionally signed sequence of decimal numbers with optional
// fraction and unit ns, us, µs, ms, s, m, h ("90s", "1h30m", "1.5h"); a lone 0.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// A duration setting read at start-up (`text` as Load gave it): text that is
// not a duration, or a negative one, gives `fallback` and the WARN line
// `warning` with setting=, value= and default=. Zero comes back as it is.
std::chrono::nanoseconds DurationSetting(
    std::string_view name, std::string_view text, std::chrono::nanoseconds fallback,
    std::string_view warning = "invalid duration setting, using the default");

// A byte-count setting: a decimal count with an optional KiB, MiB or GiB
// suffix; anything else gives `fallback` and a WARN line with setting=,
// value= and default=.
uint64_t ByteSetting(std::string_view name, std::string_view text, uint64_t fallback);

}  // namespace halvorin::config
