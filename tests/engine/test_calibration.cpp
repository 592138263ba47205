// Calibration on a scripted scanner (tests/support/calibration_fake_hw):
// geometry and formats per resolution class, the search steps, the
// measurements on synthetic lines, the trimmed white mean and its guards,
// and whole runs with their records, printed lines and failure paths.
#include "calibration.h"
#include "calibration_fake_hw.h"
#include "engine_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

using fakehw::fake;

namespace {

// The session block as setScanParameters leaves it for a scan (band values
// of the scan itself, which the calibration replaces by its own).
SessionParameterBlock sessionFor(uint64_t xDpi, uint64_t yDpi, bool colour) {
    // Builds the block the way a scan would leave it before calibration, so each case starts from
    // the scan's own band values. The calibration geometry later replaces the width, offsets and
    // sensor size, and the run tests check that only offsets and exposures come back.
    SessionParameterBlock b{};
    // Colour mode 0 means colour and 1 means gray. The step formats and the upload checks rely on
    // this same convention.
    b.colourMode = colour ? 0 : 1;
    b.bitsPerPixel = colour ? 24 : 8;
    b.bitsPerSample = 8;
    b.xDpi = b.scanXDpi = xDpi;
    b.scanYDpi = yDpi;
    b.pixelsPerLine = 100;
    b.totalLines = 200;
    // The bands are listed from the highest resolution down, so the first band whose dpi is at or
    // below xDpi wins. For example, xDpi 1200 picks 5184 pixels per segment, 15552 sensor pixels
    // and 1021 dummy pixels. Below 200 no band matches, and those fields stay zero.
    struct Band { uint64_t dpi, pps, dummy; };
    constexpr Band bands[] = {{2400, 10368, 2040}, {1200, 5184, 1021}, {600, 2592, 511},
                              {300, 1296, 256}, {200, 864, 170}};
    for (const Band& band : bands) {
        if (xDpi >= band.dpi) {
            b.pixelsPerSegment = band.pps;
            b.sensorPixels = 3 * band.pps;
            b.dummyPixels = b.readOffset = band.dummy;
            break;
        }
    }
    // A colour raw line holds three bytes per sensor pixel. At 600 dpi that is 7776 × 3 bytes;
    // gray uses one byte per pixel.
    b.rawLineBytes = b.sensorPixels * (colour ? 3 : 1);
    b.afeGain = {41, 41, 41};
    b.afeOffset = {128, 128, 128};
    b.offsetSearchStart = {127, 127, 127};
    // The 300-dpi line time and exposures are the defaults. Only xDpi of exactly 600, 1200 or 2400
    // replaces them, so 200 and 300 share the same timing.
    float line = 0.387f;
    std::array<float, 3> exposure{0.35f, 0.33f, 0.16f};
    if (xDpi == 600) line = 0.717f, exposure = {0.67f, 0.67f, 0.35f};
    if (xDpi == 1200) line = 1.683f, exposure = {1.315f, 1.315f, 0.65f};
    if (xDpi == 2400) line = 3.367f, exposure = {2.62f, 2.62f, 2.62f};
    // Gray gets three times the colour line time. The exposure limit then follows whichever value
    // was chosen.
    b.lineTimeMs = colour ? line : 3 * line;
    b.exposureMs = exposure;
    b.exposureLimitMs = b.lineTimeMs;
    return b;
}

// Checks capacity rather than size, so this is true only when all eight reference vectors have
// actually given up their memory. That covers the three colour white, the three colour dark, and
// the gray white and dark vectors.
bool referencesReleased() {
    for (size_t k = 0; k < 3; ++k)
        if (gWhiteShading[k].capacity() || gDarkShading[k].capacity()) return false;
    return gWhiteShadingGray.capacity() == 0 && gDarkShadingGray.capacity() == 0;
}

// The white reference that the sorted samples of one position give: the
// mean of the samples at the given sorted indices.
uint16_t meanOfSorted(std::vector<uint16_t> samples, const std::vector<uint32_t>& indices) {
    std::sort(samples.begin(), samples.end());
    uint32_t sum = 0;
    for (uint32_t i : indices) sum += samples[i];
    return uint16_t(sum / indices.size());
}

// These are the sorted indices the trimmed mean keeps, matching the window test below. For 46
// lines it keeps indices 31 to 34, for 23 lines indices 15 and 16, and for a single white line
// sample 0 alone.
std::vector<uint32_t> sortedIndicesFor(uint32_t lines) {
    if (lines == 46) return {31, 32, 33, 34};
    if (lines == 23) return {15, 16};
    return {0};
}

// Each test starts from a reset fake scanner and released references. This lets referencesReleased
// be checked after a run without a previous test's vectors leaking in.
class CalibrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake().reset();
        releaseShadingReferences();
    }

    // Installs the session as the global gSession before the run, and reads gSession back
    // afterwards. Everything runCalibration prints to stdout is kept in printed for comparison.
    bool run(const SessionParameterBlock& session) {
        gSession = session;
        ::testing::internal::CaptureStdout();
        const bool ok = runCalibration();
        printed = ::testing::internal::GetCapturedStdout();
        return ok;
    }

    // The clock must be declared before the scoped installer, because members initialise in order
    // and the installer takes a reference to it. The idle time it records is what the sequence
    // test reads as the lamp flash.
    VirtualClock clock;
    ScopedEngineClock scoped{clock};
    std::string printed;
};

}  // namespace

// ---------------------------------------------------------------------------
// Geometry, formats and offset codes.

TEST(CalibrationGeometryTest, ResolutionClasses) {
    // Each row maps a session xDpi to its calibration class. Anything up to 300 calibrates at 300,
    // 301 to 600 at 600, 601 to 1200 at 1200, and anything above at 2400. The pixel divisor halves
    // at each class step: 4, 4, 2, 1.
    struct Row {
        uint64_t sessionXDpi;
        uint32_t dpi, dummy, pps, sensor, width;
        uint8_t divisor;
    };
    const Row rows[] = {
        {200, 300, 267, 1296, 3888, 3596, 4},     {300, 300, 267, 1296, 3888, 3596, 4},
        {301, 600, 534, 2592, 7776, 7192, 4},     {600, 600, 534, 2592, 7776, 7192, 4},
        {601, 1200, 1068, 5184, 15552, 14384, 2}, {1200, 1200, 1068, 5184, 15552, 14384, 2},
        {1201, 2400, 2136, 10368, 31104, 28768, 1}, {2399, 2400, 2136, 10368, 31104, 28768, 1},
        {2400, 2400, 2136, 10368, 31104, 28768, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sessionXDpi);
        const CalibrationGeometry g = calibrationGeometry(r.sessionXDpi);
        EXPECT_EQ(g.dpi, r.dpi);
        EXPECT_EQ(g.dummyPixels, r.dummy);
        EXPECT_EQ(g.pixelsPerSegment, r.pps);
        EXPECT_EQ(g.sensorPixels, r.sensor);
        EXPECT_EQ(g.measurementWidth, r.width);
        EXPECT_EQ(g.pixelDivisor, r.divisor);

        SessionParameterBlock block = sessionFor(r.sessionXDpi, r.sessionXDpi, true);
        // A non-zero xOrigin is set first so that the expectation below proves the geometry resets
        // it to zero rather than leaving it as it was.
        block.xOrigin = 37;
        setCalibrationGeometry(&block);
        EXPECT_EQ(block.xDpi, r.dpi);
        EXPECT_EQ(block.xOrigin, 0u);
        EXPECT_EQ(block.readOffset, r.dummy);
        EXPECT_EQ(block.dummyPixels, r.dummy);
        EXPECT_EQ(block.pixelsPerLine, r.width);
        EXPECT_EQ(block.sensorPixels, r.sensor);
        // The geometry rewrites xDpi but leaves scanXDpi alone. The run tests rely on this split
        // to restore the scan's values afterwards.
        EXPECT_EQ(block.scanXDpi, r.sessionXDpi);  // the scan's own values stay
    }

    struct Lines { uint32_t dpi; uint64_t yDpi; uint32_t lines; };
    // The white line count depends on both the class and yDpi. At 1200 a yDpi of 600 or 300 gives
    // a single line, while at 2400 every listed yDpi gives 23.
    const Lines lines[] = {{300, 300, 46}, {600, 600, 46},   {600, 1200, 46},  {1200, 1200, 23},
                           {1200, 2400, 23}, {1200, 600, 1}, {1200, 300, 1},   {2400, 2400, 23},
                           {2400, 600, 23}};
    for (const Lines& l : lines)
        EXPECT_EQ(whiteLineCount(l.dpi, l.yDpi), l.lines) << l.dpi << " x " << l.yDpi;
}

