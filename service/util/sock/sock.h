// TCP options for the connections we write small requests on (SMTP, Redis,
// the platform's HTTP API, the gateway's channel).
//
// - `NoDelay`: Nagle's algorithm off, so that a short command written while
//   an earlier segment is still unacknowledged goes out at once instead of
//   waiting for that acknowledgement.
// - `QuickAck`: the next segments that arrive are acknowledged at once, not
//   after Linux's delayed-ACK timer (about 40 ms). A server that writes each
//   reply of a pipelined batch on its own with Nagle's algorithm on holds
//   the second reply until we acknowledge the first; called before each
//   read of such a batch, it keeps that hold to the network's round trip.
//   The kernel turns quick acknowledgement off again by itself, so it is set
//   before every read, not once per connection.
// Both are best effort on sockets that are not TCP (a Unix socket, a test's
// pipe): they do nothing there.
#pragma once

namespace sock {

// Sets TCP_NODELAY on `fd`; false when it is a TCP socket that refused it.
bool NoDelay(int fd);
// Whether TCP_NODELAY is set on `fd` (false for anything but TCP).
bool HasNoDelay(int fd);
// Sets TCP_QUICKACK on `fd` (Linux); nothing elsewhere.
void QuickAck(int fd);

}  // namespace sock
