/*
 * Maps each of the four global priorities to its own function-local static queue, so every call
 * with the same priority answers the same address; any other priority or non-zero flags answer
 * null.
 */
#include "dispatch_queue.h"

dispatch_queue_t dispatch_get_global_queue(long priority, unsigned long flags) {
  static DispatchQueue high{"global.high", DISPATCH_QUEUE_PRIORITY_HIGH};
  static DispatchQueue normal{"global.default", DISPATCH_QUEUE_PRIORITY_DEFAULT};
  static DispatchQueue low{"global.low", DISPATCH_QUEUE_PRIORITY_LOW};
  static DispatchQueue background{"global.background", DISPATCH_QUEUE_PRIORITY_BACKGROUND};
  if (flags != 0) return nullptr;
  switch (priority) {
    case DISPATCH_QUEUE_PRIORITY_HIGH: return &high;
    case DISPATCH_QUEUE_PRIORITY_DEFAULT: return &normal;
    case DISPATCH_QUEUE_PRIORITY_LOW: return &low;
    case DISPATCH_QUEUE_PRIORITY_BACKGROUND: return &background;
    default: return nullptr;
  }
}
