#include "log/log.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/utf8.h"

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
  void drainLocked(uint64_t cutoff, bool best_effort);
  void flush(bool best_effort);
  void runWriter();
  void wakeWriter() const;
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

  std::mutex drain_mu;         // one round of writing at a time
  std::vector<Batch> batches;  // guarded by drain_mu
  std::string merged;          // guarded by drain_mu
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
  logger().flush(true);
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

void flushAtExit() {
  Logger& l = logger();
  l.flush(false);
  l.direct.store(true);  // whatever is logged later cannot wait for the writer
}

// Waits for `mu`; in best-effort mode gives up after about 200 ms, since the
// holder may be the failing thread itself.
bool lockFor(std::mutex& mu, bool best_effort) {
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

void writeAll(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      poll(&out, 1, -1);
    } else {
      return;  // standard output is gone: there is nowhere to write
    }
  }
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
      b.waiting = true;
      wakeWriter();
      b.room.wait(held, [&b] { return b.text.size() < kMaxBytes; });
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
  std::lock_guard held(drain_mu);
  drainLocked(seq.fetch_add(1), false);
  writeAll(lines);
}

void Logger::flush(bool best_effort) {
  if (!lockFor(drain_mu, best_effort)) return;
  drainLocked(seq.load(), best_effort);
  drain_mu.unlock();
}

void Logger::drainLocked(uint64_t cutoff, bool best_effort) {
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
  if (non_empty == 1) {
    writeAll(only->text);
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
    writeAll(merged);
    if (merged.capacity() > kKeepCapacity) std::string().swap(merged);
  }
  for (Batch& batch : batches) {
    if (batch.text.capacity() > kKeepCapacity) std::string().swap(batch.text);
  }
}

void Logger::runWriter() {
  for (;;) {
    pollfd wake{wake_fd, POLLIN, 0};
    if (poll(&wake, 1, kFlushIntervalMs) > 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_fd, &count, sizeof count);
    }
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

const char* levelText(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at the front of `s` (non-empty). Returns the code
// point and its length, or -1 and length 1 for an invalid byte.
std::pair<int32_t, size_t> decodeRune(std::string_view s) {
  const size_t len = UTF8SequenceLength(s, 0);
  if (len == 0) return {-1, 1};
  return {static_cast<int32_t>(DecodeUTF8(s, 0, len)), len};
}

// Whether a non-ASCII code point shows as a glyph: controls, spaces other
// than U+0020, format characters, private-use code points and noncharacters
// do not. Unassigned code points are not tracked and count as printable.
bool isPrintableRune(int32_t r) {
  struct Range {
    int32_t lo, hi;
  };
  static constexpr Range kHidden[] = {
      {0x0080, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
      {0x1680, 0x1680},    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x206F},    {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF},    {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE00FF},
      {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF in every plane
  for (const auto& range : kHidden) {
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) return true;
      ++i;
      continue;
    }
    auto [r, size] = decodeRune(s.substr(i));
    if (r < 0 || r == 0xFFFD || !isPrintableRune(r)) return true;
    i += size;
  }
  return false;
}

// Double-quoted with backslash escapes: printable characters stay as they
// are, invalid bytes become \xNN, other characters \uNNNN or \UNNNNNNNN.
void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    auto [r, size] = decodeRune(s.substr(i));
    if (r < 0) {
      out.append("\\x");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out.append("\\x");
          out.push_back(kHex[r >> 4]);
          out.push_back(kHex[r & 0xF]);
        } else if (isPrintableRune(r)) {
          out.append(s.substr(i, size));
        } else if (r < 0x10000) {
          out.append("\\u");
          for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
        } else {
          out.append("\\U");
          for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
        }
    }
    i += size;
  }
  out.push_back('"');
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Shortest round-trip digits in the %g layout: exponent form below 1e-4 and
// from 1e6 up, with at least two exponent digits (1e-05, 1e+06), plain
// otherwise (0.0001, 123456); NaN, +Inf and -Inf by name.
void appendDouble(std::string& out, double v) {
  if (v != v) {
    out.append("NaN");
    return;
  }
  if (v == std::numeric_limits<double>::infinity()) {
    out.append("+Inf");
    return;
  }
  if (v == -std::numeric_limits<double>::infinity()) {
    out.append("-Inf");
    return;
  }
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // sci: [-]d[.ddd]e(+|-)XX
  bool negative = sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  const size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exp = 0;
  {
    std::string_view exp_text = sci.substr(e + 1);
    const bool exp_negative = exp_text[0] == '-';
    std::from_chars(exp_text.data() + 1, exp_text.data() + exp_text.size(), exp);
    if (exp_negative) exp = -exp;
  }
  char digits[24];
  size_t nd = 0;
  for (char ch : mantissa) {
    if (ch != '.') digits[nd++] = ch;
  }
  if (negative) out.push_back('-');
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out.push_back('0');
    appendInt(out, mag);
    return;
  }
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, nd);
  } else if (static_cast<size_t>(point) >= nd) {
    out.append(digits, nd);
    out.append(static_cast<size_t>(point) - nd, '0');
  } else {
    out.append(digits, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits + point, nd - static_cast<size_t>(point));
  }
}

