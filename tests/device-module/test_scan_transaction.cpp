// Whole scans through the scanner object on the simulated KT6581: the file
// road and the streaming road, each progress mode with each pixel type, the
// notifications a client follows, cancels, engine faults, settings refused
// before the engine is touched, and the two pages of functional unit "3".
#include "scan_test_support.h"

#include <tiffio.h>

#include <atomic>
#include <fstream>

using namespace scantest;

// ---- The engine's page geometry -------------------------------------------------------------
//
// The test program is linked with the engine's getScanImageInfo wrapped
// (--wrap): the engine answers as always, and a test may then take lines
// off the answers from a given one on, as an engine whose later page
// differed from its first would answer.
namespace {

std::atomic<uint64_t> gGeometryAnswers{0};
std::atomic<uint64_t> gShortenFromAnswer{0};  // 0: never

}  // namespace

extern "C" bool __real__Z16getScanImageInfoPmS_S_S_S_S_(uint64_t* xDpi, uint64_t* yDpi, uint64_t* pixelsPerLine,
                                                       uint64_t* bytesPerLine, uint64_t* totalLines,
                                                       uint64_t* linesPerBlock);
extern "C" bool __wrap__Z16getScanImageInfoPmS_S_S_S_S_(uint64_t* xDpi, uint64_t* yDpi, uint64_t* pixelsPerLine,
                                                       uint64_t* bytesPerLine, uint64_t* totalLines,
                                                       uint64_t* linesPerBlock)
{
    const bool answered =
        __real__Z16getScanImageInfoPmS_S_S_S_S_(xDpi, yDpi, pixelsPerLine, bytesPerLine, totalLines, linesPerBlock);
    const uint64_t answer = ++gGeometryAnswers;
    const uint64_t from = gShortenFromAnswer.load();
    if (answered && from != 0 && answer >= from && *totalLines > 1)
        --*totalLines;
    return answered;
}

namespace {

class ScanTransaction : public ScanFixture {
protected:
    void SetUp() override
    {
        ScanFixture::SetUp();
        attach();
    }

    std::string spool() const { return workingFolder() + "/" + kSpoolFileName; }

    // The engine after a scan: no worker, no spool, scanner closed, and the
    // session lock free.
    void expectEngineReleased()
    {
        road::expectEngineIdle(spool());
        EXPECT_TRUE(lockScanSession()) << "the session lock is free";
        unlockScanSession();
    }

    // The page a scan delivered in its bands (overview data or scan data).
    cv::Mat bandsAsImage(uint32_t pixelType, uint32_t bitDepth)
    {
        const auto bands = client().bands();
        EXPECT_FALSE(bands.empty());
        if (bands.empty())
            return {};
        const int width = int(bands[0].number(kICANotificationImageWidthKey));
        const int height = int(bands[0].number(kICANotificationImageHeightKey));
        size_t rowBytes = 0;
        std::vector<uint8_t> page = assembledBands(bands, &rowBytes);
        if (bitDepth == 1)
            return unpackBits(page.data(), width, height, rowBytes);
        return cv::Mat(height, width, pixelType == 2 ? CV_8UC3 : CV_8UC1, page.data(), rowBytes).clone();
    }

