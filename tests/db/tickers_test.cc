// Trading codes in the store: the primary-code rule, a complete and a partial
// import, conflicts, what a later registry upsert keeps, and the records and
// kept pages that carry the codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/store.h"
#include "db_fixture.h"

namespace halvorin::db {
namespace {

using testing::StoreTest;

// A rank by kind is applied first and the code text breaks ties, so the order of the input does
// not matter. ITUB4 and ITUB3 are both preferred with no ordinary code, so ITUB3 wins; the unit
// ITUB11 loses although it sorts before both as text. An empty list gives an empty code.
TEST(PrimaryTradingCodeTest, OrdinaryThenPreferredThenUnitThenAnyInCodeOrder) {
  const struct {
    std::vector<TradingCode> codes;
    const char* want;
  } cases[] = {
      {{{"PETR4", "preferred"}, {"PETR3", "ordinary"}}, "PETR3"},
      {{{"TAEE11", "unit"}, {"TAEE4", "preferred"}, {"TAEE3", "ordinary"}}, "TAEE3"},
      {{{"ITUB4", "preferred"}, {"ITUB3", "preferred"}, {"ITUB11", "unit"}}, "ITUB3"},
      {{{"XYZW12", "unit"}, {"XYZW11", "unit"}, {"XYZW13", "other"}}, "XYZW11"},
      {{{"BBB13", "other"}, {"AAA13", "other"}}, "AAA13"},
      {{{"ODD3", "odd kind"}, {"NEXT3", "other"}}, "NEXT3"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::string names;
    // The joined codes only label a failure, since the table rows carry no name.
    for (const auto& code : c.codes) names += code.Code + "/" + code.Kind + " ";
    EXPECT_EQ(PrimaryTradingCode(c.codes), c.want) << names;
  }
}

TEST(NormalizeTest, CNPJDigitsArePunctuatedAndCodesUpperCased) {
  // Fourteen digits are split 2, 3, 3, 4 and 2: 33, 000, 167, 0001, 01.
  EXPECT_EQ(NormalizeCNPJ("33000167000101"), "33.000.167/0001-01");
  // Input that is not exactly fourteen digits comes back as it was: already punctuated, thirteen
  // digits, fifteen digits, a letter l among the digits, and empty.
  for (const char* same :
       {"33.000.167/0001-01", "3300016700010", "330001670001011", "33000167000l01", ""}) {
    EXPECT_EQ(NormalizeCNPJ(same), same);
  }
  EXPECT_EQ(NormalizeTradingCode("petr4"), "PETR4");
  EXPECT_EQ(NormalizeTradingCode("Taee11"), "TAEE11");
  // The two escaped bytes are one accented letter in UTF-8 and must pass through whole. The x also
  // ends the hex escape; a letter from a to f in its place would be read as part of it.
  EXPECT_EQ(NormalizeTradingCode("\xC3\xA9x"), "\xC3\xA9X");  // only ASCII letters change
}

// Each test starts with three companies that have no ticker and no codes, so whatever listed()
// shows after a name came from the test itself.
class TradingCodeStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base runs first because the loop below already writes through db_, which this class does
    // not create.
    StoreTest::SetUp();
    for (const auto& [cnpj, name] :
         {std::pair{"11.111.111/0001-11", "ALPHA"}, std::pair{"22.222.222/0001-22", "BETA"},
          std::pair{"33.333.333/0001-33", "GAMMA"}}) {
      Company c;
      c.CNPJ = cnpj;
      c.Name = name;
      c.Status = "ATIVO";
      ASSERT_TRUE(db_->UpsertCompany(c).ok());
    }
  }
  // A helper that returns a value cannot use ASSERT, so a failed import is recorded and a default
  // result handed back instead of reading an absent one.
  TradingCodeCounts store(const std::vector<CompanyCodes>& codes, bool complete) {
    auto stored = db_->StoreTradingCodes(codes, complete);
    EXPECT_TRUE(stored.ok()) << stored.error().message;
    return stored.ok() ? *stored : TradingCodeCounts{};
  }
  // "TICKER: CODE ..." of each company by name, from the list.
  std::vector<std::string> listed() {
    // A limit of -1 asks for every row.
    auto page = db_->ListCompanies(-1, 0, "", "");
    EXPECT_TRUE(page.ok());
    std::vector<std::string> out;
    if (!page.ok()) return out;
    for (const auto& c : page->Rows) {
      // A company without a ticker or codes still gets its space and colon, as in "GAMMA :".
      std::string line = c.Name + " " + c.Ticker + ":";
      for (const auto& code : c.Tickers) line += " " + code;
      out.push_back(line);
    }
    return out;
  }
};

TEST_F(TradingCodeStoreTest, CompleteImportReplacesEveryCompanysCodes) {
  // ALPH4, ALPH3 and BETA11 make the three stored codes. The second ALPH3 counts as a conflict,
  // and the code of the unknown CNPJ counts only under UnknownCNPJs.
  auto counts = store({{"11.111.111/0001-11", {{"ALPH4", "preferred"}, {"ALPH3", "ordinary"}}},
                       {"22.222.222/0001-22", {{"BETA11", "unit"}, {"ALPH3", "ordinary"}}},
                       {"99.999.999/0001-99", {{"NONE3", "ordinary"}}}},
                      true);
  EXPECT_EQ(counts.Companies, 2);
  EXPECT_EQ(counts.Codes, 3);
  EXPECT_EQ(counts.UnknownCNPJs, 1);
  EXPECT_EQ(counts.Conflicts, 1);  // ALPH3 stays with the first company
  // The list page read now is kept; the next import must not serve it again.
  EXPECT_EQ(listed(), (std::vector<std::string>{"ALPHA ALPH3: ALPH3 ALPH4", "BETA BETA11: BETA11",
                                                "GAMMA :"}));

  // A ticker set by hand is not the import's to clear; one it set is.
  ASSERT_TRUE(db_->Exec("UPDATE companies SET ticker = 'HAND3' WHERE name = 'GAMMA'").ok());
  // Only BETA is named, but the import is complete, so ALPHA loses its codes and the ticker
  // derived from them.
  store({{"22.222.222/0001-22", {{"BETA3", "ordinary"}}}}, true);
  EXPECT_EQ(listed(), (std::vector<std::string>{"ALPHA :", "BETA BETA3: BETA3", "GAMMA HAND3:"}));

  // A registry upsert (no ticker) keeps the stored one and the codes.
  Company beta;
  // The same CNPJ makes this an update of the stored row, and the name is the only value that
  // differs.
  beta.CNPJ = "22.222.222/0001-22";
  beta.Name = "BETA RENAMED";
  beta.Status = "ATIVO";
  ASSERT_TRUE(db_->UpsertCompany(beta).ok());
  // The lookup is given lower case and must still find BETA3.
  auto found = db_->GetCompanyByTicker("beta3");
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->Name, "BETA RENAMED");
  EXPECT_EQ((*found)->Ticker, "BETA3");
  EXPECT_EQ((*found)->Tickers, (std::vector<std::string>{"BETA3"}));
  // Codes are attached on each way of reading one company: by ticker, by CNPJ and by id.
  auto by_cnpj = db_->GetCompanyByCNPJ("22.222.222/0001-22");
  ASSERT_TRUE(by_cnpj.ok() && by_cnpj->has_value());
  EXPECT_EQ((*by_cnpj)->Tickers, (std::vector<std::string>{"BETA3"}));
  auto by_id = db_->GetCompany((*by_cnpj)->ID);
  ASSERT_TRUE(by_id.ok() && by_id->has_value());
  EXPECT_EQ((*by_id)->Tickers, (std::vector<std::string>{"BETA3"}));
}

