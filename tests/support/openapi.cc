/*
 * Turns YAML text into JSON values and holds a service's answers against an OpenAPI document.
 * ParseYAML loads a libyaml document and lets Loader walk its nodes; the resulting value can serve
 * as the root that the look-ups walk with member(), where a failed step gives a null pointer that
 * passes through the next one. CheckAnswer ties the rest together: it finds the operation and
 * response, checks headers and media type, then runs Validate for the schema and ShapeDiff for the
 * examples. Problems are collected as text lines, so one call can report several.
 */
#include "support/openapi.h"

#include <yaml.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <regex>

namespace halvorin::testing {

namespace json = boost::json;

namespace {

// A plain scalar read by the YAML 1.2 core schema.
json::value plainScalar(const std::string& text) {
  // Quoted scalars don't come here, so a quoted "null" or "true" stays a string while the bare
  // word changes type.
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return nullptr;
  }
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  static const std::regex integer(R"([-+]?[0-9]+)");
  static const std::regex fraction(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  // Digits are read in base 10, so 007 gives 7. A number too long for 64 bits, such as
  // 99999999999999999999, sets errno, falls through to the fraction pattern, which also matches
  // bare digits, and ends up as a double near 1e20.
  if (std::regex_match(text, integer)) {
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == 0) return static_cast<int64_t>(v);
  }
  if (std::regex_match(text, fraction)) return std::strtod(text.c_str(), nullptr);
  // Both patterns must match the whole text, so 1.2.0 and 2024-01-31 arrive here and stay strings.
  return json::string(text);
}

// Copies libyaml nodes into JSON values recursively. The document is borrowed and must outlive the
// loader; when convert() gives nullopt, error holds the reason and the outer calls pass the
// failure on unchanged.
struct Loader {
  yaml_document_t* doc;
  std::string error;

  std::optional<json::value> convert(yaml_node_t* node, int depth) {
    // The root has depth 0, so 64 levels below it are accepted. The limit also ends the recursion
    // when an alias points back to a node that contains it. Input without a document has no root
    // node, and that null is caught here as well.
    if (node == nullptr || depth > 64) {
      error = "nesting too deep or a broken node";
      return std::nullopt;
    }
    switch (node->type) {
      case YAML_SCALAR_NODE: {
        std::string text(reinterpret_cast<const char*>(node->data.scalar.value),
                         node->data.scalar.length);
        if (node->data.scalar.style == YAML_PLAIN_SCALAR_STYLE) return plainScalar(text);
        return json::value(json::string(text));
      }
      case YAML_SEQUENCE_NODE: {
        json::array out;
        for (yaml_node_item_t* item = node->data.sequence.items.start;
             item < node->data.sequence.items.top; ++item) {
          // Items are node numbers, and an alias carries the number of its anchor's node, so the
          // anchored content is copied at each place of use.
          auto v = convert(yaml_document_get_node(doc, *item), depth + 1);
          if (!v) return std::nullopt;
          out.push_back(std::move(*v));
        }
        return json::value(std::move(out));
      }
      case YAML_MAPPING_NODE: {
        json::object out;
        for (yaml_node_pair_t* pair = node->data.mapping.pairs.start;
             pair < node->data.mapping.pairs.top; ++pair) {
          yaml_node_t* key = yaml_document_get_node(doc, pair->key);
          if (key == nullptr || key->type != YAML_SCALAR_NODE) {
            error = "a mapping key that is not a scalar";
            return std::nullopt;
          }
          // Keys keep their text and skip plainScalar, so the bare key 200 becomes "200", the form
          // in which Response() looks up a status.
          std::string name(reinterpret_cast<const char*>(key->data.scalar.value),
                           key->data.scalar.length);
          // Without this test emplace would keep the first value and silently drop the second. The
          // mark counts lines from 0, hence the added 1.
          if (out.contains(name)) {
            error =
                "repeated key \"" + name + "\" at line " + std::to_string(key->start_mark.line + 1);
            return std::nullopt;
          }
          auto v = convert(yaml_document_get_node(doc, pair->value), depth + 1);
          if (!v) return std::nullopt;
          out.emplace(name, std::move(*v));
        }
        return json::value(std::move(out));
      }
      default:
        error = "an empty node";
        return std::nullopt;
    }
  }
};

std::string kind(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "?";
}

// One step of a look-up: a null, a non-object or a missing key gives null, so callers can nest
// calls and test just the final result. The pointer refers into v.
const json::value* member(const json::value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->as_object().if_contains(key);
}

// Walks depth first without following the references, so a schema that refers to itself cannot
// make it loop. A target used twice is listed twice.
void collectRefs(const json::value& v, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (const auto& [k, child] : v.as_object()) {
      if (k == "$ref" && child.is_string()) out.emplace_back(child.as_string());
      collectRefs(child, out);
    }
  } else if (v.is_array()) {
    for (const auto& child : v.as_array()) collectRefs(child, out);
  }
}

