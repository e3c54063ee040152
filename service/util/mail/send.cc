/*
 * Serves each send or login check from a pool local to the call, passing its error back unchanged.
 */
#include "service/util/mail/send.h"

#include "service/util/mail/pool.h"

namespace mail {

errors::Status Send(const Server& server, std::string_view from, const std::vector<std::string>& recipients,
                    std::string_view data, const Limits& limits, const Options& options) {
  Pool pool({});
  return pool.Send(server, from, recipients, data, limits, options);
}

errors::Status Greet(const Server& server, const Limits& limits, const Options& options) {
  Pool pool({});
  // Declared after `pool`, so the lease is destroyed first, without having carried a message.
  auto lease = pool.Take(server, limits, options);
  if (!lease) return std::unexpected(lease.error());
  return {};
}

}  // namespace mail
