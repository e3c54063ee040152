#include "service/errors/error.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>

namespace errors {
namespace {

// The name of the function that holds `pc`, demangled; empty when the
// binary does not name it (a local symbol, a stripped library).
std::string FunctionName(void* pc) {
  Dl_info info{};
  if (dladdr(pc, &info) == 0 || info.dli_sname == nullptr) return {};
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
  std::free(demangled);
  return name;
}

// Captures the current call stack as function names, innermost first,
// starting at the caller of New or WithStack (the frames of the capture
// itself, and of a sanitizer's interceptor, are dropped). Frames without a
// name are left out, and so is everything outside main (the C library's
// start-up), so that every line names a function of ours or of a library
// we call.
std::shared_ptr<const std::vector<std::string>> CaptureStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::vector<std::string> names;
  names.reserve(n);
  // A return address points after the call; step back into it.
  for (int i = 0; i < n; ++i) names.push_back(FunctionName(static_cast<char*>(frames[i]) - 1));
  size_t first = 0;
  for (size_t i = 0; i < names.size() && i < 8; ++i) {
    if (names[i].starts_with("errors::New(") || names[i].starts_with("errors::WithStack(")) {
      first = i + 1;
      break;
    }
  }
  auto out = std::make_shared<std::vector<std::string>>();
  for (size_t i = first; i < names.size(); ++i) {
    if (names[i].empty()) continue;
    out->push_back(names[i]);
    if (names[i] == "main") break;
  }
  return out;
}

}  // namespace

std::string Error::Detailed() const {
  std::string out = text_;
  if (stack_) {
    for (const auto& frame : *stack_) {
      out += '\n';
      out += frame;
    }
  }
  if (cause_ && cause_->has_stack()) {
    out += '\n';
    out += cause_->Detailed();
  }
  return out;
}

Error Error::Wrap(std::string text) const {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

Error Nil() { return Error(Kind::kNil, "redis: nil"); }
Error NotFound() { return Error(Kind::kNotFound, "mongo: no documents in result"); }
Error DeadlineExceeded() { return Error(Kind::kDeadlineExceeded, "context deadline exceeded"); }
Error Rejected(std::string text) { return Error(Kind::kRejected, std::move(text)); }
Error TokenRefused(std::string text) { return Error(Kind::kTokenRefused, std::move(text)); }

[[gnu::noinline]] Error New(std::string text) {
  Error e(std::move(text));
  e.stack_ = CaptureStack();
  return e;
}

[[gnu::noinline]] Error WithStack(Error err) {
  if (!err.stack_) err.stack_ = CaptureStack();
  return err;
}

}  // namespace errors
