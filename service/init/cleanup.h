// A clean-up function releases what one start-up step acquired. Every step
// that connects to something returns one.
//
// `Stack` keeps them in order of acquisition: a step that succeeds pushes
// its clean-up, and when start-up fails half-way the stack runs what was
// pushed, last first, as it goes out of scope. Once everything is open,
// `Release` hands the whole list over as one function (run at shut-down,
// again last first) and leaves the stack empty. A stack belongs to the
// thread that builds it; the function `Release` returns may run on another.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace cleanup {

using Func = std::function<void()>;

inline void Run(const Func& f) {
  if (f) f();
}

class Stack {
 public:
  Stack() = default;
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  // Unwinds whatever has not been released.
  ~Stack() { Unwind(); }

  // Adds the clean-up of the step that just succeeded; an empty one is
  // skipped.
  void Push(Func f) {
    if (f) funcs_.push_back(std::move(f));
  }

  // Runs every pushed function, the last pushed first, and empties the stack.
  void Unwind() { Release()(); }

  // One function that unwinds what was pushed, last first; the stack is
  // empty afterwards and its destructor runs nothing.
  Func Release() {
    return [funcs = std::exchange(funcs_, {})] {
      for (auto it = funcs.rbegin(); it != funcs.rend(); ++it) (*it)();
    };
  }

 private:
  std::vector<Func> funcs_;
};

}  // namespace cleanup
