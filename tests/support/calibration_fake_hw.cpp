/*
 * Fakes the driver, register and shading-upload entries for calibration tests. Each entry appends
 * a short text to gFake.log, updates the shared gFake state, and returns false when its failure
 * knob is set. setupScan stores the record and marks the fake as programmed. The two line readers
 * need that programmed state and a matching line size, then build bytes from the model functions,
 * chosen by lamp state, bit depth and colour mode. reset restores the default models, which give
 * fixed values a test can recompute.
 */
#include "calibration_fake_hw.h"

#include "driver.h"
#include "motor.h"
#include "protocol.h"
#include "session.h"
#include "shading_gamma.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

SessionParameterBlock gSession;

namespace fakehw {

namespace {

FakeScanner gFake;

// The AFE channel of each lane of a raw sub-line.
constexpr int kLaneChannel[3] = {1, 2, 0};

// Writes three unsigned values through a caller-supplied format; snprintf cuts any text longer
// than 95 characters.
std::string fmt(const char* format, unsigned a, unsigned b, unsigned c) {
    char text[96];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

int clamp8(int v) { return std::clamp(v, 0, 255); }

// Bytes of one raw line of the programmed record.
uint32_t programmedLineBytes() {
    const ScanParameterRecord& r = gFake.record;
    const uint32_t subLines = r.colourMode == 0 ? 3 : 1;
    // Worked example: colourMode 0, 100 pixels per segment and 8 bits gives 3*((100*3*8)/8) = 900
    // bytes; at 16 bits it is 1800, and a single sub-line at 8 bits is 300.
    return 3 * ((uint32_t(r.pixelsPerSegment) * subLines * r.bitsPerSample) / 8);
}

bool readAllowed(size_t capacity, int32_t lineCount, uint32_t lineBytes) {
    // The counter goes up before any check, so every call to either reader gets the next index,
    // even calls that fail.
    const int index = gFake.reads++;
    if (gFake.failingReads.count(index)) return false;
    if (gFake.failReadIf && gFake.failReadIf(gFake.record, gFake.lampOn)) return false;
    // The reordered reader uses the same size check, so its lines must be exactly as long as raw
    // lines of the same record.
    if (!gFake.programmed || lineCount <= 0 || lineBytes != programmedLineBytes()) return false;
    return size_t(lineCount) * lineBytes <= capacity;
}

}  // namespace

FakeScanner& fake() { return gFake; }

int defaultDarkLevel8(int channel, uint16_t code) {
    static constexpr double kPedestal[3] = {31.0, 28.0, 35.0};
    const double p = FakeScanner::positionOfCode(code);
    // Worked example: channel 0 at code 0 is position 255, so 31 - 25.5 = 5.5, which lround makes
    // 6; code 300 is position 300, giving 1. The channel must be 0 to 2.
    return clamp8(int(std::lround(kPedestal[channel] - 0.1 * p)));
}

int defaultLitLevel8(int colour, uint32_t pixel, float exposureMs) {
    static constexpr double kPerMs[3] = {600.0, 520.0, 900.0};
    // Only raw pixels 2000 to 2399 get the full response. Worked example: colour 0 at 0.4 ms gives
    // 240 inside that band and 204 outside, since the int cast truncates.
    const double shape = (pixel >= 2000 && pixel < 2400) ? 1.0 : 0.85;
    return clamp8(int(kPerMs[colour] * double(exposureMs) * shape));
}

uint16_t defaultWhite16(int subLine, uint32_t pixel, uint32_t line) {
    if (line == 3) return 2000;  // dust
    return uint16_t(30000 + 4000 * subLine + (pixel * 7 % 1000) * 10 + ((line * 17) % 46) * 20);
}

uint16_t defaultDark16(int subLine, uint32_t pixel, uint32_t line) {
    return uint16_t(1500 + 100 * subLine + (pixel % 13) * 7 + line);
}

void FakeScanner::reset() {
    *this = FakeScanner{};
    // The assignment from a default-constructed FakeScanner clears the knobs, state and history,
    // and leaves the models empty, so they are set again here.
    darkLevel8 = defaultDarkLevel8;
    litLevel8 = defaultLitLevel8;
    white16 = defaultWhite16;
    dark16 = defaultDark16;
}

}  // namespace fakehw

using fakehw::gFake;

// ---------------------------------------------------------------------------
// Driver entries.

bool switchLamp(uint8_t on) {
    gFake.log.push_back(on ? "lamp 1" : "lamp 0");
    gFake.lampOn = on != 0;
    return true;
}

bool moveMotor(uint32_t steps, uint8_t direction, float speed) {
    // The speed is truncated to a whole number for the log.
    gFake.log.push_back(fakehw::fmt("move %u %u %u", steps, direction, unsigned(speed)));
    return !gFake.failMove;
}

bool waitMotorIdle() {
    gFake.log.push_back("wait");
    return true;
}

bool setupScan(const ScanParameterRecord* record) {
    gFake.log.push_back("setup");
    gFake.records.push_back(*record);
    gFake.record = *record;
    gFake.programmed = true;
    // The record is stored and marked programmed even when failSetup makes the call report
    // failure.
    return !gFake.failSetup;
}

bool startScan() {
    gFake.log.push_back("start");
    return true;
}

bool endScan() {
    gFake.log.push_back("end");
    return !gFake.failEnd;
}

int readLines(void* buffer, size_t capacity, int32_t lineCount, uint32_t lineBytes) {
    gFake.log.push_back("read");
    if (!fakehw::readAllowed(capacity, lineCount, lineBytes)) return kLinesFailed;
    const ScanParameterRecord& r = gFake.record;
    const uint32_t subLines = r.colourMode == 0 ? 3 : 1;
    // n counts the samples of one sub-line across the three segments.
    const uint32_t n = 3 * uint32_t(r.pixelsPerSegment);
    auto* out = static_cast<uint8_t*>(buffer);
    for (int32_t line = 0; line < lineCount; ++line) {
        for (uint32_t k = 0; k < subLines; ++k) {
            for (uint32_t j = 0; j < n; ++j) {
                if (r.bitsPerSample == 8) {
                    // Lane j%3 picks its AFE channel. With the lamp on, every raw 8-bit sample is
                    // 255.
                    const int channel = fakehw::kLaneChannel[j % 3];
                    *out++ = uint8_t(gFake.lampOn ? 255
                                                  : gFake.darkLevel8(channel, gFake.offset[size_t(channel)]));
                } else {
                    // Each 16-bit sample is written low byte first.
                    const uint16_t v = gFake.lampOn ? gFake.white16(int(k), j, uint32_t(line))
                                                    : gFake.dark16(int(k), j, uint32_t(line));
                    *out++ = uint8_t(v & 0xFF);
                    *out++ = uint8_t(v >> 8);
                }
            }
        }
    }
    return kLinesOk;
}

int readLinesReordered(void* buffer, size_t capacity, int32_t lineCount, uint32_t lineBytes) {
    gFake.log.push_back("readReordered");
    if (!fakehw::readAllowed(capacity, lineCount, lineBytes)) return kLinesFailed;
    const ScanParameterRecord& r = gFake.record;
    // Checked after readAllowed, so a refused mode still uses up a read index.
    if (r.colourMode != 0 || r.bitsPerSample != 8) return kLinesFailed;
    const uint32_t n = 3 * uint32_t(r.pixelsPerSegment);
    auto* out = static_cast<uint8_t*>(buffer);
    for (int32_t line = 0; line < lineCount; ++line)
        for (uint32_t p = 0; p < n; ++p)
            for (int c = 0; c < 3; ++c)
                *out++ = uint8_t(gFake.lampOn ? gFake.litLevel8(c, p, r.exposureMs[c])
                                              : gFake.darkLevel8(0, gFake.offset[0]));
    return kLinesOk;
}

bool setAfeGain(uint16_t gain0, uint16_t gain1, uint16_t gain2) {
    gFake.log.push_back(fakehw::fmt("gain %u %u %u", gain0, gain1, gain2));
    // The values are kept even when the call then reports failure.
    gFake.gain = {gain0, gain1, gain2};
    return gFake.failGainOrOffset != 1;
}

bool setAfeOffset(uint16_t offset0, uint16_t offset1, uint16_t offset2) {
    gFake.log.push_back(fakehw::fmt("offset %u %u %u", offset0, offset1, offset2));
    gFake.offset = {offset0, offset1, offset2};
    return gFake.failGainOrOffset != 2;
}

// ---------------------------------------------------------------------------
// Registers.

bool writeRegister(uint16_t reg, uint8_t value) {
    char text[64];
    std::snprintf(text, sizeof text, "reg %02X := %02X", reg, value);
    gFake.log.push_back(text);
    // Post-increment means failWriteAt 2 fails only the third write; later writes succeed again.
    // Both register writers share this counter.
    return gFake.registerWrites++ != gFake.failWriteAt;
}

bool writeRegisterBits(uint16_t reg, uint8_t shift, uint8_t width, uint8_t value) {
    char text[64];
    std::snprintf(text, sizeof text, "reg %02X bits %u/%u := %u", reg, shift, width, value);
    gFake.log.push_back(text);
    return gFake.registerWrites++ != gFake.failWriteAt;
}

// The 0x3B and 0x3C setters only log; they never fail and do not touch the write counter.
bool setRegister3BFields(int32_t a, int32_t b, int32_t c, int32_t d) {
    char text[64];
    std::snprintf(text, sizeof text, "3B %d %d %d %d", a, b, c, d);
    gFake.log.push_back(text);
    return true;
}

bool setRegister3CFields(int32_t a, int32_t b, int32_t c, int32_t d) {
    char text[64];
    std::snprintf(text, sizeof text, "3C %d %d %d %d", a, b, c, d);
    gFake.log.push_back(text);
    return true;
}

// ---------------------------------------------------------------------------
// Shading upload.

bool uploadShadingColour(const uint16_t* white0, const uint16_t* white1, const uint16_t* white2,
                         const uint16_t* dark0, const uint16_t* dark1, const uint16_t* dark2,
                         uint16_t count, int32_t start) {
    gFake.log.push_back("uploadColour");
    ++gFake.uploads;
    gFake.uploadWasGray = false;
    gFake.uploadCount = count;
    gFake.uploadStart = start;
    const uint16_t* white[3] = {white0, white1, white2};
    const uint16_t* dark[3] = {dark0, dark1, dark2};
    for (size_t k = 0; k < 3; ++k) {
        // Each pointer must hold count entries.
        gFake.uploadedWhite[k].assign(white[k], white[k] + count);
        gFake.uploadedDark[k].assign(dark[k], dark[k] + count);
    }
    return !gFake.failUpload;
}

bool uploadShadingGray(const uint16_t* white, const uint16_t* dark, uint16_t count,
                       int32_t start) {
    gFake.log.push_back("uploadGray");
    ++gFake.uploads;
    gFake.uploadWasGray = true;
    gFake.uploadCount = count;
    gFake.uploadStart = start;
    // A gray upload fills only slot 0; slots 1 and 2 keep whatever an earlier colour upload left.
    gFake.uploadedWhite[0].assign(white, white + count);
    gFake.uploadedDark[0].assign(dark, dark + count);
    return !gFake.failUpload;
}
