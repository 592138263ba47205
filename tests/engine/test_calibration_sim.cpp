// Calibration on the simulated KT6581 with its physical sensor: the searches
// converge at every resolution class to the values that the simulator's own
// model predicts, the uploaded shading words match the model, and a uniform
// page scans flat afterwards, at 200 dpi too on the shading of its 300 dpi
// calibration. Variants of the chip that route the lanes differently or
// skip shading make these checks fail, and the failure knobs give the flags
// and answers the calibration promises.
#include "calibration.h"

#include "chip_init.h"
#include "driver.h"
#include "engine_clock.h"
#include "kt6581.h"
#include "kt6581_sim.h"
#include "line_read.h"
#include "protocol.h"
#include "scan_program.h"
#include "session.h"
#include "temp_folder.h"
#include "usb_sim_bus.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using ktsim::ChipModel;
using ktsim::Kt6581Options;

namespace {

// Lamp intensity per millisecond (red, green, blue) and the offset step of
// the simulated sensor, as its rules (E2, E3) state them.
constexpr double kLampPerMs[3] = {33000.0, 30000.0, 26000.0};
constexpr double kOffsetStep = 48.0;
constexpr double kStripReflectance = 235.0 / 255.0;
// The carriage stands 120 full steps (0.2 inch) from home while the offset,
// exposure and dark scans run.
constexpr double kCalibrationY = 120.0 / 600.0;

// Colour of raw colour sub-line k: blue, red, green.
constexpr int kSubLineColour[3] = {2, 0, 1};

// The raw sample of image-order sample i in a sub-line of n = 3 s samples.
uint32_t imageToRaw(uint32_t i, uint32_t s) {
    const uint32_t q = i / s, j = i % s;
    return 3 * s - 1 - (3 * j + q);
}

// The exposure time the chip runs for a time in milliseconds (whole ticks).
double chipExposureMs(float ms) {
    return std::trunc(double(ms) * 1000.0 / 0.25) * 0.25 / 1000.0;
}

struct ClassCase {
    uint64_t dpi;
    uint32_t pps;
};

void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.dpi << " dpi"; }

class CalibrationOnSimulator : public ::testing::Test {
protected:
    void TearDown() override {
        closeScanner();
        attached_.reset();
    }

    void attach(const Kt6581Options& options) {
        std::memset(&gRegisterShadow, 0, sizeof gRegisterShadow);
        gChipState = ChipState{};
        gPixelDivisor = 0;
        gLineTicks = 0;
        dev_ = ktsim::makeKt6581(clock_, options);
        attached_ = std::make_unique<usbsim::ScopedSimDevice>(dev_);
    }

    // The scan start up to the calibration, then the calibration itself.
    bool calibrate(uint64_t imageType, uint64_t xDpi, uint64_t yDpi) {
        if (!setScanParameters(imageType, xDpi, yDpi, 0, 0, 64, 64, 16, 0)) return false;
        gBaseDpi = xDpi <= 300 ? 1200 : 2400;
        gMotorStepType = 8;
        if (!openScanner(kScannerVendorID, kScannerProductID)) return false;
        if (!initScannerForDpiXY(uint32_t(xDpi), uint32_t(yDpi))) return false;
        if (!writeRegisterBits(0x3A, 2, 1, 1)) return false;
        ::testing::internal::CaptureStdout();
        answer_ = runCalibration();
        printed_ = ::testing::internal::GetCapturedStdout();
        return true;
    }

    ChipModel& chip() { return dev_->chip(); }

    // The 8-bit dark level that the model predicts for AFE channel ch at an
    // offset code: the AFE output of the pedestal and offset, less the half
    // level that truncating every sample costs on average.
    double predictedDark8(int ch, uint16_t code) {
        return ChipModel::afeGain(gSession.afeGain[size_t(ch)]) *
                   (chip().pedestal(ch) + kOffsetStep * ChipModel::offsetValue(code)) / 256.0 -
               0.5;
    }

