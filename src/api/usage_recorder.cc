// The usage writer thread, its counters and its bounded row queue.
#include "api/usage_recorder.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/spin.h"
#include "log/log.h"

namespace halvorin::api {

namespace {

using Clock = std::chrono::steady_clock;

// Records API usage without making requests wait for the store. Record adds each event to a
// counter per key and day and, if the byte budget allows, to a queue of row batches. The writer
// thread takes all counters and one batch at a time, and puts them back when the store fails. A
// second thread logs the losses, summed by cause. The state they share is guarded by mu_, apart
// from the atomic totals, and Stop ends the writer before the reporter.
constexpr std::string_view kQueueFull = "usage queue full";
constexpr std::chrono::seconds kReportInterval{1};
constexpr std::chrono::milliseconds kFirstPause{5};

// The usage day of `when`, looked up once per second per thread.
const std::string& dayOf(std::chrono::system_clock::time_point when) {
  // Cached per thread, so no lock is needed. The returned reference holds its value until the same
  // thread asks for a different second.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached_day;
  const std::time_t second = std::chrono::system_clock::to_time_t(when);
  if (second != cached_second) {
    cached_day = db::UsageDay(when);
    cached_second = second;
  }
  return cached_day;
}

void addCount(db::UsageCount& into, const db::UsageCount& more) {
  into.Requests += more.Requests;
  into.Last = std::max(into.Last, more.Last);
}

}  // namespace

UsageRecorder::UsageRecorder(db::DB& db) : UsageRecorder(db, Options{}) {}

// Sizes are raised to at least 1 and the longest pause to the first one. The threads start in the
// body, once the members they use are constructed.
UsageRecorder::UsageRecorder(db::DB& db, Options options)
    : db_(db),
      options_{std::max<size_t>(options.queue_bytes, 1), std::max<size_t>(options.max_batch, 1),
               options.linger, options.drain_time, std::max(options.longest_pause, kFirstPause)} {
  writer_ = std::thread([this] { run(); });
  reporter_ = std::thread([this] { report(); });
}

UsageRecorder::~UsageRecorder() { Stop(); }

// Record adds this figure and writeOnce subtracts it, so it must come out the same both times or
// queued_bytes_ drifts.
size_t UsageRecorder::rowBytes(const db::UsageEvent& e) {
  return sizeof(db::UsageEvent) + e.Endpoint.capacity() + e.IP.capacity();
}

// Call with mu_ held: lost_ is a plain map that report() empties.
void UsageRecorder::noteLost(size_t events, const std::string& cause) {
  if (events == 0) return;
  lost_[cause] += events;
  lost_total_.fetch_add(events, std::memory_order_relaxed);
}

void UsageRecorder::Record(db::UsageEvent event) {
  const std::string& day = dayOf(event.When);
  const size_t bytes = rowBytes(event);
  std::unique_lock<std::mutex> held = LockSpinning(mu_);
  // The reporter may already have exited, so this loss is logged directly instead of going through
  // lost_.
  if (finished_) {
    held.unlock();
    lost_total_.fetch_add(1, std::memory_order_relaxed);
    log::Error("usage events lost", {{"events", 1}, {"error", "usage recorder stopped"}});
    return;
  }
  auto [it, inserted] = counts_.try_emplace(CountKey{event.KeyID, day});
  if (inserted) {
    it->second.KeyID = event.KeyID;
    it->second.Day = day;
  }
  // Counted before the budget check, so an event whose row is dropped for lack of room still
  // reaches the day's counter.
  ++it->second.Requests;
  it->second.Last = std::max(it->second.Last, event.When);
  bool wake = inserted && queued_rows_ == 0;
  if (queued_bytes_ + bytes > options_.queue_bytes) {
    noteLost(1, last_error_.empty() ? std::string(kQueueFull)
                                    : std::string(kQueueFull) + " (" + last_error_ + ")");
  } else {
    if (rows_.empty() || rows_.back().size() >= options_.max_batch) {
      rows_.emplace_back().reserve(std::min<size_t>(options_.max_batch, 1024));
    }
    rows_.back().push_back(std::move(event));
    queued_bytes_ += bytes;
    // The increment stands first so that it runs whatever the other conditions say. Rows being
    // written still count in queued_rows_, so no wake is sent for a row added meanwhile; run()
    // checks for work again before it sleeps.
    wake = ++queued_rows_ == 1 || rows_.back().size() == options_.max_batch || wake;
  }
  held.unlock();
  // The writer wakes for the first work and again when a batch is full.
  if (wake) wake_.notify_one();
}

void UsageRecorder::Stop() {
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard<std::mutex> held(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    // The writer sets finished_ as it ends, and the reporter waits for that flag, so the joins
    // must keep this order.
    if (writer_.joinable()) writer_.join();
    report_.notify_all();
    if (reporter_.joinable()) reporter_.join();
  });
}

