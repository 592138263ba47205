// The scan transaction: the whole scan inside the start-scan callback, on
// the file road (the engine scans to a JPEG file, the finishing steps make
// the finished image, which is read back and cut into bands) or on the
// streaming road (the engine's session is programmed and the page pulled
// from it block by block), with the notifications that a client follows:
// warm-up started, warm-up done, the bands, page done, object added, scan
// done and, after a cancel, transaction cancelled.
//
// Before the engine is asked, the request is bounded: resolutions that
// neither road can scan, a page format that the road cannot deliver and a
// window that starts beyond the glass are refused with -50, and a window
// that runs past the glass's edge is cut at it (the page is the cut
// window's size). Every refusal writes its reason to the log.
//
// Every engine answer is checked. At the first failure the scan stops: no
// further band, no document, no image object; the engine's session is
// cleaned up as a cancel does; scan done follows when any band was sent, and
// the answer is -9912.
#include "VirtualScanner.h"
#include "scan_support.h"

#include <ImageIO.h>
#include <kt6581.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The engine keeps the working folder in 260 bytes; the working files'
// paths are at most 271 bytes.
constexpr size_t kMaxWorkingFolderBytes = 260;
constexpr size_t kMaxWorkingFileBytes = 271;

// The glass: the right and bottom edges of the scan area, in inches.
constexpr float kMaxRightInches = 11.98f;
constexpr float kMaxBottomInches = 16.5f;

// The smallest resolution that streams when the other one does too.
constexpr uint32_t kStreamingResolution = 1201;

// The resolutions that the engine's scan set-up is made for: a scan to file
// takes one of them on both axes, a streamed scan one on each axis (the
// motor's steps place the lines at each of them).
constexpr std::array<uint32_t, 5> kEngineResolutions{200, 300, 600, 1200, 2400};

bool isEngineResolution(uint32_t dpi)
{
    return std::find(kEngineResolutions.begin(), kEngineResolutions.end(), dpi) != kEngineResolutions.end();
}

// "200, 300, 600, 1200 or 2400".
std::string engineResolutionsText()
{
    std::string text;
    for (size_t i = 0; i < kEngineResolutions.size(); ++i)
        text += (i == 0 ? "" : i + 1 == kEngineResolutions.size() ? " or " : ", ") +
                std::to_string(kEngineResolutions[i]);
    return text;
}

std::string inchesText(double inches)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", inches);
    return text;
}

// A resolution as the client gave it (300, 300.5).
std::string dpiText(double dpi)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", dpi);
    return text;
}

bool pathExists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The least edge at or beyond `edge` (inches, single precision), and at
// most `limit`, at which the engine's window arithmetic, (edge - from) x dpi
// in single precision cut to an integer, reaches `pixels`. A window's edge
// in inches, rounded to single precision, can fall a hair short of a whole
// pixel, and the cut would then lose the window's last row or column, or
// move its origin by one.
float edgeReaching(float edge, float from, double pixels, float dpi, float limit = HUGE_VALF)
{
    for (int step = 0; step < 64 && edge < limit && double(uint64_t(std::max(0.0f, (edge - from) * dpi))) < pixels;
         ++step)
        edge = std::min(limit, std::nextafter(edge, HUGE_VALF));
    return edge;
}

enum class PageEnd { Done, Cancelled, Failed };

class ScanTransaction {
public:
    explicit ScanTransaction(VirtualScanner& scanner) : s_(scanner) {}

    ICAError run();

private:
    // ---- Settings ---------------------------------------------------------------
    void readSettings();
    // The road that can scan the request's resolutions and pixels, and the
    // window bounded by the glass; the reason when there is none.
    std::optional<std::string> chooseRoad();
    std::optional<std::string> fileRoadProblem() const;
    std::optional<std::string> streamingProblem() const;
    std::string pixelsText() const;
    std::optional<std::string> boundWindow();
    // The finishing steps asked for that a streamed page goes without, in
    // the log.
    void logFinishingStepsNotApplied() const;