TEST(CalibrationGeometryTest, StepFormats) {
    for (bool colour : {true, false}) {
        SCOPED_TRACE(colour ? "colour" : "gray");
        // The format rows hold for either mode: both searches are always colour at 24 bits per
        // pixel, 8 bits per sample and one line. Only the two reference captures follow the
        // session's mode.
        SessionParameterBlock block = sessionFor(600, 600, colour);
        setCalibrationGeometry(&block);
        const uint64_t mode = colour ? 0 : 1;
        struct Row {
            CalibrationStep step;
            uint64_t colourMode, bpp, bps, lines, bytesPerLine, rawLineBytes;
        };
        // Byte counts are the measurement width or sensor pixels times bytes per pixel. Colour at
        // 16 bits is 6 bytes, so 7192 × 6 and 7776 × 6; gray is 2 bytes. White takes the 46 lines
        // passed in, and dark always takes 10.
        const Row rows[] = {
            {CalibrationStep::OffsetSearch, 0, 24, 8, 1, 7192 * 3, 7776 * 3},
            {CalibrationStep::ExposureSearch, 0, 24, 8, 1, 7192 * 3, 7776 * 3},
            {CalibrationStep::WhiteReference, mode, colour ? 48u : 16u, 16, 46,
             7192u * (colour ? 6 : 2), 7776u * (colour ? 6 : 2)},
            {CalibrationStep::DarkReference, mode, colour ? 48u : 16u, 16, 10,
             7192u * (colour ? 6 : 2), 7776u * (colour ? 6 : 2)},
        };
        for (const Row& r : rows) {
            setCalibrationFormat(&block, r.step, mode, 46);
            EXPECT_EQ(block.colourMode, r.colourMode);
            EXPECT_EQ(block.bitsPerPixel, r.bpp);
            EXPECT_EQ(block.bitsPerSample, r.bps);
            EXPECT_EQ(block.totalLines, r.lines);
            EXPECT_EQ(block.bytesPerLine, r.bytesPerLine);
            EXPECT_EQ(block.rawLineBytes, r.rawLineBytes);
        }
    }
}

// The table spans 512 search positions. Positions below 256 count down from 255 as positive codes.
// From 256 up, bit 8 is set and the low byte grows. So position 127, the search start, is code
// 128, and position 256 is a negative zero.
TEST(CalibrationGeometryTest, OffsetCodesAreSignMagnitude) {
    EXPECT_EQ(afeOffsetCodes[0], 255);
    EXPECT_EQ(afeOffsetCodes[127], 128);
    EXPECT_EQ(afeOffsetCodes[255], 0);
    EXPECT_EQ(afeOffsetCodes[256], 256);
    EXPECT_EQ(afeOffsetCodes[511], 511);
    for (int p = 0; p < 512; ++p) {
        const int code = afeOffsetCodes[size_t(p)];
        // Bit 8 is the sign; the magnitude grows away from the 255/256 seam.
        const int signedValue = (code & 0x100) ? -(code & 0xFF) : (code & 0xFF);
        const int expected = p < 256 ? 255 - p : -(p - 256);
        EXPECT_EQ(signedValue, expected) << p;
    }
}

// ---------------------------------------------------------------------------
// Search steps.

TEST(CalibrationSearchTest, OffsetStepSequences) {
    // Each case lists the position after each pass and the code the table gives for it. A channel
    // reading 8 or more moves up, and one reading 5 or less moves down.
    struct Case {
        uint8_t level;
        std::vector<uint16_t> positions;  // after each pass
        std::vector<int16_t> codes;
    };
    // Levels 8 and 5 are the edges of the two steps.
    const Case cases[] = {
        {9, {319, 415, 463, 487, 499, 505, 508, 509, 510, 510, 510},
         {319, 415, 463, 487, 499, 505, 508, 509, 510, 510, 510}},
        {8, {319, 415, 463}, {319, 415, 463}},
        {5, {63, 31, 15}, {192, 224, 240}},
        {3, {63, 31, 15, 7, 3, 1, 0, 0}, {192, 224, 240, 248, 252, 254, 255, 255}},
    };
    for (const Case& c : cases) {
        OffsetSearchChannel ch;
        for (size_t i = 0; i < c.positions.size(); ++i) {
            stepOffsetSearch(&ch, c.level);
            EXPECT_EQ(ch.position, c.positions[i]) << int(c.level) << " pass " << i;
            EXPECT_EQ(afeOffsetCodes[ch.position], c.codes[i]);
            EXPECT_FALSE(ch.done);
        }
    }
    // Levels 6 and 7 end the search on the first pass, with the position left at the default start
    // of 127. Once done, a channel ignores any further level.
    for (uint8_t level : {6, 7}) {
        OffsetSearchChannel ch;
        stepOffsetSearch(&ch, level);
        EXPECT_TRUE(ch.done);
        EXPECT_EQ(ch.position, 127);
        stepOffsetSearch(&ch, 200);  // a done channel stays
        EXPECT_EQ(ch.position, 127);
    }
}

