#include "internal/app/config/config.h"
#include "internal/app/steps.h"

namespace app {

errors::Result<std::pair<std::shared_ptr<zeebe::Client>, cleanup::Func>> InitZBCClient() {
  return zeebe::NewZeebe(config::C().Zeebe);
}

}  // namespace app