// Writes v / 10^prec with the fraction's trailing zeros (and a bare point)
// left out; returns v / 10^prec for the caller to continue with.
uint64_t fmtFrac(char* buf, size_t& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void fmtInt(char* buf, size_t& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

void appendAttrValue(std::string& out, const Attr::Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendValue(out, v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          appendInt(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          appendDouble(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else {
          out.append(FormatDuration(v));
        }
      },
      value);
}

void appendLine(std::string& out, std::chrono::system_clock::time_point when, Level level,
                std::string_view msg, std::initializer_list<Attr> attrs) {
  out.append("time=");
  out.append(FormatTime(when));
  out.append(" level=");
  out.append(levelText(level));
  out.append(" msg=");
  AppendValue(out, msg);
  for (const Attr& attr : attrs) {
    out.push_back(' ');
    AppendValue(out, attr.key);
    out.push_back('=');
    appendAttrValue(out, attr.value);
  }
  out.push_back('\n');
}

void emit(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  Logger& l = logger();
  if (static_cast<int>(level) < l.threshold.load(std::memory_order_relaxed)) return;
  const auto when = std::chrono::system_clock::now();
  if (tls_ended) {
    std::string line;
    appendLine(line, when, level, msg, attrs);
    l.submit(line);
    return;
  }
  std::string& line = local_state.scratch;
  line.clear();
  appendLine(line, when, level, msg, attrs);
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

void Flush() { logger().flush(false); }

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

std::string FormatLine(std::chrono::system_clock::time_point when, Level level,
                       std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string out;
  out.reserve(64 + msg.size() + attrs.size() * 24);
  appendLine(out, when, level, msg, attrs);
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(when);  // truncated, never rounded up
  const auto secs = floor<seconds>(ms);
  const int millis = static_cast<int>((ms - secs).count());
  const std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm local{};
  localtime_r(&t, &local);

  char buf[40];
  const long offset_minutes = local.tm_gmtoff / 60;  // seconds of the offset are dropped
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                        millis);
  std::string out(buf, static_cast<size_t>(n));
  if (offset_minutes == 0) {
    out.push_back('Z');
  } else {
    const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset_minutes < 0 ? '-' : '+',
                      magnitude / 60, magnitude % 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  size_t w = sizeof buf;
  const int64_t count = d.count();
  const bool negative = count < 0;
  // Unsigned magnitude, so the most negative duration has one too.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  constexpr uint64_t kMicrosecond = 1000, kMillisecond = 1000000, kSecond = 1000000000;
  if (u < kSecond) {
    // Below one second the unit shrinks: 1.2ms, 850µs, 12ns.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign, encoded C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(buf, w, u, prec);
    fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(buf, w, u, 9);
    fmtInt(buf, w, u % 60);  // whole seconds
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {  // hours are the largest unit: days vary in length
        buf[--w] = 'h';
        fmtInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

void AppendValue(std::string& out, std::string_view value) {
  if (needsQuoting(value)) {
    appendQuoted(out, value);
  } else {
    out.append(value);
  }
}

}  // namespace halvorin::log
