/*
 * Runs DecodeBody over tables of request bodies and compares the two extracted fields with the
 * expected ones, or expects a refusal. Each table row goes through check, which calls
 * decodeRegistration and puts the content type and body into its failure message. The tables cover
 * the choice by content type, then JSON, URL-encoded, multipart and XML bodies in turn. A last
 * test feeds in cut and altered bodies and looks only for a normal return.
 */
#include "http/body.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin::http {
namespace {

struct Case {
  std::string content_type;
  std::string body;
  // first is the expected name, second the expected email. A field absent from a decodable body is
  // expected as an empty string, not as nullopt.
  std::optional<std::pair<std::string, std::string>> want;  // nullopt: decoding fails
};

// The order fixes the result: index 0 holds name and index 1 holds email, which check relies on.
constexpr std::string_view kNames[] = {"name", "email"};

// The fields name and email, as the key registration reads them.
Result<std::vector<std::string>> decodeRegistration(std::string_view content_type,
                                                    std::string_view body) {
  return DecodeBody(content_type, body, kNames);
}

// The ASSERT in here returns from check alone, so the calling loop still goes on to the next row.
void check(const Case& c) {
  auto got = decodeRegistration(c.content_type, c.body);
  std::string label = "Content-Type '" + c.content_type + "', body '" + c.body + "'";
  if (!c.want) {
    // The streamed text is evaluated only when the expectation fails, that is when got holds a
    // value, so (*got)[0] is not read from a failed result.
    EXPECT_FALSE(got.ok()) << label << " gave name '" << (*got)[0] << "'";
    return;
  }
  ASSERT_TRUE(got.ok()) << label << ": " << got.error().message;
  EXPECT_EQ((*got)[0], c.want->first) << label;
  EXPECT_EQ((*got)[1], c.want->second) << label;
}

using P = std::pair<std::string, std::string>;

TEST(DecodeBodyTest, ContentTypeChoosesTheDecoder) {
  // The type is matched regardless of case, surrounding space and parameters.
  // application/vnd.api+json counts as JSON but application/json-patch does not, so comparing only
  // the start of the type would break a row.
  const Case cases[] = {
      {"", R"({"name":"a","email":"b"})", std::nullopt},
      {"text/plain", R"({"name":"a","email":"b"})", std::nullopt},
      {"application/octet-stream", "name=a&email=b", std::nullopt},
      {"application/json-patch", R"({"name":"a","email":"b"})", std::nullopt},
      {"application/vnd.api+json", R"({"name":"a","email":"b"})", P{"a", "b"}},
      {" APPLICATION/JSON ;charset=utf-8", R"({"name":"a","email":"b"})", P{"a", "b"}},
      {"Application/X-WWW-Form-Urlencoded; charset=utf-8", "name=a&email=b", P{"a", "b"}},
      {"TEXT/XML", "<r><name>a</name><email>b</email></r>", P{"a", "b"}},
  };
  for (const auto& c : cases) check(c);
}

TEST(DecodeBodyTest, JSON) {
  // Member names match in any case. null and a missing member both give an empty string, but a
  // number, array or boolean in a wanted field refuses the whole body, as does a top level that is
  // not an object. Members that were not asked for may hold any of these.
  const Case cases[] = {
      {"application/json", R"({"NaMe":"a","EMAIL":"b","other":[1,{"x":2}]})", P{"a", "b"}},
      {"application/json", R"({"name":"a","name":"c","email":"b"})", P{"c", "b"}},  // last wins
      {"application/json", R"({"name":"\u00e9\n","email":"b"})", P{"\xC3\xA9\n", "b"}},
      {"application/json", R"({"name":null,"email":"b"})", P{"", "b"}},
      {"application/json", R"( {} )", P{"", ""}},
      {"application/json", R"({"name":1,"email":"b"})", std::nullopt},
      {"application/json", R"({"name":["a"],"email":"b"})", std::nullopt},
      {"application/json", R"({"name":"a","EMAIL":true})", std::nullopt},
      {"application/json", R"(["a","b"])", std::nullopt},
      {"application/json", R"("a")", std::nullopt},
      {"application/json", "null", std::nullopt},
      {"application/json", R"({"name":"a"} x)", std::nullopt},
      {"application/json", R"({"name":"a",})", std::nullopt},
      {"application/json", "", std::nullopt},
  };
  for (const auto& c : cases) check(c);
}

TEST(DecodeBodyTest, URLEncodedForm) {
  const std::string type = "application/x-www-form-urlencoded";
  // Names are decoded before they are compared, so na%6De is name, and the first of several equal
  // names wins, unlike in JSON. No row is refused: even an empty body gives two empty fields,
  // where the JSON, multipart and XML tables expect a refusal.
  const Case cases[] = {
      {type, "name=Ana+Maria&email=ana%40example.com", P{"Ana Maria", "ana@example.com"}},
      {type, "NAME=a&Email=b", P{"a", "b"}},
      {type, "name=first&name=second&email=b", P{"first", "b"}},
      {type, "na%6De=a&&email=b&x", P{"a", "b"}},
      {type, "name=100%&email=%zz%4", P{"100%", "%zz%4"}},  // stray % kept
      {type, "name&email=", P{"", ""}},
      {type, "", P{"", ""}},
  };
  for (const auto& c : cases) check(c);
}

TEST(DecodeBodyTest, MultipartForm) {
  const std::string type = "multipart/form-data; boundary=b0";
  // The CRLF after Ana belongs to the boundary that follows, not to the value, so the rows expect
  // Ana without a line end.
  const std::string name_part =
      "--b0\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nAna\r\n";
  const std::string email_part =
      "--b0\r\ncontent-disposition: FORM-DATA; name=\"EMAIL\"\r\nContent-Type: text/plain\r\n\r\n"
      "a@b.c\r\n";
  // Only a real delimiter line ends a part: --b0x is content, while --b0 followed by junk refuses
  // the body. The closing --b0-- is required, but text before the first boundary is skipped and a
  // line end after the last is optional.
  const Case cases[] = {
      {type, name_part + email_part + "--b0--\r\n", P{"Ana", "a@b.c"}},
      {type, "preamble\r\n" + name_part + email_part + "--b0--", P{"Ana", "a@b.c"}},
      {"multipart/form-data; charset=utf-8; boundary=\"b0\"", name_part + "--b0--", P{"Ana", ""}},
      {type,
       name_part + "--b0\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nBo\r\n--b0--",
       P{"Ana", ""}},  // first occurrence
      // Bare LF line ends, content holding a line that only resembles the boundary.
      {type, "--b0\nContent-Disposition: form-data; name=name\n\nline1\n--b0x\nline2\n--b0--\n",
       P{"line1\n--b0x\nline2", ""}},
      // A file part is not a form value; an empty part is an empty value.
      {type,
       "--b0\r\nContent-Disposition: form-data; name=\"name\"; filename=\"n.txt\"\r\n\r\nfile\r\n"
       "--b0\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\n\r\n--b0--",
       P{"", ""}},
      {type, "--b0--", P{"", ""}},
      {type, "", std::nullopt},
      {type, name_part, std::nullopt},  // no closing boundary
      {type, "--b0\r\nno colon here\r\n\r\nx\r\n--b0--", std::nullopt},
      {type, "--b0\r\nContent-Disposition: form-data; name=\"name\"", std::nullopt},
      {type,
       "--b0\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nx\r\n--b0 junk\r\n--b0--",
       std::nullopt},
      {"multipart/form-data", name_part + "--b0--", std::nullopt},  // no boundary parameter
      {"multipart/form-data; boundary=", name_part + "--b0--", std::nullopt},
  };
  for (const auto& c : cases) check(c);
}

// `depth` elements, each inside the one before.
std::string nested(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += "<x>";
    close += "</x>";
  }
  return open + close;
}

