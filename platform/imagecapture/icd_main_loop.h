// The host's hold on the main run loop: ICD_ScannerMain runs it on its
// calling thread until the host quits.
#pragma once

namespace icdhost {

// Runs the main run loop on the calling thread until stopMainLoop() (also a
// stop that came before the run started).
void runMainLoop();
// Stops it; safe from any thread.
void stopMainLoop();

}  // namespace icdhost
