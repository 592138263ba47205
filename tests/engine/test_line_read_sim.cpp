// Round trip through the engine: a page image on the simulated KT6581's
// glass, a scan programmed and started by the engine, the raw lines read in
// blocks and reordered, against the page's own pixels sampled at the scan's
// pixel positions, in sensor order.
#include "chip_init.h"
#include "driver.h"
#include "engine_clock.h"
#include "kt6581_sim.h"
#include "line_read.h"
#include "protocol.h"
#include "scan_program.h"
#include "session.h"
#include "usb_sim_bus.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr double kPageInches = 4.0;    // the page lies at the glass's top-left, 4 x 4 inches
constexpr double kGlassTopInches = ktsim::geometry::kGlassTop;  // from home (rule G1)

struct RoundTrip {
    uint16_t dpi;
    bool colour;
    uint8_t bits;
};

class ScanRoundTrip : public ::testing::TestWithParam<RoundTrip> {
protected:
    void SetUp() override
    {
        std::memset(&gRegisterShadow, 0, sizeof gRegisterShadow);
        gChipState = ChipState{};
        page_ = cv::imread(pagePath_, cv::IMREAD_COLOR);
        ASSERT_FALSE(page_.empty()) << pagePath_;
        ktsim::Kt6581Options o;
        o.sensor = ktsim::SensorModel::Ideal;
        o.pagePath = pagePath_;
        o.pageWidthInches = kPageInches;
        o.pageHeightInches = kPageInches;
        dev_ = ktsim::makeKt6581(clock_, o);
        attached_ = std::make_unique<usbsim::ScopedSimDevice>(dev_);
    }
    void TearDown() override
    {
        closeScanner();
        attached_.reset();
        std::memset(&gRegisterShadow, 0, sizeof gRegisterShadow);
        gChipState = ChipState{};
        gBaseDpi = 1200;
        gMotorStepType = 2;
    }

    // The page's value of colour c (0 red, 1 green, 2 blue) under a glass
    // point, or -1 off the page.
    int pageValue(double x, double y, int c) const
    {
        const double py = y - kGlassTopInches;
        if (x < 0 || py < 0 || x >= kPageInches || py >= kPageInches)
            return -1;
        const int col = int(std::floor(x / kPageInches * page_.cols));
        const int row = int(std::floor(py / kPageInches * page_.rows));
        return page_.ptr<uint8_t>(row)[col * 3 + (2 - c)];
    }

    const std::string pagePath_ = std::string(KT_PAGES_DIR) + "/astronaut.png";
    cv::Mat page_;
    VirtualClock clock_;
    ScopedEngineClock useClock_{clock_};
    std::shared_ptr<ktsim::Kt6581Device> dev_;
    std::unique_ptr<usbsim::ScopedSimDevice> attached_;
};

