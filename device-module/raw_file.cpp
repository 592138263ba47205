// The raw image file of the progress mode without data, the colour space of
// the current settings, and the page's document: its folder and name, the
// raw rows, and the conversion into the client's format through a
// sequential data provider into the partial document, which is named only
// when whole.
#include "VirtualScanner.h"
#include "scan_support.h"

#include <CoreServices.h>
#include <ImageIO.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// ---- Shared pieces -------------------------------------------------------------

namespace {

// The services that VirtualScannerSetScanServices installs, held in a LockedValue.
LockedValue<ScanServices> installedScanServices;

}  // namespace

void VirtualScannerSetScanServices(ScanServices services) { installedScanServices.set(std::move(services)); }

ScanServices VirtualScannerGetScanServices()
{
    // A copy is taken, so filling in the default pause below leaves the installed services
    // unchanged, and a caller never gets an empty pause.
    ScanServices s = installedScanServices.get();
    if (!s.pause)
        s.pause = [](std::chrono::microseconds pause) { std::this_thread::sleep_for(pause); };
    return s;
}

std::optional<ColourSpaceRequest> colourSpaceRequestFor(uint32_t pixelType, uint32_t d)
{
    switch (pixelType) {
    case 0:  // black and white: always 8 bits and one sample
        return ColourSpaceRequest{8, 1, 8, 8};
    case 1:  // gray
        return ColourSpaceRequest{d, 1, d, d};
    case 2:  // RGB
        // 3 × d must fit in 32 bits; a larger depth gets no request rather than a wrapped bit
        // count.
        if (d > UINT32_MAX / 3)
            return std::nullopt;
        // The page's bits per pixel round the depth down to a multiple of 8 before tripling it.
        // Depth 8 gives {24, 3, 8, 24}, depth 16 gives {48, 3, 16, 48}, and depth 1 gives a page
        // of 0 bits per pixel.
        return ColourSpaceRequest{3 * d, 3, d, 3 * (d / 8 * 8)};
    case 5:  // CMYK
        if (d > UINT32_MAX / 4)
            return std::nullopt;
        // The product is rounded down to a multiple of 32: depth 8 gives 32 and depth 16 gives 64.
        return ColourSpaceRequest{4 * d, 4, d, 4 * d / 32 * 32};
    default:
        return std::nullopt;
    }
}

bool pageFormatIsDeliverable(uint32_t pixelType, uint32_t bitDepth, ScanRoad road)
{
    if (road == ScanRoad::Streaming) {
        // The engine's lines are 8-bit colour; the module makes RGB, gray
        // and black and white of them, nothing else.
        return (pixelType == 2 && bitDepth == 8) || (pixelType == 1 && bitDepth == 8) ||
               (pixelType == 0 && (bitDepth == 1 || bitDepth == 8));
    }
    // On the file road the answer rests on the request alone, so black and white passes at any bit
    // depth, since its request ignores the depth.
    const auto request = colourSpaceRequestFor(pixelType, bitDepth);
    if (!request)
        return false;
    const uint32_t k = request->bitsPerComponent;
    const uint32_t p = request->pageBitsPerPixel;
    // The bitmaps that pages are drawn into: 8 or 16 bits per component,
    // whole samples per pixel.
    if (k != 8 && k != 16)
        return false;
    // For example, gray at 16 bits asks for {16, 1, 16, 16} and passes, while gray at 1 bit fails
    // the component check above.
    return p == request->samplesPerPixel * k;
}

// ---- The colour space --------------------------------------------------------------