    // ---- The roads ----------------------------------------------------------------
    ICAError fileRoad();
    ICAError streamingRoad();
    // The engine's session programmed, calibrated and started; false at the
    // first refused step.
    bool startEngineSession();
    // cancel, finish, end, unlock (cancel only when asked).
    void endEngineSession(bool cancel);

    // ---- Pages --------------------------------------------------------------------
    PageEnd page();
    // The pages of the scan: one, or two with functional unit "3".
    PageEnd pages();

    // ---- Notifications --------------------------------------------------------------
    ICAError notify(const CFStringRef& type, const CFStringRef& extraKey = nullptr, const CFTypeRef& extra = nullptr,
                    std::optional<uint32_t> object = std::nullopt);
    // Scan done and, after a cancel, transaction cancelled; the result.
    ICAError endNotifications(bool cancelled);
    ICAError failed(const std::string& why);

    VirtualScanner& s_;
    ScanRoad road_ = ScanRoad::File;
    uint32_t device_ = 0;

    // The values read once, at the start.
    double xResolution_ = 0, yResolution_ = 0;
    uint32_t xDpi_ = 0, yDpi_ = 0;
    uint32_t width_ = 0, height_ = 0, offsetX_ = 0, offsetY_ = 0;
    double xNative_ = 0, yNative_ = 0;
    uint32_t descreen_ = 0, textEnhance_ = 0, unsharp_ = 0;
    uint32_t pixelType_ = 0, bitDepth_ = 0;
    // The file road's scan resolutions (600 dpi for an axis below 301 dpi
    // with the descreen step).
    uint32_t scanXDpi_ = 0, scanYDpi_ = 0;
    ScanRegion window_{};
    // The window ran past the glass's edge and was cut there.
    bool cutAtGlass_ = false;
    bool rawMode_ = false;

    // The working folder and files.
    std::string folder_;
    std::string sdkImage_, descreenImage_, unsharpImage_, scanImage_;

    // File road: the finished image.
    CGImageSourceRef source_;
    // The window in pixels at the engine's resolutions; on the streaming
    // road, the page's geometry.
    uint64_t xOrigin_ = 0, yOrigin_ = 0, xPixels_ = 0, yPixels_ = 0;
    ScanImageInfo info_{};

    bool anyBandSent_ = false;
};

// ---- Settings -------------------------------------------------------------------------

void ScanTransaction::readSettings()
{
    xResolution_ = s_.xResolution();
    yResolution_ = s_.yResolution();
    xDpi_ = uint32_t(xResolution_);  // the getters answer values below 2^32
    yDpi_ = uint32_t(yResolution_);
    width_ = s_.scanImageSettingValue("scanImageWidth");
    height_ = s_.scanImageSettingValue("scanImageHeight");
    offsetX_ = s_.scanImageSettingValue("offsetX");
    offsetY_ = s_.scanImageSettingValue("offsetY");
    xNative_ = s_.xNativeResolution();
    yNative_ = s_.yNativeResolution();
    descreen_ = s_.vendorFeatureValue("KT_Descreen");
    textEnhance_ = s_.vendorFeatureValue("KT_TextEnhance");
    unsharp_ = s_.vendorFeatureValue("KT_UnsharpMask");
    rawMode_ = s_.sendProgressNotificationsWithoutData() && !s_.sendProgressNotificationsWithOverviewData();
    pixelType_ = s_.pixelType();
    bitDepth_ = s_.bitDepth();
    scanXDpi_ = descreen_ == 1 && xDpi_ < 301 ? 600 : xDpi_;
    scanYDpi_ = descreen_ == 1 && yDpi_ < 301 ? 600 : yDpi_;
}

std::string ScanTransaction::pixelsText() const
{
    return "ICAP_PIXELTYPE " + std::to_string(pixelType_) + " at ICAP_BITDEPTH " + std::to_string(bitDepth_);
}

