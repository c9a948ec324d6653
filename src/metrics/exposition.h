// The text exposition format (version 0.0.4) and the registry of what a scrape
// collects.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin::metrics {

// Content-Type of a scrape's answer.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

struct Label {
  std::string_view name;
  std::string_view value;
};

// Exposition builds the text of one scrape. Write each family once: Family
// first, then its samples. Label values and help texts are escaped here.
class Exposition {
 public:
  // "# HELP <name> <help>" and "# TYPE <name> <type>" (counter, gauge, histogram).
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // "<name>{<labels>} <value>".
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value);
  // The _bucket (cumulative, "+Inf" last), _sum and _count samples of one
  // histogram: `counts` holds one count per bound plus the overflow, not
  // cumulative; `sum` is in the unit of the bounds.
  void Histogram(std::string_view name, std::initializer_list<Label> labels,
                 std::span<const double> bounds, std::span<const uint64_t> counts, double sum);

  std::string Take() { return std::move(out_); }

 private:
  void head(std::string_view name, std::initializer_list<Label> labels, const Label* extra);
  std::string out_;
};

// Formats a sample value as the format reads it: shortest round-trip decimal,
// "+Inf", "-Inf", "NaN".
std::string FormatValue(double value);

// Registry holds the collectors that write a scrape, in the order added. Add
// them at start-up; Scrape may run on any thread (it runs the collectors one
// scrape at a time). Safe to share between threads.
class Registry {
 public:
  using Collector = std::function<void(Exposition&)>;
  void Add(Collector collector);
  std::string Scrape() const;

 private:
  mutable std::mutex mu_;
  std::vector<Collector> collectors_;  // guarded by mu_
};

}  // namespace halvorin::metrics
