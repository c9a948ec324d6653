#include <gtest/gtest.h>

#include <string>

#include "db/db_fixture.h"
#include "db/store.h"

namespace halvorin::db {
namespace {

using testing::StoreTest;

Company company(const std::string& name, const std::string& cnpj) {
  Company c;
  c.Name = name;
  c.CNPJ = cnpj;
  c.Status = "ATIVO";
  return c;
}

Filing filing(const std::string& id) {
  Filing f;
  f.ExternalID = id;
  f.CNPJ = "1";
  f.Category = "Fato";
  f.DeliveryDate = "2024-01-15";
  return f;
}

class ImportTest : public StoreTest {
 protected:
  int64_t Count(const std::string& table) {
    return std::stoll(Scalar("SELECT count(*) FROM " + table));
  }
};

TEST_F(ImportTest, RowsAreWrittenByTheBatchAndAtFlush) {
  auto import = db_->NewImport();
  const int batch = static_cast<int>(ImportWriter::kBatchRows);
  for (int i = 0; i < batch - 1; ++i) {
    ASSERT_TRUE(import->UpsertFiling(filing("f" + std::to_string(i))).ok());
  }
  EXPECT_EQ(Count("filings"), 0);  // still queued
  EXPECT_EQ(import->Written(), 0);
  ASSERT_TRUE(import->UpsertFiling(filing("f" + std::to_string(batch - 1))).ok());
  EXPECT_EQ(Count("filings"), batch);  // a full batch is committed at once
  EXPECT_EQ(import->Written(), batch);

  // Duplicates within a batch behave as one statement per row would: the
  // second filing changes nothing, the second company updates the first; both count.
  ASSERT_TRUE(import->UpsertFiling(filing("f0")).ok());
  ASSERT_TRUE(import->UpsertCompany(company("Old", "c1")).ok());
  ASSERT_TRUE(import->UpsertCompany(company("New", "c1")).ok());
  ASSERT_TRUE(import->Flush().ok());
  EXPECT_EQ(import->Written(), batch + 3);
  EXPECT_EQ(Count("filings"), batch);
  EXPECT_EQ(Query("SELECT id, name FROM companies"),
            (std::vector<std::vector<std::string>>{{"1", "New"}}));
  ASSERT_TRUE(import->Flush().ok());  // nothing queued
  EXPECT_EQ(import->Written(), batch + 3);

  // Rows left queued are written when the writer goes away.
  ASSERT_TRUE(import->UpsertCompany(company("Last", "c2")).ok());
  import.reset();
  EXPECT_EQ(Count("companies"), 2);
}

TEST_F(ImportTest, ARejectedRowIsNotCountedAndTheBatchGoesOn) {
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER reject BEFORE INSERT ON companies"
                        " WHEN NEW.name = 'BAD' BEGIN SELECT RAISE(ABORT, 'rejected'); END")
                  .ok());
  auto import = db_->NewImport();
  ASSERT_TRUE(import->UpsertCompany(company("A", "1")).ok());
  ASSERT_TRUE(import->UpsertCompany(company("BAD", "2")).ok());
  ASSERT_TRUE(import->UpsertCompany(company("C", "3")).ok());
  ASSERT_TRUE(import->Flush().ok());
  EXPECT_EQ(import->Written(), 2);
  EXPECT_EQ(Query("SELECT name FROM companies ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"A"}, {"C"}}));
}

// A batch SQLite rolls back, and one whose commit fails, are written again one
// row at a time: the rows and the count are those of one statement per row.
TEST_F(ImportTest, ABatchThatCannotCommitIsWrittenRowByRow) {
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER rollback_all BEFORE INSERT ON companies"
                        " WHEN NEW.name = 'ROLLBACK' BEGIN SELECT RAISE(ROLLBACK, 'no'); END;"
                        // A deferred foreign key fails at COMMIT, and in autocommit
                        // mode at the end of its own statement.
                        "PRAGMA foreign_keys = ON;"
                        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                        "CREATE TABLE child (p INTEGER REFERENCES parent(id)"
                        " DEFERRABLE INITIALLY DEFERRED);"
                        "CREATE TRIGGER orphan AFTER INSERT ON filings"
                        " WHEN NEW.external_id = 'orphan' BEGIN INSERT INTO child VALUES (9); END")
                  .ok());
  auto import = db_->NewImport();
  ASSERT_TRUE(import->UpsertCompany(company("A", "1")).ok());
  ASSERT_TRUE(import->UpsertCompany(company("ROLLBACK", "2")).ok());
  ASSERT_TRUE(import->UpsertCompany(company("C", "3")).ok());
  ASSERT_TRUE(import->Flush().ok());
  EXPECT_EQ(import->Written(), 2);
  EXPECT_EQ(Query("SELECT name FROM companies ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"A"}, {"C"}}));

  ASSERT_TRUE(import->UpsertFiling(filing("x")).ok());
  ASSERT_TRUE(import->UpsertFiling(filing("orphan")).ok());
  ASSERT_TRUE(import->UpsertFiling(filing("y")).ok());
  ASSERT_TRUE(import->Flush().ok());
  EXPECT_EQ(import->Written(), 4);
  EXPECT_EQ(Query("SELECT external_id FROM filings ORDER BY external_id"),
            (std::vector<std::vector<std::string>>{{"x"}, {"y"}}));
  // The store's connection is back in autocommit mode: a plain write commits.
  ASSERT_TRUE(db_->UpsertCompany(company("D", "4")).ok());
  EXPECT_EQ(Count("companies"), 3);
}

TEST_F(ImportTest, ClosingTheStoreStopsTheImport) {
  auto import = db_->NewImport();
  for (size_t i = 0; i < ImportWriter::kBatchRows; ++i) {
    ASSERT_TRUE(import->UpsertFiling(filing("f" + std::to_string(i))).ok());
  }
  ASSERT_TRUE(import->UpsertFiling(filing("queued")).ok());
  ASSERT_TRUE(db_->Close().ok());
  for (auto r : {import->UpsertFiling(filing("late")), import->UpsertCompany(company("A", "1")),
                 import->Flush()}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "import stopped: store closing");
  }
  import.reset();
  EXPECT_EQ(Count("filings"),
            static_cast<int64_t>(ImportWriter::kBatchRows));  // earlier batches stay
}

}  // namespace
}  // namespace halvorin::db
