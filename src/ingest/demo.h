// The demo start: an empty database seeded from sample files instead of the
// central bank and the regulator, for trying the service offline.
#pragma once

#include <string>

#include "base/result.h"
#include "db/store.h"

namespace halvorin::ingest {

// Seeds what is empty from the files in `dir`, through the same imports as a
// sync: when the market tables are empty, each series from
// bcb/bcdata.sgs.<series>.json (the central bank's reply format); when the
// companies table is empty, every cad_cia_aberta*.csv (in name order) and then
// every ipe_cia_aberta*.zip. Each seeding is recorded as a sync of its source
// marked as sample data (RecordedSync), and logged. Errors: "demo data: <dir>
// is not a folder", or the first import that failed (the others still run).
Result<> LoadSampleData(db::DB& database, const std::string& dir);

}  // namespace halvorin::ingest
