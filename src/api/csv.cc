/*
 * Turns database records into CSV cells through one constant column table per record type. Each
 * table entry pairs a column key with a small function that appends one member of the record to
 * the output string. A caller picks the table through the CSVColumns overload for its record type
 * and runs the entries in order. Text cells go through AppendCSVField, which quotes and repairs
 * them, while numbers are appended directly. Nothing here writes separators or line ends, and
 * there is no mutable shared state.
 */
#include "api/csv.h"

#include <charconv>
#include <optional>

#include "base/utf8.h"
#include "json/writer.h"

namespace halvorin::api {

namespace {

void text(std::string& out, std::string_view value) { AppendCSVField(out, value); }

void integer(std::string& out, int64_t value) {
  // The longest int64, -9223372036854775808, has 20 characters, so 24 are enough and to_chars
  // cannot fail. That is why ec goes unchecked.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

void number(std::string& out, double value) { json::AppendNumber(out, value); }

// A missing value appends nothing, which leaves the cell empty and keeps it distinct from a real
// 0.
void number(std::string& out, const std::optional<double>& value) {
  if (value) json::AppendNumber(out, *value);
}

void integer(std::string& out, const std::optional<int64_t>& value) {
  if (value) integer(out, *value);
}

// Column helpers: a member of the record read through `Member`.
#define HALVORIN_CSV_TEXT(T, key, member)                      \
  CSVColumn<T> {                                               \
    key, [](std::string& o, const T& r) { text(o, r.member); } \
  }
// The call to integer is resolved by the member's type, so the same macro serves plain and
// optional members. HALVORIN_CSV_NUM does the same with number.
#define HALVORIN_CSV_INT(T, key, member)                          \
  CSVColumn<T> {                                                  \
    key, [](std::string& o, const T& r) { integer(o, r.member); } \
  }
#define HALVORIN_CSV_NUM(T, key, member)                         \
  CSVColumn<T> {                                                 \
    key, [](std::string& o, const T& r) { number(o, r.member); } \
  }

using db::CDIRecord;
using db::Company;
using db::Filing;
using db::FXRecord;
using db::IPCARecord;
using db::SelicRecord;

// The order of entries is the order of the columns, in this table and the ones below, so inserting
// or moving a line changes the output layout.
constexpr CSVColumn<SelicRecord> kSelic[] = {
    HALVORIN_CSV_INT(SelicRecord, "id", ID),
    HALVORIN_CSV_TEXT(SelicRecord, "date", Date),
    HALVORIN_CSV_NUM(SelicRecord, "daily_rate", DailyRate),
    HALVORIN_CSV_NUM(SelicRecord, "annual_rate", AnnualRate),
    HALVORIN_CSV_NUM(SelicRecord, "target_rate", TargetRate),
};

constexpr CSVColumn<CDIRecord> kCDI[] = {
    HALVORIN_CSV_INT(CDIRecord, "id", ID),
    HALVORIN_CSV_TEXT(CDIRecord, "date", Date),
    HALVORIN_CSV_NUM(CDIRecord, "daily_rate", DailyRate),
    HALVORIN_CSV_NUM(CDIRecord, "annual_rate", AnnualRate),
};

constexpr CSVColumn<IPCARecord> kIPCA[] = {
    HALVORIN_CSV_INT(IPCARecord, "id", ID),
    HALVORIN_CSV_TEXT(IPCARecord, "date", Date),
    HALVORIN_CSV_NUM(IPCARecord, "monthly_rate", MonthlyRate),
    HALVORIN_CSV_NUM(IPCARecord, "accumulated_12m", Accumulated12m),
};

constexpr CSVColumn<FXRecord> kFX[] = {
    HALVORIN_CSV_INT(FXRecord, "id", ID),
    HALVORIN_CSV_TEXT(FXRecord, "date", Date),
    HALVORIN_CSV_TEXT(FXRecord, "pair", Pair),
    HALVORIN_CSV_NUM(FXRecord, "rate", Rate),
};

constexpr CSVColumn<Company> kCompany[] = {
    HALVORIN_CSV_INT(Company, "id", ID),
    HALVORIN_CSV_TEXT(Company, "ticker", Ticker),
    HALVORIN_CSV_TEXT(Company, "name", Name),
    HALVORIN_CSV_TEXT(Company, "cnpj", CNPJ),
    HALVORIN_CSV_TEXT(Company, "cvm_code", CVMCode),
    HALVORIN_CSV_TEXT(Company, "sector", Sector),
    HALVORIN_CSV_TEXT(Company, "status", Status),
    HALVORIN_CSV_TEXT(Company, "created_at", CreatedAt),
    HALVORIN_CSV_TEXT(Company, "updated_at", UpdatedAt),
};

constexpr CSVColumn<Filing> kFiling[] = {
    HALVORIN_CSV_INT(Filing, "id", ID),
    HALVORIN_CSV_TEXT(Filing, "external_id", ExternalID),
    HALVORIN_CSV_INT(Filing, "company_id", CompanyID),
    HALVORIN_CSV_TEXT(Filing, "cnpj", CNPJ),
    HALVORIN_CSV_TEXT(Filing, "category", Category),
    HALVORIN_CSV_TEXT(Filing, "type", Type),
    HALVORIN_CSV_TEXT(Filing, "species", Species),
    HALVORIN_CSV_TEXT(Filing, "subject", Subject),
    HALVORIN_CSV_TEXT(Filing, "reference_date", ReferenceDate),
    HALVORIN_CSV_TEXT(Filing, "delivery_date", DeliveryDate),
    HALVORIN_CSV_TEXT(Filing, "protocol", Protocol),
    HALVORIN_CSV_TEXT(Filing, "version", Version),
    HALVORIN_CSV_TEXT(Filing, "download_url", DownloadURL),
    HALVORIN_CSV_INT(Filing, "importance", Importance),
    HALVORIN_CSV_TEXT(Filing, "created_at", CreatedAt),
};

#undef HALVORIN_CSV_TEXT
#undef HALVORIN_CSV_INT
#undef HALVORIN_CSV_NUM

}  // namespace

// The pointer only selects the overload by its type and is never read, so a null pointer of the
// right type will do. The span refers to a constant array with static lifetime and stays valid
// after the return.
std::span<const CSVColumn<SelicRecord>> CSVColumns(const SelicRecord*) { return kSelic; }
std::span<const CSVColumn<CDIRecord>> CSVColumns(const CDIRecord*) { return kCDI; }
std::span<const CSVColumn<IPCARecord>> CSVColumns(const IPCARecord*) { return kIPCA; }
std::span<const CSVColumn<FXRecord>> CSVColumns(const FXRecord*) { return kFX; }
std::span<const CSVColumn<Company>> CSVColumns(const Company*) { return kCompany; }
std::span<const CSVColumn<Filing>> CSVColumns(const Filing*) { return kFiling; }

// Appends one text cell, quoted only when it needs to be: a,b becomes "a,b" and a"b becomes
// "a""b", while ab stays as it is. An empty value appends nothing.
void AppendCSVField(std::string& out, std::string_view value) {
  // Deciding on the raw value is enough, since the replacement character written below contains
  // none of these four characters.
  bool plain = value.find_first_of(",\"\r\n") == std::string_view::npos;
  if (!plain) out.push_back('"');
  for (size_t i = 0; i < value.size();) {
    // A length of 0 marks a bad byte. Only that byte is skipped, so the text after it is still
    // read: A, 0xFF, B comes out as A, U+FFFD, B.
    size_t len = UTF8SequenceLength(value, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid sequence
      ++i;
      continue;
    }
    // Checking the first byte suffices, because a quote is ASCII and cannot occur inside a
    // multi-byte sequence. This adds the extra quote and the append below writes the original.
    if (value[i] == '"') out.push_back('"');
    out.append(value.data() + i, len);
    i += len;
  }
  if (!plain) out.push_back('"');
}

}  // namespace halvorin::api
