// The regulator's imports against a fake portal: the registry, yearly IPE
// archives in both header forms, their skip and error rules, and the CVM sync.
#include "ingest/cvm.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "ingest/bcb.h"
#include "ingest/csv.h"
#include "ingest/zip.h"
#include "log/log.h"
#include "support/fake_upstream.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "support/zip_archive.h"

namespace halvorin::ingest {
namespace {

using halvorin::testing::FakeReply;
using halvorin::testing::FakeRequest;
using halvorin::testing::FakeUpstream;
using halvorin::testing::LogLines;
using halvorin::testing::MakeZip;
using halvorin::testing::TempDir;

// Binary mode keeps CR LF, Latin-1 bytes and zip data as they are on disk. A file that can't be
// opened fails the test but still returns an empty string, so the caller runs on.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string testdata(const std::string& name) {
  return readFile(std::string(HALVORIN_TESTDATA) + "/" + name);
}

// The numbers expected below (255 and 254 rows, 240 companies, 17 linked filings) are properties
// of these excerpts. Replacing one means counting again.
const std::string kOctober = "cad_cia_aberta_excerpt_2023-10.csv";
const std::string kMay = "cad_cia_aberta_excerpt_2023-05.csv";

// The header the Parts name for IPE files, and one row in it.
const std::string kPartHeader =
    "CNPJ_CIA;DENOM_CIA;CD_CVM;DT_REFER;CATEG_DOC;TP_DOC;ESPECIE;ASSUNTO;DT_ENTREGA;"
    "TP_APRESENT;NUM_PROTOCOLO;VERSAO;LINK_DOC;NUM_SEQ\r\n";

// Gives the 14 fields in the order of kPartHeader; adding a column to one without the other would
// get each row rejected. `subject` goes in as it stands, so a caller whose text holds ";" or
// quotes must pass it already quoted. The "Esp\xE9" literal is split because the c of "cie" would
// otherwise be read as part of the hex escape.
std::string partRow(const std::string& cnpj, const std::string& delivery,
                    const std::string& protocol, const std::string& num_seq,
                    const std::string& subject = "Fato Relevante") {
  return cnpj +
         ";CIA;1;2024-12-31;Fato Relevante;Tipo;Esp\xE9"
         "cie;" +
         subject + ";" + delivery + ";AP;" + protocol + ";2;https://x/" + protocol + ";" + num_seq +
         "\r\n";
}

// Gives each test its own fake portal, database file and log capture. A test first routes the
// replies, then calls an importer on db_, and then checks the stored rows, the log lines and the
// requests that the portal received.
class CVMImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first base belongs to the central bank, which these tests don't use. It points at a
    // local port so that a stray request can't leave the machine.
    SetBaseURLs("http://127.0.0.1:1", fake_.BaseURL());
    auto opened = db::DB::New(dir_.path() + "/cvm.db");
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db_ = std::move(*opened);
  }
  // The base URLs outlive the fixture, so they are put back for whatever test runs next. Tests
  // that change them halfway rely on this too.
  void TearDown() override { SetBaseURLs("https://api.bcb.gov.br", "https://dados.cvm.gov.br"); }

  // Calling this again replaces the reply for the same path, which is how a test imports a second
  // registry.
  void routeRegistry(const std::string& body, int status = 200) {
    fake_.Route(kCVMRegistryPath, status, body, "text/csv");
  }
  void routeYear(int year, const std::string& archive) {
    fake_.Route(CVMFilingsPath(year), 200, archive, "application/zip");
  }

  // A limit of -1 returns all rows, so the size of the result can be compared with the number of
  // stored companies. On a query error the test is marked as failed and an empty list comes back.
  std::vector<db::Company> companies() {
    auto page = db_->ListCompanies(-1, 0, "", "");
    EXPECT_TRUE(page.ok()) << page.error().message;
    return page.ok() ? page->Rows : std::vector<db::Company>{};
  }
  // Both a query error and an unknown CNPJ give nullopt, but only the error fails the test here.
  // Callers that expect the company still have to check has_value before they use it.
  std::optional<db::Company> company(const std::string& cnpj) {
    auto found = db_->GetCompanyByCNPJ(cnpj);
    EXPECT_TRUE(found.ok()) << found.error().message;
    return found.ok() ? *found : std::nullopt;
  }
  std::vector<db::Filing> filings() {
    auto page = db_->ListFilings(-1, 0, "", "", "");
    EXPECT_TRUE(page.ok()) << page.error().message;
    return page.ok() ? page->Rows : std::vector<db::Filing>{};
  }
  // Each call reads the whole list again, so the result shows the database as it is at that
  // moment. The match is returned by copy because the list ends with the call.
  std::optional<db::Filing> filing(const std::string& external_id) {
    for (auto& f : filings()) {
      if (f.ExternalID == external_id) return f;
    }
    return std::nullopt;
  }

  // Members are destroyed in reverse order, so db_ goes before dir_, which holds its file. logs_
  // is constructed before SetUp and the test body run, so it is in place for every import.
  FakeUpstream fake_;
  TempDir dir_;
  std::unique_ptr<db::DB> db_;
  LogLines logs_;
};

