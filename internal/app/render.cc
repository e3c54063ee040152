#include "internal/app/steps.h"
#include "service/api/flow_platform.h"

namespace app {

flow::RenderOptions InitRender(std::shared_ptr<api::Client> api, flow::ScriptOptions script) {
  return {.platform = std::make_shared<api::FlowPlatform>(std::move(api)), .script = std::move(script)};
}

}  // namespace app
