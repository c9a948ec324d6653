// Request-body decoders. JSON is read by Boost.JSON and XML by libexpat; the
// multipart reader is our own, works in one pass and rejects what it does not
// understand.
#include "http/body.h"

#include <expat.h>

#include <boost/json.hpp>

#include <climits>
#include <exception>
#include <memory>
#include <optional>

#include "http/context.h"
#include "http/text.h"

namespace halvorin::http {

namespace {

using Fields = std::vector<std::string>;

Error bodyError(std::string_view cause) {
  return Error{"invalid body: " + std::string(cause), 0, 400};
}

std::string lowerCopy(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = LowerASCII(ch);
  return out;
}

bool isSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Index of `name` (case-insensitively) among the wanted names, or nullopt.
std::optional<size_t> fieldIndex(std::span<const std::string_view> names, std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (EqualFold(names[i], name)) return i;
  }
  return std::nullopt;
}

// --- Content-Type -----------------------------------------------------------

// The parameters after the media type: name (lower case) and value, with
// quoted strings unquoted. Malformed pieces are skipped.
std::vector<std::pair<std::string, std::string>> mediaParams(std::string_view content_type) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t pos = content_type.find(';');
  while (pos != std::string_view::npos && pos < content_type.size()) {
    ++pos;  // past ';'
    size_t eq = content_type.find_first_of("=;", pos);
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
        if (content_type[i] == '\\' && i + 1 < content_type.size()) ++i;
        value.push_back(content_type[i]);
        ++i;
      }
      if (i < content_type.size()) ++i;  // closing quote
      pos = content_type.find(';', i);
    } else {
      size_t end = content_type.find(';', i);
      value = std::string(trim(content_type.substr(
          i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      pos = end;
    }
    if (!key.empty()) params.emplace_back(std::move(key), std::move(value));
  }
  return params;
}

// --- JSON -------------------------------------------------------------------

Result<Fields> decodeJSON(std::string_view body, std::span<const std::string_view> names) {
  Fields out(names.size());
  try {
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(body, ec);
    if (ec) return bodyError("malformed JSON");
    if (!doc.is_object()) return bodyError("JSON body is not an object");
    // Members in document order; a later match overwrites an earlier one.
    for (const auto& member : doc.as_object()) {
      auto index = fieldIndex(names, member.key());
      if (!index) continue;
      const auto& value = member.value();
      if (value.is_null()) continue;
      if (!value.is_string())
        return bodyError("field " + std::string(names[*index]) + " is not a string");
      const auto& text = value.as_string();
      out[*index].assign(text.data(), text.size());
    }
  } catch (const std::exception& e) {
    return bodyError(e.what());
  }
  return out;
}

// --- application/x-www-form-urlencoded --------------------------------------

Result<Fields> decodeURLEncoded(std::string_view body, std::span<const std::string_view> names) {
  Fields out(names.size());
  std::vector<bool> seen(names.size(), false);
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);
    std::string_view pair =
        body.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string key = FormUnescape(pair.substr(0, eq));
      auto index = fieldIndex(names, key);
      if (index && !seen[*index]) {
        seen[*index] = true;
        out[*index] = eq == std::string_view::npos ? "" : FormUnescape(pair.substr(eq + 1));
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
  std::string name;
  bool is_file = false;
};

void readDisposition(std::string_view value, PartHeader& header) {
  size_t semi = value.find(';');
  std::string_view type = trim(value.substr(0, semi));
  if (!EqualFold(type, "form-data")) return;
  for (auto& [key, param] : mediaParams(value)) {
    if (key == "name") header.name = param;
    if (key == "filename" && !param.empty()) header.is_file = true;
  }
}

Result<Fields> decodeMultipart(std::string_view content_type, std::string_view body,
                               std::span<const std::string_view> names) {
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
  if (done) return out;
  if (pos == std::string_view::npos) return bodyError("multipart boundary not found");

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
      if (line.empty()) break;
      // Folded continuation lines carry nothing this decoder reads.
      if (line.front() == ' ' || line.front() == '\t') continue;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0)
        return bodyError("malformed multipart header line");
      if (EqualFold(trim(line.substr(0, colon)), "content-disposition")) {
        readDisposition(trim(line.substr(colon + 1)), header);
      }
    }
    // Content, up to the next delimiter that is followed by "--" or a line end.
    size_t search = pos;
    size_t end = std::string_view::npos;
    size_t next = std::string_view::npos;
    bool last = false;
    // The body may also begin right at the delimiter without a line end
    // before it when the content is empty.
    if (body.substr(pos).starts_with(dash)) {
      size_t after = pos + dash.size();
      if (body.substr(after).starts_with("--")) {
        end = pos, last = true;
      } else if (size_t e = lineEndAfter(after, nl); e != std::string_view::npos) {
        end = pos, next = e;
      }
    }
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
        search = found + 1;
      }
    }
    if (!header.is_file && !header.name.empty()) {
      auto index = fieldIndex(names, header.name);
      if (index && !seen[*index]) {
        seen[*index] = true;
        out[*index] = std::string(body.substr(pos, end - pos));
      }
    }
    if (last) return out;  // the epilogue after the closing boundary is ignored
    pos = next;
  }
}

// --- XML --------------------------------------------------------------------

// Open elements deeper than this refuse the document.
constexpr int kMaxXMLDepth = 256;

