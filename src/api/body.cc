// Request-body decoders. The XML and multipart readers are hand-written, work
// in one pass without recursion and reject what they do not understand.
#include "api/body.h"

#include <boost/json.hpp>

#include <cstdint>
#include <exception>
#include <optional>

#include "http/context.h"

namespace halvorin::api {

namespace {

using Fields = std::vector<std::string>;

// Failures of all the decoders are built here, so they share the prefix and status 400.
Error bodyError(std::string_view cause) {
  return Error{"invalid body: " + std::string(cause), 0, 400};
}

// Independent of the locale, and bytes of 0x80 and above pass through unchanged, so multi-byte
// UTF-8 text stays intact.
char lowerASCII(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

std::string lowerCopy(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = lowerASCII(ch);
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

bool isSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

// Returns a view into the caller's text, which must outlive the result. Text of white space alone
// gives an empty view.
std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Index of `name` (case-insensitively) among the wanted names, or nullopt.
std::optional<size_t> fieldIndex(std::span<const std::string_view> names, std::string_view name) {
  // If two wanted names differ only in case, the first one takes the match.
  for (size_t i = 0; i < names.size(); ++i) {
    if (equalFoldASCII(names[i], name)) return i;
  }
  return std::nullopt;
}

// --- Content-Type -----------------------------------------------------------

// The parameters after the media type: name (lower case) and value, with
// quoted strings unquoted. Malformed pieces are skipped.
std::vector<std::pair<std::string, std::string>> mediaParams(std::string_view content_type) {
  // Also used for the Content-Disposition value of a multipart part, which has the same syntax. At
  // the top of the loop pos stands on a ';' or is npos.
  std::vector<std::pair<std::string, std::string>> params;
  size_t pos = content_type.find(';');
  while (pos != std::string_view::npos && pos < content_type.size()) {
    ++pos;  // past ';'
    size_t eq = content_type.find_first_of("=;", pos);
    // A piece without '=' is skipped, and pos lands on the next ';' or on npos, which ends the
    // loop. In "a/b; x; y=1" only y is kept.
    if (eq == std::string_view::npos || content_type[eq] == ';') {
      pos = eq;
      continue;
    }
    std::string key = lowerCopy(trim(content_type.substr(pos, eq - pos)));
    size_t i = eq + 1;
    while (i < content_type.size() && (content_type[i] == ' ' || content_type[i] == '\t')) ++i;
    std::string value;
    if (i < content_type.size() && content_type[i] == '"') {
      ++i;
      while (i < content_type.size() && content_type[i] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value. A ';' inside quotes belongs to the value as well.
        if (content_type[i] == '\\' && i + 1 < content_type.size()) ++i;
        value.push_back(content_type[i]);
        ++i;
      }
      if (i < content_type.size()) ++i;  // closing quote
      // Whatever stands between the closing quote and the next ';' is ignored.
      pos = content_type.find(';', i);
    } else {
      size_t end = content_type.find(';', i);
      value = std::string(trim(content_type.substr(i, end == std::string_view::npos
                                                           ? std::string_view::npos
                                                           : end - i)));
      pos = end;
    }
    if (!key.empty()) params.emplace_back(std::move(key), std::move(value));
  }
  return params;
}

// --- JSON -------------------------------------------------------------------

Result<Fields> decodeJSON(std::string_view body, std::span<const std::string_view> names) {
  // One slot per wanted name, in the same order. A name missing from the body leaves its slot
  // empty, so callers cannot tell it from an empty value.
  Fields out(names.size());
  try {
    // With an error code, malformed input is reported without an exception. The catch below covers
    // what can still throw, such as a failed allocation.
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(body, ec);
    if (ec) return bodyError("malformed JSON");
    if (!doc.is_object()) return bodyError("JSON body is not an object");
    // Members in document order; a later match overwrites an earlier one.
    for (const auto& member : doc.as_object()) {
      auto index = fieldIndex(names, member.key());
      if (!index) continue;
      const auto& value = member.value();
      // A null counts as absent and does not clear an earlier match: {"name":"A","NAME":null}
      // keeps "A".
      if (value.is_null()) continue;
      // Numbers, booleans and nested values are refused rather than converted, but only under a
      // wanted name. Other members were skipped above.
      if (!value.is_string()) return bodyError("field " + std::string(names[*index]) + " is not a string");
      const auto& text = value.as_string();
      out[*index].assign(text.data(), text.size());
    }
  } catch (const std::exception& e) {
    return bodyError(e.what());
  }
  return out;
}

// --- application/x-www-form-urlencoded --------------------------------------

int hexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}


Result<Fields> decodeURLEncoded(std::string_view body, std::span<const std::string_view> names) {
  Fields out(names.size());
  // Here the first match wins, the opposite of the JSON decoder: "name=A&name=B" gives "A". A flag
  // is needed because an empty first value also counts as seen.
  std::vector<bool> seen(names.size(), false);
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);
    std::string_view pair =
        body.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      // Without '=' eq is npos, so the whole pair is the key. Keys are decoded before they are
      // compared, so "%6Eame=A" fills "name".
      std::string key = http::FormUnescape(pair.substr(0, eq));
      auto index = fieldIndex(names, key);
      if (index && !seen[*index]) {
        seen[*index] = true;
        out[*index] = eq == std::string_view::npos ? "" : http::FormUnescape(pair.substr(eq + 1));
      }
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

// --- multipart/form-data ----------------------------------------------------

// One header line set of a part: the form field name and whether the part is
// a file. Fails on a line without a colon.
struct PartHeader {
  // Stays empty when the part has no usable Content-Disposition, and its content is then dropped.
  std::string name;
  // Set only by a non-empty filename. A part with filename="" is still read as an ordinary field.
  bool is_file = false;
};

// Leaves header untouched unless the disposition type is form-data, so such a part stays nameless
// and is skipped.
void readDisposition(std::string_view value, PartHeader& header) {
  size_t semi = value.find(';');
  std::string_view type = trim(value.substr(0, semi));
  if (!equalFoldASCII(type, "form-data")) return;
  for (auto& [key, param] : mediaParams(value)) {
    if (key == "name") header.name = param;
    if (key == "filename" && !param.empty()) header.is_file = true;
  }
}

// Finds the first boundary line, then alternates between a part's headers and its content until
// the closing boundary. Everything between boundaries is consumed, wanted or not, so a damaged
// unwanted part still fails the whole body.
Result<Fields> decodeMultipart(std::string_view content_type, std::string_view body,
                               std::span<const std::string_view> names) {
  // Boundaries are case-sensitive. mediaParams lower-cases only parameter names, so the value
  // keeps its case, and the first boundary parameter is used.
  std::string boundary;
  for (auto& [key, value] : mediaParams(content_type)) {
    if (key == "boundary") {
      boundary = value;
      break;
    }
  }
  if (boundary.empty()) return bodyError("multipart boundary missing");
  const std::string dash = "--" + boundary;

  // Skips transport padding after a boundary; the line end that follows, or
  // npos when the rest of the line holds something else.
  auto lineEndAfter = [&](size_t i, std::string_view nl) -> size_t {
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
    if (body.substr(i).starts_with(nl)) return i + nl.size();
    return std::string_view::npos;
  };

  // The first boundary line: preamble lines before it are skipped. Its line
  // end (CRLF, or a bare LF) fixes the line end of the whole body.
  std::string nl = "\r\n";
  size_t pos = std::string_view::npos;
  bool done = false;
  for (size_t line = 0; line <= body.size();) {
    size_t eol = body.find('\n', line);
    std::string_view text =
        body.substr(line, eol == std::string_view::npos ? std::string_view::npos : eol - line + 1);
    if (text.starts_with(dash)) {
      std::string_view rest = text.substr(dash.size());
      if (rest.starts_with("--")) {  // the closing boundary: no parts at all
        done = true;
        break;
      }
      std::string_view padding = rest;
      while (!padding.empty() && (padding.front() == ' ' || padding.front() == '\t'))
        padding.remove_prefix(1);
      // Only blanks may stand between the boundary and the line end. With boundary "xyz", the line
      // "--xyzabc" is therefore still preamble.
      if (padding == "\r\n" || padding == "\n") {
        nl = std::string(padding);
        pos = line + text.size();
        break;
      }
    }
    if (eol == std::string_view::npos) break;
    line = eol + 1;
  }
  Fields out(names.size());
  // A body that consists of the closing boundary alone is valid and gives empty fields.
  if (done) return out;
  if (pos == std::string_view::npos) return bodyError("multipart boundary not found");

  // The line end in front of a boundary belongs to the delimiter, so it does not become part of
  // the content.
  const std::string delimiter = nl + dash;
  std::vector<bool> seen(names.size(), false);
  for (;;) {
    // Part headers, up to an empty line.
    PartHeader header;
    for (;;) {
      size_t eol = body.find(nl, pos);
      if (eol == std::string_view::npos) return bodyError("multipart part headers unterminated");
      std::string_view line = body.substr(pos, eol - pos);
      pos = eol + nl.size();
      // The empty line ends the headers. pos has already moved past it and now stands on the first
      // content byte.
      if (line.empty()) break;
      // Folded continuation lines carry nothing this decoder reads.
      if (line.front() == ' ' || line.front() == '\t') continue;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0)
        return bodyError("malformed multipart header line");
      if (equalFoldASCII(trim(line.substr(0, colon)), "content-disposition")) {
        readDisposition(trim(line.substr(colon + 1)), header);
      }
    }
    // Content, up to the next delimiter that is followed by "--" or a line end.
    size_t search = pos;
    // end is where the content stops and next is where the following part's headers start. next
    // stays npos after the closing boundary, where last ends the loop before it is used.
    size_t end = std::string_view::npos;
    size_t next = std::string_view::npos;
    bool last = false;
    // The body may also begin right at the delimiter without a line end
    // before it when the content is empty.
    if (body.substr(pos).starts_with(dash)) {
      // The header loop has already consumed the line end that the delimiter begins with, so the
      // search below could not find a boundary at this place.
      size_t after = pos + dash.size();
      if (body.substr(after).starts_with("--")) {
        end = pos, last = true;
      } else if (size_t e = lineEndAfter(after, nl); e != std::string_view::npos) {
        end = pos, next = e;
      }
    }
    // Skipped when the check above has already found the end of an empty part.
    while (end == std::string_view::npos) {
      size_t found = body.find(delimiter, search);
      if (found == std::string_view::npos) return bodyError("multipart closing boundary missing");
      size_t after = found + delimiter.size();
      if (body.substr(after).starts_with("--")) {
        end = found, last = true;
      } else if (size_t e = lineEndAfter(after, nl); e != std::string_view::npos) {
        end = found, next = e;
      } else if (after < body.size() && isSpace(body[after])) {
        return bodyError("malformed multipart boundary line");
      } else {
        // The text only begins like the delimiter, as "--xyz1" does for boundary "xyz", so it is
        // content and the search resumes one byte further on.
        search = found + 1;
      }
    }
    // File parts and parts without a name are passed over. For the others the first match wins, as
    // in the form decoder.
    if (!header.is_file && !header.name.empty()) {
      auto index = fieldIndex(names, header.name);
      if (index && !seen[*index]) {
        seen[*index] = true;
        // The bytes are copied as they are: no charset conversion and no transfer decoding takes
        // place.
        out[*index] = std::string(body.substr(pos, end - pos));
      }
    }
    if (last) return out;  // the epilogue after the closing boundary is ignored
    pos = next;
  }
}

// --- XML --------------------------------------------------------------------

// Whether `text` is valid UTF-8 holding only characters XML allows.
bool validXMLText(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // The lead byte gives the sequence length and the top bits of the code point, and each
    // continuation byte adds six more. C3 A3 gives (0x03 << 6) | 0x23 = 0xE3.
    auto b = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0;
    size_t len = 0;
    if (b < 0x80) {
      cp = b, len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F, len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F, len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07, len = 4;
    } else {
      return false;
    }
    // Rejects a sequence cut off at the end, before the loop below would read past the text.
    if (i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point for each length, indexed by len; index 0 is unused. C1 81 decodes to
    // 0x41, below the 0x80 that two bytes require, and is refused.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len]) return false;  // overlong form
    // Leaves out the surrogates D800 to DFFF, FFFE, FFFF and most control characters. The upper
    // bound is needed because four bytes can encode values above 0x10FFFF.
    bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                   (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!allowed) return false;
    i += len;
  }
  return true;
}

// Expects a code point already checked to be at most 0x10FFFF, as decodeReference does. 0xE3
// becomes C3 A3: 0xC0 | 3, then 0x80 | 0x23.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A one-pass reader of a small XML subset: elements, attributes, character
// data, CDATA sections, comments and processing instructions. Any DOCTYPE or
// other declaration is refused, so no entity besides the five predefined ones
// and numeric references is ever expanded.
class XMLReader {
 public:
  // Keeps views of doc and names, so both must outlive the reader. Read moves the result out, so a
  // reader serves for one document.
  XMLReader(std::string_view doc, std::span<const std::string_view> names)
      : doc_(doc), names_(names), out_(names.size()) {}