TEST_F(TradingCodeStoreTest, PartialImportReplacesOnlyTheCompaniesItNames) {
  store({{"11.111.111/0001-11", {{"ALPH3", "ordinary"}}},
         {"22.222.222/0001-22", {{"BETA3", "ordinary"}, {"BETA4", "preferred"}}}},
        true);
  // BETA gives up BETA3 and cannot take ALPH3, because ALPHA is not named and keeps its code. Its
  // ticker therefore falls back to the preferred BETA4. GAMMA is named with an empty list, which
  // is valid.
  auto counts = store({{"22.222.222/0001-22", {{"BETA4", "preferred"}, {"ALPH3", "ordinary"}}},
                       {"33.333.333/0001-33", {}}},
                      false);
  EXPECT_EQ(counts.Conflicts, 1);  // ALPH3 is still the first company's
  EXPECT_EQ(listed(),
            (std::vector<std::string>{"ALPHA ALPH3: ALPH3", "BETA BETA4: BETA4", "GAMMA :"}));
  // A code nobody holds is a successful read with no value, not an error.
  auto gone = db_->GetCompanyByTicker("BETA3");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
}

TEST_F(TradingCodeStoreTest, ManyCompaniesGetTheirCodesFromOneRead) {
  std::vector<CompanyCodes> codes;
  for (int i = 0; i < 100; ++i) {
    Company c;
    c.CNPJ = "CNPJ" + std::to_string(1000 + i);
    c.Name = "N" + std::to_string(1000 + i);
    c.Status = "ATIVO";
    ASSERT_TRUE(db_->UpsertCompany(c).ok());
    codes.push_back({c.CNPJ,
                     {{"C" + std::to_string(1000 + i) + "3", "ordinary"},
                      {"C" + std::to_string(1000 + i) + "4", "preferred"}}});
  }
  store(codes, true);
  auto page = db_->ListCompanies(-1, 0, "", "");  // more companies than keyed reads
  ASSERT_TRUE(page.ok());
  // The 100 companies added here and the three from SetUp.
  ASSERT_EQ(page->Rows.size(), 103u);
  for (const auto& c : page->Rows) {
    if (c.Name.starts_with("N")) {
      // The number ties a company to its own codes: N1000 must have C10003 and C10004, so codes
      // handed to the wrong row would show.
      const std::string n = c.Name.substr(1);
      EXPECT_EQ(c.Tickers, (std::vector<std::string>{"C" + n + "3", "C" + n + "4"})) << c.Name;
      EXPECT_EQ(c.Ticker, "C" + n + "3");
    } else {
      EXPECT_TRUE(c.Tickers.empty()) << c.Name;
    }
  }
}

}  // namespace
}  // namespace halvorin::db