CGColorSpaceRef VirtualScanner::newColorspaceForCurrentFunctionalUnitSettingsAndBitsPerPixel(
    uint32_t* bitsPerComponent, uint32_t* bitsPerPixel)
{
    const uint32_t type = pixelType();
    // Black and white always asks with depth 8, whatever the bit depth setting holds.
    const auto request = colourSpaceRequestFor(type, type == 0 ? 8 : bitDepth());
    if (!request)
        return nullptr;
    // The profile path: the temporary folder (ending in "/") and "vs-" with
    // the process id. The framework writes nothing there.
    const std::string temporary = NSTemporaryDirectory();
    // The path is empty when there is no temporary folder. With "/tmp/" and process id 412 it is
    // "/tmp/vs-412".
    const std::string profilePath = temporary.empty() ? std::string() : temporary + "vs-" + std::to_string(::getpid());
    const auto mode = colorSyncMode();
    const CFStringRef modeString = mode ? CFStringCreate(*mode) : nullptr;
    // A scanner without a device object id passes 0. The out parameters below are set even when
    // the framework returns no space.
    CGColorSpaceRef space = ICDCreateColorSpace(request->bitsPerPixel, request->samplesPerPixel,
                                                deviceObjectID().value_or(0), modeString, nullptr,
                                                profilePath.c_str());
    if (bitsPerComponent != nullptr)
        *bitsPerComponent = request->bitsPerComponent;
    if (bitsPerPixel != nullptr)
        *bitsPerPixel = request->pageBitsPerPixel;
    return space;
}

// ---- The document path and the raw file --------------------------------------------

namespace {

// A reason for the log: a folder's path and what the system said.
constexpr std::size_t kReasonBytes = 1024;

// A path with a leading "~" expanded to the user's home folder.
std::string expandTilde(const std::string& path)
{
    // Only "~" alone or "~/…" is expanded, so "~/Scans" becomes the home folder followed by
    // "/Scans", while "~other/x" is returned unchanged.
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/'))
        return path;
    const auto home = VirtualScannerGetServices().homeFolder();
    // Without a home folder the path stays as given.
    return home ? *home + path.substr(1) : path;
}

}  // namespace

bool VirtualScanner::setOutputFilePath()
{
    releasePageFiles();  // nothing of an earlier page stays open
    // The document path is cleared first, so a failure below leaves no earlier page's path behind.
    setDocumentFilePath(std::nullopt);

    const auto extensionProperty = documentExtension();
    std::string extension = extensionProperty.value_or("");
    if (extension.empty()) {
        // No extension given: the preferred one of the document's type.
        if (const auto uti = documentUTI())
            extension = CFStringGetString(UTTypeCopyPreferredTagWithClass(CFStringCreate(*uti),
                                                                        kUTTagClassFilenameExtension));
    }
    // An empty extension adds no dot to the name.
    const std::string dotExtension = extension.empty() ? std::string() : "." + extension;

    const auto temporary = CFCopyTemporaryDirectoryPath();
    if (!temporary) {
        ktLogError("the page's files need a temporary folder");
        return false;
    }
    std::string folder;
    std::string base;
    if (const auto documentFolder = documentFolderPath()) {
        folder = expandTilde(*documentFolder);
        base = documentName().value_or("");
        if (base.empty())
            base = "Scan";
    } else {
        folder = *temporary;
        char id[9];
        // With no document folder, the name is the device object id in 8 hex digits, so id 26
        // gives "0000001a_scan" in the temporary folder.
        std::snprintf(id, sizeof id, "%08x", deviceObjectID().value_or(0));
        base = std::string(id) + "_scan";
    }
    std::string why;
    _partialDocument = PartialDocument::create(folder, base, dotExtension, *temporary, why);
    if (!_partialDocument) {
        ktLogError(printableText(why, kReasonBytes));
        return false;
    }

    int rawFd = -1;
    // The duplicate descriptor, marked close-on-exec, lets the raw FILE be closed without closing
    // the partial document's own descriptor.
    if (isDocumentUTI_ICA_RAW()) {
        // The document itself is the raw file.
        rawFd = ::fcntl(_partialDocument->fd(), F_DUPFD_CLOEXEC, 0);
    } else if (auto cache = createRawImageCache(*temporary, why)) {
        // The cache's path is kept so that deleteRawImageCache can remove the file later.
        _rawImageFileCachePath = cache->second;
        rawFd = cache->first;
    } else {
        ktLogError(printableText(why, kReasonBytes));
    }
    if (rawFd >= 0)
        _rawImageFile.reset(::fdopen(rawFd, "w+b"));
    if (!_rawImageFile) {
        if (rawFd >= 0)
            ::close(rawFd);
        // Any failure leaves no page file open: the cache and the partial document go too.
        releasePageFiles();
        return false;
    }
    return true;
}

