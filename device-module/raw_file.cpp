// The raw image file of the progress mode without data, the colour space of
// the current settings, and the page's document: its path (reserved before
// anything is written), the raw rows, and the conversion into the client's
// format through a sequential data provider.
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

LockedValue<ScanServices> installedScanServices;

}  // namespace

void VirtualScannerSetScanServices(ScanServices services) { installedScanServices.set(std::move(services)); }

ScanServices VirtualScannerGetScanServices()
{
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
        if (d > UINT32_MAX / 3)
            return std::nullopt;
        return ColourSpaceRequest{3 * d, 3, d, 3 * (d / 8 * 8)};
    case 5:  // CMYK
        if (d > UINT32_MAX / 4)
            return std::nullopt;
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
    const auto request = colourSpaceRequestFor(pixelType, bitDepth);
    if (!request)
        return false;
    const uint32_t k = request->bitsPerComponent;
    const uint32_t p = request->pageBitsPerPixel;
    // The bitmaps that pages are drawn into: 8 or 16 bits per component,
    // whole samples per pixel.
    if (k != 8 && k != 16)
        return false;
    return p == request->samplesPerPixel * k;
}

// ---- The colour space --------------------------------------------------------------

CGColorSpaceRef VirtualScanner::newColorspaceForCurrentFunctionalUnitSettingsAndBitsPerPixel(
    uint32_t* bitsPerComponent, uint32_t* bitsPerPixel)
{
    const uint32_t type = pixelType();
    const auto request = colourSpaceRequestFor(type, type == 0 ? 8 : bitDepth());
    if (!request)
        return nullptr;
    // The profile path: the temporary folder (ending in "/") and "vs-" with
    // the process id. The framework writes nothing there.
    const std::string temporary = NSTemporaryDirectory();
    const std::string profilePath = temporary.empty() ? std::string() : temporary + "vs-" + std::to_string(::getpid());
    const auto mode = colorSyncMode();
    const CFStringRef modeString = mode ? CFStringCreate(*mode) : nullptr;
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

// A path with a leading "~" expanded to the user's home folder.
std::string expandTilde(const std::string& path)
{
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/'))
        return path;
    const auto home = VirtualScannerGetServices().homeFolder();
    return home ? *home + path.substr(1) : path;
}

std::pair<uint64_t, uint64_t> fileIdentity(const struct stat& st) { return {uint64_t(st.st_dev), uint64_t(st.st_ino)}; }

}  // namespace

bool VirtualScanner::setOutputFilePath()
{
    releasePageFiles(/*keepDocument=*/true);  // nothing of an earlier page stays open
    setDocumentFilePath(std::nullopt);

    const auto extensionProperty = documentExtension();
    std::string extension = extensionProperty.value_or("");
    if (extension.empty()) {
        // No extension given: the preferred one of the document's type.
        if (const auto uti = documentUTI())
            extension = CFStringGetString(UTTypeCopyPreferredTagWithClass(CFStringCreate(*uti),
                                                                        kUTTagClassFilenameExtension));
    }
    const std::string dotExtension = extension.empty() ? std::string() : "." + extension;

    std::string folder;
    std::string base;
    if (const auto documentFolder = documentFolderPath()) {
        folder = expandTilde(*documentFolder);
        base = documentName().value_or("");
        if (base.empty())
            base = "Scan";
    } else {
        folder = CFCopyTemporaryDirectoryPath().value_or("");
        if (folder.empty())
            return false;
        char id[9];
        std::snprintf(id, sizeof id, "%08x", deviceObjectID().value_or(0));
        base = std::string(id) + "_scan";
    }

    // The first candidate that does not exist yet, taken by creating it
    // exclusively: a symbolic link of that name (even a dangling one) counts
    // as taken and is never followed.
    const bool raw = isDocumentUTI_ICA_RAW();
    int documentFd = -1;
    std::string path;
    for (uint64_t counter = 0;; ++counter) {
        path = folder + "/" + base + (counter == 0 ? std::string() : " " + std::to_string(counter)) + dotExtension;
        documentFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (documentFd >= 0)
            break;
        if (errno != EEXIST || counter == UINT64_MAX) {
            ktLogError("cannot create the document " + printableText(path) + ": " + std::strerror(errno));
            return false;
        }
    }
    struct stat st {};
    if (::fstat(documentFd, &st) != 0) {
        ::close(documentFd);
        ::unlink(path.c_str());
        return false;
    }
    setDocumentFilePath(path);
    _reservedDocumentFile = fileIdentity(st);

    if (raw) {
        // The document itself is the raw file.
        _rawImageFile.reset(::fdopen(documentFd, "w+b"));
        if (!_rawImageFile) {
            ::close(documentFd);
            releasePageFiles(/*keepDocument=*/false);
            return false;
        }
        return true;
    }
    // A placeholder that the encoder writes into.
    ::close(documentFd);

    // The raw cache: a new private file whose descriptor is kept.
    const auto temporary = CFCopyTemporaryDirectoryPath();
    std::string cacheTemplate = temporary ? *temporary + "/icaRawImageXXXXXX.ica" : std::string();
    if (cacheTemplate.empty() || cacheTemplate.size() > 511) {
        ktLogError("no raw image cache can be made in the temporary folder");
        releasePageFiles(/*keepDocument=*/false);
        return false;
    }
    const int cacheFd = ::mkostemps(cacheTemplate.data(), 4, O_CLOEXEC);
    if (cacheFd < 0) {
        ktLogError(std::string("cannot create the raw image cache: ") + std::strerror(errno));
        releasePageFiles(/*keepDocument=*/false);
        return false;
    }
    _rawImageFileCachePath = cacheTemplate;
    _rawImageFile.reset(::fdopen(cacheFd, "w+b"));
    if (!_rawImageFile) {
        ::close(cacheFd);
        releasePageFiles(/*keepDocument=*/false);
        return false;
    }
    return true;
}

