// The scan transaction: the whole scan inside the start-scan callback, on
// the file road (the engine scans to a JPEG file, the finishing steps make
// the finished image, which is read back and cut into bands) or on the
// streaming road (the engine's session is programmed and the page pulled
// from it block by block), with the notifications that a client follows:
// warm-up started, warm-up done, the bands, page done, object added, scan
// done and, after a cancel, transaction cancelled.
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
#include <cmath>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The engine keeps the working folder in 260 bytes; the working files'
// paths are at most 271 bytes.
constexpr size_t kMaxWorkingFolderBytes = 260;
constexpr size_t kMaxWorkingFileBytes = 271;

// Right and bottom edges of the scan area, in inches.
constexpr float kMaxRightInches = 11.98f;
constexpr float kMaxBottomInches = 16.5f;

// The smallest resolution that streams.
constexpr uint32_t kStreamingResolution = 1201;

bool pathExists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A window value in pixels, cut to an unsigned integer; none when it is not
// a number of pixels (not finite, negative, or beyond 64 bits).
std::optional<uint64_t> pixelsOf(float value)
{
    if (!std::isfinite(value) || value < 0.0f || value >= 18446744073709551616.0f)
        return std::nullopt;
    return uint64_t(value);
}

enum class PageEnd { Done, Cancelled, Failed };

class ScanTransaction {
public:
    explicit ScanTransaction(VirtualScanner& scanner) : s_(scanner) {}

    ICAError run();

private:
    // ---- Settings ---------------------------------------------------------------
    void readSettings();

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
    ScanRegion window_{};
    bool rawMode_ = false;

    // The working folder and files.
    std::string folder_;
    std::string sdkImage_, descreenImage_, unsharpImage_, scanImage_;

    // File road: the finished image.
    CGImageSourceRef source_;
    // Streaming road: the window in pixels and the page's geometry.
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

    // The window in inches: each value in single precision, the divisions
    // in double precision.
    window_.left = float(double(float(offsetX_)) / xNative_);
    window_.right = float(double(window_.left) + double(float(width_)) / xResolution_);
    window_.top = float(double(float(offsetY_)) / yNative_);
    window_.bottom = float(double(window_.top) + double(float(height_)) / yResolution_);

    road_ = xDpi_ < kStreamingResolution || yDpi_ < kStreamingResolution ? ScanRoad::File : ScanRoad::Streaming;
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
    // The page's files (raw file, raw cache, reserved document) go at the
    // end of the page on every path; the document stays only when written.
    struct PageFiles {
        VirtualScanner& scanner;
        bool keepDocument = false;
        ~PageFiles() { scanner.releasePageFiles(keepDocument); }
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
        // No document: the raw file and its cache go, and so does a raw
        // document that holds only part of the page.
        pageDone(false);
        return PageEnd::Cancelled;
    case BandOutcome::Failed:
        if (bands.bandsSent > 0)
            pageDone(false);
        return PageEnd::Failed;
    case BandOutcome::Delivered:
        break;
    }

    if (rawMode_ && !s_.isDocumentUTI_ICA_RAW() && !s_.convertRawFileToDocument(format)) {
        pageDone(false);
        ktLogError("the document was not written");
        return PageEnd::Failed;
    }
    files.keepDocument = true;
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
    const uint32_t scanX = descreen_ == 1 && xDpi_ < 301 ? 600 : xDpi_;
    const uint32_t scanY = descreen_ == 1 && yDpi_ < 301 ? 600 : yDpi_;
    const bool scanned = scanToFile(int32_t(ScanImageType::Colour24), scanX, scanY, 16, 1, sdkImage_.c_str(),
                                    window_.left, window_.top, window_.right, window_.bottom, nullptr);
    unlockScanSession();
    if (!scanned)
        return failed("the scan to file failed");

    // A step that fails passes its input on unchanged.
    if (!applyDescreenStep(int32_t(xDpi_), int32_t(yDpi_), int32_t(scanX), int32_t(scanY), sdkImage_.c_str(),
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

    // Settings that cannot make a page are refused before the engine is
    // touched.
    const uint32_t pixelType = s_.pixelType();
    const uint32_t bitDepth = s_.bitDepth();
    if (!pageFormatIsDeliverable(pixelType, bitDepth, road_)) {
        ktLogError("pixel type " + std::to_string(pixelType) + " at bit depth " + std::to_string(bitDepth) +
                   " cannot be scanned " + (road_ == ScanRoad::File ? "up to 1200 dpi" : "above 1200 dpi"));
        return kICDParamErr;
    }
    if (road_ == ScanRoad::File) {
        const auto request = colourSpaceRequestFor(pixelType, bitDepth);
        const uint64_t e = request->samplesPerPixel == 3 ? 1 : 0;
        const uint64_t drawingRow = uint64_t(width_) * (request->samplesPerPixel + e) * (request->bitsPerComponent / 8);
        if (drawingRow > kMaxScanBufferBytes) {
            ktLogError("the window is too wide");
            return kICDParamErr;
        }
    } else {
        // The window in pixels, in single precision; a window that starts
        // at or beyond the clamped right or bottom edge has no pixels.
        const float X = float(xDpi_);
        const float Y = float(yDpi_);
        const auto x = pixelsOf(X * window_.left);
        const auto w = pixelsOf((std::min(kMaxRightInches, window_.right) - window_.left) * X);
        const auto y = pixelsOf(Y * window_.top);
        const auto h = pixelsOf((std::min(kMaxBottomInches, window_.bottom) - window_.top) * Y);
        if (!std::isfinite(window_.right) || !std::isfinite(window_.bottom) || !x || !w || !y || !h || *w == 0 ||
            *h == 0) {
            ktLogError("the scan window lies outside the scan area");
            return kICDParamErr;
        }
        xOrigin_ = *x;
        xPixels_ = *w;
        yOrigin_ = *y;
        yPixels_ = *h;
    }

    if (const auto refusal = prepareWorkingFolder(*folder))
        return failed("the working folder cannot be used: " + printableText(*refusal));
    folder_ = *folder;
    sdkImage_ = folder_ + "/SDKImage.jpg";
    descreenImage_ = folder_ + "/Descreen.jpg";
    unsharpImage_ = folder_ + "/UnsharpMask.jpg";
    scanImage_ = folder_ + "/ScanImage.jpg";
    if (folder_.size() > kMaxWorkingFolderBytes || unsharpImage_.size() > kMaxWorkingFileBytes) {
        ktLogError("the working folder's path is too long");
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