// NUM_SEQ is used alone when there is one. Otherwise the three parts are joined by "-", and an
// empty part keeps its separators, so three empty parts give "--". The CNPJ and the date contain
// "-" themselves, so a composite id can't be split back into its parts.
TEST(FilingExternalIDTest, NumSeqOrTheCompositeOfCNPJDeliveryAndProtocol) {
  const struct {
    const char* num_seq;
    const char* cnpj;
    const char* delivery;
    const char* protocol;
    const char* want;
  } cases[] = {
      {"123456", "00.000.000/0001-91", "2024-01-15", "007", "123456"},
      {"", "00.000.000/0001-91", "2024-01-15", "007", "00.000.000/0001-91-2024-01-15-007"},
      {"", "", "2024-01-15", "", "-2024-01-15-"},
      {"", "", "", "", "--"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::filingExternalID(c.num_seq, c.cnpj, c.delivery, c.protocol), c.want)
        << c.num_seq << "/" << c.cnpj << "/" << c.delivery << "/" << c.protocol;
  }
}

TEST_F(CVMImportTest, RegistryExcerptIsStreamedDecodedAndIndexed) {
  routeRegistry(testdata(kOctober));
  auto result = FetchCVMCompanies(*db_);
  ASSERT_TRUE(result.ok()) << result.error().message;

  EXPECT_NE(logs_.FirstWithMessage("fetching CVM company registry"), "");
  // 255 rows, 240 CNPJs: every successful upsert counts, repeated CNPJs too.
  EXPECT_NE(logs_.FirstWithMessage("CVM companies loaded", " count=255"), "")
      << logs_.FirstWithMessage("CVM companies loaded");
  EXPECT_EQ(companies().size(), 240u);
  auto ecobank = company("08.773.135/0001-00");
  ASSERT_TRUE(ecobank.has_value());
  EXPECT_EQ(ecobank->Name, "2W ECOBANK S.A.");
  EXPECT_EQ(ecobank->CVMCode, "25224");
  EXPECT_EQ(ecobank->Status, "ATIVO");
  EXPECT_EQ(ecobank->Sector, "Energia El\xC3\xA9trica");  // Latin-1 0xE9 as UTF-8
  EXPECT_EQ(ecobank->Ticker, "");

  auto found = db_->SearchCompanies("ECOBANK", 10);  // the index was rebuilt
  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].CNPJ, "08.773.135/0001-00");
  // The whole import takes a single request.
  EXPECT_EQ(fake_.Targets(), (std::vector<std::string>{kCVMRegistryPath}));
}

