#include "ingest/csv.h"

namespace halvorin::ingest {
namespace {

constexpr char kSeparator = ';';

// First position at or after `from` holding one of the three bytes, or the end.
size_t findAny(std::string_view text, size_t from, char a, char b, char c) {
  for (size_t i = from; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == a || ch == b || ch == c) return i;
  }
  return text.size();
}

}  // namespace

void CSVReader::Feed(std::string_view text) {
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(text);
}

void CSVReader::Finish() { finished_ = true; }

void CSVReader::append(std::string_view text) {
  field().append(text);
  record_bytes_ += text.size();
}

void CSVReader::beginRecord() {
  count_ = 0;
  fields_[0].clear();
  record_bytes_ = 0;
}

void CSVReader::endField() {
  ++count_;
  ++record_bytes_;  // the separator: many empty fields count too
  if (count_ == fields_.size()) {
    fields_.emplace_back();
  } else {
    fields_[count_].clear();
  }
}

CSVReader::Status CSVReader::tooLong() {
  error_ = "record longer than " + std::to_string(kMaxRecordBytes) + " bytes";
  buf_.clear();
  pos_ = 0;
  return Status::kError;
}

CSVReader::Status CSVReader::endRecord() {
  endField();
  --record_bytes_;
  state_ = State::kRecordStart;
  // A record may pass the limit in the same piece that ends it.
  if (record_bytes_ > kMaxRecordBytes) return tooLong();
  if (expected_ == 0) {
    expected_ = count_;
    return Status::kRecord;
  }
  return count_ == expected_ ? Status::kRecord : Status::kRejected;
}

CSVReader::Status CSVReader::Next() {
  if (!error_.empty()) return Status::kError;
  const std::string_view in = buf_;
  while (pos_ < in.size()) {
    if (record_bytes_ > kMaxRecordBytes) return tooLong();
    const char c = in[pos_];
    switch (state_) {
      case State::kRecordStart:
        if (c == '\n') {  // an empty line
          ++pos_;
          break;
        }
        beginRecord();
        if (c == '\r') {
          ++pos_;
          state_ = State::kRecordStartCR;
          break;
        }
        state_ = State::kFieldStart;
        break;
      case State::kRecordStartCR:
        if (c == '\n') {  // an empty CR LF line
          ++pos_;
          state_ = State::kRecordStart;
          break;
        }
        append("\r");
        state_ = State::kUnquoted;
        break;
      case State::kFieldStart:
        if (c == '"') {
          ++pos_;
          state_ = State::kQuoted;
          break;
        }
        state_ = State::kUnquoted;
        break;
      case State::kUnquoted: {
        const size_t end = findAny(in, pos_, kSeparator, '\n', '\r');
        append(in.substr(pos_, end - pos_));
        pos_ = end;
        if (end == in.size()) break;
        ++pos_;
        if (in[end] == kSeparator) {
          endField();
          state_ = State::kFieldStart;
        } else if (in[end] == '\n') {
          return endRecord();
        } else {
          state_ = State::kUnquotedCR;
        }
        break;
      }
      case State::kUnquotedCR:
        if (c == '\n') {
          ++pos_;
          return endRecord();
        }
        append("\r");  // a lone CR is data
        state_ = State::kUnquoted;
        break;
      case State::kQuoted: {
        const size_t end = findAny(in, pos_, '"', '\r', '"');
        append(in.substr(pos_, end - pos_));
        pos_ = end;
        if (end == in.size()) break;
        ++pos_;
        state_ = in[end] == '"' ? State::kQuotedQuote : State::kQuotedCR;
        break;
      }
      case State::kQuotedCR:
        if (c == '\n') {
          ++pos_;
          append("\n");
        } else {
          append("\r");
        }
        state_ = State::kQuoted;
        break;
      case State::kQuotedQuote:
        if (c == '"') {
          ++pos_;
          append("\"");
          state_ = State::kQuoted;
        } else if (c == kSeparator) {
          ++pos_;
          endField();
          state_ = State::kFieldStart;
        } else if (c == '\n') {
          ++pos_;
          return endRecord();
        } else if (c == '\r') {
          ++pos_;
          state_ = State::kQuotedQuoteCR;
        } else {
          append("\"");  // a stray quote is data; the field stays quoted
          state_ = State::kQuoted;
        }
        break;
      case State::kQuotedQuoteCR:
        if (c == '\n') {
          ++pos_;
          return endRecord();
        }
        append("\"\r");
        state_ = State::kQuoted;
        break;
    }
  }
  if (record_bytes_ > kMaxRecordBytes && state_ != State::kRecordStart) return tooLong();
  if (!finished_) return Status::kNeedInput;
  switch (state_) {
    case State::kRecordStart:
    case State::kRecordStartCR:  // a CR alone before the end: an empty line
      state_ = State::kRecordStart;
      return Status::kEnd;
    default:  // the last record has no line break; a CR right before the end is dropped
      return endRecord();
  }
}

std::string_view TrimSpace(std::string_view s) {
  // Length of the white-space character that begins `s`, or 0.
  auto leading = [](std::string_view t) -> size_t {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(t[i]); };
    if (t.empty()) return 0;
    if (b(0) == ' ' || (b(0) >= '\t' && b(0) <= '\r')) return 1;
    if (t.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (t.size() < 3) return 0;
    if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (b(0) == 0xE2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
      return 3;  // U+2000-U+200A, U+2028, U+2029, U+202F
    }
    if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
  };
  // Length of the white-space character that ends `s`, or 0. A continuation
  // byte is never a lead byte, so the last two or three bytes are matched whole.
  auto trailing = [&](std::string_view t) -> size_t {
    for (size_t n = 1; n <= 3 && n <= t.size(); ++n) {
      if (leading(t.substr(t.size() - n)) == n) return n;
    }
    return 0;
  };
  while (size_t n = leading(s)) s.remove_prefix(n);
  while (size_t n = trailing(s)) s.remove_suffix(n);
  return s;
}

ColumnIndex::ColumnIndex(std::span<const std::string> header) {
  for (size_t i = 0; i < header.size(); ++i) {
    positions_[std::string(TrimSpace(header[i]))] = i;  // a later duplicate wins
  }
}

std::optional<size_t> ColumnIndex::Find(std::initializer_list<std::string_view> names) const {
  for (const std::string_view name : names) {
    if (auto found = positions_.find(std::string(name)); found != positions_.end()) {
      return found->second;
    }
  }
  return std::nullopt;
}

std::string ColumnIndex::Value(std::span<const std::string> record, std::optional<size_t> column) {
  if (!column || *column >= record.size()) return "";
  return std::string(TrimSpace(record[*column]));
}

}  // namespace halvorin::ingest
