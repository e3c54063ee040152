#include "tests/support/ferretdb_suite.h"

namespace testsupport {

FerretDB* FerretDBSuite::server_ = nullptr;
mongodb::Opened* FerretDBSuite::opened_ = nullptr;

void FerretDBSuite::SetUpTestSuite() {
  server_ = StartFerretDB().release();
  config::Mongo cfg;
  cfg.Addr = server_->uri();
  auto opened = mongodb::NewMongoDB(cfg);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  opened_ = new mongodb::Opened(std::move(*opened));
}

void FerretDBSuite::TearDownTestSuite() {
  if (opened_ != nullptr) cleanup::Run(opened_->cleanup);
  delete opened_;
  opened_ = nullptr;
  delete server_;
  server_ = nullptr;
}

}  // namespace testsupport
