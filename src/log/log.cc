#include "log/log.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log/format.h"

namespace halvorin::log {

namespace {

// Lines reach standard output through one writer thread. Each thread appends
// its lines to a buffer of its own, under a lock that only the writer ever
// contends for; the writer takes the buffers when one fills and at least every
// 100 ms, and writes them with one system call. Every line draws a
// number from one counter while its buffer is locked, and the writer puts the
// lines it takes back in that order, so the output keeps the order in which
// the lines were logged, across threads too.

constexpr size_t kWakeBytes = 64 * 1024;       // a buffer this full wakes the writer
constexpr size_t kMaxBytes = 4 * 1024 * 1024;  // past this a thread waits for the writer
constexpr size_t kKeepCapacity = 1024 * 1024;  // larger spare buffers are given back
constexpr int kFlushIntervalMs = 100;
// How long a thread whose buffer is full waits for the writer once; while the
// buffer stays full after that, its lines are dropped without waiting.
constexpr std::chrono::milliseconds kFullWait(20);
// How long a flush (at exit, or Flush) may take when the output does not move.
constexpr std::chrono::seconds kFlushDeadline(2);

using SteadyClock = std::chrono::steady_clock;

// An ERROR line repeated within this long of the same line's last writing is
// held back and counted; the count goes out with the next one written.
constexpr std::chrono::seconds kRepeatWindow(1);

struct Mark {
  uint64_t seq;  // the line's place in the output
  size_t end;    // offset just past the line in its buffer's text
};

// What one thread has logged and the writer has not taken yet.
struct ThreadBuffer {
  std::mutex mu;
  std::condition_variable room;  // signalled when the writer has emptied it
  std::string text;              // guarded by mu; whole lines
  std::vector<Mark> marks;       // guarded by mu; one per line of text
  bool wake_sent = false;        // guarded by mu
  bool waiting = false;          // guarded by mu: a thread waits for room
  bool stalled = false;          // guarded by mu: a wait for room ran out
  bool ended = false;            // guarded by mu: its thread has exited
};

// Lines taken from one buffer in one round.
struct Batch {
  std::string text;
  std::vector<Mark> marks;
  bool drop = false;  // the buffer is empty and its thread gone
};

struct Logger {
  Logger();
  void submit(std::string_view lines);
  void writeNow(std::string_view lines);
  // Writes every line numbered below `cutoff`; the caller holds drain_mu.
  void drainLocked(uint64_t cutoff, bool best_effort,
                   SteadyClock::time_point deadline = SteadyClock::time_point::max());
  void flush(bool best_effort, SteadyClock::time_point deadline = SteadyClock::time_point::max());
  void runWriter();
  void wakeWriter() const;
  // Whether the ERROR line `line` repeats one written less than a second ago:
  // then it is counted and held back. Otherwise the count of those held back
  // since that one is appended to `line` as repeated=N.
  bool holdRepeat(std::string& line);
  // Writes, for each line held back, one more line with its count: those
  // whose second has passed, or every one when `all`.
  void writeRepeats(bool all);
  ThreadBuffer& localBuffer();

  std::atomic<int> threshold{static_cast<int>(Level::kInfo)};
  std::atomic<bool> has_sink{false};
  std::atomic<bool> direct{false};  // lines written at once: no writer, or exiting
  int wake_fd = -1;                 // eventfd the writer waits on
  std::mutex sink_mu;
  std::function<void(std::string_view)> sink;  // guarded by sink_mu

  alignas(64) std::atomic<uint64_t> seq{0};

  alignas(64) std::mutex registry_mu;
  std::vector<std::shared_ptr<ThreadBuffer>> buffers;  // guarded by registry_mu

  std::atomic<uint64_t> dropped{0};  // lines dropped for a full buffer, not yet reported
  std::atomic<uint64_t> dropped_total{0};  // lines dropped since the start
  std::timed_mutex drain_mu;         // one round of writing at a time
  std::vector<Batch> batches;        // guarded by drain_mu
  std::string merged;                // guarded by drain_mu

