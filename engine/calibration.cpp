// Calibration: AFE offsets, exposure times, white and dark shading
// references. See calibration.h for the outline.
#include "calibration.h"

#include "resolution_class.h"

#include "driver.h"
#include "engine_clock.h"
#include "motor.h"
#include "protocol.h"
#include "scan_program.h"
#include "shading_gamma.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>

namespace {

// Outcome of the latest runCalibration. It is reset at the start of each run, filled in by the
// searches, captures and upload, and handed out read-only by lastCalibrationResult.
CalibrationResult gResult;

// Sizes v to n zeroed elements; false (v empty) when n is 0 or the memory
// cannot be had.
template <typename T>
bool allocateZeroed(std::vector<T>& v, size_t n) {
    // A zero size counts as failure, so callers treat "nothing to hold" the same way as "no
    // memory".
    if (n == 0) return false;
    try {
        v.assign(n, T{});
        return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // Swapping with an empty vector frees the capacity as well, so a failed allocation leaves v
    // holding no memory rather than its old contents.
    std::vector<T>().swap(v);
    return false;
}

// A buffer of n bytes for a capture that, when it succeeds, writes every
// byte of it (a read that fails leaves nothing to measure), so it is not
// zeroed first; null when n is 0 or the memory cannot be had.
std::unique_ptr<uint8_t[]> allocateCaptureBuffer(size_t n) {
    if (n == 0) return nullptr;
    try {
        // The bytes are left uninitialised, which saves a pass over buffers that can exceed a
        // megabyte (46 white lines of 3888 * 6 = 23328 bytes at 300 dpi colour).
        return std::make_unique_for_overwrite<uint8_t[]>(n);
    } catch (const std::bad_alloc&) {
    }
    return nullptr;
}

// Empties v and gives its storage back; clear() alone would keep the capacity.
template <typename T>
void release(std::vector<T>& v) {
    std::vector<T>().swap(v);
}

// Releases the references on every way out of a calibration run.
struct ReferenceRelease {
    // Not copyable, so a run holds a single guard and its release happens once, when that guard
    // leaves scope.
    ReferenceRelease() = default;
    ReferenceRelease(const ReferenceRelease&) = delete;
    ReferenceRelease& operator=(const ReferenceRelease&) = delete;
    ~ReferenceRelease() { releaseShadingReferences(); }
};

// Colour mode 0 is the three-channel format; any other value takes the single gray reference path.
bool isColour(uint64_t colourMode) { return colourMode == 0; }

// Reads a little-endian 16-bit sample: bytes 0x34, 0x12 give 0x1234.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (uint16_t(p[1]) << 8)); }

// The resolution-class bits follow the calibration resolution that setCalibrationGeometry chose,
// not the session's scan resolution.
bool writeResolutionBits(uint64_t calibrationDpi) {
    return writeResolutionClassBits(resolutionClassOf(calibrationDpi));
}

// For example, 2400 dpi gives 1, 1200 dpi gives 2, and 300 or 600 dpi give 4.
uint8_t pixelDivisorFor(uint64_t calibrationDpi) {
    if (calibrationDpi >= 2400) return 1;
    if (calibrationDpi >= 1200) return 2;
    return 4;
}

// Every calibration capture starts at origin 0,0 and spans all of the block's lines. The white
// reference uses a fixed 600 dpi vertical resolution and a fixed motor speed. The other captures
// reuse the x resolution vertically and leave the speed free.
ScanParameterRecord calibrationRecord(const SessionParameterBlock& block, uint8_t noMotor,
                                      uint8_t register02Bit5, uint8_t register01Bit5,
                                      bool white) {
    ScanParameterRecord r{};
    r.xStart = 0;
    r.yStart = 0;
    r.pixelsPerSegment = int32_t(block.pixelsPerSegment);
    r.lineCount = uint32_t(block.totalLines);
    r.xDpi = uint16_t(block.xDpi);
    r.yDpi = white ? uint16_t(600) : uint16_t(block.xDpi);
    r.colourMode = uint8_t(block.colourMode);
    r.monoChannel = 1;
    r.bitsPerSample = uint8_t(block.bitsPerSample);
    r.lineTimeMs = block.lineTimeMs;
    r.exposureMs[0] = block.exposureMs[0];
    r.exposureMs[1] = block.exposureMs[1];
    r.exposureMs[2] = block.exposureMs[2];
    r.pixelDivisor = pixelDivisorFor(block.xDpi);
    r.lineAverage = 0;
    r.reuseSetup = 0;
    r.noMotor = noMotor;
    r.register02Bit5 = register02Bit5;
    r.register02Bit6Select = 0;
    r.reservedByte = 0;
    r.register01Bit5 = register01Bit5;
    r.register05Bit3 = 0;
    r.feederMode = 0;
    r.fixedMotorSpeed = white ? 1 : 0;
    return r;
}

// Steps 1-3 of both programming operations.
bool programRecord(const ScanParameterRecord& record, const SessionParameterBlock& block) {
    // Stops at the first step that fails and returns false, leaving the later settings unwritten.
    if (!setupScan(&record)) return false;
    if (!writeResolutionBits(block.xDpi)) return false;
    if (!setAfeGain(block.afeGain[0], block.afeGain[1], block.afeGain[2])) return false;
    return setAfeOffset(block.afeOffset[0], block.afeOffset[1], block.afeOffset[2]);
}

// Ends a calibration scan; waits for the motor only when the end succeeded.
void endCalibrationScan() {
    // When endScan fails, the motor is not awaited.
    if (endScan()) waitMotorIdle();
}

// Maps a search position 0..511 to an AFE offset code. Positions below 256 run downwards (0 gives
// 255, 255 gives 0), and positions from 256 map to themselves (256 gives 256, 511 gives 511).
constexpr std::array<int16_t, 512> makeOffsetCodes() {
    std::array<int16_t, 512> codes{};
    for (int p = 0; p < 512; ++p) codes[size_t(p)] = int16_t(p < 256 ? 255 - p : p);
    return codes;
}

// The trimmed mean of n samples: the mean of the count samples from index
// start of them in ascending order. Only which values fall in that window
// matters, not their order, so two selections put them there (the start
// lowest before it, then the count lowest of the rest first) in place of a
// full sort; the samples are left reordered. Samples that all agree (a
// saturated or perfectly even pixel) need no selection: the first that
// differs ends that check.
uint16_t trimmedMean(uint16_t* samples, uint32_t n, uint32_t start, uint32_t count) {
    // Needs n of at least 1 and start + count no more than n, as trimmedMeanWindow provides;
    // samples[0] is read unconditionally.
    const uint16_t first = samples[0];
    uint32_t same = 1;
    while (same < n && samples[same] == first) ++same;
    if (same == n) return first;
    uint16_t* const window = samples + start;
    std::nth_element(samples, window, samples + n);
    // When the window already reaches the last sample, nothing lies beyond it to separate, so the
    // second selection is skipped.
    if (start + count < n) std::nth_element(window, window + count, samples + n);
    // The integer division rounds down: samples 100 and 101 average to 100.
    uint32_t sum = 0;
    for (uint32_t j = 0; j < count; ++j) sum += window[j];
    return uint16_t(sum / count);
}

// Shared body of the two white averages: subLines sub-lines of sensorPixels
// 16-bit samples per line.
bool averageWhite(const uint8_t* raw, size_t rawBytes, uint16_t* const* out, uint32_t subLines,
                  uint32_t sensorPixels, uint32_t lineCount, uint32_t sampleCount) {
    // For pixel i of sub-line k, the sample from every line is gathered into a scratch column,
    // ranked, and its trimmed mean stored in out[k][i]. Each raw line holds subLines sub-lines
    // back to back, each of sensorPixels little-endian samples.
    uint32_t start = 0;
    uint32_t count = 0;
    if (raw == nullptr || !trimmedMeanWindow(lineCount, sampleCount, &start, &count)) return false;
    const size_t lineBytes = size_t(subLines) * 2 * sensorPixels;
    // Each line's share of the buffer must hold a whole line; colour at 3888 sensor pixels needs 3
    // * 2 * 3888 = 23328 bytes per line.
    if (rawBytes / lineCount < lineBytes) return false;
    for (uint32_t k = 0; k < subLines; ++k)
        if (out[k] == nullptr) return false;

    // One scratch column per sub-line, reused for every pixel; trimmedMean reorders it, so it is
    // refilled before each use. There is room for at most three sub-lines.
    std::vector<uint16_t> scratch[3];
    for (uint32_t k = 0; k < subLines; ++k)
        if (!allocateZeroed(scratch[k], lineCount)) return false;

    for (uint32_t i = 0; i < sensorPixels; ++i) {
        for (uint32_t k = 0; k < subLines; ++k) {
            uint16_t* samples = scratch[k].data();
            const uint8_t* at = raw + size_t(k) * 2 * sensorPixels + size_t(2) * i;
            for (uint32_t line = 0; line < lineCount; ++line) samples[line] = le16(at + line * lineBytes);
            out[k][i] = trimmedMean(samples, lineCount, start, count);
        }
    }
    return true;
}

bool averageDark(const uint8_t* raw, size_t rawBytes, uint16_t* const* out, uint32_t subLines,
                 uint32_t sensorPixels, uint32_t lineCount) {
    // Takes a plain mean over all lines for each pixel, with no trimming. lineCount 0 is rejected
    // before the division can happen.
    if (raw == nullptr || lineCount == 0) return false;
    const size_t lineBytes = size_t(subLines) * 2 * sensorPixels;
    if (rawBytes / lineCount < lineBytes) return false;
    for (uint32_t k = 0; k < subLines; ++k)
        if (out[k] == nullptr) return false;
    for (uint32_t k = 0; k < subLines; ++k) {
        for (uint32_t i = 0; i < sensorPixels; ++i) {
            const uint8_t* at = raw + size_t(k) * 2 * sensorPixels + size_t(2) * i;
            uint32_t sum = 0;
            for (uint32_t line = 0; line < lineCount; ++line) sum += le16(at + line * lineBytes);
            out[k][i] = uint16_t(sum / lineCount);
        }
    }
    return true;
}

// Allocates the references of one kind (white or dark) for the block's mode.
bool allocateReferences(std::array<std::vector<uint16_t>, 3>& colour,
                        std::vector<uint16_t>& gray, const SessionParameterBlock& block) {
    // Each reference gets one zeroed sample per sensor pixel. Colour fills all three channel
    // vectors and gray only the single one; the references of the other format are left as they
    // were.
    const size_t n = size_t(block.sensorPixels);
    if (isColour(block.colourMode)) {
        for (auto& v : colour)
            if (!allocateZeroed(v, n)) return false;
        return true;
    }
    return allocateZeroed(gray, n);
}

void releaseReferences(std::array<std::vector<uint16_t>, 3>& colour, std::vector<uint16_t>& gray) {
    for (auto& v : colour) release(v);
    release(gray);
}

// The scan and the averaging of one reference capture. white selects the
// lamp, the programming and the average.
bool captureReference(const SessionParameterBlock& block, bool white) {
    // Picks the global white or dark set, so the two captures fill separate storage that
    // uploadShading later pairs.
    auto& colourRefs = white ? gWhiteShading : gDarkShading;
    auto& grayRef = white ? gWhiteShadingGray : gDarkShadingGray;
    // On any failure the references of this kind are released, so no partial set stays behind for
    // uploadShading.
    if (!allocateReferences(colourRefs, grayRef, block)) {
        releaseReferences(colourRefs, grayRef);
        return false;
    }
    // Holds every captured line: the rawLineBytes set by setCalibrationFormat times totalLines.
    const size_t bytes = size_t(block.rawLineBytes) * size_t(block.totalLines);
    const std::unique_ptr<uint8_t[]> buffer = allocateCaptureBuffer(bytes);
    if (!buffer) {
        releaseReferences(colourRefs, grayRef);
        return false;
    }

    const uint32_t lines = uint32_t(block.totalLines);
    // The white reference is taken with the lamp on and the motor allowed to move (noMotor 0). The
    // dark one is taken with the lamp off and noMotor 1.
    switchLamp(white ? 1 : 0);
    if (white)
        programWhiteScan(0, 0, 0, block);
    else
        programCalibrationScan(1, 0, 0, block);
    startScan();
    const int read = readLines(buffer.get(), bytes, int32_t(lines), uint32_t(block.rawLineBytes));
    endCalibrationScan();

    // A capture whose read failed leaves no references to upload.
    bool ok = read == kLinesOk;
    if (ok) {
        const uint32_t n = uint32_t(block.sensorPixels);
        if (isColour(block.colourMode)) {
            uint16_t* out[3] = {colourRefs[0].data(), colourRefs[1].data(), colourRefs[2].data()};
            // The white average keeps the trimmed mean of a tenth of the lines (4 of 46, 2 of 23,
            // and at least one when there is a single line). The dark average uses every line.
            ok = white ? averageWhite(buffer.get(), bytes, out, 3, n, lines, lines / 10)
                       : averageDark(buffer.get(), bytes, out, 3, n, lines);
        } else {
            uint16_t* out[1] = {grayRef.data()};
            ok = white ? averageWhite(buffer.get(), bytes, out, 1, n, lines, lines / 10)
                       : averageDark(buffer.get(), bytes, out, 1, n, lines);
        }
    }
    if (!ok) releaseReferences(colourRefs, grayRef);
    return ok;
}

}  // namespace

// ---------------------------------------------------------------------------

const std::array<int16_t, 512> afeOffsetCodes = makeOffsetCodes();

// Shading references shared by the captures and the upload: three channel vectors or one gray
// vector per kind, sized to the sensor pixels while filled and empty once released.
std::array<std::vector<uint16_t>, 3> gWhiteShading;
std::array<std::vector<uint16_t>, 3> gDarkShading;
std::vector<uint16_t> gWhiteShadingGray;
std::vector<uint16_t> gDarkShadingGray;

const CalibrationResult& lastCalibrationResult() { return gResult; }

// Frees the white and dark references in both colour and gray form, whichever were filled.
void releaseShadingReferences() {
    releaseReferences(gWhiteShading, gWhiteShadingGray);
    releaseReferences(gDarkShading, gDarkShadingGray);
}

// Rounds the session x resolution up to 300, 600, 1200 or 2400 dpi, with anything above 1200
// taking 2400. It then scales the 300 dpi sensor layout by dpi/300. For example, 400 dpi gives 600
// dpi and scale 2: 534 dummy pixels, 2592 per segment, 7776 sensor pixels, a measurement width of
// 7192 and divisor 4.
CalibrationGeometry calibrationGeometry(uint64_t sessionXDpi) {
    uint32_t dpi = 2400;
    if (sessionXDpi <= 300)
        dpi = 300;
    else if (sessionXDpi <= 600)
        dpi = 600;
    else if (sessionXDpi <= 1200)
        dpi = 1200;
    const uint32_t scale = dpi / 300;
    CalibrationGeometry g{};
    g.dpi = dpi;
    g.dummyPixels = 267 * scale;
    g.pixelsPerSegment = 1296 * scale;
    g.sensorPixels = 3 * g.pixelsPerSegment;
    g.measurementWidth = 3596 * dpi / 300;
    g.pixelDivisor = pixelDivisorFor(dpi);
    return g;
}

// The white line count is 46 at 300 or 600 dpi and 23 at 2400 dpi or any other value. At 1200 dpi
// it is 23 only when the scan's y resolution is 1200 or 2400; otherwise it is a single line.
uint32_t whiteLineCount(uint32_t calibrationDpi, uint64_t scanYDpi) {
    switch (calibrationDpi) {
    case 300:
    case 600: return 46;
    case 1200: return (scanYDpi == 1200 || scanYDpi == 2400) ? 23 : 1;
    default: return 23;
    }
}

// readOffset is set equal to dummyPixels, which measureExposureLevels skips, and pixelsPerLine
// becomes the measurement width; only the copied block is changed.
void setCalibrationGeometry(SessionParameterBlock* block) {
    const CalibrationGeometry g = calibrationGeometry(block->xDpi);
    block->xDpi = g.dpi;
    block->xOrigin = 0;
    block->dummyPixels = g.dummyPixels;
    block->readOffset = g.dummyPixels;
    block->pixelsPerSegment = g.pixelsPerSegment;
    block->sensorPixels = g.sensorPixels;
    block->pixelsPerLine = g.measurementWidth;
}

void setCalibrationFormat(SessionParameterBlock* block, CalibrationStep step,
                          uint64_t sessionColourMode, uint32_t whiteLines) {
    // Both searches capture one 8-bit colour line whatever the session mode, because the
    // measurements read three 8-bit lanes. The references follow the session's mode at 16 bits per
    // sample, white with whiteLines lines and dark with kDarkLineCount.
    const uint64_t width = block->pixelsPerLine;
    const uint64_t sensor = block->sensorPixels;
    switch (step) {
    case CalibrationStep::OffsetSearch:
    case CalibrationStep::ExposureSearch:
        block->colourMode = 0;
        block->bitsPerPixel = 24;
        block->bitsPerSample = 8;
        block->totalLines = 1;
        block->bytesPerLine = width * 3;
        block->rawLineBytes = sensor * 3;
        return;
    case CalibrationStep::WhiteReference:
    case CalibrationStep::DarkReference: {
        const bool colour = isColour(sessionColourMode);
        block->colourMode = sessionColourMode;
        block->bitsPerPixel = colour ? 48 : 16;
        block->bitsPerSample = 16;
        block->totalLines = step == CalibrationStep::WhiteReference ? whiteLines : kDarkLineCount;
        block->bytesPerLine = width * (colour ? 6 : 2);
        block->rawLineBytes = sensor * (colour ? 6 : 2);
        return;
    }
    }
}

// One bisection step. A dark level of 8 or more moves the position halfway up towards upper, 5 or
// less moves it halfway down towards lower, and 6 or 7 ends the search. For example, lower 0,
// position 256, upper 511 and level 9 give lower 256 and position 383.
void stepOffsetSearch(OffsetSearchChannel* channel, uint8_t level) {
    if (channel->done) return;
    if (level >= 8) {
        channel->lower = channel->position;
        channel->position = uint16_t((channel->upper + channel->position) / 2);
    } else if (level <= 5) {
        channel->upper = channel->position;
        channel->position = uint16_t((channel->lower + channel->position) / 2);
    } else {
        channel->done = true;
    }
}

// The same bisection on exposure time. Above 180 the time halves towards lowerMs, below 170 it
// grows halfway to upperMs, and 170 to 180 ends the search. For example, lower 0.01, time 10,
// upper 20 and level 200 give upper 10 and time 5.005.
void stepExposureSearch(ExposureSearchColour* colour, uint8_t level) {
    if (colour->done) return;
    if (level > 180) {
        colour->upperMs = colour->timeMs;
        colour->timeMs = (colour->lowerMs + colour->timeMs) * 0.5f;
    } else if (level < 170) {
        colour->lowerMs = colour->timeMs;
        colour->timeMs = (colour->upperMs + colour->timeMs) * 0.5f;
    } else {
        colour->done = true;
    }
}

// ---------------------------------------------------------------------------
// Measurements.

bool measureDarkLevels(const uint8_t* raw, size_t rawBytes, uint32_t sensorPixels,
                       uint8_t* level0, uint8_t* level1, uint8_t* level2) {
    // Averages byte triples first..end of the third sub-line, the middle 40 percent of its
    // sensorPixels/3 triples. For example, 3888 sensor pixels give e 1296 and triples 388 to 906,
    // 519 of them. A width too small to leave any triple in that range is rejected.
    if (raw == nullptr || rawBytes < size_t(sensorPixels) * 3) return false;
    const uint32_t e = sensorPixels / 3;
    const uint32_t first = uint32_t(0.3 * e);
    const uint32_t end = uint32_t(0.7 * e);
    if (end <= first) return false;
    const uint8_t* subLine = raw + size_t(2) * sensorPixels;
    uint32_t sum[3] = {0, 0, 0};
    for (uint32_t m = first; m < end; ++m)
        for (uint32_t l = 0; l < 3; ++l) sum[l] += subLine[3 * m + l];
    const uint32_t count = end - first;
    // Lane 2 carries AFE channel 0, lane 0 channel 1, lane 1 channel 2.
    *level0 = uint8_t(sum[2] / count);
    *level1 = uint8_t(sum[0] / count);
    *level2 = uint8_t(sum[1] / count);
    return true;
}

bool measureExposureLevels(const uint8_t* lines, size_t bytes, const SessionParameterBlock& block,
                           uint8_t* red, uint8_t* green, uint8_t* blue) {
    // Splits the measured width into kExposureBlockCount blocks of n pixels each. Per channel it
    // reports the brightest block average over all lines, so a single bright block sets the level.
    // The bound check keeps the last block inside a line after the readOffset pixels are skipped.
    const uint64_t n = block.pixelsPerLine / kExposureBlockCount;
    const uint64_t lineBytes = block.rawLineBytes;
    const uint64_t lineCount = block.totalLines;
    if (lines == nullptr || n == 0 || lineCount == 0) return false;
    if ((block.readOffset + n * kExposureBlockCount) * 3 > lineBytes) return false;
    if (bytes / lineCount < lineBytes) return false;

    uint32_t level[3] = {0, 0, 0};
    for (uint64_t line = 0; line < lineCount; ++line) {
        const uint8_t* px = lines + line * lineBytes + block.readOffset * 3;
        for (uint32_t b = 0; b < kExposureBlockCount; ++b) {
            uint32_t sum[3] = {0, 0, 0};
            for (uint64_t p = 0; p < n; ++p, px += 3) {
                sum[0] += px[0];
                sum[1] += px[1];
                sum[2] += px[2];
            }
            // Each block average is taken over bytes, so it stays within 0 to 255 and fits the
            // uint8 outputs.
            for (int c = 0; c < 3; ++c) level[c] = std::max(level[c], uint32_t(sum[c] / n));
        }
    }
    *red = uint8_t(level[0]);
    *green = uint8_t(level[1]);
    *blue = uint8_t(level[2]);
    return true;
}

bool trimmedMeanWindow(uint32_t lineCount, uint32_t sampleCount, uint32_t* start,
                       uint32_t* count) {
    if (lineCount == 0) return false;
    // One line gives floor(1 / 10) = 0 samples: average at least one, and
    // never run past the last sample.
    const uint32_t m = std::min(std::max(sampleCount, 1u), lineCount);
    // Places the window three quarters of the way through the spare samples, towards the high end
    // of the ranking. For example, 46 lines with 4 samples give start 31, ranks 31 to 34; 23 lines
    // with 2 samples give start 15.
    const uint32_t s = std::min(3 * (lineCount - m) / 4, lineCount - m);
    *start = s;
    *count = m;
    return true;
}

void sortSamples(uint16_t* samples, uint32_t count) { std::sort(samples, samples + count); }

// Each of these wrappers packs its output pointers into the array form that the shared
// averageWhite or averageDark expects.
bool averageWhiteColour(const uint8_t* raw, size_t rawBytes, uint16_t* out0, uint16_t* out1,
                        uint16_t* out2, uint32_t sensorPixels, uint32_t lineCount,
                        uint32_t sampleCount) {
    uint16_t* out[3] = {out0, out1, out2};
    return averageWhite(raw, rawBytes, out, 3, sensorPixels, lineCount, sampleCount);
}

bool averageWhiteGray(const uint8_t* raw, size_t rawBytes, uint16_t* out, uint32_t sensorPixels,
                      uint32_t lineCount, uint32_t sampleCount) {
    uint16_t* outs[1] = {out};
    return averageWhite(raw, rawBytes, outs, 1, sensorPixels, lineCount, sampleCount);
}

bool averageDarkColour(const uint8_t* raw, size_t rawBytes, uint16_t* out0, uint16_t* out1,
                       uint16_t* out2, uint32_t sensorPixels, uint32_t lineCount) {
    uint16_t* out[3] = {out0, out1, out2};
    return averageDark(raw, rawBytes, out, 3, sensorPixels, lineCount);
}

bool averageDarkGray(const uint8_t* raw, size_t rawBytes, uint16_t* out, uint32_t sensorPixels,
                     uint32_t lineCount) {
    uint16_t* outs[1] = {out};
    return averageDark(raw, rawBytes, outs, 1, sensorPixels, lineCount);
}

// ---------------------------------------------------------------------------
// Programming.

bool programCalibrationScan(uint8_t noMotor, uint8_t register02Bit5, uint8_t register01Bit5,
                            const SessionParameterBlock& block) {
    // The dark and search programming writes only the common steps, with the x resolution reused
    // vertically.
    const ScanParameterRecord record =
        calibrationRecord(block, noMotor, register02Bit5, register01Bit5, false);
    return programRecord(record, block);
}

bool programWhiteScan(uint8_t noMotor, uint8_t register02Bit5, uint8_t register01Bit5,
                      const SessionParameterBlock& block) {
    const ScanParameterRecord record =
        calibrationRecord(block, noMotor, register02Bit5, register01Bit5, true);
    // White programming also sets the fields of registers 0x3B and 0x3C, but only after every
    // common step has succeeded.
    if (!programRecord(record, block)) return false;
    setRegister3BFields(0, 0, 2, 2);
    setRegister3CFields(0, 0, 2, 2);
    return true;
}

// ---------------------------------------------------------------------------
// Searches.

bool searchAfeOffsets(SessionParameterBlock* block) {
    // Sized once from the block and reused for every pass.
    const size_t bytes = size_t(block->totalLines) * size_t(block->rawLineBytes);
    std::unique_ptr<uint8_t[]> buffer = allocateCaptureBuffer(bytes);
    if (!buffer) return false;

    OffsetSearchChannel channel[3];
    for (int c = 0; c < 3; ++c)
        channel[c].position = std::min<uint16_t>(block->offsetSearchStart[size_t(c)], 511);

    uint32_t passes = 0;
    // A failed pass still counts towards kSearchPassLimit, so a capture that never succeeds still
    // ends the loop.
    while (passes < kSearchPassLimit && !(channel[0].done && channel[1].done && channel[2].done)) {
        ++passes;
        // The lamp is off for each pass, so the level measured is the sensor's dark output.
        switchLamp(0);
        programCalibrationScan(1, 0, 0, *block);
        startScan();
        const int read = readLines(buffer.get(), bytes, int32_t(block->totalLines),
                                   uint32_t(block->rawLineBytes));
        endCalibrationScan();

        // A pass whose read failed measured nothing: the search stays put.
        uint8_t level[3] = {0, 0, 0};
        if (read != kLinesOk || !measureDarkLevels(buffer.get(), bytes,
                                                   uint32_t(block->sensorPixels), &level[0],
                                                   &level[1], &level[2])) {
            ++gResult.offsetPassesFailed;
            continue;
        }
        // darkLevels keeps the latest measurement even for settled channels. A channel that
        // settles keeps the offset it was measured with; otherwise the code for the new position
        // goes into the block, so the next pass programs it.
        for (int c = 0; c < 3; ++c) {
            gResult.darkLevels[size_t(c)] = level[c];
            if (channel[c].done) continue;
            stepOffsetSearch(&channel[c], level[c]);
            if (!channel[c].done)
                block->afeOffset[size_t(c)] = uint16_t(afeOffsetCodes[channel[c].position]);
        }
    }
    // Returns false only when the buffer cannot be had. A search that runs out of passes still
    // returns true, keeping the last offsets and recording the done flags.
    gResult.offsetPasses = passes;
    for (int c = 0; c < 3; ++c) {
        gResult.offsetDone[size_t(c)] = channel[c].done;
        gResult.offsetCodes[size_t(c)] = block->afeOffset[size_t(c)];
        gResult.offsetPositions[size_t(c)] = channel[c].position;
    }

    buffer.reset();
    std::printf("calibration offset done.(%d, %d, %d)(%hu, %hu, %hu)\n", channel[0].done ? 1 : 0,
                channel[1].done ? 1 : 0, channel[2].done ? 1 : 0, block->afeOffset[0],
                block->afeOffset[1], block->afeOffset[2]);
    return true;
}

bool searchExposureTimes(SessionParameterBlock* block) {
    const size_t bytes = size_t(block->totalLines) * size_t(block->rawLineBytes);
    std::unique_ptr<uint8_t[]> buffer = allocateCaptureBuffer(bytes);
    if (!buffer) return false;

    ExposureSearchColour colour[3];
    for (int c = 0; c < 3; ++c) {
        // Each colour starts from the session's exposure, bounded by 0.01 ms and exposureLimitMs.
        colour[c].timeMs = block->exposureMs[size_t(c)];
        colour[c].lowerMs = 0.01f;
        colour[c].upperMs = block->exposureLimitMs;
    }

    uint32_t passes = 0;
    while (passes < kSearchPassLimit && !(colour[0].done && colour[1].done && colour[2].done)) {
        ++passes;
        // The lamp is on, and lines are read through readLinesReordered, unlike the offset
        // search's readLines.
        switchLamp(1);
        programCalibrationScan(1, 0, 0, *block);
        startScan();
        const int read = readLinesReordered(buffer.get(), bytes, int32_t(block->totalLines),
                                            uint32_t(block->rawLineBytes));
        endCalibrationScan();

        uint8_t level[3] = {0, 0, 0};
        if (read != kLinesOk || !measureExposureLevels(buffer.get(), bytes, *block,
                                                       &level[0], &level[1], &level[2])) {
            ++gResult.exposurePassesFailed;
            continue;
        }
        for (int c = 0; c < 3; ++c) {
            gResult.exposureLevels[size_t(c)] = level[c];
            if (colour[c].done) continue;
            stepExposureSearch(&colour[c], level[c]);
            // Unlike the offset search, the block takes the time after every step, including the
            // settling step, which leaves timeMs unchanged.
            block->exposureMs[size_t(c)] = colour[c].timeMs;
        }
    }
    gResult.exposurePasses = passes;
    for (int c = 0; c < 3; ++c) {
        gResult.exposureDone[size_t(c)] = colour[c].done;
        gResult.exposureMs[size_t(c)] = block->exposureMs[size_t(c)];
    }

    std::printf("Exp.R(%d)=%f\n", colour[0].done ? 1 : 0, double(block->exposureMs[0]));
    std::printf("Exp.G(%d)=%f\n", colour[1].done ? 1 : 0, double(block->exposureMs[1]));
    std::printf("Exp.B(%d)=%f\n", colour[2].done ? 1 : 0, double(block->exposureMs[2]));
    buffer.reset();
    return true;
}

// ---------------------------------------------------------------------------
// References.

bool captureWhiteShading(const SessionParameterBlock& block) {
    // When a capture fails, captureReference has already released that kind's references.
    gResult.whiteCaptured = captureReference(block, true);
    return gResult.whiteCaptured;
}

bool captureDarkShading(const SessionParameterBlock& block) {
    gResult.darkCaptured = captureReference(block, false);
    return gResult.darkCaptured;
}

// The pixel count travels as 16 bits, so more than 65535 sensor pixels fail without any upload.
// The && chain skips the upload when a reference is shorter than sensorPixels. Whatever the
// outcome, the references of the uploaded format are released afterwards.
bool uploadShading(uint64_t colourMode, int32_t start, uint32_t sensorPixels) {
    bool ok = sensorPixels <= 0xFFFF;
    if (isColour(colourMode)) {
        for (size_t k = 0; k < 3; ++k)
            ok = ok && gWhiteShading[k].size() >= sensorPixels &&
                 gDarkShading[k].size() >= sensorPixels;
        ok = ok && uploadShadingColour(gWhiteShading[0].data(), gWhiteShading[1].data(),
                                       gWhiteShading[2].data(), gDarkShading[0].data(),
                                       gDarkShading[1].data(), gDarkShading[2].data(),
                                       uint16_t(sensorPixels), start);
        for (size_t k = 0; k < 3; ++k) {
            release(gWhiteShading[k]);
            release(gDarkShading[k]);
        }
    } else {
        ok = ok && gWhiteShadingGray.size() >= sensorPixels &&
             gDarkShadingGray.size() >= sensorPixels &&
             uploadShadingGray(gWhiteShadingGray.data(), gDarkShadingGray.data(),
                               uint16_t(sensorPixels), start);
        release(gWhiteShadingGray);
        release(gDarkShadingGray);
    }
    gResult.shadingUploaded = ok;
    return ok;
}

// ---------------------------------------------------------------------------

bool runCalibration() {
    // Resetting the result makes lastCalibrationResult reflect only this run; the guard then
    // releases the references on every return, early ones included.
    gResult = CalibrationResult{};
    const ReferenceRelease releaseOnExit;

    // Saved before setCalibrationFormat forces colour mode 0 for the searches, so that the
    // references can follow the session's mode.
    const uint64_t sessionColourMode = gSession.colourMode;
    // All work is done on a copy, so the calibration geometry and formats never reach gSession;
    // only the offsets and exposure times found are copied back.
    SessionParameterBlock block = gSession;
    setCalibrationGeometry(&block);
    const uint32_t calibrationDpi = uint32_t(block.xDpi);
    const uint32_t whiteLines = whiteLineCount(calibrationDpi, gSession.scanYDpi);
    gResult.calibrationDpi = calibrationDpi;
    gResult.whiteLines = whiteLines;

    // Lamp flash.
    switchLamp(1);
    // The lamp stays on for 100 ms of engine-clock time and is switched off before the motor
    // moves.
    engineClock().pauseMs(100);
    switchLamp(0);

    // Forward, away from home, onto the calibration area.
    if (!moveMotor(120, 1, 800.0f)) return false;
    waitMotorIdle();

    setCalibrationFormat(&block, CalibrationStep::OffsetSearch, sessionColourMode, whiteLines);
    if (!searchAfeOffsets(&block)) return false;
    // The offsets go back to the session at once and also stay in the block, so the exposure
    // search programs with them.
    gSession.afeOffset = block.afeOffset;

    setCalibrationFormat(&block, CalibrationStep::ExposureSearch, sessionColourMode, whiteLines);
    if (!searchExposureTimes(&block)) return false;
    gSession.exposureMs = block.exposureMs;

    setCalibrationFormat(&block, CalibrationStep::WhiteReference, sessionColourMode, whiteLines);
    if (!captureWhiteShading(block)) return false;

    setCalibrationFormat(&block, CalibrationStep::DarkReference, sessionColourMode, whiteLines);
    if (!captureDarkShading(block)) return false;

    // Uploads with the block's colour mode, which after the reference steps is the session's mode
    // again.
    return uploadShading(block.colourMode, kShadingStartPosition, uint32_t(block.sensorPixels));
}

// Forwards directly to startScan.
bool calibrationStartScan() { return startScan(); }

// Waits for the motor only after a successful end, as endCalibrationScan does, but also reports a
// failed end.
bool calibrationEndScan() {
    if (!endScan()) return false;
    waitMotorIdle();
    return true;
}

// Collapses the read status to a bool that is true only for kLinesOk.
bool calibrationReadLines(void* buffer, size_t capacity, int32_t lineCount, uint32_t lineBytes) {
    return readLinesReordered(buffer, capacity, lineCount, lineBytes) == kLinesOk;
}
