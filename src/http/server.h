// Server: TCP listener and connections over Beast, serving a Router.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/router.h"

namespace halvorin::http {

// Request limits and defaults that clients see; each is a named constant here.
inline constexpr size_t kBodyLimit = 4 * 1024 * 1024;       // larger bodies: 413
inline constexpr size_t kHeaderLimit = 4096;                // request line + headers: else 431
inline constexpr size_t kMaxConnections = 262144;

struct ServerOptions {
  std::string app_name = "Halvorin API";
  unsigned threads = 0;  // 0: one per CPU the process may run on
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
  // (with "Connection: close") and their connections closed. Blocks until
  // Listen has returned, except when called from a handler.
  void Shutdown();

  // Port actually bound (after Listen started; 0 before).
  unsigned short BoundPort() const;

 private:
  struct Impl;
  Router router_;
  ServerOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvorin::http
