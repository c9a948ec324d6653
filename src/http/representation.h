// How an answer's body is sent: gzip compression (whole or as it streams),
// strong validators (ETag, If-None-Match) and bodies made once and shared.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/context.h"

namespace halvorin::http {

// Answers of more bytes than this are compressed for callers that accept gzip.
inline constexpr size_t kCompressMinBytes = 1024;

// The gzip form (deflate, gzip wrapper, no name or time) of `bytes`. `level`
// is zlib's: 1 for what is compressed per request, higher for what is kept.
std::string Gzip(std::string_view bytes, int level);

// Whether an Accept-Encoding value accepts gzip: "gzip", "x-gzip" or "*" with
// a q-value above zero.
bool AcceptsGzip(std::string_view accept_encoding);

// Appends `value` to the answer's Vary header unless it is already listed.
void AddVary(Context& c, std::string_view value);

// A strong validator computed from the body's bytes: "\"<hash>-<length>\"".
std::string BodyETag(std::string_view body);

// A body sent to many callers unchanged (a kept answer): its validator and its
// gzip form are made at first use, once, and shared. Immutable otherwise, so
// any thread may read it.
class SharedBody {
 public:
  explicit SharedBody(std::string body) : body_(std::move(body)) {}
  const std::string& Body() const { return body_; }
  const std::string& ETag() const;
  const std::string& Gzipped() const;

 private:
  const std::string body_;
  mutable std::once_flag etag_once_, gzip_once_;
  mutable std::string etag_, gzip_;
};

// Status, Content-Type and the shared body; the compression stage then sends
// its kept gzip form and the validator stage its kept ETag.
Result<> SendShared(Context& c, int status, std::string_view content_type,
                    std::shared_ptr<const SharedBody> body);

// BodyWriter that gzips what it is given and writes the compressed bytes to
// `out` as they come. Finish writes the end of the gzip stream.
class GzipWriter : public BodyWriter {
 public:
  explicit GzipWriter(BodyWriter& out, int level = 1);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  bool Write(std::string_view bytes) override;
  // The replacement goes to `out` gzipped: the answer's head says gzip.
  bool Replace(int status, std::string_view content_type, std::string body) override;
  bool DropHeader(std::string_view name) override;
  // False once `out` refused bytes.
  bool Finish();
  bool Replaced() const { return replaced_; }

 private:
  bool deflateSome(std::string_view bytes, int flush);
  struct State;
  std::unique_ptr<State> state_;
  BodyWriter& out_;
  bool replaced_ = false;
};

// Stage: gzips answers over kCompressMinBytes (and every streamed one) when
// the request accepts gzip and the answer has no Content-Encoding yet, with
// "Vary: Accept-Encoding" on every answer that could have been compressed.
HandlerFunc Compression();

// Stage: a strong ETag on every 200 answer with a whole body to GET or HEAD,
// and on streamed ones that carry a validator (Response::stream_etag); 304
// with no body when If-None-Match names it (or is "*"), a stream then never
// produced. Runs the rest of the chain first, so a 304 has been limited and
// counted as its 200 would.
HandlerFunc Validators();

}  // namespace halvorin::http
