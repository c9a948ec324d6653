// The framework stages: panic recovery, access log, CORS.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/context.h"

namespace halvorin::http {

// Runs the rest of the chain; an exception from it becomes an error with its
// message (status 500), answered by the error handler, and an ERROR line
// "handler failed" with the path and the message. Put it inside AccessLog so
// the answer has its access line.
HandlerFunc Recover();

struct AccessLogOptions {
  // Receives each whole line; standard output when empty.
  std::function<void(std::string_view)> sink;
  // Colour codes; by default on when stdout is a terminal, TERM != "dumb" and
  // NO_COLOR != "1".
  std::optional<bool> color;
};

// AccessLog writes "time | status | latency | ip | method | path | error" per
// request. It owns the clock task that refreshes the time text every 500 ms;
// keep it alive as long as the server.
class AccessLog {
 public:
  explicit AccessLog(AccessLogOptions options = {});
  ~AccessLog();
  HandlerFunc Stage();
  // Writes one line for an answer given outside the router (the server's own
  // answers to requests it could not read, an answer it gave up writing); an
  // empty method, path or error shows "-".
  void Line(int status, std::chrono::nanoseconds latency, std::string_view ip,
            std::string_view method, std::string_view path, std::string_view error) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Every origin allowed, no credentials; preflights answered 204 here, allowing
// GET, HEAD, POST and DELETE (a webhook subscription). Other requests with an Origin may read the
// plan and rate-limit headers (Access-Control-Expose-Headers).
HandlerFunc CORS();

// Whether the terminal colour rule holds for standard output.
bool ColorEnabled();

}  // namespace halvorin::http
