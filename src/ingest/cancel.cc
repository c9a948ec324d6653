/*
 * Keeps cancellation as one atomic flag that the imports poll.
 */
#include "ingest/cancel.h"

#include <atomic>

namespace halvorin::ingest {
namespace {

std::atomic<bool> cancelled{false};

}  // namespace

void CancelIngest() { cancelled.store(true); }
// Relaxed order is enough: the flag publishes no other data.
bool IngestCancelled() { return cancelled.load(std::memory_order_relaxed); }
void ResumeIngest() { cancelled.store(false); }

Error CancelledError() { return Error{"ingest cancelled: service stopping"}; }

}  // namespace halvorin::ingest
