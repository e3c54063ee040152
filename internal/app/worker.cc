#include "internal/app/steps.h"

namespace app {

cleanup::Func StartWorker(Injector& injector) {
  // The job worker is opened here once the business object exists.
  return [] {};
}

}  // namespace app