// Rows are matched by CNPJ, and a repeated import must keep ID and CreatedAt, since filings refer
// to a company by its ID. May is the older snapshot but is imported second, and its status
// replaces October's: the order of import decides, not the date of the data.
TEST_F(CVMImportTest, ReimportOfTheOtherSnapshotUpdatesRowsInPlace) {
  routeRegistry(testdata(kOctober));
  ASSERT_TRUE(FetchCVMCompanies(*db_).ok());
  auto before = company("38.543.489/0001-10");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->Status, "CANCELADA");
  auto renamed_before = company("42.771.949/0001-35");
  ASSERT_TRUE(renamed_before.has_value());

  routeRegistry(testdata(kMay));
  ASSERT_TRUE(FetchCVMCompanies(*db_).ok());
  EXPECT_NE(logs_.FirstWithMessage("CVM companies loaded", " count=254"), "");
  EXPECT_EQ(companies().size(), 240u);  // one October company is not in May: it stays

  auto after = company("38.543.489/0001-10");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->ID, before->ID);
  EXPECT_EQ(after->CreatedAt, before->CreatedAt);
  EXPECT_EQ(after->Status, "ATIVO");
  auto renamed = company("42.771.949/0001-35");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->ID, renamed_before->ID);
  EXPECT_EQ(renamed->Name, "CENTRO DE IMAGEM DIAGN\xC3\x93STICOS S.A.");
  EXPECT_TRUE(company("02.031.413/0001-69").has_value());
}

TEST_F(CVMImportTest, RegistryRowsAreTrimmedSkippedAndDecodedByTheRules) {
  // The header has six columns. "Short row" has five fields and the Gamma row seven, and each is
  // skipped whole instead of being padded or cut. The blank line between them and Delta is no
  // record at all, so it neither counts nor stops the import.
  const std::string registry =
      " CNPJ_CIA\xA0;\tDENOM_SOCIAL ;CD_CVM;SIT;SETOR_ATIV;OTHER\r\n"
      "11.111.111/0001-11;\"Alpha; Beta \"\"SA\"\"\";001;ATIVO;Bancos;x\r\n"
      "22.222.222/0001-22;Short row;002;ATIVO;Bancos\r\n"  // skipped
      "33.333.333/0001-33;\xA0 Gamma \x80\xE7 \t;003;\xA0"
      "CANCELADA ;;x;extra\r\n"  // skipped
      "\r\n"
      "44.444.444/0001-44;Delta \x80\xE7\xA0;\xA0"
      "004 ;\tCANCELADA\xA0;;x\r\n"
      "55.555.555/0001-55;;005;ATIVO;Bancos;x\r\n"                // no name
      " \xA0;Nobody;006;ATIVO;Bancos;x\r\n"                       // no CNPJ
      "11.111.111/0001-11;Alpha Renamed;001;CANCELADA;;x\n"       // later row wins
      "66.666.666/0001-66;\"Multi\r\nLine\";007;ATIVO;Bancos;x";  // no final break
  routeRegistry(registry);
  auto result = FetchCVMCompanies(*db_);
  ASSERT_TRUE(result.ok()) << result.error().message;
  // The four upserts are Alpha, Delta, Alpha Renamed and Multi. Alpha Renamed updates the company
  // that Alpha created, which leaves three companies.
  EXPECT_NE(logs_.FirstWithMessage("CVM companies loaded", " count=4"), "")
      << logs_.FirstWithMessage("CVM companies loaded");
  EXPECT_EQ(companies().size(), 3u);

  auto alpha = company("11.111.111/0001-11");
  ASSERT_TRUE(alpha.has_value());
  EXPECT_EQ(alpha->Name, "Alpha Renamed");
  EXPECT_EQ(alpha->Status, "CANCELADA");
  EXPECT_EQ(alpha->Sector, "");
  auto delta = company("44.444.444/0001-44");
  ASSERT_TRUE(delta.has_value());
  EXPECT_EQ(delta->Name, "Delta \xC2\x80\xC3\xA7");  // 0x80 is U+0080; 0xA0 trimmed
  EXPECT_EQ(delta->CVMCode, "004");
  EXPECT_EQ(delta->Status, "CANCELADA");
  auto multi = company("66.666.666/0001-66");
  ASSERT_TRUE(multi.has_value());
  EXPECT_EQ(multi->Name, "Multi\nLine");
  EXPECT_FALSE(company("22.222.222/0001-22").has_value());
  EXPECT_FALSE(company("33.333.333/0001-33").has_value());

  // A quoted name holding ";" was one field.
  routeRegistry(" CNPJ_CIA;DENOM_SOCIAL\n77.777.777/0001-77;\"Alpha; Beta \"\"SA\"\"\"\n");
  // Alpha's quoted name in the first registry was overwritten by a later row, so the quoting is
  // checked here on a CNPJ of its own.
  ASSERT_TRUE(FetchCVMCompanies(*db_).ok());
  auto quoted = company("77.777.777/0001-77");
  ASSERT_TRUE(quoted.has_value());
  EXPECT_EQ(quoted->Name, "Alpha; Beta \"SA\"");
  // Absent optional columns leave their fields empty and don't cause the row to be skipped.
  EXPECT_EQ(quoted->CVMCode, "");  // the header lacks CD_CVM, SIT, SETOR_ATIV
  EXPECT_EQ(quoted->Status, "");
}

