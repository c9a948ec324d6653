// Server: TCP listener and connections over Beast, serving a Router.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/router.h"

namespace halvorin::http {

// Request limits and defaults that clients see; each is a named constant here.
inline constexpr size_t kBodyLimit = 4 * 1024 * 1024;  // larger bodies: 413
inline constexpr size_t kHeaderLimit = 4096;           // request line + headers: else 431
inline constexpr size_t kMaxConnections = 262144;
// A chunked body's framing counts against kHeaderLimit too: each chunk-size
// line (with its extensions) and the trailer section must fit in it, and so
// must the extensions of all chunks together; otherwise 431. Trailer fields
// never reach the handlers.

// Default deadlines (zero in ServerOptions turns one off).
inline constexpr std::chrono::seconds kHeaderTimeout{60};  // request head, from its first byte
inline constexpr std::chrono::seconds kBodyTimeout{60};    // each body read making progress
inline constexpr std::chrono::seconds kIdleTimeout{75};    // keep-alive wait for the next request
inline constexpr std::chrono::seconds kShutdownGrace{10};  // running requests after Shutdown
inline constexpr std::chrono::seconds kWriteTimeout{60};   // an answer's write making progress
inline constexpr unsigned kWorkerThreads = 4;
// Threads producing streamed bodies: at most this many run at once, the others
// wait their turn holding no store connection.
inline constexpr unsigned kStreamThreads = 2;
// A streamed body is handed to its connection in pieces of this size (at most
// two held per connection); a body that ends within one piece is sent whole.
inline constexpr size_t kStreamPiece = 64 * 1024;

// An answer the server gave up writing because the client took none of it
// for the write timeout; its connection has been closed.
struct WriteTimeout {
  std::string_view method;
  std::string_view path;  // without the query
  std::string_view client_ip;
  int status = 0;
  std::chrono::nanoseconds elapsed{0};  // from the start of handling to the close
  uint64_t bytes_written = 0;           // of the answer, head included
};

// A whole request body, from the end of its head.
inline constexpr std::chrono::seconds kBodyTotalTimeout{120};
// Memory all unfinished request bodies together may hold (0: no cap).
inline constexpr size_t kBodyMemory = size_t{256} << 20;

// An answer the server wrote itself to a request it could not read (400,
// 408, 413, 431, 503): what its access line shows.
struct TransportRecord {
  int status = 0;
  std::string_view text;                // the answer's text: "Request Timeout", say
  std::string_view client_ip;           // the peer's address
  std::string_view method;              // empty when the request line was not read
  std::string_view path;                // the target without its query; empty likewise
  std::chrono::nanoseconds latency{0};  // from the request's first byte
};

struct ServerOptions {
  std::string app_name = "Halvorin API";
  bool banner = true;  // print the start-up banner when listening
  // I/O threads; 0: one per CPU the process may run on. Each connection is
  // served by one of them, in turn, from accept to close; the thread calling
  // Listen accepts.
  unsigned threads = 0;
  unsigned workers = kWorkerThreads;  // threads running the Exec::kWorker routes
  // A request whose head or body stalls past its deadline is answered 408
  // "Request Timeout" and its connection closed; a connection that sent
  // nothing by its deadline (a new one after header_timeout, a kept-alive one
  // after idle_timeout) is closed without an answer. No deadline runs while a
  // request is handled; its answer's writes have write_timeout.
  std::chrono::nanoseconds header_timeout = kHeaderTimeout;
  std::chrono::nanoseconds body_timeout = kBodyTimeout;
  std::chrono::nanoseconds body_total_timeout = kBodyTotalTimeout;
  std::chrono::nanoseconds idle_timeout = kIdleTimeout;
  std::chrono::nanoseconds shutdown_grace = kShutdownGrace;
  // An answer whose write makes no progress for this long (the client does
  // not read) is abandoned and its connection closed, its buffers freed.
  std::chrono::nanoseconds write_timeout = kWriteTimeout;
  unsigned stream_threads = kStreamThreads;
  // Called on the connection's thread for each abandoned answer (the access
  // log writes its line).
  std::function<void(const WriteTimeout&)> on_write_timeout = nullptr;
  // Bytes the bodies being read may hold together (their buffers included).
  // A body that would take them past it first cuts, oldest first, the bodies
  // that brought nothing for a second (408); when that leaves too little
  // room, it is answered 503 "Service Unavailable" and its connection closed.
  size_t body_memory = kBodyMemory;
  // Called on the connection's I/O thread for each TransportRecord, before
  // the answer is written (the access log, so that every answer has its line).
  std::function<void(const TransportRecord&)> on_transport_answer = nullptr;
  // Called on the accepting thread for each accepted connection, before it
  // is served (tests inject failures through it).
  std::function<void()> on_accept = nullptr;
};

// Server owns the listener and every connection. Listen blocks the calling
// thread; Shutdown may be called from any thread, once or more.
class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();

  Router& router() { return router_; }

  // Binds ":port" or "host:port" on IPv4, prints the start-up banner and serves
  // until Shutdown; returns Ok once every connection has ended. Error
  // "failed to listen: <reason>" when the address is invalid or binding fails.
  // Returns Ok at once when Shutdown came first.
  Result<> Listen(std::string_view address);

  // Closes the listener and idle connections; active requests are answered
  // (with "Connection: close") and their connections closed. Connections
  // still open after the shutdown grace period (an answer the client does not
  // read, say) are closed then. Blocks until Listen has returned, except when
  // called from a handler.
  void Shutdown();

  // Port actually bound (after Listen started; 0 before).
  unsigned short BoundPort() const;
  // Connections open now (metrics).
  size_t OpenConnections() const;

 private:
  struct Impl;
  Router router_;
  ServerOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvorin::http
