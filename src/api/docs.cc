// The documentation routes: /docs/openapi.yaml and the page at /docs.
#include "api/docs.h"

#include <memory>

#include "http/representation.h"
#include "http/text.h"

namespace halvorin::api {

std::string DocsPage(std::string_view swagger_ui_url) {
  while (!swagger_ui_url.empty() && swagger_ui_url.back() == '/') swagger_ui_url.remove_suffix(1);
  // The setting is written into attribute values, so it is escaped for HTML.
  const std::string base = http::HTMLEscape(swagger_ui_url, "&quot;") + "/swagger-ui-dist@5/";
  return R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Halvorin API</title>
<link rel="stylesheet" href=")html" +
         base + R"html(swagger-ui.css">
<style>body { margin: 0; }</style>
</head>
<body>
<div id="swagger-ui"></div>
<script src=")html" +
         base + R"html(swagger-ui-bundle.js"></script>
<script>
window.onload = function () {
  window.ui = SwaggerUIBundle({
    url: '/docs/openapi.yaml',
    dom_id: '#swagger-ui',
    deepLinking: true,
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIBundle.SwaggerUIStandalonePreset],
    layout: "BaseLayout"
  });
};
</script>
</body>
</html>
)html";
}

void RegisterSwagger(http::Router& router, std::string_view swagger_ui_url) {
  router.Get("/docs/openapi.yaml", [](http::Context& c) {
    // Changes only with a new build: kept a day, then revalidated by its ETag.
    static const auto document =
        std::make_shared<const http::SharedBody>(std::string(kOpenAPIDocument));
    c.SetHeader("Cache-Control", "public, max-age=86400");
    return http::SendShared(c, 200, "application/yaml", document);
  });
  auto page = std::make_shared<const std::string>(DocsPage(swagger_ui_url));
  router.Get("/docs", [page](http::Context& c) { return c.Send(200, "text/html", *page); });
}

}  // namespace halvorin::api