TEST_F(CVMImportTest, RegistryWithoutRequiredColumnsStoresNothingAndSucceeds) {
  // The first header lacks CNPJ_CIA, the second DENOM_SOCIAL. Either one makes every row unusable,
  // yet the import reports success with a count of 0, so a caller sees a renamed column only
  // through that count.
  for (const std::string header : {"CNPJ;DENOM_SOCIAL;SIT", "CNPJ_CIA;NOME;SIT"}) {
    routeRegistry(header + "\r\n11.111.111/0001-11;Alpha;ATIVO\r\n");
    auto result = FetchCVMCompanies(*db_);
    ASSERT_TRUE(result.ok()) << header << ": " << result.error().message;
  }
  EXPECT_EQ(logs_.WithMessage("CVM companies loaded", " count=0").size(), 2u);
  EXPECT_TRUE(companies().empty());
}

TEST_F(CVMImportTest, RegistryFailuresStoreNothing) {
  const std::string registry = testdata(kOctober);
  // The upstream is started just to obtain a port number and is gone at the end of the inner
  // block, so nothing should be listening there when the "no route" case connects.
  int closed_port;
  {
    FakeUpstream gone;
    closed_port = gone.Port();
  }
  // Any status but 200 used here fails before the body counts: the 404 case carries a full
  // registry and still stores nothing. A 200 without a header record is an error too, unlike a
  // header that merely lacks columns.
  const struct {
    const char* name;
    int status;
    std::string body;
    std::string base;
    std::string want;  // the whole error, or its start when it ends in "..."
  } cases[] = {
      {"error page", 503, "<html>down</html>", "", "fetch cvm companies: unexpected status 503"},
      {"registry body on 404", 404, registry, "", "fetch cvm companies: unexpected status 404"},
      {"empty 500", 500, "", "", "fetch cvm companies: unexpected status 500"},
      {"redirect left unfollowed", 302, "", "", "fetch cvm companies: unexpected status 302"},
      {"empty body", 200, "", "", "read header: end of input"},
      {"only empty lines", 200, "\r\n\r\n", "", "read header: end of input"},
      {"no route", 200, "", "http://127.0.0.1:" + std::to_string(closed_port),
       "fetch cvm companies: ..."},
  };
  for (const auto& c : cases) {
    // An empty `base` stands for the fake portal. It is set on every pass, so a case that points
    // elsewhere doesn't affect the next one.
    SetBaseURLs("http://127.0.0.1:1", c.base.empty() ? fake_.BaseURL() : c.base);
    routeRegistry(c.body, c.status);
    auto result = FetchCVMCompanies(*db_);
    ASSERT_FALSE(result.ok()) << c.name;
    const std::string& message = result.error().message;
    if (c.want.ends_with("...")) {
      // rfind with position 0 can match only at the start, which makes this a prefix test. The
      // size check below then asks for a cause after the prefix: `want` is 24 characters with its
      // dots and the prefix 21, so at least four more must follow.
      EXPECT_EQ(message.rfind(c.want.substr(0, c.want.size() - 3), 0), 0u)
          << c.name << ": " << message;
      EXPECT_GT(message.size(), c.want.size()) << c.name << ": " << message;
    } else {
      EXPECT_EQ(message, c.want) << c.name;
    }
  }
  EXPECT_TRUE(companies().empty());
  // An empty string means that no such line was logged. The "loaded" line is written on success
  // only, and none of these cases may produce it.
  EXPECT_EQ(logs_.FirstWithMessage("CVM companies loaded"), "");
}

