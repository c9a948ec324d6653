#include "http/server.h"

#include <sched.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/middleware.h"
#include "http/text.h"

namespace halvorin::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = tcp::socket::rebind_executor<Strand>::other;
using boost::system::error_code;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kFrameworkName = "halvorin/http v1.0.0";
// After an error answer the connection is closed once the client stops
// sending or this much time has passed, so the answer is not lost to a reset.
constexpr std::chrono::milliseconds kLingerTime(1000);
// Pause before accepting again after accept failed (descriptors exhausted).
constexpr std::chrono::milliseconds kAcceptRetryDelay(10);
// A read buffer grown beyond this by a large request is released afterwards.
constexpr size_t kKeptBufferCapacity = 64 * 1024;

// One accepted connection; its socket is used on its own strand only.
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(Socket s) : socket(std::move(s)) {}
  Socket socket;
  // Not serving a request: reading or waiting for one (strand only). Shutdown
  // closes such connections, so a client that never finishes its request
  // cannot hold the server open.
  bool idle = false;
  std::optional<asio::steady_timer> linger;  // strand only
};

// "Date" value, formatted once per second per thread.
std::string_view httpDate() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[32];
  thread_local size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    gmtime_r(&now, &utc);
    int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          kDays[utc.tm_wday % 7], utc.tm_mday % 100, kMonths[utc.tm_mon % 12],
                          (utc.tm_year + 1900) % 10000, utc.tm_hour % 100, utc.tm_min % 100,
                          utc.tm_sec % 100);
    length = n > 0 ? static_cast<size_t>(n) : 0;
    cached_second = now;
  }
  return {text, length};
}

