// The usage writer thread and its bounded queue.
#include "api/usage_recorder.h"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "base/spin.h"
#include "log/log.h"

namespace halvorin::api {

namespace {

void reportLost(size_t events, std::string_view cause) {
  if (events == 0) return;
  log::Error("usage events lost", {{"events", events}, {"error", cause}});
}

constexpr std::string_view kQueueFull = "usage queue full";

}  // namespace

UsageRecorder::UsageRecorder(db::DB& db) : UsageRecorder(db, Options{}) {}

UsageRecorder::UsageRecorder(db::DB& db, Options options)
    : db_(db),
      options_{std::max<size_t>(options.capacity, 1), std::max<size_t>(options.max_batch, 1),
               options.linger, options.full_wait} {
  thread_ = std::thread([this] { run(); });
}

UsageRecorder::~UsageRecorder() { Stop(); }

void UsageRecorder::Record(db::UsageEvent event) {
  {
    std::unique_lock<std::mutex> held = LockSpinning(mu_);
    if (!not_full_.wait_for(held, options_.full_wait,
                            [this] { return finished_ || queued_ < options_.capacity; })) {
      ++dropped_;  // the writer reports it with its next batch
      lost_total_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (!finished_) {
      if (batches_.empty() || batches_.back().size() >= options_.max_batch) {
        batches_.push_back(std::move(spare_));
        spare_ = {};
      }
      std::vector<db::UsageEvent>& last = batches_.back();
      last.push_back(std::move(event));
      const bool first = ++queued_ == 1;
      const bool full = last.size() == options_.max_batch;
      high_water_ = std::max(high_water_, queued_);
      held.unlock();
      // The writer wakes for the first event and again when a batch is full.
      if (first || full) not_empty_.notify_one();
      return;
    }
  }
  // The writer is gone (shutdown): write this one directly rather than lose it.
  std::vector<db::UsageEvent> single;
  single.push_back(std::move(event));
  write(single);
}

void UsageRecorder::Stop() {
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard<std::mutex> held(mu_);
      stopping_ = true;
    }
    not_empty_.notify_all();
    if (thread_.joinable()) thread_.join();
  });
}

size_t UsageRecorder::HighWater() const {
  std::lock_guard<std::mutex> held(mu_);
  return high_water_;
}

void UsageRecorder::run() {
  {
    std::lock_guard<std::mutex> held(mu_);
    spare_.reserve(options_.max_batch);
  }
  for (;;) {
    size_t dropped = 0;
    std::vector<db::UsageEvent> batch;
    {
      std::unique_lock<std::mutex> held(mu_);
      not_empty_.wait(held, [this] { return stopping_ || queued_ > 0; });
      // Let a batch gather, unless it is full already or the recorder stops.
      not_empty_.wait_for(held, options_.linger, [this] {
        return stopping_ || batches_.size() > 1 ||
               (!batches_.empty() && batches_.front().size() >= options_.max_batch);
      });
      // Events dropped while the last batch was written are reported now.
      dropped = std::exchange(dropped_, 0);
      if (queued_ == 0) {  // stopping and nothing left
        finished_ = true;
        held.unlock();
        not_full_.notify_all();
        reportLost(dropped, kQueueFull);
        return;
      }
      batch = std::move(batches_.front());
      batches_.pop_front();
      queued_ -= batch.size();
    }
    not_full_.notify_all();
    reportLost(dropped, kQueueFull);
    write(batch);
    batch.clear();  // the events' memory goes here, off the lock
    std::lock_guard<std::mutex> held(mu_);
    if (spare_.capacity() < batch.capacity()) spare_ = std::move(batch);
  }
}

void UsageRecorder::write(std::vector<db::UsageEvent>& batch) {
  Result<> written = Ok();
  try {
    // When the batch cannot commit, the store itself falls back to writing
    // the events one by one; its error means that some of them, at most the
    // whole batch, are not stored.
    written = db_.RecordUsage(std::span<const db::UsageEvent>(batch));
  } catch (const std::exception& e) {
    // A recording never takes the writer thread down.
    written = Error{e.what()};
  }
  (written.ok() ? written_total_ : lost_total_).fetch_add(batch.size(), std::memory_order_relaxed);
  if (!written.ok()) reportLost(batch.size(), written.error().message);
}

UsageRecorder::Totals UsageRecorder::Counts() const {
  size_t queued;
  {
    std::lock_guard<std::mutex> held(mu_);
    queued = queued_;
  }
  return Totals{queued, written_total_.load(std::memory_order_relaxed),
                lost_total_.load(std::memory_order_relaxed)};
}

}  // namespace halvorin::api
