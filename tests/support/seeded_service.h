// SeededServiceTest: a test suite that shares one service, started on a
// database the suite fills first.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/service_process.h"
#include "support/temp_dir.h"

namespace halvorin::testing {

// Base of a fixture `Suite` whose tests share one service. Before the first
// test, Suite::Seed(path) fills a database in a temporary folder (the file
// Suite::kDatabaseFile) and the service starts on it with Suite::Settings()
// added to its environment; after the last one both go.
template <typename Suite>
class SeededServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string path = dir_->path() + "/" + Suite::kDatabaseFile;
    Suite::Seed(path);
    Env env = Suite::Settings();
    env["DATABASE_PATH"] = path;
    svc_ = new ServiceProcess(std::move(env));
  }
  static void TearDownTestSuite() {
    delete svc_;
    delete dir_;
    svc_ = nullptr;
    dir_ = nullptr;
  }

  static inline TempDir* dir_ = nullptr;
  static inline ServiceProcess* svc_ = nullptr;
};

}  // namespace halvorin::testing
