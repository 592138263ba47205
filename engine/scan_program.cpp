/*
 * Turns a scan-parameter record into scanner-chip register writes, then starts the scan, waits for
 * image data and stops it. programScan first vets the record without writing anything. It then
 * stores the scan state (sub-lines, sample size, raw line bytes, motor mode) in module globals
 * that the line readers and motor code read. Next it programs pixel geometry, line time, exposures
 * and either motor or motorless motion. It ends with closeSetup, which on its own also re-arms a
 * reuseSetup record.
 */
#include "scan_program.h"

#include "chip_init.h"
#include "engine_clock.h"
#include "line_read.h"
#include "motor.h"
#include "protocol.h"
#include "session.h"

#include <algorithm>
#include <cmath>
#include <limits>

uint8_t gSubLinesPerLine = 0;
bool gSixteenBitSamples = false;
uint32_t gRawLineBytes = 0;
bool gNoMotorScan = false;
FeederState gFeederState;

// ---------------------------------------------------------------------------
// Arithmetic helpers.

float resolutionRatio(float R, uint32_t r)
{
    // For example, R 1200 with r 67 gives 1200 x 3 / 200 = 18.0, where dividing by 67 would give
    // about 17.9.
    if (r == 67)
        return R * 3.0f / 200.0f;
    if (r == 133)
        return R * 3.0f / 400.0f;
    return R / float(r);
}

uint32_t saturatingTruncate(float v, uint32_t max)
{
    if (!(v > 0.0f))  // NaN, zero and negative values
        return 0;
    if (double(v) >= double(max))  // trunc(v) >= max exactly when v >= max; also +inf
        return max;
    return uint32_t(v);  // in range: truncation toward zero
}

uint32_t msToTicks(float ms, float tickUs)
{
    // For example, 10 ms with a 0.5 us tick gives 20,000 ticks.
    const float ticks = ms * 1000.0f / tickUs;
    return saturatingTruncate(ticks, std::numeric_limits<uint32_t>::max());
}

uint32_t rawLineBytesFor(int32_t pixelsPerSegment, uint32_t subLines, uint32_t bitsPerSample)
{
    if (pixelsPerSegment <= 0)
        return 0;
    // The product is taken in 64 bits so that it cannot wrap before the size check. The result is
    // rounded down to whole bytes per segment, then tripled for the sensor's three segments. For
    // example, 100 pixels, 3 sub-lines and 16 bits give 4800 bits, 600 bytes, 1800 in all.
    const uint64_t bits = uint64_t(uint32_t(pixelsPerSegment)) * subLines * bitsPerSample;
    const uint64_t bytes = 3 * (bits / 8);
    return bytes > std::numeric_limits<uint32_t>::max() ? 0 : uint32_t(bytes);
}