// A schema with its allOf members folded in.
struct Merged {
  std::string type;
  bool nullable = false;
  // In merge order, and a name may occur more than once. The pointers refer to the schemas in
  // place, which must therefore outlive the Merged.
  std::vector<std::pair<std::string, const json::value*>> properties;
  std::set<std::string> required;
  const json::value* items = nullptr;
  const json::array* choices = nullptr;  // enum
  std::string format;
};

}  // namespace

std::optional<json::value> ParseYAML(std::string_view text, std::string* error) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) {
    if (error) *error = "cannot start the YAML parser";
    return std::nullopt;
  }
  // Frees the parser on each return below. The document gets its owner only after a successful
  // load, and is deleted before the parser because that owner is declared later.
  std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t*)> parser_owner(&parser,
                                                                        yaml_parser_delete);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  yaml_document_t doc;
  if (!yaml_parser_load(&parser, &doc)) {
    if (error) {
      *error = std::string(parser.problem ? parser.problem : "YAML error") + " at line " +
               std::to_string(parser.problem_mark.line + 1);
    }
    return std::nullopt;
  }
  std::unique_ptr<yaml_document_t, void (*)(yaml_document_t*)> doc_owner(&doc,
                                                                         yaml_document_delete);
  Loader loader{&doc, {}};
  auto value = loader.convert(yaml_document_get_root_node(&doc), 0);
  if (!value && error) *error = loader.error;
  return value;
}

std::vector<std::string> ShapeDiff(const json::value& documented, const json::value& real,
                                   const std::string& at) {
  std::vector<std::string> out;
  // A null in an example shows only that the member may be null (the answer
  // of an empty store, say); the schema still checks what is answered.
  if (documented.is_null()) return out;
  // A difference in kind ends the comparison here, because the as_object() and as_array() calls
  // below rely on both sides having the same kind.
  if (kind(documented) != kind(real)) {
    out.push_back(at + ": documented " + kind(documented) + ", answered " + kind(real));
    return out;
  }
  if (documented.is_object()) {
    const auto& d = documented.as_object();
    const auto& r = real.as_object();
    // The first pass finds keys missing from the answer; the second finds extra ones and descends
    // into those that both sides have.
    for (const auto& [k, v] : d) {
      if (!r.contains(k)) out.push_back(at + "." + std::string(k) + ": documented, not answered");
    }
    for (const auto& [k, v] : r) {
      const json::value* dv = d.if_contains(k);
      if (dv == nullptr) {
        out.push_back(at + "." + std::string(k) + ": answered, not documented");
        continue;
      }
      auto inner = ShapeDiff(*dv, v, at + "." + std::string(k));
      out.insert(out.end(), inner.begin(), inner.end());
    }
  } else if (documented.is_array()) {
    const auto& d = documented.as_array();
    const auto& r = real.as_array();
    // Lengths may differ as long as neither side is empty: with 1 documented item and 3 answered,
    // element 0 is compared and the other two are left alone.
    if (d.empty() != r.empty()) {
      out.push_back(at + ": documented " + std::to_string(d.size()) + " items, answered " +
                    std::to_string(r.size()));
    }
    for (size_t i = 0; i < d.size() && i < r.size(); ++i) {
      auto inner = ShapeDiff(d[i], r[i], at + "[" + std::to_string(i) + "]");
      out.insert(out.end(), inner.begin(), inner.end());
    }
  }
  return out;
}

