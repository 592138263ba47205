// The simulated KT6581's scan, driven as bytes on the wire: start, data
// ready, line geometry from the registers, the raw line layout, the page on
// the glass, carriage motion, stop and the read limits, and the scan knobs.
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgcodecs.hpp>

#include "engine_clock.h"
#include "sim_scan.h"
#include "temp_folder.h"

using namespace simwire;
using ktsim::Kt6581Device;
using ktsim::Kt6581Options;
using ktsim::SensorModel;

namespace {

class SimScan : public ::testing::Test {
protected:
    VirtualClock clock;
    TempFolder temp;

    // A page whose pixels tell where they are: red = column & 255, green =
    // column >> 8, blue = row & 255, at 600 pixels per inch.
    std::string positionPage(int cols, int rows)
    {
        cv::Mat m(rows, cols, CV_8UC3);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x)
                m.at<cv::Vec3b>(y, x) = cv::Vec3b(uint8_t(y & 255), uint8_t(x >> 8), uint8_t(x & 255));
        std::string path = temp.file("position.png");
        cv::imwrite(path, m);
        return path;
    }

    // The ideal sensor with a page on the glass.
    static Kt6581Options idealWithPage(const std::string& path, double width, double height)
    {
        Kt6581Options o = ideal();
        o.pagePath = path;
        o.pageWidthInches = width;
        o.pageHeightInches = height;
        return o;
    }
};

TEST_F(SimScan, GeometryDerivedFromRegisters)
{
    struct Band {
        uint32_t xDpi, base, divisor;
    } bands[] = {{200, 1200, 4}, {300, 1200, 4}, {600, 2400, 4}, {1200, 2400, 2}, {2400, 2400, 1}};
    for (const Band& b : bands)
        for (bool colour : {true, false})
            for (bool sixteen : {false, true}) {
                Kt6581Device dev(clock);
                WireScan w;
                w.xDpi = b.xDpi;
                w.baseDpi = b.base;
                w.divisor = b.divisor;
                w.colour = colour;
                w.sixteen = sixteen;
                w.lines = 7;
                program(dev, w);
                ktsim::ScanGeometry g = dev.scanGeometry();
                SCOPED_TRACE(testing::Message() << b.xDpi << (colour ? " colour " : " gray ") << (sixteen ? 16 : 8));
                ASSERT_TRUE(g.valid) << g.problem;
                uint32_t s = segmentPixels(b.xDpi);
                uint32_t sub = colour ? 3 : 1, bits = sixteen ? 16 : 8;
                EXPECT_EQ(g.pixelsPerSegment, s);
                EXPECT_EQ(g.subLines, sub);
                EXPECT_EQ(g.lines, 7u);
                EXPECT_EQ(g.rawLineBytes, 3 * ((s * sub * bits) / 8));
                EXPECT_NEAR(g.xDpi, b.xDpi, 1e-9);
            }
}

TEST_F(SimScan, InconsistentGeometryRefusesTheScan)
{
    Kt6581Device dev(clock);
    WireScan w;
    program(dev, w);
    ASSERT_TRUE(writeReg(dev, 0x0C, 0));  // one sub-line with a colour format
    EXPECT_FALSE(dev.scanGeometry().valid);
    start(dev);
    EXPECT_FALSE(dev.chip().scanActive());
    EXPECT_EQ(dev.chip().counters().refusedScans, 1u);
    EXPECT_EQ(reg(dev, 0x102, 4), 0u);
}

TEST_F(SimScan, DataReadyAndTheReadLimits)
{
    Kt6581Device dev(clock, ideal());
    WireScan w;
    w.lines = 3;
    program(dev, w);
    start(dev);
    uint32_t s101 = reg(dev, 0x101);
    EXPECT_EQ(s101 & 0x10, 0u) << "no line yet";
    EXPECT_EQ(s101 & 0x40, 0x40u) << "scan running, nothing buffered";
    int polls = 0;
    while ((reg(dev, 0x101) & 0x10) == 0 && polls < 1000)
        ++polls;
    ASSERT_LT(polls, 1000) << "data becomes ready in bounded simulated time";
    uint32_t lb = dev.lastScanGeometry().rawLineBytes;
    uint32_t count = reg(dev, 0x102, 4);
    EXPECT_GE(count, lb);
    EXPECT_EQ(count % lb, 0u);

    std::vector<uint8_t> buf;
    // One byte past the scan's data is refused at the header.
    ASSERT_EQ(out(dev, 0x82, 0, header(0x10000000, 3 * lb + 1)), TransferStatus::Ok);
    EXPECT_EQ(ack(dev), 0x00);
    ASSERT_TRUE(readImage(dev, buf, 2 * lb));
    ASSERT_TRUE(readImage(dev, buf, lb));
    EXPECT_FALSE(readImage(dev, buf, 1)) << "every programmed line has been read";
}

