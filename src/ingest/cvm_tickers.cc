// The trading-code import: the securities entry of the yearly registration-form
// archives (the previous year as the base, the current year on top), read
// through the zip reader into the store's trading-code table.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/parse.h"
#include "ingest/bcb.h"
#include "ingest/cancel.h"
#include "ingest/csv.h"
#include "ingest/cvm.h"
#include "ingest/zip.h"
#include "log/log.h"

namespace halvorin::ingest {
namespace {

// Longest code kept: the exchange's codes are four letters and one or two
// digits; anything longer, or with other characters, is not a trading code.
constexpr size_t kMaxCodeLength = 12;

// One year's counted rows of one CNPJ: those of its highest version.
struct FiledCodes {
  int64_t version = -1;
  std::vector<db::TradingCode> codes;
};
using YearCodes = std::map<std::string, FiledCodes>;  // by CNPJ

std::string securitiesEntry(int year) {
  return "fca_cia_aberta_valor_mobiliario_" + std::to_string(year) + ".csv";
}

bool isTradingCode(std::string_view code) {
  if (code.empty() || code.size() > kMaxCodeLength) return false;
  for (char ch : code) {
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) return false;
  }
  return true;
}

// The counted rows of one year's securities entry. Errors: the entry missing,
// its header lacking a column the rule needs, and ReadCSVEntry's (wrapped
// with the entry's name unless cancelled).
Result<YearCodes> readYear(const ZipArchive& archive, int year) {
  const std::string wanted = securitiesEntry(year);
  std::optional<size_t> index;
  for (size_t i = 0; i < archive.Size() && !index; ++i) {
    const std::string name = archive.Name(i);
    if (name == wanted || name.ends_with("/" + wanted)) index = i;
  }
  if (!index) return Error{"entry " + wanted + " not in the archive"};

  YearCodes out;
  std::optional<size_t> cnpj, version, security, code, market, ended;
  auto read = ReadCSVEntry(archive, *index, [&](std::span<const std::string> fields, bool header) {
    if (header) {
      const ColumnIndex columns(fields);
      cnpj = columns.Find({"CNPJ_Companhia", "CNPJ_CIA"});
      version = columns.Find({"Versao", "VERSAO"});
      security = columns.Find({"Valor_Mobiliario"});
      code = columns.Find({"Codigo_Negociacao"});
      market = columns.Find({"Mercado"});
      ended = columns.Find({"Data_Fim_Negociacao"});
      if (!cnpj || !code || !market || !ended) {
        return Result<>(
            Error{"header lacks CNPJ_Companhia, Codigo_Negociacao, Mercado or "
                  "Data_Fim_Negociacao"});
      }
      return Ok();
    }
    const std::string company = ColumnIndex::Value(fields, cnpj);
    if (company.empty()) return Ok();
    FiledCodes& filed = out[company];
    const int64_t v = ParseSignedInt(ColumnIndex::Value(fields, version)).value_or(0);
    if (v < filed.version) return Ok();  // an older version of the form
    if (v > filed.version) {
      filed.version = v;
      filed.codes.clear();
    }
    if (ColumnIndex::Value(fields, market) != "Bolsa") return Ok();
    if (!ColumnIndex::Value(fields, ended).empty()) return Ok();
    std::string normalized = db::NormalizeTradingCode(ColumnIndex::Value(fields, code));
    if (!isTradingCode(normalized)) return Ok();
    for (const auto& kept : filed.codes) {
      if (kept.Code == normalized) return Ok();
    }
    filed.codes.push_back(
        {std::move(normalized), detail::tradingCodeKind(ColumnIndex::Value(fields, security))});
    return Ok();
  });
  if (!read.ok()) {
    if (IngestCancelled()) return read.error();
    return Wrap("entry " + archive.Name(*index), read.error());
  }
  return out;
}

// One year's counted rows, or the reason it cannot count (logged at Warn).
std::optional<YearCodes> readArchiveYear(int year, const ArchiveOfYear& archive_of) {
  auto bytes = archive_of(year);
  Result<YearCodes> codes = Error{};
  if (!bytes.ok()) {
    codes = bytes.error();
  } else if (auto archive = ZipArchive::Open(*bytes); !archive.ok()) {
    codes = archive.error();
  } else {
    codes = readYear(*archive, year);
  }
  if (!codes.ok()) {
    if (!IngestCancelled()) {
      log::Warn("failed to load CVM trading codes", {{"year", year}, {"error", codes.error()}});
    }
    return std::nullopt;
  }
  return std::move(*codes);
}

}  // namespace