std::optional<std::string> ScanTransaction::fileRoadProblem() const
{
    if (scanXDpi_ != scanYDpi_)
        return "the scanner scans to a file only at equal resolutions, not at " + std::to_string(scanXDpi_) +
               " x " + std::to_string(scanYDpi_) + " dpi";
    if (!isEngineResolution(scanXDpi_))
        return "the scanner scans to a file at " + engineResolutionsText() + " dpi, not at " +
               std::to_string(scanXDpi_) + " dpi";
    if (!pageFormatIsDeliverable(pixelType_, bitDepth_, ScanRoad::File))
        return pixelsText() + " cannot be scanned up to 1200 dpi";
    return std::nullopt;
}

std::optional<std::string> ScanTransaction::streamingProblem() const
{
    if (!isEngineResolution(xDpi_) || !isEngineResolution(yDpi_))
        return "the scanner streams at " + engineResolutionsText() + " dpi on each axis, not at " +
               std::to_string(xDpi_) + " x " + std::to_string(yDpi_) + " dpi";
    if (!pageFormatIsDeliverable(pixelType_, bitDepth_, ScanRoad::Streaming))
        return pixelsText() + " cannot be streamed (only RGB and gray at 8 bits, black and white at 1 or 8 bits)";
    return std::nullopt;
}

std::optional<std::string> ScanTransaction::chooseRoad()
{
    for (const auto& [dpi, key] : {std::pair{xDpi_, "ICAP_XRESOLUTION"}, std::pair{yDpi_, "ICAP_YRESOLUTION"}})
        if (dpi == 0)
            return std::string("no resolution to scan at: ") + s_.capabilityText(key);
    const std::string request = "ICAP_XRESOLUTION " + dpiText(xResolution_) + " x ICAP_YRESOLUTION " +
                                dpiText(yResolution_) + " dpi";
    if (xDpi_ >= kStreamingResolution && yDpi_ >= kStreamingResolution) {
        road_ = ScanRoad::Streaming;
        if (const auto problem = streamingProblem())
            return "refused " + request + ": " + *problem;
        return std::nullopt;
    }
    road_ = ScanRoad::File;
    const auto fileProblem = fileRoadProblem();
    if (!fileProblem)
        return std::nullopt;
    // A pair of resolutions that the file road cannot scan streams, when the
    // streaming road can scan it.
    if (scanXDpi_ != scanYDpi_ || !isEngineResolution(scanXDpi_)) {
        const auto problem = streamingProblem();
        if (!problem) {
            road_ = ScanRoad::Streaming;
            return std::nullopt;
        }
        return "refused " + request + ": " + *fileProblem + ", and " + *problem;
    }
    return "refused " + request + ": " + *fileProblem;
}