namespace {

// The exposure registers' values: colour tR, tG, tB; gray the running totals
// of 3/10, 5/10 and 2/10 of them.
struct ExposureTicks {
    uint64_t reg8A = 0, reg8D = 0, reg90 = 0;
};

ExposureTicks exposureRegisters(const ScanParameterRecord& r, float tickUs)
{
    const uint64_t tR = msToTicks(r.exposureMs[0], tickUs);
    const uint64_t tG = msToTicks(r.exposureMs[1], tickUs);
    const uint64_t tB = msToTicks(r.exposureMs[2], tickUs);
    ExposureTicks e;
    // Gray (colourMode 1) makes each register a running end point of weighted shares; for example,
    // tR = tG = tB = 1000 gives 300, 800, 1000. Colour writes each channel's own ticks.
    if (r.colourMode == 1) {
        e.reg8A = 3 * tR / 10;
        e.reg8D = e.reg8A + 5 * tG / 10;
        e.reg90 = e.reg8D + 2 * tB / 10;
    } else {
        e.reg8A = tR;
        e.reg8D = tG;
        e.reg90 = tB;
    }
    return e;
}

// Checks made before anything is written.
bool recordAcceptable(const ScanParameterRecord& r, float tickUs)
{
    // The feeder modes change the motor geometry for the rest of the process
    // and have no complete definition; nothing in the engine uses them.
    if (r.feederMode != 0)
        return false;
    // This check comes before the reuseSetup shortcut, so even a re-arm is refused when the line
    // time would not fit the 24-bit register at 0x7D.
    if (msToTicks(r.lineTimeMs, tickUs) > kMax24Bit)
        return false;
    if (r.reuseSetup)
        return true;
    if (r.pixelsPerSegment <= 0 || (r.bitsPerSample != 8 && r.bitsPerSample != 16))
        return false;
    const uint32_t subLines = r.colourMode == 0 ? 3 : 1;
    // Colour counts three sub-lines per line toward the 24-bit total; for example, 6,000,000
    // colour lines make 18,000,000, which is over 16,777,215.
    if (uint64_t(r.lineCount) * subLines > kMax24Bit)
        return false;
    // rawLineBytesFor answers 0 for a line whose size overflows 32 bits.
    if (rawLineBytesFor(r.pixelsPerSegment, subLines, r.bitsPerSample) == 0)
        return false;
    const ExposureTicks e = exposureRegisters(r, tickUs);
    return e.reg8A <= kMax24Bit && e.reg8D <= kMax24Bit && e.reg90 <= kMax24Bit;
}

bool programExposures(const ScanParameterRecord& r)
{
    const ExposureTicks e = exposureRegisters(r, gChipState.tickUs);
    if (r.colourMode == 1) {
        if (!writeRegisterBits(0x60, 2, 1, 1))
            return false;
    } else {
        writeRegisterBits(0x60, 2, 1, 0);
    }
    // The writes are chained so the first failure stops the rest. recordAcceptable already bounded
    // each value to 24 bits, so the casts lose nothing.
    return writeRegister24(0x8A, uint32_t(e.reg8A)) && writeRegister24(0x8D, uint32_t(e.reg8D)) &&
           writeRegister24(0x90, uint32_t(e.reg90));
}

bool programMotionWithoutMotor()
{
    // A step-timer multiplier of 0 means none was set since start-up; the
    // chip then runs at its reset multiplier 1.
    const uint32_t multiplier = gChipState.stepTimerMultiplier ? gChipState.stepTimerMultiplier : 1;
    // The line time in step-timer units, cut to its low 16 bits.
    const uint16_t v = uint16_t((gLineTicks / multiplier) & 0xFFFF);
    // All four slope entries hold the same value, so the step timing stays constant. For example,
    // gLineTicks 200,000 with multiplier 2 gives 100,000, whose low 16 bits are 34,464.
    const uint16_t table[4] = {v, v, v, v};
    return writeScanSlopeTables(table, 4) && setFeedSteps(1) && setReg02Bit3(0) &&
           setMotorEnable(0) && writeFeedLengthRegs(0, 0);
}

bool programMotionWithMotor(const ScanParameterRecord& r)
{
    if (!setRegister3BFields(gFeedSlopeField, gFeedSlopeField, gScanSlopeField, gScanSlopeField))
        return false;
    if (!setScanStepType(gMotorStepType) || !setFeedStepType(gFeedStepType))
        return false;

    // One full step in ticks: yDpi / gMotorStepsPerInch lines of
    // gSubLinesPerLine sub-lines, each gLineTicks x lineAverageFactor long.
    const float linesPerStep = resolutionRatio(float(gMotorStepsPerInch), r.yDpi);
    const float subLineTicks = float(gLineTicks) * float(gChipState.lineAverageFactor);
    // For example, yDpi 1200 at 600 steps per inch gives linesPerStep 0.5. A colour scan with
    // 10,000-tick sub-lines and factor 1 then has 3 x 20,000 = 60,000 ticks per step.
    const uint64_t stepTicks64 =
        uint64_t(gSubLinesPerLine) *
        saturatingTruncate(subLineTicks / linesPerStep, std::numeric_limits<uint32_t>::max());
    const uint32_t stepTicks =
        uint32_t(std::min<uint64_t>(stepTicks64, std::numeric_limits<uint32_t>::max()));
    // If chooseStepTimerScale refuses the step length, programming ends before any slope table is
    // loaded.
    if (!chooseStepTimerScale(stepTicks))
        return false;

    // The speed is the tick rate over ticks per step, in full steps per second; for example,
    // tickUs 1 and 60,000 ticks give about 16.7.
    const float speed = r.fixedMotorSpeed == 1
                            ? kFixedMotorSpeed
                            : 1000000.0f / gChipState.tickUs / float(stepTicks);
    const SlopeTable& scanProfile = slopeTableForSpeed(speed);
    uint32_t entries = 0;
    // Both slope loads receive the same entries variable, the scan table first and the feed table
    // second.
    if (!loadScanSlope(scanProfile.entries, scanProfile.entryCount, gMotorStepType,
                       gScanSlopeField, &entries, speed))
        return false;
    const SlopeTable& feedProfile = slopeTableForSpeed(gFeedSpeed);
    if (!loadFeedSlope(feedProfile.entries, feedProfile.entryCount, gFeedStepType,
                       gFeedSlopeField, &entries, gFeedSpeed))
        return false;

    // yStart is in 1/baseDpi inch, and dividing by baseDpi / 600 turns it into full steps; for
    // example, baseDpi 2400 and yStart 1000 give 250. The int32 cap keeps the cast below exact.
    const float stepsPerBaseUnit = float(gChipState.baseDpi) / float(gMotorStepsPerInch);
    const uint32_t travel = saturatingTruncate(float(r.yStart) / stepsPerBaseUnit,
                                               uint32_t(std::numeric_limits<int32_t>::max()));
    return setFeedDistance(int32_t(travel)) && setMotorEnable(1) && setFeedLengths();
}

// The closing steps: also the whole of a reuseSetup call.
bool closeSetup(float lineTimeMs)
{
    // These bit writes are not checked; only setReg0D's answer can fail the close.
    writeRegisterBits(0x01, 7, 1, 1);
    writeRegisterBits(0x1E, 0, 1, 1);
    writeRegisterBits(0x19, 0, 1, 1);
    writeRegisterBits(0x1E, 2, 1, 1);
    writeRegisterBits(0x08, 4, 1, 0);
    writeRegisterBits(0x1B, 7, 1, 1);
    writeRegisterBits(0x19, 2, 1, 1);
    setReg06Low(0);
    if (!setReg0D(1, 1))
        return false;
    // Resetting the count means the first beginScan after this set-up reaches the trigger in every
    // feeder mode.
    gFeederState.startCount = 0;
    // Settling: one line time for gray, three for colour, in whole ms.
    delayMs(saturatingTruncate(float(gSubLinesPerLine) * lineTimeMs,
                               std::numeric_limits<uint32_t>::max()));
    return true;
}

} // namespace