std::string CVMTradingCodesPath(int year) {
  return "/dados/CIA_ABERTA/DOC/FCA/DADOS/fca_cia_aberta_" + std::to_string(year) + ".zip";
}

namespace detail {

std::string tradingCodeKind(std::string_view security) {
  const std::string_view text = TrimSpace(security);
  if (text.starts_with("A\xC3\xA7\xC3\xB5"
                       "es Ordin\xC3\xA1rias"))
    return "ordinary";
  if (text.starts_with("A\xC3\xA7\xC3\xB5"
                       "es Preferenciais"))
    return "preferred";
  if (text.starts_with("Unit")) return "unit";
  return "other";
}

std::vector<db::CompanyCodes> mergeTradingCodes(
    const std::map<std::string, std::vector<db::TradingCode>>& previous,
    const std::map<std::string, std::vector<db::TradingCode>>& current) {
  std::map<std::string, const std::vector<db::TradingCode>*> chosen;
  for (const auto& [cnpj, codes] : previous) {
    if (!codes.empty()) chosen[cnpj] = &codes;
  }
  for (const auto& [cnpj, codes] : current) {
    if (!codes.empty()) chosen[cnpj] = &codes;  // the current year's form replaces the base
  }
  std::vector<db::CompanyCodes> out;
  out.reserve(chosen.size());
  for (const auto& [cnpj, codes] : chosen) out.push_back({cnpj, *codes});
  return out;
}

}  // namespace detail

Result<> FetchCVMTradingCodes(db::DB& database, int year) {
  log::Info("fetching CVM trading codes", {{"year", year}});
  return ImportCVMTradingCodes(database, year, [](int archive_year) {
    return FetchArchive(CVMBaseURL() + CVMTradingCodesPath(archive_year),
                        "fetch fca " + std::to_string(archive_year));
  });
}

Result<> ImportCVMTradingCodes(db::DB& database, int year, const ArchiveOfYear& archive_of) {
  std::map<std::string, std::vector<db::TradingCode>> by_year[2];
  bool read[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    if (IngestCancelled()) return CancelledError();
    auto codes = readArchiveYear(year - 1 + i, archive_of);
    if (!codes) continue;
    read[i] = true;
    for (auto& [cnpj, filed] : *codes) by_year[i][cnpj] = std::move(filed.codes);
  }
  if (IngestCancelled()) return CancelledError();
  if (!read[0] && !read[1]) {
    return Error{"trading codes: neither the " + std::to_string(year - 1) + " nor the " +
                 std::to_string(year) + " archive could be read"};
  }
  const auto merged = detail::mergeTradingCodes(by_year[0], by_year[1]);
  // With one year missing the import covers only the CNPJs of the other: the
  // rest keep the codes stored.
  auto stored = database.StoreTradingCodes(merged, read[0] && read[1]);
  if (!stored.ok()) return Wrap("store trading codes", stored.error());
  (void)database.RebuildCompaniesFTS();  // the primary codes are searchable
  log::Info("CVM trading codes loaded", {{"companies", stored->Companies},
                                         {"codes", stored->Codes},
                                         {"unknown_cnpjs", stored->UnknownCNPJs},
                                         {"conflicts", stored->Conflicts}});
  return Ok();
}

}  // namespace halvorin::ingest
