#include "service/errors/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>

namespace errors {
namespace {

// Captures the current call stack, skipping `skip` innermost frames (this
// helper and the constructor that called it).
std::shared_ptr<const std::vector<std::string>> CaptureStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  auto out = std::make_shared<std::vector<std::string>>();
  char** symbols = backtrace_symbols(frames, n);
  if (symbols == nullptr) return out;
  for (int i = skip; i < n; ++i) {
    std::string line = symbols[i];
    // "binary(mangled+0x12) [0x...]": demangle the function name when we can.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && demangled != nullptr) {
        line = std::string(demangled) + "\n\t" + line.substr(0, open);
      }
      std::free(demangled);
    }
    out->push_back(std::move(line));
  }
  std::free(symbols);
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
