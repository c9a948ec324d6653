/*
 * Passes a streamed body between two threads through a single slot guarded by one mutex. Write
 * gathers bytes in a private buffer, and handOver blocks while the slot is occupied; Take empties
 * the slot and wakes the producer, while Close makes later hand-overs fail. Finish must be the
 * producer's last call, since the piece marked last is sent there.
 */
#include "http/stream.h"

#include <utility>

namespace halvorin::http {

StreamChannel::StreamChannel(size_t piece_size, std::function<void()> notify)
    : piece_size_(piece_size), notify_(std::move(notify)) {
  piece_.reserve(piece_size_);
}

bool StreamChannel::Write(std::string_view bytes) {
  if (replacement_) return false;
  while (!bytes.empty()) {
    size_t room = piece_size_ - piece_.size();
    size_t n = std::min(room, bytes.size());
    piece_.append(bytes.data(), n);
    bytes.remove_prefix(n);
    if (piece_.size() >= piece_size_ && !handOver(false, Ok())) return false;
  }
  return true;
}

bool StreamChannel::Replace(int status, std::string_view content_type, std::string body) {
  // A replacement is the whole answer, so it is refused once a single byte is buffered or handed
  // over.
  if (handed_ || !piece_.empty() || replacement_) return false;
  replacement_.emplace(
      StreamPiece{std::move(body), true, Ok(), status, std::string(content_type), {}});
  return true;
}

bool StreamChannel::DropHeader(std::string_view name) {
  if (handed_) return false;
  dropped_.emplace_back(name);
  return true;
}

void StreamChannel::Finish(Result<> result) {
  // After an error the last piece goes out empty, and a pending replacement is skipped too.
  if (!result.ok()) piece_.clear();
  if (replacement_ && result.ok()) {
    std::unique_lock lock(mu_);
    taken_.wait(lock, [this] { return closed_ || !slot_; });
    if (closed_) return;
    slot_ = std::move(replacement_);
    slot_->dropped_headers = std::move(dropped_);
    notify_();
    return;
  }
  (void)handOver(true, std::move(result));
}

bool StreamChannel::handOver(bool last, Result<> result) {
  std::unique_lock lock(mu_);
  taken_.wait(lock, [this] { return closed_ || !slot_; });
  if (closed_) {
    piece_.clear();
    return false;
  }
  slot_.emplace(StreamPiece{std::move(piece_), last, std::move(result), 0, {}, {}});
  if (!handed_) slot_->dropped_headers = std::move(dropped_);
  handed_ = true;
  // A moved-from string has unspecified contents; Write's room calculation needs a truly empty
  // one.
  piece_ = std::string();
  if (!last) piece_.reserve(piece_size_);
  notify_();
  return true;
}

std::optional<StreamPiece> StreamChannel::Take() {
  std::optional<StreamPiece> out;
  {
    std::lock_guard lock(mu_);
    if (!slot_) return std::nullopt;
    // Swapping leaves the slot empty; a moved-from optional would stay engaged and keep the
    // producer waiting.
    out.swap(slot_);
  }
  taken_.notify_one();
  return out;
}

void StreamChannel::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    slot_.reset();
  }
  taken_.notify_one();
}

}  // namespace halvorin::http
