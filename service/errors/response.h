// The error record that HTTP-facing platform services answer with, and the
// catalogue of ready-made values they share. The catalogue is built once,
// before main runs, and is read-only afterwards.
#pragma once

#include <optional>
#include <string>

#include <fmt/format.h>

#include "service/errors/error.h"

namespace errors {

struct ResponseError {
  int Code = 0;
  std::string Message;
  int StatusCode = 0;
  std::optional<Error> ERR;
  std::string Key;

  // The text of ERR when present, else Message.
  std::string Text() const { return ERR ? ERR->message() : Message; }
};

template <class... Args>
ResponseError NewResponse(int code, int status, fmt::format_string<Args...> format, Args&&... args) {
  return ResponseError{code, fmt::format(format, std::forward<Args>(args)...), status, std::nullopt, {}};
}

template <class... Args>
ResponseError New400Response(fmt::format_string<Args...> format, Args&&... args) {
  return NewResponse(400, 400, format, std::forward<Args>(args)...);
}

extern const ResponseError ErrBadRequest;
extern const ResponseError ErrInvalidParent;
extern const ResponseError ErrNotAllowDeleteWithChild;
extern const ResponseError ErrNotAllowDelete;
extern const ResponseError ErrInvalidUserName;
extern const ResponseError ErrInvalidPassword;
extern const ResponseError ErrInvalidUser;
extern const ResponseError ErrUserDisable;
extern const ResponseError ErrNoPerm;
extern const ResponseError ErrInvalidToken;
extern const ResponseError ErrNotToken;
extern const ResponseError ErrNotFound;
extern const ResponseError ErrMethodNotAllow;
extern const ResponseError ErrTooManyRequests;
extern const ResponseError ErrInternalServer;

}  // namespace errors
