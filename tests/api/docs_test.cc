// The documentation routes and the OpenAPI document: its structure, that it
// documents every registered route, and that real answers of the assembled
// service (plan middleware included) match the documented ones.
#include "api/docs.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "api/server.h"
#include "config/config.h"
#include "db/db_fixture.h"
#include "support/openapi.h"

namespace halvorin::api {
namespace {

namespace json = boost::json;
using halvorin::testing::OpenAPIDocument;
using testing::Headers;

// A header of `res`, "" when absent.
std::string header(const http::Response& res, std::string_view name) {
  return testing::Header(res, name, "");
}

// Parses the document on first use and shares the result between the tests. ADD_FAILURE is used
// because a fatal assertion cannot stand in a function that returns a value; a parse failure is
// recorded in the test that asked first, and an empty object is handed out from then on.
const OpenAPIDocument& document() {
  static const OpenAPIDocument doc = [] {
    std::string error;
    auto parsed = halvorin::testing::ParseYAML(kOpenAPIDocument, &error);
    if (!parsed) {
      ADD_FAILURE() << "the OpenAPI document does not parse: " << error;
      return OpenAPIDocument(json::object());
    }
    return OpenAPIDocument(std::move(*parsed));
  }();
  return doc;
}

// Member names in the order the object holds them, which for Boost.JSON is the order of insertion;
// the comparisons below therefore check order as well as presence. A value that is not an object
// gives an empty list.
std::vector<std::string> keys(const json::value& v) {
  std::vector<std::string> out;
  if (v.is_object()) {
    for (const auto& [k, child] : v.as_object()) out.emplace_back(k);
  }
  return out;
}

// "/api/v1/companies/:id" -> "/api/v1/companies/{id}"
std::string documentedPath(std::string pattern) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == ':') {
      // The name runs to the next slash or to the end of the pattern. In "/companies/:id/filings"
      // it is "id", written as "{id}"; i then stands on the slash, which the other branch copies.
      size_t end = pattern.find('/', i);
      if (end == std::string::npos) end = pattern.size();
      out += "{" + pattern.substr(i + 1, end - i - 1) + "}";
      i = end;
    } else {
      out.push_back(pattern[i++]);
    }
  }
  return out;
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, so a char goes through unsigned
  // char first.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Pins the document's outline: key order, the plan table, the tags, the operations and the first
