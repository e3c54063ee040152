// The email business object: the service's one kind of job.
//
// One instance is built at start-up and shared by the job threads for the
// life of the process. `Start` opens the job worker for the configured job
// type; every job it hands out goes through `handleJob`, which runs the job
// frame (service/flow) with the email handler (handler.h). The frame renders
// the job's configuration with `Render` (the platform lookups and script
// options built at start-up). The handler reads the project's settings
// through `EmailModel` (the settings cache over Redis and MongoDB) and asks
// the platform for users through `APIClient`; those clients are shared and
// thread-safe, `Render` is only read, and everything else a job touches
// lives only for that job.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/app/bll/handler.h"
#include "internal/app/model/model/email.h"
#include "service/api/client.h"
#include "service/flow/flow.h"
#include "service/flow/template.h"
#include "service/init/cleanup.h"
#include "service/init/zeebe/zeebe.h"

namespace bll {

class Email : public std::enable_shared_from_this<Email> {
 public:
  Email(std::shared_ptr<zeebe::Client> zbc_client, std::shared_ptr<api::Client> api_client,
        std::shared_ptr<model::Email> model, flow::RenderOptions render)
      : ZbcClient(std::move(zbc_client)),
        APIClient(std::move(api_client)),
        EmailModel(std::move(model)),
        Render(std::move(render)) {}

  // Opens the job worker for the configuration's FlowTypeName with
  // `options` (handler threads, jobs in hand); returns its stop function,
  // which waits for the jobs in progress. A job is started only while its
  // activation deadline is at least one send away (MinTimeLeft).
  cleanup::Func Start(zeebe::WorkerOptions options = {});

  // Runs one job: a 10 s job context, the email handler over it, the frame,
  // answering the engine through a JobAnswer (answer.h). A job whose sent
  // record says its message went out is completed from it instead
  // (delivery.h). A job that read a large answer gives the memory it freed
  // back to the system when it ends (service/util/heap).
  void handleJob(zeebe::JobClient& client, const zeebe::Job& job);

  std::shared_ptr<zeebe::Client> ZbcClient;
  std::shared_ptr<api::Client> APIClient;
  // The data-access object; its Redis and MongoDB clients back the
  // settings cache.
  std::shared_ptr<model::Email> EmailModel;
  // How messages are written and sent (the smtp section).
  MailSettings Mail;
  // The back-off every fail command carries (zeebe.retryBackoff).
  std::chrono::milliseconds RetryBackoff{0};
  // What every job's rendering reaches; not changed once jobs run.
  flow::RenderOptions Render;
  // The SMTP connections, made by Start (kept between messages when
  // Mail.reuse_connections says so) and closed by its stop function.
  std::shared_ptr<mail::Pool> Connections;

  // What the email handler reaches, bound to this object's clients (the
  // engine client is not among them).
  EmailServices Services() const;

  // The longest one job's message can take to send: the SMTP connect and
  // exchange bounds. A job whose reservation ends sooner is not started.
  std::chrono::milliseconds MinTimeLeft() const;
};

// The deadline of one job's context, from the moment its handler thread
// starts it.
inline constexpr std::chrono::seconds kJobTimeout{10};

}  // namespace bll