  // Each turn handles one piece of markup or one run of text and moves pos_ past it. stack_ holds
  // the open elements and decides whether text is stored, merely checked or refused. The first
  // error ends the reading, and no partial fields are returned.
  Result<Fields> Read() {
    if (doc_.starts_with("\xEF\xBB\xBF")) pos_ = 3;  // byte-order mark
    // Checked once up front, so the rest can work byte by byte: in valid UTF-8 no byte of a
    // multi-byte character equals '<', '&' or a quote.
    if (!validXMLText(doc_.substr(pos_))) return bodyError("XML holds invalid characters");
    bool root_seen = false;
    while (pos_ < doc_.size()) {
      if (doc_[pos_] != '<') {
        size_t lt = doc_.find('<', pos_);
        std::string_view text = doc_.substr(pos_, lt == std::string_view::npos ? lt : lt - pos_);
        if (stack_.empty()) {
          // White space is allowed before and after the root element, but other text there is an
          // error.
          if (!trim(text).empty()) return bodyError("XML text outside the root element");
          pos_ += text.size();
          continue;
        }
        auto ok = readText(text);
        if (!ok.ok()) return ok.error();
        pos_ += text.size();
        continue;
      }
      std::string_view rest = doc_.substr(pos_);
      Result<> step = Ok();
      // The order matters: comments and CDATA sections also start with "<!", so they are tested
      // before the branch that refuses declarations.
      if (rest.starts_with("<?")) {
        step = skipProcessingInstruction();
      } else if (rest.starts_with("<!--")) {
        step = skipPast("-->", "XML comment unterminated");
      } else if (rest.starts_with("<![CDATA[")) {
        if (stack_.empty()) return bodyError("XML CDATA outside the root element");
        step = readCDATA();
      } else if (rest.starts_with("<!")) {
        return bodyError("XML declarations (DOCTYPE, ENTITY) are not accepted");
      } else if (rest.starts_with("</")) {
        step = readEndTag();
      } else {
        // An empty stack after a root was seen means that the root has closed, so another start
        // tag would open a second one.
        if (stack_.empty() && root_seen) return bodyError("XML has more than one root element");
        root_seen = true;
        step = readStartTag();
      }
      if (!step.ok()) return step.error();
    }
    if (!root_seen) return bodyError("XML root element missing");
    if (!stack_.empty()) return bodyError("XML element unterminated");
    return std::move(out_);
  }

