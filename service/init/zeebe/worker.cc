#include "service/init/zeebe/worker.h"

#include <grpcpp/grpcpp.h>

#include <unistd.h>
#include "service/init/zeebe/retry.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/util/thread/stack.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>

namespace zeebe {

namespace detail {

// The engine client's own error lines go through the process logger (its
// level, format and output), without the line feed they are written with.
void WriteStderr(const std::string& line) {
  std::string_view text = line;
  if (text.ends_with('\n')) text.remove_suffix(1);
  logger::Write(logger::kError, {}, text);
}

std::chrono::milliseconds RetryDelay(int failures, std::chrono::milliseconds first, std::chrono::milliseconds most) {
  thread_local std::minstd_rand random(std::random_device{}());
  auto delay = std::max(first, std::chrono::milliseconds(1));
  for (int i = 1; i < failures && delay < most; ++i) delay *= 2;
  delay = std::min(delay, most);
  std::uniform_real_distribution<double> jitter(0.9, 1.0);
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(delay.count()) * jitter(random)));
}

}  // namespace detail

namespace {

using detail::RetryDelay;
using detail::WriteStderr;

// Starts `fn` on a joinable thread with a stack of `stack_bytes`. Threads
// are part of what the worker is; failing to start one ends the process.
pthread_t StartThread(size_t stack_bytes, std::function<void()> fn) {
  auto t = threadx::StartWithStack(stack_bytes, std::move(fn));
  if (!t) {
    WriteStderr(fmt::format("zeebe: cannot start a handler thread: {}\n", t.error().message()));
    std::abort();
  }
  return *t;
}

// The size named by gRPC's "Received message larger than max (N vs. M)",
// or empty when the text is not that.
std::string RefusedSize(std::string_view message) {
  constexpr std::string_view kRefused = "larger than max (";
  size_t at = message.find(kRefused);
  if (at == std::string_view::npos) return "";
  std::string_view rest = message.substr(at + kRefused.size());
  size_t end = rest.find(" vs. ");
  if (end == std::string_view::npos || end == 0) return "";
  return std::string(rest.substr(0, end));
}

// The extra time an activation call gets beyond its long-polling timeout.
constexpr auto kActivationGrace = std::chrono::seconds(10);
// Beyond the longest wait or call it is about to make, how late the
// activation loop may go round again and still count as alive (a loaded
// machine delays a wake-up; a stuck loop never comes).
constexpr auto kTurnSlack = std::chrono::seconds(5);

// While a failed activation waits out its back-off, how often it looks
// whether the channel has connected again.
constexpr auto kReconnectCheck = std::chrono::milliseconds(200);

// How long the engine still reserves `job` for this worker, by the local
// clock (negative: the reservation has ended); none when the job carries
// no deadline.
std::optional<std::chrono::milliseconds> ReservationLeft(const Job& job) {
  const auto deadline = ActivationDeadline(job);
  if (!deadline) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::system_clock::now());
}

// When the engine activated `job`: its deadline less the reservation asked
// for (`timeout`); nullopt for a job without a deadline.
std::optional<std::chrono::system_clock::time_point> ActivatedAt(const Job& job, std::chrono::milliseconds timeout) {
  auto deadline = ActivationDeadline(job);
  if (!deadline) return std::nullopt;
  return *deadline - timeout;
}

}  // namespace

void JobWorker::PromiseTurn(std::chrono::steady_clock::duration next) {
  loop_due_.store(std::chrono::steady_clock::now() + next + kTurnSlack, std::memory_order_relaxed);
}

JobWorker::JobWorker(std::shared_ptr<Client> client, WorkerOptions options, JobHandler handler)
    : client_(std::move(client)),
      options_(std::move(options)),
      handler_(std::move(handler)),
      threshold_(static_cast<int>(std::round(options_.max_jobs_active * options_.poll_threshold))) {
  metrics::HandlerThreads(options_.concurrency);
  handlers_.reserve(options_.concurrency);
  for (int i = 0; i < options_.concurrency; ++i) {
    handlers_.push_back(StartThread(options_.stack_bytes, [this] { HandlerLoop(); }));
  }
  activator_ = std::thread([this] { ActivationLoop(); });
  if (options_.stream) streamer_ = std::thread([this] { StreamLoop(); });
}

JobWorker::~JobWorker() { Close(); }

// Declared with the client (zeebe.h), made here beside the worker, so that
// the client's unit does not depend on the worker's.
std::unique_ptr<JobWorker> Client::NewJobWorker(WorkerOptions options, JobHandler handler) {
  return std::make_unique<JobWorker>(shared_from_this(), std::move(options), std::move(handler));
}

void JobWorker::Close() {
  syncx::MutexLock close_lock(close_mu_);
  if (closed_) return;
  {
    syncx::MutexLock lock(mu_);
    closing_ = true;
    // The stream first: the engine pushes nothing more to a worker that is
    // going.
    if (stream_ != nullptr) stream_->TryCancel();
    if (activation_ != nullptr) activation_->TryCancel();
    stream_cv_.NotifyAll();
    activator_cv_.NotifyAll();
    handler_cv_.NotifyAll();
  }
  if (streamer_.joinable()) streamer_.join();
  activator_.join();
  for (pthread_t t : handlers_) pthread_join(t, nullptr);
  syncx::MutexLock lock(mu_);
  queue_.clear();
  closed_ = true;
}

