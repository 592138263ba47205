/*
 * Forwards each main-loop operation to the CFRunLoop layer; waking posts an empty block so a
 * runMainLoopUntil caller checks its condition again.
 */
#include "icd_main_loop.h"

#include "CFRunLoop.h"

namespace icdhost {

void runMainLoop() { CFRunLoopRun(); }
void stopMainLoop() { CFRunLoopStop(CFRunLoopGetMain()); }
void runMainLoopUntil(const std::function<bool()>& done) { CFRunLoopRunUntil(CFRunLoopGetMain(), done); }
void wakeMainLoop() { CFRunLoopPerformBlock(CFRunLoopGetMain(), [] {}); }

}  // namespace icdhost