 private:
  Result<> skipPast(std::string_view terminator, std::string_view message) {
    size_t end = doc_.find(terminator, pos_);
    if (end == std::string_view::npos) return bodyError(message);
    pos_ = end + terminator.size();
    return Ok();
  }

  // <?...?>; the XML declaration may name only UTF-8 (or ASCII) as encoding.
  Result<> skipProcessingInstruction() {
    size_t end = doc_.find("?>", pos_ + 2);
    if (end == std::string_view::npos) return bodyError("XML processing instruction unterminated");
    std::string_view inner = doc_.substr(pos_ + 2, end - pos_ - 2);
    // The character after "xml" is checked so that another target, such as xml-stylesheet, is not
    // taken for the XML declaration.
    if (inner.starts_with("xml") && (inner.size() == 3 || isSpace(inner[3]))) {
      size_t enc = inner.find("encoding");
      if (enc != std::string_view::npos) {
        size_t q = inner.find_first_of("\"'", enc);
        if (q != std::string_view::npos) {
          size_t q2 = inner.find(inner[q], q + 1);
          std::string_view name = inner.substr(q + 1, q2 == std::string_view::npos
                                                          ? std::string_view::npos
                                                          : q2 - q - 1);
          // The document has been validated as UTF-8 and is read as such, so a declaration naming
          // another encoding contradicts that. ASCII passes because it is a subset.
          if (!equalFoldASCII(name, "utf-8") && !equalFoldASCII(name, "us-ascii"))
            return bodyError("XML encoding not supported");
        }
      }
    }
    pos_ = end + 2;
    return Ok();
  }

