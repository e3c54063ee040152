// One message, or one login, on a connection of its own: leases of a pool
// that keeps nothing (pool.h), so that every path to a logged-in session is
// the same one. Each call connects, goes under TLS, greets and
// authenticates (smtp.h, steps 1 to 3), and ends with QUIT.
//
// Thread-safe: any number of calls at once, each on its own thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/errors/error.h"
#include "service/util/mail/smtp.h"

namespace mail {

// Sends `data` (a whole message, CRLF line endings) from `from` to every
// address of `recipients`. The addresses are checked after authentication:
// one that is not a valid address fails the send before the envelope starts,
// and nothing is delivered. Repeated addresses are sent to once.
errors::Status Send(const Server& server, std::string_view from, const std::vector<std::string>& recipients,
                    std::string_view data, const Limits& limits = {}, const Options& options = {});

// Logs in and leaves without sending: steps 1 to 3 and 5 of `Send`, with
// the same options (TLS or STARTTLS, the certificate checked, EHLO, AUTH as
// configured), then QUIT. For proving an account before a job needs it
// (`email --check`); counted in no metric. Replies to AUTH are written
// without the credentials, as for `Send`.
errors::Status Greet(const Server& server, const Limits& limits = {}, const Options& options = {});

}  // namespace mail
