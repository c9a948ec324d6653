// StreamChannel: hands a streamed body from its producer thread to the
// connection that writes it, one piece at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/context.h"

namespace halvorin::http {

// What the connection takes from the channel: the next piece, and whether the
// body ends with it (with the producer's result).
struct StreamPiece {
  std::string bytes;
  bool last = false;
  Result<> result = Ok();  // the producer's result; set when `last`
  // Set by Replace: the whole answer's status and type (`bytes` its body).
  int status = 0;
  std::string content_type;
  // Set on the first piece: headers the answer's head goes without.
  std::vector<std::string> dropped_headers;
};

// StreamChannel is shared by one producer thread and one connection. The
// producer fills a piece of `piece_size` bytes while the connection writes the
// previous one, so a stream holds at most two pieces whatever its length, and
// a producer whose reader stops waits (with nothing more produced) until the
// connection writes again or ends.
class StreamChannel : public BodyWriter {
 public:
  // `notify` is called (under the channel's lock, never after Close) when a
  // piece is ready to be taken.
  StreamChannel(size_t piece_size, std::function<void()> notify);

  // --- producer side ---
  bool Write(std::string_view bytes) override;
  bool Replace(int status, std::string_view content_type, std::string body) override;
  bool DropHeader(std::string_view name) override;
  // Hands over what is left as the last piece, with the producer's result.
  // After an error the bytes not yet taken are dropped.
  void Finish(Result<> result);

  // --- connection side ---
  // The ready piece, taken; none while the producer is still at work.
  std::optional<StreamPiece> Take();
  // The connection has ended: the producer's next Write returns false, and
  // `notify` is never called again. Idempotent.
  void Close();

 private:
  // Waits until the slot is free, then moves `piece_` into it.
  bool handOver(bool last, Result<> result);

  const size_t piece_size_;
  std::function<void()> notify_;
  std::string piece_;    // the producer's piece in the making (its thread only)
  bool handed_ = false;  // a piece went to the connection (producer's thread only)
  std::optional<StreamPiece> replacement_;  // set by Replace (producer's thread only)
  std::vector<std::string> dropped_;        // by DropHeader (producer's thread only)

  std::mutex mu_;
  std::condition_variable taken_;
  std::optional<StreamPiece> slot_;  // guarded by mu_
  bool closed_ = false;              // guarded by mu_
};

}  // namespace halvorin::http