TEST(CalibrationSearchTest, ExposureStepHalvesInFloat) {
    // The fields are the current time, the lower bound, the upper bound and the done flag. Above
    // 180 the time moves halfway toward the fixed lower bound: (0.01 + 0.67) / 2 = 0.34, then
    // 0.175, then 0.0925. The bounds themselves never move.
    ExposureSearchColour high{0.67f, 0.01f, 0.717f, false};
    ExposureSearchColour low = high;
    const float towardsLower[] = {0.34f, 0.175f, 0.0925f};
    // Below 170 the time moves halfway toward the upper bound: (0.717 + 0.67) / 2 = 0.6935, then
    // 0.70525.
    const float towardsUpper[] = {0.6935f, 0.70525f};
    for (float expected : towardsLower) {
        stepExposureSearch(&high, 181);
        EXPECT_FLOAT_EQ(high.timeMs, expected);
    }
    for (float expected : towardsUpper) {
        stepExposureSearch(&low, 169);
        EXPECT_FLOAT_EQ(low.timeMs, expected);
    }
    EXPECT_FALSE(high.done || low.done);
    // Bit for bit the 32-bit float halving, over a whole search.
    ExposureSearchColour down{0.67f, 0.01f, 0.717f, false};
    ExposureSearchColour up = down;
    // The volatile floats force every halving to round to 32 bits, as the search does. This lets
    // the comparison be exact over the 15 passes that bound a whole search.
    volatile float x = 0.67f, y = 0.67f;
    for (int pass = 0; pass < 15; ++pass) {
        stepExposureSearch(&down, 200);
        stepExposureSearch(&up, 100);
        x = (0.01f + x) * 0.5f;
        y = (0.717f + y) * 0.5f;
        EXPECT_EQ(down.timeMs, x) << pass;
        EXPECT_EQ(up.timeMs, y) << pass;
    }
    // Any level from 170 to 180 marks the colour done and leaves its time untouched.
    for (uint8_t level : {170, 175, 180}) {
        ExposureSearchColour in{0.5f, 0.01f, 0.717f, false};
        stepExposureSearch(&in, level);
        EXPECT_TRUE(in.done);
        EXPECT_EQ(in.timeMs, 0.5f);
    }
}

// ---------------------------------------------------------------------------
// Dark levels: lane 2 -> channel 0, lane 0 -> 1, lane 1 -> 2, over the
// middle positions of sub-line 2 only.

TEST(CalibrationMeasureTest, DarkLevelsLaneMappingAndWindow) {
    struct Row { uint32_t e, first, last; };
    const Row rows[] = {{1296, 388, 906}, {2592, 777, 1813}, {5184, 1555, 3627},
                        {10368, 3110, 7256}};
    const uint8_t laneMean[3] = {40, 60, 80};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.e);
        const uint32_t sensorPixels = 3 * r.e;
        // Sub-lines 0 and 1 and everything outside the window read as a
        // bright sample, which must not count.
        std::vector<uint8_t> raw(size_t(3) * sensorPixels, 255);
        uint8_t* sub2 = raw.data() + 2 * sensorPixels;
        const uint32_t count = r.last - r.first + 1;
        for (uint32_t l = 0; l < 3; ++l) {
            for (uint32_t m = 0; m < r.e; ++m) sub2[3 * m + l] = 0;
            // The window's two ends hold 255; the rest carries a spread that
            // makes the exact mean laneMean[l]. Dropping an end or taking in
            // a neighbour (0) brings the truncated mean below it.
            uint32_t rest = uint32_t(laneMean[l]) * count - 2 * 255;
            sub2[3 * r.first + l] = 255;
            sub2[3 * r.last + l] = 255;
            for (uint32_t m = r.first + 1; m < r.last; ++m) {
                // At last − 1 this is 1, so that position absorbs the final remainder. The
                // assertion below confirms that nothing is left over.
                const uint32_t left = r.last - m;  // positions still to fill, this one included
                const uint8_t v = uint8_t(rest / left);
                sub2[3 * m + l] = v;
                rest -= v;
            }
            ASSERT_EQ(rest, 0u);
        }
        uint8_t level[3] = {0, 0, 0};
        ASSERT_TRUE(measureDarkLevels(raw.data(), raw.size(), sensorPixels, &level[0], &level[1],
                                      &level[2]));
        // The outputs are filled in lane order 2, 0, 1. Giving each lane its own mean shows that
        // the mapping is not the identity.
        EXPECT_EQ(level[0], 80);  // lane 2
        EXPECT_EQ(level[1], 40);  // lane 0
        EXPECT_EQ(level[2], 60);  // lane 1
    }
}

TEST(CalibrationMeasureTest, DarkLevelsRefuseShortOrEmpty) {
    std::vector<uint8_t> raw(3 * 3888, 7);
    uint8_t a = 99, b = 99, c = 99;
    // The buffer must hold three full sub-lines. With only 3 sensor pixels, one position per lane
    // leaves the window empty. A null buffer is refused as well. None of these refusals writes to
    // the outputs, which is why a still reads 99.
    EXPECT_FALSE(measureDarkLevels(raw.data(), raw.size() - 1, 3888, &a, &b, &c));
    EXPECT_FALSE(measureDarkLevels(raw.data(), raw.size(), 3, &a, &b, &c));  // no position
    EXPECT_FALSE(measureDarkLevels(nullptr, raw.size(), 3888, &a, &b, &c));
    EXPECT_EQ(a, 99);
    EXPECT_TRUE(measureDarkLevels(raw.data(), raw.size(), 3888, &a, &b, &c));
    EXPECT_EQ(a, 7);
}

// Exposure levels: the brightest block of 351 from readOffset on, per colour,
// over all lines; pixels outside the blocks do not count.
TEST(CalibrationMeasureTest, ExposureLevelIsBrightestBlock) {
    // A 600-dpi colour exposure-search format gives readOffset 534 and a raw line of 7776 pixels
    // with three bytes each. Only two lines are used, to check that the measurement takes the
    // brightest block across both.
    SessionParameterBlock block = sessionFor(600, 600, true);
    setCalibrationGeometry(&block);
    setCalibrationFormat(&block, CalibrationStep::ExposureSearch, 0, 46);
    block.totalLines = 2;
    // The test takes blocks 20 pixels wide starting at readOffset. 351 of them end at 534 + 7020 =
    // 7554.
    const uint32_t pixels = 7776, n = 20, start = 534;
    std::vector<uint8_t> lines(size_t(2) * pixels * 3, 100);
    auto px = [&](uint32_t line, uint32_t p, int c) -> uint8_t& {
        return lines[(size_t(line) * pixels + p) * 3 + size_t(c)];
    };
    for (uint32_t p = 0; p < start; ++p)
        for (int c = 0; c < 3; ++c) px(0, p, c) = 255;  // before the blocks
    for (uint32_t p = start + 351 * n; p < pixels; ++p)
        for (int c = 0; c < 3; ++c) px(1, p, c) = 255;  // after the 351st block
    // Red: one bright pixel does not make a bright block (mean 107).
    px(0, start + 5 * n + 3, 0) = 240;
    // Green: a run of 250 straddling blocks 9 and 10 gives each block 175.
    for (uint32_t p = start + 10 * n - 10; p < start + 10 * n + 10; ++p) px(0, p, 1) = 250;
    // Blue: block 350 of the second line holds 178 exactly (the last block).
    for (uint32_t p = start + 350 * n; p < start + 351 * n; ++p) px(1, p, 2) = 178;
    uint8_t r = 0, g = 0, b = 0;
    ASSERT_TRUE(measureExposureLevels(lines.data(), lines.size(), block, &r, &g, &b));
    EXPECT_EQ(r, 107);
    EXPECT_EQ(g, 175);
    EXPECT_EQ(b, 178);

    // No block to measure, or a buffer shorter than the lines: refused.
    SessionParameterBlock narrow = block;
    // Narrowing the line to 350 pixels leaves no block to measure, so the call is refused.
    narrow.pixelsPerLine = 350;
    EXPECT_FALSE(measureExposureLevels(lines.data(), lines.size(), narrow, &r, &g, &b));
    EXPECT_FALSE(measureExposureLevels(lines.data(), lines.size() - 1, block, &r, &g, &b));
    SessionParameterBlock past = block;
    // Moving the start to 7776 − 7020 + 1 = 757 pushes the last block one pixel past the line,
    // which is refused. The buffer check one byte short is refused in the same way.
    past.readOffset = pixels - 351 * n + 1;
    EXPECT_FALSE(measureExposureLevels(lines.data(), lines.size(), past, &r, &g, &b));
}

