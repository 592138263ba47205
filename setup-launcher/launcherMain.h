#pragma once

// The launcher's process entry: runs the application until it terminates.
int launcherMain(int argc, const char* argv[]);
