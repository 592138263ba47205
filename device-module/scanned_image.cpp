// Scanned-image objects and the scanner object's answers about them: how
// many there are, the record at an index, and the bytes of an image's file.
#include "ScannedImage.h"
#include "VirtualScanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

// The image is built from the file's lstat result, so a path that cannot be examined gives null
// and no object; for a symbolic link, lstat describes the link itself, not its target.
std::unique_ptr<ScannedImage> ScannedImage::initWithFilePathScannerObjectImageWidthImageHeight(
    const std::string& filePath, VirtualScanner* scannerObject, uint32_t imageWidth, uint32_t imageHeight)
{
    struct stat status {};
    if (::lstat(filePath.c_str(), &status) != 0)
        return nullptr;
    auto image = std::make_unique<ScannedImage>(Key{});
    image->_filePath = filePath;
    // Device and inode are kept so that removeFile deletes only this same file, not another one
    // that has since taken its path.
    image->_fileDevice = status.st_dev;
    image->_fileInode = status.st_ino;
    ScannerObjectInfo& record = image->_objectInfo;
    // The record is reset to its defaults first, so any field not set below keeps its default
    // value.
    record = ScannerObjectInfo{};
    record.icaObjectInfo.objectType = kICAObjectTypeFile;
    record.icaObjectInfo.objectSubtype = kICAObjectSubtypeImage;
    // For example, a 5368709120-byte file is recorded as 1073741824.
    record.dataSize = uint32_t(uint64_t(status.st_size));  // the low 32 bits
    record.dataWidth = imageWidth;
    record.dataHeight = imageHeight;
    record.privateData = scannerObject;
    // The object name is the last path component, so "/a/b/scan.tiff" gives "scan.tiff"; a path
    // without a slash is used whole.
    const std::size_t slash = filePath.rfind('/');
    ICDSetObjectName(record, slash == std::string::npos ? filePath : filePath.substr(slash + 1));
    ICDSetCreationDate(record, std::time(nullptr));
    return image;
}

void ScannedImage::removeFile()
{
    if (_fileRemoved)
        return;
    // The flag is set before the check, so a second call does nothing, even when the first call
    // deleted nothing because the file was missing or had changed.
    _fileRemoved = true;
    struct stat status {};
    if (::lstat(_filePath.c_str(), &status) == 0 && status.st_dev == _fileDevice && status.st_ino == _fileInode)
        ::unlink(_filePath.c_str());
}

ScannerObjectInfo ScannedImage::objectInfo() const
{
    // The mutex orders this read against setIcaObject on another thread; the caller gets a copy
    // and reads it without the lock.
    std::lock_guard lock(_objectInfoMutex);
    return _objectInfo;
}

uint32_t ScannedImage::icaObject() const
{
    std::lock_guard lock(_objectInfoMutex);
    return _objectInfo.icaObject;
}

// The id is set after the client announces the image; the read and remove requests find images by
// this id.
void ScannedImage::setIcaObject(uint32_t icaObject)
{
    std::lock_guard lock(_objectInfoMutex);
    _objectInfo.icaObject = icaObject;
}

ICAError VirtualScanner::updateObjectInfoForScannedImageAtIndex(ScannerObjectInfo* objectInfo, uint64_t index) const
{
    // An index past the end or an empty slot gives kICDParamErr and leaves *objectInfo unchanged.
    if (objectInfo == nullptr || index >= _scannedImages.size() || !_scannedImages[index])
        return kICDParamErr;
    *objectInfo = _scannedImages[index]->objectInfo();
    return kICDNoErr;
}

ICAError VirtualScanner::readFileDataWithObjectInfoIntoBufferWithOffsetAndLength(const ScannerObjectInfo* objectInfo,
                                                                                void* buffer, uint32_t offset,
                                                                                uint32_t* length) const
{
    // A null buffer is accepted only when the requested length is zero; that call delivers zero
    // bytes.
    if (objectInfo == nullptr || length == nullptr || (buffer == nullptr && *length > 0))
        return kICDParamErr;
    // The image is matched by its ICA object id, not by index; when several images share an id,
    // the first one wins.
    const auto image = std::find_if(_scannedImages.begin(), _scannedImages.end(), [&](const auto& candidate) {
        return candidate && candidate->icaObject() == objectInfo->icaObject;
    });
    // An image whose file was already removed is refused, even if its path now names a file again.
    if (image == _scannedImages.end() || (*image)->fileRemoved())
        return kICDParamErr;
    const std::string& path = (*image)->filePath();
    // Only a regular file is read (opening anything else could block).
    struct stat status {};
    // stat follows links, so a link to a regular file passes this check.
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return kICDParamErr;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return kICDParamErr;

    // Reports the bytes really delivered: fewer at the end of the file, none
    // past it.
    const uint32_t wanted = *length;
    auto* bytes = static_cast<unsigned char*>(buffer);
    uint32_t delivered = 0;
    bool failed = false;
    while (delivered < wanted) {
        // offset and delivered are widened to off_t before they are added, so offset 4294967295
        // plus 10 delivered does not wrap in 32 bits.
        const ssize_t n = ::pread(fd, bytes + delivered, wanted - delivered, off_t(offset) + off_t(delivered));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            failed = true;
            break;
        }
        // End of file ends the loop with a short count: for a 100-byte file, offset 90 and length
        // 20 deliver 10 bytes; an offset past the end delivers 0 bytes with no error.
        if (n == 0)
            break;
        delivered += uint32_t(n);
    }
    ::close(fd);
    *length = delivered;
    // On a read error, *length still reports the bytes read before the failure.
    return failed ? kICDParamErr : kICDNoErr;
}

ICAError VirtualScanner::removeObject(const ScannerObjectInfo* objectInfo)
{
    if (objectInfo == nullptr)
        return kICDParamErr;
    const auto image = std::find_if(_scannedImages.begin(), _scannedImages.end(), [&](const auto& candidate) {
        return candidate && candidate->icaObject() == objectInfo->icaObject;
    });
    if (image == _scannedImages.end())
        return kICDParamErr;
    ::unlink((*image)->filePath().c_str());
    // Erasing the entry destroys the image, and every image after it moves down one index.
    _scannedImages.erase(image);
    return kICDNoErr;
}

void VirtualScanner::removeFilesOfScannedImages()
{
    // Only the files are deleted; the objects stay in the list, so their records can still be read
    // by index, but reads of their data are refused.
    for (const auto& image : _scannedImages)
        if (image)
            image->removeFile();
}

ICAError VirtualScanner::addScannedImageAndAnnounce(std::unique_ptr<ScannedImage> image, uint32_t* newICAObject)
{
    ScannerObjectInfo* device = deviceObjectInfo();
    if (!image || device == nullptr)
        return kICDParamErr;
    // Announced at its own index, where the get-object-info request finds it.
    const uint32_t index = uint32_t(_scannedImages.size());
    _scannedImages.push_back(std::move(image));
    uint32_t id = 0;
    const ICAError status = ICDScannerNewObjectInfoCreated(device, index, &id);
    if (status != kICDNoErr) {
        // On failure the image is dropped again, so the list keeps only announced images.
        _scannedImages.pop_back();
        return status;
    }
    _scannedImages.back()->setIcaObject(id);
    if (newICAObject != nullptr)
        *newICAObject = id;
    return kICDNoErr;
}
