// The HTTP/1.1 wire format of answers: the status line and headers the
// server writes, and the plain-text answers to requests that could not be read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/system/error_code.hpp>

#include "http/context.h"

namespace halvorin::http {

// Appends the status line and headers of `res` (Content-Length, Date and
// Connection are the server's own). Returns whether a body follows. A
// streamed answer gets "Transfer-Encoding: chunked" (none for HTTP/1.0, whose
// connection must then close after the body) instead of a length.
bool AppendResponseHead(std::string& out, const Response& res, bool keep_alive, bool http10);

// The head of a streamed answer, whatever `res.stream` holds now.
void AppendStreamHead(std::string& out, const Response& res, bool keep_alive, bool http10);

// Appends the size line of a chunk of `size` bytes ("1a2b\r\n"); the chunk's
// bytes and its "\r\n" follow, and a size of 0 ends the body.
void AppendChunkSize(std::string& out, size_t size);

// Appends the whole plain-text answer (head and body, "Connection: close") to
// a request that could not be read.
void AppendTransportError(std::string& out, int status, std::string_view text);

// Status and text answered for a parse failure; nullopt for anything else
// (the peer went away, the connection was closed): the connection just ends.
std::optional<std::pair<int, std::string>> TransportAnswer(const boost::system::error_code& ec);

}  // namespace halvorin::http
