// The process-wide cancellation of ingestion, for a quick shutdown.
#pragma once

#include "base/result.h"

namespace halvorin::ingest {

// Cancels ingestion: running outbound transfers abort at their next progress
// report (curl makes one at least every second, stalled or not), later ones
// fail at once, and imports stop at their next row. Rows already handed to the
// store stay. Thread-safe; meant for shutdown, so nothing undoes it but
// ResumeIngest (tests).
void CancelIngest();
bool IngestCancelled();
void ResumeIngest();

// The error cancelled work ends with: "ingest cancelled: service stopping".
Error CancelledError();

}  // namespace halvorin::ingest
