// The usage writer thread and its bounded queue.
#include "api/usage_recorder.h"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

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
    std::unique_lock<std::mutex> held(mu_);
    if (!not_full_.wait_for(held, options_.full_wait, [this] {
          return finished_ || queue_.size() < options_.capacity;
        })) {
      ++dropped_;  // the writer reports it with its next batch
      return;
    }
    if (!finished_) {
      queue_.push_back(std::move(event));
      size_t queued = queue_.size();
      high_water_ = std::max(high_water_, queued);
      held.unlock();
      // The writer wakes for the first event and again when a batch is full.
      if (queued == 1 || queued == options_.max_batch) not_empty_.notify_one();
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
  std::vector<db::UsageEvent> batch;
  batch.reserve(options_.max_batch);
  for (;;) {
    size_t dropped = 0;
    {
      std::unique_lock<std::mutex> held(mu_);
      not_empty_.wait(held, [this] { return stopping_ || !queue_.empty(); });
      // Let a batch gather, unless it is full already or the recorder stops.
      not_empty_.wait_for(held, options_.linger, [this] {
        return stopping_ || queue_.size() >= options_.max_batch;
      });
      // Events dropped while the last batch was written are reported now.
      dropped = std::exchange(dropped_, 0);
      if (queue_.empty()) {  // stopping and nothing left
        finished_ = true;
        held.unlock();
        not_full_.notify_all();
        reportLost(dropped, kQueueFull);
        return;
      }
      size_t n = std::min(queue_.size(), options_.max_batch);
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    not_full_.notify_all();
    reportLost(dropped, kQueueFull);
    write(batch);
    batch.clear();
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
  if (!written.ok()) reportLost(batch.size(), written.error().message);
}

}  // namespace halvorin::api
