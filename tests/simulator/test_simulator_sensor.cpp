// The simulated KT6581's sensor physics, driven as bytes on the wire with a
// host-side calibration of the documented shape: the AFE offset search and
// the exposure search converge at every resolution class inside the windows
// the model predicts; white and dark references through the chip's shading
// give a flat line, which a chip that skips shading does not; dust on the
// strip does not print through; a scan that only the resolution factor
// makes 200 dpi reads the lid as the calibrated 300 dpi scan does; the
// failure knobs and the lane variant break calibration visibly; dead pixels
// exist only when asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine_clock.h"
#include "sim_scan.h"

using namespace simwire;
using ktsim::ChipModel;
using ktsim::Kt6581Device;
using ktsim::Kt6581Options;

namespace {

struct Class {
    uint32_t dpi, base, divisor;
    float lineMs;
    uint32_t dummy;
};
const Class kClasses[] = {
    {300, 1200, 4, 0.387f, 267},
    {600, 2400, 4, 0.717f, 534},
    {1200, 2400, 2, 1.683f, 1068},
    {2400, 2400, 1, 3.367f, 2136},
};

uint32_t ticks(float ms) { return uint32_t(ms * 1000 / 0.25f); }
uint16_t offsetCode(int p) { return uint16_t(p < 256 ? 255 - p : p); }

struct Calibrator {
    Calibrator(Kt6581Device& d, const Class& c) : dev(d), cls(c) {}
    Kt6581Device& dev;
    Class cls;
    uint16_t offset[3] = {128, 128, 128};
    int position[3] = {127, 127, 127};
    float exposure[3] = {0.5f, 0.5f, 0.5f};
    bool offsetDone[3] = {false, false, false};
    bool exposureDone[3] = {false, false, false};

    uint32_t s() const { return segmentPixels(cls.dpi); }

    WireScan scan(uint32_t lines, bool sixteen) const
    {
        WireScan w;
        w.xDpi = cls.dpi;
        w.baseDpi = cls.base;
        w.divisor = cls.divisor;
        w.sixteen = sixteen;
        w.lines = lines;
        w.lineTicks = ticks(cls.lineMs);
        for (int c = 0; c < 3; ++c) {
            w.exposure[c] = ticks(exposure[c]);
            w.offset[c] = offset[c];
        }
        w.writeAfe = true;
        return w;
    }

    // The calibration reads the white strip at 120 steps from home.
    void toStrip() { moveForward(dev, 120); }

    void lamp(bool on) { ASSERT_TRUE(writeReg(dev, 0x03, on ? 0x10 : 0x00)); }

    std::vector<uint8_t> read(const WireScan& w)
    {
        program(dev, w);
        start(dev);
        std::vector<uint8_t> buf;
        EXPECT_TRUE(readImage(dev, buf, dev.lastScanGeometry().rawLineBytes * w.lines));
        stop(dev);
        return buf;
    }

    // Dark level of AFE channels 0, 1, 2 from lanes 2, 0, 1 of sub-line 2.
    void darkLevels(int level[3])
    {
        lamp(false);
        std::vector<uint8_t> line = read(scan(1, false));
        uint32_t e = s(), n = 3 * e;
        const uint8_t* sub = line.data() + 2 * n;
        uint32_t m0 = uint32_t(0.3 * e), m1 = uint32_t(0.7 * e);
        const int laneOf[3] = {2, 0, 1};
        for (int ch = 0; ch < 3; ++ch) {
            uint64_t sum = 0;
            for (uint32_t m = m0; m < m1; ++m)
                sum += sub[3 * m + laneOf[ch]];
            level[ch] = int(sum / (m1 - m0));
        }
    }

    void offsetSearch()
    {
        int lo[3] = {0, 0, 0}, hi[3] = {511, 511, 511};
        for (int pass = 0; pass < 15; ++pass) {
            int level[3];
            darkLevels(level);
            for (int ch = 0; ch < 3; ++ch) {
                if (offsetDone[ch])
                    continue;
                if (level[ch] >= 8) {
                    lo[ch] = position[ch];
                    position[ch] = (hi[ch] + position[ch]) / 2;
                } else if (level[ch] <= 5) {
                    hi[ch] = position[ch];
                    position[ch] = (lo[ch] + position[ch]) / 2;
                } else {
                    offsetDone[ch] = true;
                    continue;
                }
                offset[ch] = offsetCode(position[ch]);
            }
            if (offsetDone[0] && offsetDone[1] && offsetDone[2])
                break;
        }
    }

