// The scanner's self-test: opens and initialises the scanner, checks that
// the lamp can be read and switched on, and makes a fixed 300 dpi colour
// test scan whose reordered lines it dumps into a raw file. Reached through
// runSelfTestEntry (kt6581.h).
#pragma once

#include <string>

// The folder of the dump file. Empty (the default) means "/Users/Shared"
// where that folder exists, and the system's temporary folder otherwise.
extern std::string gSelfTestDumpFolder;

// The folder the next dump goes to.
std::string selfTestDumpFolder();

// The dump file's path for the fixed test scan:
// "<folder>/out_x3888_y900_b24.raw".
std::string selfTestDumpPath();

// The lamp check and the test scan. False when the scanner cannot be opened
// or initialised, the lamp state cannot be read or the lamp switched on, or
// the test scan fails; the two printed messages tell the last two apart.
bool runSelfTest();

// The test scan and its dump (the scanner open and initialised). False when
// the scan cannot be programmed or started, or the dump file cannot be
// created or written, or a read fails (the dump ends early, and the partial
// dump is left for inspection).
bool runTestScan();
