// The scan session's module-wide state: the session lock, the working
// folder, the parameters of the current scan (SessionParameterBlock) and the
// engine-wide chip set-up values that a session sets.
//
// The interface entries defined with this state (lockScanSession,
// unlockScanSession, setWorkingFolder, resetSessionDefaults, endScanSession,
// setScanParameters, getScanImageInfo) are declared in kt6581.h.
#pragma once

#include "kt6581.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>

// Bytes in one block of raw lines: the unit in which the worker reads the
// page and the spool stores it.
inline constexpr uint64_t kScanBlockBytes = 1048576;

// ---------------------------------------------------------------------------
// Session lock. One scan at a time: a holder takes the lock with a token of
// its own (a byte it owns) and only that token releases it, so a stray
// release by another holder does nothing.

// Takes the lock for token: false when the lock is held (token unchanged),
// else sets token and answers true.
bool acquireSessionLock(uint8_t& token);

// When token is set, clears it and frees the lock; otherwise changes nothing.
// Always true.
bool releaseSessionLock(uint8_t& token);

// Whether the lock is held.
bool isSessionBusy();

// The interface's own token, used by lockScanSession and unlockScanSession.
extern uint8_t gInterfaceSessionToken;

// ---------------------------------------------------------------------------
// Working folder, colour matching and chip set-up values.

// The folder of the working files and the spool file, as setWorkingFolder
// gave it.
extern std::string gWorkingFolder;

// Colour matching on: the reader colour-corrects every 8-bit colour line.
extern bool gColourMatchEnabled;

// Base resolution of the chip set-up (1200 or 2400; 1200 at start) and the
// motor step type of the next scan (1, 2, 4, 8 or 16 microsteps per full
// step; 2 at start). The session sets them, chip set-up and scan programming
// read them. gBaseDpi is defined with the chip set-up (chip_init.cpp).
extern uint32_t gBaseDpi;
extern uint32_t gMotorStepType;

// The gamma that colour matching imposes, in tenths.
extern uint64_t gDefaultGammaTimes10;

// Creates the working folder (the last component of gWorkingFolder) with
// mode 0700. True when it exists as a folder afterwards.
bool createWorkingFolder();

// Creates a working file (an image, the spool) anew for writing, and for
// reading too with readable: a file or a symbolic link that had the name
// goes first (a link is removed, never followed), then the file is created
// with mode 0600 only if nothing took the name meanwhile; anything else of
// that name (a folder, a device) stays, and fails the file. Its descriptor
// (close on exec), or -1 with errno.
int createWorkingFile(const char* path, bool readable = false);

// ---------------------------------------------------------------------------
// Parameters of the current scan. Kept from one scan to the next until
// overwritten. Calibration and the scan-register set-up each work on a
// whole copy, and the worker thread gets its own copy when it starts, so the
// block holds plain values only: the flags that the caller's thread and the
// worker share (gStartPending, gCancelRequested below, and the worker's
// flags in spool.h) are atomics kept outside it.
struct SessionParameterBlock {
    uint64_t colourMode = 0;       // 0 colour, 1 gray
    uint64_t bitsPerPixel = 0;     // 24, 8, 48 or 16
    uint64_t bitsPerSample = 0;    // 8 or 16
    uint64_t xDpi = 0;             // horizontal resolution: band and calibration class
    uint64_t xOrigin = 0;          // left edge of the window, pixels at xDpi
    uint64_t yOrigin = 0;          // top edge of the window, lines at yDpi
    uint64_t pixelsPerLine = 0;    // window width in pixels
    uint64_t totalLines = 0;       // window height in lines
    uint64_t bytesPerLine = 0;     // pixelsPerLine x bytes per delivered pixel
    uint64_t gammaTimes10 = 0;     // gamma in tenths (16 = 1.6)
    uint64_t readOffset = 0;       // xOrigin + dummyPixels: first window pixel of a line
    uint64_t dummyPixels = 0;      // pixels ahead of the first image pixel of a line
    ScanProgressCallback progressCallback = nullptr;
    uint64_t pixelsPerSegment = 0; // pixels of one of the sensor's three segments
    uint64_t sensorPixels = 0;     // pixels of a whole sensor line
    uint64_t rawLineBytes = 0;     // bytes of one raw device line; 0 until set
    uint64_t scanXDpi = 0;         // the horizontal resolution again
    uint64_t scanYDpi = 0;         // vertical resolution
    std::array<uint16_t, 3> afeGain{};           // analog front end gains
    std::array<uint16_t, 3> afeOffset{};         // analog front end offsets
    std::array<uint16_t, 3> offsetSearchStart{}; // start of the offset search
    float lineTimeMs = 0.0f;                     // line time
    std::array<float, 3> exposureMs{};           // red, green, blue exposure times
    float exposureLimitMs = 0.0f;                // upper bound of the exposure search
};
static_assert(std::is_trivially_copyable_v<SessionParameterBlock>,
              "the session block is copied whole");

extern SessionParameterBlock gSession;

// Set by a successful calibrateAndStartScan until the first readScanLines
// of the scan, which clears it together with gCancelRequested.
extern std::atomic<bool> gStartPending;

// Set by cancelScan (or a progress report that answers false) on the
// caller's thread; the worker polls it between blocks, the reader between
// steps.
extern std::atomic<bool> gCancelRequested;

// Whether the block describes a scan that can run: a known image type, a
// resolution of 200 dpi or more with the band values that belong to it, the
// raw line length of type and band, and a non-empty window that lies within
// a sensor line (readOffset + pixelsPerLine <= sensorPixels).
bool isSessionBlockScannable(const SessionParameterBlock& block);

// Bytes of one delivered pixel for (colourMode, bitsPerSample): 3, 1, 6 or 2;
// 0 for any other pair.
uint64_t deliveredPixelBytes(uint64_t colourMode, uint64_t bitsPerSample);