    // Brightest block mean of red, green, blue in the reordered line.
    void exposureLevels(int level[3])
    {
        lamp(true);
        std::vector<uint8_t> line = read(scan(1, false));
        uint32_t n = 3 * s();
        std::vector<uint32_t> sub[3];
        for (int k = 0; k < 3; ++k)
            sub[k] = reorder(subLine(line, k, n, false));
        const int colourSub[3] = {1, 2, 0};
        uint32_t width = 3596 * cls.dpi / 300, bn = width / 351;
        for (int c = 0; c < 3; ++c) {
            int best = 0;
            for (uint32_t b = 0; b < 351; ++b) {
                uint32_t sum = 0;
                for (uint32_t i = 0; i < bn; ++i)
                    sum += sub[colourSub[c]][cls.dummy + b * bn + i];
                best = std::max(best, int(sum / bn));
            }
            level[c] = best;
        }
    }

    void exposureSearch()
    {
        float lo[3] = {0.01f, 0.01f, 0.01f}, hi[3] = {cls.lineMs, cls.lineMs, cls.lineMs};
        for (int pass = 0; pass < 15; ++pass) {
            int level[3];
            exposureLevels(level);
            for (int c = 0; c < 3; ++c) {
                if (exposureDone[c])
                    continue;
                if (level[c] > 180) {
                    hi[c] = exposure[c];
                    exposure[c] = (lo[c] + exposure[c]) * 0.5f;
                } else if (level[c] < 170) {
                    lo[c] = exposure[c];
                    exposure[c] = (hi[c] + exposure[c]) * 0.5f;
                } else {
                    exposureDone[c] = true;
                }
            }
            if (exposureDone[0] && exposureDone[1] && exposureDone[2])
                break;
        }
    }

    // Per raw pixel and sub-line: trimmed mean of white lines (or the plain
    // mean with trimmed = false), and the mean of ten dark lines.
    std::vector<uint16_t> white[3], dark[3];
    void captureWhite(bool trimmed = true)
    {
        lamp(true);
        uint32_t L = cls.dpi >= 1200 ? 23 : 46;
        WireScan w = scan(L, true);
        w.motor = true;
        std::vector<uint8_t> buf = read(w);
        uint32_t n = 3 * s(), lb = 3 * n * 2;
        uint32_t m = L / 10, st = 3 * (L - m) / 4;
        std::vector<uint16_t> v(L);
        for (int k = 0; k < 3; ++k) {
            white[k].assign(n, 0);
            for (uint32_t i = 0; i < n; ++i) {
                for (uint32_t l = 0; l < L; ++l) {
                    const uint8_t* p = buf.data() + l * lb + k * 2 * n + 2 * i;
                    v[l] = uint16_t(p[0] | (p[1] << 8));
                }
                uint64_t sum = 0;
                if (trimmed) {
                    std::sort(v.begin(), v.end());
                    for (uint32_t j = st; j < st + m; ++j)
                        sum += v[j];
                    white[k][i] = uint16_t(sum / m);
                } else {
                    for (uint16_t x : v)
                        sum += x;
                    white[k][i] = uint16_t(sum / L);
                }
            }
        }
    }
    void captureDark()
    {
        lamp(false);
        std::vector<uint8_t> buf = read(scan(10, true));
        uint32_t n = 3 * s(), lb = 3 * n * 2;
        for (int k = 0; k < 3; ++k) {
            dark[k].assign(n, 0);
            for (uint32_t i = 0; i < n; ++i) {
                uint64_t sum = 0;
                for (uint32_t l = 0; l < 10; ++l) {
                    const uint8_t* p = buf.data() + l * lb + k * 2 * n + 2 * i;
                    sum += uint16_t(p[0] | (p[1] << 8));
                }
                dark[k][i] = uint16_t(sum / 10);
            }
        }
    }
    void uploadShading()
    {
        uint8_t b = cls.base == 2400 ? 16 : 8;
        ASSERT_TRUE(writeRegs(dev, {{0xD0, 10}, {0xD1, uint8_t(10 + b)}, {0xD2, uint8_t(10 + 2 * b)}}));
        uint32_t n = 3 * s();
        for (int k = 0; k < 3; ++k) {
            std::vector<uint16_t> words(12 + (n / 126 + 2) * 256, 0);
            uint32_t p = 12;
            for (uint32_t i = 0; i < n; ++i) {
                uint32_t diff = white[k][i] > dark[k][i] ? white[k][i] - dark[k][i] : 1;
                uint32_t gain = 16384u * 61440u / diff;
                words[p] = dark[k][i];
                words[p + 1] = uint16_t(std::min<uint32_t>(gain, 65535));
                p = ((p + 2) % 256 == 252) ? p + 6 : p + 2;
            }
            words.resize(p);
            ASSERT_TRUE(writeWords(dev, 0x10000000 + 8192u * (10 + k * b), words));
        }
    }

