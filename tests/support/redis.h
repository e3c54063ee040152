// Real redis-server peers for tests, on 127.0.0.1 and free ports.
//
// `RedisServer` is one server that requires a password. `RedisCluster` is
// three masters (no replicas) joined with `redis-cli --cluster create`, each
// requiring the same password; its constructor returns once every node sees
// the whole cluster with all slots served. Both stop their processes and
// remove their files when destroyed. `Cli` runs redis-cli against one server
// (the password goes through the environment, never the command line of
// redis-cli) and returns what it printed.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/init/redisdb/redisdb.h"
#include "tests/support/process.h"

namespace testsupport {

// Full path of a program found on PATH (empty when missing).
std::string FindProgram(const std::string& name);

// The password a test server requires unless told another.
inline constexpr char kTestRedisPassword[] = "s3cret-redis-pw";

class RedisServer {
 public:
  // `extra` are further redis-server arguments.
  explicit RedisServer(std::string password = kTestRedisPassword, std::vector<std::string> extra = {});
  ~RedisServer();

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& password() const { return password_; }
  std::string Cli(const std::vector<std::string>& args) const;
  // A client of the service's own over this server, with a pool of its
  // own (as one instance has); throws when it cannot connect.
  std::shared_ptr<redisdb::Client> Connect() const;
  // Kills the server at once (SIGKILL).
  void Kill();
  // An outage: `Stop` kills the server (its data is lost, nothing is saved),
  // `Start` runs it again on the same port with the same password and
  // arguments, empty, and returns once it accepts connections.
  void Stop() { Kill(); }
  void Start();

 private:
  TempDir dir_;
  std::string password_;
  std::vector<std::string> extra_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

class RedisCluster {
 public:
  // With `full_coverage` false, nodes keep serving their slots while another
  // node is down.
  explicit RedisCluster(std::string password = "s3cret-cluster-pw", bool full_coverage = true);
  ~RedisCluster();

  std::vector<std::string> addrs() const;
  const std::string& password() const { return password_; }
  int port(int node) const { return ports_[node]; }
  std::string Cli(int node, const std::vector<std::string>& args) const;
  std::string NodeID(int node) const;
  // The node (0..2) that serves `slot`.
  int NodeOfSlot(int slot) const;
  void Kill(int node);

 private:
  TempDir dir_;
  std::string password_;
  std::vector<int> ports_;
  std::vector<std::unique_ptr<Process>> procs_;
};

// A fixture run once per kind of deployment: its parameter "single" or
// "cluster" chooses a client (pool size 4) of the shared server or the
// shared cluster, started when a test first needs it (ctest runs every test
// in a process of its own, so only what the test uses is started).
class RedisKindTest : public ::testing::TestWithParam<std::string> {
 public:
  // The configuration section of kind "single" or "cluster".
  static config::Redis Config(const std::string& kind);

 protected:
  void SetUp() override;
  void TearDown() override { cleanup::Run(clean); }

  std::shared_ptr<redisdb::Client> rdb;
  cleanup::Func clean;
};

// One server and one cluster per test process, started on first use and
// shared by every test that asks (they live until the process ends).
RedisServer& SharedRedis();
RedisCluster& SharedCluster();

// The configuration's "redis:" section (YAML) for `server`.
std::string RedisYaml(const RedisServer& server);

// A stand-in that accepts connections on 127.0.0.1 and answers "+PONG" to
// the first PING only once `Release` is called: it holds a client that
// connects to it inside its start-up PING for as long as a test needs.
// Nothing else is answered. Without a password only.
class LateRedis {
 public:
  LateRedis();
  ~LateRedis();
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits until a PING has arrived (and is being held).
  bool WaitForPing(std::chrono::milliseconds timeout);
  void Release() { released_ = true; }

 private:
  void Serve();
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> pinged_{false}, released_{false}, stop_{false};
  std::thread thread_;
};

}  // namespace testsupport
