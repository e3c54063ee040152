// The job worker: activates jobs of one type and runs each through a handler.
//
// Threads: one activation thread and `concurrency` handler threads. A job is
// "in hand" from the moment its batch arrives until its handler returns; at
// most `max_jobs_active` are in hand, and they wait in a queue of that size
// until a handler thread is free, which takes the oldest.
//
// Activation policy: one activation at start; afterwards the activation
// thread wakes whenever a job finishes, or after `poll_interval` without one,
// and activates again when `threshold` or fewer jobs are in hand, asking for
// `max_jobs_active` minus those in hand. One activation reads the
// ActivateJobs stream to its end, with a deadline of the request timeout plus
// 10 s. Its errors are written to standard error, one line each (the end of
// the stream and the gateway's RESOURCE_EXHAUSTED back-pressure are not
// errors; a response that the client refused for being larger than its
// receive limit is, and its line names the size). After a failed attempt
// the next one waits instead: `poll_interval`, doubled with each further
// failure in a row up to `max_retry_delay` (10 s), each wait shortened by up
// to a tenth at random so that many workers do not knock in step; finishing
// jobs do not cut it short. When the attempt failed for want of a
// connection, the channel connecting again does: the gateway's return is
// noticed within the channel's own reconnect pause (at most about 2 s), not
// after the rest of a 10 s wait. The first activation that does not fail brings
// back the policy above. An unreachable gateway thus costs a few lines a
// minute, not ten a second.
//
// Each activation counts, for the metrics (service/metrics), the jobs it
// received and whether it failed. The worker keeps its own liveness, which
// the readiness check and the service manager's watchdog ask it for:
// whether the last activation call reached the gateway at all
// (`gateway_contact`), and, renewed before each wait and each activation
// call, when the loop promises to go round again (`loop_due_by`: the wait,
// or the call's deadline, plus a few seconds). The watchdog keeps the
// process alive only while that promise holds, so a stuck loop ends it and
// busy handler threads do not.
//
// With `stream`, a third thread keeps a StreamActivatedJobs stream open
// beside the polling: pushed jobs join the same queue, count as in hand and
// go through the same check and handlers (counted apart, as pushed). While
// the jobs in hand are at `max_jobs_active` the thread does not read the
// stream, so that gRPC's flow control holds the engine back rather than
// jobs waiting out their reservation here. After an error or an end the
// stream is opened again after the activation's back-off (`poll_interval`
// doubling to `max_retry_delay`, less up to a tenth; a stream that brought
// jobs or lived that long starts the count again); errors are written to
// standard error, one line each. A gateway that does not offer the call
// (UNIMPLEMENTED: an engine before 8.3) leaves the worker polling: said
// once, and asked again quietly every kStreamAskAgainAfter.
//
// Before a handler thread starts a job it checks the job's activation
// deadline: a job whose reservation has ended, or ends sooner than
// `min_time_left`, is dropped without a command (logged at warning level
// and counted), since the engine may hand it to another worker before this
// one could finish it; with `extend_timeout` the engine is first asked to
// reserve it for longer (zeebe.h).
//
// `Close` closes the stream first (no job is pushed to a worker that is
// going), then stops activating (an open activation call is cancelled) and
// starting jobs, lets every busy handler thread finish its job, drops the
// queued jobs without a command (the engine offers them again after their
// activation timeout) and returns once every thread has ended.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "service/init/zeebe/zeebe.h"
#include "service/util/sync/mutex.h"

namespace grpc {
class ClientContext;
class Status;
}  // namespace grpc

namespace zeebe {

// How long after an UNIMPLEMENTED answer the stream is tried again.
inline constexpr std::chrono::minutes kStreamAskAgainAfter{5};
// Whether the last activation call that ended reached the gateway (it was
// answered, with jobs, nothing, or an error of the gateway's own), or could
// not reach it (unavailable, no answer in time).
enum class GatewayContact { kUnknown, kReached, kUnreachable };

class JobWorker {
 public:
  JobWorker(std::shared_ptr<Client> client, WorkerOptions options, JobHandler handler);
  ~JobWorker();  // closes
  JobWorker(const JobWorker&) = delete;
  JobWorker& operator=(const JobWorker&) = delete;

