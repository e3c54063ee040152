// What the worker's activation and its stream share: the back-off after a
// failed attempt, and the engine client's own error lines.
#pragma once

#include <chrono>
#include <string>

namespace zeebe::detail {

// The wait before the next attempt after `failures` failed ones in a row
// (at least one): `first` doubled per further failure, at most `most`, less
// up to a tenth at random.
std::chrono::milliseconds RetryDelay(int failures, std::chrono::milliseconds first, std::chrono::milliseconds most);

// One error line through the process logger (its trailing line feed
// dropped).
void WriteStderr(const std::string& line);

}  // namespace zeebe::detail