// ---------------------------------------------------------------------------
// The trimmed white mean.

TEST(CalibrationTrimmedMeanTest, WindowAndGuards) {
    // The columns are white lines, samples asked for, then the expected start and count. Zero
    // samples still keeps one (1 line gives 0 and 1, 9 lines give 6 and 1). Asking for more
    // samples than lines clamps the count to the line count.
    struct Row { uint32_t lines, samples, start, count; };
    const Row rows[] = {
        {46, 4, 31, 4}, {23, 2, 15, 2},
        {1, 0, 0, 1},   // one white line: floor(1 / 10) = 0 samples
        {9, 0, 6, 1},   {10, 1, 6, 1}, {3, 7, 0, 3},  // more samples than lines
    };
    for (const Row& r : rows) {
        uint32_t s = 99, m = 99;
        ASSERT_TRUE(trimmedMeanWindow(r.lines, r.samples, &s, &m)) << r.lines;
        EXPECT_EQ(s, r.start) << r.lines;
        EXPECT_EQ(m, r.count) << r.lines;
        EXPECT_LE(s + m, r.lines);
    }
    uint32_t s = 0, m = 0;
    // With no white lines there is no window, and the call answers false.
    EXPECT_FALSE(trimmedMeanWindow(0, 0, &s, &m));
}

TEST(CalibrationTrimmedMeanTest, WhiteAverageDropsDustAndGlare) {
    // Per line count: how many samples lie below the kept ones (dust), how
    // many are kept, how many lie above (glare).
    struct Row { uint32_t lines, below, kept, above; };
    // The counts add up to the line count: 31 + 4 + 11 = 46 and 15 + 2 + 6 = 23. The kept samples
    // therefore land exactly on sorted indices 31–34 or 15–16.
    const Row rows[] = {{46, 31, 4, 11}, {23, 15, 2, 6}, {1, 0, 1, 0}};
    const uint32_t sensorPixels = 12;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.lines);
        for (uint32_t subLines : {3u, 1u}) {
            // Each line holds subLines blocks of sensorPixels little-endian 16-bit samples. Colour
            // has three sub-lines and gray has one.
            const size_t lineBytes = size_t(subLines) * 2 * sensorPixels;
            std::vector<uint8_t> raw(lineBytes * r.lines, 0);
            std::vector<uint16_t> expected(subLines * sensorPixels);
            for (uint32_t k = 0; k < subLines; ++k) {
                for (uint32_t i = 0; i < sensorPixels; ++i) {
                    std::vector<uint16_t> samples;
                    for (uint32_t j = 0; j < r.below; ++j) samples.push_back(uint16_t(100 + j));
                    uint32_t keptSum = 0;
                    for (uint32_t j = 0; j < r.kept; ++j) {
                        // Kept values stay between 40000 and about 42119. That keeps them above
                        // every dust sample (100 and up) and below every glare sample (65000 and
                        // up), so sorting puts them in the window.
                        const uint16_t v = uint16_t(40000 + 1000 * k + 10 * i + 3 * j);
                        samples.push_back(v);
                        keptSum += v;
                    }
                    for (uint32_t j = 0; j < r.above; ++j) samples.push_back(uint16_t(65000 + j));
                    // The expected value is the truncated mean of the kept samples, the same rule
                    // meanOfSorted uses.
                    expected[k * sensorPixels + i] = uint16_t(keptSum / r.kept);
                    // Spread them over the lines in a scrambled order.
                    std::rotate(samples.begin(), samples.begin() + (i * 7 + k) % r.lines,
                                samples.end());
                    for (uint32_t line = 0; line < r.lines; ++line) {
                        uint8_t* at = raw.data() + line * lineBytes + k * 2 * sensorPixels + 2 * i;
                        at[0] = uint8_t(samples[line] & 0xFF);
                        at[1] = uint8_t(samples[line] >> 8);
                    }
                }
            }
            // The sentinel 0xDEAD fills all three outputs. Gray compares only its own sensorPixels
            // entries.
            std::vector<uint16_t> out(3 * sensorPixels, 0xDEAD);
            // The sample count is lines / 10, as the calibration passes it: 4 for 46 lines, 2 for
            // 23, and 0 for a single line.
            const uint32_t sampleCount = r.lines / 10;
            if (subLines == 3)
                ASSERT_TRUE(averageWhiteColour(raw.data(), raw.size(), &out[0], &out[sensorPixels],
                                               &out[2 * sensorPixels], sensorPixels, r.lines,
                                               sampleCount));
            else
                ASSERT_TRUE(averageWhiteGray(raw.data(), raw.size(), out.data(), sensorPixels,
                                             r.lines, sampleCount));
            for (size_t x = 0; x < expected.size(); ++x) EXPECT_EQ(out[x], expected[x]) << x;
        }
    }
}

TEST(CalibrationTrimmedMeanTest, WhiteAverageOfEvenAndNearlyEvenPixels) {
    // 46 lines keep sorted samples 31 to 34. Per case: the value most
    // samples share, how many lie below it (at 100) and above it (at 65000),
    // and the mean those four kept samples give.
    struct Row { const char* what; uint16_t value; uint32_t below, above; uint16_t mean; };
    const Row rows[] = {
        {"saturated", 65535, 0, 0, 65535},
        {"even", 40000, 0, 0, 40000},
        {"one dust speck", 40000, 1, 0, 40000},
        {"one glare", 40000, 0, 1, 40000},
        {"dust up to the window", 40000, 31, 0, 40000},
        {"dust into the window", 40000, 33, 0, uint16_t((2 * 100 + 2 * 40000) / 4)},
        {"glare into the window", 40000, 0, 13, uint16_t((2 * 40000 + 2 * 65000) / 4)},
    };
    const uint32_t lines = 46, sensorPixels = 5;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const size_t lineBytes = 2 * sensorPixels;
        std::vector<uint8_t> raw(lineBytes * lines);
        for (uint32_t line = 0; line < lines; ++line)
            for (uint32_t i = 0; i < sensorPixels; ++i) {
                // The odd samples sit on different lines for every pixel.
                const uint32_t at = (line + 7 * i) % lines;
                // The first r.below rotated positions read 100 and the last r.above read 65000.
                // With 33 dust samples, sorted indices 31 and 32 are dust: (200 + 80000) / 4 =
                // 20050. With 13 glare samples, indices 33 and 34 are glare: (80000 + 130000) / 4
                // = 52500.
                const uint16_t v = at < r.below ? 100 : at >= lines - r.above ? 65000 : r.value;
                raw[line * lineBytes + 2 * i] = uint8_t(v & 0xFF);
                raw[line * lineBytes + 2 * i + 1] = uint8_t(v >> 8);
            }
        std::vector<uint16_t> out(sensorPixels, 0xDEAD);
        ASSERT_TRUE(averageWhiteGray(raw.data(), raw.size(), out.data(), sensorPixels, lines,
                                     lines / 10));
        for (uint32_t i = 0; i < sensorPixels; ++i) EXPECT_EQ(out[i], r.mean) << i;
    }
}

