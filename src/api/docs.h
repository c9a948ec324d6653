// The documentation routes: the built-in OpenAPI document and the page that
// renders it with Swagger UI.
#pragma once

#include <string>
#include <string_view>

#include "http/router.h"

namespace halvorin::api {

// The OpenAPI document, compiled in from src/api/openapi.yaml at build time
// and served byte for byte.
extern const std::string_view kOpenAPIDocument;

// The documentation page. It loads the Swagger UI 5 files from
// `swagger_ui_url` (the SWAGGER_UI_URL setting: scheme, host and any path
// prefix; trailing slashes are dropped) and the document from the relative
// URL /docs/openapi.yaml.
std::string DocsPage(std::string_view swagger_ui_url);

// GET (and HEAD) /docs/openapi.yaml and /docs. Registered ahead of the plan
// middleware, so documentation requests are never authenticated, limited or
// counted.
void RegisterSwagger(http::Router& router, std::string_view swagger_ui_url);

}  // namespace halvorin::api
