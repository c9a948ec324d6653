// A blocking HTTP/1.1 client for tests, speaking to a server on 127.0.0.1.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorin::testing {

// One answer as received. status is 0 when the exchange failed; body then
// holds the reason.
struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;

  // First header of that name (any case); "" when absent.
  std::string Header(std::string_view name) const;
};

// Sends one request on a new connection and reads the answer (no body for
// HEAD). A Host header is added unless given; Content-Length when a body is.
HttpReply HttpRequest(unsigned short port, std::string method, std::string target,
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::string body = {});

// Sends `bytes` as they are and returns everything read until the server
// closes the connection or `timeout` passes.
std::string RawExchange(unsigned short port, std::string bytes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace halvorin::testing
