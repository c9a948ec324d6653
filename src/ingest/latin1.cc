/*
 * Widens Latin-1 text to UTF-8 in two passes, first counting the two-byte characters so the output
 * is resized once.
 */
#include "ingest/latin1.h"

#include <algorithm>

namespace halvorin::ingest {

void AppendLatin1AsUTF8(std::string_view latin1, std::string& utf8) {
  const size_t high = static_cast<size_t>(
      std::count_if(latin1.begin(), latin1.end(), [](char c) { return (c & 0x80) != 0; }));
  const size_t start = utf8.size();
  utf8.resize(start + latin1.size() + high);
  char* out = utf8.data() + start;
  for (const char c : latin1) {
    const auto byte = static_cast<unsigned char>(c);
    // 0xE9 becomes 0xC3 0xA9: its top two bits go into the first byte, its low six into the
    // second.
    if (byte < 0x80) {
      *out++ = c;
    } else {
      *out++ = static_cast<char>(0xC0 | (byte >> 6));
      *out++ = static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
}

}  // namespace halvorin::ingest
