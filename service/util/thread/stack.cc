/*
 * Hands a callable to a new pthread through a heap copy that the thread takes over once creation
 * succeeds; the blocking variant joins that thread before it returns.
 */
#include "service/util/thread/stack.h"

#include <limits.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace threadx {

errors::Result<pthread_t> StartWithStack(size_t stack_bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // pthread_attr_setstacksize rejects sizes below PTHREAD_STACK_MIN, so a request of 0 is raised
  // to that minimum.
  pthread_attr_setstacksize(&attr, std::max<size_t>(stack_bytes, PTHREAD_STACK_MIN));
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
        (*f)();
        return nullptr;
      },
      owned.get());
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number instead of setting errno; here `owned` still frees the
  // callable.
  if (rc != 0) return errors::Fail(std::strerror(rc));
  owned.release();  // the thread owns it now
  return thread;
}

errors::Status RunWithStack(size_t stack_bytes, std::function<void()> fn) {
  auto thread = StartWithStack(stack_bytes, std::move(fn));
  if (!thread) return std::unexpected(thread.error());
  pthread_join(*thread, nullptr);
  return {};
}

}  // namespace threadx
