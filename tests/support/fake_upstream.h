// FakeUpstream: a local HTTP/1.1 server standing in for the outside data services in tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorin::testing {

// A request as the fake saw it.
struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent: /a/b?x=1
  std::string path;    // target up to the "?"
  std::string query;   // after the "?", empty when there is none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Value of the first header named `name` (any case), empty when absent.
  std::string Header(std::string_view name) const;
};

// What the fake answers. With `stall` set it sends the headers (announcing the
// whole body's length) and the first `stall_after_bytes` of the body, then
// sends nothing more until the client gives up or the server is destroyed;
// with `cut` as well it closes the connection there instead. With
// `drip_interval` set it sends the body `drip_bytes` at a time, pausing that
// long before each piece.
struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // extra, e.g. Location
  std::chrono::milliseconds delay{0};                        // wait this long before answering
  bool stall = false;
  size_t stall_after_bytes = 0;
  bool cut = false;
  std::chrono::milliseconds drip_interval{0};
  size_t drip_bytes = 1;
};

// An HTTP/1.1 server on 127.0.0.1 (a free port) served by its own threads;
// keep-alive and concurrent connections are handled. Unknown paths get 404.
// Route, Handle and Targets may be called from any thread at any time;
// destruction closes every connection and joins the threads.
class FakeUpstream {
 public:
  FakeUpstream();
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  std::string BaseURL() const;
  int Port() const;

  // Answers every request for `path` (compared without the query) with a
  // fixed reply; replaces an earlier route or handler for that path.
  void Route(std::string path, int status, std::string body,
             std::string content_type = "application/json");
  // Same with the contents of `file`, read now; throws std::runtime_error when
  // the file cannot be read.
  void RouteFile(std::string path, const std::string& file,
                 std::string content_type = "application/octet-stream");
  // Answers requests for `path` by calling `handler` on a server thread.
  void Handle(std::string path, std::function<FakeReply(const FakeRequest&)> handler);

  // Every request target seen so far, in arrival order.
  std::vector<std::string> Targets() const;
  // Every request seen so far, in arrival order.
  std::vector<FakeRequest> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvorin::testing
