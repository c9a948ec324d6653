// libFuzzer target: the request-body decoders. The first byte picks the
// Content-Type, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/body.h"

namespace {

// The first input byte modulo the ten entries picks one: byte 12 gives index 2, the form encoding.
constexpr std::string_view kContentTypes[] = {
    "application/json",
    "application/vnd.api+JSON; charset=utf-8",
    "application/x-www-form-urlencoded",
    "multipart/form-data; boundary=xyz",
    "multipart/form-data; boundary=\"a b\"",
    "multipart/form-data",
    "application/xml",
    "text/xml; charset=utf-8",
    "text/plain",
    "",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view content_type = kContentTypes[data[0] % std::size(kContentTypes)];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr std::string_view kNames[] = {"name", "email"};
  auto fields = halvorin::http::DecodeBody(content_type, body, kNames);
  // A successful decode must return one field per requested name, even when the body holds
  // neither. Decoding errors are acceptable results, so only a wrong count aborts.
  if (fields.ok() && fields->size() != std::size(kNames)) std::abort();
  return 0;
}
