// Error values of the service.
//
// Failures are returned, never thrown across a module boundary: every
// fallible operation returns `Result<T>` (a `std::expected<T, Error>`) or
// `Status`. An `Error` is an immutable text, optionally with the call stack
// of the place that created it (`New`, `WithStack`) and the error it wraps.
// Its text is what reaches the log and the workflow engine; `Detailed()` is
// the "%+v" form that adds the stack, one demangled function name per line.
//
// Copying an Error is cheap (the cause and the stack are shared) and an Error
// may be read from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace errors {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // The error's text, as shown in logs and fail messages.
  const std::string& message() const { return text_; }

  // The text followed by the recorded call stack (if any), one function
  // per line, innermost first, each name demangled ("app::Init(...)");
  // then the detailed form of the wrapped cause (if any).
  std::string Detailed() const;

  bool has_stack() const { return stack_ != nullptr; }
  const Error* cause() const { return cause_.get(); }

  // Returns a copy whose text is `text` and whose cause is this error.
  Error Wrap(std::string text) const;

 private:
  friend Error New(std::string text);
  friend Error WithStack(Error err);

  std::string text_;
  std::shared_ptr<const std::vector<std::string>> stack_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Convenience for `return Fail("...")` in functions returning Result/Status.
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(fmt::format(format, std::forward<Args>(args)...));
}

// A plain error with exactly `text` and the caller's call stack.
Error New(std::string text);

// `err` annotated with the caller's call stack; its text is unchanged.
Error WithStack(Error err);

}  // namespace errors

template <>
struct fmt::formatter<errors::Error> : fmt::formatter<std::string_view> {
  auto format(const errors::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
