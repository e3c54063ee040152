// The never-twice guard: what keeps a job from sending its message twice,
// and from sending it when another worker may already have it.
//
// Two ways a message could go out twice, and what closes each:
//   - the job comes back after its message went out (the completion was
//     lost, or the process stopped before it): a job begins by reading its
//     sent record (sent.h, `BeginDelivery`); when the record says the whole
//     message went out, the job is completed from it with its variables,
//     without rendering or sending (`CompleteFromRecord`), and the line
//     says so with the Message-IDs;
//   - the engine hands the job to another worker while this one still
//     sends: the engine may do so from the job's activation deadline on, so
//     no transaction's MAIL FROM goes out unless everything left of the
//     send can end before that deadline (`CommitPoint`, the point of no
//     return: once MAIL FROM is out the server may deliver). A job that
//     cannot meet it fails with the reason and sends nothing more. The
//     worker's start check (zeebe::WorkerOptions::min_time_left) and the
//     rate limiter's refusal (delivery.h) only spare a job a useless
//     start or wait; this check is the one that decides.
//
// A JobDelivery belongs to the job's thread; the Redis client it reads
// through is shared and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/app/bll/answer.h"
#include "internal/app/bll/sent.h"
#include "service/errors/error.h"
#include "service/init/redisdb/redisdb.h"
#include "service/init/zeebe/zeebe.h"
#include "service/util/ctx/context.h"
#include "service/util/json/json.h"

namespace bll {

// One job's delivery state, made when the job begins and passed beside the
// shared services (services.h) to the steps that send.
struct JobDelivery {
  int64_t job_key = 0;
  std::string process;     // bpmnProcessId, for log lines
  std::string record_key;  // SentKey of the job
  // When the engine may offer the job to another worker; none when the job
  // carries no deadline.
  std::optional<std::chrono::system_clock::time_point> deadline;
  // The record as read when the job began; none when it could not be read
  // (Deliver reads it again, and fails when it still cannot).
  std::optional<SentRecord> sent;
  JobAnswer* answer = nullptr;
  // When set, asked at the commit point for a deadline at least `needed`
  // from now, before the job gives up: it may push the job's deadline
  // later with the engine and returns the deadline the engine now holds
  // (the commit point takes it into `deadline`), or the error why it could
  // not. None: the deadline is the activation's.
  std::function<errors::Result<std::chrono::system_clock::time_point>(std::chrono::milliseconds needed)> extend;
  // With `extend`: how far from now one request may move the deadline
  // (the activation timeout); a sending-rate turn may be reserved that far.
  std::chrono::milliseconds extend_most{0};
  // smtp.returnMessageIds: a job completed from its record carries the
  // record's Message-IDs, as the handler's result would.
  bool return_message_ids = false;
  // The settings mirror of the job's project, read in the same round trip
  // as the record (BeginDelivery), for the account (handler.h, step 2).
  std::string settings_project;
  std::optional<redisdb::Reply> settings_mirror;

  // The mirror read for `project`, or null (another project, or not read).
  const redisdb::Reply* SettingsMirror(const std::string& project) const {
    return settings_mirror && project == settings_project ? &*settings_mirror : nullptr;
  }
};

// The job's result with smtp.returnMessageIds: {"messageIds": [...]}, the
// Message-IDs of `ids` ("<a@x> <b@x>", as the record and the answer keep
// them) in order, one per transaction; an empty list when nothing was sent.
json::Value MessageIdsResult(std::string_view ids);

// Reads the record of `job` through `redis` (null: none is kept). With the
// job's `project` (its "#project", when the job has one), the project's
// settings mirror is read in the same round trip: a job that sends needs it
// next, one that completes from its record has spent nothing more.
JobDelivery BeginDelivery(redisdb::Client* redis, const ctx::Context& ctx, const zeebe::Job& job, JobAnswer& answer,
                          const std::string& project = "");

// True when the record says the job's message went out: the job has then
// been completed with its variables (and, with `return_message_ids`, the
// record's Message-IDs under its element id) (or its complete command has failed,
// logged and counted as the frame does), and nothing was sent. `document`:
// the job's variables document (flow::VariablesDocumentOf) when the caller
// has it.
bool CompleteFromRecord(JobDelivery& delivery, const zeebe::Job& job, const std::string* document = nullptr);

// The line of a job whose message went out before ("不再发送").
void LogAlreadySent(const JobDelivery& delivery, const SentRecord& record);

// Before a transaction's MAIL FROM: fine when `ends_by`, the latest moment
// everything left of this send can end, comes before the job's deadline
// (asking `extend` when it does not). Otherwise the error says so, and the
// transaction must not begin. A job without a deadline (or no job) passes.
errors::Status CommitPoint(JobDelivery* delivery, std::chrono::steady_clock::time_point ends_by);

}  // namespace bll