TEST_F(CVMImportTest, RegistryBrokenOffMidBodyKeepsTheRowsReadAndFails) {
  const std::string registry = testdata(kOctober);
  // The handler refers to the local `registry`, so no request may reach it after the test body
  // ends. The reply breaks off after half of the bytes.
  fake_.Handle(kCVMRegistryPath, [&](const FakeRequest&) {
    FakeReply reply;
    reply.body = registry;
    reply.content_type = "text/csv";
    reply.stall = true;
    reply.cut = true;
    reply.stall_after_bytes = registry.size() / 2;
    return reply;
  });
  auto result = FetchCVMCompanies(*db_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message.rfind("fetch cvm companies: ", 0), 0u) << result.error().message;
  EXPECT_EQ(logs_.FirstWithMessage("CVM companies loaded"), "");
  const auto stored = companies();
  // The cut falls at a byte count, not at the end of a row, so the test sets bounds instead of an
  // exact number. The upper one shows that the import really stopped early.
  EXPECT_GT(stored.size(), 50u);
  EXPECT_LT(stored.size(), 240u);
  auto found = db_->SearchCompanies("ECOBANK", 10);  // the first row, indexed
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(found->size(), 1u);
}

TEST_F(CVMImportTest, PortalArchiveIsImportedAndLinkedToKnownCompanies) {
  // The registry has to come first: a filing gets its company when it is stored, by looking up the
  // CNPJ among the companies known by then.
  routeRegistry(testdata(kOctober));
  ASSERT_TRUE(FetchCVMCompanies(*db_).ok());
  routeYear(2025, testdata("ipe_cia_aberta_small.zip"));
  auto result = FetchCVMFilings(*db_, 2025);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_NE(logs_.FirstWithMessage("fetching CVM IPE filings", " year=2025"), "");
  EXPECT_NE(logs_.FirstWithMessage("CVM filings loaded", " year=2025 count=200"), "")
      << logs_.FirstWithMessage("CVM filings loaded");

  const auto all = filings();
  ASSERT_EQ(all.size(), 200u);
  size_t linked = 0;
  for (const auto& f : all) {
    EXPECT_EQ(f.Importance, 0) << f.ExternalID;
    // A filing without a known company is kept with no CompanyID, as 183 of the 200 are here.
    // Where there is a link, it must lead to the company with the filing's own CNPJ.
    if (f.CompanyID) {
      ++linked;
      auto owner = db_->GetCompany(*f.CompanyID);
      ASSERT_TRUE(owner.ok() && owner->has_value()) << f.ExternalID;
      EXPECT_EQ((*owner)->CNPJ, f.CNPJ);
    }
  }
  EXPECT_EQ(linked, 17u);  // the filings of the companies in the registry excerpt

  // The portal's header has no NUM_SEQ: the composite id.
  auto first = filing("04.895.728/0001-80-2025-01-01-2000002");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->CNPJ, "04.895.728/0001-80");
  EXPECT_EQ(first->Category, "Dados Econ\xC3\xB4mico-Financeiros");
  EXPECT_EQ(first->Type,
            "Demonstra\xC3\xA7\xC3\xB5"
            "es Financeiras Intermedi\xC3\xA1rias");
  EXPECT_EQ(first->Species, "");
  EXPECT_EQ(first->Subject,
            "Informa\xC3\xA7\xC3\xB5"
            "es trimestrais do 4\xC2\xBA trimestre");
  // The reference date is kept as plain text, while the delivery date comes back as a UTC
  // timestamp at midnight. The composite id above uses the delivery date in its short form.
  EXPECT_EQ(first->ReferenceDate, "2025-01-01");
  EXPECT_EQ(first->DeliveryDate, "2025-01-01T00:00:00Z");
  EXPECT_EQ(first->Protocol, "2000002");
  EXPECT_EQ(first->Version, "1");
  EXPECT_EQ(first->DownloadURL.rfind("https://www.rad.cvm.gov.br/ENET/frmDownloadDocumento", 0),
            0u);

  auto found = db_->SearchFilings("trimestrais", -1);  // the index was rebuilt
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_FALSE(found->empty());

  // Importing the year again changes nothing and counts every row again.
  ASSERT_TRUE(FetchCVMFilings(*db_, 2025).ok());
  EXPECT_EQ(logs_.WithMessage("CVM filings loaded", " year=2025 count=200").size(), 2u);
  // The external id identifies a filing, so the second import finds all 200 and adds none.
  EXPECT_EQ(filings().size(), 200u);
}