  // Whether character data at the current depth belongs to a wanted field.
  std::string* target() {
    // Only text directly inside a child of the root counts. In <r><name>A<b>x</b>B</name></r> the
    // x lies at depth 3 and is dropped, so the field becomes "AB".
    if (stack_.size() != 2 || !field_) return nullptr;
    return &out_[*field_];
  }

  // Character data: line ends read as "\n", references decoded.
  Result<> readText(std::string_view text) {
    // A null sink discards the text, but references are still decoded, so a malformed one fails
    // even in an unwanted element.
    std::string* sink = target();
    for (size_t i = 0; i < text.size(); ++i) {
      char ch = text[i];
      if (ch == '&') {
        size_t semi = text.find(';', i);
        if (semi == std::string_view::npos) return bodyError("XML reference unterminated");
        auto decoded = decodeReference(text.substr(i + 1, semi - i - 1));
        if (!decoded.ok()) return decoded.error();
        if (sink) sink->append(*decoded);
        // Moves to the ';', which the loop's own increment then steps over.
        i = semi;
      } else if (ch == '\r') {
        // Both "\r\n" and a lone "\r" become one "\n". A carriage return written as "&#13;" takes
        // the branch above and is kept.
        if (sink) sink->push_back('\n');
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      } else if (sink) {
        sink->push_back(ch);
      }
    }
    return Ok();
  }

