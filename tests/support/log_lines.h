// LogLines: the service's log lines captured for the length of a test.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log.h"

namespace halvorin::testing {

// Captures every line logged while it lives (log::SetSink), from any thread.
class LogLines {
 public:
  LogLines() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> held(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { log::SetSink(nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> All() {
    std::lock_guard<std::mutex> held(mu_);
    return lines_;
  }
  // Every line so far, one after the other (each ends with its newline).
  std::string Text() {
    std::string text;
    for (const auto& line : All()) text += line;
    return text;
  }
  void Clear() {
    std::lock_guard<std::mutex> held(mu_);
    lines_.clear();
  }
  // Index of the first line holding `text`, or -1.
  int Find(std::string_view text) {
    auto lines = All();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  int Count(std::string_view text) {
    int n = 0;
    for (const auto& line : All()) n += line.find(text) != std::string::npos;
    return n;
  }
  bool WaitFor(std::string_view text,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (Find(text) >= 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // The lines whose message is `msg` (bare or quoted) that also hold `also`.
  std::vector<std::string> WithMessage(std::string_view msg, std::string_view also = "") {
    const std::string bare = " msg=" + std::string(msg) + " ";
    const std::string quoted = " msg=\"" + std::string(msg) + "\"";
    std::vector<std::string> found;
    for (auto& line : All()) {
      const bool named =
          line.find(bare) != std::string::npos || line.find(quoted) != std::string::npos;
      if (named && line.find(also) != std::string::npos) found.push_back(std::move(line));
    }
    return found;
  }
  // The first of WithMessage, "" when there is none.
  std::string FirstWithMessage(std::string_view msg, std::string_view also = "") {
    auto found = WithMessage(msg, also);
    return found.empty() ? "" : found.front();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace halvorin::testing
