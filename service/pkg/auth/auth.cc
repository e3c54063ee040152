/*
 * The error is built once, on the first call, then shared.
 */
#include "service/pkg/auth/auth.h"

namespace auth {

const errors::Error& ErrInvalidToken() {
  static const errors::Error err = errors::New("无效令牌");
  return err;
}

}  // namespace auth
