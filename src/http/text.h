// Small ASCII text helpers shared by the http sources.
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