bool bodylessStatus(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

void appendNumber(std::string& out, uint64_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

// Header name in canonical form: "x-ratelimit-limit" -> "X-Ratelimit-Limit".
void appendCanonicalName(std::string& out, std::string_view name) {
  bool upper = true;
  for (char ch : name) {
    out.push_back(upper ? UpperASCII(ch) : LowerASCII(ch));
    upper = ch == '-';
  }
}

// Header values never carry line breaks onto the wire.
void appendHeaderValue(std::string& out, std::string_view value) {
  for (char ch : value) out.push_back(ch == '\r' || ch == '\n' ? ' ' : ch);
}

// Headers the server writes itself; a handler's own copy is dropped.
bool serverOwnedHeader(std::string_view name) {
  return EqualFold(name, "Content-Length") || EqualFold(name, "Date") ||
         EqualFold(name, "Connection") || EqualFold(name, "Transfer-Encoding");
}

// Status line and headers of `res`. Returns whether a body follows.
bool appendResponseHead(std::string& out, const Response& res, bool keep_alive,
                        bool http10) {
  int status = res.status == 0 ? 200 : res.status;
  if (status < 100 || status > 999) status = 500;
  out += "HTTP/1.1 ";
  appendNumber(out, static_cast<uint64_t>(status));
  out.push_back(' ');
  bhttp::status known = bhttp::int_to_status(static_cast<unsigned>(status));
  if (known == bhttp::status::unknown) {
    out += "Unknown";
  } else {
    std::string_view reason = bhttp::obsolete_reason(known);
    out.append(reason.data(), reason.size());
  }
  out += "\r\n";
  for (const auto& [name, value] : res.headers) {
    if (serverOwnedHeader(name)) continue;
    appendCanonicalName(out, name);
    out += ": ";
    appendHeaderValue(out, value);
    out += "\r\n";
  }
  bool with_body = !bodylessStatus(status);
  if (with_body) {
    out += "Content-Length: ";
    appendNumber(out, res.head_content_length.value_or(res.body.size()));
    out += "\r\n";
  }
  out += "Date: ";
  out += httpDate();
  out += "\r\n";
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return with_body && !res.head_content_length;
}

// The plain-text answer to a request that could not be read.
void appendTransportError(std::string& out, int status, std::string_view text) {
  Response res;
  res.status = status;
  res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  res.body.assign(text);
  appendResponseHead(out, res, false, false);
  out += res.body;
}

// Parse failures answered to the client; anything else (the peer went away,
// the connection was closed) ends the connection silently.
std::optional<std::pair<int, std::string>> transportAnswer(const error_code& ec) {
  static const auto& category = bhttp::make_error_code(bhttp::error::bad_method).category();
  if (ec.category() != category) return std::nullopt;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return std::nullopt;
  }
  if (ec == bhttp::error::header_limit) return {{431, "Request Header Fields Too Large"}};
  if (ec == bhttp::error::body_limit) return {{413, "Request Entity Too Large"}};
  return {{400, ec.message()}};
}

// Port text of a listen address: decimal 0 to 65535.
std::optional<unsigned short> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

size_t codePoints(std::string_view text) {
  size_t n = 0;
  for (char ch : text) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string dotted(std::string_view label, std::string_view value, size_t width) {
  std::string out(label);
  out.push_back(' ');
  size_t used = label.size() + 2 + value.size();
  out.append(used < width ? width - used : 1, '.');
  out.push_back(' ');
  out += value;
  return out;
}

// The framed start-up block on standard output.
void printBanner(std::string_view app_name, std::string_view host, unsigned short port,
                 size_t handlers) {
  bool color = ColorEnabled();
  std::string port_text = std::to_string(port);
  std::string pid_text = std::to_string(::getpid());
  constexpr size_t kColumn = 24;
  std::string left1 = dotted("Handlers", std::to_string(handlers), kColumn);
  std::string right1 = dotted("Processes", "1", kColumn);
  std::string left2 = dotted("Prefork", "Disabled", kColumn);
  std::string right2 = dotted("PID", pid_text, kColumn);

  struct Line {
    std::string text;
    bool centred;
  };
  std::vector<Line> lines = {
      {std::string(app_name), true},
      {std::string(kFrameworkName), true},
      {"http://127.0.0.1:" + port_text, true},
      {"(bound on host " + std::string(host) + " and port " + port_text + ")", true},
      {"", true},
      {left1 + "  " + right1, false},
      {left2 + "  " + right2, false},
  };
  size_t inner = 0;
  for (const auto& l : lines) inner = std::max(inner, codePoints(l.text));
  inner += 4;

  std::string_view cyan = color ? "\x1b[96m" : "";
  std::string_view reset = color ? "\x1b[0m" : "";
  std::string out;
  out += " +";
  out.append(inner, '-');
  out += "+\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    size_t pad = inner - codePoints(l.text);
    size_t left = l.centred ? pad / 2 : 2;
    out += " |";
    out.append(left, ' ');
    if (i < 3 && !l.text.empty()) {
      out += cyan;
      out += l.text;
      out += reset;
    } else {
      out += l.text;
    }
    out.append(pad - left, ' ');
    out += "|\n";
  }
  out += " +";
  out.append(inner, '-');
  out += "+\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void runIO(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      // A handler let an exception out; the connections it served are gone,
      // the rest keep running.
    }
  }
}

}  // namespace

struct Server::Impl {
  explicit Impl(unsigned thread_count)
      : io(static_cast<int>(thread_count)), accept_strand(asio::make_strand(io)) {}

  asio::io_context io;
  Strand accept_strand;
  std::optional<tcp::acceptor> acceptor;  // used on accept_strand once serving
  const Router* router = nullptr;
  std::atomic<unsigned short> port{0};
  std::atomic<size_t> conn_count{0};
  std::atomic<bool> stopping_now{false};  // mirror of `stopping` for the hot path

  std::mutex mu;
  std::condition_variable done_cv;
  bool started = false;    // guarded by mu
  bool listening = false;  // guarded by mu: between bind and the end of Listen
  bool stopping = false;   // guarded by mu
  std::unordered_set<Conn*> conns;  // guarded by mu

  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Serve(std::shared_ptr<Conn> conn);
  asio::awaitable<void> Linger(const std::shared_ptr<Conn>& conn, beast::flat_buffer& buffer);
  void Forget(Conn* conn);
};