// shared components. An operation added to the document needs a row in the table below, or the
// comparison of its path's methods or of the whole path list fails.
TEST(OpenAPIDocumentTest, KeepsItsStructureAndOrder) {
  const json::value& root = document().root();
  EXPECT_EQ(keys(root), (std::vector<std::string>{"openapi", "info", "servers", "tags", "paths",
                                                  "components"}));
  EXPECT_EQ(root.at("openapi"), "3.0.3");
  const json::value& info = root.at("info");
  EXPECT_EQ(info.at("title"), "Halvorin API");
  EXPECT_EQ(info.at("version"), "0.3.0");
  EXPECT_EQ(info.at("contact").at("name"), "Halvorin");
  EXPECT_EQ(info.at("license").at("name"), "MIT");
  const std::string description(info.at("description").as_string());
  // Each text is looked for on its own, so their order is free. The plan rows are matched by their
  // start only, which leaves the remaining columns open to change.
  for (const char* text :
       {"BCB", "CVM", "## API Plans", "| Free | $0 | 30 requests/minute",
        "| Bronze | $29/month | 100 requests/minute", "| Gold | $99/month | 500 requests/minute",
        "| Platinum | $299/month | 2000 requests/minute"}) {
    EXPECT_NE(description.find(text), std::string::npos) << text;
  }
  EXPECT_TRUE(description.ends_with(
      "Send your API key in the `X-API-Key` header or as `Authorization: Bearer <key>`.\n"));
  EXPECT_EQ(json::serialize(root.at("servers")), R"([{"url":"/","description":"Current server"}])");

  std::vector<std::string> tags;
  for (const auto& tag : root.at("tags").as_array()) {
    tags.emplace_back(tag.at("name").as_string());
    EXPECT_FALSE(tag.at("description").as_string().empty());
  }
  EXPECT_EQ(tags,
            (std::vector<std::string>{"Plans", "Health", "Companies", "Filings", "Market Data",
                                      "Search", "Documentation", "Export", "Webhooks", "Home"}));

  // Rows stand in the document's order, with the methods of one path next to each other: the loop
  // below compares a path only with the one before it, so a path split over two places would be
  // listed twice and not match.
  const struct {
    const char* path;
    const char* method;
    const char* tag;
    const char* summary;
  } operations[] = {
      {"/health", "get", "Health", "Health check"},
      {"/health/ready", "get", "Health", "Readiness check"},
      {"/api/v1/companies", "get", "Companies", "List companies"},
      {"/api/v1/companies/search", "get", "Companies", "Search companies"},
      {"/api/v1/companies/by-ticker/{code}", "get", "Companies", "Get company by trading code"},
      {"/api/v1/companies/{id}", "get", "Companies", "Get company by ID"},
      {"/api/v1/companies/{id}/filings", "get", "Companies", "Get company filings"},
      {"/api/v1/filings", "get", "Filings", "List filings"},
      {"/api/v1/filings/search", "get", "Filings", "Search filings"},
      {"/api/v1/filings/recent", "get", "Filings", "Recent filings"},
      {"/api/v1/filings/{id}", "get", "Filings", "Get filing by ID"},
      {"/api/v1/market/selic", "get", "Market Data", "Selic rate history"},
      {"/api/v1/market/selic/current", "get", "Market Data", "Current Selic rate"},
      {"/api/v1/market/cdi", "get", "Market Data", "CDI rate history"},
      {"/api/v1/market/cdi/current", "get", "Market Data", "Current CDI rate"},
      {"/api/v1/market/ipca", "get", "Market Data", "IPCA inflation history"},
      {"/api/v1/market/ipca/current", "get", "Market Data", "Current IPCA rate"},
      {"/api/v1/market/fx", "get", "Market Data", "FX rate history"},
      {"/api/v1/market/fx/current", "get", "Market Data", "Current FX rate"},
      {"/api/v1/market/overview", "get", "Market Data", "Market overview"},
      {"/api/v1/plans", "get", "Plans", "List available plans"},
      {"/api/v1/plans/usage", "get", "Plans", "Get usage stats"},
      {"/api/v1/plans/register", "post", "Plans", "Register for free tier"},
      {"/api/v1/search", "get", "Search", "Global search"},
      {"/api/v1/export/companies", "get", "Export", "Export companies"},
      {"/api/v1/export/filings", "get", "Export", "Export filings"},
      {"/api/v1/export/selic", "get", "Export", "Export Selic history"},
      {"/api/v1/export/cdi", "get", "Export", "Export CDI history"},
      {"/api/v1/export/ipca", "get", "Export", "Export IPCA history"},
      {"/api/v1/export/fx", "get", "Export", "Export FX history"},
      {"/pricing", "get", "Plans", "Pricing page"},
      {"/docs", "get", "Documentation", "Interactive documentation"},
      {"/docs/openapi.yaml", "get", "Documentation", "OpenAPI document"},
      {"/api/v1/webhooks", "get", "Webhooks", "List webhook subscriptions"},
      {"/api/v1/webhooks", "post", "Webhooks", "Create a webhook subscription"},
      {"/api/v1/webhooks/{id}", "delete", "Webhooks", "Delete a webhook subscription"},
      {"/api/v1/webhooks/{id}/deliveries", "get", "Webhooks", "Latest delivery attempts"},
      {"/", "get", "Home", "Home page"},
      {"/favicon.ico", "get", "Home", "Icon"},
      {"/robots.txt", "get", "Home", "Robots file"},
  };
  std::vector<std::string> want_paths;
  std::map<std::string, std::vector<std::string>> want_methods;
  for (const auto& op : operations) {
    // The two rows of "/api/v1/webhooks" give one entry in want_paths and the methods {"get",
    // "post"}; "/api/v1/webhooks/{id}" and its deliveries are paths of their own.
    if (want_paths.empty() || want_paths.back() != op.path) want_paths.emplace_back(op.path);
    want_methods[op.path].emplace_back(op.method);
  }
  for (const auto& op : operations) {
    const json::object* found = document().Operation(op.method, op.path);
    ASSERT_NE(found, nullptr) << op.path;
    // The keys under a path must be exactly its methods in table order, so a method without a row
    // fails, and so do parameters placed at path level.
    EXPECT_EQ(keys(root.at("paths").at(op.path)), want_methods[op.path]) << op.path;
    EXPECT_EQ(json::serialize(found->at("tags")), "[\"" + std::string(op.tag) + "\"]") << op.path;
    EXPECT_EQ(found->at("summary"), op.summary) << op.path;
  }
  // The loop above finds missing paths; this also finds paths the table lacks and paths out of
  // order.
  EXPECT_EQ(keys(root.at("paths")), want_paths);

  const json::value& components = root.at("components");
  EXPECT_EQ(keys(components), (std::vector<std::string>{"securitySchemes", "parameters", "schemas",
                                                        "responses", "headers"}));
  const json::value& api_key = components.at("securitySchemes").at("ApiKeyAuth");
  // Only these three members are compared, so the scheme may carry others, such as a description.
  EXPECT_EQ(
      json::serialize(json::object{
          {"type", api_key.at("type")}, {"in", api_key.at("in")}, {"name", api_key.at("name")}}),
      R"({"type":"apiKey","in":"header","name":"X-API-Key"})");
  // At most the first n names of a section. The checks pin the start of each list and let entries
  // be added after it; min keeps resize from padding a shorter section with empty names.
  auto first = [&](const char* section, size_t n) {
    auto all = keys(components.at(section));
    all.resize(std::min(all.size(), n));
    return all;
  };
  EXPECT_EQ(first("parameters", 3), (std::vector<std::string>{"from", "to", "limit"}));
  EXPECT_EQ(first("schemas", 5),
            (std::vector<std::string>{"Company", "Filing", "Rate", "FXRate", "Error"}));
  EXPECT_EQ(first("responses", 3),
            (std::vector<std::string>{"BadRequest", "NotFound", "RateLimited"}));
  EXPECT_EQ(document().DanglingRefs(), std::vector<std::string>{});
}

