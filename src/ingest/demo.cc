// Seeding from the sample files: the imports of a sync, fed from files.
#include "ingest/demo.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "ingest/bcb.h"
#include "ingest/cvm.h"
#include "ingest/scheduler.h"
#include "log/log.h"

namespace halvorin::ingest {

namespace {

namespace fs = std::filesystem;

Result<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"open " + path.string() + ": cannot read the file"};
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return Error{"read " + path.string() + ": input error"};
  return bytes.str();
}

// Regular files of `dir` whose names start with `prefix` and end with
// `suffix`, in name order.
std::vector<fs::path> filesLike(const fs::path& dir, std::string_view prefix,
                                std::string_view suffix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file(ec) && name.starts_with(prefix) && name.ends_with(suffix)) {
      out.push_back(entry.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A series from its sample reply; a missing file is a failed request.
Result<std::vector<bcbRecord>> sampleSeries(const fs::path& dir, int series_id) {
  auto body = readFile(dir / "bcb" / ("bcdata.sgs." + std::to_string(series_id) + ".json"));
  if (!body.ok()) return body.error();
  return detail::decodeBCBReply(series_id, *body);
}

// The sample registry, then the trading codes, then the filings: the first
// import that failed (the others still run).
Result<> loadSampleCVM(db::DB& database, const std::string& dir) {
  std::optional<Error> first_failure;
  auto keep = [&](const Result<>& r) {
    if (!r.ok() && !first_failure) first_failure = r.error();
  };
  for (const auto& path : filesLike(dir, "cad_cia_aberta", ".csv")) {
    keep(ImportCVMCompaniesFile(database, path.string()));
  }
  // The trading codes of the newest registration-form archive's year (and
  // the one before), after the registry as in a sync.
  const auto forms = filesLike(dir, "fca_cia_aberta_", ".zip");
  if (!forms.empty()) {
    int year = 0;
    const std::string last = forms.back().stem().string();
    (void)std::from_chars(last.data() + last.rfind('_') + 1, last.data() + last.size(), year);
    const fs::path root(dir);
    keep(ImportCVMTradingCodes(database, year, [&root](int archive_year) {
      return readFile(root / ("fca_cia_aberta_" + std::to_string(archive_year) + ".zip"));
    }));
  }
  for (const auto& path : filesLike(dir, "ipe_cia_aberta", ".zip")) {
    auto bytes = readFile(path);
    keep(bytes.ok() ? ImportCVMFilingsArchive(database, 0, *bytes) : Result<>(bytes.error()));
  }
  if (first_failure) return *first_failure;
  return Ok();
}

}  // namespace

Result<> LoadSampleData(db::DB& database, const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Error{"demo data: " + dir + " is not a folder"};
  std::optional<Error> first_failure;
  auto keep = [&](const Result<>& r) {
    if (!r.ok() && !first_failure) first_failure = r.error();
  };

  // Each load is recorded as a sync of its source, marked as sample data.
  if (database.IsMarketEmpty()) {
    log::Info("database is empty, seeding sample market data", {{"dir", dir}});
    const fs::path root(dir);
    keep(RecordedSync(
        database, "bcb",
        [&root](db::DB& d) {
          return SyncAllBCB(d,
                            [&root](int series_id, int) { return sampleSeries(root, series_id); });
        },
        /*sample=*/true));
  }
  if (database.IsEmpty()) {
    log::Info("no companies found, seeding sample CVM data", {{"dir", dir}});
    keep(RecordedSync(
        database, "cvm", [&dir](db::DB& d) { return loadSampleCVM(d, dir); }, /*sample=*/true));
  }
  if (first_failure) return *first_failure;
  return Ok();
}

}  // namespace halvorin::ingest