std::optional<std::string> ScanTransaction::boundWindow()
{
    for (const auto& [dpi, key] :
         {std::pair{xNative_, "ICAP_XNATIVERESOLUTION"}, std::pair{yNative_, "ICAP_YNATIVERESOLUTION"}})
        if (dpi == 0)
            return std::string("no resolution for the scan window's offsets: ") + s_.capabilityText(key);
    if (width_ == 0 || height_ == 0)
        return "the scan window is empty: width " + std::to_string(width_) + ", height " + std::to_string(height_) +
               " pixels";

    // The window in inches: each value in single precision, the divisions
    // in double precision; each edge then just far enough that the engine
    // finds the window's pixels in it, at the resolutions it scans.
    const float X = float(road_ == ScanRoad::File ? scanXDpi_ : xDpi_);
    const float Y = float(road_ == ScanRoad::File ? scanYDpi_ : yDpi_);
    window_.left = float(double(float(offsetX_)) / xNative_);
    window_.top = float(double(float(offsetY_)) / yNative_);
    window_.left = edgeReaching(window_.left, 0, std::floor(double(offsetX_) * X / xNative_), X);
    window_.top = edgeReaching(window_.top, 0, std::floor(double(offsetY_) * Y / yNative_), Y);
    const std::string glass = "the glass (" + inchesText(kMaxRightInches) + " x " + inchesText(kMaxBottomInches) +
                              " in)";
    if (!(window_.left < kMaxRightInches) || !(window_.top < kMaxBottomInches))
        return "the scan window starts at " + inchesText(window_.left) + ", " + inchesText(window_.top) +
               " in (offsetX " + std::to_string(offsetX_) + ", offsetY " + std::to_string(offsetY_) + " at " +
               dpiText(xNative_) + " x " + dpiText(yNative_) + " dpi), beyond " + glass;

    // A window that runs past the glass's edge ends at it: the page is what
    // lies on the glass.
    window_.right = float(double(window_.left) + double(float(width_)) / xResolution_);
    window_.bottom = float(double(window_.top) + double(float(height_)) / yResolution_);
    cutAtGlass_ = !(window_.right <= kMaxRightInches) || !(window_.bottom <= kMaxBottomInches);
    window_.right = std::min(kMaxRightInches, window_.right);
    window_.bottom = std::min(kMaxBottomInches, window_.bottom);
    window_.right = edgeReaching(window_.right, window_.left, std::floor(double(width_) * X / xResolution_), X,
                                 kMaxRightInches);
    window_.bottom = edgeReaching(window_.bottom, window_.top, std::floor(double(height_) * Y / yResolution_), Y,
                                  kMaxBottomInches);

    // The window in pixels as the engine makes it, in single precision, at
    // the resolutions it scans.
    xOrigin_ = uint64_t(X * window_.left);
    xPixels_ = uint64_t((window_.right - window_.left) * X);
    yOrigin_ = uint64_t(Y * window_.top);
    yPixels_ = uint64_t((window_.bottom - window_.top) * Y);
    if (xPixels_ == 0 || yPixels_ == 0)
        return "the scan window of " + std::to_string(width_) + " x " + std::to_string(height_) + " pixels at " +
               inchesText(window_.left) + ", " + inchesText(window_.top) + " in holds no whole pixel of " + glass;
    if (cutAtGlass_)
        ktLogState("startScanningWithParams: the scan window of " + std::to_string(width_) + " x " +
                   std::to_string(height_) + " pixels at " + inchesText(window_.left) + ", " +
                   inchesText(window_.top) + " in runs past the edge of " + glass + "; the page ends there");
    return std::nullopt;
}

void ScanTransaction::logFinishingStepsNotApplied() const
{
    // The finishing steps turn the finished image of a scan to file into the
    // next; a streamed page goes to the client as the engine's lines come.
    std::string steps;
    for (const auto& [asked, feature] : {std::pair{descreen_ == 1, "KT_Descreen"},
                                         std::pair{unsharp_ != 0, "KT_UnsharpMask"},
                                         std::pair{textEnhance_ == 1, "KT_TextEnhance"}})
        if (asked)
            steps += (steps.empty() ? "" : ", ") + std::string(feature);
    if (!steps.empty())
        ktLogState("startScanningWithParams: " + steps + " not applied: the page is streamed at " +
                   std::to_string(xDpi_) + " x " + std::to_string(yDpi_) +
                   " dpi, and the finishing steps apply only to scans to file (equal resolutions of at most "
                   "1200 dpi)");
}

// ---- Notifications ---------------------------------------------------------------------

ICAError ScanTransaction::notify(const CFStringRef& type, const CFStringRef& extraKey, const CFTypeRef& extra,
                                 std::optional<uint32_t> object)
{
    ICDNotificationRequest request{};
    request.notificationDictionary = CFDictionaryCreateMutable();
    CFDictionarySetValue(request.notificationDictionary, kICANotificationICAObjectKey,
                         CFNumberCreate(object.value_or(device_)));
    CFDictionarySetValue(request.notificationDictionary, kICANotificationTypeKey, type);
    if (extraKey && extra)
        CFDictionarySetValue(request.notificationDictionary, extraKey, extra);
    return ICDSendNotification(&request);
}

