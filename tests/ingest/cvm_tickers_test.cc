// The trading-code import against a fake portal serving the shared yearly
// registration-form archives: the rows counted, the version and replace-on-top
// rules, the primary code, missing years, and the registry import after it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ingest/bcb.h"
#include "ingest/cvm.h"
#include "support/fake_upstream.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "support/zip_archive.h"

namespace halvorin::ingest {
namespace {

using halvorin::testing::FakeUpstream;
using halvorin::testing::LogLines;
using halvorin::testing::MakeZip;
using halvorin::testing::TempDir;

std::string testdata(const std::string& name) {
  std::ifstream in(std::string(HALVORIN_TESTDATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::string kSecuritiesHeader =
    "CNPJ_Companhia;Data_Referencia;Versao;ID_Documento;Nome_Empresarial;Valor_Mobiliario;"
    "Sigla_Classe_Acao_Preferencial;Classe_Acao_Preferencial;Codigo_Negociacao;"
    "Composicao_BDR_Unit;Mercado;Sigla_Entidade_Administradora;Entidade_Administradora;"
    "Data_Inicio_Negociacao;Data_Fim_Negociacao;Segmento;Data_Inicio_Listagem;"
    "Data_Fim_Listagem\r\n";

// One securities row (Latin-1: "A\xE7\xF5" "es" is "Ações").
std::string security(const std::string& cnpj, int version, const std::string& kind,
                     const std::string& code, const std::string& market = "Bolsa",
                     const std::string& ended = "") {
  return cnpj + ";2026-01-01;" + std::to_string(version) + ";1;CIA;" + kind + ";;;" + code + ";;" +
         market + ";;;2000-01-01;" + ended + ";;;\r\n";
}
const std::string kOrdinary =
    "A\xE7\xF5"
    "es Ordin\xE1rias";
const std::string kPreferred =
    "A\xE7\xF5"
    "es Preferenciais";

// A crafted archive for `year` with the securities entry `body` (after the header).
std::string archive(int year, const std::string& body) {
  return MakeZip({{"fca_cia_aberta_" + std::to_string(year) + ".csv", "CNPJ_Companhia\r\n"},
                  {"fca_cia_aberta_valor_mobiliario_" + std::to_string(year) + ".csv",
                   kSecuritiesHeader + body}});
}

constexpr const char* kPetrobras = "33.000.167/0001-01";  // both codes in 2026 only
constexpr const char* kItau = "60.872.504/0001-23";       // 2025 only
constexpr const char* kTaesa = "07.859.971/0001-30";      // 2025: a unit and an ended code
constexpr const char* kSanepar = "76.484.013/0001-45";    // " sapr3 " in lower case
constexpr const char* kOmega = "09.149.503/0001-06";      // 2025 filed twice
constexpr const char* kPan = "59.285.411/0001-13";        // a preferred share only

class TradingCodeImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetBaseURLs("http://127.0.0.1:1", fake_.BaseURL());
    auto opened = db::DB::New(dir_.path() + "/codes.db");
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db_ = std::move(*opened);
    // The October registry excerpt and a few listed companies beyond it.
    std::string registry = testdata("cad_cia_aberta_excerpt_2023-10.csv");
    for (const char* cnpj : {kTaesa, kSanepar, kOmega}) {
      registry += std::string(cnpj) + ";EXTRA " + cnpj + std::string(45, ';') + "\r\n";
    }
    fake_.Route(kCVMRegistryPath, 200, registry, "text/csv");
    ASSERT_TRUE(FetchCVMCompanies(*db_).ok());
  }
  void TearDown() override { SetBaseURLs("https://api.bcb.gov.br", "https://dados.cvm.gov.br"); }

  void routeYear(int year, const std::string& body, int status = 200) {
    fake_.Route(CVMTradingCodesPath(year), status, body, "application/zip");
  }
  void routeShared() {
    routeYear(2025, testdata("fca_cia_aberta_2025.zip"));
    routeYear(2026, testdata("fca_cia_aberta_2026.zip"));
  }
  db::Company company(const std::string& cnpj) {
    auto found = db_->GetCompanyByCNPJ(cnpj);
    EXPECT_TRUE(found.ok() && found->has_value()) << cnpj;
    return found.ok() && found->has_value() ? **found : db::Company{};
  }
  // "TICKER: CODE CODE ..." of the company, for compact comparisons.
  std::string codes(const std::string& cnpj) {
    const db::Company c = company(cnpj);
    std::string out = c.Ticker + ":";
    for (const auto& code : c.Tickers) out += " " + code;
    return out;
  }

  FakeUpstream fake_;
  TempDir dir_;
  std::unique_ptr<db::DB> db_;
  LogLines logs_;
};

TEST(TradingCodeKindTest, KindComesFromTheSecurity) {
  const struct {
    const char* security;
    const char* want;
  } cases[] = {
      {"A\xC3\xA7\xC3\xB5"
       "es Ordin\xC3\xA1rias",
       "ordinary"},
      {" A\xC3\xA7\xC3\xB5"
       "es Preferenciais ",
       "preferred"},
      {"Units", "unit"},
      {"Deb\xC3\xAAntures", "other"},
      {"", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::tradingCodeKind(c.security), c.want) << c.security;
}

TEST_F(TradingCodeImportTest, SharedArchivesGiveEachKnownCompanyItsCodes) {
  routeShared();
  auto result = FetchCVMTradingCodes(*db_, 2026);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(fake_.Targets().back(), CVMTradingCodesPath(2026));
  // 42 companies of the registry with 63 codes; the CNPJs missing from it are left out.
  const std::string loaded = logs_.FirstWithMessage("CVM trading codes loaded");
  EXPECT_NE(loaded.find(" companies=42 codes=63 unknown_cnpjs="), std::string::npos) << loaded;

  EXPECT_EQ(codes(kPetrobras), "PETR3: PETR3 PETR4");     // the ordinary share is the primary
  EXPECT_EQ(codes(kItau), "ITUB3: ITUB3 ITUB4");          // the base year still counts
  EXPECT_EQ(codes(kTaesa), "TAEE3: TAEE11 TAEE3 TAEE4");  // TAEE5 ended
  EXPECT_EQ(codes(kSanepar), "SAPR3: SAPR11 SAPR3 SAPR4");
  EXPECT_EQ(codes(kOmega), "OMEG3: OMEG11 OMEG3 OMEG6");  // OMEG13 is over the counter
  EXPECT_EQ(codes(kPan), "PANS6: PANS6");
  EXPECT_EQ(codes("08.773.135/0001-00"), ":");  // a registry company with no form

  for (const char* code : {"petr4", "PETR4", "Petr3"}) {
    auto found = db_->GetCompanyByTicker(code);
    ASSERT_TRUE(found.ok() && found->has_value()) << code;
    EXPECT_EQ((*found)->CNPJ, kPetrobras) << code;
  }
  for (const char* code : {"TAEE5", "AERI13", "BSAB5", ""}) {
    auto found = db_->GetCompanyByTicker(code);
    ASSERT_TRUE(found.ok()) << code;
    EXPECT_FALSE(found->has_value()) << code;
  }
  auto searched = db_->SearchCompanies("PETR3", 10);  // the index was rebuilt
  ASSERT_TRUE(searched.ok()) << searched.error().message;
  ASSERT_EQ(searched->size(), 1u);
  EXPECT_EQ((*searched)[0].CNPJ, kPetrobras);

  // A registry import afterwards keeps every ticker and code.
  ASSERT_TRUE(FetchCVMCompanies(*db_).ok());
  EXPECT_EQ(codes(kPetrobras), "PETR3: PETR3 PETR4");
  EXPECT_EQ(codes(kPan), "PANS6: PANS6");
  searched = db_->SearchCompanies("PANS6", 10);
  ASSERT_TRUE(searched.ok()) << searched.error().message;
  EXPECT_EQ(searched->size(), 1u);
}

TEST_F(TradingCodeImportTest, HighestVersionAndTheCurrentYearOnTopDecide) {
  routeYear(2025, testdata("fca_cia_aberta_2025.zip"));
  const std::string current =
      // Version 2 drops the preferred share; filed before version 1.
      security(kPetrobras, 2, kOrdinary, "PETR3") + security(kPetrobras, 1, kOrdinary, "PETR3") +
      security(kPetrobras, 1, kPreferred, "PETR4") +
      // A new code replaces the base year's; the old ones go.
      security(kItau, 1, kPreferred, " itub4 ") +
      // Nothing counted this year: the base year's codes stay.
      security(kTaesa, 1, kOrdinary, "TAEE3", "Balc\xE3o") +
      security(kTaesa, 1, kPreferred, "TAEE4", "Bolsa", "2026-01-02") +
      security(kOmega, 3, kOrdinary, "") + security(kOmega, 1, kOrdinary, "NEWX3") +
      security(kPan, 1, "Units", "PANS11") + security(kPan, 1, kPreferred, "PANS5") +
      security(kPan, 1, "Deb\xEAntures", "PANS13");
  routeYear(2026, archive(2026, current));
  auto result = FetchCVMTradingCodes(*db_, 2026);
  ASSERT_TRUE(result.ok()) << result.error().message;

  EXPECT_EQ(codes(kPetrobras), "PETR3: PETR3");
  EXPECT_EQ(codes(kItau), "ITUB4: ITUB4");
  EXPECT_EQ(codes(kTaesa), "TAEE3: TAEE11 TAEE3 TAEE4");
  EXPECT_EQ(codes(kOmega), "OMEG3: OMEG11 OMEG3 OMEG6");    // version 3 counts nothing
  EXPECT_EQ(codes(kPan), "PANS5: PANS11 PANS13 PANS5");     // preferred before unit and other
  EXPECT_EQ(codes(kSanepar), "SAPR3: SAPR11 SAPR3 SAPR4");  // not in this year's: the base

  auto gone = db_->GetCompanyByTicker("PETR4");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
}

TEST_F(TradingCodeImportTest, AMissingYearLeavesTheOtherAndBothMissingFailTheStep) {
  routeYear(2025, testdata("fca_cia_aberta_2025.zip"));
  routeYear(2026, "<html>not yet</html>", 404);
  ASSERT_TRUE(FetchCVMTradingCodes(*db_, 2026).ok());
  const std::string warning = logs_.FirstWithMessage("failed to load CVM trading codes");
  EXPECT_NE(warning.find("level=WARN"), std::string::npos) << warning;
  EXPECT_NE(warning.find(" year=2026 error=\"fetch fca 2026: unexpected status 404\""),
            std::string::npos)
      << warning;
  EXPECT_EQ(codes(kItau), "ITUB3: ITUB3 ITUB4");
  EXPECT_EQ(codes(kPetrobras), ":");  // 2026 only

  // The current year alone replaces only its own CNPJs: the base year's stay.
  routeYear(2025, "", 500);
  routeYear(2026, archive(2026, security(kPetrobras, 1, kOrdinary, "PETR3")));
  ASSERT_TRUE(FetchCVMTradingCodes(*db_, 2026).ok());
  EXPECT_EQ(codes(kPetrobras), "PETR3: PETR3");
  EXPECT_EQ(codes(kItau), "ITUB3: ITUB3 ITUB4");

  // An entry missing or without the columns the rule needs is a year that cannot be read.
  routeYear(2025, MakeZip({{"other.csv", "x\r\n"}}));
  routeYear(2026, MakeZip({{"fca_cia_aberta_valor_mobiliario_2026.csv", "CNPJ_Companhia;X\r\n"}}));
  auto failed = FetchCVMTradingCodes(*db_, 2026);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message,
            "trading codes: neither the 2025 nor the 2026 archive could be read");
  const auto warnings = logs_.WithMessage("failed to load CVM trading codes");
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_NE(warnings[2].find("error=\"entry fca_cia_aberta_valor_mobiliario_2025.csv not in "
                             "the archive\""),
            std::string::npos)
      << warnings[2];
  EXPECT_NE(warnings[3].find("error=\"entry fca_cia_aberta_valor_mobiliario_2026.csv: header "
                             "lacks"),
            std::string::npos)
      << warnings[3];
  EXPECT_EQ(codes(kItau), "ITUB3: ITUB3 ITUB4");  // nothing changed
  EXPECT_EQ(logs_.WithMessage("CVM trading codes loaded").size(), 2u);
}

TEST_F(TradingCodeImportTest, SyncImportsCodesAfterTheRegistryAndGoesOnWhenTheyFail) {
  const int year = static_cast<int>(detail::localToday().year());
  routeYear(year - 1, archive(year - 1, security(kItau, 1, kPreferred, "ITUB4") +
                                            security(kItau, 1, kOrdinary, "ITUB3")));
  auto result = FetchAllCVM(*db_);
  ASSERT_TRUE(result.ok()) << result.error().message;
  const auto targets = fake_.Targets();
  ASSERT_GE(targets.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(targets.end() - 5, targets.end()),
            (std::vector<std::string>{kCVMRegistryPath, CVMTradingCodesPath(year - 1),
                                      CVMTradingCodesPath(year), CVMFilingsPath(year),
                                      CVMFilingsPath(year - 1)}));
  EXPECT_EQ(codes(kItau), "ITUB3: ITUB3 ITUB4");

  routeYear(year - 1, "", 404);
  ASSERT_TRUE(FetchAllCVM(*db_).ok());  // the step fails, the sync goes on
  const std::string failed = logs_.FirstWithMessage("failed to import CVM trading codes");
  EXPECT_NE(failed.find("level=WARN"), std::string::npos) << failed;
  EXPECT_EQ(logs_.WithMessage("CVM sync complete").size(), 2u);
  EXPECT_EQ(fake_.Targets().back(), CVMFilingsPath(year - 1));
  EXPECT_EQ(codes(kItau), "ITUB3: ITUB3 ITUB4");
}

}  // namespace
}  // namespace halvorin::ingest
