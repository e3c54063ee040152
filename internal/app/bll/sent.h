// The record of what a job has delivered: one Redis hash per job, so that a
// job offered again (its completion was lost, or the process stopped between
// the server's acceptance and the complete command) never sends a message
// twice.
//
// Key "email/sent/<process instance key>/<job key>", expiring a day after its
// last write (kSentRecordLifetime), longer than the engine keeps offering a
// job. Fields:
//   <Message-ID>  the JSON array of the envelope recipients of one SMTP
//                 transaction the server accepted;
//   "done"        the Message-IDs of every accepted transaction, separated
//                 by spaces: the job's whole message went out. It is
//                 written in the same command as the last transaction's
//                 field, so the two appear together or not at all.
// Each write is one MULTI/EXEC of HSET and EXPIRE on the one key, so it
// holds on a Redis Cluster as on one server.
//
// Functions of the job's own thread over the shared (thread-safe) client.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service/errors/error.h"
#include "service/init/redisdb/redisdb.h"
#include "service/util/ctx/context.h"

namespace bll {

inline constexpr std::chrono::seconds kSentRecordLifetime{24 * 3600};

struct SentRecord {
  std::vector<std::string> message_ids;  // accepted transactions
  std::set<std::string> recipients;      // their envelope recipients
  bool done = false;                     // the whole message went out
  // The Message-IDs as a log line names them ("<a@x> <b@x>").
  std::string Ids() const;
};

std::string SentKey(int64_t process_instance_key, int64_t job_key);

// The record under `key`; an empty one when there is none. A field that
// cannot be read is left out (it was not written by us).
errors::Result<SentRecord> ReadSent(redisdb::Client& redis, const ctx::Context& ctx, const std::string& key);

// The command ReadSent sends, for a caller that sends it with others in one
// round trip, and the record read from its reply; none when the reply is not
// the hash's field/value pairs (an error reply, say: ReadSent then tells
// what went wrong).
std::vector<std::string> SentRead(const std::string& key);
std::optional<SentRecord> SentFromReply(const redisdb::Reply& reply);

// Records one accepted transaction; with `done_ids` (not empty) also the
// "done" field with those Message-IDs.
errors::Status WriteSent(redisdb::Client& redis, const ctx::Context& ctx, const std::string& key,
                         const std::string& message_id, const std::vector<std::string>& recipients,
                         const std::string& done_ids);

}  // namespace bll
