// Image sources and destinations on plain paths: what the CF-shaped entry
// points of ImageIO.h stand on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs.h"

namespace ktimageio {

class Source {
public:
    // A source on the image file at path (an absolute path): null when it
    // is not a readable regular file of a kind that can be read (JPEG, PNG,
    // TIFF).
    static std::unique_ptr<Source> open(const std::string& path);

    FileKind kind() const { return kind_; }
    // The header of the first image; nothing when it cannot be read.
    std::optional<HeaderInfo> header() const;
    // The first image, decoded (the same image again while one is held);
    // null for a truncated or corrupt file.
    CGImageRef image();

private:
    Source(std::string path, FileKind kind) : path_(std::move(path)), kind_(kind) {}
    std::string path_;
    FileKind kind_;
    std::weak_ptr<CGImage> last_;
};

// The file kind a type identifier names for writing ("public.tiff",
// "public.jpeg", "public.png", "com.microsoft.bmp"), Unknown otherwise.
FileKind writableKind(std::string_view typeIdentifier);

class Destination {
public:
    // Null for a type that cannot be written or a count of 0 (or above 1 for
    // the one-image formats).
    static std::unique_ptr<Destination> create(const std::string& path,
                                               std::string_view typeIdentifier, size_t count);
    // The same into a file that the caller holds open for reading and
    // writing (the descriptor stays the caller's): the document replaces
    // what it held, and a failed finalize leaves it empty.
    static std::unique_ptr<Destination> create(int fd, std::string_view typeIdentifier, size_t count);

    // False (and the destination failed) past its count or after finalize.
    bool add(const CGImageRef& image, const PageProperties& properties);
    // Writes the document: true when every image was encoded and the file
    // closed. On failure nothing is left at the path (a partly written file
    // is removed). A second finalize answers false.
    bool finalize();
    const std::string& error() const { return error_; }

private:
    Destination(std::string path, int fd, FileKind kind, size_t count)
        : path_(std::move(path)), fd_(fd), kind_(kind), count_(count) {}
    bool write();
    // Empties the open file and encodes the pages into it.
    bool encodeInto(int fd, const std::string& name);
    std::string path_;
    int fd_ = -1;  // the caller's file, or -1: the file at path_
    FileKind kind_;
    size_t count_;
    std::vector<Page> pages_;
    bool failed_ = false;
    bool finalized_ = false;
    std::string error_;
};

// The preferred file-name extension of a type identifier, when it is known.
std::optional<std::string> preferredExtension(std::string_view typeIdentifier);

} // namespace ktimageio
