/*
 * Gives tests two blocking ways to talk to a loopback server, each on a connection and io_context
 * of its own. HttpRequest builds a message, writes it and parses the answer under a deadline,
 * turning failures into status 0 with the reason in the body. RawExchange skips HTTP altogether:
 * it writes the given bytes and collects whatever comes back. Both start asynchronous work and
 * then run the context on the calling thread, so the callbacks can use the function's locals by
 * reference.
 */
#include "support/http_client.h"

#include <array>
#include <exception>
#include <functional>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace halvorin::testing {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// No test waits longer than this for one exchange.
constexpr std::chrono::seconds kExchangeLimit(30);

// Folds only ASCII letters, whatever the locale; other bytes must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

tcp::endpoint local(unsigned short port) { return {asio::ip::address_v4::loopback(), port}; }

}  // namespace

std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

HttpReply HttpRequest(unsigned short port, std::string method, std::string target,
                      std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  HttpReply reply;
  try {
    asio::io_context io;
    tcp::socket socket(io);
    // Blocks before the deadline is armed. A refused connection throws and ends in the catch
    // below.
    socket.connect(local(port));

    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    bool has_host = false, has_length = false;
    for (const auto& [k, v] : headers) {
      // insert keeps repeated names as separate fields, where set would replace the earlier one.
      req.insert(k, v);
      has_host = has_host || equalFold(k, "Host");
      has_length =
          has_length || equalFold(k, "Content-Length") || equalFold(k, "Transfer-Encoding");
    }
    if (!has_host) req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    req.body() = std::move(body);
    // Skipped when the caller gave a length or transfer encoding, since prepare_payload would
    // overwrite it.
    if (!has_length && !req.body().empty()) req.prepare_payload();

    // The exchange runs asynchronously so a silent server cannot hang a test.
    // Interim answers (100 Continue) are read past.
    boost::system::error_code failure;
    boost::beast::flat_buffer buffer;
    std::optional<bhttp::response_parser<bhttp::string_body>> parser;
    asio::steady_timer deadline(io, kExchangeLimit);
    deadline.async_wait([&](boost::system::error_code ec) {
      // Closing the socket aborts the pending read or write, whose handler then records the
      // failure. A cancelled timer arrives with an error and does nothing.
      if (!ec) socket.close();
    });
    std::function<void()> read_answer = [&] {
      // Each answer needs a fresh parser, while buffer carries over bytes already read past the
      // previous one.
      parser.emplace();
      // Lifts Beast's default body limit, so large answers can be read.
      parser->body_limit(boost::none);
      // A HEAD answer may announce a length with no body following; without skip the parser would
      // wait for it.
      parser->skip(method == "HEAD");
      bhttp::async_read(socket, buffer, *parser, [&](boost::system::error_code read_ec, size_t) {
        int status = static_cast<int>(parser->get().result_int());
        // A 100 followed by a 200 passes here once and reads again. 101 counts as final, because
        // the connection changes protocol after it.
        if (!read_ec && status >= 100 && status < 200 && status != 101) {
          read_answer();
          return;
        }
        failure = read_ec;
        // Without this, run() would not return until the 30 seconds were up.
        deadline.cancel();
      });
    };
    bhttp::async_write(socket, req, [&](boost::system::error_code ec, size_t) {
      if (ec) {
        failure = ec;
        deadline.cancel();
        return;
      }
      read_answer();
    });
    io.run();
    // A body cut short also lands here: the partial answer is dropped and status stays 0.
    if (failure) {
      reply.body = "exchange failed: " + failure.message();
      return reply;
    }
    const auto& res = parser->get();
    reply.status = static_cast<int>(res.result_int());
    for (const auto& field : res) {
      reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    reply.body = res.body();
  } catch (const std::exception& e) {
    reply.status = 0;
    reply.body = std::string("exchange failed: ") + e.what();
  }
  return reply;
}

std::string RawExchange(unsigned short port, std::string bytes, std::chrono::milliseconds timeout) {
  std::string received;
  try {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(local(port));
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(bytes), ec);  // the server may close early; read anyway

    std::array<char, 4096> chunk;
    std::function<void()> read_more = [&] {
      socket.async_read_some(asio::buffer(chunk), [&](boost::system::error_code read_ec, size_t n) {
        // Appends before checking the error; n is 0 when nothing was read.
        received.append(chunk.data(), n);
        if (!read_ec) read_more();
      });
    };
    read_more();
    // Returns early once the server closes, as no read is left pending. The timeout covers all the
    // reads together, not the connect or the write before them.
    io.run_for(timeout);
  } catch (const std::exception&) {
    // Connection refused and the like: whatever arrived is the answer.
  }
  return received;
}

}  // namespace halvorin::testing
