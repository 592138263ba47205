// Calibration before every scan, with the scanner's own lamp and sensor:
//
//   1. the offset of each of the three channels of the analog front end
//      (AFE), so that the sensor's dark level reads 6 or 7 in 8 bits;
//   2. the exposure time of each colour, so that the brightest part of a lit
//      line reads 170 to 180 in 8 bits;
//   3. a white and a dark reference for every raw sensor pixel, uploaded to
//      the chip's shading memory.
//
// runCalibration works on a private copy of the session block (the working
// block) set to the calibration resolution of the scan's resolution class;
// only the found AFE offsets and exposure times go back into gSession. It
// reaches the scanner only through the driver interface, the register
// writes and the shading upload.
//
// Every operation answers true for success and false for failure. A search
// that does not converge within its passes is no failure: it ends with its
// last values, and its done flags show it in the printed lines and in
// lastCalibrationResult().
#pragma once

#include "session.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// ---------------------------------------------------------------------------
// Geometry of the calibration scans, by resolution class.

struct CalibrationGeometry {
    uint32_t dpi;               // calibration resolution: 300, 600, 1200 or 2400
    uint32_t dummyPixels;       // also readOffset: the window starts at x 0
    uint32_t pixelsPerSegment;  // pixels of one of the sensor's three segments
    uint32_t sensorPixels;      // pixels of a whole raw sensor line
    uint32_t measurementWidth;  // 3596 x dpi / 300: the working block's pixelsPerLine
    uint8_t pixelDivisor;       // 4 at 300 and 600, 2 at 1200, 1 at 2400
};

// The class of a session's horizontal resolution: up to 300 dpi calibrates
// at 300, up to 600 at 600, up to 1200 at 1200, anything above at 2400.
CalibrationGeometry calibrationGeometry(uint64_t sessionXDpi);

// Lines of the white scan: 46 at 300 and 600 dpi, 23 at 2400; at 1200, 23
// when the scan's vertical resolution is 1200 or 2400, else 1.
uint32_t whiteLineCount(uint32_t calibrationDpi, uint64_t scanYDpi);

inline constexpr uint32_t kDarkLineCount = 10;
inline constexpr uint32_t kSearchPassLimit = 15;
inline constexpr uint32_t kExposureBlockCount = 351;
// Start position of the shading entries: raw pixel 0 lies at word 12.
inline constexpr int32_t kShadingStartPosition = 6;

// The steps whose scan format the working block takes before they run.
enum class CalibrationStep : uint8_t {
    OffsetSearch,
    ExposureSearch,
    WhiteReference,
    DarkReference,
};

// Sets the working block's format fields (colourMode, bitsPerPixel,
// bitsPerSample, totalLines, bytesPerLine, rawLineBytes) for step.
// sessionColourMode is the scan's own mode, used by the two reference
// steps; whiteLines is the white scan's line count.
void setCalibrationFormat(SessionParameterBlock* block, CalibrationStep step,
                          uint64_t sessionColourMode, uint32_t whiteLines);

// Sets the working block's resolution and geometry fields (xDpi, xOrigin,
// dummyPixels, readOffset, pixelsPerSegment, sensorPixels, pixelsPerLine)
// for the class of the block's own xDpi.
void setCalibrationGeometry(SessionParameterBlock* block);

// ---------------------------------------------------------------------------
// AFE offset codes, indexed by search position p: 255 - p below 256, p itself
// from 256 to 511 (bit 8 is the sign). The dark level falls as p rises.
extern const std::array<int16_t, 512> afeOffsetCodes;

// ---------------------------------------------------------------------------
// Search state and one search step.

struct OffsetSearchChannel {
    uint16_t position = 127;
    uint16_t lower = 0;
    uint16_t upper = 511;
    bool done = false;
};

// One step of a channel's offset search on its measured dark level: 8 or
// more moves up, 5 or less moves down, 6 or 7 is done. A done channel does
// not change.
void stepOffsetSearch(OffsetSearchChannel* channel, uint8_t level);

struct ExposureSearchColour {
    float timeMs = 0.0f;
    float lowerMs = 0.01f;
    float upperMs = 0.0f;
    bool done = false;
};

// One step of a colour's exposure search on its measured level: above 180
// shortens, below 170 lengthens, 170 to 180 is done. 32-bit float halving.
void stepExposureSearch(ExposureSearchColour* colour, uint8_t level);

// ---------------------------------------------------------------------------
// What the last calibration found, for logs and tests. Written by
// runCalibration as it goes; reset at its start.
struct CalibrationResult {
    uint32_t calibrationDpi = 0;
    // Offset search: done flags of AFE channels 0, 1, 2, their final codes
    // and positions, the dark levels of the last evaluated pass, the passes
    // run and the passes whose read failed (not evaluated).
    std::array<bool, 3> offsetDone{};
    std::array<uint16_t, 3> offsetCodes{};
    std::array<uint16_t, 3> offsetPositions{};
    std::array<uint8_t, 3> darkLevels{};
    uint32_t offsetPasses = 0;
    uint32_t offsetPassesFailed = 0;
    // Exposure search: red, green, blue.
    std::array<bool, 3> exposureDone{};
    std::array<float, 3> exposureMs{};
    std::array<uint8_t, 3> exposureLevels{};
    uint32_t exposurePasses = 0;
    uint32_t exposurePassesFailed = 0;
    // References.
    uint32_t whiteLines = 0;
    bool whiteCaptured = false;
    bool darkCaptured = false;
    bool shadingUploaded = false;

