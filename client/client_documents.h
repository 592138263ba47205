// The documents that kt6581-scan writes itself, when the bands bring it the
// page's pixels (--progress-mode data and scandata).
//
// Into a folder: the document is a partial document (partial_document.h),
// made before the scan, so that a folder that cannot take it is found
// before the page is captured; the page is written into it and it takes the
// first free name only once it is whole. To standard output: an image
// format is encoded into a file of the temporary folder that never has a
// name (the encoders read back what they wrote), then copied out; the raw
// format goes out as it is written. A Ctrl-C (interrupts.h) cancels the
// document until it is complete: until it has its name, or until its first
// byte goes to standard output.
#pragma once

#include "partial_document.h"
#include "scan_options.h"

#include <CoreFoundation.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ktscan {

// A page assembled from the bands that carried its pixels.
struct Page {
    uint32_t width = 0, height = 0, bytesPerRow = 0;
    uint32_t bitsPerComponent = 8, samplesPerPixel = 3;
    std::vector<uint8_t> pixels;
    uint64_t rowsReceived = 0;
};

// How the document is to be made.
struct DocumentFormat {
    FileFormat format = FileFormat::Tiff;
    uint32_t resolution = 300;      // the raw header's
    CFDictionaryRef metadata;       // the image formats' properties
};

enum class DocumentOutcome { Written, Cancelled, Failed };

// The raw layout (the module's 112-byte header, then the rows), written in
// order into fd, which may be a pipe. False, with why, when a write fails.
bool writeRawDocument(int fd, const Page& page, uint32_t resolution, std::string& why);

// The page encoded into fd, a regular file open for reading and writing,
// its rows read as the encoder asks for them; a cancel set meanwhile ends
// the encoding. False, with why, when it fails or was cancelled.
bool writeImageDocument(int fd, const Page& page, const DocumentFormat& format, const std::atomic<bool>& cancel,
                        std::string& why);

// A document in a folder, from before the scan until it has its name; while
// it lives, a second Ctrl-C removes it.
class FolderDocument {
public:
    // For NAME.EXT (extension without its dot, or ""). Nothing, with why
    // naming the folder and the reason, when the folder cannot take it.
    static std::optional<FolderDocument> create(const std::string& folder, const std::string& name,
                                                const std::string& extension, std::string& why);
    ~FolderDocument();
    FolderDocument(FolderDocument&& other) noexcept;
    FolderDocument& operator=(FolderDocument&& other) noexcept;
    FolderDocument(const FolderDocument&) = delete;
    FolderDocument& operator=(const FolderDocument&) = delete;

    // Writes the page and names the document: Written with its path in
    // result; Cancelled (cancel set before the name was taken) or Failed
    // with why in result. Either way but Written, nothing is left.
    DocumentOutcome save(const Page& page, const DocumentFormat& format, const std::atomic<bool>& cancel,
                         std::string& result);

private:
    explicit FolderDocument(PartialDocument partial) : partial_(std::move(partial)) {}
    void release();
    std::optional<PartialDocument> partial_;
};

// Where a document for standard output is encoded: a file in the
// temporary folder that never has a name. Made before the scan.
class UnnamedFile {
public:
    // Nothing, with why, when the temporary folder cannot hold one.
    static std::optional<UnnamedFile> create(std::string& why);
    ~UnnamedFile();
    UnnamedFile(UnnamedFile&& other) noexcept;
    UnnamedFile& operator=(UnnamedFile&& other) noexcept;
    UnnamedFile(const UnnamedFile&) = delete;
    UnnamedFile& operator=(const UnnamedFile&) = delete;
    int fd() const { return fd_; }

private:
    explicit UnnamedFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Writes the document to out (standard output): the raw format straight,
// an image format encoded into encoding first (which must be given for
// one). Cancelled when cancel was set before the first byte went out.
DocumentOutcome writeToStandardOutput(int out, const Page& page, const DocumentFormat& format,
                                      const UnnamedFile* encoding, const std::atomic<bool>& cancel,
                                      std::string& why);

// Copies bytes to out whole (a short write or EINTR goes on). False, with
// errno, when a write fails.
bool writeAll(int out, const uint8_t* bytes, size_t size);

// Why the folder cannot take a new document (the module's or this
// program's), found by making one there and removing it at once; nothing
// when it can (or when this program has no temporary folder to try it).
std::optional<std::string> folderRefusesDocuments(const std::string& folder);

}  // namespace ktscan