// The fields of an XML body, filled by libexpat's callbacks. The document is
// read as UTF-8 whatever it declares (a declaration may name only UTF-8 or
// US-ASCII); a DOCTYPE, an entity declaration or an external entity stops the
// parse, so no entity besides the five predefined ones and character
// references is ever expanded.
class XMLFields {
 public:
  XMLFields(std::span<const std::string_view> names) : names_(names), out_(names.size()) {}

  Result<Fields> Read(std::string_view doc) {
    if (doc.size() > static_cast<size_t>(INT_MAX)) return bodyError("XML body too large");
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                        &XML_ParserFree);
    if (!parser) return bodyError("XML parser not created");
    parser_ = parser.get();
    XML_SetUserData(parser_, this);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetXmlDeclHandler(parser_, &XMLFields::onDeclaration);
    XML_SetStartDoctypeDeclHandler(parser_, &XMLFields::onDoctype);
    XML_SetEntityDeclHandler(parser_, &XMLFields::onEntityDeclaration);
    XML_SetExternalEntityRefHandler(parser_, &XMLFields::onExternalEntity);
    XML_SetElementHandler(parser_, &XMLFields::onStart, &XMLFields::onEnd);
    XML_SetCharacterDataHandler(parser_, &XMLFields::onText);
    const XML_Status status =
        XML_Parse(parser_, doc.data(), static_cast<int>(doc.size()), XML_TRUE);
    if (refused_) return bodyError(refused_);
    if (status != XML_STATUS_OK) {
      return bodyError(std::string("XML ") + XML_ErrorString(XML_GetErrorCode(parser_)));
    }
    return std::move(out_);
  }

 private:
  static XMLFields& self(void* data) { return *static_cast<XMLFields*>(data); }

  // Stops the parse; Read reports `reason`.
  void refuse(const char* reason) {
    if (!refused_) refused_ = reason;
    XML_StopParser(parser_, XML_FALSE);
  }

  static bool isUTF8Name(std::string_view name) {
    return EqualFold(name, "utf-8") || EqualFold(name, "us-ascii");
  }

  static void onDeclaration(void* data, const XML_Char*, const XML_Char* encoding, int) {
    if (encoding != nullptr && !isUTF8Name(encoding)) {
      self(data).refuse("XML encoding not supported");
    }
  }

  static void onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    self(data).refuse("XML declarations (DOCTYPE, ENTITY) are not accepted");
  }

  static void onEntityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int,
                                  const XML_Char*, const XML_Char*, const XML_Char*,
                                  const XML_Char*) {
    self(data).refuse("XML declarations (DOCTYPE, ENTITY) are not accepted");
  }

  static int onExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                              const XML_Char*) {
    return XML_STATUS_ERROR;
  }

  static std::string_view localName(std::string_view name) {
    size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
  }

  // The wanted field an element of this name fills: "name" or "Name".
  std::optional<size_t> elementField(std::string_view name) const {
    std::string_view local = localName(name);
    for (size_t i = 0; i < names_.size(); ++i) {
      std::string_view want = names_[i];
      if (local == want) return i;
      if (!want.empty() && local.size() == want.size() && local.substr(1) == want.substr(1) &&
          want[0] >= 'a' && want[0] <= 'z' && local[0] == UpperASCII(want[0]))
        return i;
    }
    return std::nullopt;
  }

  static void onStart(void* data, const XML_Char* name, const XML_Char**) {
    XMLFields& x = self(data);
    if (++x.depth_ > kMaxXMLDepth) {
      x.refuse("XML nested too deeply");
      return;
    }
    if (x.depth_ == 2) {
      x.field_ = x.elementField(name);
      // A repeated element replaces the earlier value.
      if (x.field_) x.out_[*x.field_].clear();
    }
  }

  static void onEnd(void* data, const XML_Char*) {
    XMLFields& x = self(data);
    if (x.depth_-- == 2) x.field_.reset();
  }

  // Character data of a child of the root, line ends already read as "\n".
  static void onText(void* data, const XML_Char* text, int len) {
    XMLFields& x = self(data);
    if (x.depth_ != 2 || !x.field_) return;
    try {
      x.out_[*x.field_].append(text, static_cast<size_t>(len));
    } catch (const std::exception&) {  // no exception may cross libexpat
      x.refuse("XML field too large");
    }
  }

  std::span<const std::string_view> names_;
  Fields out_;
  XML_Parser parser_ = nullptr;
  const char* refused_ = nullptr;  // why a handler stopped the parse
  int depth_ = 0;                  // open elements
  std::optional<size_t> field_;    // wanted field of the open child of the root
};

}  // namespace

Result<std::vector<std::string>> DecodeBody(std::string_view content_type, std::string_view body,
                                            std::span<const std::string_view> names) {
  size_t semi = content_type.find(';');
  std::string type = lowerCopy(trim(content_type.substr(0, semi)));
  if (type.empty()) return bodyError("Content-Type missing");
  try {
    if (type.ends_with("json")) return decodeJSON(body, names);
    if (type == "application/x-www-form-urlencoded") return decodeURLEncoded(body, names);
    if (type == "multipart/form-data") return decodeMultipart(content_type, body, names);
    if (type == "application/xml" || type == "text/xml") return XMLFields(names).Read(body);
  } catch (const std::exception& e) {  // allocation failure
    return bodyError(e.what());
  }
  return bodyError("unsupported Content-Type " + type);
}

}  // namespace halvorin::http