    bool converged() const {
        return offsetDone[0] && offsetDone[1] && offsetDone[2] && exposureDone[0] &&
               exposureDone[1] && exposureDone[2];
    }
};

const CalibrationResult& lastCalibrationResult();

// ---------------------------------------------------------------------------
// Shading references, one entry per raw sensor pixel: colour in three arrays
// for the sub-lines 0, 1, 2 of a raw colour line, gray in one array each.
// The capture steps fill them, uploadShading releases them, and a run that
// ends early releases them too; between calibrations they are empty.
extern std::array<std::vector<uint16_t>, 3> gWhiteShading;
extern std::array<std::vector<uint16_t>, 3> gDarkShading;
extern std::vector<uint16_t> gWhiteShadingGray;
extern std::vector<uint16_t> gDarkShadingGray;

// Releases all four sets of references (memory included).
void releaseShadingReferences();

// ---------------------------------------------------------------------------
// The sequence and its steps.

// The whole calibration: lamp flash, the 120-step forward move, offset
// search, exposure search, white and dark references, shading upload.
// Called with the scanner open and initialised.
bool runCalibration();

// Programs an offset, exposure or dark scan from the working block (carriage
// still), writes the resolution-class bits and the AFE gains and offsets.
bool programCalibrationScan(uint8_t noMotor, uint8_t register02Bit5, uint8_t register01Bit5,
                            const SessionParameterBlock& block);
// The same for the white scan (600 dpi vertical, fixed motor speed, the
// carriage moves), then registers 0x3B and 0x3C.
bool programWhiteScan(uint8_t noMotor, uint8_t register02Bit5, uint8_t register01Bit5,
                      const SessionParameterBlock& block);

bool searchAfeOffsets(SessionParameterBlock* block);
bool searchExposureTimes(SessionParameterBlock* block);
bool captureWhiteShading(const SessionParameterBlock& block);
bool captureDarkShading(const SessionParameterBlock& block);

// Dark level of each AFE channel from sub-line 2 of the first raw 8-bit
// colour line (bytes 2 x sensorPixels on): the mean of each lane over the
// middle 40% of its positions; lane 2 gives channel 0, lane 0 channel 1,
// lane 1 channel 2. False (levels untouched) when the buffer is too short
// or the window holds no position.
bool measureDarkLevels(const uint8_t* raw, size_t rawBytes, uint32_t sensorPixels,
                       uint8_t* level0, uint8_t* level1, uint8_t* level2);

// Brightness of red, green and blue in reordered 8-bit colour lines (block's
// totalLines lines of rawLineBytes): from pixel readOffset on, 351 blocks of
// pixelsPerLine / 351 pixels; a colour's level is the largest block mean.
// False (levels untouched) when a block would be empty or the blocks do not
// fit the line or the buffer.
bool measureExposureLevels(const uint8_t* lines, size_t bytes, const SessionParameterBlock& block,
                           uint8_t* red, uint8_t* green, uint8_t* blue);

// The samples of the trimmed white mean of lineCount sorted samples:
// m = max(1, sampleCount) samples (at most lineCount) from index
// s = floor(3 (L - m) / 4). False when lineCount is 0.
bool trimmedMeanWindow(uint32_t lineCount, uint32_t sampleCount, uint32_t* start,
                       uint32_t* count);

// Per-pixel trimmed white mean of lineCount raw 16-bit lines. Colour lines
// hold three sub-lines (out0, out1, out2), gray lines one; each output holds
// sensorPixels entries. False when the buffer is too short or lineCount is 0.
bool averageWhiteColour(const uint8_t* raw, size_t rawBytes, uint16_t* out0, uint16_t* out1,
                        uint16_t* out2, uint32_t sensorPixels, uint32_t lineCount,
                        uint32_t sampleCount);
bool averageWhiteGray(const uint8_t* raw, size_t rawBytes, uint16_t* out, uint32_t sensorPixels,
                      uint32_t lineCount, uint32_t sampleCount);
// Per-pixel mean of lineCount raw 16-bit lines.
bool averageDarkColour(const uint8_t* raw, size_t rawBytes, uint16_t* out0, uint16_t* out1,
                       uint16_t* out2, uint32_t sensorPixels, uint32_t lineCount);
bool averageDarkGray(const uint8_t* raw, size_t rawBytes, uint16_t* out, uint32_t sensorPixels,
                     uint32_t lineCount);

// Sorts count samples in ascending order.
void sortSamples(uint16_t* samples, uint32_t count);

// Uploads the references of colourMode (0 colour, else gray) from start
// position start, then releases them. False when they are missing or do not
// hold sensorPixels entries, or the upload fails.
bool uploadShading(uint64_t colourMode, int32_t start, uint32_t sensorPixels);

// One-line wrappers that nothing calls.
bool calibrationStartScan();
bool calibrationEndScan();
bool calibrationReadLines(void* buffer, size_t capacity, int32_t lineCount, uint32_t lineBytes);
