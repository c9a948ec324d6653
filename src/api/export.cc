// CSV negotiation, streamed lists and the bulk export routes.
#include "api/export.h"

#include <algorithm>
#include <charconv>

#include "api/handler.h"
#include "api/plan_catalogue.h"
#include "api/plan_middleware.h"
#include "base/parse.h"
#include "db/plans.h"
#include "http/representation.h"
#include "http/text.h"
#include "json/writer.h"

namespace halvorin::api {

namespace {

// Encoded rows are handed to the connection in batches of about this size.
constexpr size_t kBatchBytes = 16 * 1024;
constexpr std::string_view kNDJSONContentType = "application/x-ndjson";

// The catalogue entry of the caller's plan, as the plan middleware named it
// in X-Plan before the route ran (an id outside the catalogue: the free plan).
const PlanConfig& callerPlan(const http::Context& c) {
  const PlanConfig* plan = FindPlan(c.ResponseHeader("X-Plan"));
  return plan != nullptr ? *plan : *FindPlan(db::kFreePlan);
}

bool planHas(const http::Context& c, std::string_view feature) {
  const auto& features = callerPlan(c).Features;
  return std::find(features.begin(), features.end(), feature) != features.end();
}

// 403 in the plan gate's form: "Your <Plan> plan does not include <what>."
Result<> refuse(http::Context& c, std::string_view what) {
  std::string plan(c.ResponseHeader("X-Plan"));
  return c.JSON(403, PlanRestrictedBody(plan, db::planLacksMessage(callerPlan(c).Name, what)));
}

// Whether an Accept header names text/csv (its parameters aside) with a
// q-value above zero.
bool acceptsCSV(std::string_view accept) {
  auto trim = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
  };
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    std::string_view range = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    size_t semi = range.find(';');
    if (!http::EqualFold(trim(range.substr(0, semi)), "text/csv")) continue;
    double q = 1;
    for (std::string_view params = semi == std::string_view::npos ? "" : range.substr(semi + 1);
         !params.empty();) {
      size_t next = params.find(';');
      std::string_view p = trim(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      if (p.starts_with("q=") || p.starts_with("Q=")) {
        auto [end, ec] = std::from_chars(p.data() + 2, p.data() + p.size(), q);
        if (ec != std::errc()) q = 0;
      }
    }
    return q > 0;
  }
  return false;
}

bool csvAsked(const http::Context& c) {
  auto format = c.Query("format");
  if (format) return http::EqualFold(*format, "csv");
  return acceptsCSV(c.Header("Accept"));
}

// A streamed answer's validator: the token of the data's state as the request
// found it, the target and the type (the form asked for) made into a strong
// ETag. The stream reads later: its producer keeps the tag only if the state is
// unchanged once its reading has begun (StreamedValidator::Confirm).
struct StreamedValidator {
  ReadToken read;
  std::optional<std::string> token;

  explicit StreamedValidator(ReadToken r) : read(std::move(r)) {
    if (read) token = read();
  }
  std::string ETag(const http::Context& c, std::string_view content_type) const {
    if (!token) return {};
    return http::BodyETag(*token + '\n' + c.request().target + '\n' + std::string(content_type));
  }
  // Before the first bytes, with the scan begun: a write that began or ended
  // since the token was read may have changed what was read.
  void Confirm(http::BodyWriter& out) const {
    if (token && read() != token) (void)out.DropHeader("ETag");
  }
};

// Collects encoded bytes and hands them to the writer in batches; the first
// batch confirms the answer's validator.
class Batcher {
 public:
  Batcher(http::BodyWriter& out, const StreamedValidator& validator)
      : out_(out), validator_(validator) {
    buf_.reserve(kBatchBytes + 4096);
  }
  std::string& buf() { return buf_; }
  // Hands the batch on once it is full; false when the connection has ended.
  bool Maybe() { return buf_.size() < kBatchBytes || Flush(); }
  bool Flush() {
    if (buf_.empty()) return true;
    if (!wrote_) validator_.Confirm(out_);
    wrote_ = true;
    bool ok = out_.Write(buf_);
    buf_.clear();
    return ok;
  }
  // Whether any byte has gone to the writer.
  bool Wrote() const { return wrote_; }

 private:
  http::BodyWriter& out_;
  const StreamedValidator& validator_;
  std::string buf_;
  bool wrote_ = false;
};

// An error found before any byte went out becomes a whole 500 answer.
Result<> failed(http::BodyWriter& out, const Batcher& batch, const Error& err) {
  if (!batch.Wrote() && out.Replace(500, "application/json", ErrorObject(err.message))) {
    return Ok();
  }
  return err;
}

template <typename T>
void appendJSON(std::string& out, const T& record) {
  json::Writer w(EncodedSizeHint<T>(1));
  Encode(w, record);
  out += w.str();
}

}  // namespace

std::optional<ListFormat> AskedListFormat(http::Context& c) {
  // Without format=, the Accept header picks the form: caches must key on it.
  if (!c.Query("format")) http::AddVary(c, "Accept");
  if (!csvAsked(c)) return ListFormat::kJSON;
  if (!planHas(c, "csv_export")) {
    (void)refuse(c, db::kCSVWhat);
    return std::nullopt;
  }
  return ListFormat::kCSV;
}

