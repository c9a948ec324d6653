// Parameter reading and JSON shapes shared by every handler.
#include "api/handler.h"
#include "base/parse.h"
#include "json/writer.h"

namespace halvorin::api {

int64_t QueryInt(const http::Context& c, std::string_view key, int64_t fallback) {
  auto value = c.Query(key);
  if (!value || value->empty()) return fallback;
  // Text that does not parse as a number becomes 0, not the fallback: with a fallback of 50,
  // "limit=" gives 50 but "limit=abc" gives 0.
  return ParseSignedInt(*value, OutOfRange::kClamp).value_or(0);
}

std::optional<int64_t> ParseID(std::string_view text) { return ParseSignedInt(text); }

std::string ErrorObject(std::string_view message) {
  // The wrapper {"error":""} takes 12 bytes, so 16 leaves four over for escapes.
  json::Writer w(message.size() + 16);
  w.BeginObject().Field("error", message).EndObject();
  return w.Take();
}

Result<> Handler::Health(http::Context& c) {
  return c.JSON(200, R"({"service":"halvorin","status":"ok"})");
}

}  // namespace halvorin::api