ICAError ScanTransaction::endNotifications(bool cancelled)
{
    notify(kICANotificationTypeScannerScanDone);
    if (!cancelled)
        return kICDNoErr;
    ktLogLine("----> User Canceled Scan! ");
    return notify(kICANotificationTypeTransactionCanceled);
}

ICAError ScanTransaction::failed(const std::string& why)
{
    ktLogError(why);
    if (anyBandSent_)
        notify(kICANotificationTypeScannerScanDone);
    return kICDImageUnreadableErr;
}

// ---- Pages ---------------------------------------------------------------------------------

PageEnd ScanTransaction::page()
{
    // The page's files (raw file, raw cache, partial document) go at the
    // end of the page on every path; the document stays only when it was
    // written whole and named.
    struct PageFiles {
        VirtualScanner& scanner;
        ~PageFiles() { scanner.releasePageFiles(); }
    } files{s_};

    if (rawMode_ && (!s_.setOutputFilePath() || !s_.openRawFileForWriting())) {
        ktLogError("the document's files cannot be made");
        return PageEnd::Failed;
    }
    CGImageRef image;
    if (road_ == ScanRoad::File) {
        image = CGImageSourceCreateImageAtIndex(source_, 0, nullptr);
        if (!image) {
            ktLogError("the finished image cannot be decoded");
            return PageEnd::Failed;
        }
    }

    s_.showWarmUpMsg();
    VirtualScannerGetScanServices().pause(kWarmUpPause);
    s_.doneWarmUpMsg();

    uint64_t pageWidth = width_;
    uint64_t pageHeight = height_;
    if (road_ == ScanRoad::Streaming) {
        pageWidth = info_.pixelsPerLine;
        pageHeight = info_.totalLines;
    }
    ScanPageFormat format;
    if (pageWidth == 0 || pageHeight == 0 || pageWidth > UINT32_MAX || pageHeight > UINT32_MAX ||
        !s_.computePageFormat(uint32_t(pageWidth), uint32_t(pageHeight), &format)) {
        ktLogError("the page's format cannot be made");
        return PageEnd::Failed;
    }

    if (rawMode_) {
        RawImageFileHeaderFields header = rawImageFileHeaderFields(format, xDpi_);
        header.orientation =
            CFNumberGetUInt32(CFDictionaryGetValue(s_.scannedImageMetadata(), "Orientation")).value_or(1);
        header.colorSyncMode = s_.colorSyncMode();
        const auto bytes = rawImageFileHeader(header);
        if (!s_.writeRawFileWithBufferOfSize(bytes.data(), bytes.size())) {
            ktLogError("the raw image file cannot be written");
            return PageEnd::Failed;
        }
    }

    const BandDeliveryResult bands = road_ == ScanRoad::File
                                         ? s_.deliverBandsFromImage(format, image)
                                         : s_.deliverBandsFromEngine(format, info_.bytesPerLine, info_.linesPerBlock);
    anyBandSent_ = anyBandSent_ || bands.bandsSent > 0;
    image.reset();

    const auto pageDone = [&](bool namesDocument) {
        const auto path = s_.documentFilePath();
        if (namesDocument && path)
            notify(kICANotificationTypeScannerPageDone, kICANotificationScannerDocumentNameKey, CFStringCreate(*path));
        else
            notify(kICANotificationTypeScannerPageDone);
    };

    switch (bands.outcome) {
    case BandOutcome::Cancelled:
        // No document: the raw file and its cache go, and so does the
        // partial document.
        pageDone(false);
        return PageEnd::Cancelled;
    case BandOutcome::Failed:
        if (bands.bandsSent > 0)
            pageDone(false);
        return PageEnd::Failed;
    case BandOutcome::Delivered:
        break;
    }

    if (rawMode_ && !(s_.isDocumentUTI_ICA_RAW() ? s_.publishDocument() : s_.convertRawFileToDocument(format))) {
        pageDone(false);
        ktLogError("the document was not written");
        return PageEnd::Failed;
    }
    pageDone(rawMode_);

    if (rawMode_ && !s_.documentFolderPath()) {
        // The document waits in the temporary folder for the client to fetch
        // it as an image object.
        if (const auto path = s_.documentFilePath()) {
            auto scanned = ScannedImage::initWithFilePathScannerObjectImageWidthImageHeight(*path, &s_, format.width,
                                                                                            format.height);
            uint32_t id = 0;
            if (scanned && s_.addScannedImageAndAnnounce(std::move(scanned), &id) == kICDNoErr)
                notify(kICANotificationTypeObjectAdded, nullptr, nullptr, id);
        }
    }
    return PageEnd::Done;
}

