#include "internal/app/steps.h"

namespace app {

cleanup::Func StartWorker(Injector& injector) { return injector.EmailBll->Start(); }

}  // namespace app