TEST(CalibrationTrimmedMeanTest, AveragesRefuseShortBuffers) {
    // 240 bytes are four lines of ten positions across three 16-bit sub-lines. The shortened sizes
    // fall one byte short, and zero lines gives the gray dark mean nothing to average.
    std::vector<uint8_t> raw(6 * 10 * 4, 1);
    std::vector<uint16_t> a(10), b(10), c(10);
    EXPECT_FALSE(averageWhiteColour(raw.data(), raw.size() - 1, a.data(), b.data(), c.data(), 10, 4, 0));
    EXPECT_FALSE(averageDarkColour(raw.data(), raw.size() - 1, a.data(), b.data(), c.data(), 10, 4));
    EXPECT_FALSE(averageDarkGray(raw.data(), raw.size(), a.data(), 10, 0));
    EXPECT_TRUE(averageDarkColour(raw.data(), raw.size(), a.data(), b.data(), c.data(), 10, 4));
    // Every byte is 1, so each sample reads 0x0101, and the mean of equal samples is that sample.
    EXPECT_EQ(a[0], 0x0101);
}

// ---------------------------------------------------------------------------
// Whole runs on the scripted scanner.

struct ClassCase {
    // The first fields are the session resolution and mode. The rest are the expected calibration
    // class: its dpi, positions per segment, white line count and pixel divisor.
    uint64_t xDpi, yDpi;
    bool colour;
    uint32_t dpi, pps, whiteLines;
    uint8_t divisor;
};

// Lets gtest print the parameter, for example "1200 x 600 colour", in failure messages.
void PrintTo(const ClassCase& c, std::ostream* os) {
    *os << c.xDpi << " x " << c.yDpi << (c.colour ? " colour" : " gray");
}

class CalibrationRunTest : public CalibrationTest,
                           public ::testing::WithParamInterface<ClassCase> {};

// These are the register writes the fake logs after each "setup" for a class, in order. The first
// three are shared by every class. The default branch is the 300-dpi class.
std::vector<std::string> resolutionWrites(uint32_t dpi) {
    const std::vector<std::string> common = {"reg 35 bits 0/1 := 1", "reg 36 bits 4/1 := 1",
                                             "reg 33 bits 4/1 := 0"};
    std::vector<std::string> w = common;
    auto add = [&](std::initializer_list<const char*> more) {
        for (const char* s : more) w.push_back(s);
    };
    switch (dpi) {
    case 2400:
        add({"reg 4F bits 3/1 := 1", "reg 68 := 00", "reg 69 := 6D", "reg 13 bits 5/3 := 1",
             "reg 12 bits 5/3 := 7", "reg 1E bits 3/1 := 0"});
        break;
    case 1200:
        add({"reg 4F bits 3/1 := 0", "reg 36 bits 1/1 := 1", "reg 33 bits 1/1 := 1",
             "reg 32 bits 0/1 := 1"});
        break;
    case 600:
        add({"reg 4F bits 3/1 := 0", "reg 36 bits 1/1 := 1", "reg 33 bits 1/1 := 0",
             "reg 32 bits 0/1 := 0"});
        break;
    default:
        add({"reg 4F bits 3/1 := 1", "reg 68 := 00", "reg 69 := 6D", "reg 13 bits 5/3 := 1",
             "reg 12 bits 5/3 := 7", "reg 1E bits 3/1 := 1", "reg 19 bits 7/1 := 1"});
        break;
    }
    return w;
}

TEST_P(CalibrationRunTest, ConvergesAndUploadsTheModelsReferences) {
    const ClassCase& c = GetParam();
    // The session is kept so that every field except offsets and exposures can be compared with
    // gSession after the run.
    const SessionParameterBlock session = sessionFor(c.xDpi, c.yDpi, c.colour);
    ASSERT_TRUE(run(session));
    const CalibrationResult& res = lastCalibrationResult();
    EXPECT_EQ(res.calibrationDpi, c.dpi);
    EXPECT_EQ(res.whiteLines, c.whiteLines);
    EXPECT_TRUE(res.converged());
    EXPECT_TRUE(res.whiteCaptured && res.darkCaptured && res.shadingUploaded);

    // The found values are the model's: dark 6 or 7, brightest block 170-180.
    for (int ch = 0; ch < 3; ++ch) {
        // The fake's model is asked what it gives at the offset codes and exposures the run left
        // in gSession. Dark must fall in the 6–7 range that ends the offset search, and lit in the
        // 170–180 range that ends the exposure search.
        const int level = fakehw::defaultDarkLevel8(ch, gSession.afeOffset[size_t(ch)]);
        EXPECT_TRUE(level == 6 || level == 7) << ch << ": " << level;
        const int lit = fakehw::defaultLitLevel8(ch, 2000, gSession.exposureMs[size_t(ch)]);
        EXPECT_GE(lit, 170) << ch;
        EXPECT_LE(lit, 180) << ch;
        EXPECT_EQ(res.offsetCodes[size_t(ch)], gSession.afeOffset[size_t(ch)]);
        EXPECT_EQ(res.exposureMs[size_t(ch)], gSession.exposureMs[size_t(ch)]);
    }
    // Only offsets and exposures go back into the session.
    EXPECT_EQ(gSession.colourMode, session.colourMode);
    EXPECT_EQ(gSession.bitsPerSample, session.bitsPerSample);
    EXPECT_EQ(gSession.xDpi, session.xDpi);
    EXPECT_EQ(gSession.pixelsPerLine, session.pixelsPerLine);
    EXPECT_EQ(gSession.totalLines, session.totalLines);
    EXPECT_EQ(gSession.readOffset, session.readOffset);
    EXPECT_EQ(gSession.pixelsPerSegment, session.pixelsPerSegment);
    EXPECT_EQ(gSession.sensorPixels, session.sensorPixels);
    EXPECT_EQ(gSession.rawLineBytes, session.rawLineBytes);
    EXPECT_EQ(gSession.afeGain, session.afeGain);
    EXPECT_EQ(gSession.offsetSearchStart, session.offsetSearchStart);
    EXPECT_EQ(gSession.lineTimeMs, session.lineTimeMs);
    EXPECT_EQ(gSession.exposureLimitMs, session.exposureLimitMs);

    // The expected stdout is built from the found values: an offset line with three done flags and
    // three codes, then one "Exp." line per colour. Each of these carries its done flag and the
    // time printed with %f.
    char line[96];
    std::snprintf(line, sizeof line, "calibration offset done.(1, 1, 1)(%hu, %hu, %hu)\n",
                  gSession.afeOffset[0], gSession.afeOffset[1], gSession.afeOffset[2]);
    std::string expectedText = line;
    const char* names = "RGB";
    for (int k = 0; k < 3; ++k) {
        std::snprintf(line, sizeof line, "Exp.%c(1)=%f\n", names[k], double(gSession.exposureMs[size_t(k)]));
        expectedText += line;
    }
    EXPECT_EQ(printed, expectedText);

    // The upload carries the trimmed white mean and the dark mean of every
    // raw position, from start position 6.
    ASSERT_EQ(fake().uploads, 1);
    EXPECT_EQ(fake().uploadWasGray, !c.colour);
    // The upload starts at position 6 and covers every raw sensor position (3 × pps), not just the
    // measurement width.
    EXPECT_EQ(fake().uploadStart, 6);
    const uint32_t sensorPixels = 3 * c.pps;
    ASSERT_EQ(fake().uploadCount, sensorPixels);
    const std::vector<uint32_t> kept = sortedIndicesFor(c.whiteLines);
    for (uint32_t k = 0; k < (c.colour ? 3u : 1u); ++k) {
        ASSERT_EQ(fake().uploadedWhite[k].size(), sensorPixels);
        size_t wrong = 0;
        for (uint32_t i = 0; i < sensorPixels; ++i) {
            std::vector<uint16_t> samples;
            uint32_t darkSum = 0;
            for (uint32_t l = 0; l < c.whiteLines; ++l) samples.push_back(fakehw::defaultWhite16(int(k), i, l));
            for (uint32_t l = 0; l < 10; ++l) darkSum += fakehw::defaultDark16(int(k), i, l);
            wrong += fake().uploadedWhite[k][i] != meanOfSorted(samples, kept);
            // The dark reference is the truncated mean of the 10 dark lines at each position.
            wrong += fake().uploadedDark[k][i] != darkSum / 10;
        }
        EXPECT_EQ(wrong, 0u) << "sub-line " << k;
    }
    // The references must be released after a successful upload too, not only on failure paths.
    EXPECT_TRUE(referencesReleased());
}

