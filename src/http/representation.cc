/*
 * Picks the form an answer travels in: gzip for clients that accept it, and an entity tag that
 * lets a repeated request end in a 304 without a body. Compression and Validators both act after
 * Context::Next returns. Validators reads the Content-Encoding that Compression sets, so it has to
 * be the outer of the two, or the tag would name the plain form. Streams are compressed through
 * GzipWriter as they are produced, while a SharedBody keeps its tag and gzip form after first use.
 */
#include "http/representation.h"

#include <zlib.h>

#include <charconv>
#include <cstdio>
#include <functional>

#include "http/router.h"
#include "http/text.h"

namespace halvorin::http {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // the largest window, gzip wrapper
constexpr int kMemLevel = 8;
constexpr size_t kGzipOut = 16 * 1024;  // compressed bytes handed on at a time

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The q-value of one Accept-Encoding element's parameters; 1 when absent.
double qValue(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() >= 2 && LowerASCII(p[0]) == 'q' && p[1] == '=') {
      double q = 0;
      auto [end, ec] = std::from_chars(p.data() + 2, p.data() + p.size(), q);
      // A q that is no number counts as 0, hence as a refusal; "gzip;q=0.5" gives 0.5.
      return ec == std::errc() ? q : 0;
    }
  }
  return 1;
}

// Whether If-None-Match (a list of entity tags, or "*") names `etag`. Weak
// tags compare by their opaque part, as the weak comparison does.
bool noneMatchNames(std::string_view header, std::string_view etag) {
  std::string_view rest = header;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view tag = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (tag == "*") return true;
    // Strips the header's side alone, so etag must come without "W/": W/"ab" in the list then
    // matches "ab".
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == etag) return true;
  }
  return false;
}

}  // namespace

void AddVary(Context& c, std::string_view value) {
  std::string_view current = c.ResponseHeader("Vary");
  if (current.empty()) {
    c.SetHeader("Vary", value);
    return;
  }
  std::string_view rest = current;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    if (EqualFold(trim(rest.substr(0, comma)), value)) return;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  c.SetHeader("Vary", std::string(current) + ", " + std::string(value));
}

std::string Gzip(std::string_view bytes, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  std::string out;
  // deflateBound is asked after deflateInit2 so that it knows the level and the wrapper. It gives
  // an upper limit, and the string is cut to total_out afterwards.
  out.resize(deflateBound(&z, static_cast<uLong>(bytes.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);  // deflateBound leaves room for all of it
  out.resize(z.total_out);
  // Freed ahead of the check, so that the throw does not leak zlib's state.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate failed");
  return out;
}

bool AcceptsGzip(std::string_view accept_encoding) {
  std::string_view rest = accept_encoding;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view element = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t semi = element.find(';');
    std::string_view coding = trim(element.substr(0, semi));
    if (EqualFold(coding, "gzip") || EqualFold(coding, "x-gzip") || coding == "*") {
      if (qValue(semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1)) >
          0) {
        return true;
      }
    }
  }
  return false;
}

std::string BodyETag(std::string_view body) {
  // Sixteen hex digits of hash, a dash and the length in hex, all in quotes: a body of 255 bytes
  // ends in -ff. std::hash promises equal results within one run of the program, so a tag kept
  // from an earlier run may fail to match, and then the full body is sent.
  char text[48];
  int n = std::snprintf(text, sizeof text, "\"%016zx-%zx\"", std::hash<std::string_view>{}(body),
                        body.size());
  return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
}

const std::string& SharedBody::ETag() const {
  std::call_once(etag_once_, [this] { etag_ = BodyETag(body_); });
  return etag_;
}

// If Gzip throws, the once flag stays open and the next call tries again.
const std::string& SharedBody::Gzipped() const {
  // Made once and sent many times: worth the smallest form.
  std::call_once(gzip_once_, [this] { gzip_ = Gzip(body_, Z_BEST_COMPRESSION); });
  return gzip_;
}

Result<> SendShared(Context& c, int status, std::string_view content_type,
                    std::shared_ptr<const SharedBody> body) {
  // Send clears shared, so shared is set after it. The plain text goes into body as well, where
  // code that ignores shared finds it.
  Result<> sent = c.Send(status, content_type, body->Body());
  c.response().shared = std::move(body);
  return sent;
}

struct GzipWriter::State {
  z_stream z{};
  std::string out;
};

GzipWriter::GzipWriter(BodyWriter& out, int level) : state_(std::make_unique<State>()), out_(out) {
  if (deflateInit2(&state_->z, level, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::bad_alloc();
  }
  state_->out.resize(kGzipOut);
}

GzipWriter::~GzipWriter() { deflateEnd(&state_->z); }

bool GzipWriter::deflateSome(std::string_view bytes, int flush) {
  z_stream& z = state_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(state_->out.data());
    z.avail_out = static_cast<uInt>(state_->out.size());
    int rc = deflate(&z, flush);
    size_t made = state_->out.size() - z.avail_out;
    if (made > 0 && !out_.Write(std::string_view(state_->out.data(), made))) return false;
    if (rc == Z_STREAM_END) return true;
    // Z_BUF_ERROR just means that no progress was possible, as when the turn before filled the
    // buffer exactly and nothing was left. Other codes end the write as failed.
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    // More output may be pending while the buffer came back full.
    if (z.avail_in == 0 && z.avail_out != 0 && flush != Z_FINISH) return true;
  }
}