bool programScan(const ScanParameterRecord& r)
{
    if (!recordAcceptable(r, gChipState.tickUs))
        return false;
    // The shortcut skips everything below, so the scan state of the previous full programScan
    // stays in force.
    if (r.reuseSetup)
        return closeSetup(r.lineTimeMs);

    const uint8_t subLines = r.colourMode == 0 ? 3 : 1;
    const uint32_t rawLineBytes = rawLineBytesFor(r.pixelsPerSegment, subLines, r.bitsPerSample);
    // The reorder's scratch space, reserved once per scan so that no line
    // ever waits on an allocation.
    if (!reserveReorderScratch(rawLineBytes))
        return false;

    // Both registers get their real values later: 0x0C gets sub-lines minus one and 0x7D gets
    // gLineTicks.
    if (!writeRegisterBits(0x0C, 0, 4, 0) || !writeRegister24(0x7D, 1))
        return false;

    // These globals are stored only after the record passed and the scratch was reserved, and
    // before setPixelFormat, setTotalLines and the motion code read them.
    gNoMotorScan = r.noMotor != 0;
    gSixteenBitSamples = r.bitsPerSample == 16;
    gSubLinesPerLine = subLines;
    gRawLineBytes = rawLineBytes;
    gFeederState = FeederState{};
    freeLineRing();

    if (!setLineAverage(std::min<uint8_t>(r.lineAverage, 31)))
        return false;
    if (!setReg02Bit6(r.register02Bit6Select != 1))
        return false;
    if (!loadSensorSet(r.pixelDivisor))
        return false;
    if (!setPixelFormat(uint32_t(gSubLinesPerLine) * r.bitsPerSample, r.monoChannel))
        return false;
    if (!setPixelStartBase())
        return false;

    gPixelDivisor = r.pixelDivisor;
    const float baseDpi = float(gChipState.baseDpi);
    // The right edge is in base-resolution pixels; for example, baseDpi 2400, xDpi 600 and 1000
    // pixels from xStart 0 give 4000.
    const float end = float(r.xStart) + float(r.pixelsPerSegment) * resolutionRatio(baseDpi, r.xDpi);
    if (!setPixelRange(r.xStart, saturatingTruncate(end, 0xFFFF)))
        return false;
    if (!setDpiClass(int32_t(gChipState.baseDpi)))
        return false;
    if (!setDpiFactor(r.xDpi))
        return false;
    // For example, 1000 colour lines program 3000 sub-lines. The 24-bit check in recordAcceptable
    // bounds this product.
    if (!setTotalLines(r.lineCount * gSubLinesPerLine))
        return false;

    // Both motion paths derive their step timing from gLineTicks, so it must be set before them.
    gLineTicks = msToTicks(r.lineTimeMs, gChipState.tickUs);
    if (!writeRegister24(0x7D, gLineTicks))
        return false;

    if (!programExposures(r))
        return false;

    if (gNoMotorScan ? !programMotionWithoutMotor() : !programMotionWithMotor(r))
        return false;

    if (!setMemorySegments(1, 0))
        return false;
    if (!setBufferThreshold(gRawLineBytes, 1, 2))
        return false;
    if (!setReg02Bit5(r.register02Bit5) || !setReg05Bit3(r.register05Bit3) ||
        !setReg01Bit5(r.register01Bit5) || !setMotorDirection(1))
        return false;

    writeRegisterBits(0x19, 0, 1, 1);
    // This gives 2 for colour and 0 for gray.
    writeRegisterBits(0x0C, 0, 4, uint8_t(gSubLinesPerLine - 1));
    writeRegisterBits(0x01, 7, 1, 1);
    writeRegisterBits(0x08, 4, 1, 1);

    return closeSetup(r.lineTimeMs);
}