// Returns true when the work taken is settled, written or given up as lost, and false when it was
// put back for a retry. Only the writer thread calls it, and mu_ is free during the store calls.
bool UsageRecorder::writeOnce() {
  std::vector<db::UsageCount> counts;
  std::vector<db::UsageEvent> rows;
  {
    std::lock_guard<std::mutex> held(mu_);
    counts.reserve(counts_.size());
    for (auto& [key, count] : counts_) counts.push_back(std::move(count));
    counts_.clear();
    if (!rows_.empty()) {
      rows = std::move(rows_.front());
      rows_.pop_front();
    }
  }
  if (counts.empty() && rows.empty()) return true;
  size_t taken_bytes = 0;
  for (const db::UsageEvent& e : rows) taken_bytes += rowBytes(e);
  const size_t taken_rows = rows.size();

  auto write = [this](std::span<const db::UsageEvent> r,
                      std::span<const db::UsageCount> c) -> Result<> {
    try {
      return db_.Usage().WriteUsage(r, c);
    } catch (const std::exception& e) {
      return Error{e.what()};  // a recording never takes the writer thread down
    }
  };
  Result<> written = write(rows, counts);
  size_t rows_written = written.ok() ? taken_rows : 0;
  std::vector<std::pair<size_t, std::string>> refused;  // events, cause
  // One refused row would otherwise block the batch for good. If the second of three rows is
  // refused, two are written, one is noted as lost, and all three leave the queue.
  if (!written.ok() && db::IsRowRefused(written.error())) {
    // SQLite refused something: the counters alone, then each row alone.
    written = write({}, counts);
    if (!written.ok() && db::IsRowRefused(written.error())) {
      for (const db::UsageCount& c : counts) {
        if (auto one = write({}, std::span(&c, 1)); !one.ok()) {
          refused.emplace_back(static_cast<size_t>(c.Requests), one.error().message);
        }
      }
      written = Ok();
    }
    if (written.ok()) {
      counts.clear();
      for (const db::UsageEvent& e : rows) {
        // Any failure here counts as a loss: putting the batch back would write its stored rows
        // twice.
        if (auto one = write(std::span(&e, 1), {}); !one.ok()) {
          refused.emplace_back(1, one.error().message);
        } else {
          ++rows_written;
        }
      }
      rows.clear();
    }
  }

  written_total_.fetch_add(rows_written, std::memory_order_relaxed);
  std::lock_guard<std::mutex> held(mu_);
  for (auto& [events, cause] : refused) noteLost(events, cause);
  if (written.ok()) {
    // Released only now, so rows in flight still count against the byte budget.
    queued_bytes_ -= taken_bytes;
    queued_rows_ -= taken_rows;
    last_error_.clear();
    return true;
  }
  // Nothing was written: the counters and the rows go back, in their place.
  last_error_ = written.error().message;
  // Record may have started a new counter for the same key and day meanwhile: 40 returned requests
  // and 3 new ones merge to 43. The retry relies on a failed WriteUsage having stored nothing.
  for (db::UsageCount& c : counts) {
    auto [it, inserted] = counts_.try_emplace(CountKey{c.KeyID, c.Day}, c);
    if (!inserted) addCount(it->second, c);
  }
  if (!rows.empty()) rows_.push_front(std::move(rows));
  return false;
}

