// Small helpers shared by the http tests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/context.h"

namespace halvorin::http::testing {

// An in-memory request from 10.1.2.3.
inline Request MakeRequest(std::string method, std::string target,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.headers = std::move(headers);
  req.client_ip = "10.1.2.3";
  return req;
}

// Whether `text` has the shape of `pattern`: '#' a digit, '@' a letter, any
// other character itself.
inline bool HasShape(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char t = text[i], p = pattern[i];
    bool ok = p == '#'   ? (t >= '0' && t <= '9')
              : p == '@' ? ((t >= 'a' && t <= 'z') || (t >= 'A' && t <= 'Z'))
                         : t == p;
    if (!ok) return false;
  }
  return true;
}

}  // namespace halvorin::http::testing