    // The largest block mean of colour c on the strip at exposure t that the
    // model predicts for the calibration's exposure measurement (351 blocks
    // from the calibration's read offset, in image order).
    double predictedExposureLevel(int c, float t, const CalibrationGeometry& g, bool swapped) {
        const uint32_t s = g.pixelsPerSegment;
        const uint32_t n = g.measurementWidth / 351;
        const double bin = 10368.0 / s;
        double best = 0;
        for (uint32_t b = 0; b < 351; ++b) {
            double sum = 0;
            for (uint32_t p = g.dummyPixels + b * n; p < g.dummyPixels + (b + 1) * n; ++p) {
                const int ch = ChipModel::laneChannel(int(imageToRaw(p, s) % 3), swapped);
                const double signal = kLampPerMs[c] * chipExposureMs(t) * bin *
                                      chip().sensorResponse(ktsim::geometry::pixelGlassX(p, s), kCalibrationY, c) *
                                      chip().pixelSensitivity(p, s);
                const double v = ChipModel::afeGain(gSession.afeGain[size_t(ch)]) *
                                 (signal + chip().pedestal(ch) +
                                  kOffsetStep * ChipModel::offsetValue(gSession.afeOffset[size_t(ch)]));
                sum += std::clamp(v, 0.0, 65535.0) / 256.0;
            }
            best = std::max(best, sum / n - 0.5);
        }
        return best;
    }

    // Whether the found offsets and exposure times lie inside the windows
    // that the model (with the true lane routing) predicts; the failures
    // are listed in *why.
    bool insideModelWindows(const CalibrationGeometry& g, std::string* why) {
        bool ok = true;
        for (int ch = 0; ch < 3; ++ch) {
            const double dark = predictedDark8(ch, gSession.afeOffset[size_t(ch)]);
            if (dark < 5.5 || dark > 8.5) {
                ok = false;
                *why += "channel " + std::to_string(ch) + " dark " + std::to_string(dark) + "; ";
            }
        }
        for (int c = 0; c < 3; ++c) {
            const double level = predictedExposureLevel(c, gSession.exposureMs[size_t(c)], g, false);
            if (level < 169.5 || level > 181.5) {
                ok = false;
                *why += "colour " + std::to_string(c) + " level " + std::to_string(level) + "; ";
            }
        }
        return ok;
    }

    // A page of one gray value over the whole glass.
    void placeUniformPage(Kt6581Options* options, int value) {
        const std::string path = folder_.file("uniform.png");
        cv::imwrite(path, cv::Mat(32, 32, CV_8UC3, cv::Scalar(value, value, value)));
        options->pagePath = path;
        options->pageWidthInches = 12.0;
        options->pageHeightInches = 16.0;
    }

    // Scans lines of the page with shading on (no gamma) after a calibration
    // and answers, per colour, the spread (largest less smallest) across the
    // line of each pixel's mean over the lines. Pixels off the page and dead
    // pixels (no sensitivity, which no shading can mend) are left out.
    std::array<double, 3> scanSpread(uint32_t dpi, uint32_t pps) {
        const uint32_t lines = 8;
        ScanParameterRecord r{};
        r.yStart = uint32_t(0.72 * gBaseDpi);  // from the strip onto the page
        r.pixelsPerSegment = int32_t(pps);
        r.lineCount = lines;
        r.xDpi = uint16_t(dpi);
        r.yDpi = uint16_t(dpi);
        r.colourMode = 0;
        r.monoChannel = 1;
        r.bitsPerSample = 8;
        r.lineTimeMs = gSession.lineTimeMs;
        for (int c = 0; c < 3; ++c) r.exposureMs[c] = gSession.exposureMs[size_t(c)];
        r.pixelDivisor = dpi == 2400 ? 1 : dpi == 1200 ? 2 : 4;
        r.register01Bit5 = 1;  // shading on
        EXPECT_TRUE(switchLamp(1));
        EXPECT_TRUE(setupScan(&r));
        EXPECT_TRUE(setAfeOffset(gSession.afeOffset[0], gSession.afeOffset[1], gSession.afeOffset[2]));
        EXPECT_TRUE(startScan());
        const uint32_t lineBytes = 9 * pps;
        std::vector<uint8_t> raw(size_t(lines) * lineBytes);
        EXPECT_EQ(readLines(raw.data(), raw.size(), int32_t(lines), lineBytes), kLinesOk);
        EXPECT_TRUE(endScan());

        const uint32_t n = 3 * pps;
        std::vector<double> mean(size_t(n) * 3, 0.0);
        std::vector<uint8_t> line(lineBytes);
        for (uint32_t l = 0; l < lines; ++l) {
            EXPECT_TRUE(reorderColourLineTo(raw.data() + size_t(l) * lineBytes, line.data(), lineBytes, 3, true));
            for (size_t x = 0; x < mean.size(); ++x) mean[x] += line[x] / double(lines);
        }
        std::array<double, 3> lo{1e9, 1e9, 1e9}, hi{-1e9, -1e9, -1e9};
        for (uint32_t i = 0; i < n; ++i) {
            const double x = ktsim::geometry::pixelGlassX(i, pps);
            if (x < 0.3 || x > 11.5 || chip().pixelSensitivity(i, pps) < 0.05f) continue;
            for (int c = 0; c < 3; ++c) {
                lo[size_t(c)] = std::min(lo[size_t(c)], mean[size_t(i) * 3 + size_t(c)]);
                hi[size_t(c)] = std::max(hi[size_t(c)], mean[size_t(i) * 3 + size_t(c)]);
            }
        }
        return {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
    }

    // After a calibration for a scan at c.dpi, a uniform page scans flat at
    // that resolution with shading on, and shows the sensor's
    // non-uniformity when the chip skips shading.
    void expectUniformPageScansFlat(const ClassCase& c) {
        for (bool skipShading : {false, true}) {
            SCOPED_TRACE(skipShading ? "chip skips shading" : "shading");
            Kt6581Options options;
            options.skipShading = skipShading;
            // Page value 220 reflects about half of the light (its response
            // is near 0.5), enough for the sensor's non-uniformity to show.
            placeUniformPage(&options, 220);
            attach(options);
            ASSERT_TRUE(calibrate(0, c.dpi, c.dpi));
            ASSERT_TRUE(answer_ && lastCalibrationResult().converged()) << printed_;
            const std::array<double, 3> spread = scanSpread(uint32_t(c.dpi), c.pps);
            for (int k = 0; k < 3; ++k) {
                if (skipShading)
                    EXPECT_GT(spread[size_t(k)], 15.0) << "colour " << k;
                else
                    EXPECT_LE(spread[size_t(k)], 4.0) << "colour " << k;
            }
            closeScanner();
        }
    }

    VirtualClock clock_;
    ScopedEngineClock scoped_{clock_};
    std::shared_ptr<ktsim::Kt6581Device> dev_;
    std::unique_ptr<usbsim::ScopedSimDevice> attached_;
    TempFolder folder_;
    bool answer_ = false;
    std::string printed_;
};

class CalibrationClassOnSimulator : public CalibrationOnSimulator,
                                    public ::testing::WithParamInterface<ClassCase> {};

}  // namespace

