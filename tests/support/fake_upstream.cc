/*
 * Runs an HTTP server on a loopback port for tests. The accept loop gives each socket to a
 * Session, which reads a request, has Server::answer record it and compute the reply, then writes
 * that reply through Beast or, for stalled and dripped bodies, as hand-built bytes. A few threads
 * run one io_context, and each connection has its own strand, so session state needs no lock; the
 * handler map and the request log are shared and guarded by mu.
 */
#include "support/fake_upstream.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace halvorin::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Handlers run on these threads, so one that blocks occupies a thread until it returns.
constexpr int kServerThreads = 4;
// 16 MiB. A larger body fails the read, and the connection is closed without a reply.
constexpr size_t kRequestBodyLimit = size_t{16} << 20;

using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for negative char values.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

FakeReply textReply(int status, std::string body) {
  FakeReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = "text/plain; charset=utf-8";
  return reply;
}

}  // namespace

std::string FakeRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return "";
}

namespace {

// The listening side and what every connection shares.
struct Server {
  asio::io_context ioc;  // first: outlives the sockets below
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  int port = 0;

  mutable std::mutex mu;
  std::map<std::string, FakeHandler> handlers;  // guarded by mu
  std::vector<FakeRequest> requests;            // guarded by mu

  void accept();

  // Records the request and computes its reply; a throwing handler gives 500.
  FakeReply answer(const FakeRequest& request) {
    // Copied under the lock and called after its release, so a handler may itself call Route or
    // Targets without deadlock, and replacing a route leaves a running call untouched.
    FakeHandler handler;
    {
      std::lock_guard<std::mutex> held(mu);
      // Recorded before the lookup, so requests answered with 404 are listed too.
      requests.push_back(request);
      if (auto found = handlers.find(request.path); found != handlers.end()) {
        handler = found->second;
      }
    }
    if (!handler) return textReply(404, "404 page not found\n");
    try {
      return handler(request);
    } catch (const std::exception& e) {
      return textReply(500, e.what());
    }
  }
};

// One connection: read a request, answer it, repeat while keep-alive holds.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // The timer shares the stream's executor, the strand made in Server::accept, so timer and socket
  // callbacks never overlap. Each pending operation holds a shared_ptr to the session, which is
  // destroyed once none is left.
  Session(tcp::socket socket, Server& server)
      : stream_(std::move(socket)), timer_(stream_.get_executor()), server_(server) {}

  void Start() { read(); }

 private:
  void read() {
    // A parser handles a single message, so each request needs a new one. buffer_ is kept, since
    // it may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kRequestBodyLimit);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    // Also the normal end, when the client closes a kept-alive connection between requests.
    if (ec) return close();
    const auto& message = parser_->get();
    FakeRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    const size_t question = request.target.find('?');
    // Without a "?" question is npos, and substr then yields the whole target.
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = message.body();
    keep_alive_ = message.keep_alive();

    // Runs before the delay, so a test can see the request in Targets while its client is still
    // waiting.
    reply_ = server_.answer(request);
    if (reply_.delay.count() > 0) {
      timer_.expires_after(reply_.delay);
      timer_.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
        if (wait_ec) return self->close();
        self->send();
      });
      return;
    }
    send();
  }

  void send() {
    if (reply_.stall || reply_.drip_interval.count() > 0) return sendRaw();
    // async_write keeps only a reference to the message; the completion handler's shared_ptr keeps
    // it alive until the write ends.
    auto response = std::make_shared<http::response<http::string_body>>();
    response->version(11);
    response->result(static_cast<unsigned>(reply_.status));
    response->set(http::field::content_type, reply_.content_type);
    // set replaces, so an extra Content-Type here overrides the one from content_type.
    for (const auto& [name, value] : reply_.headers) response->set(name, value);
    response->body() = std::move(reply_.body);
    response->keep_alive(keep_alive_);
    // Must follow the body assignment, because Content-Length is computed from it.
    response->prepare_payload();
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](beast::error_code ec, size_t) {
                        if (ec || !self->keep_alive_) return self->close();
                        // The next read starts only after the write completes, so replies keep
                        // request order.
                        self->read();
                      });
  }

  // Announces the whole body, then sends only its start and waits for the
  // client to hang up (or hangs up itself), or sends it piece by piece.
  void sendRaw() {
    const auto status = http::int_to_status(static_cast<unsigned>(reply_.status));
    std::ostringstream head;
    head << "HTTP/1.1 " << reply_.status << ' ' << http::obsolete_reason(status) << "\r\n"
         << "Content-Type: " << reply_.content_type << "\r\n"
         << "Content-Length: " << reply_.body.size() << "\r\n";
    for (const auto& [name, value] : reply_.headers) head << name << ": " << value << "\r\n";
    head << "\r\n";
    raw_ = head.str();
    // stall wins when drip_interval is set as well.
    if (!reply_.stall) {
      dripped_ = 0;
      return writeRaw([self = shared_from_this()] { self->drip(); });
    }
    // With a 10-byte body and stall_after_bytes 4, the client is told 10 and gets 4. The min lets
    // a larger setting send the whole body.
    raw_.append(reply_.body, 0, std::min(reply_.stall_after_bytes, reply_.body.size()));
    writeRaw([self = shared_from_this()] {
      if (self->reply_.cut) return self->close();
      self->drainUntilClosed();
    });
  }

  // The buffer points into raw_, so raw_ must not change until the write completes; `then` runs
  // after that and may refill it.
  void writeRaw(std::function<void()> then) {
    asio::async_write(stream_, asio::buffer(raw_),
                      [self = shared_from_this(), then](beast::error_code ec, size_t) {
                        if (ec) return self->close();
                        then();
                      });
  }

  // Sends the next drip_bytes of the body after drip_interval.
  void drip() {
    // A body "abcde" with drip_bytes 2 goes out as "ab", "cd", "e", with a pause before each. An
    // empty body comes straight here.
    if (dripped_ >= reply_.body.size()) return drainUntilClosed();
    timer_.expires_after(reply_.drip_interval);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->close();
      // At least one byte, or a drip_bytes of 0 would never advance dripped_.
      const size_t n = std::max<size_t>(1, self->reply_.drip_bytes);
      self->raw_ = self->reply_.body.substr(self->dripped_, n);
      // Adds the real size, since the last piece may be shorter than n.
      self->dripped_ += self->raw_.size();
      self->writeRaw([self] { self->drip(); });
    });
  }

  // Discards what the client sends. The pending read keeps the session and its socket open, and
  // its error is how a hang-up is noticed.
  void drainUntilClosed() {
    stream_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->close();
                              self->drainUntilClosed();
                            });
  }

  // Ends only the sending side, so the client reads end of stream after the bytes already written.
  // The socket itself closes when the last handler releases the session. The error is ignored
  // because the peer may already be gone.
  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  asio::steady_timer timer_;
  // Sessions still pending at shutdown are destroyed with the io_context, after the server's other
  // members, so destroying a session must not use this.
  Server& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  FakeReply reply_;
  bool keep_alive_ = true;
  std::string raw_;
  size_t dripped_ = 0;
  char drain_[4096];
};

