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
// skipping `skip` innermost frames (this helper and the constructor that
// called it). Frames without a name are left out, and so is everything
// outside main (the C library's start-up), so that every line names a
// function of ours or of a library we call.
std::shared_ptr<const std::vector<std::string>> CaptureStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  auto out = std::make_shared<std::vector<std::string>>();
  for (int i = skip; i < n; ++i) {
    // A return address points after the call; step back into it.
    std::string name = FunctionName(static_cast<char*>(frames[i]) - 1);
    if (name.empty()) continue;
    out->push_back(name);
    if (name == "main") break;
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

Error New(std::string text) {
  Error e(std::move(text));
  e.stack_ = CaptureStack(2);
  return e;
}

Error WithStack(Error err) {
  if (!err.stack_) err.stack_ = CaptureStack(2);
  return err;
}

}  // namespace errors
