/*
 * Opens one MongoDB client per suite and keeps it in a static pointer, which stays null when
 * opening fails, so tear-down checks it before running the cleanup.
 */
#include "tests/support/ferretdb_suite.h"

namespace testsupport {

mongodb::Opened* FerretDBSuite::opened_ = nullptr;

void FerretDBSuite::SetUpTestSuite() {
  config::Mongo cfg;
  cfg.Addr = SharedFerretDB().uri();
  auto opened = mongodb::NewMongoDB(cfg);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  opened_ = new mongodb::Opened(std::move(*opened));
}

void FerretDBSuite::TearDownTestSuite() {
  if (opened_ != nullptr) cleanup::Run(opened_->cleanup);
  delete opened_;
  opened_ = nullptr;
}

}  // namespace testsupport
