// JSON forms of the store's records: fields in declared order, optional ones
// left out when absent, empty lists as null.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "db/records.h"
#include "json/writer.h"

namespace halvorin::api {

void Encode(json::Writer& w, const db::SelicRecord& r);
void Encode(json::Writer& w, const db::CDIRecord& r);
void Encode(json::Writer& w, const db::IPCARecord& r);
void Encode(json::Writer& w, const db::FXRecord& r);
void Encode(json::Writer& w, const db::Company& r);
void Encode(json::Writer& w, const db::Filing& r);

// A list with no rows is written as null.
template <typename T>
void EncodeList(json::Writer& w, const std::vector<T>& rows) {
  if (rows.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& row : rows) Encode(w, row);
  w.EndArray();
}

// An absent record is written as null.
template <typename T>
void EncodeOptional(json::Writer& w, const std::optional<T>& record) {
  if (record) {
    Encode(w, *record);
  } else {
    w.Null();
  }
}

// Bytes to reserve for the JSON of `n` rows of T, so a page is written without
// growing its buffer.
template <typename T>
size_t EncodedSizeHint(size_t n) {
  if constexpr (std::is_same_v<T, db::Filing>) {
    return 64 + n * 640;
  } else if constexpr (std::is_same_v<T, db::Company>) {
    return 64 + n * 320;
  } else {
    return 64 + n * 96;
  }
}

// {"data": rows, "total": number of rows}
template <typename T>
std::string ListBody(const std::vector<T>& rows) {
  json::Writer w(EncodedSizeHint<T>(rows.size()));
  w.BeginObject().Key("data");
  EncodeList(w, rows);
  w.Field("total", static_cast<int64_t>(rows.size())).EndObject();
  return w.Take();
}

// {"data": rows, "limit": limit, "offset": offset, "total": page.Total}
template <typename T>
std::string PageBody(const db::Page<T>& page, int64_t limit, int64_t offset) {
  json::Writer w(EncodedSizeHint<T>(page.Rows.size()));
  w.BeginObject().Key("data");
  EncodeList(w, page.Rows);
  w.Field("limit", limit).Field("offset", offset).Field("total", page.Total).EndObject();
  return w.Take();
}

// PageBody of a shared page, encoded once per kept page and then copied: a
// kept page is asked for with the same limit and offset it is kept under.
template <typename T>
const std::string& SharedPageBody(const db::SharedPage<T>& page, int64_t limit, int64_t offset) {
  return page->Derived([&](const db::Page<T>& p) { return PageBody(p, limit, offset); });
}

// {"data": record}
template <typename T>
std::string DataBody(const T& record) {
  json::Writer w(EncodedSizeHint<T>(1));
  w.BeginObject().Key("data");
  Encode(w, record);
  w.EndObject();
  return w.Take();
}

}  // namespace halvorin::api
