// The service's version, set by the build from the project's version.
#pragma once

#include <string_view>

#ifndef HALVORIN_VERSION
#define HALVORIN_VERSION "0.0.0"
#endif

namespace halvorin {

inline constexpr std::string_view kVersion = HALVORIN_VERSION;

}  // namespace halvorin
