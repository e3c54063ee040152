/*
 * Keeps the state that decides whether a job may send. BeginDelivery fills a JobDelivery from the
 * job and its sent record, CompleteFromRecord ends a job whose record is done, and CommitPoint
 * compares the time a send still needs with the job's deadline. The delivery is passed along and
 * changed on the way: a granted extension replaces its deadline, so later checks measure against
 * the new one.
 */
#include "internal/app/bll/guard.h"

#include <fmt/format.h>

#include "service/flow/flow.h"
#include "service/init/cache/setting/setting.h"
#include "service/logger/logger.h"

namespace bll {

namespace {

using std::chrono::milliseconds;

// Seconds, for error texts.
double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

JobDelivery BeginDelivery(redisdb::Client* redis, const ctx::Context& ctx, const zeebe::Job& job, JobAnswer& answer,
                          const std::string& project) {
  JobDelivery d;
  d.job_key = job.key();
  d.process = job.bpmnprocessid();
  d.record_key = SentKey(job.processinstancekey(), job.key());
  d.deadline = zeebe::ActivationDeadline(job);
  d.answer = &answer;
  if (redis == nullptr) {
    // An empty record, not none: none stands for a record that could not be read, while here there
    // is nothing to read.
    d.sent = SentRecord{};
    return d;
  }
  // Has three states: unset means the record is still to be read alone, an error means Redis
  // failed the pipeline, and a value is the record itself.
  std::optional<errors::Result<SentRecord>> read;
  if (!project.empty()) {
    // Both in one round trip (on a cluster, one per node that holds a key).
    auto pipeline = redis->NewPipeline();
    pipeline->Do(SentRead(d.record_key));
    pipeline->Do(setting::MirrorRead(project));
    auto replies = pipeline->Exec(ctx);
    if (!replies) {
      read = std::unexpected(replies.error());  // Redis did not answer: not asked twice
    } else if (replies->size() == 2) {
      // Replies come in the order of the Do calls: the record first, the mirror second.
      if (auto sent = SentFromReply((*replies)[0])) read = std::move(*sent);
      // The project is kept with its mirror because SettingsMirror hands the reply out for that
      // project only.
      d.settings_project = project;
      d.settings_mirror = std::move((*replies)[1]);
    }
  }
  // Otherwise, or when the record's reply was no hash, the record alone:
  // its error is then the one logged.
  errors::Result<SentRecord> record = read ? std::move(*read) : ReadSent(*redis, ctx, d.record_key);
  if (record) {
    d.sent = std::move(*record);
  } else {
    logger::Errorf("流程 [{}] 任务 {} 的发送记录读取失败: {}", d.process, d.job_key, record.error().message());
  }
  return d;
}

void LogAlreadySent(const JobDelivery& delivery, const SentRecord& record) {
  logger::WithContext(nullptr).Infof("流程 [{}] 任务 {} 的邮件已发送过 (Message-ID {}), 不再发送, 完成任务",
                                     delivery.process, delivery.job_key, record.Ids());
}

bool CompleteFromRecord(JobDelivery& delivery, const zeebe::Job& job, const std::string* document) {
  // An unread record also gives false, so the job goes on to the frame.
  if (!delivery.sent || !delivery.sent->done) return false;
  // A job whose variables are no document never sent anything: the frame
  // fails it as usual.
  std::string variables;
  if (document != nullptr) {
    variables = *document;
  } else if (auto own = flow::VariablesDocumentOf(job)) {
    variables = std::move(*own);
  } else {
    return false;
  }
  if (delivery.return_message_ids) {
    // As the frame stores a handler's result: under the job's element id.
    auto decoded = json::Unmarshal(variables);
    if (!decoded) return false;
    // A null document becomes an empty object, so that the result can be stored under the element
    // id.
    if (decoded->is_null()) *decoded = json::Value::object();
    (*decoded)[job.elementid()] = MessageIdsResult(delivery.sent->Ids());
    auto encoded = json::Marshal(*decoded);
    if (!encoded) return false;
    variables = std::move(*encoded);
  }
  LogAlreadySent(delivery, *delivery.sent);
  delivery.answer->Delivered(delivery.sent->Ids());
  flow::CompleteWith(*delivery.answer, job, variables);
  return true;
}

// Splits at single spaces and drops empty pieces. For "<a@x> <b@x>" the first space is at 5,
// giving characters 0 to 4; the next search starts at 6, finds no space and takes the rest up to
// 11, and at becomes 12, which ends the loop.
json::Value MessageIdsResult(std::string_view ids) {
  json::Value list = json::Value::array();
  for (size_t at = 0; at < ids.size();) {
    const size_t space = ids.find(' ', at);
    const size_t end = space == std::string_view::npos ? ids.size() : space;
    if (end > at) list.push_back(std::string(ids.substr(at, end - at)));
    at = end + 1;
  }
  return json::Value{{"messageIds", std::move(list)}};
}

errors::Status CommitPoint(JobDelivery* delivery, std::chrono::steady_clock::time_point ends_by) {
  if (delivery == nullptr || !delivery->deadline) return {};
  const auto now = std::chrono::steady_clock::now();
  const auto needed = ends_by - now;
  // Reads the clock at each call, because extend may have waited for the engine in between.
  auto left = [&] { return *delivery->deadline - std::chrono::system_clock::now(); };
  // Strictly less: a send that could end exactly at the deadline is refused.
  if (needed < left()) return {};
  std::string extension;
  if (delivery->extend) {
    // Rounded up to whole milliseconds so that the request is never shorter than the need. With 12
    // s needed and 10 s left, 12000 ms is asked for; if the new deadline is then 15 s away, the
    // send may begin. The need is not measured again after the wait, which errs on the long side.
    auto later = delivery->extend(std::chrono::ceil<milliseconds>(needed));
    if (later) {
      delivery->deadline = *later;
      if (needed < left()) return {};
    } else {
      extension = fmt::format("; its deadline could not be moved: {}", later.error().message());
    }
  }
  return errors::Failf(
      "the job's activation deadline is {:.1f} s away, and what is left of this send may take {:.1f} s: nothing more "
      "is sent, so that the job cannot be delivered twice once the engine offers it again{}",
      Seconds(left()), Seconds(needed), extension);
}

}  // namespace bll
