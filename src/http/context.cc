#include "http/context.h"

#include "http/router.h"
#include "http/text.h"

namespace halvorin::http {
namespace {

bool needsUnescape(std::string_view text) {
  return text.find_first_of("%+") != std::string_view::npos;
}

// Strips "scheme://authority" from an absolute-form target, leaving the path.
std::string_view originForm(std::string_view target) {
  if (target.empty() || target.front() == '/') return target;
  size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || target.find_first_of("/?") < scheme_end) {
    return target;
  }
  size_t path_start = target.find_first_of("/?", scheme_end + 3);
  if (path_start == std::string_view::npos) return "/";
  return target.substr(path_start);
}

}  // namespace

std::string FormUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '+') {
      out.push_back(' ');
    } else if (ch == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

Context::Context(const Router& router, Request& req, Response& res)
    : router_(router), req_(req), res_(res) {
  std::string_view target = originForm(req_.target);
  size_t q = target.find('?');
  path_ = target.substr(0, q);
  query_ = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  match_path_ = path_;
  while (match_path_.size() > 1 && match_path_.back() == '/') match_path_.remove_suffix(1);
  for (char ch : match_path_) match_slashes_ += ch == '/';
}

std::optional<std::string> Context::Query(std::string_view key) const {
  std::string_view rest = query_;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    bool match = needsUnescape(raw_key) ? FormUnescape(raw_key) == key : raw_key == key;
    if (!match) continue;
    return needsUnescape(raw_value) ? FormUnescape(raw_value) : std::string(raw_value);
  }
  return std::nullopt;
}

std::string Context::QueryOr(std::string_view key, std::string_view fallback) const {
  auto value = Query(key);
  if (!value || value->empty()) return std::string(fallback);
  return std::move(*value);
}

std::string_view Context::Header(std::string_view name) const {
  return FindHeader(req_.headers, name);
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  ReplaceHeader(res_.headers, name, value);
}

std::string_view Context::ResponseHeader(std::string_view name) const {
  return FindHeader(res_.headers, name);
}

Result<> Context::JSON(int status, std::string body) {
  return Send(status, "application/json", std::move(body));
}

Result<> Context::Send(int status, std::string_view content_type, std::string body) {
  res_.status = status;
  SetHeader("Content-Type", content_type);
  res_.body = std::move(body);
  res_.stream = nullptr;
  res_.shared = nullptr;
  return Ok();
}

Result<> Context::Stream(int status, std::string_view content_type, BodyProducer producer) {
  res_.status = status;
  SetHeader("Content-Type", content_type);
  res_.body.clear();
  res_.shared = nullptr;
  res_.stream = std::move(producer);
  return Ok();
}

void Context::HandleError(const Error& err) { WriteError(res_, err); }

}  // namespace halvorin::http
