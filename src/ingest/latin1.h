// ISO-8859-1 (Latin-1) to UTF-8 decoding, byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace halvorin::ingest {

// Appends `latin1` to `utf8`, each byte becoming the character with the same
// code point: ASCII stays one byte, 0x80-0xFF become two (0x80-0x9F are the
// C1 controls U+0080-U+009F, not the Windows-1252 punctuation). Every byte
// sequence is valid Latin-1, so this cannot fail, and it keeps no state
// between calls: a text may be decoded in pieces split anywhere.
void AppendLatin1AsUTF8(std::string_view latin1, std::string& utf8);

}  // namespace halvorin::ingest