  // Recent ERROR lines (their text after the time): when each was last
  // written and how many repeats were held back since.
  struct Repeat {
    SteadyClock::time_point written;
    uint64_t held = 0;
  };
  std::mutex repeat_mu;
  std::unordered_map<std::string, Repeat> repeats;  // guarded by repeat_mu
};

Logger& logger() {
  static Logger* instance = new Logger;  // never destroyed: logging may run during exit
  return *instance;
}

// The calling thread's buffer, registered on first use. Once the thread's
// storage is being torn down (at thread or process exit) lines are written
// at once instead.
thread_local bool tls_ended = false;
struct LocalState {
  std::shared_ptr<ThreadBuffer> buffer;
  std::string scratch;  // the line being formatted
  ~LocalState() {
    tls_ended = true;
    if (buffer) {
      std::lock_guard held(buffer->mu);
      buffer->ended = true;
    }
  }
};
thread_local LocalState local_state;

volatile std::sig_atomic_t pending_signal = 0;
int signal_wake_fd = -1;  // the writer's eventfd, for the signal handler

// SIGINT or SIGTERM before the service takes them over: the writer writes
// what is buffered, then the signal takes its default effect.
void onTerminatingSignal(int signal_number) {
  pending_signal = signal_number;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(signal_wake_fd, &one, sizeof one);
}

std::terminate_handler previous_terminate = nullptr;

void onTerminate() {
  logger().flush(true, SteadyClock::now() + kFlushDeadline);
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

void flushAtExit() {
  Logger& l = logger();
  l.writeRepeats(true);
  l.flush(false, SteadyClock::now() + kFlushDeadline);
  l.direct.store(true);  // whatever is logged later cannot wait for the writer
}

// Waits for `mu`; in best-effort mode gives up after about 200 ms, since the
// holder may be the failing thread itself.
template <typename Mutex>
bool lockFor(Mutex& mu, bool best_effort) {
  if (!best_effort) {
    mu.lock();
    return true;
  }
  for (int i = 0; i < 200; ++i) {
    if (mu.try_lock()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Writes `text` to standard output. Past `deadline` (when there is one) the
// rest is given up: a pipe nobody reads cannot hold the caller longer. With a
// deadline, each write is at most PIPE_BUF bytes after poll saw room, so it
// cannot block.
bool writeAll(std::string_view text,
              SteadyClock::time_point deadline = SteadyClock::time_point::max()) {
  const bool bounded = deadline != SteadyClock::time_point::max();
  while (!text.empty()) {
    if (bounded) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return false;
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      const int ready = poll(&out, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      if ((out.revents & (POLLERR | POLLNVAL)) != 0) return false;
    }
    const size_t chunk = bounded ? std::min<size_t>(text.size(), PIPE_BUF) : text.size();
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), chunk);
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      poll(&out, 1, bounded ? 10 : -1);
    } else {
      return false;  // standard output is gone: there is nowhere to write
    }
  }
  return true;
}

Logger::Logger() {
  wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd >= 0) {
    try {
      std::thread([this] { runWriter(); }).detach();
    } catch (const std::system_error&) {
      close(wake_fd);
      wake_fd = -1;
    }
  }
  if (wake_fd < 0) {
    direct.store(true);
    return;
  }
  signal_wake_fd = wake_fd;
  std::atexit(flushAtExit);
  previous_terminate = std::set_terminate(onTerminate);
  for (int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
        (current.sa_flags & SA_SIGINFO) != 0) {
      continue;  // someone else handles it
    }
    struct sigaction action {};
    action.sa_handler = onTerminatingSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(signal_number, &action, nullptr);
  }
}

void Logger::wakeWriter() const {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
}

ThreadBuffer& Logger::localBuffer() {
  LocalState& state = local_state;
  if (!state.buffer) {
    state.buffer = std::make_shared<ThreadBuffer>();
    std::lock_guard held(registry_mu);
    buffers.push_back(state.buffer);
  }
  return *state.buffer;
}

void Logger::submit(std::string_view lines) {
  if (has_sink.load(std::memory_order_relaxed)) {
    std::lock_guard held(sink_mu);
    if (sink) {
      sink(lines);
      return;
    }
  }
  if (direct.load(std::memory_order_relaxed) || tls_ended) {
    writeNow(lines);
    return;
  }
  ThreadBuffer& b = localBuffer();
  bool wake = false;
  {
    std::unique_lock held(b.mu);
    if (b.text.size() >= kMaxBytes) {
      // The output does not keep up (a pipe nobody reads): wait for the
      // writer a little once, then drop and count, never block the thread.
      if (!b.stalled) {
        b.waiting = true;
        wakeWriter();
        b.room.wait_for(held, kFullWait, [&b] { return b.text.size() < kMaxBytes; });
      }
      if (b.text.size() >= kMaxBytes) {
        b.stalled = true;
        const auto count = static_cast<uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
        dropped.fetch_add(count, std::memory_order_relaxed);
        dropped_total.fetch_add(count, std::memory_order_relaxed);
        return;
      }
    }
    b.text.append(lines);
    b.marks.push_back({seq.fetch_add(1), b.text.size()});
    if (b.text.size() >= kWakeBytes && !b.wake_sent) {
      b.wake_sent = true;
      wake = true;
    }
  }
  if (wake) wakeWriter();
}

// After everything logged before it, without waiting for the writer.
void Logger::writeNow(std::string_view lines) {
  // Bounded like a flush: at exit the output may be a pipe nobody reads.
  const auto deadline = SteadyClock::now() + kFlushDeadline;
  if (!drain_mu.try_lock_until(deadline)) return;
  drainLocked(seq.fetch_add(1), false, deadline);
  writeAll(lines, deadline);
  drain_mu.unlock();
}

void Logger::flush(bool best_effort, SteadyClock::time_point deadline) {
  if (deadline == SteadyClock::time_point::max()) {
    if (!lockFor(drain_mu, best_effort)) return;
  } else if (!drain_mu.try_lock_until(deadline)) {
    return;  // the writer is stuck on the output: nothing more can go out
  }
  drainLocked(seq.load(), best_effort, deadline);
  drain_mu.unlock();
}

void Logger::drainLocked(uint64_t cutoff, bool best_effort, SteadyClock::time_point deadline) {
  // A line numbered below `cutoff` drew its number before the cutoff was read,
  // with its buffer locked, so it is in its buffer by the time we lock it.
  {
    if (!lockFor(registry_mu, best_effort)) return;
    std::lock_guard registry(registry_mu, std::adopt_lock);
    batches.resize(buffers.size());
    for (size_t i = 0; i < buffers.size(); ++i) {
      ThreadBuffer& b = *buffers[i];
      Batch& batch = batches[i];
      batch.text.clear();
      batch.marks.clear();
      batch.drop = false;
      if (!lockFor(b.mu, best_effort)) continue;
      std::lock_guard held(b.mu, std::adopt_lock);
      size_t taken = b.marks.size();
      while (taken > 0 && b.marks[taken - 1].seq >= cutoff) --taken;
      if (taken == b.marks.size()) {
        std::swap(b.text, batch.text);
        std::swap(b.marks, batch.marks);
      } else if (taken > 0) {
        // Lines logged since the cutoff wait for the next round.
        const size_t bytes = b.marks[taken - 1].end;
        batch.text.assign(b.text, 0, bytes);
        batch.marks.assign(b.marks.begin(), b.marks.begin() + static_cast<ptrdiff_t>(taken));
        b.text.erase(0, bytes);
        b.marks.erase(b.marks.begin(), b.marks.begin() + static_cast<ptrdiff_t>(taken));
        for (Mark& m : b.marks) m.end -= bytes;
      }
      b.wake_sent = b.text.size() >= kWakeBytes;
      batch.drop = b.ended && b.text.empty();
      if (b.text.size() < kMaxBytes) b.stalled = false;
      if (b.waiting && b.text.size() < kMaxBytes) {
        b.waiting = false;
        b.room.notify_all();
      }
    }
    for (size_t i = buffers.size(); i-- > 0;) {
      if (batches[i].drop) buffers.erase(buffers.begin() + static_cast<ptrdiff_t>(i));
    }
  }

  // Back in numbering order: a k-way merge of the batches, each already in order.
  Batch* only = nullptr;
  size_t non_empty = 0;
  for (Batch& batch : batches) {
    if (batch.marks.empty()) continue;
    only = &batch;
    ++non_empty;
  }
  bool moved = true;
  if (non_empty == 1) {
    moved = writeAll(only->text, deadline);
  } else if (non_empty > 1) {
    using Head = std::pair<uint64_t, size_t>;  // next line's number, batch index
    std::priority_queue<Head, std::vector<Head>, std::greater<>> heads;
    std::vector<size_t> next(batches.size(), 0);
    for (size_t i = 0; i < batches.size(); ++i) {
      if (!batches[i].marks.empty()) heads.emplace(batches[i].marks[0].seq, i);
    }
    merged.clear();
    while (!heads.empty()) {
      const size_t i = heads.top().second;
      heads.pop();
      const Batch& batch = batches[i];
      const uint64_t limit = heads.empty() ? UINT64_MAX : heads.top().first;
      size_t k = next[i];
      const size_t from = k == 0 ? 0 : batch.marks[k - 1].end;
      while (k < batch.marks.size() && batch.marks[k].seq < limit) ++k;
      merged.append(batch.text, from, batch.marks[k - 1].end - from);
      next[i] = k;
      if (k < batch.marks.size()) heads.emplace(batch.marks[k].seq, i);
    }
    moved = writeAll(merged, deadline);
    if (merged.capacity() > kKeepCapacity) std::string().swap(merged);
  }
  // Output moves again: say how many lines were dropped meanwhile.
  if (moved && dropped.load(std::memory_order_relaxed) != 0) {
    const uint64_t lost = dropped.exchange(0, std::memory_order_relaxed);
    writeAll(FormatLine(std::chrono::system_clock::now(), Level::kError, "log lines dropped",
                        {{"lines", lost}}),
             deadline);
  }
  for (Batch& batch : batches) {
    if (batch.text.capacity() > kKeepCapacity) std::string().swap(batch.text);
  }
}

// Puts " repeated=N" before the newline ending `line`.
void appendRepeated(std::string& line, uint64_t count) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  line += " repeated=";
  line += std::to_string(count);
  line += '\n';
}