bool GzipWriter::Write(std::string_view bytes) {
  // zlib counts input in 32 bits: hand it over in slices.
  constexpr size_t kSlice = 1u << 30;
  while (!bytes.empty()) {
    // A slice stays below 2^32 bytes, so avail_in can hold its size: 3 GiB go in as three slices.
    size_t n = std::min(bytes.size(), kSlice);
    if (!deflateSome(bytes.substr(0, n), Z_NO_FLUSH)) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

bool GzipWriter::Replace(int status, std::string_view content_type, std::string body) {
  // Goes by input taken, not output written, because deflate may hold bytes it has not yet passed
  // on.
  if (state_->z.total_in != 0 || replaced_) return false;
  // Compression has already set Content-Encoding to gzip, so the replacement is compressed too. It
  // is a complete gzip stream of its own, hence Finish must not be called after it.
  replaced_ = out_.Replace(status, content_type, Gzip(body, 1));
  return replaced_;
}

bool GzipWriter::DropHeader(std::string_view name) { return out_.DropHeader(name); }

// Writes out what deflate held back and the gzip trailer; without it the client gets a cut stream.
bool GzipWriter::Finish() { return deflateSome({}, Z_FINISH); }

HandlerFunc Compression() {
  return [](Context& c) -> Result<> {
    Result<> result = c.Next();
    if (!result.ok()) return result;  // the error handler's plain text stays as it is
    Response& res = c.response();
    if (BodylessStatus(c.StatusCode())) return result;
    if (!res.stream && res.body.size() <= kCompressMinBytes) return result;
    if (!c.ResponseHeader("Content-Encoding").empty()) return result;
    // Added even when the plain form is sent, so that a cache keeps the two apart.
    AddVary(c, "Accept-Encoding");
    if (!AcceptsGzip(c.Header("Accept-Encoding"))) return result;
    c.SetHeader("Content-Encoding", "gzip");
    if (res.stream) {
      // Runs after this stage has returned, so it captures the inner producer and nothing of the
      // Context.
      res.stream = [inner = std::move(res.stream)](BodyWriter& out) -> Result<> {
        GzipWriter gz(out);
        Result<> produced = inner(gz);
        // Finish is skipped here, so a cut body is not closed with a gzip trailer as if it were
        // complete.
        if (!produced.ok()) return produced;
        if (gz.Replaced()) return Ok();
        (void)gz.Finish();  // false: the connection is gone, nothing to report
        return Ok();
      };
    } else if (res.shared) {
      res.body = res.shared->Gzipped();
    } else {
      // Paid for on each such answer, so the fastest level is used, unlike the one-time form
      // above.
      res.body = Gzip(res.body, 1);
    }
    return result;
  };
}

HandlerFunc Validators() {
  return [](Context& c) -> Result<> {
    Result<> result = c.Next();
    if (!result.ok() || c.StatusCode() != 200) return result;
    if (c.Method() != "GET" && c.Method() != "HEAD") return result;
    Response& res = c.response();
    if (res.stream && res.stream_etag.empty()) return result;
    std::string etag;
    if (res.stream) {
      etag = res.stream_etag;
      // Goes in before the closing quote: "ab-5" becomes "ab-5-gzip".
      if (!c.ResponseHeader("Content-Encoding").empty()) etag.insert(etag.size() - 1, "-gzip");
    } else if (res.shared) {
      etag = res.shared->ETag();
      // The gzip form is another representation: another strong tag.
      if (!c.ResponseHeader("Content-Encoding").empty()) etag.insert(etag.size() - 1, "-gzip");
    } else {
      // If Compression packed the body, these are already the gzip bytes, so the tag is made from
      // what is sent and needs no suffix.
      etag = BodyETag(res.body);
    }
    // Set before the comparison, so that a 304 carries the tag as well.
    c.SetHeader("ETag", etag);
    std::string_view none_match = c.Header("If-None-Match");
    if (none_match.empty() || !noneMatchNames(none_match, etag)) return result;
    c.Status(304);
    res.body.clear();
    res.shared = nullptr;
    res.stream = nullptr;  // the data it would read is the state the tag names
    // Both headers describe a body that is no longer sent; ETag and Vary stay.
    std::erase_if(res.headers, [](const auto& h) {
      return EqualFold(h.first, "Content-Type") || EqualFold(h.first, "Content-Encoding");
    });
    return result;
  };
}

}  // namespace halvorin::http
