// A scripted stand-in for the hardware that the calibration reaches: the
// driver entries it calls, the register writes, the 0x3B/0x3C setters and
// the shading upload. A test program links these definitions in place of
// the engine's, together with calibration.cpp itself.
//
// The fake keeps the lamp, the AFE values and the last programmed record,
// and makes its lines from models that a test sets:
//   - raw 8-bit lines (lamp off): every sample of lane l carries the dark
//     level of the AFE channel that the lane belongs to (lane 2 -> channel
//     0, lane 0 -> 1, lane 1 -> 2) at that channel's offset code;
//   - reordered 8-bit colour lines: pixel p's red, green and blue from the
//     lit model at the colour's exposure (the dark model's channel 0 level
//     when the lamp is off);
//   - raw 16-bit lines: the white model with the lamp on, the dark model
//     with it off, per sub-line, raw pixel and line.
// Every call is logged as a short text, so a test can check the order.
#pragma once

#include "scan_program.h"

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace fakehw {

struct FakeScanner {
    // Models.
    std::function<int(int channel, uint16_t code)> darkLevel8;
    std::function<int(int colour, uint32_t pixel, float exposureMs)> litLevel8;
    std::function<uint16_t(int subLine, uint32_t pixel, uint32_t line)> white16;
    std::function<uint16_t(int subLine, uint32_t pixel, uint32_t line)> dark16;

    // Failure knobs: read calls (numbered from 0 across both readers) that
    // fail, reads that fail by what is programmed and the lamp, and single
    // operations that fail.
    std::set<int> failingReads;
    std::function<bool(const ScanParameterRecord& record, bool lampOn)> failReadIf;
    bool failMove = false;
    bool failUpload = false;
    bool failSetup = false;
    bool failEnd = false;       // endScan answers false
    int failWriteAt = -1;       // the register write (numbered from 0) that fails
    int failGainOrOffset = 0;   // 1: setAfeGain fails, 2: setAfeOffset fails

    // State.
    bool lampOn = false;
    std::array<uint16_t, 3> gain{};
    std::array<uint16_t, 3> offset{};
    ScanParameterRecord record{};
    bool programmed = false;

    // What happened.
    std::vector<std::string> log;
    std::vector<ScanParameterRecord> records;
    int reads = 0;
    int registerWrites = 0;
    int uploads = 0;
    bool uploadWasGray = false;
    uint16_t uploadCount = 0;
    int32_t uploadStart = 0;
    std::array<std::vector<uint16_t>, 3> uploadedWhite;
    std::array<std::vector<uint16_t>, 3> uploadedDark;

    // Back to the default models (see calibration_fake_hw.cpp) and an empty
    // history.
    void reset();

    // The position of the offset search that a code stands for.
    static uint16_t positionOfCode(uint16_t code) { return code < 256 ? uint16_t(255 - code) : code; }
};

FakeScanner& fake();

// The default models, for tests that check results against them.
int defaultDarkLevel8(int channel, uint16_t code);
int defaultLitLevel8(int colour, uint32_t pixel, float exposureMs);
uint16_t defaultWhite16(int subLine, uint32_t pixel, uint32_t line);
uint16_t defaultDark16(int subLine, uint32_t pixel, uint32_t line);

}  // namespace fakehw