TEST_F(CVMImportTest, ArchiveEntriesAndRowsFollowTheRules) {
  routeRegistry("CNPJ_CIA;DENOM_SOCIAL\n11.111.111/0001-11;Alpha\n");
  ASSERT_TRUE(FetchCVMCompanies(*db_).ok());
  const std::string a =
      kPartHeader + partRow("11.111.111/0001-11", "2024-01-15", "P1", "900") +
      partRow("11.111.111/0001-11", "2024-01-16", "P2", "") +     // composite id
      "11.111.111/0001-11;short;row\r\n" +                        // skipped, reading goes on
      partRow("99.999.999/0001-99", "2024-01-17", "P3", "902") +  // unknown company
      partRow("", "2024-01-18", "P4", "") +                       // no CNPJ
      partRow("11.111.111/0001-11", "", "P5", "904") +            // no delivery date: skipped
      partRow("11.111.111/0001-11", "2024-01-19", "P6", "905",
              "\"Aviso; aos \"\"acionistas\"\"\"") +
      partRow("11.111.111/0001-11", "2024-01-20", "P7", "900");  // id already stored
  const std::string b = kPartHeader + partRow("11.111.111/0001-11", "2024-02-01", "P8", "906");
  // This row is valid and its id appears nowhere else, so if an entry that should be passed over
  // were read, both the count and the id list would show it.
  const std::string ignored =
      kPartHeader + partRow("11.111.111/0001-11", "2024-03-01", "P9", "907");
  // Only names ending in ".csv" in lower case are read, in subdirectories too. An empty entry adds
  // nothing and is no error, whereas an empty registry is one.
  routeYear(2024, MakeZip({{"ipe_2024.csv", a},
                           {"upper.CSV", ignored},
                           {"notes.txt", ignored},
                           {"empty.csv", ""},
                           {"dir/b.csv", b}}));
  // The count of 7 is made up of six rows from the first entry (900, P2, 902, P4, 905 and 900
  // again) and one from dir/b.csv. The short row and P5 are left out; P5 has a NUM_SEQ, but a
  // filing without a delivery date is not stored.
  auto result = FetchCVMFilings(*db_, 2024);
  ASSERT_TRUE(result.ok()) << result.error().message;
  // Every successful upsert counts, the duplicate id too; logged once.
  EXPECT_NE(logs_.FirstWithMessage("CVM filings loaded", " year=2024 count=7"), "")
      << logs_.FirstWithMessage("CVM filings loaded");
  EXPECT_EQ(logs_.WithMessage("CVM filings loaded").size(), 1u);

  const auto all = filings();
  std::vector<std::string> ids;
  for (const auto& f : all) ids.push_back(f.ExternalID);
  // Sorted so that the check doesn't depend on the order in which the list returns filings. The
  // "-" that starts the P4 id sorts before the digits.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"-2024-01-18-P4", "11.111.111/0001-11-2024-01-16-P2",
                                           "900", "902", "905", "906"}));
  auto alpha = company("11.111.111/0001-11");
  ASSERT_TRUE(alpha.has_value());
  // The checks below dereference these optionals without looking, so a missing filing has to end
  // the test here.
  for (const char* id : {"900", "902", "905", "906", "-2024-01-18-P4"}) {
    ASSERT_TRUE(filing(id).has_value()) << id;
  }
  // P7 repeats id 900 and is counted but changes nothing. This is the reverse of companies, where
  // the later row wins.
  EXPECT_EQ(filing("900")->CompanyID, alpha->ID);
  EXPECT_EQ(filing("900")->Protocol, "P1");  // the first row with the id is kept
  EXPECT_EQ(filing("900")->Species,
            "Esp\xC3\xA9"
            "cie");
  EXPECT_EQ(filing("902")->CompanyID, std::nullopt);
  EXPECT_EQ(filing("-2024-01-18-P4")->CompanyID, std::nullopt);
  EXPECT_EQ(filing("-2024-01-18-P4")->CNPJ, "");
  EXPECT_EQ(filing("905")->Subject, "Aviso; aos \"acionistas\"");
  EXPECT_EQ(filing("906")->CompanyID, alpha->ID);
}

