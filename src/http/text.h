// Small ASCII text helpers of the HTTP layer, for its own sources and the handlers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorin::http {

inline char LowerASCII(char ch) {
  return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
}

inline char UpperASCII(char ch) {
  return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
}

// ASCII comparison without regard to case (header names, route paths).
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// Value of a hexadecimal digit, -1 for any other character.
inline int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// `text` with & < > ' and " replaced by character references, safe in HTML
// text and in quoted attribute values; `quote` is the one written for '"'.
inline std::string HTMLEscape(std::string_view text, std::string_view quote = "&#34;") {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += quote;
        break;
      default:
        out.push_back(ch);
    }
  }
  return out;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Value of the first header named `name` (any case); "" when absent.
inline std::string_view FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

// Sets `name` to `value`, replacing every header of that name (any case).
inline void ReplaceHeader(HeaderList& headers, std::string_view name, std::string_view value) {
  bool replaced = false;
  for (size_t i = 0; i < headers.size();) {
    if (!EqualFold(headers[i].first, name)) {
      ++i;
    } else if (!replaced) {
      headers[i].second.assign(value);
      replaced = true;
      ++i;
    } else {
      headers.erase(headers.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  if (!replaced) headers.emplace_back(std::string(name), std::string(value));
}

}  // namespace halvorin::http