bool VirtualScanner::publishDocument()
{
    if (!_partialDocument)
        return false;
    // A raw document's buffered rows must reach the file before it is named, so the raw FILE is
    // flushed and closed first.
    if (isDocumentUTI_ICA_RAW() && !closeRawFile()) {
        ktLogError("the raw document could not be written");
        return false;
    }
    std::string why;
    const auto path = _partialDocument->publish(why);
    if (!path) {
        ktLogError(printableText(why, kReasonBytes));
        return false;
    }
    // The path is set only once the document is whole and named.
    setDocumentFilePath(*path);
    return true;
}

bool VirtualScanner::openRawFileForWriting()
{
    std::FILE* file = _rawImageFile.get();
    if (file == nullptr)
        return false;
    std::clearerr(file);
    // The error flags are cleared, pending bytes are flushed, the file is emptied and the position
    // is set to the start. A new header and rows then replace anything written before.
    return std::fflush(file) == 0 && ::ftruncate(::fileno(file), 0) == 0 && std::fseek(file, 0, SEEK_SET) == 0;
}

bool VirtualScanner::writeRawFileWithBufferOfSize(const void* bytes, uint64_t size)
{
    std::FILE* file = _rawImageFile.get();
    // Zero bytes with a null pointer is allowed and writes nothing.
    if (file == nullptr || (size > 0 && bytes == nullptr))
        return false;
    // A short write or a set error flag counts as failure.
    return std::fwrite(bytes, 1, size_t(size), file) == size_t(size) && !std::ferror(file);
}

bool VirtualScanner::flushRawFile()
{
    std::FILE* file = _rawImageFile.get();
    return file != nullptr && std::fflush(file) == 0 && !std::ferror(file);
}

bool VirtualScanner::closeRawFile()
{
    // Ownership leaves the unique pointer before fclose, so the file is closed once. A missing
    // file counts as closed.
    std::FILE* file = _rawImageFile.release();
    if (file == nullptr)
        return true;
    const bool written = std::fflush(file) == 0 && !std::ferror(file);
    // fclose runs even when the flush failed, so the descriptor is released either way.
    const bool closed = std::fclose(file) == 0;
    return written && closed;
}

bool VirtualScanner::openRawFileForReading()
{
    std::FILE* file = _rawImageFile.get();
    // The flush makes the rows just written visible to the reads that follow.
    if (file == nullptr || std::fflush(file) != 0)
        return false;
    // Reading starts past the 112-byte header, at the first row.
    return std::fseek(file, long(kRawImageFileHeaderSize), SEEK_SET) == 0;
}

uint64_t VirtualScanner::readRawFileWithBufferOfSize(void* buffer, uint64_t size)
{
    std::FILE* file = _rawImageFile.get();
    if (file == nullptr || buffer == nullptr)
        return 0;
    // Returns the number of bytes read, which is fewer at the end of the file or after an error.
    return std::fread(buffer, 1, size_t(size), file);
}

void VirtualScanner::rewindRawFile()
{
    if (std::FILE* file = _rawImageFile.get())
        std::fseek(file, long(kRawImageFileHeaderSize), SEEK_SET);
}

void VirtualScanner::releasePageFiles()
{
    // The raw FILE is closed before its cache is deleted, and the partial document is released
    // last.
    _rawImageFile.reset();
    _rawCGImageRef.reset();
    deleteRawImageCache();
    _partialDocument.reset();
}

// ---- The page conversion -------------------------------------------------------------

