// The process-wide structured logger: key=value lines on standard output.
// Lines are handed to a writer thread that writes them, in the order they
// were logged, when a thread's buffer fills and at least every 100 ms; the
// process's exits write what is left (return from main, std::exit, Flush
// before std::_Exit, std::terminate, SIGINT and SIGTERM while they still have
// their default effect).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

namespace halvorin::log {

enum class Level { kDebug, kInfo, kWarn, kError };

// One attribute of a record. Integers are written in decimal, durations in the
// shortest unit-suffixed form (1.5s, 2m3.5s), errors as their message.
struct Attr {
  using Value = std::variant<std::string, int64_t, double, bool, std::chrono::nanoseconds>;

  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.message) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  template <typename I>
  requires std::integral<I> &&(!std::same_as<I, bool>)Attr(std::string k, I v)
      : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  template <typename Rep, typename Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> d)
      : key(std::move(k)), value(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}

  std::string key;
  Value value;
};

// Sets the threshold: debug when level_text is exactly "debug", info otherwise.
void SetLevelFromText(std::string_view level_text);
void SetLevel(Level threshold);

// Redirects the output (tests); nullptr restores standard output. Each line is
// handed over whole, at once, on the thread that logs it.
void SetSink(std::function<void(std::string_view line)> sink);

// Hands text made of whole lines (such as the access log's) to the same
// writer, after every line logged before it.
void Write(std::string_view lines);

// Writes every line logged so far before it returns. Call it before ending
// the process with std::_Exit or printing to standard output directly.
void Flush();

// Lines dropped since the start because the output did not keep up (metrics).
uint64_t DroppedLines();

void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Info(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Error(std::string_view msg, std::initializer_list<Attr> attrs = {});

// Builds one line (with its newline): time=... level=... msg=... attrs...
std::string FormatLine(std::chrono::system_clock::time_point when, Level level,
                       std::string_view msg, std::initializer_list<Attr> attrs);

// Local RFC 3339 time with exactly three fraction digits and a numeric offset
// ("Z" for UTC): 2024-03-05T14:30:00.123-03:00.
std::string FormatTime(std::chrono::system_clock::time_point when);

// Shortest unit-suffixed duration text: 0s, 850µs, 1.234567ms, 1.5s, 2m3.5s, 1h0m0s.
std::string FormatDuration(std::chrono::nanoseconds d);

// Appends a value bare when it is non-empty valid UTF-8 made only of printable
// characters other than space, '=' and '"'; quoted with escapes otherwise.
void AppendValue(std::string& out, std::string_view value);

}  // namespace halvorin::log
