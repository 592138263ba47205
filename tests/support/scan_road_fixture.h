// A whole scan session against the simulated KT6581 on the simulated bus,
// for the tests of the streaming road, scan to file and the self-test: a
// virtual clock, a device with a page on its glass, a fresh working folder,
// and the engine's module-wide state put back before and after each test.
//
// It also models what the delivered pixels of a calibrated scan should be:
// the page point each pixel must show (from the window the test asked for,
// page_geometry.h), what the sensor sees there, shading to the calibration
// target, the uploaded gamma curve and, for 8-bit colour with colour
// matching, the engine's colour correction.
#pragma once

#include <gtest/gtest.h>

#include "chip_init.h"
#include "colour_correction.h"
#include "driver.h"
#include "engine_clock.h"
#include "kt6581.h"
#include "kt6581_sim.h"
#include "line_reader.h"
#include "page_geometry.h"
#include "protocol.h"
#include "scan_program.h"
#include "session.h"
#include "shading_gamma.h"
#include "spool.h"
#include "temp_folder.h"
#include "usb_sim_bus.h"
#include "usb_transport.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace road {

// The page of the tests: a colour photograph, 4 x 4 inches at the glass's
// top-left corner.
inline constexpr double kPageInches = 4.0;
inline std::string pagePath() { return std::string(KT_PAGES_DIR) + "/astronaut.png"; }

inline ktsim::Kt6581Options pageOptions()
{
    ktsim::Kt6581Options o;
    o.pagePath = pagePath();
    o.pageWidthInches = kPageInches;
    o.pageHeightInches = kPageInches;
    return o;
}

// Puts the engine's module-wide state back to its start.
inline void resetEngineState()
{
    std::memset(&gRegisterShadow, 0, sizeof gRegisterShadow);
    gChipState = ChipState{};
    gBaseDpi = 1200;
    gMotorStepType = 2;
    gSession = SessionParameterBlock{};
    gColourMatchEnabled = false;
    gStartPending = false;
    gCancelRequested = false;
    gWorkerFailed = false;
    gWorkerLineSource = {};
    resetLineReader();
}

inline bool fileExists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// How a finished (or abandoned) scan must leave the engine: no worker, no
// spool, scanner closed.
inline void expectEngineIdle(const std::string& spoolPath)
{
    EXPECT_FALSE(isWorkerRunning(gWorker));
    EXPECT_FALSE(gWorker.thread.joinable()) << "the worker thread was joined";
    EXPECT_FALSE(gSpool.open);
    EXPECT_FALSE(fileExists(spoolPath)) << spoolPath;
    EXPECT_EQ(gUsbDevice.isOpen, 0) << "the scanner is closed";
    EXPECT_FALSE(gStartPending.load());
}

class RoadFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetEngineState();
        ASSERT_FALSE(folder_.path().empty());
        workFolder_ = folder_.file("KT6581");
        setWorkingFolder(workFolder_.c_str());
    }

    void TearDown() override
    {
        // Whatever a failed test left running ends here.
        cancelScan();
        stopWorker(gWorker);
        closeSpool(gSpool);
        closeScanner();
        unlockScanSession();
        attached_.reset();
        dev_.reset();
        setWorkingFolder(nullptr);
        resetEngineState();
    }

    // The test's thread stops taking part in the clock's timing: it is about
    // to block outside the clock (in a run loop, say) while other threads
    // drive the scan.
    void standAside() { driver_.reset(); }

    void attach(const ktsim::Kt6581Options& options = pageOptions())
    {
        attached_.reset();
        dev_ = ktsim::makeKt6581(clock_, options);
        attached_ = std::make_unique<usbsim::ScopedSimDevice>(dev_);
    }

    std::string spoolPath() const { return workFolder_ + "/" + kSpoolFileName; }

    // The streaming road up to the started scan. Calibration prints its
    // lines; they are kept out of the test output.
    bool startStream(uint64_t type, uint64_t dpi, uint64_t x, uint64_t y, uint64_t width,
                     uint64_t height, uint64_t gamma, uint8_t colourMatch, ScanImageInfo* info)
    {
        if (!createWorkingFolder())
            return false;
        setWindow(double(x) / double(dpi), double(y) / double(dpi), dpi);
        resetSessionDefaults();
        if (!checkHomePosition())
            return false;
        if (!setScanParameters(type, dpi, dpi, x, y, width, height, gamma, colourMatch))
            return false;
        if (!getScanImageInfo(&info->xDpi, &info->yDpi, &info->pixelsPerLine, &info->bytesPerLine,
                              &info->totalLines, &info->linesPerBlock))
            return false;
        ::testing::internal::CaptureStdout();
        const bool started = calibrateAndStartScan(nullptr);
        printed_ = ::testing::internal::GetCapturedStdout();
        return started;
    }

    // Runs f with its standard output added to printed_; answers what f
    // answers.
    template <class F>
    auto quietly(F&& f)
    {
        ::testing::internal::CaptureStdout();
        auto result = f();
        printed_ += ::testing::internal::GetCapturedStdout();
        return result;
    }

    // Reads the whole page one block per call, as the streaming road does.
    // False at the first call that answers false.
    bool readPage(const ScanImageInfo& info, std::vector<uint8_t>* page, uint8_t swap = 1)
    {
        page->assign(info.bytesPerLine * info.totalLines, 0);
        for (uint64_t done = 0; done < info.totalLines;) {
            const uint64_t n = std::min(info.linesPerBlock, info.totalLines - done);
            int64_t got = -1;
            if (!readScanLines(page->data() + done * info.bytesPerLine, n, &got, swap))
                return false;
            if (got != int64_t(n))
                return false;
            done += n;
        }
        return true;
    }

    // A short scan from start to finish: the engine is ready again.
    void expectNextScanSucceeds()
    {
        ScanImageInfo info{};
        ASSERT_TRUE(startStream(0, 300, 150, 150, 300, 120, 16, 1, &info)) << printed_;
        std::vector<uint8_t> page;
        EXPECT_TRUE(readPage(info, &page));
        EXPECT_TRUE(finishScan());
        endScanSession();
        expectEngineIdle(spoolPath());
        EXPECT_GT(meanAbsoluteDifference(page, info, 1), 0.0) << "lines arrived";
        EXPECT_LT(meanAbsoluteDifference(page, info, 1), kTolerance);
    }

    // ---- the model of a delivered page ---------------------------------

    // Mean absolute difference per sample between delivered 8-bit lines and
    // the model, over the pixels that lie on the page. swap tells the
    // delivered order of colour samples (1: blue, green, red).
    double meanAbsoluteDifference(const std::vector<uint8_t>& page, const ScanImageInfo& info,
                                  uint8_t swap, double* psnr = nullptr)
    {
        const std::vector<uint8_t> want = modelPage(info, swap);
        double sum = 0, squares = 0;
        uint64_t count = 0;
        const uint64_t spp = gSession.colourMode == 0 ? 3 : 1;
        for (uint64_t line = 0; line < info.totalLines; ++line)
            for (uint64_t p = 0; p < info.pixelsPerLine; ++p) {
                if (!onPage(line, p))
                    continue;
                for (uint64_t c = 0; c < spp; ++c) {
                    const size_t at = line * info.bytesPerLine + p * spp + c;
                    const double d = double(page[at]) - double(want[at]);
                    sum += std::abs(d);
                    squares += d * d;
                    ++count;
                }
            }
        if (count == 0)
            return -1;
        if (psnr)
            *psnr = 10.0 * std::log10(255.0 * 255.0 / std::max(squares / double(count), 1e-9));
        return sum / double(count);
    }

    // The largest mean absolute difference the tests accept between a
    // calibrated scan and the model: sensor noise, the calibration's own
    // spread, bilinear sampling and 8-bit rounding leave a level or two.
    static constexpr double kTolerance = 2.0;

    // The window of the scan: its top-left corner on the glass (inches) and
    // its resolution, as the test asked for it. startStream sets it; a test
    // of scanToFile sets it with the window it passes.
    void setWindow(double left, double top, uint64_t dpi) { window_ = {left, top, double(dpi)}; }

    // The page point (inches from the glass's top-left) that pixel p of
    // the window, and a line of the scan, must show.
    double pixelX(uint64_t p) const { return pagegeometry::pixelCentre(window_.left, p, window_.dpi); }
    double lineY(uint64_t line) const { return pagegeometry::rowCentre(window_.top, line, window_.dpi); }

    bool onPage(uint64_t line, uint64_t p) const
    {
        // Away from the page's edges by a pixel, where bilinear sampling
        // blends in the lid.
        const double margin = 2.0 / window_.dpi;
        const double x = pixelX(p), y = lineY(line);
        return x > margin && y > margin && x < kPageInches - margin && y < kPageInches - margin;
    }

    std::vector<uint8_t> modelPage(const ScanImageInfo& info, uint8_t swap)
    {
        uint16_t curve[256];
        const bool gammaOk = computeGammaCurve(int32_t(gSession.gammaTimes10), curve);
        EXPECT_TRUE(gammaOk);
        const bool colour = gSession.colourMode == 0;
        // Gray sums the three colours, weighted by lamp and exposure time.
        const double weights[3] = {33000.0 * reg24(0x8A), 30000.0 * (reg24(0x8D) - reg24(0x8A)),
                                   26000.0 * (reg24(0x90) - reg24(0x8D))};
        const double weightSum = weights[0] + weights[1] + weights[2];
        std::vector<uint8_t> out(info.bytesPerLine * info.totalLines, 0);
        for (uint64_t line = 0; line < info.totalLines; ++line) {
            const double y = lineY(line);
            uint8_t* row = out.data() + line * info.bytesPerLine;
            for (uint64_t p = 0; p < info.pixelsPerLine; ++p) {
                const double x = pixelX(p);
                float r[3];
                dev_->chip().glass().pageResponses(x, y, r);
                if (colour) {
                    for (int c = 0; c < 3; ++c)
                        row[p * 3 + (swap ? 2 - c : c)] = toDelivered(r[c], curve);
                } else {
                    row[p] = toDelivered((weights[0] * r[0] + weights[1] * r[1] + weights[2] * r[2]) /
                                             weightSum,
                                         curve);
                }
            }
            if (colour && gColourMatchEnabled && swap)
                correctColourLine(row, info.pixelsPerLine);
        }
        return out;
    }

    // Shading maps the white strip to 61440 of 65535; the chip's gamma
    // interpolates the curve; the 8-bit sample is the high byte.
    static uint8_t toDelivered(double reflectance, const uint16_t curve[256])
    {
        const double v = std::clamp(61440.0 * reflectance / kStripReflectance, 0.0, 65535.0);
        const double pos = v / 256.0;
        const int j = int(std::floor(pos));
        const double f = pos - j;
        const double lo = j == 0 ? 0.0 : curve[std::min(j - 1, 255)];
        const double hi = curve[std::min(j, 255)];
        return uint8_t(uint32_t(std::clamp(lo + (hi - lo) * f, 0.0, 65535.0)) >> 8);
    }

    uint32_t reg24(uint8_t r)
    {
        return (uint32_t(dev_->reg(r)) << 16) | (uint32_t(dev_->reg(uint8_t(r + 1))) << 8) |
               dev_->reg(uint8_t(r + 2));
    }

    static constexpr double kStripReflectance = 235.0 / 255.0;

    struct Window {
        double left = 0, top = 0, dpi = 300;
    };
    Window window_;

    VirtualClock clock_;
    ScopedEngineClock useClock_{clock_};
    // The test's thread drives the scan: it takes part in the clock's
    // timing with the worker, as a scanning application's thread would.
    std::optional<VirtualClock::Participant> driver_{std::in_place, clock_};
    TempFolder folder_;
    std::string workFolder_;
    std::shared_ptr<ktsim::Kt6581Device> dev_;
    std::unique_ptr<usbsim::ScopedSimDevice> attached_;
    std::string printed_;
};

} // namespace road