    // A document decoded by libtiff (RGB, gray or one-bit pages) as pixels.
    static cv::Mat readTiff(const std::string& path)
    {
        TIFF* tiff = TIFFOpen(path.c_str(), "r");
        EXPECT_NE(tiff, nullptr) << path;
        if (tiff == nullptr)
            return {};
        uint32_t width = 0, height = 0;
        uint16_t samples = 1, bits = 8, photometric = 0;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
        std::vector<uint8_t> row(size_t(TIFFScanlineSize(tiff)));
        cv::Mat out(int(height), int(width), samples == 3 ? CV_8UC3 : CV_8UC1);
        for (uint32_t y = 0; y < height; ++y) {
            EXPECT_EQ(TIFFReadScanline(tiff, row.data(), y), 1);
            if (bits == 1) {
                const cv::Mat bits1 = unpackBits(row.data(), int(width), 1, row.size());
                bits1.copyTo(out.row(int(y)));
                if (photometric == PHOTOMETRIC_MINISWHITE)
                    out.row(int(y)) = 255 - out.row(int(y));
            } else {
                std::memcpy(out.ptr(int(y)), row.data(), size_t(width) * samples);
            }
        }
        TIFFClose(tiff);
        return out;
    }
};

// ---- The roads --------------------------------------------------------------------------

struct RoadCase {
    const char* name;
    double xDpi, yDpi;
    uint32_t descreen;
    ICAError result;
    double scannedDpi;  // what the scanner scanned at (0: nothing scanned)
};

// The file road: resolutions, the descreen step's own resolution (each axis
// by itself); the page delivered has the client's window and looks like the
// page on the glass.
TEST_F(ScanTransaction, FileRoad)
{
    const RoadCase cases[] = {
        {"300 dpi", 300, 300, 0, kICDNoErr, 300},
        {"300 dpi with descreen", 300, 300, 1, kICDNoErr, 600},
        {"600 dpi", 600, 600, 0, kICDNoErr, 600},
        {"600 dpi with descreen", 600, 600, 1, kICDNoErr, 600},
        {"200 dpi with descreen", 200, 200, 1, kICDNoErr, 600},
        {"300.5 dpi counts as 300", 300.5, 300.5, 1, kICDNoErr, 600},
        {"200 x 300 with descreen: both axes at 600", 200, 300, 1, kICDNoErr, 600},
    };
    for (const RoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        client().clear();
        attach();
        ScanSettings s;
        s.xDpi = c.xDpi;
        s.yDpi = c.yDpi;
        s.descreen = c.descreen;
        s.mode = Mode::OverviewData;
        s.widthInches = 0.4;
        s.heightInches = 0.3;
        EXPECT_EQ(scan(s), c.result) << output();
        const auto geometry = dev_->chip().lastScanGeometry();
        expectEngineReleased();
        EXPECT_FALSE(road::fileExists(workingFolder() + "/ScanImage.jpg")) << "deleted at the end";
        if (c.result != kICDNoErr) {
            EXPECT_TRUE(client().notifications().empty()) << "nothing sent";
            EXPECT_EQ(geometry.lines, 0u) << "nothing scanned";
            continue;
        }
        EXPECT_NEAR(geometry.xDpi, c.scannedDpi, 1.0);
        const auto bands = client().bands();
        ASSERT_FALSE(bands.empty());
        EXPECT_EQ(bands[0].number(kICANotificationImageWidthKey), uint32_t(std::lround(0.4 * c.xDpi)));
        EXPECT_EQ(bands[0].number(kICANotificationImageHeightKey), uint32_t(std::lround(0.3 * c.yDpi)));
        expectResemblesPage(bandsAsImage(2, 8), 2, s.left, s.top, std::lround(0.4 * c.xDpi) / 0.4,
                            std::lround(0.3 * c.yDpi) / 0.3);
    }
}

// The streaming road at 2400 dpi: the engine's blocks are the bands, their
// pixels the page's; the engine's session ends unlocked.
TEST_F(ScanTransaction, StreamingRoad)
{
    ScanSettings s;
    s.xDpi = s.yDpi = 2400;
    s.mode = Mode::OverviewData;
    s.widthInches = 0.25;
    s.heightInches = 0.05;
    ASSERT_EQ(scan(s), kICDNoErr) << output();
    const auto geometry = dev_->chip().lastScanGeometry();
    EXPECT_NEAR(geometry.xDpi, 2400, 1.0);
    const auto bands = client().bands();
    ASSERT_FALSE(bands.empty());
    const uint32_t width = bands[0].number(kICANotificationImageWidthKey);
    const uint32_t height = bands[0].number(kICANotificationImageHeightKey);
    EXPECT_EQ(width, 600u);
    EXPECT_EQ(height, geometry.lines);
    for (size_t i = 0; i < bands.size(); ++i) {
        EXPECT_EQ(bands[i].number(kICANotificationImageStartRowKey), 11 * i);
        EXPECT_EQ(bands[i].number(kICANotificationImageNumberOfRowsKey),
                  i + 1 < bands.size() ? 11u : height - 11 * (bands.size() - 1));
    }
    EXPECT_EQ(client().sequence(), joined({{"warm-up started", "warm-up done"}, bandsOf((height + 10) / 11),
                                           {"page done", "scan done"}}));
    expectResemblesPage(bandsAsImage(2, 8), 2, s.left, s.top, 2400, 2400);
    expectEngineReleased();
}

// Resolutions that differ, which the scanner scans to a file only when the
// descreen step brings both axes to 600 dpi: the page is streamed, each
// axis at its own resolution, and looks like the page on the glass.
TEST_F(ScanTransaction, UnequalResolutionsAreStreamed)
{
    const std::pair<double, double> pairs[] = {{1200, 2400}, {2400, 1200}, {200, 300}, {600, 200}, {300, 2400}};
    for (const auto& [x, y] : pairs) {
        SCOPED_TRACE(std::to_string(int(x)) + " x " + std::to_string(int(y)) + " dpi");
        client().clear();
        ScanSettings s;
        s.xDpi = x;
        s.yDpi = y;
        s.mode = Mode::OverviewData;
        // Edges that single precision holds exactly.
        s.widthInches = 0.25;
        s.heightInches = 0.25;
        ASSERT_EQ(scan(s), kICDNoErr) << output();
        EXPECT_NEAR(dev_->chip().lastScanGeometry().xDpi, x, 1.0);
        const auto bands = client().bands();
        ASSERT_FALSE(bands.empty());
        EXPECT_EQ(bands[0].number(kICANotificationImageWidthKey), uint32_t(0.25 * x));
        EXPECT_EQ(bands[0].number(kICANotificationImageHeightKey), uint32_t(0.25 * y));
        EXPECT_EQ(client().sequence().back(), "scan done");
        expectResemblesPage(bandsAsImage(2, 8), 2, s.left, s.top, x, y);
        expectEngineReleased();
    }
}

// Gray and black and white on the streaming road: the gray of a pixel is
// its luma (the weights of television's luma: red 0.299, green 0.587, blue
// 0.114), black and white its luma cut at the middle; against a colour scan
// of the same window.
TEST_F(ScanTransaction, StreamedGrayIsTheLumaOfTheColour)
{
    ScanSettings s;
    s.xDpi = s.yDpi = 2400;
    s.mode = Mode::OverviewData;
    s.widthInches = 0.25;
    s.heightInches = 0.015;
    const auto scanned = [&](uint32_t pixelType) {
        client().clear();
        s.pixelType = pixelType;
        EXPECT_EQ(scan(s), kICDNoErr) << output();
        return bandsAsImage(pixelType, 8);
    };
    // The suit, whose red and blue differ by far.
    s.left = 1.0;
    s.top = 2.0;
    cv::Mat colour = scanned(2);
    const cv::Mat gray = scanned(1);
    ASSERT_EQ(gray.size(), colour.size());
    EXPECT_LT(cv::norm(gray, luminance(colour), cv::NORM_L1) / double(gray.total()), 3.0);

    // The badge, light and dark.
    s.left = 1.1;
    s.top = 2.8;
    colour = scanned(2);
    const cv::Mat bw = scanned(0);
    ASSERT_EQ(bw.size(), colour.size());
    const cv::Mat luma = luminance(colour);
    // Away from the middle, where the two scans' noise may tip a pixel.
    const cv::Mat clear = (luma < 118) | (luma > 138);
    const cv::Mat agree = ((luma > 128) == (bw > 128)) & clear;
    EXPECT_GT(double(cv::countNonZero(agree)) / double(cv::countNonZero(clear)), 0.98);
    EXPECT_GT(cv::countNonZero(bw == 0), 0);
    EXPECT_GT(cv::countNonZero(bw == 255), 0);
    EXPECT_EQ(cv::countNonZero((bw != 0) & (bw != 255)), 0) << "only black and white";
}

// ---- Progress modes x pixel types -----------------------------------------------------------

struct ModeCase {
    const char* name;
    Mode mode;
    uint32_t pixelType, bitDepth;
    bool streaming;
};

std::string modeCaseName(const ::testing::TestParamInfo<ModeCase>& info) { return info.param.name; }

class ProgressModes : public ScanTransaction, public ::testing::WithParamInterface<ModeCase> {};

// Each mode with each pixel type: the notifications in order and their
// contents, and the page they deliver (in the bands, or in the document
// decoded by libtiff) against the page on the glass.
TEST_P(ProgressModes, DeliverThePage)
{
    const ModeCase c = GetParam();
    TempFolder documents;
    ScanSettings s;
    s.mode = c.mode;
    s.pixelType = c.pixelType;
    s.bitDepth = c.bitDepth;
    s.widthInches = 0.5;  // 150 pixels: one-bit rows end in a part byte
    s.heightInches = 0.4;
    if (c.streaming) {
        // Across the badge, light and dark.
        s.xDpi = s.yDpi = 2400;
        s.left = 1.1;
        s.top = 2.8;
        s.widthInches = 0.25;
        s.heightInches = 0.03;
    }
    s.folder = documents.path();
    s.name = "Scan";
    s.bandSize = 3000;  // several bands
    ASSERT_EQ(scan(s), kICDNoErr) << output();
    EXPECT_EQ(pauses(), std::vector<std::chrono::microseconds>{kWarmUpPause});

    const auto bands = client().bands();
    ASSERT_GT(bands.size(), 1u);
    const uint32_t width = bands[0].number(kICANotificationImageWidthKey);
    const uint32_t height = bands[0].number(kICANotificationImageHeightKey);
    EXPECT_EQ(width, c.streaming ? 600u : 150u);
    const uint32_t rowBytes = c.bitDepth == 1 ? (width + 7) / 8 : width * (c.pixelType == 2 ? 3 : 1);
    uint32_t next = 0;
    for (const Notification& b : bands) {
        EXPECT_EQ(b.number(kICANotificationICAObjectKey), 42u);
        EXPECT_EQ(b.number(kICANotificationImageWidthKey), width);
        EXPECT_EQ(b.number(kICANotificationImageHeightKey), height);
        EXPECT_EQ(b.number(kICANotificationImageBytesPerRowKey), rowBytes);
        EXPECT_EQ(b.number(kICANotificationImageStartRowKey), next);
        const uint32_t rows = b.number(kICANotificationImageNumberOfRowsKey);
        next += rows;
        const bool pixels = c.mode != Mode::WithoutData;
        EXPECT_EQ(b.number(kICANotificationImageDataSizeKey), pixels ? rows * rowBytes : 0u);
        EXPECT_EQ(b.data.size(), pixels ? size_t(rows) * rowBytes : 0u);
        EXPECT_EQ(b.has(kICANotificationImagePixelDataTypeKey), c.mode == Mode::ScanData);
        if (c.mode == Mode::ScanData) {
            EXPECT_EQ(b.number(kICANotificationImageBitsPerPixelKey),
                      c.bitDepth == 1 ? 1u : c.pixelType == 2 ? 24u : 8u);
            EXPECT_EQ(b.number(kICANotificationImageBitsPerComponentKey), c.bitDepth == 1 ? 1u : 8u);
            EXPECT_EQ(b.number(kICANotificationImageSamplesPerPixelKey), c.pixelType == 2 ? 3u : 1u);
            EXPECT_EQ(b.number(kICANotificationImagePixelDataTypeKey), c.pixelType == 2 ? 2u : 1u);
        }
    }
    EXPECT_EQ(next, height);

    EXPECT_EQ(client().sequence(),
              joined({{"warm-up started", "warm-up done"}, bandsOf(bands.size()), {"page done", "scan done"}}));
    const auto pageDone = client().ofType(kICANotificationTypeScannerPageDone);
    ASSERT_EQ(pageDone.size(), 1u);
    EXPECT_EQ(pageDone[0].number(kICANotificationICAObjectKey), 42u);

    cv::Mat delivered;
    if (c.mode == Mode::WithoutData) {
        const std::string document = documents.file("Scan.tiff");
        EXPECT_EQ(pageDone[0].text(kICANotificationScannerDocumentNameKey), document);
        EXPECT_EQ(filesIn(documents.path()), std::vector<std::string>{"Scan.tiff"});
        delivered = readTiff(document);
    } else {
        EXPECT_FALSE(pageDone[0].has(kICANotificationScannerDocumentNameKey));
        EXPECT_TRUE(filesIn(documents.path()).empty());
        delivered = bandsAsImage(c.pixelType, c.bitDepth);
    }
    ASSERT_EQ(delivered.cols, int(width));
    ASSERT_EQ(delivered.rows, int(height));
    const double dpi = c.streaming ? 2400 : 300;
    expectResemblesPage(delivered, c.pixelType, s.left, s.top, dpi, dpi);
    EXPECT_TRUE(rawCachesIn(temporaryFolder()).empty());
    EXPECT_EQ(scanner->numberOfScannedImages(), 0u) << "the document went to the client's folder";
    expectEngineReleased();
}

INSTANTIATE_TEST_SUITE_P(
    FileRoad, ProgressModes,
    ::testing::Values(ModeCase{"OverviewRGB", Mode::OverviewData, 2, 8, false},
                      ModeCase{"OverviewGray", Mode::OverviewData, 1, 8, false},
                      ModeCase{"OverviewBlackAndWhite1", Mode::OverviewData, 0, 1, false},
                      ModeCase{"ScanDataRGB", Mode::ScanData, 2, 8, false},
                      ModeCase{"ScanDataGray", Mode::ScanData, 1, 8, false},
                      ModeCase{"ScanDataBlackAndWhite8", Mode::ScanData, 0, 8, false},
                      ModeCase{"WithoutDataRGB", Mode::WithoutData, 2, 8, false},
                      ModeCase{"WithoutDataGray", Mode::WithoutData, 1, 8, false},
                      ModeCase{"WithoutDataBlackAndWhite1", Mode::WithoutData, 0, 1, false}),
    modeCaseName);

INSTANTIATE_TEST_SUITE_P(StreamingRoad, ProgressModes,
                         ::testing::Values(ModeCase{"ScanDataGray", Mode::ScanData, 1, 8, true},
                                           ModeCase{"WithoutDataBlackAndWhite1", Mode::WithoutData, 0, 1, true},
                                           ModeCase{"OverviewBlackAndWhite8", Mode::OverviewData, 0, 8, true}),
                         modeCaseName);

// ---- Cancels ------------------------------------------------------------------------------

struct CancelCase {
    const char* name;
    bool streaming;
    size_t band;            // the band whose reply is -128
    Mode mode;
    bool rawDocument;
};

// A reply of -128 stops the scan at that band: page done without a
// document, scan done, transaction cancelled (whose send status is the
// result); no document, raw file or image object is left; the engine's
// session is cancelled, finished, ended and unlocked, and the next scan
// runs.
TEST_F(ScanTransaction, CancelsAtABand)
{
    const CancelCase cases[] = {
        {"file road, first band", false, 0, Mode::WithoutData, false},
        {"file road, middle band, raw document", false, 2, Mode::WithoutData, true},
        {"streaming road, first band", true, 0, Mode::OverviewData, false},
        {"streaming road, middle band", true, 2, Mode::WithoutData, false},
    };
    for (const CancelCase& c : cases) {
        SCOPED_TRACE(c.name);
        client().clear();
        TempFolder documents;
        ScanSettings s;
        s.mode = c.mode;
        s.folder = documents.path();
        s.name = "Scan";
        if (c.rawDocument)
            s.format = CFStringGetString(kICUTTypeRaw);
        s.bandSize = 3000;
        s.widthInches = 0.3;
        s.heightInches = 0.3;
        if (c.streaming) {
            s.xDpi = s.yDpi = 2400;
            s.widthInches = 0.1;
            s.heightInches = 0.03;
        }
        client().bandReply = [&](size_t band) { return band == c.band ? kICDUserCanceledReply : 0; };
        client().notificationStatus = [](const std::string& type) {
            return type == CFStringGetString(kICANotificationTypeTransactionCanceled) ? ICAError(-9944)
                                                                                     : ICAError(kICDNoErr);
        };
        EXPECT_EQ(scan(s), -9944) << "the transaction-cancelled send's status";
        client().notificationStatus = nullptr;
        EXPECT_EQ(client().sequence(), joined({{"warm-up started", "warm-up done"}, bandsOf(c.band + 1),
                                               {"page done", "scan done", "transaction cancelled"}}));
        const auto pageDone = client().ofType(kICANotificationTypeScannerPageDone);
        ASSERT_EQ(pageDone.size(), 1u);
        EXPECT_FALSE(pageDone[0].has(kICANotificationScannerDocumentNameKey)) << "no document was written";
        EXPECT_NE(output().find("----> User Canceled Scan! "), std::string::npos);
        EXPECT_TRUE(filesIn(documents.path()).empty()) << "no document, not even a part of one";
        EXPECT_TRUE(rawCachesIn(temporaryFolder()).empty());
        EXPECT_EQ(scanner->numberOfScannedImages(), 0u);
        EXPECT_FALSE(road::fileExists(workingFolder() + "/ScanImage.jpg"));
        expectEngineReleased();
        expectNextScanSucceeds();
    }
}

// A reply of -128 to a send that failed is no cancel; sends that fail do
// not stop the scan.
TEST_F(ScanTransaction, AFailedSendIsNoCancel)
{
    ScanSettings s;
    s.mode = Mode::OverviewData;
    s.bandSize = 3000;
    client().bandStatus = [](size_t band) { return band == 0 ? kICDNoClientErr : kICDNoErr; };
    client().notificationStatus = [](const std::string&) { return kICDNoClientErr; };
    client().bandReply = [](size_t band) { return band == 0 ? kICDUserCanceledReply : 0; };
    EXPECT_EQ(scan(s), kICDNoErr) << output();
    const auto sequence = client().sequence();
    ASSERT_GT(client().bands().size(), 1u);
    EXPECT_EQ(sequence.back(), "scan done");
}

// ---- Engine faults -----------------------------------------------------------------------------

// The scanner leaves the bus in the middle of the page: the scan stops at
// the first failed read, in bounded time; the bands sent so far are followed
// by page done (without a document) and scan done; the answer is -9912;
// nothing is left behind and the next scan runs.
TEST_F(ScanTransaction, ScannerGoneMidPage)
{
    for (const bool streaming : {true, false}) {
        SCOPED_TRACE(streaming ? "streaming road" : "file road");
        client().clear();
        ktsim::Kt6581Options options = road::pageOptions();
        if (!streaming)
            options.goneAfterScanLines = 40;
        attach(options);
        TempFolder documents;
        ScanSettings s;
        s.mode = Mode::WithoutData;
        s.folder = documents.path();
        s.name = "Scan";
        if (streaming) {
            // The scanner goes while the client looks at the first band,
            // long before the worker can have read the whole page.
            s.xDpi = s.yDpi = 2400;
            s.widthInches = 0.1;
            s.heightInches = 0.1;
            client().bandReply = [&](size_t band) {
                if (band == 0)
                    dev_->addFault(ktsim::FaultRule{ktsim::FaultKind::DeviceGone, ktsim::FaultMatch::BulkIn, -1, 0, 1});
                return 0;
            };
        }
        const uint64_t start = clock_.nowUs();
        EXPECT_EQ(scan(s), kICDImageUnreadableErr) << output();
        EXPECT_LT(clock_.nowUs() - start, 60'000'000u) << "no wait for every band of a dead scanner";
        client().bandReply = nullptr;
        const auto sequence = client().sequence();
        if (streaming) {
            const size_t bands = client().bands().size();
            EXPECT_GT(bands, 0u);
            EXPECT_LT(bands, 22u) << "the page has 22 bands";
            EXPECT_EQ(sequence, joined({{"warm-up started", "warm-up done"}, bandsOf(bands), {"page done", "scan done"}}));
            const auto pageDone = client().ofType(kICANotificationTypeScannerPageDone);
            ASSERT_EQ(pageDone.size(), 1u);
            EXPECT_FALSE(pageDone[0].has(kICANotificationScannerDocumentNameKey));
        } else {
            EXPECT_TRUE(sequence.empty()) << "a failed scan to file is answered at once";
        }
        EXPECT_TRUE(filesIn(documents.path()).empty());
        EXPECT_TRUE(rawCachesIn(temporaryFolder()).empty());
        EXPECT_EQ(scanner->numberOfScannedImages(), 0u);
        for (const char* name : {"SDKImage.jpg", "Descreen.jpg", "UnsharpMask.jpg", "ScanImage.jpg"})
            EXPECT_FALSE(road::fileExists(workingFolder() + "/" + name)) << name;
        expectEngineReleased();

        dev_->chip().options().goneAfterScanLines = -1;
        dev_->clearFaults();
        dev_->setGone(false);
        expectNextScanSucceeds();
    }
}

// No scanner, or a session lock held elsewhere: -9912 before any
// notification; a lock that is not the scan's own stays held.
TEST_F(ScanTransaction, NoScannerOrABusyOne)
{
    for (const bool streaming : {false, true}) {
        SCOPED_TRACE(streaming ? "streaming road" : "file road");
        ScanSettings s;
        s.mode = Mode::OverviewData;
        if (streaming) {
            s.xDpi = s.yDpi = 2400;
            s.widthInches = 0.1;
            s.heightInches = 0.02;
        }
        client().clear();
        dev_->setGone(true);
        EXPECT_EQ(scan(s), kICDImageUnreadableErr);
        EXPECT_TRUE(client().notifications().empty());
        expectEngineReleased();
        dev_->setGone(false);

        ASSERT_TRUE(lockScanSession());
        const uint32_t opens = dev_->opens();
        EXPECT_EQ(scan(s), kICDImageUnreadableErr);
        EXPECT_TRUE(client().notifications().empty());
        EXPECT_FALSE(lockScanSession()) << "still held by its holder";
        unlockScanSession();
        EXPECT_EQ(dev_->opens(), opens) << "the scanner was not opened";
        expectNextScanSucceeds();
    }
}

// The working files of an earlier, interrupted scan are never delivered as
// a new scan: they go before the scan to file.
TEST_F(ScanTransaction, StaleWorkingFilesAreRemovedFirst)
{
    const cv::Mat white(300, 300, CV_8UC3, cv::Scalar(255, 255, 255));
    const auto plant = [&] {
        for (const char* name : {"SDKImage.jpg", "Descreen.jpg", "UnsharpMask.jpg", "ScanImage.jpg"})
            ASSERT_TRUE(cv::imwrite(workingFolder() + "/" + name, white));
    };
    ScanSettings s;
    s.mode = Mode::OverviewData;
    plant();
    dev_->setGone(true);
    EXPECT_EQ(scan(s), kICDImageUnreadableErr);
    EXPECT_TRUE(client().notifications().empty()) << "the stale image was not delivered";
    for (const char* name : {"SDKImage.jpg", "Descreen.jpg", "UnsharpMask.jpg", "ScanImage.jpg"})
        EXPECT_FALSE(road::fileExists(workingFolder() + "/" + name)) << name;

    dev_->setGone(false);
    plant();
    client().clear();
    ASSERT_EQ(scan(s), kICDNoErr) << output();
    expectResemblesPage(bandsAsImage(2, 8), 2, s.left, s.top, 300, 300);
}

// ---- Settings refused before the engine is touched ------------------------------------------

struct RefusalCase {
    const char* name;
    double xDpi, yDpi;
    uint32_t pixelType, bitDepth;
    const char* reason;  // in the log's "ERROR - " line
    double left = 1.0, top = 2.0, widthInches = 0.1, heightInches = 0.02;
};

// Requests that neither road can scan, page formats that a road cannot
// deliver, windows that start beyond the glass or hold no pixel: -50 before
// the scanner is opened, with the reason in the log, and nothing sent.
TEST_F(ScanTransaction, SettingsThatCannotBeDeliveredAreRefused)
{
    const RefusalCase cases[] = {
        {"pixel type 3", 300, 300, 3, 8, "ICAP_PIXELTYPE 3 at ICAP_BITDEPTH 8 cannot be scanned up to 1200 dpi"},
        {"pixel type 4", 300, 300, 4, 8, "ICAP_PIXELTYPE 4 at ICAP_BITDEPTH 8 cannot be"},
        {"pixel type 6", 300, 300, 6, 8, "ICAP_PIXELTYPE 6 at ICAP_BITDEPTH 8 cannot be"},
        {"gray without bits", 300, 300, 1, 0, "ICAP_PIXELTYPE 1 at ICAP_BITDEPTH 0 cannot be"},
        {"gray at 1 bit", 300, 300, 1, 1, "ICAP_PIXELTYPE 1 at ICAP_BITDEPTH 1 cannot be"},
        {"RGB at 4 bits", 300, 300, 2, 4, "ICAP_PIXELTYPE 2 at ICAP_BITDEPTH 4 cannot be"},
        {"RGB at 12 bits", 300, 300, 2, 12, "ICAP_PIXELTYPE 2 at ICAP_BITDEPTH 12 cannot be"},
        {"CMYK without bits", 300, 300, 5, 0, "ICAP_PIXELTYPE 5 at ICAP_BITDEPTH 0 cannot be"},
        {"streamed RGB at 16 bits", 2400, 2400, 2, 16, "ICAP_PIXELTYPE 2 at ICAP_BITDEPTH 16 cannot be streamed"},
        {"streamed gray at 16 bits", 2400, 2400, 1, 16, "ICAP_PIXELTYPE 1 at ICAP_BITDEPTH 16 cannot be streamed"},
        {"streamed CMYK", 2400, 2400, 5, 8, "ICAP_PIXELTYPE 5 at ICAP_BITDEPTH 8 cannot be streamed"},
        {"streamed black and white at 16 bits", 2400, 2400, 0, 16, "cannot be streamed"},
        {"unequal resolutions at 16 bits", 1200, 2400, 2, 16,
         "the scanner scans to a file only at equal resolutions, not at 1200 x 2400 dpi, and ICAP_PIXELTYPE 2 at "
         "ICAP_BITDEPTH 16 cannot be streamed"},
        {"250 dpi", 250, 250, 2, 8,
         "refused ICAP_XRESOLUTION 250 x ICAP_YRESOLUTION 250 dpi: the scanner scans to a file at 200, 300, 600, "
         "1200 or 2400 dpi, not at 250 dpi"},
        {"300 x 250 dpi", 300, 250, 2, 8, "the scanner streams at 200, 300, 600, 1200 or 2400 dpi on each axis"},
        {"1800 dpi", 1800, 1800, 2, 8, "not at 1800 x 1800 dpi"},
        {"4800 dpi", 4800, 4800, 2, 8, "not at 4800 x 4800 dpi"},
        {"below 1 dpi", 0.5, 300, 2, 8, "no resolution to scan at: ICAP_XRESOLUTION is"},
        {"an empty window", 300, 300, 2, 8, "the scan window is empty: width 0, height 6 pixels", 1.0, 2.0, 0.0},
        {"window beyond the right edge", 300, 300, 2, 8,
         "the scan window starts at 11.99, 2.00 in (offsetX 28776, offsetY 4800 at 2400 x 2400 dpi), beyond the "
         "glass (11.98 x 16.50 in)",
         11.99, 2.0},
        {"window at the right edge", 300, 300, 2, 8, "beyond the glass", 11.98, 2.0},
        {"window beyond the bottom edge", 300, 300, 2, 8, "the scan window starts at 1.00, 16.60 in", 1.0, 16.6},
        {"window within a pixel of the right edge", 300, 300, 2, 8, "holds no whole pixel of the glass", 11.979, 2.0},
        {"streamed window beyond the right edge", 2400, 2400, 2, 8, "beyond the glass", 11.99, 2.0},
        {"streamed window at the right edge", 2400, 2400, 2, 8, "beyond the glass", 11.98, 2.0},
        {"streamed window beyond the bottom edge", 2400, 2400, 2, 8, "beyond the glass", 1.0, 16.6},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        client().clear();
        ScanSettings s;
        s.xDpi = c.xDpi;
        s.yDpi = c.yDpi;
        s.pixelType = c.pixelType;
        s.bitDepth = c.bitDepth;
        s.left = c.left;
        s.top = c.top;
        s.widthInches = c.widthInches;
        s.heightInches = c.heightInches;
        const size_t logged = output().size();
        EXPECT_EQ(scan(s), kICDParamErr);
        const std::string log = output().substr(logged);
        EXPECT_NE(log.find("    ERROR - "), std::string::npos) << log;
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_TRUE(client().notifications().empty());
    }
    EXPECT_EQ(dev_->opens(), 0u) << "the scanner was never opened";
    expectNextScanSucceeds();
}

// A unit whose records give no resolution, or no native resolution for the
// window's offsets: -50 with the record in the log.
TEST_F(ScanTransaction, UnitsWithoutUsableResolutionsAreRefused)
{
    struct Case {
        const char* name;
        const char* key;
        CFDictionaryRef record;
        const char* reason;
    } cases[] = {
        {"a resolution that is not a number", "ICAP_XRESOLUTION",
         dict({{"type", str("TWON_ENUMERATION")}, {"value", array({str("300 dpi")})}, {"current", integer(0)}}),
         "no resolution to scan at: ICAP_XRESOLUTION is"},
        {"an enumeration's current beyond its list", "ICAP_YRESOLUTION",
         dict({{"type", str("TWON_ENUMERATION")}, {"value", array({integer(300)})}, {"current", integer(4)}}),
         "no resolution to scan at: ICAP_YRESOLUTION is"},
        {"a native resolution of 0", "ICAP_XNATIVERESOLUTION",
         dict({{"type", str("TWON_ONEVALUE")}, {"value", integer(0)}}),
         "no resolution for the scan window's offsets: ICAP_XNATIVERESOLUTION is"},
        {"no native resolution", "ICAP_YNATIVERESOLUTION", nullptr,
         "no resolution for the scan window's offsets: ICAP_YNATIVERESOLUTION is absent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client().clear();
        ASSERT_NO_FATAL_FAILURE(attach());
        ScanSettings s;
        ASSERT_EQ(configure(s), kICDNoErr);
        const CFDictionaryRef unit =
            CFDictionaryCast(CFDictionaryGetValue(VirtualScannerTestAccess::unitTable(*scanner), "0"));
        const CFTypeRef saved = CFDictionaryGetValue(unit, c.key);
        if (c.record)
            CFDictionarySetValue(unit, c.key, c.record);
        else
            CFDictionaryRemoveValue(unit, c.key);
        const size_t logged = output().size();
        EXPECT_EQ(quietly([&] { return scanner->startScanningWithParams(nullptr); }), kICDParamErr);
        const std::string log = output().substr(logged);
        EXPECT_NE(log.find(std::string("    ERROR - ") + c.reason), std::string::npos) << log;
        EXPECT_TRUE(client().notifications().empty());
        EXPECT_EQ(dev_->opens(), 0u) << "the scanner was never opened";
        CFDictionarySetValue(unit, c.key, saved);
    }
}

// ---- Windows and the glass ------------------------------------------------------------------

struct GlassCase {
    const char* name;
    double xDpi, yDpi;
    double left, top;            // inches
    uint32_t width, height;      // pixels, as the client asks
    bool againstThePage = true;  // enough of the page under the window to compare
};

// A window that runs past the glass's right or bottom edge ends there: the
// page is the part of the window that lies on the glass, at the asked-for
// resolution, and looks like the page on the glass there (not the glass
// drawn to the asked-for size); the scan sends no more bands than that part
// has rows. A photograph over the whole glass shows what the window covers.
TEST_F(ScanTransaction, WindowsPastTheGlassEndAtItsEdge)
{
    const cv::Size2d glassPage(12.0, 16.6);
    ktsim::Kt6581Options options = road::pageOptions();
    options.pageWidthInches = glassPage.width;
    options.pageHeightInches = glassPage.height;
    attach(options);
    const GlassCase cases[] = {
        {"file road, past the right edge", 300, 300, 10.5, 3.0, 600, 450},
        {"file road, past the bottom edge", 300, 300, 5.0, 15.0, 450, 600},
        {"file road, 70000 x 70000 pixels", 300, 300, 10.5, 15.0, 70000, 70000},
        {"streaming road, past the right edge", 300, 600, 10.5, 3.0, 600, 900},
        {"streaming road, 70000 x 70000 pixels", 300, 600, 10.5, 15.0, 70000, 70000},
        {"streaming road at 2400 dpi, 70000 x 70000 pixels", 2400, 2400, 11.93, 16.46, 70000, 70000, false},
    };
    for (const GlassCase& c : cases) {
        SCOPED_TRACE(c.name);
        client().clear();
        ScanSettings s;
        s.xDpi = c.xDpi;
        s.yDpi = c.yDpi;
        s.mode = Mode::OverviewData;
        s.left = c.left;
        s.top = c.top;
        s.widthInches = c.width / c.xDpi;
        s.heightInches = c.height / c.yDpi;
        const size_t logged = output().size();
        ASSERT_EQ(scan(s), kICDNoErr) << output();
        EXPECT_NE(output().find("runs past the edge of the glass (11.98 x 16.50 in)", logged), std::string::npos);
        // The whole pixels from the window's corner to the glass's edges
        // (a pixel either way for how the scanner cuts its lines).
        const double onGlassWidth = std::min(double(c.width), std::floor((11.98 - c.left) * c.xDpi));
        const double onGlassHeight = std::min(double(c.height), std::floor((16.5 - c.top) * c.yDpi));
        const auto bands = client().bands();
        ASSERT_FALSE(bands.empty());
        const uint32_t width = bands[0].number(kICANotificationImageWidthKey);
        const uint32_t height = bands[0].number(kICANotificationImageHeightKey);
        EXPECT_NEAR(width, onGlassWidth, 1.0);
        EXPECT_NEAR(height, onGlassHeight, 1.0);
        EXPECT_LE(bands.size(), height);
        const cv::Mat page = bandsAsImage(2, 8);
        ASSERT_EQ(page.size(), cv::Size(int(width), int(height)));
        if (c.againstThePage)
            expectGrayResemblesPage(luminance(page),
                                    alignedPageUnder(page, c.left, c.top, c.xDpi, c.yDpi, glassPage));
        expectEngineReleased();
    }
}

// ---- Functional unit "3": two pages ---------------------------------------------------------

// On the file road the second page is the finished image again; on the
// streaming road the engine's session holds one page, so the window is
// scanned anew for the second. Each page has its warm-up, bands, page done
// and, in the temporary folder, its own document and image object.
TEST_F(ScanTransaction, UnitThreeScansTwoPages)
{
    ASSERT_EQ(selectUnit(3), kICDNoErr);
    for (const bool streaming : {false, true}) {
        SCOPED_TRACE(streaming ? "streaming road" : "file road");
        client().clear();
        ScanSettings s;
        s.mode = Mode::WithoutData;
        s.widthInches = 0.3;
        s.heightInches = 0.3;
        if (streaming) {
            s.xDpi = s.yDpi = 2400;
            s.widthInches = 0.25;
            s.heightInches = 0.03;
        }
        const uint64_t imagesBefore = scanner->numberOfScannedImages();
        ASSERT_EQ(scan(s), kICDNoErr) << output();
        const auto sequence = client().sequence();
        const size_t bands = client().bands().size();
        ASSERT_EQ(bands % 2, 0u);
        const auto page = joined({{"warm-up started", "warm-up done"}, bandsOf(bands / 2), {"page done", "object added"}});
        EXPECT_EQ(sequence, joined({page, page, {"scan done"}}));
        ASSERT_EQ(scanner->numberOfScannedImages(), imagesBefore + 2);
        const auto pageDone = client().ofType(kICANotificationTypeScannerPageDone);
        ASSERT_EQ(pageDone.size(), 2u);
        const std::string first = pageDone[0].text(kICANotificationScannerDocumentNameKey);
        const std::string second = pageDone[1].text(kICANotificationScannerDocumentNameKey);
        EXPECT_NE(first, second);
        for (const std::string& document : {first, second}) {
            SCOPED_TRACE(document);
            const double dpi = streaming ? 2400 : 300;
            expectResemblesPage(readTiff(document), 2, s.left, s.top, dpi, dpi);
        }
        expectEngineReleased();
    }
    EXPECT_EQ(pauses().size(), 4u);

    // A cancelled first page is the scan's last.
    client().clear();
    client().bandReply = [](size_t) { return kICDUserCanceledReply; };
    ScanSettings s;
    s.mode = Mode::OverviewData;
    EXPECT_EQ(scan(s), kICDNoErr);
    EXPECT_EQ(client().sequence(), joined({{"warm-up started", "warm-up done", "band", "page done", "scan done",
                                            "transaction cancelled"}}));
}

// A later page must have the first page's geometry: when the engine
// answers another for the second page of unit "3" (a line fewer), the scan
// stops after the first page with -9912; no second page is delivered.
TEST_F(ScanTransaction, UnitThreeStopsWhenTheSecondPageHasAnotherGeometry)
{
    ASSERT_EQ(selectUnit(3), kICDNoErr);
    ScanSettings s;
    s.mode = Mode::OverviewData;
    s.xDpi = s.yDpi = 2400;
    s.widthInches = 0.25;
    s.heightInches = 0.03;
    gGeometryAnswers = 0;
    gShortenFromAnswer = 2;
    const ICAError result = scan(s);
    gShortenFromAnswer = 0;
    EXPECT_EQ(gGeometryAnswers.load(), 2u) << "asked once for each page";
    EXPECT_EQ(result, kICDImageUnreadableErr) << output();
    const size_t bands = client().bands().size();
    EXPECT_GT(bands, 0u);
    EXPECT_EQ(client().sequence(),
              joined({{"warm-up started", "warm-up done"}, bandsOf(bands), {"page done", "scan done"}}));
    for (const auto& band : client().bands())
        EXPECT_EQ(band.number(kICANotificationImageHeightKey), client().bands()[0].number(kICANotificationImageHeightKey));
    expectEngineReleased();
    expectNextScanSucceeds();
}

}  // namespace