TEST_F(CVMImportTest, ArchiveFailures) {
  int closed_port;
  {
    FakeUpstream gone;
    closed_port = gone.Port();
  }
  const std::string archive =
      MakeZip({{"a.csv", kPartHeader + partRow("1", "2024-01-01", "P", "1")}});
  // A 200 reply with a web page passes the status check and fails only when the archive is opened,
  // hence the "open zip" prefix expected below.
  fake_.Route(CVMFilingsPath(2024), 200, "<html>not here</html>", "text/html");
  fake_.Handle(CVMFilingsPath(2023), [&](const FakeRequest&) {
    FakeReply reply;
    reply.body = archive;
    reply.stall = true;
    reply.cut = true;
    reply.stall_after_bytes = archive.size() / 2;
    return reply;
  });
  auto not_zip = FetchCVMFilings(*db_, 2024);
  ASSERT_FALSE(not_zip.ok());
  EXPECT_EQ(not_zip.error().message.rfind("open zip: ", 0), 0u) << not_zip.error().message;

  auto broken = FetchCVMFilings(*db_, 2023);  // a body read failure comes back as it is
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message.find("fetch ipe"), std::string::npos) << broken.error().message;
  EXPECT_FALSE(broken.error().message.empty());

  // This comes last because it takes the fake portal out of use for the rest of the test. The
  // connection fails before any reply, and that error does carry the year.
  SetBaseURLs("http://127.0.0.1:1", "http://127.0.0.1:" + std::to_string(closed_port));
  auto refused = FetchCVMFilings(*db_, 2022);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message.rfind("fetch ipe 2022: ", 0), 0u) << refused.error().message;

  EXPECT_TRUE(filings().empty());
  EXPECT_EQ(logs_.FirstWithMessage("CVM filings loaded"), "");
}

TEST_F(CVMImportTest, AbandonedEntryFailsTheYearAndKeepsTheRowsRead) {
  routeRegistry("CNPJ_CIA;DENOM_SOCIAL\n11.111.111/0001-11;Alpha\n");
  ASSERT_TRUE(FetchCVMCompanies(*db_).ok());
  // The header and one filing with the id `id`, read before the entry fails.
  auto head = [](const std::string& id) {
    return kPartHeader + partRow("11.111.111/0001-11", "2024-01-15", "P" + id, id);
  };
  // One copy of these 200 rows is about 24,000 bytes, so the four copies in b.csv come to about
  // 96,000, well past the cap of 65,536. The copies repeat the same ids.
  std::string rows;
  for (int i = 0; i < 200; ++i) {
    rows += partRow("11.111.111/0001-11", "2024-02-01", "Q" + std::to_string(i),
                    std::to_string(1000 + i));
  }
  std::string rejected;
  // 100,000 rows of 11 bytes make 1,100,000 bytes. None of them can be stored, but they still
  // count towards the cap, which goes by decompressed bytes and not by accepted rows.
  for (int i = 0; i < 100'000; ++i) rejected += "short;row\r\n";
  const std::string limit = std::to_string(CSVReader::kMaxRecordBytes);
  const std::string cap = std::to_string(64 * 1024);
  // In the first case the NUL bytes hold no line break, so they form one record that never ends.
  // The default cap applies there because the record limit has to be the one that trips. A case
  // without entries stands for the damaged archive built in the loop.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    size_t cap;
    std::string want;  // the whole error, or its start when it ends in "..."
  } cases[] = {
      {"NUL bytes past the record limit",
       {{"nul.csv", head("901") + std::string(size_t{3} << 20, '\0')}},
       kDefaultMaxEntryBytes,
       "entry nul.csv: read record: record longer than " + limit + " bytes"},
      {"rejected rows past the cap",
       {{"a.csv", head("902") + rejected}},
       64 * 1024,
       "entry a.csv: entry exceeds " + cap + " decompressed bytes"},
      {"an entry past the cap after one that fits",
       {{"a.csv", head("903")}, {"b.csv", head("913") + rows + rows + rows + rows}},
       64 * 1024,
       "entry b.csv: entry exceeds " + cap + " decompressed bytes"},
      {"damaged data", {}, kDefaultMaxEntryBytes, "entry a.csv: read entry: ..."},
  };
  int year = 2010;
  for (const auto& c : cases) {
    std::string archive;
    if (c.entries.empty()) {  // a byte of the deflated data flipped
      archive = MakeZip({{"a.csv", head("904") + rows}});
      // With a single entry, the middle of the archive lies in its deflated data, away from the
      // zip structures at both ends. The archive therefore opens, and the failure comes while the
      // entry is being read.
      archive[archive.size() / 2] ^= 0x55;
    } else {
      archive = MakeZip(c.entries);
    }
    // Each case gets its own year, 2011 to 2014, and so its own path.
    routeYear(++year, archive);
    // The cap is shared by all imports, so it is restored straight after the call, before an
    // assertion can leave the test.
    SetMaxEntryBytes(c.cap);
    auto result = FetchCVMFilings(*db_, year);
    SetMaxEntryBytes(kDefaultMaxEntryBytes);
    ASSERT_FALSE(result.ok()) << c.name;
    const std::string& message = result.error().message;
    if (c.want.ends_with("...")) {
      EXPECT_EQ(message.rfind(c.want.substr(0, c.want.size() - 3), 0), 0u)
          << c.name << ": " << message;
    } else {
      EXPECT_EQ(message, c.want) << c.name;
    }
  }
  // 904 is not in the list, because the test leaves open how many rows come out before the damage
  // is noticed.
  for (const char* id : {"901", "902", "903", "913"}) {  // read before each entry was abandoned
    EXPECT_TRUE(filing(id).has_value()) << id;
  }
  EXPECT_EQ(logs_.FirstWithMessage("CVM filings loaded"), "");
  auto found = db_->SearchFilings("Relevante", -1);  // what was stored is indexed
  ASSERT_TRUE(found.ok()) << found.error().message;
  // The four filings checked above all match the word. Rows of b.csv that were stored before the
  // cap match as well, so the number is only a lower bound.
  EXPECT_GE(found->size(), 4u);
}

