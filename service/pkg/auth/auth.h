// Errors of the platform's authentication package.
#pragma once

#include "service/errors/error.h"

namespace auth {

// "无效令牌": a plain error with a call stack. Distinct from the catalogue's
// errors::ErrInvalidToken ("令牌失效").
const errors::Error& ErrInvalidToken();

}  // namespace auth
