// The readiness route: whether the service can do its job now.
#pragma once

#include <chrono>
#include <functional>

#include "db/store.h"
#include "http/context.h"

namespace halvorin::api {

// A sync older than this many sync intervals makes the service not ready.
inline constexpr int kReadySyncIntervals = 3;

// GET /health/ready: 200 {"status":"ready"} when the store answers a read and
// the last successful sync of every source (db::kSyncSources) started within
// kReadySyncIntervals × `sync_interval`; otherwise 503 {"status":"not ready",
// "reason":...}, the reasons joined by "; ". A zero `sync_interval` (demo
// mode: no scheduled syncs) asks for a successful sync of every source, of any
// age. `now` gives the Unix time in seconds (tests); the system clock when empty.
http::HandlerFunc Readiness(db::DB& db, std::chrono::nanoseconds sync_interval,
                            std::function<double()> now = {});

}  // namespace halvorin::api