TEST_F(SimScan, StopDropsUnreadData)
{
    Kt6581Device dev(clock, ideal());
    WireScan w;
    w.lines = 50;
    program(dev, w);
    start(dev);
    clock.advanceUs(20'000);  // about 9 lines
    EXPECT_GT(reg(dev, 0x102, 4), 0u);
    ASSERT_TRUE(writeReg(dev, 0x01, 0x00));
    EXPECT_FALSE(dev.chip().scanActive());
    EXPECT_EQ(reg(dev, 0x102, 4), 0u);
    EXPECT_EQ(reg(dev, 0x101) & 0x10, 0u);
    EXPECT_GT(dev.chip().counters().droppedBytes, 0u);
    std::vector<uint8_t> buf;
    EXPECT_FALSE(readImage(dev, buf, dev.lastScanGeometry().rawLineBytes));
}

// The raw layout is the exact inverse of the host's reorder: after it, the
// sub-lines are blue, red, green and each pixel shows the page column under
// it, in sensor order (segment 1, segment 2, segment 0).
TEST_F(SimScan, RawLayoutInvertsTheReorder)
{
    std::string page = positionPage(7200, 64);  // 12 x 0.1067 inches at 600 ppi
    for (bool sixteen : {false, true}) {
        Kt6581Device dev(clock, idealWithPage(page, 12.0, 64 / 600.0));
        ASSERT_TRUE(dev.chip().pageLoaded());
        WireScan w;
        w.sixteen = sixteen;
        w.lines = 2;
        program(dev, w);
        // Put the carriage on the page: 0.65 inch, 390 full steps (the
        // no-motor scan then reads where the carriage stands).
        moveForward(dev, 390);
        ASSERT_DOUBLE_EQ(dev.carriageSteps(), 390.0);
        start(dev);
        ktsim::ScanGeometry g = dev.lastScanGeometry();
        std::vector<uint8_t> line;
        ASSERT_TRUE(readImage(dev, line, g.rawLineBytes));
        uint32_t n = g.samplesPerSubLine, s = g.pixelsPerSegment;
        double y = dev.chip().lineGlassY(0);
        EXPECT_NEAR(y, 0.65, 1e-9);
        // The glass begins 6133 sixteenths of a step from home.
        int row = int(std::floor((y - 6133.0 / 9600) * 600));
        auto blue = reorder(subLine(line, 0, n, sixteen));
        auto red = reorder(subLine(line, 1, n, sixteen));
        auto green = reorder(subLine(line, 2, n, sixteen));
        int checked = 0;
        for (uint32_t i = 0; i < n; ++i) {
            int physical = i >= s ? int(i - s) : int(i + 2 * s - 2);
            // The glass starts 0.85 inch into the sensor, and at 600 dpi
            // the pixels come one late: physical pixel 511 (the engine's
            // dummyPixels) is the glass's first column.
            int col = physical - 511;
            if (col < 0 || col >= 7200)
                continue;
            uint32_t scale = sixteen ? 257 : 1;
            ASSERT_EQ(red[i], uint32_t(col & 255) * scale) << "pixel " << i;
            ASSERT_EQ(green[i], uint32_t(col >> 8) * scale) << "pixel " << i;
            ASSERT_EQ(blue[i], uint32_t(row & 255) * scale) << "pixel " << i;
            ++checked;
        }
        EXPECT_GT(checked, 7000);
    }
}

TEST_F(SimScan, GrayLineOfAGrayPage)
{
    cv::Mat m(60, 600, CV_8UC1);
    for (int x = 0; x < 600; ++x)
        m.col(x).setTo(x % 256);
    std::string path = temp.file("gray.png");
    cv::imwrite(path, m);
    Kt6581Device dev(clock, idealWithPage(path, 1.0, 1.0));
    WireScan w;
    w.colour = false;
    w.xDpi = 300;
    w.baseDpi = 1200;
    w.lines = 1;
    program(dev, w);
    // Carriage to 0.8 inch: on the page.
    moveForward(dev, 480);
    start(dev);
    ktsim::ScanGeometry g = dev.lastScanGeometry();
    ASSERT_EQ(g.subLines, 1u);
    std::vector<uint8_t> line;
    ASSERT_TRUE(readImage(dev, line, g.rawLineBytes));
    auto v = reorder(subLine(line, 0, g.samplesPerSubLine, false));
    uint32_t s = g.pixelsPerSegment;
    // Page pixel 2 per scan pixel (600 ppi page, 300 dpi scan); the lid beyond
    // 1 inch. Physical pixel j shows the centre of the glass from (j - 1) /
    // 300 - 0.85 inch: at 300 dpi the pixels come one late.
    for (uint32_t i = s; i < 2 * s; ++i) {
        double x = (double(i - s) - 0.5) / 300 - 0.85;
        int col = int(std::floor(x * 600));
        uint32_t want = (x >= 0 && x < 1.0) ? uint32_t(col % 256) : (x >= 1.0 ? 230u : 13u);
        ASSERT_EQ(v[i], want) << i;
    }
}

// Across the glass every resolution begins where the engine's window does:
// the physical pixel after the engine's dummyPixels (170, 256, 511, 1021 and
// 2040 at 200, 300, 600, 1200 and 2400 dpi) is the first that sees the page,
// a white page at the glass's left edge, the one before it sees the dark
// frame beside the glass.
TEST_F(SimScan, EveryResolutionBeginsAtTheEnginesFirstWindowPixel)
{
    cv::Mat white(60, 600, CV_8UC3, cv::Scalar::all(255));
    const std::string path = temp.file("white.png");
    cv::imwrite(path, white);
    struct Band {
        uint32_t xDpi, base, divisor, dummyPixels;
    } bands[] = {{200, 1200, 4, 170}, {300, 1200, 4, 256}, {600, 2400, 4, 511}, {1200, 2400, 2, 1021},
                 {2400, 2400, 1, 2040}};
    for (const Band& b : bands) {
        SCOPED_TRACE(std::to_string(b.xDpi) + " dpi");
        Kt6581Device dev(clock, idealWithPage(path, 1.0, 0.1));
        WireScan w;
        w.xDpi = b.xDpi;
        w.baseDpi = b.base;
        w.divisor = b.divisor;
        w.colour = false;
        w.lines = 1;
        program(dev, w);
        moveForward(dev, 420);  // 0.7 inch: on the page
        start(dev);
        std::vector<uint8_t> line;
        ASSERT_TRUE(readImage(dev, line, dev.lastScanGeometry().rawLineBytes));
        const uint32_t s = dev.lastScanGeometry().pixelsPerSegment;
        const std::vector<uint32_t> v = reorder(subLine(line, 0, 3 * s, false));
        // Physical pixel j is image-order pixel j + s in the first two
        // segments.
        EXPECT_EQ(v[b.dummyPixels + s], 255u) << "the first window pixel sees the page";
        EXPECT_EQ(v[b.dummyPixels - 1 + s], 13u) << "the pixel before it sees the frame";
    }
}

// The travel before the first line, then the lines, each seen at the middle
// of its travel: a line period of a whole number of microsteps (within a
// quarter) ties the motor to it, exactly that many a line; any other period
// leaves the motor at its own count.
TEST_F(SimScan, MotorScanAdvancesTheCarriageLineByLine)
{
    struct Case {
        const char* what;
        uint32_t lineTicks;
        double perLine;  // full steps
    } cases[] = {
        // 8604 ticks: 8.004 microsteps of 1075 ticks, tied to 8 (one full
        // step at type 8), as the engine's 600 dpi scan.
        {"tied", 2868, 1.0},
        // 4644 ticks: 4.32 microsteps, free, as the white calibration scan
        // at 300 dpi.
        {"free", 1548, 3.0 * 1548 / (1075.0 * 8)},
        // 3.73 microsteps: more than a quarter from 4, free; 3.77 is within
        // a quarter, tied.
        {"just free", 1337, 3.0 * 1337 / (1075.0 * 8)},
        {"just tied", 1350, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Kt6581Device dev(clock, ideal());
        WireScan w;
        w.motor = true;
        w.lines = 40;
        w.lineTicks = c.lineTicks;
        program(dev, w);
        ASSERT_TRUE(writeReg24(dev, 0x3D, 8 * 100));  // 100 full steps of travel
        start(dev);
        EXPECT_EQ(reg(dev, 0x101) & 1, 1u) << "the motor runs with the scan";
        ktsim::ScanGeometry g = dev.lastScanGeometry();
        std::vector<uint8_t> buf;
        ASSERT_TRUE(readImage(dev, buf, 40 * g.rawLineBytes));
        // Travel: the 28-entry ramp (3.5 full steps at type 8) and 100 steps.
        for (uint32_t k = 0; k < 40; ++k)
            EXPECT_NEAR(dev.chip().lineGlassY(k) * 600, 103.5 + (k + 0.5) * c.perLine, 1e-9) << k;
        EXPECT_NEAR(dev.carriageSteps(), 103.5 + 40 * c.perLine, 1.0 / 32);
        clock.advanceUs(2000);
        EXPECT_EQ(reg(dev, 0x101) & 1, 0u) << "all lines scanned: the motor stopped";
        ASSERT_TRUE(writeReg(dev, 0x01, 0));
    }
}

TEST_F(SimScan, FullBufferPausesTheScan)
{
    Kt6581Device dev(clock, ideal());
    WireScan w;
    w.lines = 20;
    program(dev, w);
    // A buffer of 24 units (48 KiB) holds two 23328-byte lines.
    ASSERT_TRUE(writeReg16(dev, 0xE6, 232 + 23));
    start(dev);
    clock.advanceUs(200'000);
    uint32_t lb = dev.lastScanGeometry().rawLineBytes;
    EXPECT_EQ(reg(dev, 0x102, 4), 2 * lb);
    std::vector<uint8_t> buf;
    ASSERT_TRUE(readImage(dev, buf, 20 * lb)) << "the read drains as the scan goes on";
}

TEST_F(SimScan, KnobsDataNeverReadyAndDeviceGoneMidScan)
{
    {
        Kt6581Options o;
        o.dataNeverReady = true;
        Kt6581Device dev(clock, o);
        WireScan w;
        program(dev, w);
        start(dev);
        clock.advanceUs(1'000'000);
        EXPECT_EQ(reg(dev, 0x101) & 0x10, 0u);
        EXPECT_EQ(reg(dev, 0x102, 4), 0u);
        std::vector<uint8_t> buf;
        uint64_t t0 = clock.nowUs();
        EXPECT_FALSE(readImage(dev, buf, dev.lastScanGeometry().rawLineBytes));
        EXPECT_LE(clock.nowUs() - t0, 11'000'000u) << "a bulk read gives up in bounded time";
    }
    {
        Kt6581Options o;
        o.goneAfterScanLines = 5;
        Kt6581Device dev(clock, o);
        WireScan w;
        w.lines = 20;
        program(dev, w);
        start(dev);
        uint32_t lb = dev.lastScanGeometry().rawLineBytes;
        std::vector<uint8_t> buf(20 * lb);
        ASSERT_TRUE(command(dev, 0x82, 0, header(0x10000000, 20 * lb)));
        uint32_t n = 0;
        EXPECT_EQ(dev.bulkIn(kBulkIn, buf.data(), 20 * lb, n), TransferStatus::NoDevice);
        EXPECT_EQ(in(dev, 0x8E, 0x0122, 2).status, TransferStatus::NoDevice);
        EXPECT_TRUE(dev.gone());
    }
    {
        Kt6581Options o;
        o.bulkReadFailRate = 0.5;
        o.sensor = SensorModel::Ideal;
        Kt6581Device dev(clock, o);
        WireScan w;
        w.lines = 40;
        program(dev, w);
        start(dev);
        uint32_t lb = dev.lastScanGeometry().rawLineBytes;
        int failed = 0;
        std::vector<uint8_t> buf;
        for (int i = 0; i < 20; ++i)
            failed += readImage(dev, buf, lb) ? 0 : 1;
        EXPECT_GT(failed, 2);
        EXPECT_LT(failed, 18);
    }
}

} // namespace