TEST(DecodeBodyTest, XML) {
  const std::string type = "application/xml";
  // Only direct children of the root count, so a Name inside x and a root called Name are ignored;
  // text in a child of Name is left out too. A repeated element takes its last value, and a
  // namespace prefix is disregarded. The root counts toward the depth limit: with nested(255) the
  // deepest element is at 1 + 255 = 256 and is read, with nested(256) it is at 257 and is refused.
  const Case cases[] = {
      {type, "<user><Name>Ana</Name><Email>a@b.c</Email></user>", P{"Ana", "a@b.c"}},
      {type,
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c -->\n"
       "<r a=\"1 > 0\" b='x'>\n  <name>A&lt;&gt;&amp;&apos;&quot;&#233;&#x41;</name>\n"
       "  <email><![CDATA[<a@b.c>]]></email>\n</r>\n<?pi?>\n",
       P{"A<>&'\"\xC3\xA9"
         "A",
         "<a@b.c>"}},
      {type, "<r><x><Name>deep</Name></x><Name>A<i>skip</i>na</Name><Email/></r>", P{"Ana", ""}},
      {type, "<r><Name>old</Name><Name>new</Name><Email>e</Email></r>", P{"new", "e"}},
      {type, "<p:r xmlns:p=\"u\"><p:Name>A</p:Name><p:Email>e</p:Email></p:r>", P{"A", "e"}},
      {type, "<r><NAME>A</NAME><eMail>e</eMail></r>", P{"", ""}},  // exact names only
      {type, "<r><Name>a\r\nb\rc</Name></r>", P{"a\nb\nc", ""}},
      {type, "<Name>root</Name>", P{"", ""}},
      // Refused: declarations, unknown entities, malformed documents.
      {type, "<!DOCTYPE r><r><Name>A</Name></r>", std::nullopt},
      {type, "<r><!ENTITY e \"x\"><Name>A</Name></r>", std::nullopt},
      {type,
       "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
       "<r><Name>&x;</Name></r>",
       std::nullopt},
      {type, "<r><Name>&x;</Name></r>", std::nullopt},
      {type, "<r><Name>&amp</Name></r>", std::nullopt},
      {type, "<r><Name>&#0;</Name></r>", std::nullopt},
      {type, "<r><Name>&#xD800;</Name></r>", std::nullopt},
      {type, "<r><Name>&#99999999999;</Name></r>", std::nullopt},
      {type, "<r a=\"&x;\"><Name>A</Name></r>", std::nullopt},
      {type, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><Name>A</Name></r>", std::nullopt},
      {type, "<r><Name>A</Email></r>", std::nullopt},
      {type, "<r><Name>A</Name>", std::nullopt},
      {type, "<r></r><r></r>", std::nullopt},
      {type, "text<r></r>", std::nullopt},
      {type, "<r></r>trailing", std::nullopt},
      {type, "<r a=1></r>", std::nullopt},
      {type, "<r><Name>\xFF</Name></r>", std::nullopt},
      {type, "<r><Name>\x01</Name></r>", std::nullopt},
      {type, "<r><![CDATA[open</r>", std::nullopt},
      {type, "<r><!-- open</r>", std::nullopt},
      {type, "", std::nullopt},
      {type, "   ", std::nullopt},
      // Well-formedness beyond the above: repeated attributes, "--" inside a
      // comment, an XML declaration anywhere but at the very start.
      {type, "<r a=\"1\" a=\"2\"><Name>A</Name></r>", std::nullopt},
      {type, "<r><!-- a -- b --><Name>A</Name></r>", std::nullopt},
      {type, "<r><?xml version=\"1.0\"?><Name>A</Name></r>", std::nullopt},
      {type, "<r><Name>A</Name></r><?xml version=\"1.0\"?>", std::nullopt},
      {type, "\n<?xml version=\"1.0\"?><r><Name>A</Name></r>", std::nullopt},
      // Nesting up to 256 elements deep is read; deeper is refused.
      {type, "<r><Name>A</Name>" + nested(255) + "</r>", P{"A", ""}},
      {type, "<r><Name>A</Name>" + nested(256) + "</r>", std::nullopt},
  };
  for (const auto& c : cases) check(c);
}

// Every prefix of a valid body, and every single-byte corruption of it, is
// either decoded or refused; none crashes or hangs.
TEST(DecodeBodyTest, TruncatedAndCorruptedBodiesAreHandled) {
  // One valid body for each decoder, with escapes, entities, a comment and CDATA, so that cuts and
  // changes land inside many kinds of token.
  const std::pair<std::string, std::string> docs[] = {
      {"application/json", R"({"name":"Ana","email":"a@b.c","x":[1,{"y":null}]})"},
      {"application/x-www-form-urlencoded", "name=A%20n&email=a%40b"},
      {"multipart/form-data; boundary=zz",
       "pre\r\n--zz\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nA\r\n--zz\r\n"
       "Content-Disposition: form-data; name=email\r\n\r\nB\r\n--zz--\r\n"},
      {"text/xml",
       "<?xml version=\"1.0\"?><!-- c --><r k='v'><Name>A&amp;&#65;</Name>"
       "<Email><![CDATA[x]]></Email><n/></r>"},
  };
  const char replacements[] = {'<', '>', '&', ';', '"', '-', '\r', '\n', '\0', '\xFF', '/', '='};
  for (const auto& [type, body] : docs) {
    // A starting body that is itself refused could end decoding early for its variants too and
    // leave later code unexercised, so the test stops here.
    ASSERT_TRUE(decodeRegistration(type, body).ok()) << type;
    // The prefixes run from empty to one byte short, as the whole body was decoded above. Each
    // position makes 1 + 12 = 13 calls, whose results are dropped because decoding and refusing
    // are both acceptable.
    for (size_t n = 0; n < body.size(); ++n) {
      (void)decodeRegistration(type, body.substr(0, n));
      for (char r : replacements) {
        // A fresh copy each time keeps the change to a single byte.
        std::string changed = body;
        changed[n] = r;
        (void)decodeRegistration(type, changed);
      }
    }
  }
}

}  // namespace
}  // namespace halvorin::http
