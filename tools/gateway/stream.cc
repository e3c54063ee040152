// StreamActivatedJobs: jobs pushed to open streams as they become
// activatable.
#include <grpcpp/grpcpp.h>

#include <algorithm>

#include <fmt/format.h>

#include "tools/gateway/impl.h"

namespace gatewaydouble {

void Gateway::Impl::PushLocked(Job& job) {
  if (job.state != JobState::kActivatable || job.not_before > Clock::now()) return;
  const size_t count = streams.size();
  for (size_t i = 0; i < count; ++i) {
    // Round the open streams, so that several workers share the jobs.
    const size_t index = (next_stream + i) % count;
    auto queue = stream_queues.find(index);
    if (queue == stream_queues.end()) continue;
    const Stream& stream = streams[index];
    if (stream.type != job.spec.type || !ServesTenant(stream.tenantIds, job.spec.tenantId)) continue;
    const auto now = Clock::now();
    const StreamQueue& q = queue->second;
    if (q.pushes.size() >= kStreamBacklog || (q.writing && now - q.write_began >= kStreamStalled)) continue;
    job.state = JobState::kActivated;
    job.worker = stream.worker;
    job.deadline = now + job.spec.reservation.value_or(std::chrono::milliseconds(stream.timeout));
    queue->second.pushes.push_back({.key = job.key, .due = now + turn});
    next_stream = index + 1;
    cv.NotifyAll();
    return;
  }
}

grpc::Status Gateway::Impl::StreamActivatedJobs(grpc::ServerContext* ctx, const gp::StreamActivatedJobsRequest* req,
                                                grpc::ServerWriter<gp::ActivatedJob>* writer) {
  if (auto st = Admit(ctx, Call::kStreamActivatedJobs); !st.ok()) return st;
  if (req->type().empty()) {
    return {grpc::StatusCode::INVALID_ARGUMENT, "Expected to stream activated jobs of a non-empty type"};
  }
  if (req->timeout() < 1) {
    return {grpc::StatusCode::INVALID_ARGUMENT,
            fmt::format("Expected to stream activated jobs with timeout to be greater than zero, but it was {}",
                        req->timeout())};
  }
  // The client learns that the stream is open before any job comes.
  writer->SendInitialMetadata();

  syncx::MutexLock lock(mu);
  const size_t index = streams.size();
  Stream s;
  s.type = req->type();
  s.worker = req->worker();
  s.timeout = req->timeout();
  s.fetchVariable.assign(req->fetchvariable().begin(), req->fetchvariable().end());
  s.tenantIds.assign(req->tenantids().begin(), req->tenantids().end());
  s.peer = ctx->peer();
  streams.push_back(std::move(s));
  stream_queues[index];
  cv.NotifyAll();

  const int broken = breaks;
  grpc::Status status = grpc::Status::OK;
  for (;;) {
    if (stopping || ctx->IsCancelled()) break;
    if (breaks != broken) {
      status = {grpc::StatusCode::UNAVAILABLE, "the stream was broken"};
      break;
    }
    auto& pushes = stream_queues[index].pushes;
    const auto now = Clock::now();
    if (pushes.empty() || pushes.front().due > now) {
      cv.WaitUntil(mu, pushes.empty() ? now + kCancelCheck : std::min(pushes.front().due, now + kCancelCheck));
      continue;
    }
    const int64_t key = pushes.front().key;
    pushes.pop_front();
    auto it = jobs.find(key);
    if (it == jobs.end() || it->second.state != JobState::kActivated) continue;
    gp::ActivatedJob out;
    DescribeLocked(it->second, &out);
    stream_queues[index].writing = true;
    stream_queues[index].write_began = Clock::now();
    // Counted as written before the Write: the reader may have the job
    // before the Write returns here, and what it has is among the keys.
    streams[index].keys.push_back(key);
    lock.Unlock();
    // Waits while the reader does not take what was written before.
    const bool written = writer->Write(out);
    lock.Lock();
    stream_queues[index].writing = false;
    if (!written) {
      streams[index].keys.pop_back();  // only this call adds to its keys
      // The worker went away: as a poll's answer that could not be given,
      // the job is offered again at once.
      if (auto j = jobs.find(key); j != jobs.end() && j->second.state == JobState::kActivated) {
        j->second.state = JobState::kActivatable;
        j->second.worker.clear();
      }
      cv.NotifyAll();
      break;
    }
    cv.NotifyAll();
  }
  // Jobs pushed and not written go back to the engine's offer.
  for (const Push& p : stream_queues[index].pushes) {
    if (auto j = jobs.find(p.key); j != jobs.end() && j->second.state == JobState::kActivated) {
      j->second.state = JobState::kActivatable;
      j->second.worker.clear();
    }
  }
  stream_queues.erase(index);
  streams[index].open = false;
  cv.NotifyAll();
  return status;
}

}  // namespace gatewaydouble
