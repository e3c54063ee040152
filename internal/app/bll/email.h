// The email business object: the service's one kind of job.
//
// One instance is built at start-up with its options (EmailOptions) and
// shared by the job threads for the life of the process. `Start` opens the job worker for the configured job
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

#include "internal/app/bll/services.h"
#include "internal/app/model/model/email.h"
#include "service/api/client.h"
#include "service/flow/flow.h"
#include "service/flow/template.h"
#include "service/init/cleanup.h"
#include "service/init/zeebe/worker.h"
#include "service/init/zeebe/zeebe.h"
#include "service/util/sync/mutex.h"

namespace bll {

// What the business object is built with: the email job's own settings,
// read and checked at start-up (internal/app). The defaults are those of a
// configuration that sets none of them.
struct EmailOptions {
  // How messages are written and sent: the smtp section (app::InitSmtp).
  MailSettings mail;
  // The back-off every fail command carries at least (zeebe.retryBackoff).
  std::chrono::milliseconds retry_backoff{0};
  // The jobs the worker takes (flowTypeName).
  std::string job_type = "";
  // Where a send would not end before its job's deadline, ask the engine
  // to move the deadline (zeebe.extendJobTimeout; extend.h), at most the
  // activation timeout at a time.
  bool extend_job_timeout = false;
  std::chrono::milliseconds activation_timeout = zeebe::WorkerOptions{}.timeout;
};

class Email : public std::enable_shared_from_this<Email> {
 public:
  Email(std::shared_ptr<zeebe::Client> zbc_client, std::shared_ptr<api::Client> api_client,
        std::shared_ptr<model::Email> model, flow::RenderOptions render, EmailOptions options = {})
      : ZbcClient(std::move(zbc_client)),
        APIClient(std::move(api_client)),
        EmailModel(std::move(model)),
        Render(std::move(render)),
        options_(std::move(options)) {}

  // Opens the job worker for the options' job type with `options`
  // (handler threads, jobs in hand); returns its stop function, which
  // waits for the jobs in progress. A job is started only while its
  // activation deadline is at least one send away (MinTimeLeft).
  cleanup::Func Start(zeebe::WorkerOptions options = {}) EMAIL_EXCLUDES(mu_);

  // Runs one job: a 10 s job context, the email handler over it, the frame,
  // answering the engine through a JobAnswer (answer.h). A job whose sent
  // record says its message went out is completed from it instead
  // (guard.h). A job that read a large answer gives the memory it freed
  // back to the system when it ends (service/util/heap).
  void handleJob(zeebe::JobClient& client, const zeebe::Job& job);

  const EmailOptions& options() const { return options_; }

  // The job worker that Start opened, for its liveness (worker.h); null
  // before. Safe from any thread.
  std::shared_ptr<const zeebe::JobWorker> Worker() const EMAIL_EXCLUDES(mu_);
  // True while the worker's activation loop keeps its promise to go round
  // again (worker.h), and before Start: what the service manager's
  // watchdog and /healthz judge the process by. Busy handler threads do not
  // make it false; a stuck loop does.
  bool LoopAlive() const EMAIL_EXCLUDES(mu_);

  std::shared_ptr<zeebe::Client> ZbcClient;
  std::shared_ptr<api::Client> APIClient;
  // The data-access object; its Redis and MongoDB clients back the
  // settings cache.
  std::shared_ptr<model::Email> EmailModel;
  // What every job's rendering reaches; not changed once jobs run.
  flow::RenderOptions Render;
  // The SMTP connections, made by Start (kept between messages when
  // options().mail.reuse_connections says so) and closed by its stop
  // function.
  std::shared_ptr<mail::Pool> Connections;
  // The mailboxes' access tokens, made by Start, their rotated refresh
  // tokens kept in the model's Redis.
  std::shared_ptr<oauth::Source> Tokens;

  // What the email handler reaches, bound to this object's clients (the
  // engine client is not among them).
  EmailServices Services() const;

  // The longest one job's message can take to send: the SMTP connect and
  // exchange bounds. A job whose reservation ends sooner is not started.
  std::chrono::milliseconds MinTimeLeft() const;

 private:
  const EmailOptions options_;
  mutable syncx::Mutex mu_;
  std::shared_ptr<zeebe::JobWorker> worker_ EMAIL_GUARDED_BY(mu_);
};

// The deadline of one job's context, from the moment its handler thread
// starts it.
inline constexpr std::chrono::seconds kJobTimeout{10};

}  // namespace bll
