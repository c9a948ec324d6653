/*
 * Builds the text of a metrics scrape by appending to one string. Registry::Scrape runs its
 * collectors in turn on a fresh Exposition and moves the finished text out. Sample lines,
 * histogram buckets included, start in head, which writes the name and the labels. Metric names,
 * types and label names are written as given, so callers must pass valid ones.
 */
#include "metrics/exposition.h"

#include <charconv>
#include <cmath>

namespace halvorin::metrics {
namespace {

// Label values escape backslash, double quote and line feed; help texts
// backslash and line feed.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char ch : text) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '"' && quote) {
      out += "\\\"";
    } else {
      out.push_back(ch);
    }
  }
}

void appendLabel(std::string& out, const Label& l, bool first) {
  if (!first) out.push_back(',');
  out += l.name;
  out += "=\"";
  appendEscaped(out, l.value, true);
  out.push_back('"');
}

}  // namespace

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Plain decimals where they stay short (bucket bounds read "0.0001", not
  // "1e-04"); the shortest form otherwise.
  const double magnitude = std::fabs(value);
  // Zero is named apart because it lies below the lower limit. The range also keeps fixed notation
  // within buf: 1e300 would need 301 digits, and a value that does not fit comes out as "NaN"
  // below.
  const bool plain = magnitude == 0 || (magnitude >= 1e-9 && magnitude < 1e15);
  auto [end, ec] = plain ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
                         : std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : "NaN";
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_.push_back(' ');
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_.push_back(' ');
  out_ += type;
  out_.push_back('\n');
}

void Exposition::head(std::string_view name, std::initializer_list<Label> labels,
                      const Label* extra) {
  out_ += name;
  // Without labels the braces are left out. Both branches end with the space that separates the
  // value.
  if (labels.size() == 0 && extra == nullptr) {
    out_.push_back(' ');
    return;
  }
  out_.push_back('{');
  bool first = true;
  for (const Label& l : labels) {
    appendLabel(out_, l, first);
    first = false;
  }
  // `first` is still true when the caller gave no labels, so no comma is put before this one.
  if (extra != nullptr) appendLabel(out_, *extra, first);
  out_ += "} ";
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  head(name, labels, nullptr);
  out_ += FormatValue(value);
  out_.push_back('\n');
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels,
                        uint64_t value) {
  head(name, labels, nullptr);
  out_ += std::to_string(value);
  out_.push_back('\n');
}

void Exposition::Histogram(std::string_view name, std::initializer_list<Label> labels,
                           std::span<const double> bounds, std::span<const uint64_t> counts,
                           double sum) {
  std::string series(name);
  series += "_bucket";
  uint64_t cumulative = 0;
  // The pass with i == bounds.size() writes the overflow as "+Inf", so `counts` needs one entry
  // more than `bounds`. Bounds {1, 5} with counts {2, 3, 4} give buckets of 2, 5 and 9, and a
  // _count of 9.
  for (size_t i = 0; i <= bounds.size() && i < counts.size(); ++i) {
    cumulative += counts[i];
    // Label holds only a view, so this string must live until head has copied it.
    std::string le = i < bounds.size() ? FormatValue(bounds[i]) : "+Inf";
    Label extra{"le", le};
    head(series, labels, &extra);
    out_ += std::to_string(cumulative);
    out_.push_back('\n');
  }
  series.assign(name);
  series += "_sum";
  Sample(series, labels, sum);
  series.assign(name);
  series += "_count";
  Sample(series, labels, cumulative);
}

void Registry::Add(Collector collector) {
  std::lock_guard<std::mutex> held(mu_);
  collectors_.push_back(std::move(collector));
}

std::string Registry::Scrape() const {
  Exposition e;
  // Held while the collectors run: one that calls Add or Scrape on this registry would deadlock.
  std::lock_guard<std::mutex> held(mu_);
  for (const auto& collect : collectors_) collect(e);
  return e.Take();
}

}  // namespace halvorin::metrics