void JobWorker::ActivationLoop() {
  const auto call_bound = options_.request_timeout + kActivationGrace;
  PromiseTurn(call_bound);
  int failures = Activate() ? 0 : 1;
  // A wait after an attempt that failed for want of a connection ends as
  // soon as the channel has one again, once between two successes: a
  // gateway that accepts connections and drops them does not make the
  // loop knock at every reconnect. An attempt that failed with a
  // connection (the gateway's own error) waits its back-off out.
  bool cut_short = false;
  bool watch_reconnect = failures > 0 && !client_->Connected();
  syncx::MutexLock lock(mu_);
  while (!closing_) {
    if (failures == 0) {
      PromiseTurn(options_.poll_interval);
      const auto until = std::chrono::steady_clock::now() + options_.poll_interval;
      while (!closing_ && finished_ == 0) {
        if (!activator_cv_.WaitUntil(mu_, until)) break;
      }
    } else {
      const auto delay = RetryDelay(failures, options_.poll_interval, options_.max_retry_delay);
      PromiseTurn(delay);
      if (WaitOutFailure(std::chrono::steady_clock::now() + delay, watch_reconnect)) cut_short = true;
      watch_reconnect = false;
    }
    if (closing_) break;
    if (finished_ > 0) --finished_;
    if (in_hand_ <= threshold_) {
      lock.Unlock();
      PromiseTurn(call_bound);
      const bool ok = Activate();
      if (ok) cut_short = false;
      watch_reconnect = !ok && !cut_short && !client_->Connected();
      lock.Lock();
      failures = ok ? 0 : std::min(failures + 1, 64);
    }
  }
}

bool JobWorker::WaitOutFailure(std::chrono::steady_clock::time_point until, bool watch_reconnect) {
  while (!closing_) {
    auto wake = until;
    if (watch_reconnect) wake = std::min(wake, std::chrono::steady_clock::now() + kReconnectCheck);
    if (activator_cv_.WaitUntil(mu_, wake)) continue;
    if (std::chrono::steady_clock::now() >= until) return false;
    // Asking the channel takes its own lock only, never ours.
    if (client_->ConnectedOrConnect()) return true;
  }
  return false;
}

bool JobWorker::Activate() {
  // A token the gateway refused is replaced and the call made once more.
  for (int attempt = 0;; ++attempt) {
    std::string token;
    const grpc::Status status = ActivateOnce(token);
    if (attempt == 0 && !token.empty() && client_->Unauthenticated(status, token)) continue;
    return Answered(status);
  }
}

grpc::Status JobWorker::ActivateOnce(std::string& token) {
  auto stub = client_->Stub();
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + options_.request_timeout + kActivationGrace);
  gateway_protocol::ActivateJobsRequest req;
  req.set_type(options_.type);
  req.set_worker(options_.name);
  req.set_timeout(options_.timeout.count());
  req.set_requesttimeout(options_.request_timeout.count());
  for (const auto& tenant : options_.tenant_ids) req.add_tenantids(tenant);
  {
    syncx::MutexLock lock(mu_);
    if (closing_) return grpc::Status::OK;
    req.set_maxjobstoactivate(options_.max_jobs_active - in_hand_);
  }
  // No token: no call. Activation backs off as in a gateway outage, a
  // line per attempt.
  auto authorized = client_->Authorize(ctx);
  if (!authorized) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, authorized.error().message());
  token = std::move(*authorized);
  {
    syncx::MutexLock lock(mu_);
    if (closing_) return grpc::Status::OK;
    activation_ = &ctx;
  }
  grpc::Status status;
  if (!stub) {
    status = grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing");
  } else {
    auto reader = stub->ActivateJobs(&ctx, req);
    gateway_protocol::ActivateJobsResponse resp;
    while (reader->Read(&resp)) {
      gateway_.store(GatewayContact::kReached, std::memory_order_relaxed);
      metrics::JobsActivated(resp.jobs_size());
      int queued = 0;
      {
        syncx::MutexLock lock(mu_);
        for (auto& job : *resp.mutable_jobs()) {
          // The queue never holds more than the jobs in hand allow; a gateway
          // that sends more than asked for makes this wait for room, which
          // the handlers make by taking the jobs queued so far.
          while (!closing_ && static_cast<int>(queue_.size()) >= options_.max_jobs_active) {
            handler_cv_.NotifyAll();
            activator_cv_.Wait(mu_);
          }
          ++in_hand_;
          queue_.push_back(std::move(job));
          ++queued;
        }
        metrics::JobsInHand(in_hand_);
      }
      WakeHandlers(queued);
    }
    status = reader->Finish();
    metrics::ActivationCallEnded();
  }
  {
    syncx::MutexLock lock(mu_);
    activation_ = nullptr;
  }
  return status;
}

