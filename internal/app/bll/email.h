// The email business object: the service's one kind of job.
//
// One instance is built at start-up and shared by the job threads for the
// life of the process. `Start` opens the job worker for the configured job
// type; every job it hands out goes through `handleJob`, which runs the job
// frame (service/flow) with the email handler. Everything a job touches
// beyond the shared clients lives only for that job.
#pragma once

#include <memory>
#include <string>

#include "service/api/client.h"
#include "service/flow/flow.h"
#include "service/init/cleanup.h"
#include "service/init/zeebe/zeebe.h"

namespace bll {

class Email : public std::enable_shared_from_this<Email> {
 public:
  Email(std::shared_ptr<zeebe::Client> zbc_client, std::shared_ptr<api::Client> api_client)
      : ZbcClient(std::move(zbc_client)), APIClient(std::move(api_client)) {}

  // Opens the job worker for the configuration's FlowTypeName; returns its
  // stop function, which waits for the jobs in progress.
  cleanup::Func Start();

  // Runs one job: a 10 s job context, the email handler over it, the frame.
  void handleJob(zeebe::JobClient& client, const zeebe::Job& job);

  std::shared_ptr<zeebe::Client> ZbcClient;
  std::shared_ptr<api::Client> APIClient;

 private:
  // The email handler of one job.
  errors::Result<flow::HandlerResult> handle(const flow::Context& ctx, const std::string& project_id,
                                             const json::Value& config);
};

}  // namespace bll
