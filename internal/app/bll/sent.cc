/*
 * Records in a Redis hash which recipients each message of a job went to, so that a later reader
 * can tell what was sent. Each message id is a field holding a JSON array of addresses, and one
 * extra field marks completion and lists the ids in order. WriteSent adds to the hash; ReadSent
 * fetches it directly, while SentRead and SentFromReply split the same read into command and reply
 * for callers that send it themselves.
 */
#include "internal/app/bll/sent.h"

#include <fmt/format.h>

#include "service/util/json/json.h"

namespace bll {

namespace {
// Shares the hash with the message ids, so no message id may equal it.
constexpr char kDone[] = "done";
}  // namespace

std::string SentRecord::Ids() const { return fmt::format("{}", fmt::join(message_ids, " ")); }

std::string SentKey(int64_t process_instance_key, int64_t job_key) {
  return fmt::format("email/sent/{}/{}", process_instance_key, job_key);
}

namespace {

// The record from the hash's fields.
SentRecord ParseSent(const std::map<std::string, std::string>& fields) {
  SentRecord record;
  for (const auto& [field, value] : fields) {
    if (field == kDone) {
      record.done = true;
      continue;
    }
    auto recipients = json::Unmarshal(value);
    // A value that is not a JSON array is skipped together with its id, and the rest of the record
    // still counts.
    if (!recipients || !recipients->is_array()) continue;
    record.message_ids.push_back(field);
    for (const auto& r : *recipients) {
      if (r.is_string()) record.recipients.insert(r.get<std::string>());
    }
  }
  // The order of the transactions, as "done" lists them.
  if (auto done = fields.find(kDone); done != fields.end() && !done->second.empty()) {
    std::vector<std::string> ids;
    // With "a b", start goes 0, 2, 4: "a" ends at the space at 1, "b" at the end of the text, 3,
    // and 4 ends the loop. Repeated spaces yield no empty ids.
    for (size_t start = 0; start <= done->second.size();) {
      size_t space = done->second.find(' ', start);
      if (space == std::string::npos) space = done->second.size();
      if (space > start) ids.push_back(done->second.substr(start, space - start));
      start = space + 1;
    }
    // Replaces the ids gathered above, which came in the map's sorted order. The recipients stay
    // as collected.
    record.message_ids = std::move(ids);
  }
  return record;
}

}  // namespace

errors::Result<SentRecord> ReadSent(redisdb::Client& redis, const ctx::Context& ctx, const std::string& key) {
  auto fields = redis.HGetAll(ctx, key);
  if (!fields) return std::unexpected(fields.error());
  return ParseSent(*fields);
}

std::vector<std::string> SentRead(const std::string& key) { return {"HGETALL", key}; }

std::optional<SentRecord> SentFromReply(const redisdb::Reply& reply) {
  // HGETALL answers with fields and values alternating, so an odd count cannot be paired. An empty
  // array, as for a missing key, gives an empty record.
  if (reply.type != redisdb::Reply::Type::kArray || reply.elements.size() % 2 != 0) return std::nullopt;
  std::map<std::string, std::string> fields;
  for (size_t i = 0; i + 1 < reply.elements.size(); i += 2) fields[reply.elements[i].str] = reply.elements[i + 1].str;
  return ParseSent(fields);
}

errors::Status WriteSent(redisdb::Client& redis, const ctx::Context& ctx, const std::string& key,
                         const std::string& message_id, const std::vector<std::string>& recipients,
                         const std::string& done_ids) {
  auto list = json::Marshal(json::Value(recipients));
  if (!list) return std::unexpected(list.error());
  std::vector<std::string> hset = {"HSET", key, message_id, *list};
  if (!done_ids.empty()) {
    hset.push_back(kDone);
    hset.push_back(done_ids);
  }
  // Both commands go in one transaction, so the hash is not left without an expiry if the
  // connection drops between them. Each write starts the lifetime anew.
  auto tx = redis.NewTxPipeline();
  tx->Do(std::move(hset));
  tx->Do({"EXPIRE", key, std::to_string(kSentRecordLifetime.count())});
  auto replies = tx->Exec(ctx);
  if (!replies) return std::unexpected(replies.error());
  // A transaction can go through while a command inside it fails, for instance on a key of another
  // type, so each reply is looked at.
  for (const auto& r : *replies) {
    if (r.type == redisdb::Reply::Type::kError) return errors::Fail(r.str);
  }
  return {};
}

}  // namespace bll
