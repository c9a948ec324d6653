// Reading the OpenAPI document in tests: YAML to JSON values, reference
// resolution, a schema check for the subset the document uses, and the
// comparison of real answers with the documented ones.
#pragma once

#include <boost/json.hpp>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin::testing {

// Parses one YAML document into a JSON value. Mappings keep their key order;
// plain scalars that read as null, true, false or a number become those (the
// YAML 1.2 core schema), every other scalar is a string; aliases are expanded.
// nullopt, with the reason in `error`, on a syntax error or a repeated key.
std::optional<boost::json::value> ParseYAML(std::string_view text, std::string* error);

// Differences in shape between a documented example and a real answer, one
// line each: objects need the same keys, arrays must both be empty or both
// not (their elements are compared pairwise), scalars must be of one kind
// (integers and fractions both count as numbers); a documented null agrees
// with any answer. Empty when they agree.
std::vector<std::string> ShapeDiff(const boost::json::value& documented,
                                   const boost::json::value& real, const std::string& at = "$");

// The parsed document with look-ups for tests. Not thread-safe to build;
// read-only afterwards.
class OpenAPIDocument {
 public:
  explicit OpenAPIDocument(boost::json::value root) : root_(std::move(root)) {}

  const boost::json::value& root() const { return root_; }

  // `v` with "$ref" chains ("#/components/...") followed; nullptr when a
  // reference does not resolve.
  const boost::json::value* Resolve(const boost::json::value& v) const;

  // Every "$ref" in the document that does not resolve.
  std::vector<std::string> DanglingRefs() const;

  // The operation of `method` (lower case) at `path` ("/api/v1/companies/{id}").
  const boost::json::object* Operation(std::string_view method, std::string_view path) const;

  // The documented response of `operation` for `status`, resolved.
  const boost::json::object* Response(const boost::json::object& operation, int status) const;

  // Problems of `instance` against `schema`, one line each. allOf members
  // are merged; a key that the schema does not declare is a problem too, so
  // every key the service sends must be documented.
  std::vector<std::string> Validate(const boost::json::value& instance,
                                    const boost::json::value& schema,
                                    const std::string& at = "$") const;

  // The examples of a media type object: "example" and every "examples" value.
  std::vector<boost::json::value> Examples(const boost::json::object& media) const;

  // Checks a real answer against the documented response of (`method`,
  // `path`, `status`): its Content-Type is a documented media type, a JSON
  // body conforms to the schema and has the shape of every example (when
  // `compare_shape`), and every documented header is present (except those in
  // `tolerated_absent`) with a value of its type. Returns the problems.
  std::vector<std::string> CheckAnswer(std::string_view method, std::string_view path, int status,
                                       std::string_view content_type, std::string_view body,
                                       const std::function<std::string(std::string_view)>& header,
                                       bool compare_shape = true,
                                       const std::set<std::string>& tolerated_absent = {}) const;

 private:
  boost::json::value root_;
};

}  // namespace halvorin::testing
