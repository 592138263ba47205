// Whole scans through the scanner object against the simulated KT6581: a
// scanner made from a bundle of its own, a client that records every
// notification and answers band notifications from a script, a page on the
// glass under a virtual clock, and the page as pixels to judge documents and
// bands against.
#pragma once

#include "VirtualScanner.h"
#include "scan_road_fixture.h"
#include "scan_support.h"
#include "scan_test_hooks.h"
#include "scanner_test_support.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <dirent.h>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace scantest {

using namespace scannertest;

// ---- A temporary folder of the test's own -------------------------------------------------

// The platform's temporary folder (raw caches, documents without a folder)
// is made in $TMPDIR: each test points it at a folder of its own, so that
// test programs running side by side never see each other's files.
class PrivateTemporaryFolder {
public:
    PrivateTemporaryFolder()
    {
        if (const char* previous = std::getenv("TMPDIR"))
            previous_ = previous;
        ::setenv("TMPDIR", folder_.path().c_str(), 1);
    }
    ~PrivateTemporaryFolder()
    {
        if (previous_)
            ::setenv("TMPDIR", previous_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    PrivateTemporaryFolder(const PrivateTemporaryFolder&) = delete;
    PrivateTemporaryFolder& operator=(const PrivateTemporaryFolder&) = delete;

private:
    TempFolder folder_;
    std::optional<std::string> previous_;
};

// OpenCV's own worker threads (of a threading library that is not built
// for the race detector) are not what these tests look at: the test
// program's image work, and the engine's, run on their callers' threads.
inline void keepOpenCVOnTheCallingThread() { cv::setNumThreads(0); }

// ---- The client -------------------------------------------------------------------

struct Notification {
    std::string type;
    std::string subtype;
    CFDictionaryRef dictionary;    // a copy
    bool waited = false;
    std::vector<uint8_t> data;     // the band's pixels, when it carried them
    uint32_t number(const CFStringRef& key) const
    {
        return CFNumberGetUInt32(CFDictionaryGetValue(dictionary, key)).value_or(UINT32_MAX);
    }
    bool has(const CFStringRef& key) const { return CFDictionaryContainsKey(dictionary, key); }
    std::string text(const CFStringRef& key) const
    {
        return CFStringGetOptionalValue(CFDictionaryGetValue(dictionary, key)).value_or("");
    }
};

// A notification as a step of the sequence a client follows: "band" for a
// band, the warm-up and the ends of page, object, scan and transaction by
// name, anything else by its type.
inline std::string stepName(bool band, const std::string& type, const std::string& subtype)
{
    if (band)
        return "band";
    if (subtype == CFStringGetString(kICANotificationSubTypeWarmUpStarted))
        return "warm-up started";
    if (subtype == CFStringGetString(kICANotificationSubTypeWarmUpDone))
        return "warm-up done";
    static const std::pair<const CFStringRef*, const char*> kTypes[] = {
        {&kICANotificationTypeScannerPageDone, "page done"},
        {&kICANotificationTypeObjectAdded, "object added"},
        {&kICANotificationTypeScannerScanDone, "scan done"},
        {&kICANotificationTypeTransactionCanceled, "transaction cancelled"},
    };
    for (const auto& [t, name] : kTypes)
        if (type == CFStringGetString(*t))
            return name;
    return type;
}

// The framework's hooks as a client would see the module: every
// notification, band replies from a script, new image objects numbered from
// 101.
class RecordingClient {
public:
    RecordingClient()
    {
        ICDTestHooks hooks;
        hooks.notification = [this](const CFDictionaryRef& d, bool wait, int32_t& reply) {
            std::lock_guard lock(mutex_);
            Notification n;
            // The band's pixels are kept once, below, not in the copy.
            CFMutableDictionaryRef shallow = CFDictionaryCreateMutableCopy(d);
            CFDictionaryRemoveValue(shallow, kICANotificationImageDataKey);
            n.dictionary = CFDictionaryCast(CFPropertyListCreateDeepCopy(shallow));
            n.type = CFStringGetOptionalValue(CFDictionaryGetValue(d, kICANotificationTypeKey)).value_or("");
            n.subtype = CFStringGetOptionalValue(CFDictionaryGetValue(d, kICANotificationSubTypeKey)).value_or("");
            n.waited = wait;
            if (const CFDataRef data = CFDataCast(CFDictionaryGetValue(d, kICANotificationImageDataKey)))
                n.data.assign(CFDataGetBytePtr(data), CFDataGetBytePtr(data) + CFDataGetLength(data));
            const std::string type = n.type;
            notifications_.push_back(std::move(n));
            ICAError status = notificationStatus ? notificationStatus(type) : kICDNoErr;
            if (wait) {
                const size_t band = bands_++;
                reply = bandReply ? bandReply(band) : 0;
                if (bandStatus)
                    status = bandStatus(band);
            }
            return status;
        };
        hooks.newObject = [this](const ScannerObjectInfo*, uint32_t, uint32_t* id) {
            std::lock_guard lock(mutex_);
            if (refuseNewObjects)
                return ICAError(kICDParamErr);
            *id = nextObject_++;
            return ICAError(kICDNoErr);
        };
        ICDSetTestHooks(hooks);
    }
    ~RecordingClient() { ICDSetTestHooks({}); }
    RecordingClient(const RecordingClient&) = delete;
    RecordingClient& operator=(const RecordingClient&) = delete;

    // The send status of the notifications of a type (default 0).
    std::function<ICAError(const std::string& type)> notificationStatus;
    // The reply and the send status of band notification i (from 0).
    std::function<int32_t(size_t band)> bandReply;
    std::function<ICAError(size_t band)> bandStatus;
    bool refuseNewObjects = false;

    std::vector<Notification> notifications() const
    {
        std::lock_guard lock(mutex_);
        return notifications_;
    }
    std::vector<Notification> bands() const
    {
        std::lock_guard lock(mutex_);
        std::vector<Notification> out;
        for (const auto& n : notifications_)
            if (n.waited)
                out.push_back(n);
        return out;
    }
    // The sequence a client follows, with the bands as "band".
    std::vector<std::string> sequence() const
    {
        std::vector<std::string> out;
        for (const auto& n : notifications())
            out.push_back(stepName(n.waited, n.type, n.subtype));
        return out;
    }
    std::vector<Notification> ofType(const CFStringRef& type) const
    {
        std::vector<Notification> out;
        for (const auto& n : notifications())
            if (n.type == CFStringGetString(type))
                out.push_back(n);
        return out;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        notifications_.clear();
        bands_ = 0;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Notification> notifications_;
    size_t bands_ = 0;
    uint32_t nextObject_ = 101;
};

// "band" n times, for expected sequences.
inline std::vector<std::string> bandsOf(size_t n) { return std::vector<std::string>(n, "band"); }
inline std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A band's place in the page and its pixels.
struct BandRows {
    size_t startRow = 0, rows = 0, bytesPerRow = 0;
    const std::vector<uint8_t>* data = nullptr;
};

// The bands' pixels laid out as the page they make (rows of rowBytes).
inline std::vector<uint8_t> assembledRows(const std::vector<BandRows>& bands, size_t* rowBytes = nullptr)
{
    size_t bytes = 0;
    for (const auto& b : bands)
        bytes = std::max(bytes, (b.startRow + b.rows) * b.bytesPerRow);
    std::vector<uint8_t> page(bytes);
    for (const auto& b : bands) {
        std::copy(b.data->begin(), b.data->end(), page.begin() + long(b.startRow * b.bytesPerRow));
        if (rowBytes)
            *rowBytes = b.bytesPerRow;
    }
    return page;
}

inline std::vector<uint8_t> assembledBands(const std::vector<Notification>& bands, size_t* rowBytes = nullptr)
{
    std::vector<BandRows> rows;
    for (const auto& b : bands)
        rows.push_back({b.number(kICANotificationImageStartRowKey), b.number(kICANotificationImageNumberOfRowsKey),
                        b.number(kICANotificationImageBytesPerRowKey), &b.data});
    return assembledRows(rows, rowBytes);
}

// ---- Settings of a scan ----------------------------------------------------------------

enum class Mode { None, OverviewData, ScanData, WithoutData };

struct ScanSettings {
    double xDpi = 300, yDpi = 300;
    uint32_t pixelType = 2, bitDepth = 8;
    // The window in inches from the top-left corner of the scan area.
    double left = 1.0, top = 2.0, widthInches = 0.5, heightInches = 0.5;
    Mode mode = Mode::WithoutData;
    std::optional<int64_t> bandSize;             // absent: the default 524288
    uint32_t descreen = 0, unsharp = 0, textEnhance = 0, invert = 0;
    std::optional<std::string> folder, name, format, extension, colorSync;
    CFDictionaryRef metadata;
    bool alsoScanData = false;                   // scan data besides the mode
};

// The parameter dictionary of a set request ("userScanArea") with the
// settings.
inline CFMutableDictionaryRef scanParameters(const ScanSettings& s)
{
    const auto capability = [](double value) {
        return dict({{"type", str("TWON_ONEVALUE")}, {"value", num(value)}});
    };
    const auto feature = [](const char* key, uint32_t value) {
        return dict({{"feature", str(key)}, {"value", integer(value)}});
    };
    CFMutableArrayRef features = CFArrayCreateMutable();
    CFArrayAppendValue(features, feature("KT_Descreen", s.descreen));
    CFArrayAppendValue(features, feature("KT_UnsharpMask", s.unsharp));
    CFArrayAppendValue(features, feature("KT_TextEnhance", s.textEnhance));
    CFArrayAppendValue(features, feature("KT_Invert", s.invert));
    auto params = dict({{"ICAP_XRESOLUTION", capability(s.xDpi)},
                        {"ICAP_YRESOLUTION", capability(s.yDpi)},
                        {"ICAP_PIXELTYPE", capability(s.pixelType)},
                        {"ICAP_BITDEPTH", capability(s.bitDepth)},
                        {"vendor features", features},
                        {"progressNotificationWithData", CFBooleanCreate(s.mode == Mode::OverviewData)},
                        {"progressNotificationWithScanData",
                         CFBooleanCreate(s.mode == Mode::ScanData || s.alsoScanData)},
                        {"progressNotificationNoData", CFBooleanCreate(s.mode == Mode::WithoutData)},
                        {"offsetX", integer(int64_t(std::lround(s.left * 2400)))},
                        {"offsetY", integer(int64_t(std::lround(s.top * 2400)))},
                        {"width", integer(int64_t(std::lround(s.widthInches * s.xDpi)))},
                        {"height", integer(int64_t(std::lround(s.heightInches * s.yDpi)))}});
    if (s.bandSize)
        CFDictionarySetValue(params, "progressNotificationWithScanDataMaxBandSize", integer(*s.bandSize));
    if (s.folder)
        CFDictionarySetValue(params, "document folder", str(*s.folder));
    if (s.name)
        CFDictionarySetValue(params, "document name", str(*s.name));
    if (s.format)
        CFDictionarySetValue(params, "document format", str(*s.format));
    if (s.extension)
        CFDictionarySetValue(params, "document extension", str(*s.extension));
    if (s.colorSync)
        CFDictionarySetValue(params, "ColorSyncMode", str(*s.colorSync));
    if (s.metadata)
        CFDictionarySetValue(params, "metadata", s.metadata);
    return params;
}

// ---- Files ------------------------------------------------------------------------------

inline std::vector<std::string> filesIn(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline std::vector<std::string> rawCachesIn(const std::string& folder)
{
    std::vector<std::string> out;
    for (const auto& name : filesIn(folder))
        if (name.rfind("icaRawImage", 0) == 0)
            out.push_back(name);
    return out;
}

// ---- The page as pixels ------------------------------------------------------------------

inline double correlation(const cv::Mat& a, const cv::Mat& b)
{
    cv::Mat x, y;
    a.convertTo(x, CV_64F);
    b.convertTo(y, CV_64F);
    cv::Scalar mx, sx, my, sy;
    cv::meanStdDev(x, mx, sx);
    cv::meanStdDev(y, my, sy);
    if (sx[0] == 0 || sy[0] == 0)
        return 0;
    return cv::mean((x - mx[0]).mul(y - my[0]))[0] / (sx[0] * sy[0]);
}

// The page on the glass (the fixture's photograph, 4 x 4 inches at the
// glass's top-left corner, or pageInches) under a window, as width x height
// pixels, RGB.
inline cv::Mat pageUnder(double left, double top, double widthInches, double heightInches, int width, int height,
                         cv::Size2d pageInches = {road::kPageInches, road::kPageInches})
{
    static const cv::Mat page = [] {
        cv::Mat bgr = cv::imread(road::pagePath(), cv::IMREAD_COLOR), rgb;
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        return rgb;
    }();
    const double perInchX = page.cols / pageInches.width, perInchY = page.rows / pageInches.height;
    cv::Mat region;
    cv::getRectSubPix(page, cv::Size(int(std::ceil(widthInches * perInchX)) + 2, int(std::ceil(heightInches * perInchY)) + 2),
                      cv::Point2f(float((left + widthInches / 2) * perInchX - 0.5), float((top + heightInches / 2) * perInchY - 0.5)),
                      region);
    // The region's own size is a little larger than the window: cut the
    // window out of the resized region.
    const double scaleX = width / (widthInches * perInchX), scaleY = height / (heightInches * perInchY);
    cv::Mat resized;
    cv::resize(region, resized, cv::Size(int(std::lround(region.cols * scaleX)), int(std::lround(region.rows * scaleY))), 0, 0,
               cv::INTER_LINEAR);
    const int x0 = (resized.cols - width) / 2, y0 = (resized.rows - height) / 2;
    return resized(cv::Rect(x0, y0, width, height)).clone();
}

inline cv::Mat luminance(const cv::Mat& rgb)
{
    if (rgb.channels() == 1)
        return rgb;
    cv::Mat gray;
    cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
    return gray;
}

// The scan area does not begin exactly where the page does (the glass's
// geometry leaves a few hundredths of an inch): the page under the window,
// moved by up to a tenth of an inch to where the scan matches it best.
inline cv::Mat alignedPageUnder(const cv::Mat& scan, double left, double top, double xDpi, double yDpi,
                                cv::Size2d pageInches = {road::kPageInches, road::kPageInches})
{
    const double margin = 0.1;
    const int mx = int(std::lround(margin * xDpi)), my = int(std::lround(margin * yDpi));
    const cv::Mat around = pageUnder(left - margin, top - margin, scan.cols / xDpi + 2 * margin,
                                     scan.rows / yDpi + 2 * margin, scan.cols + 2 * mx, scan.rows + 2 * my, pageInches);
    cv::Mat score;
    cv::matchTemplate(luminance(around), luminance(scan), score, cv::TM_CCOEFF_NORMED);
    cv::Point best;
    cv::minMaxLoc(score, nullptr, nullptr, nullptr, &best);
    return around(cv::Rect(best, scan.size())).clone();
}

// Each of four strips of rows follows the page as well: no band shifted or
// out of order.
inline void expectStripsFollowPage(const cv::Mat& scanLuma, const cv::Mat& pageLuma, double bound)
{
    const int strips = 4;
    for (int i = 0; i < strips; ++i) {
        const cv::Range rows(scanLuma.rows * i / strips, scanLuma.rows * (i + 1) / strips);
        EXPECT_GT(correlation(scanLuma(rows, cv::Range::all()), pageLuma(rows, cv::Range::all())), bound)
            << "strip " << i;
    }
}

// A colour scan resembles the page: each channel follows its own channel of
// the page (not a swapped one), rows top first and in place.
inline void expectColourResemblesPage(const cv::Mat& rgb, const cv::Mat& page)
{
    ASSERT_EQ(rgb.size(), page.size());
    ASSERT_EQ(rgb.type(), CV_8UC3);
    std::vector<cv::Mat> got, want;
    cv::split(rgb, got);
    cv::split(page, want);
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE("channel " + std::to_string(c));
        const double own = correlation(got[c], want[c]);
        EXPECT_GT(own, 0.85);
        if (c != 1) {  // red and blue of this part of the page differ well
            EXPECT_GT(own, correlation(got[c], want[2 - c]) + 0.2);
        }
    }
    expectStripsFollowPage(luminance(rgb), luminance(page), 0.75);
    cv::Mat flipped;
    cv::flip(page, flipped, 0);
    EXPECT_GT(correlation(luminance(rgb), luminance(page)), correlation(luminance(rgb), luminance(flipped)) + 0.1)
        << "rows are top first";
}

inline void expectGrayResemblesPage(const cv::Mat& gray, const cv::Mat& page)
{
    ASSERT_EQ(gray.size(), page.size());
    ASSERT_EQ(gray.type(), CV_8UC1);
    EXPECT_GT(correlation(gray, luminance(page)), 0.9);
    expectStripsFollowPage(gray, luminance(page), 0.75);
}

// Black and white: white where the page is light, black where it is dark,
// for some threshold between; neither all white nor all black.
inline void expectBlackAndWhiteResemblesPage(const cv::Mat& bw, const cv::Mat& page)
{
    ASSERT_EQ(bw.size(), page.size());
    ASSERT_EQ(bw.type(), CV_8UC1);
    const cv::Mat luma = luminance(page);
    const double white = double(cv::countNonZero(bw > 128)) / double(bw.total());
    EXPECT_GT(white, 0.05);
    EXPECT_LT(white, 0.95);
    double best = 0;
    for (int t = 0; t < 256; t += 4) {
        cv::Mat agree = (luma > t) == (bw > 128);
        best = std::max(best, double(cv::countNonZero(agree)) / double(bw.total()));
    }
    EXPECT_GT(best, 0.85);
}

// The three checks by the kind of scan.
inline void expectResemblesPage(const cv::Mat& scan, uint32_t pixelType, double left, double top, double xDpi,
                                double yDpi, cv::Size2d pageInches = {road::kPageInches, road::kPageInches})
{
    const cv::Mat page = alignedPageUnder(scan, left, top, xDpi, yDpi, pageInches);
    if (pixelType == 2)
        expectColourResemblesPage(scan, page);
    else if (pixelType == 1)
        expectGrayResemblesPage(scan, page);
    else
        expectBlackAndWhiteResemblesPage(scan, page);
}

// Rows of one-bit pixels (first pixel in the most significant bit) as
// one-byte pixels 0 and 255.
inline cv::Mat unpackBits(const uint8_t* rows, int width, int height, size_t rowBytes)
{
    cv::Mat out(height, width, CV_8UC1);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out.at<uint8_t>(y, x) = (rows[y * rowBytes + x / 8] & (0x80 >> (x % 8))) ? 255 : 0;
    return out;
}

// ---- The fixtures ---------------------------------------------------------------------------

// The module's shipped resources with the scanner's units from the
// one-value fixture.
inline ResourceFiles scanUnitResources()
{
    ResourceFiles resources = shippedResources();
    resources["ScannerProperties.plist"] = fixture("scan_units.plist");
    return resources;
}

// A scanner object made from a bundle of its own (scanUnitResources()), in
// a temporary folder and an environment of its own; with asDevice(), the
// object of device record 42 with a client that records its notifications.
template <class Base = ::testing::Test>
class ScannerFixture : public Base {
protected:
    void SetUp() override
    {
        keepOffTheSessionBus();
        keepOpenCVOnTheCallingThread();
        Base::SetUp();
        bundle_.emplace(scanUnitResources());
        scanner = VirtualScanner::init();
        ASSERT_TRUE(scanner);
    }

    void TearDown() override
    {
        ICDOverrideAddBandInfoFunctionForTesting(&ICDAddBandInfoToNotificationDictionary);
        scanner.reset();
        client_.reset();
        Base::TearDown();
    }

    void asDevice()
    {
        record_ = deviceRecord(42);
        scanner->setDeviceObjectInfo(&record_);
        client_.emplace();
    }

    RecordingClient& client() { return *client_; }

    PrivateTemporaryFolder temporary_;
    ScannerEnvironment env;
    std::optional<ModuleBundle> bundle_;
    std::shared_ptr<VirtualScanner> scanner;

private:
    ScannerObjectInfo record_{};
    std::optional<RecordingClient> client_;
};

class ScanFixture : public ScannerFixture<road::RoadFixture> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ScannerFixture::SetUp());
        asDevice();
        ScanServices services;
        services.pause = [this](std::chrono::microseconds pause) {
            std::lock_guard lock(pausesMutex_);
            pauses_.push_back(pause);
        };
        VirtualScannerSetScanServices(services);
    }

