// Request-body decoders: JSON, URL-encoded and multipart forms, and XML.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace halvorin::http {

// Decodes the string fields `names` (given in lower case) of a request body,
// choosing the decoder by the media type of `content_type` (compared without
// regard to case, parameters such as charset allowed):
//   - a type ending in "json": a JSON object; member names matched without
//     regard to case, the last match wins; a null value leaves the field empty;
//   - application/x-www-form-urlencoded, multipart/form-data (with its boundary
//     parameter): form fields, names matched without regard to case, the first
//     occurrence wins; file parts are not fields;
//   - application/xml, text/xml: a well-formed document read as UTF-8 (a
//     declared encoding other than UTF-8 or US-ASCII is refused); the child
//     elements of the root element named as given or capitalised ("name" or
//     "Name"), namespace prefixes ignored, give their text; a DOCTYPE, an
//     entity declaration, an entity other than the predefined ones and
//     elements nested more than 256 deep are refused.
// Values come back in the order of `names`, "" for a field the body lacks.
// Error "invalid body: ..." for a missing or other type, a malformed body or a
// matched field whose value is not a string.
Result<std::vector<std::string>> DecodeBody(std::string_view content_type, std::string_view body,
                                            std::span<const std::string_view> names);

}  // namespace halvorin::http
