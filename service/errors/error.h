// Error values of the service.
//
// Failures are returned, never thrown across a module boundary: every
// fallible operation returns `Result<T>` (a `std::expected<T, Error>`) or
// `Status` (`Result<void>`), and neither may be dropped unseen: both are
// marked [[nodiscard]], so a call whose result is ignored is a warning (an
// error in CI). A result that may really be dropped is cast to void with a
// comment saying why.
//
// An `Error` is an immutable text, optionally with the call stack of the
// place that created it (`New`, `WithStack`) and the error it wraps. Its text
// is what reaches the log and the workflow engine; `Detailed()` is the "%+v"
// form that adds the stack, one demangled function name per line.
//
// An error is recognised by its kind, never by its text: the failures that
// callers act on (a missing key, a missing document, a context that was done)
// are made by their own constructor (`Nil`, `NotFound`, `DeadlineExceeded`),
// which sets the kind and writes the one text of that kind; callers test
// `IsNil()`, `IsNotFound()`, `IsDeadlineExceeded()`, `IsRejected()`. Every other error is of
// kind kOther, whatever its text says.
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

// The failures that callers tell apart. A kind is added only when some
// caller acts on it.
enum class Kind {
  kOther,
  kNil,               // a store's nil reply: the key or field is missing
  kNotFound,          // no document has the id asked for
  kDeadlineExceeded,  // the caller's context was done before the work was sent
  kRejected,          // a peer refused the request itself: sent again, it is refused again
  kTokenRefused,      // a server refused the access token a login carried: a new token may pass
};

class Error {
 public:
  Error() = default;
  // An error of kind kOther with exactly `text`.
  explicit Error(std::string text) : text_(std::move(text)) {}

  // The error's text, as shown in logs and fail messages.
  const std::string& message() const { return text_; }

  Kind kind() const { return kind_; }
  bool Is(Kind kind) const { return kind_ == kind; }
  bool IsNil() const { return Is(Kind::kNil); }
  bool IsNotFound() const { return Is(Kind::kNotFound); }
  bool IsDeadlineExceeded() const { return Is(Kind::kDeadlineExceeded); }
  bool IsRejected() const { return Is(Kind::kRejected); }
  bool IsTokenRefused() const { return Is(Kind::kTokenRefused); }

  // The text followed by the recorded call stack (if any), one function
  // per line, innermost first, each name demangled ("app::Init(...)");
  // then the detailed form of the wrapped cause (if any).
  std::string Detailed() const;

  bool has_stack() const { return stack_ != nullptr; }
  const Error* cause() const { return cause_.get(); }

  // Returns an error of kind kOther whose text is `text` and whose cause is
  // this error.
  Error Wrap(std::string text) const;

 private:
  friend Error New(std::string text);
  friend Error WithStack(Error err);
  friend Error Nil();
  friend Error NotFound();
  friend Error DeadlineExceeded();
  friend Error Rejected(std::string text);
  friend Error TokenRefused(std::string text);

  Error(Kind kind, std::string text) : text_(std::move(text)), kind_(kind) {}

  std::string text_;
  Kind kind_ = Kind::kOther;
  std::shared_ptr<const std::vector<std::string>> stack_;
  std::shared_ptr<const Error> cause_;
};

// The constructors of the kinds, each with the text that the platform's other
// services write for that failure.
// kNil: "redis: nil".
Error Nil();
// kNotFound: "mongo: no documents in result".
Error NotFound();
// kDeadlineExceeded: "context deadline exceeded".
Error DeadlineExceeded();
// kRejected, with the peer's own `text` (the engine's refusal of a command
// for a job that is no longer activated, say).
Error Rejected(std::string text);
// kTokenRefused, with the login's error text (which never holds the token).
Error TokenRefused(std::string text);

// std::expected<T, Error> under a type of our own, so that [[nodiscard]]
// holds (on an alias of std::expected the compilers ignore it). Everything
// of std::expected's interface is inherited unchanged, and a std::expected
// converts to it, so call sites read as with std::expected itself.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

// Convenience for `return Fail("...")` in functions returning Result/Status.
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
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
