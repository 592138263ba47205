// A scanned image: a document that a scan left for the client to fetch
// through the framework, with the framework's record of it.
//
// The scanner object's list owns its images (VirtualScanner::_scannedImages);
// an image refers to its scanner object by a plain pointer and never
// outlives it.
#pragma once

#include <ICADevices.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <sys/types.h>

class VirtualScanner;

class ScannedImage {
    struct Key {
        explicit Key() = default;
    };

public:
    // The image of the document at filePath, whose size is read now (the
    // file itself, not what a final symbolic link names); null when the file
    // does not exist. The record is zeroed but for: type 'file', subtype
    // 'imag', dataSize the file's size (its low 32 bits), dataWidth and
    // dataHeight as given, privateData the scanner object, name the last
    // component of the path (cut to 31 bytes of UTF-8 at a character
    // boundary) and creationDate the local time now. icaObject stays 0 until
    // the framework has given the image its id (setIcaObject).
    static std::unique_ptr<ScannedImage> initWithFilePathScannerObjectImageWidthImageHeight(
        const std::string& filePath, VirtualScanner* scannerObject, uint32_t imageWidth, uint32_t imageHeight);

    explicit ScannedImage(Key) {}
    ~ScannedImage() = default;
    ScannedImage(const ScannedImage&) = delete;
    ScannedImage& operator=(const ScannedImage&) = delete;

    // The path of the document file.
    const std::string& filePath() const { return _filePath; }
    // Deletes the document file, when its name is still the file that the
    // image was made for; from then on the image has no file (a new file
    // that takes the name is never the image's).
    void removeFile();
    bool fileRemoved() const { return _fileRemoved; }
    // A copy of the whole record, taken in one piece.
    ScannerObjectInfo objectInfo() const;
    // The object id that the framework gave the image (0 before).
    uint32_t icaObject() const;
    void setIcaObject(uint32_t icaObject);

private:
    std::string _filePath;
    ScannerObjectInfo _objectInfo{};
    // The file that the image was made for, and whether it was deleted.
    dev_t _fileDevice = 0;
    ino_t _fileInode = 0;
    bool _fileRemoved = false;

    mutable std::mutex _objectInfoMutex;  // the record is read and written whole
};