    void calibrate()
    {
        toStrip();
        offsetSearch();
        exposureSearch();
        captureWhite();
        captureDark();
        uploadShading();
    }

    // One shaded 8-bit colour line of the lid at 1 inch, reordered; the
    // spread (max - min) of each colour over the glass, dead pixels left out,
    // and (when mean is given) the mean of each colour there.
    void lidSpread(int spread[3], bool shading = true, double* mean = nullptr)
    {
        int here = int(std::lround(dev.carriageSteps()));
        if (here < 600)
            moveForward(dev, uint32_t(600 - here));
        lamp(true);
        WireScan w = scan(1, false);
        w.shading = shading;
        std::vector<uint8_t> line = read(w);
        uint32_t sp = s(), n = 3 * sp;
        for (int k = 0; k < 3; ++k) {
            std::vector<uint32_t> v = reorder(subLine(line, k, n, false));
            uint32_t lo = 255, hi = 0, count = 0;
            uint64_t sum = 0;
            for (uint32_t i = 0; i < n; ++i) {
                double x = ktsim::geometry::pixelGlassX(i, sp);
                if (x < 0.2 || x > 11.8 || dev.chip().pixelSensitivity(i, sp) < 0.5f)
                    continue;
                lo = std::min(lo, v[i]);
                hi = std::max(hi, v[i]);
                sum += v[i];
                ++count;
            }
            spread[k] = int(hi) - int(lo);
            if (mean)
                mean[k] = count ? double(sum) / count : -1;
        }
    }
};

// The model's mean 8-bit dark level of a channel at an offset code.
double modelDark(Kt6581Device& dev, int ch, uint16_t code)
{
    double v = ChipModel::afeGain(41) * (dev.chip().pedestal(ch) + 48.0 * ChipModel::offsetValue(code));
    return std::clamp(v, 0.0, 65535.0) / 256.0 - 0.5;
}

class SimSensor : public ::testing::TestWithParam<Class> {
protected:
    VirtualClock clock;
};

TEST_P(SimSensor, SearchesConvergeInsideTheModelsWindows)
{
    Kt6581Device dev(clock);
    Calibrator cal(dev, GetParam());
    cal.exposure[0] = cal.exposure[1] = cal.exposure[2] = GetParam().lineMs * 0.9f;
    cal.toStrip();
    cal.offsetSearch();
    for (int ch = 0; ch < 3; ++ch) {
        EXPECT_TRUE(cal.offsetDone[ch]) << ch;
        double predicted = modelDark(dev, ch, cal.offset[ch]);
        EXPECT_GE(predicted, 5.5) << ch;
        EXPECT_LT(predicted, 8.5) << ch;
    }
    cal.exposureSearch();
    for (int c = 0; c < 3; ++c) {
        EXPECT_TRUE(cal.exposureDone[c]) << c;
        EXPECT_GT(cal.exposure[c], 0.01f);
        EXPECT_LT(cal.exposure[c], GetParam().lineMs);
    }
    // Blue needs the longest exposure: its lamp light is the weakest.
    EXPECT_GT(cal.exposure[2], cal.exposure[0]);
}

TEST_P(SimSensor, CalibratedLidScansFlatAndUnshadedDoesNot)
{
    Kt6581Device dev(clock);
    Calibrator cal(dev, GetParam());
    cal.calibrate();
    int spread[3];
    cal.lidSpread(spread);
    for (int k = 0; k < 3; ++k)
        EXPECT_LE(spread[k], 5) << "sub-line " << k;
    cal.lidSpread(spread, false);
    for (int k = 0; k < 3; ++k)
        EXPECT_GT(spread[k], 30) << "sub-line " << k << " without shading";
}

INSTANTIATE_TEST_SUITE_P(Classes, SimSensor, ::testing::ValuesIn(kClasses),
                         [](const auto& info) { return std::to_string(info.param.dpi); });

// The chip's resolution factor scales the sensor's pixels, not their light:
// after a calibration at 300 dpi, a scan that differs from a 300 dpi one
// only by the factor of 200 dpi reads the lid as flat and as bright.
TEST(SimSensorResolutionFactor, A200DpiScanReadsTheLidAsTheCalibrated300DpiOne)
{
    VirtualClock clock;
    Kt6581Device dev(clock);
    Calibrator cal(dev, kClasses[0]);
    cal.calibrate();
    int spread[3];
    double at300[3], at200[3];
    cal.lidSpread(spread, true, at300);
    cal.cls.dpi = 200;
    cal.lidSpread(spread, true, at200);
    for (int k = 0; k < 3; ++k) {
        EXPECT_LE(spread[k], 5) << "sub-line " << k;
        EXPECT_NEAR(at200[k], at300[k], 1.0) << "sub-line " << k;
    }
}

class SimSensor600 : public ::testing::Test {
protected:
    VirtualClock clock;
    Class cls = kClasses[1];
};

TEST_F(SimSensor600, DarkLevelFallsAsTheSearchPositionRises)
{
    Kt6581Device dev(clock);
    Calibrator cal(dev, cls);
    int last[3] = {256, 256, 256};
    for (int p = 0; p <= 511; p += 32) {
        for (int ch = 0; ch < 3; ++ch)
            cal.offset[ch] = offsetCode(p);
        int level[3];
        cal.darkLevels(level);
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_LE(level[ch], last[ch]) << "position " << p << " channel " << ch;
            if (level[ch] > 2 && level[ch] < 250) {
                EXPECT_LT(level[ch], last[ch]) << "position " << p << " channel " << ch;
            }
            last[ch] = level[ch];
        }
    }
    // One code moves the dark level by well under one 8-bit level.
    EXPECT_LT(ChipModel::afeGain(41) * 48 / 256, 0.5);
}

