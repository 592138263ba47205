// The KT6581 scanner engine's scan-session interface: the only way into the
// engine for the rest of the system.
//
// Every entry runs synchronously on the caller's thread and, except
// setWorkingFolder, answers true for success and false for failure; no error
// codes and no exceptions cross this interface. All entries are meant to be
// called from one thread (the scan transaction); the session lock keeps a
// second scan from starting while one runs, it does not make the entries
// safe to call from several threads at once.
//
// A page is scanned on one of two roads, both after setWorkingFolder and
// between lockScanSession and unlockScanSession:
//   - scan to file: one scanToFile call writes the window to a JPEG (or BMP)
//     file; the three finishing steps (apply*Step) follow the unlock;
//   - streaming: resetSessionDefaults, checkHomePosition, setScanParameters,
//     getScanImageInfo, calibrateAndStartScan, then readScanLines once per
//     block, cancelScan if the user cancels, finishScan and endScanSession.
#pragma once

#include <cstdint>

// Image types. setScanParameters takes the code as an unsigned 64-bit value,
// scanToFile as a 32-bit value of which it uses the low 16 bits. Code 2 and
// codes above 4 are refused.
//
//   code  type      bits/pixel  bytes per delivered pixel  raw line bytes
//   0     Colour24  24          3                          sensor pixels x 3
//   1     Gray8      8          1                          sensor pixels
//   3     Colour48  48          6                          sensor pixels x 6
//   4     Gray16    16          2                          sensor pixels x 2
enum class ScanImageType : uint32_t {
    Colour24 = 0,
    Gray8 = 1,
    Colour48 = 3,
    Gray16 = 4,
};

// The window of a scan to file in inches, measured from the top-left corner
// of the scan area. scanToFile takes the four values as separate arguments in
// this order.
struct ScanRegion {
    float left;
    float top;
    float right;
    float bottom;
};

// The page's geometry as getScanImageInfo answers it, in the order of its
// arguments. linesPerBlock is the number of raw device lines that fit in one
// block of 1 MiB; the page moves through the engine in blocks of that many
// lines (the last block of the page shorter).
struct ScanImageInfo {
    uint64_t xDpi;
    uint64_t yDpi;
    uint64_t pixelsPerLine;
    uint64_t bytesPerLine;
    uint64_t totalLines;
    uint64_t linesPerBlock;
};

// Progress report: the percentage done and the total (always 100). Answering
// false asks the engine to cancel the scan. May be null (no reports).
using ScanProgressCallback = bool (*)(uint16_t percentDone, uint16_t total);

// Caller-owned memory of at least lineCount x bytesPerLine bytes that
// readScanLines fills with whole delivered lines, one after another.
using ScanLineBuffer = uint8_t*;

// Strength of the unsharp-mask step. Any other non-zero value acts as Low.
enum class UnsharpLevel : int32_t {
    None = 0,
    Low = 1,
    Middle = 2,
    High = 3,
};

// ---------------------------------------------------------------------------
// The nineteen entries.

// Takes the session lock for the interface's own token: false when the lock
// is already held.
bool lockScanSession();

// Releases the session lock when the interface's token holds it; otherwise
// changes nothing. Always true.
bool unlockScanSession();

// Reads the scanner's status byte into *status.
bool readStatusByte(uint8_t* status);

// Runs the scanner's self-test.
bool runSelfTestEntry();

// Names the folder that holds the working files and the spool file. The path
// is kept as given; a path the file system cannot take makes the next scan
// fail. A null path clears the folder.
void setWorkingFolder(const char* path);

// Scans the window (inches) into the file named by path, whose last three
// characters choose JPEG or BMP.
bool scanToFile(int32_t imageType, uint32_t xDpi, uint32_t yDpi, int32_t gammaTimes10,
                uint8_t colourMatch, const char* path, float left, float top, float right,
                float bottom, ScanProgressCallback progress);

// Mode 1 runs the feed cycle; any other mode answers true at once.
bool runFeedCycle(int32_t mode);

// File-to-file finishing steps: each turns the JPEG file `from` into `to`.
bool applyDescreenStep(int32_t requestedXDpi, int32_t requestedYDpi, int32_t scannedXDpi,
                       int32_t scannedYDpi, const char* from, const char* to,
                       int32_t descreenLevel);
bool applyUnsharpStep(const char* from, const char* to, UnsharpLevel unsharpLevel);
bool applyTextEnhanceStep(const char* from, const char* to, int32_t textEnhanceLevel);

// Puts the chip set-up back to its defaults (base resolution 1200 dpi, two
// microsteps per full step). Always true.
bool resetSessionDefaults();

// Closing call of the streaming road; changes nothing. Always true.
bool endScanSession();

// Opens the scanner, brings the carriage home if it is away, closes.
bool checkHomePosition();

// Sets the parameters of the next streamed scan: image type code, horizontal
// and vertical resolution, window origin (pixels at xDpi, lines at yDpi),
// window width and height, gamma in tenths (replaced by the default gamma
// when colourMatch is non-zero) and colour matching. False for a refused
// type, a horizontal resolution below 200 dpi, and an empty window or one
// that does not lie within a sensor line; the values are stored all the same.
bool setScanParameters(uint64_t imageType, uint64_t xDpi, uint64_t yDpi, uint64_t xOrigin,
                       uint64_t yOrigin, uint64_t width, uint64_t height, uint64_t gammaTimes10,
                       uint8_t colourMatch);

// Answers the page's geometry (see ScanImageInfo). False, with the outputs
// untouched, when no usable parameters have been set.
bool getScanImageInfo(uint64_t* xDpi, uint64_t* yDpi, uint64_t* pixelsPerLine,
                      uint64_t* bytesPerLine, uint64_t* totalLines, uint64_t* linesPerBlock);

// Opens and initialises the scanner, calibrates, programs and starts the scan.
bool calibrateAndStartScan(ScanProgressCallback progress);

// Stops the worker, closes the spool, ends the scan, parks the carriage.
bool finishScan();

// Asks the running scan to stop. Always true.
bool cancelScan();

// Delivers the next lineCount lines of the page into buffer; *linesDone
// receives the count. The first call of a scan starts the spool and the
// worker. swapRedBlue reverses the samples of each colour pixel.
bool readScanLines(ScanLineBuffer buffer, uint64_t lineCount, int64_t* linesDone,
                   uint8_t swapRedBlue);