TEST_P(CalibrationClassOnSimulator, ConvergesInsideTheModelsWindows) {
    const ClassCase c = GetParam();
    for (uint64_t type : {uint64_t(0), uint64_t(1)}) {
        SCOPED_TRACE(type == 0 ? "colour" : "gray");
        attach(Kt6581Options{});
        ASSERT_TRUE(calibrate(type, c.dpi, c.dpi));
        ASSERT_TRUE(answer_);
        const CalibrationResult& res = lastCalibrationResult();
        EXPECT_EQ((std::array<bool, 3>{true, true, true}), res.offsetDone) << printed_;
        EXPECT_EQ((std::array<bool, 3>{true, true, true}), res.exposureDone) << printed_;
        EXPECT_TRUE(res.shadingUploaded);
        std::string why;
        EXPECT_TRUE(insideModelWindows(calibrationGeometry(c.dpi), &why)) << why << printed_;
        EXPECT_TRUE(dev_->allWritesInBounds());
        EXPECT_EQ(dev_->protocolViolations(), 0u);
        closeScanner();
    }
}

// The uploaded dark words are the model's dark output of each pixel's AFE
// channel, and the gain words turn the model's white signal into 61440.
TEST_P(CalibrationClassOnSimulator, UploadedShadingWordsMatchTheModel) {
    const ClassCase c = GetParam();
    attach(Kt6581Options{});
    ASSERT_TRUE(calibrate(0, c.dpi, c.dpi));
    ASSERT_TRUE(answer_ && lastCalibrationResult().converged()) << printed_;

    const uint32_t s = c.pps, n = 3 * s;
    const double bin = 10368.0 / s;
    const uint32_t lastEntry = n - 1 + 6;
    const uint32_t words = (lastEntry / 126) * 256 + (lastEntry % 126) * 2 + 2;
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const std::vector<uint16_t> area = dev_->memoryWords(gChipState.shadingAreaAddress[k], words);
        ASSERT_EQ(area.size(), words);
        const int colour = kSubLineColour[k];
        uint32_t darkOff = 0, gainOff = 0, checked = 0;
        double worstDark = 0, worstGain = 0;
        for (uint32_t r = 0; r < n; ++r) {
            const uint32_t e = r + 6;
            const uint32_t w = (e / 126) * 256 + (e % 126) * 2;
            const int ch = ChipModel::laneChannel(int(r % 3), false);
            const double g = ChipModel::afeGain(gSession.afeGain[size_t(ch)]);
            const double dark = g * (chip().pedestal(ch) +
                                     kOffsetStep * ChipModel::offsetValue(gSession.afeOffset[size_t(ch)]));
            // Fixed-pattern (sigma 60) and temporal noise over 10 lines.
            const double darkErr = std::fabs(area[w] - dark);
            worstDark = std::max(worstDark, darkErr);
            darkOff += darkErr > 6 * 62 * g;

            const uint32_t i = ChipModel::rawToImage(r, n);
            const float sens = chip().pixelSensitivity(i, s);
            if (sens < 0.05f) continue;  // dead: no white to divide by
            const double white = g * kLampPerMs[colour] * chipExposureMs(gSession.exposureMs[size_t(colour)]) *
                                 bin * kStripReflectance * sens;
            const double gain = std::min(65535.0, gChipState.shadingUnity * 61440.0 / white);
            const double gainErr = std::fabs(area[w + 1] - gain) / gain;
            worstGain = std::max(worstGain, gainErr);
            gainOff += gainErr > 0.02;
            ++checked;
        }
        EXPECT_EQ(darkOff, 0u) << "worst dark error " << worstDark;
        EXPECT_EQ(gainOff, 0u) << "worst relative gain error " << worstGain;
        EXPECT_GT(checked, n - 10);
    }
}

