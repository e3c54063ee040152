// The wiring result: the business objects that start-up builds, shared by
// the job threads for the life of the process.
#pragma once

#include <memory>

#include "internal/app/bll/email.h"

namespace app {

struct Injector {
  // The business objects are added here as their parts are built.
  std::shared_ptr<bll::Email> EmailBll;
};

}  // namespace app
