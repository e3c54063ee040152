// The clean-up stack of start-up: a failed start-up closes what it opened,
// last first; a released stack closes nothing until its function runs, and
// then exactly once per step.
#include "service/init/cleanup.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(CleanupStack, UnwindsInReverseWhenStartUpStopsHalfWay) {
  std::string closed;
  {
    cleanup::Stack stack;
    stack.Push([&] { closed += "mongo "; });
    stack.Push(nullptr);  // a step with nothing to release
    stack.Push([&] { closed += "redis "; });
    // The next step fails: the stack goes out of scope.
  }
  EXPECT_EQ(closed, "redis mongo ");
}

TEST(CleanupStack, ReleaseHandsOverTheWholeListOnce) {
  std::string closed;
  cleanup::Func shut_down;
  {
    cleanup::Stack stack;
    for (const char* step : {"logger ", "mongo ", "redis ", "worker "}) {
      stack.Push([&closed, step] { closed += step; });
    }
    shut_down = stack.Release();
    stack.Push([&] { closed += "late "; });
    stack.Unwind();
    EXPECT_EQ(closed, "late ");
  }
  EXPECT_EQ(closed, "late ") << "the released steps wait for shut-down";
  shut_down();
  EXPECT_EQ(closed, "late worker redis mongo logger ");
}

}  // namespace