asio::awaitable<void> Server::Impl::AcceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(io), kAsTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      asio::steady_timer pause(accept_strand, kAcceptRetryDelay);
      co_await pause.async_wait(kAsTuple);
      if (!acceptor->is_open()) co_return;
      continue;
    }
    if (conn_count.load(std::memory_order_relaxed) >= kMaxConnections) {
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto conn = std::make_shared<Conn>(std::move(socket));
    {
      std::lock_guard lock(mu);
      if (stopping) {
        error_code ignored;
        conn->socket.close(ignored);
        continue;
      }
      conns.insert(conn.get());
      conn_count.fetch_add(1, std::memory_order_relaxed);
    }
    auto executor = conn->socket.get_executor();
    asio::co_spawn(executor, Serve(std::move(conn)), asio::detached);
  }
}

void Server::Impl::Forget(Conn* conn) {
  std::lock_guard lock(mu);
  conns.erase(conn);
  conn_count.fetch_sub(1, std::memory_order_relaxed);
}

asio::awaitable<void> Server::Impl::Linger(const std::shared_ptr<Conn>& conn,
                                           beast::flat_buffer& buffer) {
  error_code ec;
  conn->socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  conn->linger.emplace(conn->socket.get_executor(), kLingerTime);
  conn->linger->async_wait([conn](const error_code& wait_ec) {
    if (wait_ec) return;
    error_code ignored;
    conn->socket.close(ignored);
  });
  buffer.clear();
  for (;;) {
    auto [read_ec, n] = co_await conn->socket.async_read_some(buffer.prepare(4096), kAsTuple);
    if (read_ec) break;
    (void)n;
  }
  conn->linger->cancel();
}

asio::awaitable<void> Server::Impl::Serve(std::shared_ptr<Conn> conn) {
  Socket& socket = conn->socket;
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  std::string client_ip;
  auto remote = socket.remote_endpoint(ec);
  if (!ec) client_ip = remote.address().to_string();

  beast::flat_buffer buffer;
  std::string head;
  try {
    for (;;) {
      conn->idle = true;
      if (stopping_now.load()) break;

      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
      parser.body_limit(kBodyLimit);
      auto [read_ec, header_bytes] = co_await bhttp::async_read_header(socket, buffer, parser,
                                                                       kAsTuple);
      ec = read_ec;
      if (!ec && header_bytes > kHeaderLimit) ec = bhttp::error::header_limit;
      if (!ec && !parser.is_done()) {
        auto expect = parser.get()[bhttp::field::expect];
        if (parser.get().version() >= 11 && EqualFold({expect.data(), expect.size()},
                                                      "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [write_ec, written] = co_await asio::async_write(
              socket, asio::buffer(kContinue.data(), kContinue.size()), kAsTuple);
          (void)written;
          if (write_ec) break;
        }
        auto [body_ec, body_bytes] = co_await bhttp::async_read(socket, buffer, parser, kAsTuple);
        (void)body_bytes;
        ec = body_ec;
      }
      if (ec) {
        auto answer = transportAnswer(ec);
        if (!answer) break;
        head.clear();
        appendTransportError(head, answer->first, answer->second);
        auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(head),
                                                              kAsTuple);
        (void)written;
        if (!write_ec) co_await Linger(conn, buffer);
        break;
      }

      conn->idle = false;
      auto& msg = parser.get();
      bool keep_alive = msg.keep_alive();
      bool http10 = msg.version() < 11;
      Request req;
      req.method.assign(msg.method_string().data(), msg.method_string().size());
      req.target.assign(msg.target().data(), msg.target().size());
      req.headers.reserve(8);
      for (const auto& field : msg) {
        req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      req.body = std::move(msg.body());
      req.client_ip = client_ip;

      Response res = router->Handle(std::move(req));
      if (stopping_now.load()) keep_alive = false;

      head.clear();
      bool with_body = appendResponseHead(head, res, keep_alive, http10);
      std::array<asio::const_buffer, 2> out = {
          asio::buffer(head), with_body ? asio::buffer(res.body) : asio::const_buffer()};
      auto [write_ec, written] = co_await asio::async_write(socket, out, kAsTuple);
      (void)written;
      if (write_ec) break;
      if (!keep_alive) {
        socket.shutdown(tcp::socket::shutdown_send, ec);
        break;
      }
      if (buffer.size() == 0 && buffer.capacity() > kKeptBufferCapacity) buffer.shrink_to_fit();
    }
  } catch (...) {
    // Out of memory or a fault in a handler: drop this connection only.
  }
  Forget(conn.get());
  socket.close(ec);
}

