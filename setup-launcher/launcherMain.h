#pragma once

// The launcher's process entry: runs the application until it terminates.
// Its exit status: 0 when the package installed and the installed module
// opened (both openers exited 0); 1 when a step failed or did not run (the
// failure is logged where it happened), or when the application could not
// start.
int launcherMain(int argc, const char* argv[]);
