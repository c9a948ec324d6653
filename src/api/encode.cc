/*
 * Writes each kind of store record as one JSON object into the writer it is given, with the
 * record's type choosing the overload. The functions add no envelope and take nothing out of the
 * writer, so the templates in the header and the streamed exports can put the same object in a
 * list, under a data key or on a line of its own. The member names and their order are what a
 * client reads, so renaming or moving one changes the public form.
 */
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

void Encode(json::Writer& w, const db::Company& r) {
  // The chain stops with the object still open, since the list of codes may be left out; the chain
  // from name on closes it.
  w.BeginObject().Field("id", r.ID).FieldIfNotEmpty("ticker", r.Ticker);
  if (!r.Tickers.empty()) {  // every code of the company, in code order
    w.Key("tickers").BeginArray();
    for (const auto& code : r.Tickers) w.String(code);
    w.EndArray();
  }
  w.Field("name", r.Name)
      .Field("cnpj", r.CNPJ)
      .FieldIfNotEmpty("cvm_code", r.CVMCode)
      .FieldIfNotEmpty("sector", r.Sector)
      .Field("status", r.Status)
      .Field("created_at", r.CreatedAt)
      .Field("updated_at", r.UpdatedAt)
      .EndObject();
}

void Encode(json::Writer& w, const db::Filing& r) {
  w.BeginObject()
      .Field("id", r.ID)
      .Field("external_id", r.ExternalID)
      .FieldIfPresent("company_id", r.CompanyID)
      .Field("cnpj", r.CNPJ)
      .Field("category", r.Category)
      .FieldIfNotEmpty("type", r.Type)
      .FieldIfNotEmpty("species", r.Species)
      .FieldIfNotEmpty("subject", r.Subject)
      .FieldIfNotEmpty("reference_date", r.ReferenceDate)
      .Field("delivery_date", r.DeliveryDate)
      .FieldIfNotEmpty("protocol", r.Protocol)
      .FieldIfNotEmpty("version", r.Version)
      .FieldIfNotEmpty("download_url", r.DownloadURL)
      .Field("importance", r.Importance)
      .Field("created_at", r.CreatedAt)
      .EndObject();
}

}  // namespace halvorin::api
