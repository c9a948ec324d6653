// Building log lines, for the writer in log.cc; the public formatting
// functions are declared in log.h.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "log/log.h"

namespace halvorin::log {

// Appends one line (with its newline): time=... level=... msg=... attrs...
void AppendLine(std::string& out, std::chrono::system_clock::time_point when, Level level,
                std::string_view msg, std::initializer_list<Attr> attrs);

}  // namespace halvorin::log