    void TearDown() override
    {
        VirtualScannerSetScanServices({});
        ScannerFixture::TearDown();
    }

    // What the module and the engine printed during the scans so far.
    const std::string& output() const { return printed_; }

    std::string workingFolder() const { return env.workingFolder(); }
    std::string temporaryFolder() const { return CFCopyTemporaryDirectoryPath().value_or(""); }
    std::vector<std::chrono::microseconds> pauses()
    {
        std::lock_guard lock(pausesMutex_);
        return pauses_;
    }

    // Applies a set request whose parameters are the settings; answers its
    // status.
    ICAError configure(const ScanSettings& s)
    {
        const CFMutableDictionaryRef params = scanParameters(s);
        ICD_ScannerSetParametersPB pb{};
        pb.theDict = dict({{"userScanArea", params}});
        return scanner->setSelectedFunctionalUnitParams(&pb);
    }

    ICAError selectUnit(uint32_t unit)
    {
        ICD_ScannerSetParametersPB pb{};
        pb.theDict = dict({{"userScanArea", dict({{"selectedFunctionalUnitType", integer(unit)}})}});
        return scanner->setSelectedFunctionalUnitParams(&pb);
    }

    ICAError scan(const ScanSettings& s)
    {
        EXPECT_EQ(configure(s), kICDNoErr);
        return quietly([&] { return scanner->startScanningWithParams(nullptr); });
    }

    // A short scan that must succeed: the engine and the module are ready.
    void expectNextScanSucceeds()
    {
        client().clear();
        client().bandReply = nullptr;
        ScanSettings s;
        s.mode = Mode::OverviewData;
        s.widthInches = 0.3;
        s.heightInches = 0.2;
        EXPECT_EQ(scan(s), kICDNoErr) << output();
        EXPECT_FALSE(client().bands().empty());
        EXPECT_EQ(client().sequence().back(), "scan done");
    }

private:
    std::mutex pausesMutex_;
    std::vector<std::chrono::microseconds> pauses_;
};

}  // namespace scantest
