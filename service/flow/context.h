// The job context, as the frame and the templating name it. The type itself
// lives with the shared utilities so that the storage and API clients below
// the frame take the same context.
#pragma once

#include "service/util/ctx/context.h"

namespace flow {

using Context = ctx::Context;

}  // namespace flow