// Returns v itself when it holds no reference, otherwise a pointer into root_, so the result must
// not outlive either.
const json::value* OpenAPIDocument::Resolve(const json::value& v) const {
  const json::value* current = &v;
  // Up to 15 references in a row are followed; the limit also ends a cycle such as A to B to A,
  // which then counts as unresolved.
  for (int hops = 0; hops < 16; ++hops) {
    const json::value* ref = member(current, "$ref");
    if (ref == nullptr) return current;
    if (!ref->is_string() || !ref->as_string().starts_with("#/")) return nullptr;
    std::string_view rest = std::string_view(ref->as_string()).substr(2);
    const json::value* target = &root_;
    // Takes one segment per turn: "components/schemas/Company" steps into components, then
    // schemas, then Company. A path that leads through an array doesn't resolve, as member()
    // enters objects only.
    while (!rest.empty()) {
      size_t slash = rest.find('/');
      target = member(target, rest.substr(0, slash));
      if (target == nullptr) return nullptr;
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    current = target;
  }
  return nullptr;
}

std::vector<std::string> OpenAPIDocument::DanglingRefs() const {
  std::vector<std::string> refs, dangling;
  collectRefs(root_, refs);
  for (const auto& ref : refs) {
    // Resolve expects a value holding "$ref", so the text is wrapped in one. It follows the whole
    // chain, so a reference to a dangling reference is listed too.
    json::value probe = {{"$ref", ref}};
    if (Resolve(probe) == nullptr) dangling.push_back(ref);
  }
  return dangling;
}

const json::object* OpenAPIDocument::Operation(std::string_view method,
                                               std::string_view path) const {
  const json::value* op = member(member(member(&root_, "paths"), path), method);
  return op && op->is_object() ? &op->as_object() : nullptr;
}

const json::object* OpenAPIDocument::Response(const json::object& operation, int status) const {
  const json::value* response = member(operation.if_contains("responses"), std::to_string(status));
  if (response == nullptr) return nullptr;
  response = Resolve(*response);
  return response && response->is_object() ? &response->as_object() : nullptr;
}

// Folds the schema into one Merged, checks the instance against it, and calls itself for
// properties and items with a longer `at`, giving places such as $.items[2].name.
std::vector<std::string> OpenAPIDocument::Validate(const json::value& instance,
                                                   const json::value& schema,
                                                   const std::string& at) const {
  std::vector<std::string> out;
  Merged m;
  // Merging comes first because checking allOf parts one by one would report the keys of one part
  // as undocumented in another. Properties and required names add up, while items, enum and format
  // are replaced by a later part.
  std::function<void(const json::value&)> merge = [&](const json::value& s) {
    const json::value* resolved = Resolve(s);
    if (resolved == nullptr || !resolved->is_object()) {
      out.push_back(at + ": unresolvable schema");
      return;
    }
    const json::object& o = resolved->as_object();
    if (const auto* t = o.if_contains("type"); t && t->is_string()) {
      if (!m.type.empty() && m.type != t->as_string()) out.push_back(at + ": conflicting types");
      m.type = t->as_string();
    }
    if (const auto* n = o.if_contains("nullable"); n && n->is_bool() && n->as_bool()) {
      m.nullable = true;
    }
    if (const auto* props = o.if_contains("properties"); props && props->is_object()) {
      for (const auto& [k, v] : props->as_object()) m.properties.emplace_back(k, &v);
    }
    if (const auto* req = o.if_contains("required"); req && req->is_array()) {
      for (const auto& r : req->as_array()) {
        if (r.is_string()) m.required.insert(std::string(r.as_string()));
      }
    }
    if (const auto* items = o.if_contains("items")) m.items = items;
    if (const auto* choices = o.if_contains("enum"); choices && choices->is_array()) {
      m.choices = &choices->as_array();
    }
    if (const auto* f = o.if_contains("format"); f && f->is_string()) m.format = f->as_string();
    if (const auto* all = o.if_contains("allOf"); all && all->is_array()) {
      for (const auto& member_schema : all->as_array()) merge(member_schema);
    }
  };
  merge(schema);
  // A failed merge ends the check, so that half-collected properties don't cause follow-up
  // problems.
  if (!out.empty()) return out;

  // Settled before the type and enum checks, so a nullable enum accepts null even when its list
  // lacks it.
  if (instance.is_null()) {
    if (!m.nullable) out.push_back(at + ": null where the document allows none");
    return out;
  }
  std::string type = m.type;
  // Properties without a type imply an object. With neither, no branch below applies and just the
  // enum is checked.
  if (type.empty() && !m.properties.empty()) type = "object";
  auto expect = [&](bool ok) {
    if (!ok) out.push_back(at + ": " + kind(instance) + " where the document has " + type);
    return ok;
  };
  if (type == "object") {
    if (!expect(instance.is_object())) return out;
    const auto& o = instance.as_object();
    for (const auto& name : m.required) {
      if (!o.contains(name)) out.push_back(at + "." + name + ": required, missing");
    }
    for (const auto& [k, v] : o) {
      const json::value* property = nullptr;
      // The loop runs on after a match, so a property redeclared by a later allOf part overrides
      // the earlier one.
      for (const auto& [name, s] : m.properties) {
        if (name == k) property = s;
      }
      if (property == nullptr) {
        out.push_back(at + "." + std::string(k) + ": not documented");
        continue;
      }
      auto inner = Validate(v, *property, at + "." + std::string(k));
      out.insert(out.end(), inner.begin(), inner.end());
    }
  } else if (type == "array") {
    if (!expect(instance.is_array())) return out;
    if (m.items == nullptr) return out;
    const auto& a = instance.as_array();
    for (size_t i = 0; i < a.size(); ++i) {
      auto inner = Validate(a[i], *m.items, at + "[" + std::to_string(i) + "]");
      out.insert(out.end(), inner.begin(), inner.end());
    }
  } else if (type == "string") {
    if (!expect(instance.is_string())) return out;
    const std::string text(instance.as_string());
    static const std::regex date(R"(\d{4}-\d{2}-\d{2})");
    static const std::regex date_time(
        R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2}))");
    // The patterns test the form, not the calendar: 2024-13-45 passes as a date, 2024-1-5 doesn't.
    if (m.format == "date" && !std::regex_match(text, date)) {
      out.push_back(at + ": \"" + text + "\" is not a date");
    }
    if (m.format == "date-time" && !std::regex_match(text, date_time)) {
      out.push_back(at + ": \"" + text + "\" is not a date-time");
    }
  } else if (type == "integer") {
    // The parsed representation decides: 5 passes, while 5.0, which Boost.JSON parses to a double,
    // is refused.
    expect(instance.is_int64() || instance.is_uint64());
  } else if (type == "number") {
    expect(instance.is_number());
  } else if (type == "boolean") {
    expect(instance.is_bool());
  }
  if (m.choices != nullptr) {
    bool found = false;
    for (const auto& choice : *m.choices) found = found || choice == instance;
    if (!found) out.push_back(at + ": " + json::serialize(instance) + " is not one of the enum");
  }
  return out;
}

