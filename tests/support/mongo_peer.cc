/*
 * Speaks just enough of the MongoDB wire protocol to answer a driver. Each connection runs one
 * loop: read a 16-byte header and its body, find the command document, take its first key as the
 * command name, build a BSON answer and send it. A malformed request, a closed socket or a
 * stopping server ends the loop, and returning closes the connection. The role flag and the list
 * of command names are shared between the connection threads and the test.
 */
#include "tests/support/mongo_peer.h"

#include <bson/bson.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

namespace testsupport {
namespace {

constexpr int32_t kOpReply = 1;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpMsg = 2013;
constexpr int32_t kMaxMessage = 48'000'000;

// Copied with memcpy because the fields in a message need not be aligned.
int32_t Int32At(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void AppendInt32(std::string& out, int32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

// Gathers exactly n bytes, however recv splits them. The 50 ms poll lets a waiting thread notice
// that the server is stopping; that, a closed peer and an error all give false.
bool ReadFull(int fd, uint8_t* buf, size_t n, const LoopbackServer& server) {
  size_t got = 0;
  while (got < n) {
    if (server.stopping()) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, 50);
    if (r == 0) continue;
    if (r < 0) return false;
    ssize_t k = recv(fd, buf + got, n - got, 0);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

bool WriteFull(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t k = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (k <= 0) return false;
    sent += static_cast<size_t>(k);
  }
  return true;
}

// The command document of a request: the query of an OP_QUERY, the body
// section of an OP_MSG; null when there is none.
const uint8_t* CommandOf(int32_t op, const std::vector<uint8_t>& body) {
  const uint8_t* p = body.data() + 4;  // flags
  const uint8_t* end = body.data() + body.size();
  if (op == kOpQuery) {
    p = static_cast<const uint8_t*>(std::memchr(p, 0, end - p));  // the collection's name
    // p is at the name's terminating zero: 9 bytes are that zero and the two counts, 5 is the
    // smallest BSON document.
    if (p == nullptr || end - p < 9 + 5) return nullptr;
    return p + 1 + 8;  // skip and return counts
  }
  if (op == kOpMsg) {
    // More than 5 bytes means a kind byte and at least the smallest document, so a 4-byte trailing
    // checksum is not taken for a section.
    while (end - p > 5) {
      uint8_t kind = *p++;
      if (kind == 0) return p;
      p += Int32At(p);  // a document sequence: size, name, documents
    }
  }
  return nullptr;
}

}  // namespace

std::string MongoMember::uri() const {
  return "mongodb://127.0.0.1:" + std::to_string(port()) + "/?replicaSet=rs0&heartbeatFrequencyMS=500";
}

std::vector<std::string> MongoMember::commands() const {
  syncx::MutexLock lock(mu_);
  return commands_;
}

void MongoMember::Serve(int fd) {
  const std::string me = "127.0.0.1:" + std::to_string(port());
  int32_t next_id = 1;
  for (;;) {
    // 1. One request.
    uint8_t head[16];
    if (!ReadFull(fd, head, sizeof head, server_)) return;
    int32_t length = Int32At(head), request_id = Int32At(head + 4), op = Int32At(head + 12);
    // The lower bound leaves at least 5 body bytes, so CommandOf can step over the 4 flag bytes;
    // the upper one limits the allocation.
    if (length < 16 + 5 || length > kMaxMessage) return;
    std::vector<uint8_t> body(static_cast<size_t>(length) - 16);
    if (!ReadFull(fd, body.data(), body.size(), server_)) return;
    const uint8_t* doc = CommandOf(op, body);
    if (doc == nullptr) return;
    bson_t cmd;
    bson_iter_t it;
    if (!bson_init_static(&cmd, doc, static_cast<size_t>(Int32At(doc))) || !bson_iter_init(&it, &cmd) ||
        !bson_iter_next(&it)) {
      return;
    }
    std::string name = bson_iter_key(&it);
    // Drivers may spell the name isMaster, and the comparison below expects lower case. The names
    // that commands() returns are therefore lower case too.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });

    // 2. Its answer.
    bson_t* answer = bson_new();
    if (name == "ismaster" || name == "hello") {
      // Read once, so that the role fields of one answer agree even if BecomePrimary runs
      // meanwhile.
      const bool primary = primary_.load();
      BSON_APPEND_BOOL(answer, "ismaster", primary);
      BSON_APPEND_BOOL(answer, "isWritablePrimary", primary);
      BSON_APPEND_BOOL(answer, "secondary", !primary);
      BSON_APPEND_UTF8(answer, "setName", "rs0");
      BSON_APPEND_INT32(answer, "setVersion", 1);
      bson_t hosts;
      BSON_APPEND_ARRAY_BEGIN(answer, "hosts", &hosts);
      BSON_APPEND_UTF8(&hosts, "0", me.c_str());
      bson_append_array_end(answer, &hosts);
      BSON_APPEND_UTF8(answer, "me", me.c_str());
      if (primary) BSON_APPEND_UTF8(answer, "primary", me.c_str());
      BSON_APPEND_INT32(answer, "maxBsonObjectSize", 16 * 1024 * 1024);
      BSON_APPEND_INT32(answer, "maxMessageSizeBytes", kMaxMessage);
      BSON_APPEND_INT32(answer, "maxWriteBatchSize", 100000);
      BSON_APPEND_DATE_TIME(
          answer, "localTime",
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count());
      BSON_APPEND_INT32(answer, "minWireVersion", 0);
      BSON_APPEND_INT32(answer, "maxWireVersion", 8);
    } else {
      syncx::MutexLock lock(mu_);
      commands_.push_back(name);
      BSON_APPEND_INT32(answer, "n", 1);
    }
    BSON_APPEND_DOUBLE(answer, "ok", 1.0);

    // 3. Sent in the form the request came in.
    std::string msg(16, '\0');
    if (op == kOpQuery) {
      AppendInt32(msg, 0);  // response flags
      msg.append(8, '\0');  // cursor id
      AppendInt32(msg, 0);  // starting from
      AppendInt32(msg, 1);  // documents returned
    } else {
      AppendInt32(msg, 0);  // flag bits
      msg.push_back('\0');  // a body section
    }
    msg.append(reinterpret_cast<const char*>(bson_get_data(answer)), answer->len);
    bson_destroy(answer);
    // The 16 bytes reserved at the start are filled in now that the size is known. It counts the
    // header itself: 36 bytes precede the document in an OP_REPLY, 21 in an OP_MSG. Echoing
    // request_id lets the driver match the answer to its request.
    int32_t header[4] = {static_cast<int32_t>(msg.size()), next_id++, request_id, op == kOpQuery ? kOpReply : kOpMsg};
    std::memcpy(msg.data(), header, sizeof header);
    if (!WriteFull(fd, msg)) return;
  }
}

}  // namespace testsupport
