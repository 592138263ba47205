// Scan programming: turns one ScanParameterRecord into a programmed scanner
// chip, starts the programmed scan, waits until the chip has image data and
// ends the scan. It also keeps the module-wide scan state that the line
// readers (line_read.h), the pixel setters (chip_init.h) and the motor code
// (motor.h) read.
//
// Calling order for one scan: programScan, beginScan, line reads until the
// page is complete, stopScan. The calibration runs this sequence once per
// measuring pass, each with a record of its own.
//
// Every operation answers true for success and false for failure and logs
// nothing. All of them run on the caller's thread (the one that runs the scan
// session and its calibration); the worker thread only reads lines between
// beginScan and stopScan and reads the scan state, which programScan wrote
// before the worker started and which nothing changes while it runs.
#pragma once

#include "chip_init.h"  // gBaseDpi, gPixelDivisor, gLineTicks, ChipState

#include <cstdint>

// The caller's description of one scan, read only by programScan.
struct ScanParameterRecord {
    uint32_t xStart = 0;          // left edge, pixels at the base resolution (offsets the pixel range)
    uint32_t yStart = 0;          // travel to the first line, in 1/baseDpi inch
    int32_t pixelsPerSegment = 0; // pixels of one of the sensor's three segments at the scan resolution
    uint32_t lineCount = 0;       // lines to scan
    uint16_t xDpi = 0;            // horizontal resolution
    uint16_t yDpi = 0;            // vertical resolution
    uint8_t colourMode = 0;       // 0 colour (three sub-lines per line), 1 gray (one)
    uint8_t monoChannel = 0;      // handed to setPixelFormat
    uint8_t bitsPerSample = 0;    // 8 or 16
    float lineTimeMs = 0.0f;      // line time in milliseconds
    float exposureMs[3] = {};     // red, green, blue exposure times in milliseconds
    uint8_t pixelDivisor = 0;     // 1, 2 or 4: sensor set and pixel-range divisor
    uint8_t lineAverage = 0;      // line-average value for register 0x1D (capped at 31)
    uint8_t reuseSetup = 0;       // non-zero: keep the previous set-up and only re-arm
    uint8_t noMotor = 0;          // non-zero: the carriage stays where it is
    uint8_t register02Bit5 = 0;   // value for register 0x02 bit 5
    uint8_t register02Bit6Select = 0; // register 0x02 bit 6 becomes 1 exactly when this is 1
    uint8_t reservedByte = 0;     // read by nothing
    uint8_t register01Bit5 = 0;   // value for register 0x01 bit 5 (shading on)
    uint8_t register05Bit3 = 0;   // value for register 0x05 bit 3 (gamma on)
    uint8_t feederMode = 0;       // 0 flatbed; 1-3 document-feeder modes, which programScan refuses
    uint8_t fixedMotorSpeed = 0;  // 1: the motor runs at 464.9 full steps per second
};

// ---------------------------------------------------------------------------
// Motion settings. gMotorStepType, the scan step type, is the engine-wide
// value that the scan session sets before each scan (session.h).

inline constexpr int32_t gMotorStepsPerInch = 600; // motor full steps per inch of travel
inline constexpr uint32_t gFeedStepType = 2;       // feed step type
inline constexpr int32_t gScanSlopeField = 1;      // the two low 2-bit fields of register 0x3B
inline constexpr int32_t gFeedSlopeField = 1;      // the two high fields; also handed to the feed table
inline constexpr float gFeedSpeed = 1500.0f;       // feed table target, full steps per second

// The target speed of a scan with fixedMotorSpeed 1, full steps per second.
inline constexpr float kFixedMotorSpeed = 464.9f;

// Values of the document-feeder modes (kept for reference; programScan
// refuses those modes, so none of them is used).
inline constexpr float kFeederValues[6] = {12.0f, 300.0f, 1.24f, 0.95f, 36.0f, 36.0f};

// Colour line delay and stagger distance of the line ring (line_read.h),
// which nothing enables.
inline constexpr int32_t gColourLineDelay = 4;
inline constexpr int32_t gStaggerDistance = 6;

// ---------------------------------------------------------------------------
// Scan state: set by programScan, kept until the next full programScan.
// gPixelDivisor and gLineTicks live in chip_init.h.

// Sub-lines per line: 3 for colour (colourMode 0), else 1.
extern uint8_t gSubLinesPerLine;
// The scan delivers 16-bit samples.
extern bool gSixteenBitSamples;
// Bytes of one raw line: 3 x ((pixelsPerSegment x sub-lines x bits) / 8).
extern uint32_t gRawLineBytes;
// The carriage stays where it is during the scan.
extern bool gNoMotorScan;

// Document-feeder state of the readers. The feeder is never active: no
// record may select a feeder mode.
struct FeederState {
    uint8_t mode = 0;          // 0-3
    bool active = false;
    bool pageLatched = false;
    int32_t linesRead = 0;
    int32_t pageEndLine = 0xFFFFFF;
    int32_t startCount = 0;    // beginScan calls since the last set-up
};
extern FeederState gFeederState;

// ---------------------------------------------------------------------------
// Limits of what programScan accepts. A value that does not fit its 24-bit
// register is refused rather than cut.
inline constexpr uint32_t kMax24Bit = 0xFFFFFF;

// Time limits of waitForImageData on the engine clock, in milliseconds (a
// test's cap, hardwareWaitLimitMs in protocol.h, may shorten them).
inline constexpr uint64_t kDataReadyLimitMs = 60000;
inline constexpr uint64_t kScanRunningLimitMs = 59999;

// ---------------------------------------------------------------------------
// Operations.

// Programs every scan register from the record (reuseSetup 0), or only
// re-arms the previous set-up (reuseSetup non-zero). Refused before anything
// is written: a feeder mode, a line count whose sub-lines do not fit 24
// bits, a line time or exposure whose ticks do not fit 24 bits, a
// pixelsPerSegment <= 0, a sample size other than 8 or 16, and a raw line
// that cannot be held in memory. Otherwise the first failing step ends it
// with false; what was written before stays written.
bool programScan(const ScanParameterRecord& record);

// Starts the programmed scan (scan enable, trigger) and waits for image data.
bool beginScan();

// True when the chip reports image data: at once when register 0x101 bit 4
// is set; while bit 6 is set it keeps polling register 0x101 for up to
// 59,999 ms; with neither bit it polls the byte count at 0x102 until it is
// non-zero, for up to 60,000 ms. A failed read answers false. It pauses
// kPollPauseMs between polls.
bool waitForImageData();

// Ends the scan: clears the scan-enable bit.
bool stopScan();

// ---------------------------------------------------------------------------
// Helpers of the arithmetic, for the callers and tests.

// R divided by the scan resolution r in 32-bit float, where r = 67 stands
// for 200/3 dpi and r = 133 for 400/3 dpi: R x 3 / 200, R x 3 / 400, else
// R / r.
float resolutionRatio(float R, uint32_t r);

// Truncation toward zero of a float into an unsigned range [0, max]:
// exactly trunc(v) for every v in range; NaN and negative values give 0,
// values above max give max.
uint32_t saturatingTruncate(float v, uint32_t max);

// Chip ticks of a time in milliseconds: trunc(ms x 1000 / tickUs) in 32-bit
// float, saturated to 32 bits.
uint32_t msToTicks(float ms, float tickUs);

// The raw line bytes of a geometry, 0 when it does not fit 32 bits or
// pixelsPerSegment is not positive.
uint32_t rawLineBytesFor(int32_t pixelsPerSegment, uint32_t subLines, uint32_t bitsPerSample);
