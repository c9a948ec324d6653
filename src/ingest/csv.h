// The lenient streaming reader of the regulator's ";"-separated files, and the
// column index that finds a record's values by header name.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvorin::ingest {

// CSVReader reads records from text fed to it piece by piece, so a file is
// parsed as it arrives and never held whole. Its rules:
// - fields are separated by ";", records end at LF or CR LF, empty lines are
//   skipped, and the last record needs no line break;
// - a field that begins with a double quote is quoted: it may hold ";" and line
//   breaks (a CR LF inside becomes LF), a doubled quote stands for one quote,
//   and it ends at a quote followed by ";" or the end of the line or input;
//   any other quote, in a quoted field or elsewhere, is a literal character, and
//   an unclosed quoted field runs to the end of the input;
// - the first record fixes the field count: a later record with more or fewer
//   fields is rejected, and reading goes on with the next one;
// - a record longer than kMaxRecordBytes ends the reading with an error, so
//   input without line breaks cannot grow the reader without bound.
// Bytes are taken as they come (the input is UTF-8; ";", quote, CR and LF never
// occur inside a multi-byte character). Not thread-safe.
class CSVReader {
 public:
  static constexpr size_t kMaxRecordBytes = size_t{1} << 20;

  enum class Status {
    kRecord,     // Fields() holds the next record
    kRejected,   // Fields() holds a record whose field count differs from the first's
    kNeedInput,  // everything fed so far is read: Feed more, or Finish
    kEnd,        // Finish was called and every record has been read
    kError,      // a record exceeded kMaxRecordBytes (Error()); nothing more is read
  };

  // Adds the next piece of the input.
  void Feed(std::string_view text);
  // Marks the end of the input: what remains is read as the last record.
  void Finish();
  // Reads the next record from what was fed so far.
  Status Next();

  // The fields of the record Next just gave; valid until the next call to Next.
  std::span<const std::string> Fields() const { return {fields_.data(), count_}; }
  // Field count fixed by the first record; 0 before it.
  size_t FieldCount() const { return expected_; }
  // Why Next gave kError.
  const std::string& Error() const { return error_; }

 private:
  enum class State {
    kRecordStart,    // nothing of the next record read yet
    kRecordStartCR,  // a CR at the start of a record: an empty CR LF line, or data
    kFieldStart,
    kUnquoted,
    kUnquotedCR,
    kQuoted,
    kQuotedCR,
    kQuotedQuote,    // a quote inside a quoted field: closing, doubled or literal
    kQuotedQuoteCR,  // ...followed by a CR
  };

  std::string& field() { return fields_[count_]; }
  void append(std::string_view text);
  void beginRecord();
  void endField();
  Status endRecord();
  Status tooLong();  // ends the reading with the record-length error

  std::string buf_;  // input fed and not yet read, from pos_ on
  size_t pos_ = 0;
  bool finished_ = false;
  State state_ = State::kRecordStart;
  std::vector<std::string> fields_{1};  // fields_[count_] is the field being read
  size_t count_ = 0;
  size_t record_bytes_ = 0;
  size_t expected_ = 0;
  std::string error_;
};

// Removes leading and trailing Unicode white space (Unicode's White_Space
// characters: ASCII space, tab, LF, VT, FF, CR, U+0085, the no-break space
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view utf8);

// ColumnIndex maps the header's names, trimmed, to their positions; when two
// names are equal after trimming, the later column wins.
class ColumnIndex {
 public:
  explicit ColumnIndex(std::span<const std::string> header);

  // Position of the first of `names` that the header has, or none.
  std::optional<size_t> Find(std::initializer_list<std::string_view> names) const;

  // The trimmed field of `record` at `column`; empty when there is no column
  // or the record has no field there.
  static std::string Value(std::span<const std::string> record, std::optional<size_t> column);

 private:
  std::unordered_map<std::string, size_t> positions_;
};

}  // namespace halvorin::ingest