bool Logger::holdRepeat(std::string& line) {
  const size_t space = line.find(' ');
  if (space == std::string::npos) return false;
  std::string key = line.substr(space + 1);
  const auto now = SteadyClock::now();
  std::lock_guard held(repeat_mu);
  auto [it, added] = repeats.try_emplace(std::move(key));
  Repeat& r = it->second;
  if (!added && now - r.written < kRepeatWindow) {
    ++r.held;
    return true;
  }
  if (r.held > 0) appendRepeated(line, r.held);
  r.written = now;
  r.held = 0;
  return false;
}

void Logger::writeRepeats(bool all) {
  std::string lines;
  {
    std::lock_guard held(repeat_mu);
    if (repeats.empty()) return;
    const auto now = SteadyClock::now();
    const auto wall = std::chrono::system_clock::now();
    for (auto it = repeats.begin(); it != repeats.end();) {
      Repeat& r = it->second;
      const bool due = all || now - r.written >= kRepeatWindow;
      if (!due) {
        ++it;
      } else if (r.held == 0) {
        it = repeats.erase(it);  // nothing held back and its second is over
      } else {
        std::string line = "time=" + FormatTime(wall) + " " + it->first;
        appendRepeated(line, r.held);
        lines += line;
        r.written = now;
        r.held = 0;
        ++it;
      }
    }
  }
  if (!lines.empty()) submit(lines);
}

