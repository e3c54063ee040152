// A MongoDB wire-protocol peer of the test's own, on 127.0.0.1, posing as
// the only member of replica set "rs0": a secondary until the test makes it
// the primary. For what FerretDB (a standalone server) cannot show: a
// replica set without a primary, as during an election.
//
// It answers the handshake and heartbeats (hello / isMaster, over OP_QUERY
// and OP_MSG) with its current role, and every other command with
// {"n": 1, "ok": 1}, which reads as success for ping, insert, update and
// delete; it stores nothing. Every connection is served by a thread of its
// own (loopback.h); destruction closes them all and joins the threads.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "service/util/sync/mutex.h"
#include "tests/support/loopback.h"

namespace testsupport {

class MongoMember {
 public:
  MongoMember() : server_([this](int fd) { Serve(fd); }) {}

  int port() const { return server_.port(); }
  // "mongodb://127.0.0.1:PORT/?replicaSet=rs0&heartbeatFrequencyMS=500"
  std::string uri() const;

  // Heartbeats from now on report the member as the primary.
  void BecomePrimary() { primary_.store(true); }
  // Commands other than the handshake received so far, by name.
  std::vector<std::string> commands() const;

 private:
  void Serve(int fd);

  std::atomic<bool> primary_{false};
  mutable syncx::Mutex mu_;
  std::vector<std::string> commands_ EMAIL_GUARDED_BY(mu_);
  LoopbackServer server_;  // last: stopped before the members above go
};

}  // namespace testsupport
