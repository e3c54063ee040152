// A test fixture whose suite shares one MongoDB client on the test
// program's FerretDB server (SharedFerretDB): the client is opened before
// the suite's first test and closed after its last. Tests reach it through
// `client()`; each test should work in a database or collection of its own.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "service/init/mongodb/mongodb.h"
#include "tests/support/ferretdb.h"

namespace testsupport {

class FerretDBSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override { ASSERT_NE(opened_, nullptr) << "no MongoDB client: the suite's set-up failed"; }

  static std::shared_ptr<mongodb::Client> client() { return opened_ != nullptr ? opened_->client : nullptr; }

 private:
  static mongodb::Opened* opened_;
};

}  // namespace testsupport