std::vector<json::value> OpenAPIDocument::Examples(const json::object& media) const {
  std::vector<json::value> out;
  if (const auto* example = media.if_contains("example")) out.push_back(*example);
  if (const auto* examples = media.if_contains("examples"); examples && examples->is_object()) {
    for (const auto& [name, entry] : examples->as_object()) {
      const json::value* resolved = Resolve(entry);
      if (const json::value* value = member(resolved, "value")) out.push_back(*value);
    }
  }
  return out;
}

std::vector<std::string> OpenAPIDocument::CheckAnswer(
    std::string_view method, std::string_view path, int status, std::string_view content_type,
    std::string_view body, const std::function<std::string(std::string_view)>& header,
    bool compare_shape, const std::set<std::string>& tolerated_absent) const {
  std::vector<std::string> out;
  const std::string where =
      std::string(method) + " " + std::string(path) + " " + std::to_string(status) + ": ";
  const json::object* operation = Operation(method, path);
  if (operation == nullptr) return {where + "operation not documented"};
  const json::object* response = Response(*operation, status);
  if (response == nullptr) return {where + "status not documented"};

  if (const auto* headers = response->if_contains("headers"); headers && headers->is_object()) {
    for (const auto& [name, entry] : headers->as_object()) {
      // The callback answers with an empty string for an absent header, so a header sent with an
      // empty value counts as missing too.
      const std::string value = header(name);
      if (value.empty()) {
        if (!tolerated_absent.count(std::string(name))) {
          out.push_back(where + "documented header " + std::string(name) + " missing");
        }
        continue;
      }
      const json::value* type = member(member(Resolve(entry), "schema"), "type");
      static const std::regex digits(R"([0-9]+)");
      if (type && type->is_string() && type->as_string() == "integer" &&
          !std::regex_match(value, digits)) {
        out.push_back(where + "header " + std::string(name) + " \"" + value + "\" not an integer");
      }
    }
  }

  const json::value* content = response->if_contains("content");
  // The key must match in full: "application/json; charset=utf-8" isn't found under
  // "application/json".
  const json::value* media = member(content, content_type);
  if (media == nullptr || !media->is_object()) {
    out.push_back(where + "Content-Type \"" + std::string(content_type) + "\" not documented");
    return out;
  }
  if (content_type != "application/json") return out;

  boost::system::error_code ec;
  json::value parsed = json::parse(body, ec);
  if (ec) {
    out.push_back(where + "body is not JSON: " + std::string(body));
    return out;
  }
  if (const auto* schema = media->as_object().if_contains("schema")) {
    for (auto& problem : Validate(parsed, *schema)) out.push_back(where + problem);
  } else {
    out.push_back(where + "no schema");
  }
  if (compare_shape) {
    auto examples = Examples(media->as_object());
    if (examples.empty()) out.push_back(where + "no example");
    // The answer has to agree in shape with each example, not just with one of them.
    for (const auto& example : examples) {
      for (auto& problem : ShapeDiff(example, parsed)) out.push_back(where + problem);
    }
  }
  return out;
}

}  // namespace halvorin::testing