  // Idempotent; safe from any thread but the worker's own.
  void Close() EMAIL_EXCLUDES(close_mu_, mu_);

  int threshold() const { return threshold_; }

  // Liveness (above); safe from any thread. `loop_due_by` reads
  // time_point::max() until the loop has made its first promise.
  GatewayContact gateway_contact() const { return gateway_.load(std::memory_order_relaxed); }
  std::chrono::steady_clock::time_point loop_due_by() const { return loop_due_.load(std::memory_order_relaxed); }

 private:
  void ActivationLoop() EMAIL_EXCLUDES(mu_);
  // False when the attempt failed (its error line is written).
  bool Activate() EMAIL_EXCLUDES(mu_);
  // One activation call; `token` is the access token it carried (empty:
  // none).
  grpc::Status ActivateOnce(std::string& token) EMAIL_EXCLUDES(mu_);
  // Counts and logs how the call ended; false when it failed.
  bool Answered(const grpc::Status& status) EMAIL_EXCLUDES(mu_);
  // Waits until `until`, or until closing, or (with `watch_reconnect`)
  // until the channel holds a connection again: then true.
  bool WaitOutFailure(std::chrono::steady_clock::time_point until, bool watch_reconnect) EMAIL_REQUIRES(mu_);
  // stream.cc: keeps the stream open until closing.
  void StreamLoop() EMAIL_EXCLUDES(mu_);
  // Reads one stream to its end; `pushed` counts the jobs it brought.
  grpc::Status ReadStream(int& pushed) EMAIL_EXCLUDES(mu_);
  void HandlerLoop() EMAIL_EXCLUDES(mu_);
  // Wakes as many handler threads as `jobs` newly queued can keep busy.
  void WakeHandlers(int jobs) EMAIL_EXCLUDES(mu_);
  // False when `job`'s reservation ends too soon to start it
  // (WorkerOptions::min_time_left) and could not be extended: the job is
  // then logged and counted. An extended job gets its new deadline.
  bool StartsInTime(Job& job) const;
  // Runs the handler; `activated` (when the job's reservation began) times
  // the job's latency.
  void RunHandler(const Job& job, std::optional<std::chrono::system_clock::time_point> activated);
  // Renews the loop's promise to go round again within `next` (plus slack).
  void PromiseTurn(std::chrono::steady_clock::duration next);

  std::shared_ptr<Client> client_;
  WorkerOptions options_;
  JobHandler handler_;
  int threshold_;
  std::atomic<GatewayContact> gateway_{GatewayContact::kUnknown};
  std::atomic<std::chrono::steady_clock::time_point> loop_due_{std::chrono::steady_clock::time_point::max()};

  syncx::Mutex mu_;
  // One condition per kind of waiter, woken outside the lock, so that a
  // change wakes only a thread that can act on it and that thread does not
  // queue for the lock (with 16 handlers, waking all of them per job cost
  // more than the job's own work).
  syncx::CondVar activator_cv_;  // a job finished, the queue has room, or closing
  syncx::CondVar handler_cv_;    // a job was queued, or closing
  syncx::CondVar stream_cv_;     // the jobs in hand went below the most, or closing
  bool closing_ EMAIL_GUARDED_BY(mu_) = false;
  int in_hand_ EMAIL_GUARDED_BY(mu_) = 0;
  int finished_ EMAIL_GUARDED_BY(mu_) = 0;                           // finishes not yet seen by the activation thread
  std::deque<Job> queue_ EMAIL_GUARDED_BY(mu_);                      // received, not started
  grpc::ClientContext* activation_ EMAIL_GUARDED_BY(mu_) = nullptr;  // the open activation call
  grpc::ClientContext* stream_ EMAIL_GUARDED_BY(mu_) = nullptr;      // the open stream

  // Taken before mu_. The threads are started by the constructor and
  // joined by the first Close.
  syncx::Mutex close_mu_;
  bool closed_ EMAIL_GUARDED_BY(close_mu_) = false;
  std::thread activator_;
  std::thread streamer_;             // with options_.stream
  std::vector<pthread_t> handlers_;  // started with options_.stack_bytes of stack
};

}  // namespace zeebe
