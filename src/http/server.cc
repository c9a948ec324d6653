#include "http/server.h"

#include <sched.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/banner.h"
#include "http/stream.h"
#include "http/text.h"
#include "http/wire.h"
#include "log/log.h"

namespace halvorin::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// Each I/O thread runs an io_context of its own, and a connection lives on one
// of them from accept to close: its socket, timers and coroutine never need a
// strand, and the threads share no scheduler or reactor lock.
using Executor = asio::io_context::executor_type;
using Socket = tcp::socket::rebind_executor<Executor>::other;
using boost::system::error_code;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// After an error answer the connection is closed once the client stops
// sending or this much time has passed, so the answer is not lost to a reset.
constexpr std::chrono::milliseconds kLingerTime(1000);
// Pause before accepting again after accept failed (descriptors exhausted),
// doubled while it keeps failing, up to the longest.
constexpr std::chrono::milliseconds kAcceptRetryDelay(10);
constexpr std::chrono::milliseconds kAcceptRetryLongest(500);
// A failing accept is logged at most this often.
constexpr std::chrono::minutes kAcceptWarnInterval(1);
// How long after the grace period connections whose handler still runs are left behind.
constexpr std::chrono::milliseconds kAbandonDelay(1000);
// A read buffer grown beyond this by a large request is released afterwards.
constexpr size_t kKeptBufferCapacity = 64 * 1024;
// A body that brought no byte for this long counts as stalled: past the body
// memory cap, stalled bodies are cut to make room.
constexpr std::chrono::seconds kBodyStallTime(1);

// Port text of a listen address: decimal 0 to 65535.
std::optional<unsigned short> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

void runIO(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      // A handler let an exception out; the connections it served are gone,
      // the rest keep running.
      log::Error("http server: uncaught exception", {{"error", e.what()}});
    } catch (...) {
      log::Error("http server: uncaught exception", {{"error", "unknown exception"}});
    }
  }
}

using Clock = std::chrono::steady_clock;

// The deadline `timeout` from now; none for a timeout of zero or less.
Clock::time_point deadlineAfter(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return Clock::time_point::max();
  Clock::time_point now = Clock::now();
  if (timeout > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

// Whether the Transfer-Encoding fields of a request frame its body: their
// codings, read as one list, end in "chunked" and name it only there. Any
// other framing would leave the body to be read as the next request.
bool validTransferEncoding(const bhttp::request_parser<bhttp::string_body>::value_type& msg) {
  bool any = false;
  bool chunked_last = false;
  for (const auto& field : msg) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    std::string_view value(field.value().data(), field.value().size());
    size_t pos = 0;
    while (pos <= value.size()) {
      size_t comma = value.find(',', pos);
      if (comma == std::string_view::npos) comma = value.size();
      std::string_view coding = value.substr(pos, comma - pos);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
        coding.remove_prefix(1);
      }
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
        coding.remove_suffix(1);
      }
      if (!coding.empty()) {             // empty list elements do not count
        if (chunked_last) return false;  // a coding after "chunked"
        any = true;
        chunked_last = EqualFold(coding, "chunked");
      }
      pos = comma + 1;
    }
  }
  return !any || chunked_last;
}

// The bytes of a message's fields as sent: "name: value\r\n" each.
size_t fieldBytes(const bhttp::request_parser<bhttp::string_body>::value_type& msg) {
  size_t bytes = 0;
  for (const auto& field : msg) bytes += field.name_string().size() + field.value().size() + 4;
  return bytes;
}

