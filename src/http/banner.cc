/*
 * Builds the framed start-up block in one string and writes it to standard output in a single
 * call. The row texts are collected first, the widest one sets the frame's width, and only then is
 * each row padded and coloured.
 */
#include "http/banner.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "http/middleware.h"
#include "log/log.h"

namespace halvorin::http {
namespace {

constexpr std::string_view kFrameworkName = "halvorin/http v1.0.0";

// Fills the gap between label and value with dots up to `width` bytes: "Handlers" and "12" use 8 +
// 2 + 2 of 24, leaving 12 dots. A pair that leaves no room still gets one dot and overruns the
// width.
std::string dotted(std::string_view label, std::string_view value, size_t width) {
  std::string out(label);
  out.push_back(' ');
  size_t used = label.size() + 2 + value.size();
  out.append(used < width ? width - used : 1, '.');
  out.push_back(' ');
  out += value;
  return out;
}

}  // namespace

void PrintBanner(std::string_view app_name, std::string_view host, unsigned short port,
                 size_t handlers) {
  bool color = ColorEnabled();
  std::string port_text = std::to_string(port);
  std::string pid_text = std::to_string(::getpid());
  constexpr size_t kColumn = 24;
  std::string left1 = dotted("Handlers", std::to_string(handlers), kColumn);
  std::string right1 = dotted("Processes", "1", kColumn);
  std::string left2 = dotted("Prefork", "Disabled", kColumn);
  std::string right2 = dotted("PID", pid_text, kColumn);

  struct Line {
    std::string text;
    bool centred;
  };
  std::vector<Line> lines = {
      {std::string(app_name), true},
      {std::string(kFrameworkName), true},
      {"http://127.0.0.1:" + port_text, true},
      {"(bound on host " + std::string(host) + " and port " + port_text + ")", true},
      {"", true},
      {left1 + "  " + right1, false},
      {left2 + "  " + right2, false},
  };
  size_t inner = 0;
  for (const auto& l : lines) inner = std::max(inner, CountCodePoints(l.text));
  // Gives every row at least 4 columns of padding, so `pad - left` below cannot wrap around.
  inner += 4;

  std::string_view cyan = color ? "\x1b[96m" : "";
  std::string_view reset = color ? "\x1b[0m" : "";
  std::string out;
  out += " +";
  out.append(inner, '-');
  out += "+\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    size_t pad = inner - CountCodePoints(l.text);
    // An odd pad puts the extra space on the right: 5 splits into 2 and 3.
    size_t left = l.centred ? pad / 2 : 2;
    out += " |";
    out.append(left, ' ');
    // The escape codes take up no columns, so they stay out of the padding count.
    if (i < 3 && !l.text.empty()) {
      out += cyan;
      out += l.text;
      out += reset;
    } else {
      out += l.text;
    }
    out.append(pad - left, ' ');
    out += "|\n";
  }
  out += " +";
  out.append(inner, '-');
  out += "+\n";
  log::Flush();  // lines logged before the banner come out before it
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace halvorin::http