template <typename T>
Result<> AnswerStreamed(http::Context& c, StreamedList<T> list) {
  const bool csv = list.format == ListFormat::kCSV;
  const std::string_view type = csv ? kCSVContentType : "application/json";
  StreamedValidator validator(list.token);
  std::string etag = validator.ETag(c, type);
  return c.Stream(
      200, type,
      [list = std::move(list), csv,
       validator = std::move(validator)](http::BodyWriter& out) -> Result<> {
        Batcher batch(out, validator);
        std::optional<int64_t> total;
        if (!csv && list.count) {
          auto counted = list.count();
          if (!counted.ok()) return failed(out, batch, counted.error());
          total = *counted;
        }
        int64_t rows = 0;
        bool open = true;  // the connection still takes bytes
        if (csv) {
          AppendCSVHeader<T>(batch.buf());
        } else {
          batch.buf() += "{\"data\":";
        }
        auto scanned = list.scan([&](const T& record) {
          if (csv) {
            AppendCSVRow(batch.buf(), record);
          } else {
            batch.buf() += rows == 0 ? '[' : ',';
            appendJSON(batch.buf(), record);
          }
          ++rows;
          open = batch.Maybe();
          return open;
        });
        if (!open) return Ok();
        if (!scanned.ok()) return failed(out, batch, scanned.error());
        if (!csv) {
          // The rest of the envelope, as the page writer ends it.
          json::Writer tail;
          if (total) {
            tail.Field("limit", list.limit).Field("offset", list.offset).Field("total", *total);
          } else {
            tail.Field("total", rows);
          }
          batch.buf() += rows == 0 ? "null," : "],";
          batch.buf() += tail.str();
          batch.buf() += '}';
        }
        (void)batch.Flush();
        return Ok();
      },
      std::move(etag));
}

template Result<> AnswerStreamed(http::Context& c, StreamedList<db::Company> list);
template Result<> AnswerStreamed(http::Context& c, StreamedList<db::Filing> list);

namespace {

// A whole table as NDJSON (one record per line) or, for plans with
// csv_export that ask, CSV; streamed by `scan` on a stream thread.
template <typename T>
Result<> answerExport(http::Context& c, std::string_view name,
                      std::function<Result<>(const db::DB::RowSink<T>&)> scan, ReadToken token) {
  if (!planHas(c, "bulk")) return refuse(c, db::kBulkWhat);
  if (!c.Query("format")) http::AddVary(c, "Accept");
  bool csv = csvAsked(c);
  if (csv && !planHas(c, "csv_export")) return refuse(c, db::kCSVWhat);
  c.SetHeader("Content-Disposition",
              "attachment; filename=\"" + std::string(name) + (csv ? ".csv\"" : ".ndjson\""));
  const std::string_view type = csv ? kCSVContentType : kNDJSONContentType;
  StreamedValidator validator(std::move(token));
  std::string etag = validator.ETag(c, type);
  return c.Stream(
      200, type,
      [scan = std::move(scan), csv,
       validator = std::move(validator)](http::BodyWriter& out) -> Result<> {
        Batcher batch(out, validator);
        if (csv) AppendCSVHeader<T>(batch.buf());
        bool open = true;
        auto scanned = scan([&](const T& record) {
          if (csv) {
            AppendCSVRow(batch.buf(), record);
          } else {
            appendJSON(batch.buf(), record);
            batch.buf() += '\n';
          }
          open = batch.Maybe();
          return open;
        });
        if (!open) return Ok();
        if (!scanned.ok()) return failed(out, batch, scanned.error());
        (void)batch.Flush();
        return Ok();
      },
      std::move(etag));
}

}  // namespace

Result<> Handler::ExportCompanies(http::Context& c) {
  return answerExport<db::Company>(
      c, "companies", [this](const auto& sink) { return db_.ExportCompanies(sink); },
      tokenOf(db::ScanTables::kCompanies));
}

Result<> Handler::ExportFilings(http::Context& c) {
  int year = 0;
  if (auto text = c.Query("year"); text && !text->empty()) {
    auto parsed = ParseSignedInt(*text);
    if (!parsed || *parsed < 1 || *parsed > 9999) {
      return c.JSON(400, ErrorObject("invalid year"));
    }
    year = static_cast<int>(*parsed);
  }
  return answerExport<db::Filing>(
      c, "filings", [this, year](const auto& sink) { return db_.ExportFilings(year, sink); },
      tokenOf(db::ScanTables::kFilings));
}

Result<> Handler::ExportSelic(http::Context& c) {
  return answerExport<db::SelicRecord>(
      c, "selic",
      [this, from = c.QueryOr("from", ""), to = c.QueryOr("to", "")](const auto& sink) {
        return db_.ExportSelic(from, to, sink);
      },
      tokenOf(db::ScanTables::kSelic));
}

Result<> Handler::ExportCDI(http::Context& c) {
  return answerExport<db::CDIRecord>(
      c, "cdi",
      [this, from = c.QueryOr("from", ""), to = c.QueryOr("to", "")](const auto& sink) {
        return db_.ExportCDI(from, to, sink);
      },
      tokenOf(db::ScanTables::kCDI));
}

Result<> Handler::ExportIPCA(http::Context& c) {
  return answerExport<db::IPCARecord>(
      c, "ipca",
      [this, from = c.QueryOr("from", ""), to = c.QueryOr("to", "")](const auto& sink) {
        return db_.ExportIPCA(from, to, sink);
      },
      tokenOf(db::ScanTables::kIPCA));
}

Result<> Handler::ExportFX(http::Context& c) {
  return answerExport<db::FXRecord>(
      c, "fx",
      [this, pair = c.QueryOr("pair", ""), from = c.QueryOr("from", ""),
       to = c.QueryOr("to", "")](const auto& sink) { return db_.ExportFX(pair, from, to, sink); },
      tokenOf(db::ScanTables::kFX));
}

}  // namespace halvorin::api