// One accepted connection; its socket and timers are used on its I/O thread only.
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(Socket s) : socket(std::move(s)), watchdog(socket.get_executor()) {}
  Socket socket;
  // Not serving a request: reading or waiting for one (its thread only). Shutdown
  // closes such connections, so a client that never finishes its request
  // cannot hold the server open.
  bool idle = false;
  std::optional<asio::steady_timer> linger;  // its thread only
  // When the read in progress must have ended (its thread only). The watchdog
  // waits until at most this; it is only brought forward when the deadline
  // moves earlier, so moving it later per request costs no timer operation.
  Clock::time_point deadline = Clock::time_point::max();
  asio::steady_timer watchdog;
  bool timed_out = false;  // the watchdog cancelled the read (its thread only)
  bool in_body = false;    // reading a request body (its thread only)
  // The body being read, for the body memory cap (guarded by Impl::body_mu):
  // the bytes it holds, when it last brought bytes, whether the cap cut it,
  // and its place among the unfinished bodies.
  size_t body_held = 0;
  Clock::time_point body_progress;
  bool body_cut = false;
  std::list<Conn*>::iterator body_at;
};

void armWatchdog(const std::shared_ptr<Conn>& conn) {
  conn->watchdog.expires_at(conn->deadline);
  conn->watchdog.async_wait([conn](const error_code& ec) {
    if (ec) return;  // re-armed or cancelled
    if (Clock::now() < conn->deadline) {
      armWatchdog(conn);  // the deadline moved later meanwhile
      return;
    }
    conn->timed_out = true;
    error_code ignored;
    conn->socket.cancel(ignored);
  });
}

void setDeadline(const std::shared_ptr<Conn>& conn, Clock::time_point deadline) {
  conn->deadline = deadline;
  if (deadline < conn->watchdog.expiry()) armWatchdog(conn);
}

// Bytes asked for per read.
constexpr size_t kReadSize = 16 * 1024;

// One read into `buffer`; asio::error::timed_out when the deadline passed.
asio::awaitable<error_code> readMore(Conn& conn, beast::flat_buffer& buffer) {
  auto [ec, n] = co_await conn.socket.async_read_some(buffer.prepare(kReadSize), kAsTuple);
  buffer.commit(n);
  if (conn.timed_out) co_return asio::error::timed_out;
  co_return ec;
}

// Writes all of `buffers`. Each write must make progress within `timeout`
// (asio::error::timed_out otherwise); an answer the socket takes at once costs
// no timer. `written` counts the bytes sent.
template <typename Buffers>
asio::awaitable<error_code> writeAll(const std::shared_ptr<Conn>& conn, const Buffers& buffers,
                                     std::chrono::nanoseconds timeout, uint64_t& written) {
  beast::buffers_suffix<Buffers> rest(buffers);
  error_code ec;
  size_t n = conn->socket.write_some(rest, ec);  // the socket is non-blocking
  written += n;
  rest.consume(n);
  if (ec && ec != asio::error::would_block) co_return ec;
  if (beast::buffer_bytes(rest) == 0) co_return error_code();
  while (beast::buffer_bytes(rest) > 0) {
    setDeadline(conn, deadlineAfter(timeout));
    auto [write_ec, sent] = co_await conn->socket.async_write_some(rest, kAsTuple);
    written += sent;
    rest.consume(sent);
    if (conn->timed_out) co_return asio::error::timed_out;
    if (write_ec) co_return write_ec;
  }
  setDeadline(conn, Clock::time_point::max());
  co_return error_code();
}

constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace

struct Server::Impl {
  Impl(const ServerOptions& opts, const Router& r)
      : options(opts),
        router(&r),
        ios(ioContexts(opts.threads)),
        accept_io(1),
        accept_ex(accept_io.get_executor()),
        workers(std::max(1u, opts.workers)),
        streams(std::max(1u, opts.stream_threads)) {}