bool beginScan()
{
    if (gFeederState.active) {
        gFeederState.linesRead = 0;
        gFeederState.pageLatched = false;
        gFeederState.pageEndLine = 0xFFFFFF;
        if (gFeederState.mode == 2 || gFeederState.mode == 3) {
            // When startCount is 0, it becomes 1 and the call falls through to the trigger. When
            // it is 1 or more, the call answers true without touching the chip.
            if (gFeederState.startCount++ > 0)
                return true;
        }
    }
    return setScanEnable(1) && triggerStart() && waitForImageData();
}

bool waitForImageData()
{
    EngineClock& clock = engineClock();
    const uint64_t runningLimit = hardwareWaitLimitMs(kScanRunningLimitMs);
    const uint64_t dataLimit = hardwareWaitLimitMs(kDataReadyLimitMs);
    const uint64_t start = clock.nowMs();
    for (;;) {
        uint8_t status = 0;
        if (!readRegister(0x101, &status))
            return false;
        if (status & 0x10)
            return true;
        if (!(status & 0x40))
            break;
        // The running phase times from the first poll, and the data phase restarts its clock at t,
        // so the two limits can add up.
        if (clock.nowMs() - start > runningLimit)
            return false;
        pollPause();
    }
    const uint64_t t = clock.nowMs();
    for (;;) {
        uint32_t buffered = 0;
        if (!readRegister32(0x102, &buffered))
            return false;
        if (buffered != 0)
            return true;
        if (clock.nowMs() - t >= dataLimit)
            return false;
        pollPause();
    }
}

bool stopScan()
{
    if (gFeederState.active) {
        // In feeder modes 2 and 3 the scan stays enabled and the ring is kept between pages. Other
        // active modes first wait for the motor to go idle.
        if (gFeederState.mode == 2 || gFeederState.mode == 3)
            return true;
        if (!pollMotorIdle())
            return false;
    }
    // The ring is freed before the enable bit is cleared, so a failed clear still leaves no ring
    // behind.
    freeLineRing();
    return setScanEnable(0);
}
