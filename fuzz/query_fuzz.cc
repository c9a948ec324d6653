// libFuzzer target: form/query percent-decoding and the context's query
// lookup, each checked against a plain reference.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "http/context.h"
#include "http/router.h"

namespace {

// Returns -1 for a character that is no hex digit, so callers can tell it from the digit 0.
int hex(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// "%41" becomes 4 * 16 + 1 = 65, an 'A'. A '%' without two hex digits after it, as in "%4" or
// "%zz", is kept as it stands.
std::string referenceUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// First value whose decoded key is `key` in "k=v&k=v" (empty pairs skipped).
std::optional<std::string> referenceQuery(std::string_view query, std::string_view key) {
  size_t start = 0;
  // The bound includes query.size(), so an empty query or a trailing '&' makes one last pass over
  // an empty pair and then stops.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(start, amp - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string_view k = pair.substr(0, eq);
      // A pair without '=' has an empty value, which differs from an absent key: "q" yields ""
      // while "" yields nullopt for the key "q".
      std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      if (referenceUnescape(k) == key) return referenceUnescape(v);
    }
    if (amp == query.size()) break;
    start = amp + 1;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (halvorin::http::FormUnescape(input) != referenceUnescape(input)) std::abort();

  // "key\0target": the key to look up, then the request target.
  size_t nul = input.find('\0');
  // Without a NUL the key is empty and the whole input serves as the target, so such inputs still
  // exercise the lookup.
  std::string key(input.substr(0, nul == std::string_view::npos ? 0 : nul));
  halvorin::http::Request req;
  req.method = "GET";
  req.target.assign(nul == std::string_view::npos ? input : input.substr(nul + 1));
  halvorin::http::Response res;
  halvorin::http::Router router;
  halvorin::http::Context c(router, req, res);
  std::string_view query = c.RawQuery();
  if (c.Query(key) != referenceQuery(query, key)) std::abort();
  // Fixed keys are looked up for every input, so lookups are checked even when the fuzzer supplies
  // no key. The empty key matches pairs such as "=v".
  for (std::string_view k : {"limit", "q", ""}) {
    if (c.Query(k) != referenceQuery(query, k)) std::abort();
  }
  if (c.Path().find('?') != std::string_view::npos) std::abort();
  return 0;
}
