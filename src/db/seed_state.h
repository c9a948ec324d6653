// The record of the first start's seedings (private to src/db): its table,
// created beside the schema.
#pragma once

#include <string_view>

namespace halvorin::db {

// One row per seeded source ("bcb", "cvm"): when its seeding last began, and
// when it last ran to its end (NULL while it runs, or after it was cut short).
inline constexpr std::string_view kSeedStateSchema = R"sql(
CREATE TABLE IF NOT EXISTS seed_state (
    source TEXT PRIMARY KEY,
    started_at DATETIME NOT NULL,
    completed_at DATETIME
);
)sql";

}  // namespace halvorin::db