TEST_F(CVMImportTest, SyncRunsRegistryCodesThenCurrentAndPreviousYear) {
  const int year = static_cast<int>(detail::localToday().year());
  routeRegistry("CNPJ_CIA;DENOM_SOCIAL\n11.111.111/0001-11;Alpha\n");
  // The current year's archive is missing (404 page); the previous one is there.
  routeYear(
      year - 1,
      MakeZip({{"a.csv", kPartHeader + partRow("11.111.111/0001-11", "2024-01-15", "P1", "900")}}));
  auto result = FetchAllCVM(*db_);
  ASSERT_TRUE(result.ok()) << result.error().message;
  // The trading codes are asked for from the older year to the newer, the filings the other way
  // round. No route exists for the codes either, and the sync still succeeds without them.
  EXPECT_EQ(fake_.Targets(),
            (std::vector<std::string>{kCVMRegistryPath, CVMTradingCodesPath(year - 1),
                                      CVMTradingCodesPath(year), CVMFilingsPath(year),
                                      CVMFilingsPath(year - 1)}));
  // A year that can't be loaded is logged as a warning and passed over, so the previous year's
  // filing is still stored. The warning carries the year and the whole error.
  const std::string warning = logs_.FirstWithMessage("failed to load CVM filings");
  EXPECT_NE(warning.find("level=WARN"), std::string::npos) << warning;
  EXPECT_NE(warning.find(" year=" + std::to_string(year) + " error=\"fetch ipe " +
                         std::to_string(year) + ": unexpected status 404\""),
            std::string::npos)
      << warning;
  EXPECT_EQ(logs_.WithMessage("failed to load CVM filings").size(), 1u);
  EXPECT_EQ(filings().size(), 1u);
  EXPECT_NE(logs_.FirstWithMessage("CVM sync complete", " duration="), "");

  // A failing registry stops the sync: no archive is asked for.
  routeRegistry("down", 500);
  auto failed = FetchAllCVM(*db_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "fetch cvm companies: unexpected status 500");
  // Five requests from the first sync plus the one for the failing registry. Unlike a missing
  // archive, that failure ends the sync and becomes its result.
  EXPECT_EQ(fake_.Targets().size(), 6u);
  EXPECT_EQ(logs_.WithMessage("CVM sync complete").size(), 1u);
}

}  // namespace
}  // namespace halvorin::ingest
