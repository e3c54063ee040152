// Threads with a stack of a chosen size. Recursive walkers over outside
// input (a job's nested JSON, a configuration file's dotted keys) need more
// stack than a thread gets by default; the memory is only reserved, and
// touched only as deep as a walk really goes.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "service/errors/error.h"

namespace threadx {

// Starts `fn` on a joinable thread whose stack holds at least
// `stack_bytes`. Error: the system's reason when no thread can be started.
errors::Result<pthread_t> StartWithStack(size_t stack_bytes, std::function<void()> fn);

// Runs `fn` on such a thread and waits for it to end.
errors::Status RunWithStack(size_t stack_bytes, std::function<void()> fn);

}  // namespace threadx
