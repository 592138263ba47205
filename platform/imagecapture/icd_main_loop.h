// The host's hold on the main run loop: ICD_ScannerMain runs it on its
// calling thread until the host quits, then keeps it running while the
// framework thread winds down, so that work a last callback hands to the
// main thread (and waits for) still runs.
#pragma once

#include <functional>

namespace icdhost {

// Runs the main run loop on the calling thread until stopMainLoop() (also a
// stop that came before the run started).
void runMainLoop();
// Stops it; safe from any thread.
void stopMainLoop();
// Runs it until done() is true; done is asked again after each wakeMainLoop().
void runMainLoopUntil(const std::function<bool()>& done);
void wakeMainLoop();

}  // namespace icdhost
