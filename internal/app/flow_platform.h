// The templating's platform lookups (flow::Platform) over the API client.
//
// Start-up builds one over the process's API client and hands it to the job
// frame, so that "#$" names reach the platform: system variables through
// FindSystemVariableQuery, records through FindNodeById, FindUserById,
// FindModelById and FindDepartmentById. Each call asks for the project with
// the header "x-request-project" and passes the client's error text through
// unchanged (the client's texts hold no token). Time: the client reads the
// project's token by the job context's deadline and ends the exchange
// within api.timeout (client.h).
//
// Thread-safe: it holds only the shared client, which serves every job
// thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "service/api/client.h"
#include "service/flow/platform.h"

namespace app {

class FlowPlatform final : public flow::Platform {
 public:
  // `client` must not be null.
  explicit FlowPlatform(std::shared_ptr<api::Client> client) : client_(std::move(client)) {}

  api::Status SystemVariables(const ctx::Context& ctx, const std::string& project, std::string_view uid,
                              json::Value& answer) const override;
  api::Status Record(const ctx::Context& ctx, const std::string& project, flow::Table table, const std::string& id,
                     json::Value& answer) const override;

 private:
  std::shared_ptr<api::Client> client_;
};

}  // namespace app
