/*
 * Several large notes on one thread collapse into one flag, so they cost a single trim.
 */
#include "service/util/heap/heap.h"

#include <malloc.h>

namespace heap {
namespace {

thread_local bool noted = false;

}  // namespace

void NoteLarge(size_t bytes) {
  if (bytes >= kLarge) noted = true;
}

bool TrimAfterLargeWork() {
  if (!noted) return false;
  noted = false;
  malloc_trim(0);
  return true;
}

}  // namespace heap