bool VirtualScanner::openRawFileForWriting()
{
    std::FILE* file = _rawImageFile.get();
    if (file == nullptr)
        return false;
    std::clearerr(file);
    return std::fflush(file) == 0 && ::ftruncate(::fileno(file), 0) == 0 && std::fseek(file, 0, SEEK_SET) == 0;
}

bool VirtualScanner::writeRawFileWithBufferOfSize(const void* bytes, uint64_t size)
{
    std::FILE* file = _rawImageFile.get();
    if (file == nullptr || (size > 0 && bytes == nullptr))
        return false;
    return std::fwrite(bytes, 1, size_t(size), file) == size_t(size) && !std::ferror(file);
}

bool VirtualScanner::flushRawFile()
{
    std::FILE* file = _rawImageFile.get();
    return file != nullptr && std::fflush(file) == 0 && !std::ferror(file);
}

bool VirtualScanner::closeRawFile()
{
    std::FILE* file = _rawImageFile.release();
    if (file == nullptr)
        return true;
    const bool written = std::fflush(file) == 0 && !std::ferror(file);
    const bool closed = std::fclose(file) == 0;
    return written && closed;
}

bool VirtualScanner::openRawFileForReading()
{
    std::FILE* file = _rawImageFile.get();
    if (file == nullptr || std::fflush(file) != 0)
        return false;
    return std::fseek(file, long(kRawImageFileHeaderSize), SEEK_SET) == 0;
}

uint64_t VirtualScanner::readRawFileWithBufferOfSize(void* buffer, uint64_t size)
{
    std::FILE* file = _rawImageFile.get();
    if (file == nullptr || buffer == nullptr)
        return 0;
    return std::fread(buffer, 1, size_t(size), file);
}

void VirtualScanner::rewindRawFile()
{
    if (std::FILE* file = _rawImageFile.get())
        std::fseek(file, long(kRawImageFileHeaderSize), SEEK_SET);
}

void VirtualScanner::releasePageFiles(bool keepDocument)
{
    _rawImageFile.reset();
    _rawCGImageRef.reset();
    deleteRawImageCache();
    const auto reserved = std::exchange(_reservedDocumentFile, std::nullopt);
    if (keepDocument || !reserved)
        return;
    const auto path = documentFilePath();
    struct stat st {};
    if (path && ::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode) && fileIdentity(st) == *reserved)
        ::unlink(path->c_str());
}

// ---- The page conversion -------------------------------------------------------------

namespace {

size_t providerGetBytes(void* info, void* buffer, size_t count)
{
    return static_cast<VirtualScanner*>(info)->getBytesOfSize(buffer, count);
}

off_t providerSkipForward(void* info, off_t count)
{
    return off_t(static_cast<VirtualScanner*>(info)->skipBytes(int64_t(count)));
}

void providerRewind(void* info) { static_cast<VirtualScanner*>(info)->rewind(); }

void providerReleaseInfo(void* info) { static_cast<VirtualScanner*>(info)->releaseProvider(); }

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
    if (file == nullptr || count <= 0 || count > LONG_MAX)
        return 0;
    return std::fseek(file, long(count), SEEK_CUR) == 0 ? count : 0;
}

void VirtualScanner::rewind() { rewindRawFile(); }

void VirtualScanner::releaseProvider() { ktLogLine("Release Provider"); }

bool VirtualScanner::convertRawFileToDocument(const ScanPageFormat& format)
{
    bool saved = false;
    {
        const CGDataProviderRef provider = CGDataProviderCreateSequential(this, &kProviderCallbacks);
        _rawCGImageRef = CGImageCreate(format.width, format.height, format.declaredBitsPerComponent,
                                       format.declaredBitsPerPixel, size_t(format.rowBytes), format.colorSpace,
                                       0, provider, nullptr, false, kCGRenderingIntentDefault);
        if (!_rawCGImageRef)
            ktLogError("CGImageCreate failed");
        // The image holds the provider from here on.
    }
    saved = saveImageWithWidthAndHeight(format.width, format.height);
    _rawCGImageRef.reset();
    return saved;
}

bool VirtualScanner::saveImageWithWidthAndHeight(uint32_t /*width*/, uint32_t /*height*/)
{
    bool written = false;
    const auto path = documentFilePath();
    const CFURLRef url = path ? CFURLCreateWithFileSystemPath(*path, kCFURLPOSIXPathStyle, false) : nullptr;
    const bool readable = openRawFileForReading();
    const auto uti = documentUTI();
    CGImageDestinationRef destination;
    if (url && uti)
        destination = CGImageDestinationCreateWithURL(url, CFStringCreate(*uti), 1, nullptr);
    if (!destination) {
        ktLogError("CGImageDestinationCreateWithURL failed");
    } else if (_rawCGImageRef && readable) {
        CGImageDestinationAddImage(destination, _rawCGImageRef, scannedImageMetadata());
        written = CGImageDestinationFinalize(destination);
        if (!written)
            ktLogError("the document could not be written: " +
                       printableText(CGImageDestinationCopyErrorDescription(destination)));
    }
    destination.reset();
    closeRawFile();
    deleteRawImageCache();
    return written;
}