  Result<> readCDATA() {
    size_t start = pos_ + 9;  // past "<![CDATA["
    size_t end = doc_.find("]]>", start);
    if (end == std::string_view::npos) return bodyError("XML CDATA unterminated");
    // Without a target the section is skipped whole. Its '&' and '<' are plain characters, so no
    // reference is decoded here.
    if (std::string* sink = target()) {
      std::string_view text = doc_.substr(start, end - start);
      for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
          sink->push_back('\n');
          if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
          sink->push_back(text[i]);
        }
      }
    }
    pos_ = end + 3;
    return Ok();
  }

  // The five predefined entities and numeric character references.
  static Result<std::string> decodeReference(std::string_view ref) {
    if (ref == "lt") return std::string("<");
    if (ref == "gt") return std::string(">");
    if (ref == "amp") return std::string("&");
    if (ref == "apos") return std::string("'");
    if (ref == "quot") return std::string("\"");
    if (ref.size() >= 2 && ref[0] == '#') {
      // Only a lower-case 'x' selects hexadecimal. With 'X' the rest is read as decimal, and the X
      // itself is refused as a digit.
      bool hex = ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty()) return bodyError("XML character reference malformed");
      uint32_t cp = 0;
      for (char ch : digits) {
        int d = hex ? hexValue(ch) : (ch >= '0' && ch <= '9' ? ch - '0' : -1);
        if (d < 0) return bodyError("XML character reference malformed");
        // "#xE3" gives 14 * 16 + 3 = 227.
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        // Testing after each digit keeps cp from overflowing however long the number is: at most
        // 0x10FFFF * 16 + 15 is ever formed, which fits in 32 bits.
        if (cp > 0x10FFFF) return bodyError("XML character reference out of range");
      }
      // Applies the same character set as validXMLText, so a reference cannot bring in a character
      // that is refused when written directly. The loop has already enforced the upper limit.
      bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                     (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
      if (!allowed) return bodyError("XML character reference not a character");
      std::string out;
      appendUTF8(out, cp);
      return out;
    }
    return bodyError("XML entity not supported");
  }