// Keeps one accept outstanding by rearming from its own handler. A failed accept is skipped and
// the loop goes on, unless the operation was aborted or the acceptor is closed.
void Server::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) std::make_shared<Session>(std::move(socket), *this)->Start();
    accept();
  });
}

}  // namespace

struct FakeUpstream::Impl : Server {};

FakeUpstream::FakeUpstream() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system choose a free port; the real number is read back once the socket is
  // bound.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Must come before the threads start: run() returns at once when the context has no work.
  impl_->accept();
  for (int i = 0; i < kServerThreads; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] {
      while (true) {
        try {
          // After an exception leaves run(), it can be called again without a restart. A normal
          // return ends the thread.
          impl->ioc.run();
          return;
        } catch (const std::exception&) {
          // A failing handler must not end the server; keep serving.
        }
      }
    });
  }
}

FakeUpstream::~FakeUpstream() {
  // Makes run() return without waiting for pending reads or timers; a callback already running
  // finishes first. The joins must precede the destruction of the state the threads use.
  impl_->ioc.stop();
  for (auto& thread : impl_->threads) thread.join();
  // Remaining sessions (and their sockets) go with the io_context.
}

std::string FakeUpstream::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

int FakeUpstream::Port() const { return impl_->port; }

void FakeUpstream::Route(std::string path, int status, std::string body, std::string content_type) {
  FakeReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  // Returns a copy for each request, which matters because send moves the body out of its reply.
  Handle(std::move(path), [reply](const FakeRequest&) { return reply; });
}

void FakeUpstream::RouteFile(std::string path, const std::string& file, std::string content_type) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("FakeUpstream: cannot read " + file);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("FakeUpstream: cannot read " + file);
  Route(std::move(path), 200, std::move(body), std::move(content_type));
}

void FakeUpstream::Handle(std::string path, std::function<FakeReply(const FakeRequest&)> handler) {
  std::lock_guard<std::mutex> held(impl_->mu);
  impl_->handlers[std::move(path)] = std::move(handler);
}

std::vector<std::string> FakeUpstream::Targets() const {
  std::lock_guard<std::mutex> held(impl_->mu);
  std::vector<std::string> targets;
  targets.reserve(impl_->requests.size());
  for (const auto& request : impl_->requests) targets.push_back(request.target);
  return targets;
}

std::vector<FakeRequest> FakeUpstream::Requests() const {
  // The result is a copy taken under the lock, so later requests do not alter it.
  std::lock_guard<std::mutex> held(impl_->mu);
  return impl_->requests;
}

}  // namespace halvorin::testing