TEST_F(SimSensor600, DustOnTheStripIsTrimmedAway)
{
    Kt6581Device dev(clock);
    Calibrator cal(dev, cls);
    cal.toStrip();
    cal.offsetSearch();
    cal.exposureSearch();
    cal.captureWhite(false);
    std::vector<uint16_t> plain[3] = {cal.white[0], cal.white[1], cal.white[2]};
    // Back to 120 steps for the trimmed capture over the same strip.
    std::vector<uint16_t> t(4, 1000);
    ASSERT_TRUE(writeWords(dev, 0x1000C000, t));
    ASSERT_TRUE(writeRegs(dev, {{0xAE, 0}, {0xAF, 4}, {0xA0, 0x08}}));
    uint32_t back = uint32_t(std::lround(dev.carriageSteps())) - 120;
    ASSERT_TRUE(writeReg24(dev, 0x3D, 2 * back - 8));
    ASSERT_TRUE(writeReg(dev, 0x02, 0x1C));
    ASSERT_TRUE(writeReg(dev, 0x0F, 0xFF));
    while (reg(dev, 0x101) & 1) {
    }
    ASSERT_NEAR(dev.carriageSteps(), 120.0, 1.0);
    cal.captureWhite(true);
    // Dust darkens some pixels' plain mean by several per cent; the trimmed
    // reference does not show it.
    int dusty = 0;
    for (int k = 0; k < 3; ++k)
        for (size_t i = 0; i < plain[k].size(); ++i)
            if (plain[k][i] + 0.03 * cal.white[k][i] < cal.white[k][i])
                ++dusty;
    EXPECT_GT(dusty, 3) << "the strip has dust where the white scan reads";
    cal.captureDark();
    cal.uploadShading();
    int spread[3];
    cal.lidSpread(spread);
    for (int k = 0; k < 3; ++k)
        EXPECT_LE(spread[k], 5);
}

TEST_F(SimSensor600, FailureKnobsStopTheSearches)
{
    {
        Kt6581Options o;
        o.deadLamp = true;
        Kt6581Device dev(clock, o);
        Calibrator cal(dev, cls);
        cal.offsetSearch();
        EXPECT_TRUE(cal.offsetDone[0] && cal.offsetDone[1] && cal.offsetDone[2]);
        cal.exposureSearch();
        EXPECT_FALSE(cal.exposureDone[0] || cal.exposureDone[1] || cal.exposureDone[2]);
    }
    {
        Kt6581Options o;
        o.unreachableOffset = true;
        Kt6581Device dev(clock, o);
        Calibrator cal(dev, cls);
        cal.offsetSearch();
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_FALSE(cal.offsetDone[ch]);
            EXPECT_EQ(cal.position[ch], 510);
        }
    }
}

