// Delivery signatures: HMAC-SHA256 over "<t>.<body>" with the subscription's secret.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halvorin::webhook {

// Hex (lower case) HMAC-SHA256 of `message` under `key`.
std::string HMACSHA256Hex(std::string_view key, std::string_view message);

// The X-Halvorin-Signature value: "t=<unix seconds>,v1=<hex HMAC of "<t>.<body>">".
std::string SignatureHeader(std::string_view secret, int64_t unix_seconds, std::string_view body);

}  // namespace halvorin::webhook