TEST_P(CalibrationRunTest, SequenceRecordsAndRegisterWrites) {
    const ClassCase& c = GetParam();
    ASSERT_TRUE(run(sessionFor(c.xDpi, c.yDpi, c.colour)));
    const std::vector<std::string>& log = fake().log;

    // Lamp flash (100 ms), then 120 steps forward at speed 800.
    const std::vector<std::string> head = {"lamp 1", "lamp 0", "move 120 1 800", "wait"};
    ASSERT_GE(log.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4), head);
    // The lamp flash is the only idle wait on the virtual clock: 100000 µs.
    EXPECT_EQ(clock.idleUs(), 100000u);

    // Every programming: the record, the class's writes, gains, offsets.
    const std::vector<std::string> writes = resolutionWrites(c.dpi);
    size_t setups = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i] != "setup") continue;
        ++setups;
        // Makes sure the writes, the gain and the offset entry all fit before indexing past this
        // "setup".
        ASSERT_LE(i + writes.size() + 2, log.size() - 1);
        EXPECT_EQ(std::vector<std::string>(log.begin() + long(i) + 1, log.begin() + long(i + 1 + writes.size())), writes);
        EXPECT_EQ(log[i + 1 + writes.size()], "gain 41 41 41");
        EXPECT_EQ(log[i + 2 + writes.size()].rfind("offset ", 0), 0u);
    }
    const CalibrationResult& res = lastCalibrationResult();
    // One programming per search pass, plus one each for the white and dark captures. The fake
    // also keeps one record per programming.
    ASSERT_EQ(setups, res.offsetPasses + res.exposurePasses + 2);
    ASSERT_EQ(fake().records.size(), setups);

    for (size_t r = 0; r < fake().records.size(); ++r) {
        const ScanParameterRecord& rec = fake().records[r];
        SCOPED_TRACE(r);
        // The white capture is the second-to-last programming and the dark capture is the last
        // one. Every earlier record is a search pass.
        const bool white = r == setups - 2;
        const bool dark = r == setups - 1;
        EXPECT_EQ(rec.xStart, 0u);
        EXPECT_EQ(rec.yStart, 0u);
        EXPECT_EQ(rec.pixelsPerSegment, int32_t(c.pps));
        EXPECT_EQ(rec.xDpi, c.dpi);
        // Only the white capture moves the carriage. It runs at a fixed motor speed and a yDpi of
        // 600, while every other record keeps the carriage still at the calibration dpi.
        EXPECT_EQ(rec.yDpi, white ? 600u : c.dpi);
        EXPECT_EQ(rec.monoChannel, 1);
        EXPECT_EQ(rec.pixelDivisor, c.divisor);
        EXPECT_EQ(rec.lineAverage, 0);
        EXPECT_EQ(rec.reuseSetup, 0);
        EXPECT_EQ(rec.noMotor, white ? 0 : 1);
        EXPECT_EQ(rec.register02Bit5 | rec.register02Bit6Select | rec.reservedByte |
                      rec.register01Bit5 | rec.register05Bit3 | rec.feederMode, 0);
        EXPECT_EQ(rec.fixedMotorSpeed, white ? 1 : 0);
        EXPECT_EQ(rec.lineTimeMs, gSession.lineTimeMs);
        if (white || dark) {
            EXPECT_EQ(rec.colourMode, c.colour ? 0 : 1);
            EXPECT_EQ(rec.bitsPerSample, 16);
            EXPECT_EQ(rec.lineCount, white ? c.whiteLines : 10u);
            for (int k = 0; k < 3; ++k) EXPECT_EQ(rec.exposureMs[k], gSession.exposureMs[size_t(k)]);
        } else {
            // Search records are always 8-bit colour single lines, even for a gray session,
            // matching the step formats.
            EXPECT_EQ(rec.colourMode, 0);
            EXPECT_EQ(rec.bitsPerSample, 8);
            EXPECT_EQ(rec.lineCount, 1u);
        }
    }

    // White: lamp on, programmed, 0x3B and 0x3C; dark: lamp off, carriage
    // still; the upload last.
    const auto at = [&](const std::string& s) { return std::find(log.begin(), log.end(), s); };
    // The two field writes must be adjacent. The upload must be the very last thing the fake logs.
    const auto b3 = at("3B 0 0 2 2");
    ASSERT_NE(b3, log.end());
    EXPECT_EQ(*(b3 + 1), "3C 0 0 2 2");
    EXPECT_EQ(log.back(), c.colour ? "uploadColour" : "uploadGray");
}

