// Small helpers shared by the http tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/context.h"

namespace halvorin::http::testing {

// An in-memory request from 10.1.2.3.
inline Request MakeRequest(std::string method, std::string target,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.headers = std::move(headers);
  req.client_ip = "10.1.2.3";
  return req;
}

// Whether `text` has the shape of `pattern`: '#' a digit, '@' a letter, any
// other character itself.
inline bool HasShape(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char t = text[i], p = pattern[i];
    bool ok = p == '#'   ? (t >= '0' && t <= '9')
              : p == '@' ? ((t >= 'a' && t <= 'z') || (t >= 'A' && t <= 'Z'))
                         : t == p;
    if (!ok) return false;
  }
  return true;
}

// A plain TCP connection to 127.0.0.1 for tests that send bytes as they
// choose, in pieces, slowly, or without reading the answers.
class RawConn {
 public:
  // `receive_buffer`: a small SO_RCVBUF (bytes) makes unread answers back up
  // quickly; 0 keeps the system's.
  explicit RawConn(unsigned short port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }

  // Sends all of `bytes`; false once the peer has gone.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Sends what fits without waiting; the number of bytes sent.
  size_t SendNoWait(std::string_view bytes) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  // Whether bytes (or the end of the stream) can be read within `timeout`.
  bool Readable(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  }
  // Reads until the peer closes or `timeout` passes; sets closed().
  std::string ReadAll(std::chrono::milliseconds timeout) { return ReadUntil("", timeout); }
  // Reads until `out` holds `needle` (never, when it is empty) or the peer
  // closes, within `timeout`.
  std::string ReadUntil(std::string_view needle, std::chrono::milliseconds timeout) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + timeout;
    char chunk[16384];
    while (!closed_ && (needle.empty() || out.find(needle) == std::string::npos)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Readable(left)) break;
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(chunk, static_cast<size_t>(n));
    }
    return out;
  }
  // The peer closed its side (seen by a read).
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

}  // namespace halvorin::http::testing