  // A concurrency hint of 1: one thread runs each, so its scheduler keeps the
  // handlers that thread posts in a queue of its own.
  static std::vector<std::unique_ptr<asio::io_context>> ioContexts(unsigned threads) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (unsigned i = 0; i < std::max(1u, threads); ++i) {
      out.push_back(std::make_unique<asio::io_context>(1));
    }
    return out;
  }

  const ServerOptions& options;
  const Router* router;
  std::vector<std::unique_ptr<asio::io_context>> ios;  // one per I/O thread
  // The listener and the grace timer have a thread of their own, so a busy
  // I/O thread never holds up accepting.
  asio::io_context accept_io;
  // Keep every I/O thread's io_context running while connections may still
  // come (released when the accept loop has ended), and accept_io until the
  // last I/O thread has ended (the grace timer may have to close connections).
  std::vector<asio::executor_work_guard<Executor>> keep_running;
  std::optional<asio::executor_work_guard<Executor>> accept_running;
  Executor accept_ex;
  size_t next_io = 0;  // accept_ex only: the io_context of the next connection
  asio::thread_pool workers;
  asio::thread_pool streams;                  // runs the producers of streamed bodies
  std::optional<tcp::acceptor> acceptor;      // used on accept_ex once serving
  std::optional<asio::steady_timer> grace;    // accept_ex: ends the shutdown grace period
  std::optional<asio::steady_timer> abandon;  // accept_ex: then stops the I/O threads
  std::atomic<unsigned short> port{0};
  std::atomic<size_t> conn_count{0};
  std::atomic<bool> stopping_now{false};  // mirror of `stopping` for the hot path

  std::mutex mu;
  std::condition_variable done_cv;
  bool started = false;             // guarded by mu
  bool listening = false;           // guarded by mu: between bind and the end of Listen
  bool stopping = false;            // guarded by mu
  std::unordered_set<Conn*> conns;  // guarded by mu

  std::mutex body_mu;
  size_t body_total = 0;    // guarded by body_mu: bytes all unfinished bodies hold
  std::list<Conn*> bodies;  // guarded by body_mu: unfinished bodies, oldest first

  // A body begins and ends being read (on the connection's thread).
  void StartBody(Conn& conn);
  void EndBody(Conn& conn);
  // Sets the bytes `conn`'s body holds, `progress` when a read brought bytes.
  // asio::error::timed_out when the memory cap cut the body; no_buffer_space
  // when the bytes do not fit under the cap even after cutting stalled bodies.
  error_code HoldBody(Conn& conn, size_t bytes, bool progress);

  void StartAccepting();
  asio::awaitable<void> AcceptLoop();
  void Accepted(Socket socket);
  asio::awaitable<void> Serve(std::shared_ptr<Conn> conn);
  asio::awaitable<void> Linger(const std::shared_ptr<Conn>& conn, beast::flat_buffer& buffer);
  asio::awaitable<error_code> WriteStream(const std::shared_ptr<Conn>& conn, Response& res,
                                          bool& keep_alive, bool http10, std::string& head,
                                          uint64_t& written);
  void Forget(Conn* conn);
  void CloseAll();
};

void Server::Impl::StartAccepting() {
  asio::co_spawn(accept_ex, AcceptLoop(), [this](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log::Error("http server: accept loop failed", {{"error", ex.what()}});
      } catch (...) {
        log::Error("http server: accept loop failed", {{"error", "unknown exception"}});
      }
      if (!stopping_now.load()) {
        StartAccepting();
        return;
      }
    }
    // No connection comes any more: each io_context ends with its last one.
    keep_running.clear();
  });
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  std::chrono::milliseconds retry_delay = kAcceptRetryDelay;
  std::optional<Clock::time_point> warned;  // the last WARN of a failing accept
  for (;;) {
    // Connections go to the I/O threads in turn.
    asio::io_context& target = *ios[next_io];
    next_io = (next_io + 1) % ios.size();
    auto [ec, socket] = co_await acceptor->async_accept(target.get_executor(), kAsTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      // Out of descriptors, say: the waiting connections stay queued and are
      // taken once descriptors free up; retries back off, so none spins.
      const Clock::time_point now = Clock::now();
      if (!warned || now - *warned >= kAcceptWarnInterval) {
        warned = now;
        const bool descriptors = ec == asio::error::no_descriptors ||
                                 ec == error_code(ENFILE, boost::system::system_category());
        log::Warn(descriptors ? "http server: out of file descriptors, accepting paused"
                              : "http server: accept failed, retrying",
                  {{"error", ec.message()}, {"connections", conn_count.load()}});
      }
      asio::steady_timer pause(accept_ex, retry_delay);
      retry_delay = std::min(retry_delay * 2, kAcceptRetryLongest);
      co_await pause.async_wait(kAsTuple);
      if (!acceptor->is_open()) co_return;
      continue;
    }
    retry_delay = kAcceptRetryDelay;
    try {
      Accepted(std::move(socket));
    } catch (const std::exception& e) {
      // Out of memory, say: this connection is dropped, accepting goes on.
      log::Error("http server: accept failed", {{"error", e.what()}});
    }
  }
}

