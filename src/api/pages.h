// The HTML pages a person meets first: the home page with its icon and robots
// file, and the pages the pricing form's registration answers with. No
// scripts and nothing from other hosts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/store.h"
#include "http/router.h"

namespace halvorin::api {

// GET (and HEAD) /, /favicon.ico and /robots.txt. Registered ahead of the
// plan middleware, so they are never authenticated, limited or counted. The
// home page reads the store's kept market answers and the sync times, and is
// made again only when one of them changed.
void RegisterHome(http::Router& router, db::DB& db);

// The page a registration from the pricing form answers with: the new key
// and what to do with it. `host` (the request's Host, escaped here) goes into
// the example calls; empty gives localhost:3333.
std::string RegisteredPage(std::string_view key, std::string_view plan, int64_t rate_limit,
                           std::string_view host);

// The page a refused registration from the pricing form answers with.
std::string RegistrationErrorPage(std::string_view message);

// The style every page here shares (a <style> element's content).
extern const std::string_view kPageStyle;

}  // namespace halvorin::api
