// A clean-up function releases what one start-up step acquired. Every step
// that connects to something returns one; composite clean-ups call their
// parts in reverse order of acquisition.
#pragma once

#include <functional>

namespace cleanup {

using Func = std::function<void()>;

inline void Run(const Func& f) {
  if (f) f();
}

}  // namespace cleanup
