# Writes OUTPUT, a C++ source that defines halvorin::api::NAME as a
# std::string_view over the bytes of INPUT, so the file is compiled in.
# Usage: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# 32 bytes per line, each byte as a \xNN escape of a string literal.
string(REPEAT "[0-9a-f]" 64 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\n" lines "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" lines "${lines}")
string(REGEX REPLACE "\n$" "" lines "${lines}")
string(REPLACE "\n" "\"\n    \"" lines "${lines}")
get_filename_component(source_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${source_name} at build time; do not edit.
#include <string_view>

namespace halvorin::api {

namespace {
constexpr char kBytes[] =
    \"${lines}\";
}  // namespace

extern const std::string_view ${NAME};
const std::string_view ${NAME}(kBytes, ${size});

}  // namespace halvorin::api
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