bool JobWorker::Answered(const grpc::Status& status) {
  bool closing;
  {
    syncx::MutexLock lock(mu_);
    closing = closing_;
  }
  if (status.ok() || closing) {
    if (!closing) gateway_.store(GatewayContact::kReached, std::memory_order_relaxed);
    return true;
  }
  // An answer of the gateway's own (an error status it sent) proves the
  // call reached it; no connection or no answer in time does not.
  const bool reached = status.error_code() != grpc::StatusCode::UNAVAILABLE &&
                       status.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED &&
                       status.error_code() != grpc::StatusCode::CANCELLED;
  gateway_.store(reached ? GatewayContact::kReached : GatewayContact::kUnreachable, std::memory_order_relaxed);
  if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) {
    metrics::ActivationFailed();
    WriteStderr(fmt::format("zeebe: failed to activate jobs for worker {}: {}\n", options_.name, StatusText(status)));
    return false;
  }
  // RESOURCE_EXHAUSTED from the gateway is its back-pressure and passes
  // quietly. From our own transport it means a response larger than the
  // receive limit was refused: its jobs stay reserved until their
  // activation timeout and return, so say so every time.
  if (std::string size = RefusedSize(status.error_message()); !size.empty()) {
    WriteStderr(fmt::format(
        "zeebe: worker {} refused an activation response of {} bytes, larger than the receive limit of {} bytes; "
        "its jobs return after their activation timeout: {}\n",
        options_.name, size, client_->max_receive_bytes(), StatusText(status)));
    metrics::ActivationFailed();
    return false;
  }
  return true;
}

void JobWorker::WakeHandlers(int jobs) {
  if (jobs >= options_.concurrency) {
    handler_cv_.NotifyAll();
    return;
  }
  for (int i = 0; i < jobs; ++i) handler_cv_.NotifyOne();
}

void JobWorker::HandlerLoop() {
  syncx::MutexLock lock(mu_);
  for (;;) {
    while (!closing_ && queue_.empty()) handler_cv_.Wait(mu_);
    if (closing_) return;
    // A full queue holds the activation call's reading of further jobs.
    const bool was_full = static_cast<int>(queue_.size()) >= options_.max_jobs_active;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.Unlock();
    if (was_full) activator_cv_.NotifyOne();
    // Where the reservation began, taken before an extension moves the
    // deadline: the job's latency counts from there.
    const auto activated = ActivatedAt(job, options_.timeout);
    if (StartsInTime(job)) RunHandler(job, activated);
    lock.Lock();
    --in_hand_;
    ++finished_;
    metrics::JobsInHand(in_hand_);
    if (in_hand_ == options_.max_jobs_active - 1) {
      lock.Unlock();
      stream_cv_.NotifyOne();
      lock.Lock();
    }
    // The activation thread acts on a finish only once the jobs in hand
    // are down to the threshold; it counts the others when it wakes.
    if (in_hand_ <= threshold_) {
      lock.Unlock();
      activator_cv_.NotifyOne();
      lock.Lock();
    }
  }
}

bool JobWorker::StartsInTime(Job& job) const {
  const auto left = ReservationLeft(job);
  if (!left || (*left > std::chrono::milliseconds::zero() && *left >= options_.min_time_left)) return true;
  std::string not_extended;
  if (options_.extend_timeout && *left > std::chrono::milliseconds::zero()) {
    // The new deadline is counted from before the call: the engine's own
    // is later, never earlier.
    const auto asked =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    const auto timeout = std::min(options_.min_time_left + kExtensionMargin, options_.timeout);
    // No answer is worth waiting for past the reservation.
    if (auto s = client_->UpdateJobTimeout(job.key(), timeout, *left); s) {
      metrics::JobTimeoutExtended(true);
      job.set_deadline((asked + timeout).count());
      return true;
    } else {
      metrics::JobTimeoutExtended(false);
      not_extended = fmt::format(", and its timeout could not be extended ({})", s.error().message());
    }
  }
  metrics::JobExpired();
  if (logger::GetLevel() >= logger::kWarning) {
    const std::string when = *left > std::chrono::milliseconds::zero() ? fmt::format("ends in {} ms", left->count())
                                                                       : fmt::format("ended {} ms ago", -left->count());
    logger::Write(logger::kWarning, {},
                  fmt::format("zeebe: job {} of process [{}] dropped without a command: its activation {}, and one "
                              "job needs up to {} ms{}; the engine offers it again",
                              job.key(), job.bpmnprocessid(), when, options_.min_time_left.count(), not_extended));
  }
  return false;
}

void JobWorker::RunHandler(const Job& job, std::optional<std::chrono::system_clock::time_point> activated) {
  metrics::HandlerBusy(true);
  try {
    handler_(*client_, job);
  } catch (const std::exception& e) {
    WriteStderr(fmt::format("zeebe: handler of job {} threw: {}\n", job.key(), e.what()));
  } catch (...) {
    WriteStderr(fmt::format("zeebe: handler of job {} threw\n", job.key()));
  }
  metrics::HandlerBusy(false);
  // The handler has sent the job's command.
  if (activated)
    metrics::JobAnswered(std::chrono::duration<double>(std::chrono::system_clock::now() - *activated).count());
}

}  // namespace zeebe