void Server::Impl::Accepted(Socket socket) {
  if (options.on_accept) options.on_accept();
  if (conn_count.load(std::memory_order_relaxed) >= kMaxConnections) {
    error_code ignored;
    socket.close(ignored);
    return;
  }
  auto conn = std::make_shared<Conn>(std::move(socket));
  {
    std::lock_guard lock(mu);
    if (stopping) {
      error_code ignored;
      conn->socket.close(ignored);
      return;
    }
    conns.insert(conn.get());
    conn_count.fetch_add(1, std::memory_order_relaxed);
  }
  auto executor = conn->socket.get_executor();
  try {
    asio::co_spawn(executor, Serve(conn), asio::detached);
  } catch (...) {
    Forget(conn.get());
    throw;
  }
}

void Server::Impl::StartBody(Conn& conn) {
  conn.in_body = true;
  std::lock_guard lock(body_mu);
  conn.body_held = 0;
  conn.body_progress = Clock::now();
  conn.body_cut = false;
  conn.body_at = bodies.insert(bodies.end(), &conn);
}

void Server::Impl::EndBody(Conn& conn) {
  conn.in_body = false;
  std::lock_guard lock(body_mu);
  body_total -= conn.body_held;
  conn.body_held = 0;
  bodies.erase(conn.body_at);
}

error_code Server::Impl::HoldBody(Conn& conn, size_t bytes, bool progress) {
  const size_t cap = options.body_memory;
  std::lock_guard lock(body_mu);
  if (conn.body_cut) return asio::error::timed_out;
  const Clock::time_point now = Clock::now();
  if (progress) conn.body_progress = now;
  auto fits = [&] { return cap == 0 || body_total - conn.body_held + bytes <= cap; };
  // Past the cap, the stalled bodies make room, the oldest first.
  for (auto it = bodies.begin(); it != bodies.end() && bytes > conn.body_held && !fits(); ++it) {
    Conn* other = *it;
    if (other == &conn || other->body_cut || now - other->body_progress < kBodyStallTime) continue;
    other->body_cut = true;
    body_total -= other->body_held;
    other->body_held = 0;
    asio::post(other->socket.get_executor(), [cut = other->shared_from_this()] {
      if (!cut->in_body) return;
      cut->timed_out = true;  // answered 408 like a body past its deadline
      error_code ignored;
      cut->socket.cancel(ignored);
    });
  }
  if (bytes > conn.body_held && !fits()) return asio::error::no_buffer_space;
  body_total = body_total - conn.body_held + bytes;
  conn.body_held = bytes;
  return {};
}

void Server::Impl::Forget(Conn* conn) {
  std::lock_guard lock(mu);
  conns.erase(conn);
  conn_count.fetch_sub(1, std::memory_order_relaxed);
  // The last connection is gone: the grace period need not run out.
  if (stopping && conns.empty()) {
    asio::post(accept_ex, [this] {
      if (grace) grace->cancel();
    });
  }
}