namespace {

size_t providerGetBytes(void* info, void* buffer, size_t count)
{
    // Each callback casts info back to the VirtualScanner passed to CGDataProviderCreateSequential
    // and forwards to its method.
    return static_cast<VirtualScanner*>(info)->getBytesOfSize(buffer, count);
}

off_t providerSkipForward(void* info, off_t count)
{
    // Returns the offset skipped, or 0 when the skip is refused.
    return off_t(static_cast<VirtualScanner*>(info)->skipBytes(int64_t(count)));
}

void providerRewind(void* info) { static_cast<VirtualScanner*>(info)->rewind(); }

void providerReleaseInfo(void* info) { static_cast<VirtualScanner*>(info)->releaseProvider(); }

// Version 0 of the sequential callbacks: get bytes, skip forward, rewind and release.
const CGDataProviderSequentialCallbacks kProviderCallbacks = {
    0, &providerGetBytes, &providerSkipForward, &providerRewind, &providerReleaseInfo,
};

}  // namespace

size_t VirtualScanner::getBytesOfSize(void* buffer, size_t size)
{
    return size_t(readRawFileWithBufferOfSize(buffer, size));
}

int64_t VirtualScanner::skipBytes(int64_t count)
{
    std::FILE* file = _rawImageFile.get();
    // Nothing is skipped for a non-positive count or for one too large for fseek's long.
    if (file == nullptr || count <= 0 || count > LONG_MAX)
        return 0;
    // The skip is all or nothing: a skip of 300 that succeeds answers 300, and a failed one
    // answers 0.
    return std::fseek(file, long(count), SEEK_CUR) == 0 ? count : 0;
}

void VirtualScanner::rewind() { rewindRawFile(); }

// This only logs; nothing is freed here.
void VirtualScanner::releaseProvider() { ktLogLine("Release Provider"); }

bool VirtualScanner::convertRawFileToDocument(const ScanPageFormat& format)
{
    bool saved = false;
    {
        // The provider reads the raw file's rows through this scanner when the image is encoded,
        // not here.
        const CGDataProviderRef provider = CGDataProviderCreateSequential(this, &kProviderCallbacks);
        _rawCGImageRef = CGImageCreate(format.width, format.height, format.declaredBitsPerComponent,
                                       format.declaredBitsPerPixel, size_t(format.rowBytes), format.colorSpace,
                                       0, provider, nullptr, false, kCGRenderingIntentDefault);
        // A missing image still goes on to the save, which then writes nothing and answers false.
        if (!_rawCGImageRef)
            ktLogError("CGImageCreate failed");
        // The image holds the provider from here on.
    }
    saved = saveImageWithWidthAndHeight(format.width, format.height);
    // The image, and the provider it holds, are released before returning.
    _rawCGImageRef.reset();
    return saved;
}

bool VirtualScanner::saveImageWithWidthAndHeight(uint32_t /*width*/, uint32_t /*height*/)
{
    bool written = false;
    // The encoder writes into the page's partial document, never into a
    // file that it opens by name.
    const CGDataConsumerRef consumer =
        _partialDocument ? CGDataConsumerCreateWithFileDescriptor(_partialDocument->fd()) : nullptr;
    // This places the raw file after its header before the encoder pulls rows through the
    // provider.
    const bool readable = openRawFileForReading();
    const auto uti = documentUTI();
    CGImageDestinationRef destination;
    if (consumer && uti)
        destination = CGImageDestinationCreateWithDataConsumer(consumer, CFStringCreate(*uti), 1, nullptr);
    if (!destination) {
        ktLogError("CGImageDestinationCreateWithURL failed");
    } else if (_rawCGImageRef && readable) {
        CGImageDestinationAddImage(destination, _rawCGImageRef, scannedImageMetadata());
        // Finalize is where the rows are read from the raw file and encoded into the partial
        // document.
        written = CGImageDestinationFinalize(destination);
        if (!written)
            ktLogError("the document could not be written: " +
                       printableText(CGImageDestinationCopyErrorDescription(destination)));
    }
    destination.reset();
    // The raw file is closed and its cache deleted whether or not the encode succeeded.
    closeRawFile();
    deleteRawImageCache();
    // The document is named only after a finished encode; when writing fails, publishDocument is
    // never called.
    return written && publishDocument();
}