PageEnd ScanTransaction::pages()
{
    PageEnd end = page();
    if (end != PageEnd::Done || s_.selectedFunctionalUnitTypeString() != std::optional<std::string>("3"))
        return end;
    // The second page of unit "3": the same window again. On the streaming
    // road the engine's session holds one page, so the page is scanned anew.
    if (road_ == ScanRoad::Streaming) {
        if (!finishScan()) {
            ktLogError("the scanner did not finish the first page");
            return PageEnd::Failed;
        }
        if (!startEngineSession())
            return PageEnd::Failed;
    }
    return page();
}

// ---- The file road -------------------------------------------------------------------------

ICAError ScanTransaction::fileRoad()
{
    // An earlier, interrupted scan's files must never pass for this one's.
    for (const std::string* path : {&sdkImage_, &descreenImage_, &unsharpImage_, &scanImage_}) {
        ::unlink(path->c_str());
        if (pathExists(*path))
            return failed("a working file cannot be removed: " + printableText(*path));
    }
    if (!lockScanSession())
        return failed("the scanner is busy");
    const bool scanned = scanToFile(int32_t(ScanImageType::Colour24), scanXDpi_, scanYDpi_, 16, 1, sdkImage_.c_str(),
                                    window_.left, window_.top, window_.right, window_.bottom, nullptr);
    unlockScanSession();
    if (!scanned)
        return failed("the scan to file failed");

    // A step that fails passes its input on unchanged.
    if (!applyDescreenStep(int32_t(xDpi_), int32_t(yDpi_), int32_t(scanXDpi_), int32_t(scanYDpi_), sdkImage_.c_str(),
                           descreenImage_.c_str(), int32_t(descreen_)))
        ktLogError("the descreen step failed");
    if (!applyUnsharpStep(descreenImage_.c_str(), unsharpImage_.c_str(), UnsharpLevel(int32_t(unsharp_))))
        ktLogError("the unsharp-mask step failed");
    if (!applyTextEnhanceStep(unsharpImage_.c_str(), scanImage_.c_str(), int32_t(textEnhance_)))
        ktLogError("the text-enhancement step failed");

    const auto sample = s_.sampleImageFilePath().value_or(scanImage_);
    const CFURLRef url = CFURLCreateWithFileSystemPath(sample, kCFURLPOSIXPathStyle, false);
    source_ = CGImageSourceCreateWithURL(url, nullptr);
    const CFDictionaryRef properties = CGImageSourceCopyPropertiesAtIndex(source_, 0, nullptr);
    if (!CFDictionaryContainsKey(properties, kCGImagePropertyPixelWidth) ||
        !CFDictionaryContainsKey(properties, kCGImagePropertyPixelHeight)) {
        source_.reset();
        return failed("the finished image cannot be read");
    }
    if (cutAtGlass_) {
        // The page is the part of the window that lies on the glass, as the
        // scanner delivered it, never the asked-for size drawn from it.
        const auto width = CFNumberGetUInt32(CFDictionaryGetValue(properties, kCGImagePropertyPixelWidth));
        const auto height = CFNumberGetUInt32(CFDictionaryGetValue(properties, kCGImagePropertyPixelHeight));
        if (!width || !height) {
            source_.reset();
            return failed("the finished image has no size in pixels");
        }
        width_ = *width;
        height_ = *height;
    }

    const PageEnd end = pages();
    source_.reset();
    ICAError result = kICDNoErr;
    if (end == PageEnd::Failed)
        result = failed("the scan stopped");
    else
        result = endNotifications(end == PageEnd::Cancelled);
    ::unlink(scanImage_.c_str());
    return result;
}