// The set covers every class, including 200 dpi mapping to 300 and 1200 × 600 with its single
// white line. Gray is included at 600 and 2400.
INSTANTIATE_TEST_SUITE_P(
    Classes, CalibrationRunTest,
    ::testing::Values(ClassCase{200, 200, true, 300, 1296, 46, 4},
                      ClassCase{300, 300, true, 300, 1296, 46, 4},
                      ClassCase{600, 600, true, 600, 2592, 46, 4},
                      ClassCase{600, 600, false, 600, 2592, 46, 4},
                      ClassCase{1200, 1200, true, 1200, 5184, 23, 2},
                      ClassCase{1200, 600, true, 1200, 5184, 1, 2},
                      ClassCase{2400, 2400, true, 2400, 10368, 23, 1},
                      ClassCase{2400, 2400, false, 2400, 10368, 23, 1}),
    [](const ::testing::TestParamInfo<ClassCase>& info) {
        // Builds names such as "1200x600Colour" from the parameter.
        return std::to_string(info.param.xDpi) + "x" + std::to_string(info.param.yDpi) +
               (info.param.colour ? "Colour" : "Gray");
    });

// Searches that never converge end with their last values, answer true and
// show their flags.
TEST_F(CalibrationTest, NonConvergenceKeepsTheAnswerAndShowsTheFlags) {
    // Channel 0 is done at once, channel 1 always reads high, and channel 2 always reads low. Red
    // always reads bright, green always dark, and blue is in range from the start.
    fake().darkLevel8 = [](int channel, uint16_t) { return channel == 0 ? 6 : channel == 1 ? 9 : 3; };
    fake().litLevel8 = [](int colour, uint32_t, float) { return colour == 0 ? 200 : colour == 1 ? 0 : 175; };
    ASSERT_TRUE(run(sessionFor(600, 600, true)));
    // After 15 halvings red is 0.01 + 0.66 / 2^15 ≈ 0.010020, and green is 0.717 − 0.047 / 2^15 ≈
    // 0.716999. Blue is done at its start of 0.35.
    EXPECT_EQ(printed,
              "calibration offset done.(1, 0, 0)(128, 510, 255)\n"
              "Exp.R(0)=0.010020\n"
              "Exp.G(0)=0.716999\n"
              "Exp.B(1)=0.350000\n");
    const CalibrationResult& res = lastCalibrationResult();
    EXPECT_EQ(res.offsetPasses, 15u);
    EXPECT_EQ(res.exposurePasses, 15u);
    EXPECT_EQ((std::array<bool, 3>{true, false, false}), res.offsetDone);
    EXPECT_EQ((std::array<bool, 3>{false, false, true}), res.exposureDone);
    // The positions come through the code table: 127 → 128, 510 → 510, 0 → 255. These are the
    // codes left in the session, even though the search did not converge.
    EXPECT_EQ((std::array<uint16_t, 3>{127, 510, 0}), res.offsetPositions);
    EXPECT_FALSE(res.converged());
    EXPECT_EQ((std::array<uint16_t, 3>{128, 510, 255}), gSession.afeOffset);
    EXPECT_EQ(fake().uploads, 1);
}

// A whole search over the edges of its steps: a channel reading exactly 5
// steps down and one reading exactly 8 steps up before they settle at 6 or 7.
TEST_F(CalibrationTest, OffsetSearchStepsAtLevelsFiveAndEight) {
    // Each model answers by the code it is sent, so the start code 128 reads out of range. The
    // codes after one move decide whether the channel settles.
    fake().darkLevel8 = [](int channel, uint16_t code) {
        switch (channel) {
        case 0: return code == 128 ? 5 : 6;                        // 127 -> 63
        case 1: return code == 128 ? 8 : 7;                        // 127 -> 319
        // After a downward step of 64 to position 63 (code 192), reading 8 moves the position up
        // by only 32, to 95 (code 160). So the step size carries over between directions.
        default: return code == 128 ? 5 : code == 192 ? 8 : 6;     // 127 -> 63 -> 95
        }
    };
    ASSERT_TRUE(run(sessionFor(600, 600, true)));
    const CalibrationResult& res = lastCalibrationResult();
    EXPECT_EQ((std::array<bool, 3>{true, true, true}), res.offsetDone);
    // Channel 2 needs three passes: it reads at 128, then 192, then 160. The other channels are
    // done after two passes and simply wait.
    EXPECT_EQ(res.offsetPasses, 3u);
    EXPECT_EQ((std::array<uint16_t, 3>{63, 319, 95}), res.offsetPositions);
    EXPECT_EQ((std::array<uint16_t, 3>{192, 319, 160}), gSession.afeOffset);
    EXPECT_EQ(printed.rfind("calibration offset done.(1, 1, 1)(192, 319, 160)\n", 0), 0u) << printed;
}

// A pass whose read fails measures nothing: the search holds its place.
TEST_F(CalibrationTest, FailedReadDoesNotSteerTheSearch) {
    ASSERT_TRUE(run(sessionFor(600, 600, true)));
    const CalibrationResult clean = lastCalibrationResult();
    const std::array<uint16_t, 3> cleanOffsets = gSession.afeOffset;

    fake().reset();
    // Only the first read fails. The position stays at 127, so the next pass sends "offset 128 128
    // 128" again and the search finishes one pass later with the same codes.
    fake().failingReads = {0};  // the first offset pass
    ASSERT_TRUE(run(sessionFor(600, 600, true)));
    const CalibrationResult& res = lastCalibrationResult();
    EXPECT_EQ(res.offsetPassesFailed, 1u);
    EXPECT_EQ(res.offsetPasses, clean.offsetPasses + 1);
    EXPECT_EQ(gSession.afeOffset, cleanOffsets);
    // The second pass sent the start codes again.
    const auto& log = fake().log;
    EXPECT_EQ(std::count(log.begin(), log.end(), "offset 128 128 128"), 2);

    // Every offset read failing: the codes stay, the flags say so, the
    // calibration goes on and answers true.
    fake().reset();
    // Lamp off at 8 bits matches every offset pass and nothing else, since the dark capture is
    // 16-bit. All 15 passes fail and the codes stay at their start.
    fake().failReadIf = [](const ScanParameterRecord& r, bool lamp) { return !lamp && r.bitsPerSample == 8; };
    ASSERT_TRUE(run(sessionFor(600, 600, true)));
    EXPECT_EQ(printed.substr(0, printed.find('\n')), "calibration offset done.(0, 0, 0)(128, 128, 128)");
    EXPECT_EQ(lastCalibrationResult().offsetPassesFailed, 15u);
}

// A capture whose read fails uploads nothing and fails the calibration; the
// references are released on that path too.
TEST_F(CalibrationTest, FailedCaptureUploadsNoReferences) {
    struct Case {
        const char* name;
        std::function<bool(const ScanParameterRecord&, bool)> fails;
        bool whiteCaptured;
    };
    // The white case fails only the record that moves the carriage; the dark case fails only the
    // 16-bit read with the lamp off. White runs first, so it counts as captured only when the dark
    // capture is the one that fails.
    const Case cases[] = {
        {"white", [](const ScanParameterRecord& r, bool) { return r.noMotor == 0; }, false},
        {"dark", [](const ScanParameterRecord& r, bool lamp) { return r.bitsPerSample == 16 && !lamp; }, true},
    };
    for (bool colour : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (colour ? " colour" : " gray"));
            fake().reset();
            fake().failReadIf = c.fails;
            EXPECT_FALSE(run(sessionFor(600, 600, colour)));
            EXPECT_EQ(fake().uploads, 0);
            EXPECT_EQ(lastCalibrationResult().whiteCaptured, c.whiteCaptured);
            EXPECT_FALSE(lastCalibrationResult().darkCaptured);
            EXPECT_TRUE(referencesReleased());
            // The searches' results are in the session all the same.
            EXPECT_TRUE(lastCalibrationResult().converged());
            EXPECT_EQ(gSession.afeOffset, lastCalibrationResult().offsetCodes);
        }
    }
}

