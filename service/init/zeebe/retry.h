// What the worker's activation and its stream share: the back-off after a
// failed attempt, and whole lines on standard error.
#pragma once

#include <chrono>
#include <string>

namespace zeebe::detail {

// The wait before the next attempt after `failures` failed ones in a row
// (at least one): `first` doubled per further failure, at most `most`, less
// up to a tenth at random.
std::chrono::milliseconds RetryDelay(int failures, std::chrono::milliseconds first, std::chrono::milliseconds most);

// One whole line in one write, so lines from different threads never mix.
void WriteStderr(const std::string& line);

}  // namespace zeebe::detail