namespace {

// CPUs this process may run on (its affinity mask), at least one.
unsigned usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::max(1, CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Server::Server(ServerOptions options) : options_(std::move(options)) {
  if (options_.threads == 0) options_.threads = usableCPUs();
  impl_ = std::make_unique<Impl>(options_.threads);
  impl_->router = &router_;
}

Server::~Server() { Shutdown(); }

unsigned short Server::BoundPort() const { return impl_->port.load(); }

Result<> Server::Listen(std::string_view address) {
  Impl& impl = *impl_;
  size_t colon = address.rfind(':');
  std::string_view host_text = colon == std::string_view::npos ? "" : address.substr(0, colon);
  std::string_view port_text = colon == std::string_view::npos ? address : address.substr(colon + 1);
  auto port = parsePort(port_text);
  if (!port) {
    return Error{"failed to listen: address " + std::string(address) + ": invalid port"};
  }
  asio::ip::address_v4 host = asio::ip::address_v4::any();
  if (host_text == "localhost") {
    host = asio::ip::address_v4::loopback();
  } else if (!host_text.empty()) {
    error_code ec;
    host = asio::ip::make_address_v4(std::string(host_text), ec);
    if (ec) return Error{"failed to listen: address " + std::string(address) + ": invalid host"};
  }

  {
    std::lock_guard lock(impl.mu);
    if (impl.started) return Error{"failed to listen: server already started"};
    impl.started = true;
    if (impl.stopping) return Ok();
  }

  tcp::acceptor& acceptor = impl.acceptor.emplace(impl.io);
  std::string where = std::string(address);
  error_code ec;
  if (acceptor.open(tcp::v4(), ec); ec) return Error{"failed to listen: socket: " + ec.message()};
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(tcp::endpoint(host, *port), ec); ec) {
    return Error{"failed to listen: bind " + where + ": " + ec.message()};
  }
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Error{"failed to listen: listen " + where + ": " + ec.message()};
  }
  impl.port.store(acceptor.local_endpoint(ec).port());

  {
    std::lock_guard lock(impl.mu);
    if (impl.stopping) {
      acceptor.close(ec);
      return Ok();
    }
    impl.listening = true;
  }

  printBanner(options_.app_name, host.to_string(), impl.port.load(), router_.HandlerCount());

  asio::co_spawn(impl.accept_strand, impl.AcceptLoop(), asio::detached);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < options_.threads; ++i) pool.emplace_back([&impl] { runIO(impl.io); });
  runIO(impl.io);
  for (auto& t : pool) t.join();

  {
    std::lock_guard lock(impl.mu);
    impl.listening = false;
  }
  impl.done_cv.notify_all();
  return Ok();
}

void Server::Shutdown() {
  Impl& impl = *impl_;
  std::unique_lock lock(impl.mu);
  if (!impl.stopping) {
    impl.stopping = true;
    impl.stopping_now.store(true);
    if (impl.listening) {
      asio::post(impl.accept_strand, [&impl] {
        error_code ignored;
        impl.acceptor->close(ignored);
      });
      for (Conn* c : impl.conns) {
        asio::post(c->socket.get_executor(), [conn = c->shared_from_this()] {
          if (!conn->idle) return;
          error_code ignored;
          conn->socket.close(ignored);
        });
      }
    }
  }
  // A handler that shuts the server down cannot wait for itself.
  if (impl.io.get_executor().running_in_this_thread()) return;
  impl.done_cv.wait(lock, [&impl] { return !impl.listening; });
}

}  // namespace halvorin::http