TEST_F(CalibrationTest, FailedMoveOrUploadAnswersFalse) {
    // The move before the first pass fails, so the run stops before any programming or printing.
    // The session keeps its start codes of 128.
    fake().failMove = true;
    EXPECT_FALSE(run(sessionFor(600, 600, true)));
    EXPECT_EQ(printed, "");
    EXPECT_EQ(std::count(fake().log.begin(), fake().log.end(), "setup"), 0);
    EXPECT_EQ(gSession.afeOffset, (std::array<uint16_t, 3>{128, 128, 128}));

    fake().reset();
    fake().failUpload = true;
    // The upload is attempted once and fails. The references are still released.
    EXPECT_FALSE(run(sessionFor(2400, 2400, true)));
    EXPECT_EQ(fake().uploads, 1);
    EXPECT_FALSE(lastCalibrationResult().shadingUploaded);
    EXPECT_TRUE(referencesReleased());
}

// The calibration's own steps, with the register writes, gains and offsets
// of each programming left out.
std::vector<std::string> stepsOf(const std::vector<std::string>& log) {
    std::vector<std::string> steps;
    for (const std::string& s : log)
        if (s.rfind("reg ", 0) != 0 && s.rfind("gain ", 0) != 0 && s.rfind("offset ", 0) != 0)
            steps.push_back(s);
    return steps;
}

// Builds the expected order: the lamp flash and move, then each offset pass with the lamp off and
// each exposure pass with the lamp on. After those come the white capture with the lamp on, the
// dark capture with the lamp off, and the upload. A "wait" follows each "end" only when ends
// succeed.
std::vector<std::string> expectedSteps(uint32_t offsetPasses, uint32_t exposurePasses,
                                       bool colour, bool waitAfterEnd, bool programmed) {
    std::vector<std::string> s = {"lamp 1", "lamp 0", "move 120 1 800", "wait"};
    auto add = [&](std::initializer_list<const char*> more) {
        for (const char* m : more) s.push_back(m);
    };
    auto end = [&] {
        s.push_back("end");
        if (waitAfterEnd) s.push_back("wait");
    };
    for (uint32_t p = 0; p < offsetPasses; ++p) add({"lamp 0", "setup", "start", "read"}), end();
    for (uint32_t p = 0; p < exposurePasses; ++p)
        add({"lamp 1", "setup", "start", "readReordered"}), end();
    add({"lamp 1", "setup"});
    // The two field writes come between the white capture's setup and start, and only if that
    // setup succeeded.
    if (programmed) add({"3B 0 0 2 2", "3C 0 0 2 2"});  // only after a programming that succeeded
    add({"start", "read"}), end();
    add({"lamp 0", "setup", "start", "read"}), end();
    s.push_back(colour ? "uploadColour" : "uploadGray");
    return s;
}

// Each pass and capture runs lamp, programming, start, read and end in
// that order, and waits for the motor only when the end succeeded; a failed
// programming or end does not stop the calibration.
TEST_F(CalibrationTest, PassesRunInOrderWhateverTheScanCallsAnswer) {
    struct Case {
        const char* name;
        bool failEnd, failSetup;
    };
    for (const Case& c : {Case{"clean", false, false}, Case{"end fails", true, false},
                          Case{"setup fails", false, true}}) {
        for (bool colour : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (colour ? " colour" : " gray"));
            fake().reset();
            fake().failEnd = c.failEnd;
            fake().failSetup = c.failSetup;
            ASSERT_TRUE(run(sessionFor(600, 600, colour)));
            const CalibrationResult& res = lastCalibrationResult();
            // Without a programming the offsets never reach the AFE.
            EXPECT_EQ(res.converged(), !c.failSetup);
            EXPECT_EQ(stepsOf(fake().log),
                      expectedSteps(res.offsetPasses, res.exposurePasses, colour, !c.failEnd,
                                    !c.failSetup));
        }
    }
}

// Programming stops at the first failing register write and answers false;
// a failed gain or offset write answers false; the white scan's 0x3B and
// 0x3C fields follow only a programming that succeeded.
TEST_F(CalibrationTest, ProgrammingStopsAtTheFirstFailure) {
    for (uint32_t dpi : {300u, 600u, 1200u, 2400u}) {
        SessionParameterBlock block = sessionFor(dpi, dpi, true);
        setCalibrationGeometry(&block);
        setCalibrationFormat(&block, CalibrationStep::OffsetSearch, 0, 46);
        const std::vector<std::string> writes = resolutionWrites(dpi);
        // Failing write k must leave exactly "setup" and writes 0 to k in the log, and nothing
        // after them. Gains and offsets are then never sent.
        for (size_t k = 0; k < writes.size(); ++k) {
            SCOPED_TRACE(std::to_string(dpi) + " write " + std::to_string(k));
            fake().reset();
            fake().failWriteAt = int(k);
            EXPECT_FALSE(programCalibrationScan(1, 0, 0, block));
            const std::vector<std::string>& log = fake().log;
            ASSERT_EQ(log.size(), k + 2);  // setup, then writes 0 to k
            EXPECT_EQ(log.front(), "setup");
            EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end()),
                      std::vector<std::string>(writes.begin(), writes.begin() + long(k + 1)));
            fake().reset();
            fake().failWriteAt = int(k);
            // The white programming fails at the same write and never sends the first field.
            EXPECT_FALSE(programWhiteScan(0, 0, 0, block));
            EXPECT_EQ(std::count(fake().log.begin(), fake().log.end(), "3B 0 0 2 2"), 0);
        }
    }
    SessionParameterBlock block = sessionFor(600, 600, true);
    setCalibrationGeometry(&block);
    setCalibrationFormat(&block, CalibrationStep::OffsetSearch, 0, 46);
    // Failing either the gain write or the offset write answers false.
    for (int which : {1, 2}) {
        fake().reset();
        fake().failGainOrOffset = which;
        EXPECT_FALSE(programCalibrationScan(1, 0, 0, block)) << which;
    }
    fake().reset();
    fake().failSetup = true;
    EXPECT_FALSE(programCalibrationScan(1, 0, 0, block));
    // A failed setup stops before any register write.
    EXPECT_EQ(fake().log, std::vector<std::string>{"setup"});
    fake().reset();
    EXPECT_TRUE(programWhiteScan(0, 0, 0, block));
    // A white programming that succeeds ends with the second field write.
    EXPECT_EQ(fake().log.back(), "3C 0 0 2 2");
}