void Server::Impl::CloseAll() {
  std::lock_guard lock(mu);
  if (conns.empty()) return;
  log::Warn("http server: closing connections after the shutdown grace period",
            {{"connections", conns.size()}});
  for (Conn* c : conns) {
    asio::post(c->socket.get_executor(), [conn = c->shared_from_this()] {
      error_code ignored;
      conn->socket.close(ignored);
    });
  }
  // A connection whose handler still runs on the worker pool cannot end
  // before it: shortly after, the I/O threads stop and leave it behind, so
  // Listen returns (the pool finishes the handler before the server is gone).
  abandon.emplace(accept_ex, kAbandonDelay);
  abandon->async_wait([this](const error_code& ec) {
    if (ec) return;
    std::lock_guard held(mu);
    if (conns.empty()) return;
    log::Error("http server: abandoning requests still running after the shutdown grace period",
               {{"connections", conns.size()}});
    for (auto& io : ios) io->stop();
  });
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

// Runs the producer on the stream pool and writes its pieces as they come:
// whole (with a length) when the body ends within its first piece, chunked
// otherwise. An error the producer reports before any piece is answered 500;
// after one, the connection is closed (error_code not_connected) without the
// last chunk. The producer stops at its next write once this returns.
asio::awaitable<error_code> Server::Impl::WriteStream(const std::shared_ptr<Conn>& conn,
                                                      Response& res, bool& keep_alive, bool http10,
                                                      std::string& head, uint64_t& written) {
  if (http10) keep_alive = false;  // its body ends with the connection
  auto executor = conn->socket.get_executor();
  auto wake = std::make_shared<asio::steady_timer>(executor, Clock::time_point::max());
  auto channel = std::make_shared<StreamChannel>(
      kStreamPiece, [executor, weak = std::weak_ptr<asio::steady_timer>(wake)] {
        asio::post(executor, [weak] {
          if (auto timer = weak.lock()) timer->cancel();
        });
      });
  struct CloseOnExit {
    std::shared_ptr<StreamChannel> channel;
    ~CloseOnExit() { channel->Close(); }
  } close_on_exit{channel};
  asio::post(streams, [channel, producer = std::move(res.stream)] {
    Result<> result = Ok();
    try {
      result = producer(*channel);
    } catch (const std::exception& e) {
      result = Error{e.what(), 0, 500};
    } catch (...) {
      result = Error{"unknown exception", 0, 500};
    }
    channel->Finish(std::move(result));
  });

  bool first = true;
  for (;;) {
    std::optional<StreamPiece> piece = channel->Take();
    if (!piece) {
      wake->expires_at(Clock::time_point::max());
      co_await wake->async_wait(kAsTuple);
      continue;
    }
    if (!piece->result.ok()) {
      log::Error("http server: streamed answer failed", {{"error", piece->result.error().message}});
      if (!first) co_return asio::error::not_connected;
    }
    if (first) {
      for (const std::string& name : piece->dropped_headers) {
        std::erase_if(res.headers, [&](const auto& h) { return EqualFold(h.first, name); });
      }
      // A replacement or an error is another answer: the stream's validator is not its.
      if (piece->status != 0 || !piece->result.ok()) {
        std::erase_if(res.headers, [](const auto& h) { return EqualFold(h.first, "ETag"); });
      }
    }
    if (first && piece->last) {
      res.stream = nullptr;
      if (piece->result.ok()) {
        res.body = std::move(piece->bytes);
        if (piece->status != 0) {
          res.status = piece->status;
          ReplaceHeader(res.headers, "Content-Type", piece->content_type);
        }
      } else {
        WriteError(res, piece->result.error());
      }
      head.clear();
      bool with_body = AppendResponseHead(head, res, keep_alive, http10);
      std::array<asio::const_buffer, 2> out = {
          asio::buffer(head), with_body ? asio::buffer(res.body) : asio::const_buffer()};
      co_return co_await writeAll(conn, out, options.write_timeout, written);
    }
    std::string frame;
    if (first) {
      head.clear();
      AppendStreamHead(head, res, keep_alive, http10);
      first = false;
    } else {
      head.clear();
    }
    if (!http10 && !piece->bytes.empty()) AppendChunkSize(head, piece->bytes.size());
    if (!http10 && piece->last) {
      frame = piece->bytes.empty() ? std::string(kLastChunk) : "\r\n" + std::string(kLastChunk);
    } else if (!http10) {
      frame = "\r\n";
    }
    std::array<asio::const_buffer, 3> out = {asio::buffer(head), asio::buffer(piece->bytes),
                                             asio::buffer(frame)};
    if (error_code ec = co_await writeAll(conn, out, options.write_timeout, written)) co_return ec;
    if (piece->last) co_return error_code();
  }
}

asio::awaitable<void> Server::Impl::Serve(std::shared_ptr<Conn> conn) {
  Socket& socket = conn->socket;
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);  // answers are first written without waiting
  std::string client_ip;
  auto remote = socket.remote_endpoint(ec);
  if (!ec) client_ip = remote.address().to_string();

  beast::flat_buffer buffer;
  std::string head;
  // The first request's head is due within the header timeout of the accept.
  conn->deadline = deadlineAfter(options.header_timeout);
  armWatchdog(conn);
  bool first_request = true;
  try {
    for (;;) {
      conn->idle = true;
      if (stopping_now.load()) break;

      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
      parser.body_limit(kBodyLimit);
      size_t extension_bytes = 0;
      auto on_chunk_header = [&extension_bytes](std::uint64_t, std::string_view extensions,
                                                error_code& chunk_ec) {
        extension_bytes += extensions.size();
        if (extension_bytes > kHeaderLimit) chunk_ec = bhttp::error::header_limit;
      };
      parser.on_chunk_header(on_chunk_header);

      // The head: at most kHeaderLimit bytes.
      bool got_bytes = false;  // some byte of this request has arrived
      Clock::time_point first_byte;
      bool head_clock = first_request;
      size_t head_bytes = 0;  // consumed by the parser: it may take the request line first
      for (;;) {
        if (buffer.size() > 0) {
          if (!got_bytes) first_byte = Clock::now();
          got_bytes = true;
          size_t used = parser.put(buffer.data(), ec);
          buffer.consume(used);
          head_bytes += used;
          // The parser applies its limit to the request line and to the
          // fields apart, and lets one byte more through: count the whole head.
          if (!ec && head_bytes > kHeaderLimit) ec = bhttp::error::header_limit;
          if (ec == bhttp::error::need_more && head_bytes + buffer.size() > kHeaderLimit) {
            ec = bhttp::error::header_limit;
          }
          if (ec != bhttp::error::need_more) break;
          ec = {};
          if (!head_clock) {  // a kept-alive connection: the head is due from its first byte
            head_clock = true;
            setDeadline(conn, deadlineAfter(options.header_timeout));
          }
        }
        ec = co_await readMore(*conn, buffer);
        if (ec) break;
      }
      first_request = false;
      if (!ec && !validTransferEncoding(parser.get())) ec = bhttp::error::bad_transfer_encoding;

      // An unfinished body counts against the body memory cap from its start:
      // its declared length first (the parser reserves it), then what it holds.
      struct BodyHold {
        Impl& impl;
        Conn& conn;
        ~BodyHold() { impl.EndBody(conn); }
      };
      std::optional<BodyHold> body_hold;
      if (!ec && !parser.is_done()) {
        StartBody(*conn);
        body_hold.emplace(*this, *conn);
        ec = HoldBody(*conn, parser.content_length().value_or(0) + buffer.capacity(), false);
      }

      // Everything handlers see of the request comes from its head: trailer
      // fields the body may bring are not theirs.
      Request req;
      bool keep_alive = true;
      bool http10 = false;
      if (!ec) {
        auto& msg = parser.get();
        keep_alive = msg.keep_alive();
        http10 = msg.version() < 11;
        req.method.assign(msg.method_string().data(), msg.method_string().size());
        req.target.assign(msg.target().data(), msg.target().size());
        req.headers.reserve(8);
        for (const auto& field : msg) {
          req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        req.client_ip = client_ip;
      }

      if (!ec && !parser.is_done()) {
        auto expect = parser.get()[bhttp::field::expect];
        if (!http10 && EqualFold({expect.data(), expect.size()}, "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [write_ec, written] = co_await asio::async_write(
              socket, asio::buffer(kContinue.data(), kContinue.size()), kAsTuple);
          (void)written;
          if (write_ec) break;
        }
        parser.eager(true);
        // Trailer fields join the message's fields: what they add is the
        // trailer section, held to the header limit however it arrives.
        const size_t head_field_bytes = fieldBytes(parser.get());
        const Clock::time_point body_deadline = deadlineAfter(options.body_total_timeout);
        for (;;) {
          if (buffer.size() > 0) {
            size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec == bhttp::error::need_more) {
              // Only chunk framing waits for more: a chunk-size line or the
              // trailer section, which may not outgrow the header limit.
              ec = buffer.size() > kHeaderLimit ? bhttp::error::header_limit : error_code();
            }
            if (!ec) ec = HoldBody(*conn, parser.get().body().capacity() + buffer.capacity(), true);
            if (!ec && parser.is_done() &&
                fieldBytes(parser.get()) - head_field_bytes + 2 > kHeaderLimit) {
              ec = bhttp::error::header_limit;
            }
            if (ec || parser.is_done()) break;
          }
          setDeadline(conn, std::min(deadlineAfter(options.body_timeout), body_deadline));
          ec = co_await readMore(*conn, buffer);
          if (ec) {
            if (ec == asio::error::eof) ec = bhttp::error::partial_message;
            break;
          }
        }
      }
      if (ec) {
        std::optional<std::pair<int, std::string>> answer;
        if (ec == asio::error::timed_out) {
          // A request begun but not finished in time; silence just ends.
          if (got_bytes) answer.emplace(408, "Request Timeout");
        } else if (ec == asio::error::no_buffer_space) {
          answer.emplace(503, "Service Unavailable");  // past the body memory cap
        } else {
          answer = TransportAnswer(ec);
        }
        if (!answer) break;
        if (options.on_transport_answer) {
          const auto& msg = parser.get();
          std::string_view target(msg.target().data(), msg.target().size());
          TransportRecord record{
              .status = answer->first,
              .text = answer->second,
              .client_ip = client_ip,
              .method = {msg.method_string().data(), msg.method_string().size()},
              .path = target.substr(0, target.find('?')),
              .latency = Clock::now() - first_byte,
          };
          options.on_transport_answer(record);
        }
        setDeadline(conn, Clock::time_point::max());
        head.clear();
        AppendTransportError(head, answer->first, answer->second);
        auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(head), kAsTuple);
        (void)written;
        if (!write_ec) co_await Linger(conn, buffer);
        break;
      }

      body_hold.reset();  // the body is whole

      // Handling and answering run without a deadline.
      conn->idle = false;
      conn->deadline = Clock::time_point::max();
      req.body = std::move(parser.get().body());

      const auto handling_start = Clock::now();
      // Kept for the line of an answer the client does not take.
      std::string method = req.method;
      std::string target = req.target;
      Response res;
      if (router->NeedsWorker(req)) {
        co_await asio::co_spawn(
            workers.get_executor(),
            [&]() -> asio::awaitable<void> {
              res = router->Handle(std::move(req));
              co_return;
            },
            asio::use_awaitable);
      } else {
        res = router->Handle(std::move(req));
      }
      if (stopping_now.load()) keep_alive = false;

      uint64_t written = 0;
      error_code write_ec;
      if (res.stream && !res.head_content_length && !BodylessStatus(res.status)) {
        write_ec = co_await WriteStream(conn, res, keep_alive, http10, head, written);
      } else {
        head.clear();
        bool with_body = AppendResponseHead(head, res, keep_alive, http10);
        res.stream = nullptr;  // a HEAD answer's producer never runs
        std::array<asio::const_buffer, 2> out = {
            asio::buffer(head), with_body ? asio::buffer(res.body) : asio::const_buffer()};
        write_ec = co_await writeAll(conn, out, options.write_timeout, written);
      }
      if (write_ec == asio::error::timed_out && options.on_write_timeout) {
        std::string_view path(target);
        path = path.substr(0, path.find('?'));
        options.on_write_timeout(WriteTimeout{method, path, client_ip,
                                              res.status == 0 ? 200 : res.status,
                                              Clock::now() - handling_start, written});
      }
      if (write_ec) break;
      if (!keep_alive) {
        socket.shutdown(tcp::socket::shutdown_send, ec);
        break;
      }
      setDeadline(conn, deadlineAfter(options.idle_timeout));
      if (buffer.size() == 0 && buffer.capacity() > kKeptBufferCapacity) buffer.shrink_to_fit();
    }
  } catch (...) {
    // Out of memory or a fault in a handler: drop this connection only.
  }
  conn->watchdog.cancel();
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
  impl_ = std::make_unique<Impl>(options_, router_);
}

