#include "api/encode.h"

namespace halvorin::api {

void Encode(json::Writer& w, const db::SelicRecord& r) {
  w.BeginObject()
      .Field("id", r.ID)
      .Field("date", r.Date)
      .Field("daily_rate", r.DailyRate)
      .FieldIfPresent("annual_rate", r.AnnualRate)
      .FieldIfPresent("target_rate", r.TargetRate)
      .EndObject();
}

void Encode(json::Writer& w, const db::CDIRecord& r) {
  w.BeginObject()
      .Field("id", r.ID)
      .Field("date", r.Date)
      .Field("daily_rate", r.DailyRate)
      .FieldIfPresent("annual_rate", r.AnnualRate)
      .EndObject();
}

void Encode(json::Writer& w, const db::IPCARecord& r) {
  w.BeginObject()
      .Field("id", r.ID)
      .Field("date", r.Date)
      .Field("monthly_rate", r.MonthlyRate)
      .FieldIfPresent("accumulated_12m", r.Accumulated12m)
      .EndObject();
}

void Encode(json::Writer& w, const db::FXRecord& r) {
  w.BeginObject()
      .Field("id", r.ID)
      .Field("date", r.Date)
      .Field("pair", r.Pair)
      .Field("rate", r.Rate)
      .EndObject();
}

}  // namespace halvorin::api
