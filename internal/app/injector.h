// The wiring result: the business objects that start-up builds, shared by
// the job threads for the life of the process.
#pragma once

#include <memory>

namespace app {

struct Injector {
  // The business objects are added here as their parts are built.
};

}  // namespace app
