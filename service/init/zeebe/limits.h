// The engine client's bounds: the largest message it takes from the gateway
// and the stack its handler threads run jobs on. Constants only, without the
// gRPC headers, so that the job's table of bounds (flow/limits.h) can name
// them.
#pragma once

#include <cstddef>

namespace zeebe {

// The largest message accepted from the gateway. The gateway sends jobs up
// to its configured message size (4 MiB unless its operators raise it; the
// broker accepts at most 128 MiB); a larger activation response is refused
// by the transport, with an error line naming its size.
inline constexpr int kMaxReceiveMessageBytes = 128 << 20;

// The flow-control window of the job stream's connection: what the engine
// can push beyond the jobs in hand while the worker does not read (a job
// larger than this still comes, as the worker reads it).
inline constexpr int kStreamWindowBytes = 64 << 10;

// The stack of each handler thread. Jobs walk nested values recursively, up
// to json::kMaxNesting levels, and the process's own stack limit (ulimit -s)
// must not decide how deep: 64 MiB holds that depth many times over,
// sanitizers included.
inline constexpr size_t kJobStackBytes = size_t{64} << 20;

}  // namespace zeebe