  static bool nameChar(char ch) {
    // Wider than XML's own rule for names: whatever is not white space or one of these delimiters
    // is accepted.
    return !isSpace(ch) && ch != '/' && ch != '>' && ch != '<' && ch != '=' && ch != '"' &&
           ch != '\'' && ch != '&' && ch != '!' && ch != '?';
  }

  std::string_view readName() {
    // Returns an empty view without moving when no name starts here, so a caller that needs a name
    // must test for that.
    size_t start = pos_;
    while (pos_ < doc_.size() && nameChar(doc_[pos_])) ++pos_;
    return doc_.substr(start, pos_ - start);
  }

  void skipSpace() {
    while (pos_ < doc_.size() && isSpace(doc_[pos_])) ++pos_;
  }

  static std::string_view localName(std::string_view name) {
    // Namespace prefixes are ignored without being resolved, so "s:name" counts as "name".
    size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
  }

  // The wanted field an element of this name fills: "name" or "Name".
  std::optional<size_t> elementField(std::string_view name) const {
    // Stricter than fieldIndex: only the first letter may differ in case. "name" and "Name" fill
    // the field name, while "NAME" does not.
    std::string_view local = localName(name);
    for (size_t i = 0; i < names_.size(); ++i) {
      std::string_view want = names_[i];
      if (local == want) return i;
      if (!want.empty() && want[0] >= 'a' && want[0] <= 'z' && local.size() == want.size() &&
          local.substr(1) == want.substr(1) && local[0] == static_cast<char>(want[0] - 'a' + 'A'))
        return i;
    }
    return std::nullopt;
  }

  Result<> readStartTag() {
    ++pos_;  // '<'
    std::string_view name = readName();
    if (name.empty()) return bodyError("XML element name missing");
    // Attributes: name = "value" or 'value'; references must be well formed.
    for (;;) {
      // Remembering the position enforces white space before each attribute: in a="1"b="2" nothing
      // is skipped ahead of b, so the tag is refused.
      size_t before = pos_;
      skipSpace();
      if (pos_ >= doc_.size()) return bodyError("XML start tag unterminated");
      char ch = doc_[pos_];
      if (ch == '>' || ch == '/') break;
      if (pos_ == before) return bodyError("XML attribute malformed");
      std::string_view attr = readName();
      if (attr.empty()) return bodyError("XML attribute malformed");
      skipSpace();
      if (pos_ >= doc_.size() || doc_[pos_] != '=') return bodyError("XML attribute malformed");
      ++pos_;
      skipSpace();
      if (pos_ >= doc_.size() || (doc_[pos_] != '"' && doc_[pos_] != '\''))
        return bodyError("XML attribute value unquoted");
      char quote = doc_[pos_];
      size_t end = doc_.find(quote, pos_ + 1);
      if (end == std::string_view::npos) return bodyError("XML attribute value unterminated");
      std::string_view value = doc_.substr(pos_ + 1, end - pos_ - 1);
      if (value.find('<') != std::string_view::npos) return bodyError("XML attribute value malformed");
      // Attribute values are checked and then dropped, since no field is filled from them. Each
      // decoded reference serves only to detect an error.
      for (size_t amp = value.find('&'); amp != std::string_view::npos;
           amp = value.find('&', amp + 1)) {
        size_t semi = value.find(';', amp);
        if (semi == std::string_view::npos) return bodyError("XML reference unterminated");
        auto decoded = decodeReference(value.substr(amp + 1, semi - amp - 1));
        if (!decoded.ok()) return decoded.error();
      }
      pos_ = end + 1;
    }
    bool empty_element = doc_[pos_] == '/';
    if (empty_element) {
      ++pos_;
      if (pos_ >= doc_.size() || doc_[pos_] != '>') return bodyError("XML start tag malformed");
    }
    ++pos_;  // '>'
    // An empty element is pushed too, so it follows the same path as an open and close pair. The
    // names are views into doc_.
    stack_.push_back(name);
    // Set only for direct children of the root. Deeper elements leave field_ alone, so text after
    // a nested element still reaches the right field.
    if (stack_.size() == 2) {
      field_ = elementField(name);
      // A repeated element replaces the earlier value.
      if (field_) out_[*field_].clear();
    }
    if (empty_element) popElement();
    return Ok();
  }