// Parameters and answers where the service differs from what such a document
// is often taken to say; the sample answers below cover the rest.
TEST(OpenAPIDocumentTest, ParametersHaveTheServicesDefaults) {
  const OpenAPIDocument& doc = document();
  // Finds a parameter by name, resolving a reference to a shared parameter before the name is
  // read, since a reference has no name of its own. Null when nothing matches.
  auto parameter = [&](const char* path, const char* name) -> const json::value* {
    const json::object* op = doc.Operation("get", path);
    if (op == nullptr || !op->contains("parameters")) return nullptr;
    for (const auto& p : op->at("parameters").as_array()) {
      const json::value* resolved = doc.Resolve(p);
      if (resolved && resolved->at("name") == name) return resolved;
    }
    return nullptr;
  };
  // Schemas are compared as serialized text, so member order counts and an extra member such as a
  // maximum fails the case. The defaults differ by route: 20 for company and filing lists, 10 for
  // the global search, 30 for market histories.
  const struct {
    const char* path;
    const char* name;
    const char* schema;  // the parameter's schema as JSON, "" when it must be absent
  } cases[] = {
      {"/api/v1/companies", "limit", R"({"type":"integer","format":"int64","default":20})"},
      {"/api/v1/companies", "offset", R"({"type":"integer","format":"int64","default":0})"},
      {"/api/v1/companies/{id}", "id", R"({"type":"integer","format":"int64"})"},
      {"/api/v1/companies/{id}/filings", "limit",
       R"({"type":"integer","format":"int64","default":20})"},
      {"/api/v1/companies/{id}/filings", "offset",
       R"({"type":"integer","format":"int64","default":0})"},
      {"/api/v1/companies/search", "limit", R"({"type":"integer","format":"int64","default":20})"},
      {"/api/v1/filings/search", "limit", R"({"type":"integer","format":"int64","default":20})"},
      {"/api/v1/filings/recent", "limit", R"({"type":"integer","format":"int64","default":20})"},
      {"/api/v1/filings/{id}", "id", R"({"type":"integer","format":"int64"})"},
      {"/api/v1/search", "limit", R"({"type":"integer","format":"int64","default":10})"},
      {"/api/v1/market/selic", "limit", R"({"type":"integer","format":"int64","default":30})"},
      {"/api/v1/market/fx", "limit", R"({"type":"integer","format":"int64","default":30})"},
      {"/api/v1/market/fx", "pair", R"({"type":"string"})"},
      {"/api/v1/market/fx/current", "pair", ""},
  };
  for (const auto& c : cases) {
    const json::value* p = parameter(c.path, c.name);
    // Null is the wanted result here: "pair" is a parameter of the FX history and must not be
    // offered for the current rate.
    if (*c.schema == '\0') {
      EXPECT_EQ(p, nullptr) << c.path << " " << c.name;
      continue;
    }
    ASSERT_NE(p, nullptr) << c.path << " " << c.name;
    EXPECT_EQ(json::serialize(p->at("schema")), c.schema) << c.path << " " << c.name;
  }
  // The filings of one company are never 404; the company and filing look-ups are.
  EXPECT_EQ(doc.Response(*doc.Operation("get", "/api/v1/companies/{id}/filings"), 404), nullptr);
  EXPECT_NE(doc.Response(*doc.Operation("get", "/api/v1/companies/{id}"), 404), nullptr);
  EXPECT_EQ(json::serialize(
                doc.root().at("components").at("schemas").at("Company").at("properties").at("id")),
            R"({"type":"integer","format":"int64","description":"The store's id."})");
}

// Every example in the document conforms to its own schema.
TEST(OpenAPIDocumentTest, ExamplesConformToTheirSchemas) {
  const OpenAPIDocument& doc = document();
  // Counts the examples looked at. If the walk stopped finding them, no problem would be reported
  // either, and the minimum at the end turns that into a failure.
  size_t checked = 0;
  // Visits every value in the document depth first, with `at` as the path to it for the messages,
  // such as "#/components/schemas/Filing". It is a std::function because the lambda has to call
  // itself by name, which auto would not allow.
  std::function<void(const json::value&, const std::string&)> walk = [&](const json::value& v,
                                                                         const std::string& at) {
    if (v.is_array()) {
      for (size_t i = 0; i < v.as_array().size(); ++i) {
        walk(v.as_array()[i], at + "[" + std::to_string(i) + "]");
      }
    }
    if (!v.is_object()) return;
    const json::object& o = v.as_object();
    // A parameter, header or media type holds its schema beside its example or examples, so each
    // example is checked against that sibling. Nothing is counted for an object that has a schema
    // and no example.
    if (const auto* schema = o.if_contains("schema")) {
      if (o.contains("example") || o.contains("examples")) {
        for (const auto& example : doc.Examples(o)) {
          ++checked;
          for (const auto& problem : doc.Validate(example, *schema)) {
            ADD_FAILURE() << at << ": " << problem;
          }
        }
      }
    } else if (o.contains("example") && (o.contains("properties") || o.contains("allOf"))) {
      // The test for properties or allOf marks v as an object schema; an example on a scalar
      // property, such as a plain string, is passed over.
      ++checked;  // a schema's own example
      for (const auto& problem : doc.Validate(o.at("example"), v)) {
        ADD_FAILURE() << at << ": " << problem;
      }
    }
    // The walk goes on below a checked object too, so schemas nested in properties, responses or
    // items are reached whatever holds them.
    for (const auto& [k, child] : o) walk(child, at + "/" + std::string(k));
  };
  walk(doc.root(), "#");
  EXPECT_GT(checked, 40u);
}

TEST(DocsPageTest, LoadsSwaggerUIFromTheConfiguredHost) {
  const std::string page = DocsPage("http://127.0.0.1:9000/assets/");
  const char* in_order[] = {
      "<!DOCTYPE html>",
      "<meta charset=\"utf-8\">",
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
      "<title>Halvorin API</title>",
      "<link rel=\"stylesheet\" "
      "href=\"http://127.0.0.1:9000/assets/swagger-ui-dist@5/swagger-ui.css\">",
      "body { margin: 0; }",
      "<div id=\"swagger-ui\"></div>",
      "<script "
      "src=\"http://127.0.0.1:9000/assets/swagger-ui-dist@5/swagger-ui-bundle.js\"></script>",
      "SwaggerUIBundle({",
      "url: '/docs/openapi.yaml'",
      "dom_id: '#swagger-ui'",
      "deepLinking: true",
      "presets: [SwaggerUIBundle.presets.apis, SwaggerUIBundle.SwaggerUIStandalonePreset]",
      "layout: \"BaseLayout\"",
  };
  size_t at = 0;
  for (const char* text : in_order) {
    size_t found = page.find(text, at);
    ASSERT_NE(found, std::string::npos) << text;
    // The next search starts at this hit, so a text that occurs only earlier in the page fails;
    // that checks the order as well as the content.
    at = found;
  }
  EXPECT_NE(DocsPage("https://unpkg.com")
                .find("href=\"https://unpkg.com/swagger-ui-dist@5/swagger-ui.css\""),
            std::string::npos);
  // The setting cannot break out of the attribute.
  const std::string hostile = DocsPage("https://x.example/\"><script>alert(1)</script>");
  EXPECT_EQ(hostile.find("<script>alert"), std::string::npos);
  EXPECT_NE(hostile.find("https://x.example/&quot;&gt;&lt;script&gt;"), std::string::npos);
}

// The assembled service over a seeded store, requests handled in memory.
class DocumentedAnswersTest : public db::testing::StoreTest {
 protected:
  // The store is seeded before the service is built over it. A fatal failure in StoreTest::SetUp
  // returns only from that function, so it has to be asked for here before db_ is used.
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    seed();
    config::Config cfg;
    cfg.SwaggerUIURL = "http://127.0.0.1:9000";
    service_ = NewServer(cfg, *db_);
  }
  // Ends the service before the fixture goes away, as it was built on the fixture's store.
  void TearDown() override { service_.reset(); }

  // Stores rows for the answers to show. The tables start empty, so the company and the filing get
  // id 1, which the filing's company_id and the sample targets /companies/1 and /filings/1 count
  // on. The two FTS5 'rebuild' commands fill the search indexes from the tables, for the search
  // samples to find the rows.
  void seed() {
    ASSERT_TRUE(db_->InsertSelic("2024-03-05", 0.043739, 11.15, 11.25).ok());
    ASSERT_TRUE(db_->InsertCDI("2024-03-05", 0.043739, 11.15).ok());
    ASSERT_TRUE(db_->InsertIPCA("2024-02-01", 0.83, 4.5).ok());
    ASSERT_TRUE(db_->InsertFX("2024-03-05", "USD/BRL", 4.9507).ok());
    ASSERT_TRUE(db_->InsertFX("2024-03-05", "EUR/BRL", 5.3719).ok());
    ASSERT_TRUE(db_->CreateAPIKeyWithValue("docs-platinum", "D", "d@example.org", "platinum").ok());
    auto key = db_->GetAPIKey("docs-platinum");
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(db_->IncrementUsage(key->ID, "/api/v1/market/selic", 200, 1, "10.1.2.3").ok());
    ASSERT_TRUE(db_->IncrementUsage(key->ID, "/api/v1/companies", 200, 3, "10.1.2.3").ok());
    // Companies and filings with every optional field, written as the imports would.
    ASSERT_TRUE(db_->Exec(R"sql(
      INSERT INTO companies (ticker, name, cnpj, cvm_code, sector, status)
        VALUES ('PETR4', 'PETROLEO BRASILEIRO S.A. PETROBRAS', '33.000.167/0001-01', '9512',
                'Petróleo e Gás', 'ATIVO');
      INSERT INTO filings (external_id, company_id, cnpj, category, type, species, subject,
                           reference_date, delivery_date, protocol, version, download_url, importance)
        VALUES ('1700002', 1, '33.000.167/0001-01', 'Fato Relevante', 'Outros', 'Comunicado',
                'Aprovação do plano de investimentos', '2024-03-05', '2024-03-05', '2000006', '1',
                'https://www.rad.cvm.gov.br/ENET/frmDownloadDocumento.aspx?numProtocolo=2000006', 0);
      INSERT INTO companies_fts(companies_fts) VALUES('rebuild');
      INSERT INTO filings_fts(filings_fts) VALUES('rebuild');
    )sql")
                    .ok());
    // The company row carries PETR4 alone. These codes add PETR3 for the same CNPJ, and one of the
    // filings samples filters by PETR3 and that CNPJ together.
    const std::vector<db::CompanyCodes> codes = {
        {"33.000.167/0001-01", {{"PETR3", "ordinary"}, {"PETR4", "preferred"}}}};
    ASSERT_TRUE(db_->StoreTradingCodes(codes, true).ok());
  }

  // Passes a request straight to the router of the assembled service, with no socket. The default
  // address is shared by the samples; the tests about rate limits give their own address to start
  // with an unused allowance.
  http::Response send(const std::string& method, const std::string& target, Headers headers = {},
                      std::string body = "", std::string ip = "10.1.2.3") {
    return testing::Send(service_->server->router(), method, target, std::move(headers),
                         std::move(body), std::move(ip));
  }

  std::set<std::pair<std::string, std::string>> registered() {
    std::set<std::pair<std::string, std::string>> out;
    for (auto& [method, pattern] : service_->server->router().Routes()) {
      out.emplace(method, pattern);
    }
    return out;
  }

  std::unique_ptr<Service> service_;
};

