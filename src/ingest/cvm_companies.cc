// The company registry import: streamed from the portal through the Latin-1
// decoder and the CSV reader into the store's bulk-import writer.
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "ingest/bcb.h"
#include "ingest/cancel.h"
#include "ingest/csv.h"
#include "ingest/cvm.h"
#include "ingest/http_client.h"
#include "ingest/latin1.h"
#include "log/log.h"

namespace halvorin::ingest {
namespace {

bool isSuccess(long status) { return status >= 200 && status <= 299; }

// One registry import: takes the body piece by piece as it arrives.
class RegistryImport {
 public:
  explicit RegistryImport(db::DB& database) : writer_(database.NewImport()) {}

  // Reads the records `latin1` completes; false once the import must stop.
  bool Feed(std::string_view latin1) {
    decoded_.clear();
    AppendLatin1AsUTF8(latin1, decoded_);
    reader_.Feed(decoded_);
    return drain();
  }

  // The end of the body: its last record, then the result.
  void Finish() {
    reader_.Finish();
    drain();
  }

  // Why the import stopped early, if it did.
  const std::optional<Error>& Failure() const { return failure_; }
  bool HeaderRead() const { return header_read_; }
  db::ImportWriter& Writer() { return *writer_; }

 private:
  bool drain() {
    while (!failure_) {
      switch (reader_.Next()) {
        case CSVReader::Status::kNeedInput:
        case CSVReader::Status::kEnd:
          return true;
        case CSVReader::Status::kError:
          failure_ = Error{std::string(header_read_ ? "read record: " : "read header: ") +
                           reader_.Error()};
          return false;
        case CSVReader::Status::kRejected:  // a wrong number of fields: skip the row
          break;
        case CSVReader::Status::kRecord:
          if (IngestCancelled()) {
            failure_ = CancelledError();
            return false;
          }
          if (!header_read_) {
            readHeader();
          } else if (auto stored = storeRow(); !stored.ok()) {
            failure_ = stored.error();
            return false;
          }
          break;
      }
    }
    return false;
  }

  void readHeader() {
    const ColumnIndex columns(reader_.Fields());
    name_ = columns.Find({"DENOM_SOCIAL"});
    cnpj_ = columns.Find({"CNPJ_CIA"});
    cvm_code_ = columns.Find({"CD_CVM"});
    status_ = columns.Find({"SIT"});
    sector_ = columns.Find({"SETOR_ATIV"});
    header_read_ = true;
  }

  // Queues the row's company; errors only when the store is closing.
  Result<> storeRow() {
    const auto record = reader_.Fields();
    db::Company company;
    company.Name = ColumnIndex::Value(record, name_);
    company.CNPJ = ColumnIndex::Value(record, cnpj_);
    if (company.Name.empty() || company.CNPJ.empty()) return Ok();
    company.CVMCode = ColumnIndex::Value(record, cvm_code_);
    company.Status = ColumnIndex::Value(record, status_);
    company.Sector = ColumnIndex::Value(record, sector_);
    return writer_->UpsertCompany(company);
  }

  std::unique_ptr<db::ImportWriter> writer_;
  CSVReader reader_;
  std::string decoded_;
  bool header_read_ = false;
  std::optional<size_t> name_, cnpj_, cvm_code_, status_, sector_;
  std::optional<Error> failure_;
};

// The end of an import whose input ended (or broke off with `failure`): the
// last record, then the rows read are written and indexed all the same.
Result<> finishImport(db::DB& database, RegistryImport& import, std::optional<Error> failure) {
  if (!failure) {
    import.Finish();
    failure = import.Failure();
    if (!failure && !import.HeaderRead()) failure = Error{"read header: end of input"};
  }
  db::ImportWriter& writer = import.Writer();
  auto flushed = writer.Flush();
  if (!flushed.ok()) return flushed.error();  // the store is closing
  // A cancelled import leaves the index to the next one: shutdown does not wait for it.
  if ((writer.Written() > 0 || !failure) && !IngestCancelled()) {
    (void)database.RebuildCompaniesFTS();
  }
  if (failure) return *failure;
  log::Info("CVM companies loaded", {{"count", writer.Written()}});
  return Ok();
}

}  // namespace

Result<> ImportCVMCompaniesFile(db::DB& database, const std::string& path) {
  log::Info("reading CVM company registry", {{"path", path}});
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"open " + path + ": cannot read the file"};
  RegistryImport import(database);
  std::string chunk(64 * 1024, '\0');
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto n = static_cast<size_t>(in.gcount());
    if (n > 0 && !import.Feed(std::string_view(chunk.data(), n))) break;
  }
  std::optional<Error> failure = import.Failure();
  if (!failure && in.bad()) failure = Error{"read " + path + ": input error"};
  return finishImport(database, import, failure);
}

Result<> FetchCVMCompanies(db::DB& database) {
  log::Info("fetching CVM company registry");
  RegistryImport import(database);
  long refused_status = 0;
  auto transfer = HTTPGetStream(
      CVMBaseURL() + kCVMRegistryPath,
      [&](long status) {
        if (isSuccess(status)) return true;
        refused_status = status;  // an error page is not the registry: read none of it
        return false;
      },
      [&](std::string_view chunk) { return import.Feed(chunk); });
  if (transfer.ok() && !isSuccess(*transfer)) refused_status = *transfer;  // empty body
  if (refused_status != 0) {
    return Error{"fetch cvm companies: unexpected status " + std::to_string(refused_status)};
  }

  std::optional<Error> failure = import.Failure();
  if (!failure && !transfer.ok()) {
    failure = Wrap("fetch cvm companies", transfer.error());  // the body broke off
  }
  return finishImport(database, import, failure);
}

}  // namespace halvorin::ingest
