// Answers in other forms than a whole JSON body: CSV on request, large lists
// streamed as they are read, and the bulk exports.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/csv.h"
#include "api/encode.h"
#include "base/result.h"
#include "db/store.h"
#include "http/context.h"

namespace halvorin::api {

// Lists asked for more rows than this (or for all, with a negative limit) are
// streamed as they are read instead of built whole: the pages the store keeps
// are the ones up to this size.
inline constexpr int64_t kStreamRows = 1000;

inline bool StreamsList(int64_t limit) { return limit < 0 || limit > kStreamRows; }

enum class ListFormat { kJSON, kCSV };

// The form a list route answers in: CSV for "format=csv" or an Accept header
// naming text/csv, else JSON. CSV asked by a plan without "csv_export" is
// answered 403 here (the plan gate's body) and nullopt returned.
std::optional<ListFormat> AskedListFormat(http::Context& c);

// The CSV body of `rows`: the header row, then one row per record.
template <typename T>
std::string CSVBody(const std::vector<T>& rows) {
  std::string out;
  out.reserve(EncodedSizeHint<T>(rows.size()));
  AppendCSVHeader<T>(out);
  for (const auto& row : rows) AppendCSVRow(out, row);
  return out;
}

inline constexpr std::string_view kCSVContentType = "text/csv; charset=utf-8";

// Answers 200 with the CSV body of `rows`.
template <typename T>
Result<> AnswerCSV(http::Context& c, const std::vector<T>& rows) {
  return c.Send(200, kCSVContentType, CSVBody(rows));
}

// Reads the token of the state of the data a stream reads (db::DB::ReadToken):
// the base of its validator; none: the answer goes without one.
using ReadToken = std::function<std::optional<std::string>()>;

// A list answered as it is read. `count` gives the page total (none: the
// answer is {"data", "total": rows sent}, as the recent filings are); `scan`
// hands the rows to its sink. JSON bodies are the bytes the whole page would
// have had; CSV ones the header and the rows. Both run on a stream thread.
template <typename T>
struct StreamedList {
  ListFormat format = ListFormat::kJSON;
  int64_t limit = 0;
  int64_t offset = 0;
  std::function<Result<int64_t>()> count;
  std::function<Result<>(const db::DB::RowSink<T>&)> scan;
  ReadToken token;
};
template <typename T>
Result<> AnswerStreamed(http::Context& c, StreamedList<T> list);

// The total of a page read for its count alone (limit 0).
template <typename T>
Result<int64_t> TotalOf(const Result<db::Page<T>>& page) {
  if (!page.ok()) return page.error();
  return page->Total;
}

}  // namespace halvorin::api