TEST_F(DocumentedAnswersTest, EveryRouteIsDocumented) {
  const auto routes = registered();
  // With an empty route list the loop below would pass without checking anything; the minimum
  // prevents that.
  ASSERT_GE(routes.size(), 30u);
  for (const auto& [method, pattern] : routes) {
    // HEAD answers are GET answers without a body; the GET operation covers both.
    const std::string documented_method = method == "HEAD" ? "get" : lower(method);
    // A route such as GET "/api/v1/companies/:id" is looked up as "get" and
    // "/api/v1/companies/{id}". A failure is not fatal, so one run lists all undocumented routes.
    EXPECT_NE(document().Operation(documented_method, documentedPath(pattern)), nullptr)
        << method << " " << pattern << " is not in the OpenAPI document";
  }
}

// One request per documented answer. A sample whose route is not registered
// (yet) is skipped; the plan middleware's refusals come before routing and
// always run.
TEST_F(DocumentedAnswersTest, RealAnswersMatchTheDocumentedOnes) {
  // Samples that want a real answer about companies, filings or webhooks carry this key, because
  // without one the middleware answers 403, as the keyless samples near the end of the table show.
  // Market data is also answered without a key.
  const Headers platinum = {{"X-API-Key", "docs-platinum"}};
  const Headers json_body = {{"Content-Type", "application/json"}};
  // The samples run from top to bottom on one store, so earlier ones leave traces: the webhook
  // created with 201 is there when the list is asked for. Both good registrations use the same
  // e-mail address and both expect 201, so a repeated address must be accepted. Ids such as 99 and
  // 999 stand for rows that must not exist.
  const struct Sample {
    const char* method;
    // Used twice: to see whether the route is registered, and, through documentedPath, to find its
    // operation in the document.
    const char* route;  // as registered
    // What is really sent, with ids filled in and the query attached:
    // "/api/v1/companies/1/filings" for "/api/v1/companies/:id/filings".
    std::string target;
    int status;
    Headers headers;
    std::string body;
    bool needs_route;
  } samples[] = {
      {"GET", "/health", "/health", 200, {}, "", true},
      {"GET", "/health/ready", "/health/ready", 503, {}, "", true},  // nothing synced here
      {"GET", "/pricing", "/pricing", 200, {}, "", true},
      {"GET", "/docs", "/docs", 200, {}, "", true},
      {"GET", "/docs/openapi.yaml", "/docs/openapi.yaml", 200, {}, "", true},
      {"GET", "/", "/", 200, {}, "", true},
      {"GET", "/favicon.ico", "/favicon.ico", 200, {}, "", true},
      {"GET", "/robots.txt", "/robots.txt", 200, {}, "", true},
      {"GET", "/api/v1/plans", "/api/v1/plans", 200, {}, "", true},
      {"GET", "/api/v1/plans/usage", "/api/v1/plans/usage", 200, platinum, "", true},
      {"GET", "/api/v1/plans/usage", "/api/v1/plans/usage", 401, {}, "", true},
      {"GET", "/api/v1/plans/usage", "/api/v1/plans/usage", 401, {{"X-API-Key", "nope"}}, "", true},
      {"POST", "/api/v1/plans/register", "/api/v1/plans/register", 201, json_body,
       R"({"name":"A","email":"a@example.org"})", true},
      {"POST",
       "/api/v1/plans/register",
       "/api/v1/plans/register",
       201,
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "name=A+B&email=a%40example.org",
       true},
      {"POST",
       "/api/v1/plans/register",
       "/api/v1/plans/register",
       400,
       {{"Content-Type", "text/plain"}},
       "name=A",
       true},
      {"POST", "/api/v1/plans/register", "/api/v1/plans/register", 400, json_body,
       R"({"name":"A","email":""})", true},
      {"GET", "/api/v1/companies", "/api/v1/companies", 200, platinum, "", true},
      {"GET", "/api/v1/companies/search", "/api/v1/companies/search?q=petrobras", 200, platinum, "",
       true},
      {"GET", "/api/v1/companies/search", "/api/v1/companies/search?q=", 400, platinum, "", true},
      {"GET", "/api/v1/companies/search", "/api/v1/companies/search?q=33.000.167", 400, platinum,
       "", true},
      {"GET", "/api/v1/companies", "/api/v1/companies?ticker=petr4&cnpj=33000167000101", 200,
       platinum, "", true},
      {"GET", "/api/v1/companies/by-ticker/:code", "/api/v1/companies/by-ticker/petr4", 200,
       platinum, "", true},
      {"GET", "/api/v1/companies/by-ticker/:code", "/api/v1/companies/by-ticker/NOPE3", 404,
       platinum, "", true},
      {"GET", "/api/v1/companies/:id", "/api/v1/companies/1", 200, platinum, "", true},
      {"GET", "/api/v1/companies/:id", "/api/v1/companies/abc", 400, platinum, "", true},
      {"GET", "/api/v1/companies/:id", "/api/v1/companies/99", 404, platinum, "", true},
      {"GET", "/api/v1/companies/:id/filings", "/api/v1/companies/1/filings", 200, platinum, "",
       true},
      {"GET", "/api/v1/companies/:id/filings", "/api/v1/companies/x/filings", 400, platinum, "",
       true},
      {"GET", "/api/v1/filings", "/api/v1/filings?from=2024-01-01", 200, platinum, "", true},
      {"GET", "/api/v1/filings", "/api/v1/filings?ticker=PETR3&cnpj=33.000.167/0001-01", 200,
       platinum, "", true},
      {"GET", "/api/v1/companies/:id/filings",
       "/api/v1/companies/1/filings?category=Fato%20Relevante&from=2024-03-01&to=2024-03-31", 200,
       platinum, "", true},
      {"GET", "/api/v1/filings/search", "/api/v1/filings/search?q=plano", 200, platinum, "", true},
      {"GET", "/api/v1/filings/search", "/api/v1/filings/search", 400, platinum, "", true},
      {"GET", "/api/v1/filings/recent", "/api/v1/filings/recent", 200, platinum, "", true},
      {"GET", "/api/v1/filings/:id", "/api/v1/filings/1", 200, platinum, "", true},
      {"GET", "/api/v1/filings/:id", "/api/v1/filings/99", 404, platinum, "", true},
      {"GET", "/api/v1/market/selic", "/api/v1/market/selic", 200, {}, "", true},
      {"GET", "/api/v1/market/selic/current", "/api/v1/market/selic/current", 200, {}, "", true},
      {"GET", "/api/v1/market/cdi", "/api/v1/market/cdi?from=2024-01-01", 200, {}, "", true},
      {"GET", "/api/v1/market/cdi/current", "/api/v1/market/cdi/current", 200, platinum, "", true},
      {"GET", "/api/v1/market/ipca", "/api/v1/market/ipca", 200, {}, "", true},
      {"GET", "/api/v1/market/ipca/current", "/api/v1/market/ipca/current", 200, {}, "", true},
      {"GET", "/api/v1/market/fx", "/api/v1/market/fx", 200, {}, "", true},
      {"GET", "/api/v1/market/fx/current", "/api/v1/market/fx/current", 200, {}, "", true},
      {"GET", "/api/v1/market/overview", "/api/v1/market/overview", 200, {}, "", true},
      {"GET", "/api/v1/search", "/api/v1/search?q=petroleo%20OR%20plano", 200, platinum, "", true},
      {"GET", "/api/v1/search", "/api/v1/search", 400, platinum, "", true},
      // The plan middleware's own answers.
      {"GET", "/api/v1/market/cdi", "/api/v1/market/cdi", 401, {{"X-API-Key", "nope"}}, "", false},
      {"GET",
       "/api/v1/companies",
       "/api/v1/companies",
       401,
       {{"Authorization", "Bearer nope"}},
       "",
       false},
      {"GET", "/api/v1/companies", "/api/v1/companies", 403, {}, "", false},
      {"GET", "/api/v1/filings/:id", "/api/v1/filings/1", 403, {}, "", false},
      {"GET", "/api/v1/webhooks", "/api/v1/webhooks", 403, {}, "", false},
      {"POST", "/api/v1/webhooks", "/api/v1/webhooks", 201, platinum,
       R"({"url":"https://203.0.113.9/hook","events":["filing.created"],"filter":{"category":"Fato Relevante"}})",
       true},
      {"POST", "/api/v1/webhooks", "/api/v1/webhooks", 400, platinum,
       R"({"url":"https://203.0.113.9/hook","events":["filing.deleted"]})", true},
      {"GET", "/api/v1/webhooks", "/api/v1/webhooks", 200, platinum, "", true},
      {"DELETE", "/api/v1/webhooks/:id", "/api/v1/webhooks/999", 404, platinum, "", true},
      {"DELETE", "/api/v1/webhooks/:id", "/api/v1/webhooks/x", 400, platinum, "", true},
      {"GET", "/api/v1/webhooks/:id/deliveries", "/api/v1/webhooks/999/deliveries", 404, platinum,
       "", true},
  };
  const auto routes = registered();
  size_t run = 0;
  for (const Sample& s : samples) {
    if (s.needs_route && !routes.count({s.method, s.route})) continue;
    ++run;
    http::Response res = send(s.method, s.target, s.headers, s.body);
    const std::string label = std::string(s.method) + " " + s.target;
    // Fatal, because an answer with another status is not the one this sample is about; the
    // remaining samples do not run, and the body in the message helps to tell why the status
    // differs.
    ASSERT_EQ(res.status, s.status) << label << ": " << res.body;
    // The document is asked with the lower-case method, the {id} form of the path and the status
    // that came back. Headers go in as a look-up, which gives "" for one that is absent.
    for (const auto& problem : document().CheckAnswer(
             lower(s.method), documentedPath(s.route), res.status, header(res, "Content-Type"),
             res.body, [&](std::string_view name) { return header(res, name); })) {
      ADD_FAILURE() << label << ": " << problem;
    }
  }
  // Five samples need no route, so they run in any case; at least 20 others must have found
  // theirs, or too much was skipped for the test to mean something.
  EXPECT_GE(run, 25u);

  // Answers that never change are documented exactly.
  for (const char* path : {"/health", "/api/v1/plans"}) {
    const json::object* response = document().Response(*document().Operation("get", path), 200);
    ASSERT_NE(response, nullptr);
    // Both sides are compared as parsed JSON, so spacing and member order do not matter, only the
    // values.
    EXPECT_EQ(response->at("content").at("application/json").at("example"),
              json::parse(send("GET", path).body))
        << path;
  }
}

TEST_F(DocumentedAnswersTest, RateLimitRefusalMatchesTheDocument) {
  http::Response res;
  // Free callers have 30 requests a minute, so the 31st from an address not used by the other
  // tests is due to be refused. The nine further tries allow for requests regained while the loop
  // runs, and stopping at the first 429 keeps that answer in res.
  for (int i = 0; i < 40 && res.status != 429; ++i) {
    res = send("GET", "/api/v1/market/selic", {}, "", "10.9.9.9");
  }
  ASSERT_EQ(res.status, 429);
  for (const auto& problem :
       document().CheckAnswer("get", "/api/v1/market/selic", 429, header(res, "Content-Type"),
                              res.body, [&](std::string_view name) { return header(res, name); })) {
    ADD_FAILURE() << problem;
  }
  const json::object* response =
      document().Response(*document().Operation("get", "/api/v1/market/selic"), 429);
  ASSERT_NE(response, nullptr);
  // The refusal must read the same each time for this to hold, so a value that varies, such as the
  // seconds left, cannot be put in its body without changing the test.
  EXPECT_EQ(response->at("content").at("application/json").at("example"), json::parse(res.body));
}

TEST_F(DocumentedAnswersTest, DocumentationRoutesComeBeforeThePlanMiddleware) {
  for (const std::string method : {"GET", "HEAD"}) {
    // A key the service does not know gets 401 from the plan middleware, as the samples above
    // show. An answer of 200 with the unknown key therefore means the request was handled before
    // it.
    for (const Headers& headers : {Headers{}, Headers{{"X-API-Key", "unknown-key"}}}) {
      http::Response yaml = send(method, "/docs/openapi.yaml", headers);
      EXPECT_EQ(yaml.status, 200);
      EXPECT_EQ(header(yaml, "Content-Type"), "application/yaml");
      EXPECT_EQ(header(yaml, "X-Plan"), "");  // the plan middleware never saw it
      if (method == "GET") {
        EXPECT_EQ(yaml.body, kOpenAPIDocument);
      } else {
        EXPECT_EQ(yaml.body, "");
        // HEAD sends no body but still reports the length GET would have sent.
        EXPECT_EQ(yaml.head_content_length, kOpenAPIDocument.size());
      }
      // Upper case and a closing slash must still lead to the same page as "/docs".
      http::Response page = send(method, "/DOCS/", headers);
      EXPECT_EQ(page.status, 200);
      EXPECT_EQ(header(page, "Content-Type"), "text/html");
      EXPECT_EQ(header(page, "X-Plan"), "");
      // The body is compared for GET only. The address is the one SetUp puts in the configuration.
      EXPECT_EQ(method == "GET" ? page.body : DocsPage("http://127.0.0.1:9000"),
                DocsPage("http://127.0.0.1:9000"));
    }
  }
  // Far beyond the free burst from one address, and nothing is charged.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(send("GET", "/docs", {}, "", "10.7.7.7").status, 200);
    ASSERT_EQ(send("GET", "/docs/openapi.yaml", {}, "", "10.7.7.7").status, 200);
  }
  // The first request that counts takes one of the 30 and leaves 29. If the 100 documentation
  // requests before it had been charged, the allowance would have run out.
  EXPECT_EQ(
      header(send("GET", "/api/v1/market/selic", {}, "", "10.7.7.7"), "X-RateLimit-Remaining"),
      "29");
}

}  // namespace
}  // namespace halvorin::api