// Dead pixels are a knob: a healthy unit (the default) has none, so every
// pixel of a calibrated lid line reads the lid; asked for five, exactly those
// pixels read black in every colour (shading cannot mend a dead pixel).
TEST_F(SimSensor600, DeadPixelsOnlyWhenAskedFor)
{
    for (uint32_t asked : {0u, 5u}) {
        SCOPED_TRACE(asked);
        Kt6581Options o;
        o.deadPixels = asked;
        Kt6581Device dev(clock, o);
        Calibrator cal(dev, cls);
        cal.calibrate();
        moveForward(dev, 600 - uint32_t(std::lround(dev.carriageSteps())));
        cal.lamp(true);
        WireScan w = cal.scan(1, false);
        w.shading = true;
        std::vector<uint8_t> line = cal.read(w);
        const uint32_t sp = cal.s(), n = 3 * sp;
        std::vector<uint32_t> sub[3];
        for (int k = 0; k < 3; ++k)
            sub[k] = reorder(subLine(line, k, n, false));
        std::vector<uint32_t> black, dead;
        uint32_t deadAnywhere = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const bool isDead = dev.chip().pixelSensitivity(i, sp) == 0.f;
            deadAnywhere += isDead;
            const double x = ktsim::geometry::pixelGlassX(i, sp);
            if (x < 0.2 || x > 11.8)
                continue;  // the frame beside the glass
            if (isDead)
                dead.push_back(i);
            if (sub[0][i] < 40 && sub[1][i] < 40 && sub[2][i] < 40)
                black.push_back(i);
            else
                EXPECT_GT(std::min({sub[0][i], sub[1][i], sub[2][i]}), 150u) << "pixel " << i;
        }
        EXPECT_EQ(black, dead);
        EXPECT_EQ(deadAnywhere, asked);  // seed 1 places the five apart
        if (asked) {
            EXPECT_FALSE(dead.empty()) << "some lie under the glass";
        }
    }
}

// A chip whose lanes reach other AFE channels than the host's mapping says
// cannot be calibrated: the dark levels measured with the final codes are
// not all in the window (or the search gives up).
TEST_F(SimSensor600, SwappedLaneChannelsBreakTheOffsetCalibration)
{
    Kt6581Options o;
    o.swapLaneChannels = true;
    Kt6581Device dev(clock, o);
    Calibrator cal(dev, cls);
    cal.offsetSearch();
    int level[3];
    cal.darkLevels(level);
    bool allGood = true;
    for (int ch = 0; ch < 3; ++ch)
        allGood = allGood && cal.offsetDone[ch] && level[ch] >= 6 && level[ch] <= 7;
    EXPECT_FALSE(allGood);
}

TEST_F(SimSensor600, GammaTableMapsTheOutput)
{
    Kt6581Device dev(clock);
    Calibrator cal(dev, cls);
    cal.toStrip();
    std::vector<uint16_t> flat(256, 0x8000);
    for (uint32_t a : {0x01000000u, 0x01000200u, 0x01000400u})
        ASSERT_TRUE(writeWords(dev, a, flat));
    cal.lamp(true);
    WireScan w = cal.scan(1, false);
    w.gamma = true;
    std::vector<uint8_t> line = cal.read(w);
    int off = 0;
    for (size_t i = 0; i < line.size(); ++i)
        off += std::abs(int(line[i]) - 128) > 1;
    EXPECT_EQ(off, 0) << "every sample through a flat curve at half scale";
}

TEST_F(SimSensor600, GrayExposureRunsOnTheRunningTotals)
{
    Kt6581Device dev(clock);
    Calibrator cal(dev, cls);
    cal.toStrip();
    cal.offsetSearch();
    cal.lamp(true);
    // Colour: only green exposed (0x8D), read sub-line 2.
    WireScan c = cal.scan(1, false);
    c.exposure[0] = 0;
    c.exposure[1] = ticks(0.3f);
    c.exposure[2] = 0;
    std::vector<uint8_t> colour = cal.read(c);
    // Gray: running totals 0, t, t: only green's share.
    WireScan g = c;
    g.colour = false;
    g.exposure[0] = 0;
    g.exposure[1] = ticks(0.3f);
    g.exposure[2] = ticks(0.3f);
    std::vector<uint8_t> gray = cal.read(g);
    uint32_t n = 3 * cal.s();
    double sc = 0, sg = 0;
    for (uint32_t r = 0; r < n; ++r) {
        sc += colour[2 * n + r];
        sg += gray[r];
    }
    EXPECT_NEAR(sg / n, sc / n, 2.0);
    EXPECT_GT(sc / n, 40.0) << "lit";
}

} // namespace
