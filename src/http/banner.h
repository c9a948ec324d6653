// The framed start-up block the server prints on standard output once it listens.
#pragma once

#include <cstddef>
#include <string_view>

namespace halvorin::http {

// Prints the banner (application and framework names, address, handler count,
// PID) on standard output, after every line logged before it.
void PrintBanner(std::string_view app_name, std::string_view host, unsigned short port,
                 size_t handlers);

}  // namespace halvorin::http
