/*
 * Wraps the API client in a FlowPlatform and moves both arguments into the render options.
 */
#include "internal/app/flow_platform.h"
#include "internal/app/steps.h"

namespace app {

flow::RenderOptions InitRender(std::shared_ptr<api::Client> api, flow::ScriptOptions script) {
  return {.platform = std::make_shared<app::FlowPlatform>(std::move(api)), .script = std::move(script)};
}

}  // namespace app
