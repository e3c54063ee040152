/*
 * Runs real redis-server processes, one alone or three as a cluster, and queries them through
 * redis-cli, whose printed text is the result. StartServer and RunCli serve both kinds; the
 * classes on top keep ports and passwords, so a single server can be killed and started again at
 * the same address. RedisKindTest picks one of the two shared servers by its test parameter and
 * opens a client to it. LateRedis is no Redis at all but a thread on a plain socket that withholds
 * its PING replies until it is released.
 */
#include "tests/support/redis.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

using namespace std::chrono_literals;

std::string RunCli(int port, const std::string& password, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {FindProgram("redis-cli"), "-h", "127.0.0.1", "-p", std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions o;
  // Handed over in the environment and not with -a, for which redis-cli prints a warning that
  // would end up in the text returned below.
  o.env["REDISCLI_AUTH"] = password;
  Process p(argv, o);
  if (!p.Wait(60s)) throw std::runtime_error("redis-cli did not finish");
  // The exit status is not examined: callers look for expected words in the text, and an error
  // message simply lacks them.
  return p.Stdout() + p.Stderr();
}

std::unique_ptr<Process> StartServer(const TempDir& dir, const std::string& name, int port, const std::string& password,
                                     std::vector<std::string> extra) {
  auto node_dir = dir.path() / name;
  std::filesystem::create_directories(node_dir);
  // With snapshots and the append-only file both off, data lives in memory alone and a restarted
  // server comes up empty. "--daemonize no" keeps the server the direct child of Process, which
  // could not kill it otherwise.
  std::vector<std::string> argv = {FindProgram("redis-server"),
                                   "--port",
                                   std::to_string(port),
                                   "--bind",
                                   "127.0.0.1",
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--dir",
                                   node_dir.string(),
                                   "--requirepass",
                                   password,
                                   "--daemonize",
                                   "no"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto p = std::make_unique<Process>(argv);
  // On failure the exception destroys `p`, which kills the server.
  if (!WaitForPort(port, 10s)) throw std::runtime_error("redis-server did not start: " + p->Stderr() + p->Stdout());
  return p;
}

}  // namespace

// Process runs programs with execve, which needs a path, so the search through PATH is done here.
// Nothing found gives an empty string.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    auto p = std::filesystem::path(dir) / name;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

RedisServer::RedisServer(std::string password, std::vector<std::string> extra)
    : password_(std::move(password)), extra_(std::move(extra)) {
  port_ = FreePort();
  proc_ = StartServer(dir_, "single", port_, password_, extra_);
}

void RedisServer::Start() {
  // The old server has to release the port first. Otherwise the new one could not bind it, while
  // WaitForPort would connect to the old one and report success.
  Kill();
  proc_ = StartServer(dir_, "single", port_, password_, extra_);
}

RedisServer::~RedisServer() = default;

std::shared_ptr<redisdb::Client> RedisServer::Connect() const {
  config::Redis cfg;
  cfg.Addrs = {addr()};
  cfg.Password = password();
  auto opened = redisdb::NewRedisDB(cfg);
  if (!opened) throw std::runtime_error(opened.error().message());
  return opened->client;
}

std::string RedisServer::Cli(const std::vector<std::string>& args) const { return RunCli(port_, password_, args); }

void RedisServer::Kill() {
  if (proc_) KillAndWait(*proc_);
}

RedisCluster::RedisCluster(std::string password, bool full_coverage) : password_(std::move(password)) {
  std::vector<std::string> create = {"--cluster", "create"};
  for (int i = 0; i < 3; ++i) {
    int port = FreePort();
    // By default the bus port is the client port plus 10000, which a port from the kernel can push
    // out of range: 56000 would give 66000, above 65535. So it is chosen separately.
    int bus = FreePort();
    while (bus == port) bus = FreePort();
    ports_.push_back(port);
    // The node is accepting connections before the loop asks for more ports, so its client port is
    // not handed out a second time.
    procs_.push_back(StartServer(dir_, "node" + std::to_string(i), port, password_,
                                 {"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf", "--cluster-port",
                                  std::to_string(bus), "--cluster-node-timeout", "1000", "--masterauth", password_,
                                  "--cluster-require-full-coverage", full_coverage ? "yes" : "no"}));
    create.push_back("127.0.0.1:" + std::to_string(port));
  }
  // No replicas makes all three nodes masters. --cluster-yes answers the confirmation prompt,
  // which could not be answered on a standard input of /dev/null.
  create.insert(create.end(), {"--cluster-replicas", "0", "--cluster-yes"});
  std::string out = RunCli(ports_[0], password_, create);
  if (out.find("All 16384 slots covered") == std::string::npos) throw std::runtime_error("cluster create: " + out);
  // Wait until every node knows the other two and sees every slot served.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // The nodes learn of each other by gossip, so one may lag behind the node that redis-cli talked
  // to. The 30 seconds are shared by all three, and cluster_known_nodes counts the node itself.
  for (int i = 0; i < 3; ++i) {
    for (;;) {
      std::string info = Cli(i, {"CLUSTER", "INFO"});
      if (info.find("cluster_state:ok") != std::string::npos &&
          info.find("cluster_slots_ok:16384") != std::string::npos &&
          info.find("cluster_known_nodes:3") != std::string::npos) {
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("cluster not ready: " + info);
      std::this_thread::sleep_for(50ms);
    }
  }
}

RedisCluster::~RedisCluster() = default;

std::vector<std::string> RedisCluster::addrs() const {
  std::vector<std::string> out;
  for (int p : ports_) out.push_back("127.0.0.1:" + std::to_string(p));
  return out;
}

std::string RedisCluster::Cli(int node, const std::vector<std::string>& args) const {
  return RunCli(ports_[node], password_, args);
}

std::string RedisCluster::NodeID(int node) const {
  // redis-cli ends its output with a newline, which would spoil the id as an argument of a further
  // command.
  std::string id = Cli(node, {"CLUSTER", "MYID"});
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

int RedisCluster::NodeOfSlot(int slot) const {
  // Each node's own line of CLUSTER NODES ("myself") ends with its slot ranges.
  for (int n = 0; n < 3; ++n) {
    std::stringstream lines(Cli(n, {"CLUSTER", "NODES"}));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("myself") == std::string::npos) continue;
      std::stringstream words(line);
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      // Eight fields come before the slots: id, address, flags, master, ping, pong, epoch and link
      // state. So the slots start at index 8.
      for (size_t i = 8; i < w.size(); ++i) {
        if (w[i].starts_with("[")) continue;  // a slot being moved
        auto dash = w[i].find('-');
        // "0-5460" gives 0 and 5460. A single slot such as "5461" has no dash, the whole word is
        // the number, and both ends are equal.
        int lo = std::stoi(w[i].substr(0, dash));
        int hi = dash == std::string::npos ? lo : std::stoi(w[i].substr(dash + 1));
        if (slot >= lo && slot <= hi) return n;
      }
    }
  }
  // No node claimed the slot. That includes a slot whose owner was killed: redis-cli then prints a
  // connection error, which has no "myself" line.
  return -1;
}

void RedisCluster::Kill(int node) {
  procs_[node]->Signal(SIGKILL);
  // Reaps the process, so on return the kernel has closed its connections and its port.
  procs_[node]->Wait(5s);
}

config::Redis RedisKindTest::Config(const std::string& kind) {
  // The shared servers start on their first use, so a run with only the single kind never builds a
  // cluster.
  if (kind == "cluster") return {"cluster", SharedCluster().addrs(), SharedCluster().password(), 4};
  return {"single", {SharedRedis().addr()}, SharedRedis().password(), 4};
}

void RedisKindTest::SetUp() {
  auto opened = redisdb::NewRedisDB(Config(GetParam()));
  // A failed assertion returns from SetUp at once, before `opened` is dereferenced, and googletest
  // then skips the test body.
  ASSERT_TRUE(opened) << opened.error().message();
  rdb = opened->client;
  clean = opened->cleanup;
}

// Destroyed when the test program exits: the servers run in process groups
// of their own and would otherwise outlive it.
RedisServer& SharedRedis() {
  static RedisServer server;
  return server;
}

RedisCluster& SharedCluster() {
  static RedisCluster cluster;
  return cluster;
}

std::string RedisYaml(const RedisServer& server) {
  return "redis:\n  type: single\n  addrs:\n    - " + server.addr() + "\n  password: " + server.password() + "\n";
}

LateRedis::LateRedis() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Listening begins before the thread does, so a client that connects right after construction
  // waits in the backlog and is not refused.
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("LateRedis: cannot listen");
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

LateRedis::~LateRedis() {
  stop_ = true;
  released_ = true;
  // The thread sees stop_ within one poll timeout, about 20 ms. It has to be joined before the
  // close below, because Serve still polls and accepts on that descriptor.
  thread_.join();
  close(listen_fd_);
}

bool LateRedis::WaitForPing(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Serve sets the flag when a PING arrives, even while the reply is held back, so a test can wait
  // for the client to be stuck before it releases it.
  while (!pinged_) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void LateRedis::Serve() {
  // The two vectors run in parallel: inbox[i] holds the unhandled bytes of conns[i]. Entries are
  // not erased, a closed connection just becomes -1, so the indexes stay matched.
  std::vector<int> conns;
  std::vector<std::string> inbox;
  while (!stop_) {
    std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}};
    for (int c : conns) fds.push_back({c, POLLIN, 0});
    // The timeout also sets the pace at which held PINGs are looked at again, since a release does
    // not wake the poll.
    poll(fds.data(), fds.size(), 20);
    if (fds[0].revents & POLLIN) {
      int c = accept(listen_fd_, nullptr, nullptr);
      if (c >= 0) {
        conns.push_back(c);
        inbox.emplace_back();
      }
    }
    for (size_t i = 0; i < conns.size(); ++i) {
      // A connection accepted in this round has no entry in `fds` yet. With one older connection
      // `fds` has two entries, so the new one at i = 1 would need index 2 and waits for the next
      // round.
      if (fds.size() > i + 1 && (fds[i + 1].revents & POLLIN)) {
        char buf[4096];
        ssize_t n = recv(conns[i], buf, sizeof buf, 0);
        if (n > 0) {
          // Bytes are collected across reads, because TCP may deliver a PING in pieces.
          inbox[i].append(buf, static_cast<size_t>(n));
        } else {
          close(conns[i]);
          conns[i] = -1;  // poll skips it from now on
        }
      }
      // Only PING is answered; anything else is read and left unanswered.
      for (auto ping = inbox[i].find("PING\r\n"); ping != std::string::npos; ping = inbox[i].find("PING\r\n")) {
        pinged_ = true;
        // The PING stays in the inbox, so the first round after the release finds it again and
        // answers it.
        if (!released_) break;
        // Drops everything up to the end of the PING, its protocol header included; the 6 is the
        // length of "PING\r\n". Each held PING thus gets exactly one reply.
        inbox[i].erase(0, ping + 6);
        // MSG_NOSIGNAL turns a client that has gone away into an ignored error; SIGPIPE would end
        // the test program.
        send(conns[i], "+PONG\r\n", 7, MSG_NOSIGNAL);
      }
    }
  }
  for (int c : conns) {
    if (c >= 0) close(c);
  }
}

}  // namespace testsupport