// After calibration a uniform page scans flat, dust on the strip included;
// without shading the same page shows the sensor's non-uniformity.
TEST_P(CalibrationClassOnSimulator, UniformPageScansFlat) {
    expectUniformPageScansFlat(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Classes, CalibrationClassOnSimulator,
                         ::testing::Values(ClassCase{300, 1296}, ClassCase{600, 2592},
                                           ClassCase{1200, 5184}, ClassCase{2400, 10368}),
                         [](const ::testing::TestParamInfo<ClassCase>& info) {
                             return std::to_string(info.param.dpi) + "dpi";
                         });

// A 200 dpi scan runs on the shading words of its 300 dpi calibration (the
// sensor reads the same pixels; the chip scales them to 200 dpi): those
// words fit its pixels, and a uniform page scans as flat as at 300 dpi.
TEST_F(CalibrationOnSimulator, A200DpiScanIsShadedByIts300DpiCalibration) {
    expectUniformPageScansFlat(ClassCase{200, 864});
}

// A chip whose lanes 0 and 2 swap their AFE channels: the calibration's
// lane mapping no longer fits, and the model windows show it.
TEST_F(CalibrationOnSimulator, SwappedLaneChannelsLeaveTheModelsWindows) {
    Kt6581Options options;
    options.swapLaneChannels = true;
    attach(options);
    ASSERT_TRUE(calibrate(0, 600, 600));
    std::string why;
    EXPECT_FALSE(lastCalibrationResult().converged() &&
                 insideModelWindows(calibrationGeometry(600), &why))
        << printed_;
}

TEST_F(CalibrationOnSimulator, DeadLampLeavesTheExposureFlagsClear) {
    Kt6581Options options;
    options.deadLamp = true;
    attach(options);
    ASSERT_TRUE(calibrate(0, 600, 600));
    EXPECT_TRUE(answer_);  // non-convergence is no failure
    const CalibrationResult& res = lastCalibrationResult();
    EXPECT_EQ((std::array<bool, 3>{true, true, true}), res.offsetDone);
    EXPECT_EQ((std::array<bool, 3>{false, false, false}), res.exposureDone);
    EXPECT_EQ(res.exposurePasses, 15u);
    // The times climb towards the limit.
    for (int c = 0; c < 3; ++c) EXPECT_GT(gSession.exposureMs[size_t(c)], 0.7f);
    EXPECT_NE(printed_.find("Exp.R(0)="), std::string::npos);
    EXPECT_NE(printed_.find("Exp.G(0)="), std::string::npos);
    EXPECT_NE(printed_.find("Exp.B(0)="), std::string::npos);
}

TEST_F(CalibrationOnSimulator, UnreachableOffsetLeavesTheOffsetFlagsClear) {
    Kt6581Options options;
    options.unreachableOffset = true;
    attach(options);
    ASSERT_TRUE(calibrate(0, 600, 600));
    EXPECT_TRUE(answer_);
    const CalibrationResult& res = lastCalibrationResult();
    EXPECT_EQ((std::array<bool, 3>{false, false, false}), res.offsetDone);
    EXPECT_EQ(res.offsetPasses, 15u);
    // The search ran up to its top position, code 510.
    EXPECT_EQ(printed_.rfind("calibration offset done.(0, 0, 0)(510, 510, 510)\n", 0), 0u) << printed_;
}