Server::~Server() { Shutdown(); }

unsigned short Server::BoundPort() const { return impl_->port.load(); }

size_t Server::OpenConnections() const { return impl_->conn_count.load(); }

Result<> Server::Listen(std::string_view address) {
  Impl& impl = *impl_;
  size_t colon = address.rfind(':');
  std::string_view host_text = colon == std::string_view::npos ? "" : address.substr(0, colon);
  std::string_view port_text =
      colon == std::string_view::npos ? address : address.substr(colon + 1);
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

  tcp::acceptor& acceptor = impl.acceptor.emplace(impl.accept_ex);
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

  if (options_.banner)
    PrintBanner(options_.app_name, host.to_string(), impl.port.load(), router_.HandlerCount());

  for (auto& io : impl.ios) impl.keep_running.push_back(asio::make_work_guard(*io));
  impl.accept_running.emplace(impl.accept_ex);
  impl.StartAccepting();
  std::vector<std::thread> pool;
  std::atomic<size_t> io_threads{impl.ios.size()};
  for (auto& io : impl.ios) {
    pool.emplace_back([&impl, &io_threads, io = io.get()] {
      runIO(*io);
      if (io_threads.fetch_sub(1) == 1) {
        asio::post(impl.accept_ex, [&impl] { impl.accept_running.reset(); });
      }
    });
  }
  runIO(impl.accept_io);
  for (auto& t : pool) t.join();
  // Every connection has ended, so each producer stops at its next write.
  impl.streams.join();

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
      asio::post(impl.accept_ex, [&impl] {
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
      // Requests still running get the grace period, then every connection
      // is closed (a client that does not read its answers cannot hold the
      // server open).
      if (!impl.conns.empty() && options_.shutdown_grace > std::chrono::nanoseconds::zero()) {
        asio::post(impl.accept_ex, [&impl] {
          impl.grace.emplace(impl.accept_ex);
          impl.grace->expires_at(deadlineAfter(impl.options.shutdown_grace));
          impl.grace->async_wait([&impl](const error_code& ec) {
            if (!ec) impl.CloseAll();
          });
        });
      }
    }
  }
  // A handler that shuts the server down cannot wait for itself.
  for (const auto& io : impl.ios) {
    if (io->get_executor().running_in_this_thread()) return;
  }
  if (impl.accept_ex.running_in_this_thread() ||
      impl.workers.get_executor().running_in_this_thread()) {
    return;
  }
  impl.done_cv.wait(lock, [&impl] { return !impl.listening; });
}

}  // namespace halvorin::http
