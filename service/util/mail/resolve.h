// Host name lookup for the SMTP client, bounded by the caller's deadline.
//
// The system's getaddrinfo cannot be stopped once it runs: with a name
// server that does not answer it waits for the resolver's own time-outs
// (about 30 s with the usual resolv.conf), whatever bound the caller has.
// `Resolve` asks through c-ares instead, which reads the same configuration
// (/etc/hosts first, then the servers, search domains and options of
// /etc/resolv.conf; the "hosts:" order of /etc/nsswitch.conf between "files"
// and "dns") and whose queries end when the deadline passes: nothing is left
// running behind a lookup that gave up. Name-service modules beyond files
// and DNS (mDNS, LDAP, systemd-resolved's NSS module) are not consulted.
//
// An IP literal is converted without asking anyone. Each thread keeps a
// channel between its lookups and makes a new one when resolv.conf or
// nsswitch.conf has changed, so a change takes effect at the next send.
// Thread-safe: any number of lookups may run at once, one per thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/error.h"

namespace mail {

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// The addresses of `host` with `port`, in the order to try them. The error
// is the reason alone ("no such host", ...; "i/o timeout" when `deadline`
// passed first), which the caller puts after the name it looked up.
// `name_servers` ("127.0.0.1:5353,[::1]:53") replaces the servers of
// resolv.conf when not empty.
errors::Result<std::vector<Endpoint>> Resolve(const std::string& host, int port,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::string_view name_servers = {});

}  // namespace mail