void Logger::runWriter() {
  for (;;) {
    pollfd wake{wake_fd, POLLIN, 0};
    if (poll(&wake, 1, kFlushIntervalMs) > 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_fd, &count, sizeof count);
    }
    writeRepeats(false);
    const int signal_number = pending_signal;
    flush(false);
    if (signal_number != 0) {
      // The handler has put the default action back (SA_RESETHAND); unless
      // the service has taken the signal over meanwhile, this ends the process.
      pending_signal = 0;
      std::raise(signal_number);
    }
  }
}

void emit(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  Logger& l = logger();
  if (static_cast<int>(level) < l.threshold.load(std::memory_order_relaxed)) return;
  const auto when = std::chrono::system_clock::now();
  if (tls_ended) {
    std::string line;
    AppendLine(line, when, level, msg, attrs);
    l.submit(line);
    return;
  }
  std::string& line = local_state.scratch;
  line.clear();
  AppendLine(line, when, level, msg, attrs);
  if (level == Level::kError && l.holdRepeat(line)) return;
  l.submit(line);
  if (line.capacity() > kWakeBytes) std::string().swap(line);
}

}  // namespace

void SetLevelFromText(std::string_view level_text) {
  SetLevel(level_text == "debug" ? Level::kDebug : Level::kInfo);
}

void SetLevel(Level threshold) {
  logger().threshold.store(static_cast<int>(threshold), std::memory_order_relaxed);
}

void SetSink(std::function<void(std::string_view line)> sink) {
  Logger& l = logger();
  l.flush(false);  // lines already logged go out first
  std::lock_guard held(l.sink_mu);
  l.has_sink.store(static_cast<bool>(sink));
  l.sink = std::move(sink);
}

void Write(std::string_view lines) { logger().submit(lines); }

void Flush() { logger().flush(false, SteadyClock::now() + kFlushDeadline); }

uint64_t DroppedLines() { return logger().dropped_total.load(std::memory_order_relaxed); }

void Debug(std::string_view msg, std::initializer_list<Attr> attrs) {
  emit(Level::kDebug, msg, attrs);
}
void Info(std::string_view msg, std::initializer_list<Attr> attrs) {
  emit(Level::kInfo, msg, attrs);
}
void Warn(std::string_view msg, std::initializer_list<Attr> attrs) {
  emit(Level::kWarn, msg, attrs);
}
void Error(std::string_view msg, std::initializer_list<Attr> attrs) {
  emit(Level::kError, msg, attrs);
}

}  // namespace halvorin::log
