// The process's count of rows stored by market inserts and bulk imports
// (private to src/db; read through ImportedRows).
#pragma once

#include <cstdint>

namespace halvorin::db {

// Adds `rows` (negative or zero: nothing) to ImportedRows.
void CountImportedRows(int64_t rows);

}  // namespace halvorin::db