  Result<> readEndTag() {
    pos_ += 2;  // "</"
    std::string_view name = readName();
    skipSpace();
    if (pos_ >= doc_.size() || doc_[pos_] != '>') return bodyError("XML end tag malformed");
    ++pos_;
    // The name is compared exactly, including prefix and case, with the innermost open element,
    // which also catches overlapping elements.
    if (stack_.empty() || stack_.back() != name) return bodyError("XML end tag does not match");
    popElement();
    return Ok();
  }

  void popElement() {
    stack_.pop_back();
    // When the root's child closes, one element remains and the field is dropped. Closing a deeper
    // element leaves at least two, and the field stays active.
    if (stack_.size() < 2) field_.reset();
  }

  std::string_view doc_;
  std::span<const std::string_view> names_;
  // One value per entry of names_, handed to the caller by Read.
  Fields out_;
  // Index in doc_ of the first byte not yet consumed. The read and skip methods advance it, so
  // their order of calls follows the document.
  size_t pos_ = 0;
  std::vector<std::string_view> stack_;  // open elements, outermost first
  std::optional<size_t> field_;          // wanted field of the open child of the root
};

}  // namespace

// On success the result has exactly one string per entry of names, in that order, whichever format
// the body had.
Result<std::vector<std::string>> DecodeBody(std::string_view content_type,
                                            std::string_view body,
                                            std::span<const std::string_view> names) {
  size_t semi = content_type.find(';');
  std::string type = lowerCopy(trim(content_type.substr(0, semi)));
  if (type.empty()) return bodyError("Content-Type missing");
  try {
    // The suffix test also admits types such as application/vnd.api+json. The parameters were cut
    // off above, so a charset does not disturb it.
    if (type.ends_with("json")) return decodeJSON(body, names);
    if (type == "application/x-www-form-urlencoded") return decodeURLEncoded(body, names);
    // Passes the full header rather than the lower-cased type, because the boundary is one of its
    // parameters and its case matters.
    if (type == "multipart/form-data") return decodeMultipart(content_type, body, names);
    if (type == "application/xml" || type == "text/xml") return XMLReader(body, names).Read();
  } catch (const std::exception& e) {  // allocation failure
    return bodyError(e.what());
  }
  return bodyError("unsupported Content-Type " + type);
}

Result<RegistrationBody> DecodeRegistration(std::string_view content_type, std::string_view body) {
  static constexpr std::string_view kNames[] = {"name", "email"};
  auto fields = DecodeBody(content_type, body, kNames);
  if (!fields.ok()) return fields.error();
  // The indexes follow the order of kNames, so the two must change together. Missing fields arrive
  // as empty strings and are not refused here.
  return RegistrationBody{std::move((*fields)[0]), std::move((*fields)[1])};
}

}  // namespace halvorin::api
