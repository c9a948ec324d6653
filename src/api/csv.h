// CSV forms of the store's records: a header row of the JSON member names and
// one row per record (RFC 4180), values written as the JSON writes them.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "db/records.h"

namespace halvorin::api {

// One column of a record kind's CSV form: its name (the JSON member's) and how
// the value is appended (as its JSON text; strings unquoted, an absent value
// empty).
template <typename T>
struct CSVColumn {
  std::string_view name;
  void (*append)(std::string& out, const T& record);
};

// The columns of each kind, in the order of its JSON members: the one list
// both the header and the rows are made from.
std::span<const CSVColumn<db::SelicRecord>> CSVColumns(const db::SelicRecord*);
std::span<const CSVColumn<db::CDIRecord>> CSVColumns(const db::CDIRecord*);
std::span<const CSVColumn<db::IPCARecord>> CSVColumns(const db::IPCARecord*);
std::span<const CSVColumn<db::FXRecord>> CSVColumns(const db::FXRecord*);
std::span<const CSVColumn<db::Company>> CSVColumns(const db::Company*);
std::span<const CSVColumn<db::Filing>> CSVColumns(const db::Filing*);

// Appends `value` as one field: quoted (quotes doubled) when it holds a comma,
// a quote, CR or LF; each invalid UTF-8 byte replaced by U+FFFD.
void AppendCSVField(std::string& out, std::string_view value);

// The header row of T, CRLF-terminated.
template <typename T>
void AppendCSVHeader(std::string& out) {
  bool first = true;
  for (const auto& column : CSVColumns(static_cast<const T*>(nullptr))) {
    if (!first) out.push_back(',');
    first = false;
    out += column.name;
  }
  out += "\r\n";
}

// One record's row, CRLF-terminated.
template <typename T>
void AppendCSVRow(std::string& out, const T& record) {
  bool first = true;
  for (const auto& column : CSVColumns(static_cast<const T*>(nullptr))) {
    if (!first) out.push_back(',');
    first = false;
    column.append(out, record);
  }
  out += "\r\n";
}

}  // namespace halvorin::api
