#include "service/util/mail/resolve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>

#include <ares.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace mail {

namespace {

using Clock = std::chrono::steady_clock;

// The process-wide c-ares set-up, once, before the first channel.
bool LibraryReady() {
  static const bool ready = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  return ready;
}

// An IP literal as an endpoint, without a lookup.
bool Literal(const std::string& host, int port, Endpoint& out) {
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    out.len = sizeof(sockaddr_in);
    return true;
  }
  out.addr = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.addr);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    out.len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// What the lookup's callback leaves for the waiting loop.
struct Outcome {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<Endpoint> found;
};

void OnAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* out = static_cast<Outcome*>(arg);
  out->done = true;
  out->status = status;
  if (result == nullptr) return;
  for (const ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
    if (n->ai_addr == nullptr || n->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint e;
    std::memcpy(&e.addr, n->ai_addr, n->ai_addrlen);
    e.len = n->ai_addrlen;
    out->found.push_back(e);
  }
  ares_freeaddrinfo(result);
}

std::string Reason(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME: return "no such host";
    default: return ares_strerror(status);
  }
}

// What the channel read at its start: c-ares reads resolv.conf and
// nsswitch.conf once, when the channel is made (/etc/hosts it reads at
// every lookup). A file that changed since then means a new channel.
struct FileStamp {
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};
  bool operator==(const FileStamp& o) const {
    return ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileStamp Stamp(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return {};
  return {st.st_ino, st.st_size, st.st_mtim};
}

// A c-ares channel of this thread, kept between lookups: making one reads
// three files, draws random bytes and asks the system's name, which cost
// more than a lookup in /etc/hosts. Remade when the name servers asked for
// or the configuration it read have changed. Destroying it ends every
// query still open (their callback runs with ARES_EDESTRUCTION).
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() { Close(); }

  // The channel for `name_servers`, made afresh when needed.
  errors::Result<ares_channel> For(std::string_view name_servers) {
    const FileStamp resolv = Stamp("/etc/resolv.conf");
    const FileStamp nsswitch = Stamp("/etc/nsswitch.conf");
    if (ch_ != nullptr && name_servers == servers_ && resolv == resolv_ && nsswitch == nsswitch_) return ch_;
    Close();
    if (!LibraryReady()) return errors::Fail("cannot start the resolver");
    if (int rc = ares_init(&ch_); rc != ARES_SUCCESS) {
      ch_ = nullptr;
      return errors::Failf("resolver: {}", ares_strerror(rc));
    }
    if (!name_servers.empty()) {
      const std::string csv(name_servers);
      if (int rc = ares_set_servers_ports_csv(ch_, csv.c_str()); rc != ARES_SUCCESS) {
        Close();
        return errors::Failf("resolver: name servers {:?}: {}", csv, ares_strerror(rc));
      }
    }
    servers_ = name_servers;
    resolv_ = resolv;
    nsswitch_ = nsswitch;
    return ch_;
  }

 private:
  void Close() {
    if (ch_ != nullptr) ares_destroy(ch_);
    ch_ = nullptr;
  }

  ares_channel ch_ = nullptr;
  std::string servers_;
  FileStamp resolv_;
  FileStamp nsswitch_;
};

// Ends the lookup whose outcome lives in this frame, whichever way the
// frame is left: a cancelled query runs its callback (ARES_ECANCELLED)
// now, while the outcome still exists, and leaves the channel empty for
// the thread's next lookup.
class Pending {
 public:
  Pending(ares_channel ch, const Outcome& outcome) : ch_(ch), outcome_(outcome) {}
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() {
    if (!outcome_.done) ares_cancel(ch_);
  }

 private:
  ares_channel ch_;
  const Outcome& outcome_;
};

}  // namespace

errors::Result<std::vector<Endpoint>> Resolve(const std::string& host, int port, Clock::time_point deadline,
                                              std::string_view name_servers) {
  if (Endpoint e; Literal(host, port, e)) return std::vector<Endpoint>{e};
  if (host.find('\0') != std::string::npos) return errors::Fail("no such host");

  // 1. This thread's channel, read from the system's configuration.
  thread_local Channel thread_channel;
  auto channel = thread_channel.For(name_servers);
  if (!channel) return std::unexpected(channel.error());
  ares_channel ch = *channel;
  Outcome outcome;

  // 2. Start the lookup; the answer may come at once (/etc/hosts).
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = ARES_AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  ares_getaddrinfo(ch, host.c_str(), service.c_str(), &hints, OnAnswer, &outcome);
  const Pending pending(ch, outcome);

  // 3. Drive its sockets until it answers or the deadline passes. c-ares
  //    keeps its own per-query time-outs and retries; ours bounds them all.
  while (!outcome.done) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return errors::Fail("i/o timeout");
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds[n++] = {socks[i], events, 0};
    }
    timeval limit{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>(left.count() % 1000 * 1000)};
    timeval next{};
    const timeval* wait = ares_timeout(ch, &limit, &next);
    const int wait_ms = static_cast<int>(
        std::min<long long>(left.count(), static_cast<long long>(wait->tv_sec) * 1000 + (wait->tv_usec + 999) / 1000));
    const int rc = poll(fds, n, wait_ms);
    if (rc < 0 && errno != EINTR) return errors::Failf("resolver: poll: {}", std::strerror(errno));
    if (rc <= 0) {
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // its own time-outs
      continue;
    }
    for (nfds_t i = 0; i < n && !outcome.done; ++i) {
      const short got = fds[i].revents;
      if (got == 0) continue;
      const bool in = (got & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool out = (got & (POLLOUT | POLLERR | POLLHUP)) != 0;
      ares_process_fd(ch, in ? fds[i].fd : ARES_SOCKET_BAD, out ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }

  // 4. The answer.
  if (outcome.status != ARES_SUCCESS) return errors::Fail(Reason(outcome.status));
  if (outcome.found.empty()) return errors::Fail("no such host");
  return std::move(outcome.found);
}

}  // namespace mail
