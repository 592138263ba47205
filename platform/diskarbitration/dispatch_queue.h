// A stand-in for the system's global dispatch queues: objects to schedule a
// session on. Nothing is ever dispatched to them (the disk session here
// delivers no callbacks).
#pragma once

#include <cstdint>

struct DispatchQueue {
  const char* label;
  long priority;
};
using dispatch_queue_t = DispatchQueue*;

constexpr long DISPATCH_QUEUE_PRIORITY_HIGH = 2;
constexpr long DISPATCH_QUEUE_PRIORITY_DEFAULT = 0;
constexpr long DISPATCH_QUEUE_PRIORITY_LOW = -2;
constexpr long DISPATCH_QUEUE_PRIORITY_BACKGROUND = INT16_MIN;

// The process's global queue of a priority, the same object on every call;
// null for another priority or non-zero flags.
dispatch_queue_t dispatch_get_global_queue(long priority, unsigned long flags);