void UsageRecorder::run() {
  auto pause = kFirstPause;
  std::optional<Clock::time_point> drain_until;
  for (;;) {
    {
      std::unique_lock<std::mutex> held(mu_);
      // Counters can be pending with no rows queued, when the rows did not fit the budget.
      wake_.wait(held, [this] { return stopping_ || queued_rows_ > 0 || !counts_.empty(); });
      // Let a batch gather, unless it is full already or the recorder stops.
      wake_.wait_for(held, options_.linger, [this] {
        return stopping_ || rows_.size() > 1 ||
               (!rows_.empty() && rows_.front().size() >= options_.max_batch);
      });
      // Set once, when the writer first notices the stop. The deadline is checked only after a
      // failed write; while writes succeed, draining goes on until nothing is left.
      if (stopping_ && !drain_until) drain_until = Clock::now() + options_.drain_time;
      if (stopping_ && queued_rows_ == 0 && counts_.empty()) break;
    }
    if (writeOnce()) {
      pause = kFirstPause;
      continue;
    }
    // The store refused the batch: try again after a pause (shorter at first).
    std::unique_lock<std::mutex> held(mu_);
    if (drain_until && Clock::now() >= *drain_until) break;
    auto until = Clock::now() + pause;
    if (drain_until) until = std::min(until, *drain_until);
    // A stop arriving during the pause cuts it short. Once drain_until is set the condition stays
    // false, or stopping_ would end each later pause at once and the retries would spin.
    wake_.wait_until(held, until, [this, &drain_until] { return stopping_ && !drain_until; });
    // Pauses run 5, 10, 20 ms and so on up to longest_pause; a successful write resets them.
    pause = std::min<std::chrono::milliseconds>(pause * 2, options_.longest_pause);
  }

  // Stopped: what is left could not be written in time.
  std::unique_lock<std::mutex> held(mu_);
  // Set in the same locked section that empties the queue, so a later Record cannot add to a queue
  // that is no longer read.
  finished_ = true;
  int64_t requests = 0;
  for (const auto& [key, count] : counts_) requests += count.Requests;
  const size_t keys = counts_.size();
  const size_t rows = queued_rows_;
  const std::string cause = last_error_.empty() ? "shutdown" : last_error_;
  counts_.clear();
  rows_.clear();
  queued_rows_ = 0;
  queued_bytes_ = 0;
  // Only rows are noted here; unwritten counters get their own line below.
  noteLost(rows, cause);
  held.unlock();
  if (keys > 0) {
    log::Error("usage counters not written",
               {{"requests", requests}, {"keys", keys}, {"error", cause}});
  }
}

void UsageRecorder::report() {
  std::unique_lock<std::mutex> held(mu_);
  for (;;) {
    const bool stop = report_.wait_for(held, kReportInterval, [this] { return finished_; });
    // Taken out under the lock and logged without it, so Record does not wait on the log. After a
    // stop, the loop ends only once lost_ is found empty.
    std::map<std::string, size_t> lost = std::exchange(lost_, {});
    held.unlock();
    for (const auto& [cause, events] : lost) {
      log::Error("usage events lost", {{"events", events}, {"error", cause}});
    }
    held.lock();
    if (stop && lost_.empty()) return;
  }
}

// written_total_ grows before queued_rows_ shrinks, so a batch just written can briefly appear in
// both figures.
UsageRecorder::Totals UsageRecorder::Counts() const {
  std::lock_guard<std::mutex> held(mu_);
  return Totals{queued_rows_, written_total_.load(std::memory_order_relaxed),
                lost_total_.load(std::memory_order_relaxed)};
}

}  // namespace halvorin::api
