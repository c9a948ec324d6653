// JSON forms of the store's records: fields in declared order, optional ones
// left out when absent, empty lists as null.
#pragma once

#include <optional>
#include <vector>

#include "db/records.h"
#include "json/writer.h"

namespace halvorin::api {

void Encode(json::Writer& w, const db::SelicRecord& r);
void Encode(json::Writer& w, const db::CDIRecord& r);
void Encode(json::Writer& w, const db::IPCARecord& r);
void Encode(json::Writer& w, const db::FXRecord& r);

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

}  // namespace halvorin::api