TEST_P(ScanRoundTrip, ReorderedLinesAreThePagePixels)
{
    const RoundTrip p = GetParam();
    const bool at300 = p.dpi == 300;
    const int32_t pixelsPerSegment = at300 ? 1296 : 2592;
    const uint32_t subLines = p.colour ? 3 : 1;
    const uint32_t bytesPerSample = p.bits / 8;
    const uint32_t rawLineBytes = 3 * pixelsPerSegment * subLines * bytesPerSample;
    constexpr uint32_t kLines = 60;

    // The scan start: base resolution, step type, open, initialise.
    gBaseDpi = at300 ? 1200 : 2400;
    gMotorStepType = at300 ? 4 : 8;
    ASSERT_TRUE(openScanner(kScannerVendorID, kScannerProductID));
    ASSERT_TRUE(initScannerForDpiXY(p.dpi, p.dpi));

    // The record of the scan set-up, with the first line 1.5 inches down.
    ScanParameterRecord r;
    r.yStart = uint32_t(1.5 * gBaseDpi);
    r.pixelsPerSegment = pixelsPerSegment;
    r.lineCount = kLines;
    r.xDpi = r.yDpi = p.dpi;
    r.colourMode = p.colour ? 0 : 1;
    r.monoChannel = 1;
    r.bitsPerSample = p.bits;
    r.lineTimeMs = at300 ? (p.colour ? 0.387f : 1.161f) : (p.colour ? 0.717f : 2.151f);
    r.exposureMs[0] = at300 ? 0.35f : 0.67f;
    r.exposureMs[1] = at300 ? 0.33f : 0.67f;
    r.exposureMs[2] = at300 ? 0.16f : 0.35f;
    r.pixelDivisor = 4;
    ASSERT_TRUE(setupScan(&r));
    ASSERT_EQ(gRawLineBytes, rawLineBytes);
    ASSERT_TRUE(startScan());

    // Read the page in blocks of whole lines, as the worker does.
    const uint32_t linesPerBlock = 1048576 / rawLineBytes;
    std::vector<uint8_t> page(size_t(kLines) * rawLineBytes);
    for (uint32_t done = 0; done < kLines;) {
        const uint32_t n = std::min(linesPerBlock, kLines - done);
        ASSERT_EQ(readLines(page.data() + size_t(done) * rawLineBytes,
                            page.size() - size_t(done) * rawLineBytes, int32_t(n), rawLineBytes),
                  kLinesOk);
        done += n;
    }
    // One line past the page is refused by the chip.
    std::vector<uint8_t> extra(rawLineBytes);
    EXPECT_EQ(readLines(extra.data(), extra.size(), 1, rawLineBytes), kLinesFailed);
    ASSERT_TRUE(endScan());

    const uint32_t n = 3 * uint32_t(pixelsPerSegment);
    uint64_t checked = 0;
    for (uint32_t line = 0; line < kLines; ++line) {
        uint8_t* raw = page.data() + size_t(line) * rawLineBytes;
        ASSERT_TRUE(p.colour ? reorderColourLine(raw, rawLineBytes, 3, p.bits == 8)
                             : reorderGrayLine(raw, rawLineBytes, 1, p.bits == 8));
        const double y = dev_->chip().lineGlassY(line);
        for (uint32_t i = 0; i < n; ++i) {
            const double x = ktsim::geometry::pixelGlassX(i, uint32_t(pixelsPerSegment));
            int want[3];
            for (int c = 0; c < 3; ++c)
                want[c] = pageValue(x, y, c);
            if (want[0] < 0)
                continue;
            const uint32_t samples = p.colour ? 3 : 1;
            for (uint32_t c = 0; c < samples; ++c) {
                const uint8_t* at = raw + (size_t(i) * samples + c) * bytesPerSample;
                const uint32_t got = bytesPerSample == 1 ? at[0] : uint32_t(at[0] | at[1] << 8);
                const int value =
                    p.colour ? want[c] : (3 * want[0] + 5 * want[1] + 2 * want[2]) / 10;
                const uint32_t expected = bytesPerSample == 1 ? uint32_t(value) : uint32_t(value) * 257;
                ASSERT_EQ(got, expected) << "line " << line << " pixel " << i << " sample " << c;
            }
            ++checked;
        }
    }
    // The page covers about a third of the sensor line on every line.
    EXPECT_GT(checked, uint64_t(kLines) * n / 4);
    EXPECT_EQ(dev_->protocolViolations(), 0u) << testing::PrintToString(dev_->violationNotes());
}

INSTANTIATE_TEST_SUITE_P(Bands, ScanRoundTrip,
                         ::testing::Values(RoundTrip{300, true, 8}, RoundTrip{300, false, 8},
                                           RoundTrip{600, true, 8}, RoundTrip{600, false, 8},
                                           RoundTrip{600, true, 16}, RoundTrip{300, false, 16}),
                         [](const ::testing::TestParamInfo<RoundTrip>& info) {
                             return std::to_string(info.param.dpi) +
                                    (info.param.colour ? "Colour" : "Gray") +
                                    std::to_string(info.param.bits);
                         });

} // namespace