// ---- The streaming road ----------------------------------------------------------------

bool ScanTransaction::startEngineSession()
{
    if (!resetSessionDefaults() || !checkHomePosition()) {
        ktLogError("the scanner cannot be brought home");
        return false;
    }
    if (!setScanParameters(uint64_t(ScanImageType::Colour24), xDpi_, yDpi_, xOrigin_, yOrigin_, xPixels_, yPixels_,
                           16, 1)) {
        ktLogError("the scanner refused the scan parameters");
        return false;
    }
    ScanImageInfo info{};
    if (!getScanImageInfo(&info.xDpi, &info.yDpi, &info.pixelsPerLine, &info.bytesPerLine, &info.totalLines,
                          &info.linesPerBlock)) {
        ktLogError("the scanner gave no page geometry");
        return false;
    }
    // A later page must have the geometry of the first.
    if (info_.totalLines != 0 && std::memcmp(&info, &info_, sizeof info) != 0) {
        ktLogError("the scanner changed the page geometry");
        return false;
    }
    info_ = info;
    if (!calibrateAndStartScan(nullptr)) {
        ktLogError("the scanner could not calibrate and start");
        return false;
    }
    return true;
}

void ScanTransaction::endEngineSession(bool cancel)
{
    if (cancel)
        cancelScan();
    if (!finishScan())
        ktLogError("the scanner did not finish the scan");
    endScanSession();
    unlockScanSession();
}

ICAError ScanTransaction::streamingRoad()
{
    if (!lockScanSession())
        return failed("the scanner is busy");
    if (!startEngineSession()) {
        endEngineSession(true);
        return failed("the scan could not start");
    }
    const PageEnd end = pages();
    if (end == PageEnd::Failed) {
        const ICAError result = failed("the scan stopped");
        endEngineSession(true);
        return result;
    }
    const ICAError result = endNotifications(end == PageEnd::Cancelled);
    endEngineSession(end == PageEnd::Cancelled);
    return result;
}

// ---- The transaction ---------------------------------------------------------------------

ICAError ScanTransaction::run()
{
    const auto device = s_.deviceObjectID();
    const auto folder = s_.workingFolderPath();
    if (!device || !folder) {
        ktLogError("the scanner has no device or no working folder");
        return kICDParamErr;
    }
    device_ = *device;
    readSettings();

    // Requests that cannot be scanned are refused before the engine is
    // touched.
    std::optional<std::string> why = chooseRoad();
    if (!why)
        why = boundWindow();
    if (why) {
        ktLogError(*why);
        return kICDParamErr;
    }
    if (road_ == ScanRoad::Streaming)
        logFinishingStepsNotApplied();

    if (const auto refusal = prepareWorkingFolder(*folder))
        return failed("the working folder cannot be used: " + printableText(*refusal));
    folder_ = *folder;
    sdkImage_ = folder_ + "/SDKImage.jpg";
    descreenImage_ = folder_ + "/Descreen.jpg";
    unsharpImage_ = folder_ + "/UnsharpMask.jpg";
    scanImage_ = folder_ + "/ScanImage.jpg";
    if (folder_.size() > kMaxWorkingFolderBytes || unsharpImage_.size() > kMaxWorkingFileBytes) {
        ktLogError("the working folder's path " + printableText(folder_) + " is longer than the scanner takes (" +
                   std::to_string(kMaxWorkingFolderBytes) + " bytes)");
        return kICDParamErr;
    }
    setWorkingFolder(folder_.c_str());
    return road_ == ScanRoad::File ? fileRoad() : streamingRoad();
}

}  // namespace

ICAError VirtualScanner::startScanningWithParams(ICD_ScannerStartPB* /*pb*/)
{
    ScanTransaction transaction(*this);
    return transaction.run();
}
