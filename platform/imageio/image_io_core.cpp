/*
 * Source sniffs a file's first bytes once, when it is opened, and then reads the header or decodes
 * by path on each request, keeping only a weak link to the last decoded image. Destination
 * collects pages through add, up to its count, and finalize writes them all in one go. It writes
 * either into the caller's descriptor or into a file it creates at its path and removes on
 * failure. One table of type identifiers gives both the writable kind and the preferred extension.
 * A std::exception thrown while decoding or encoding becomes a failure instead of leaving these
 * calls.
 */
#include "image_io_core.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cg_internal.h"

namespace ktimageio {

// Relative paths are refused. O_NONBLOCK keeps open from waiting on a FIFO before fstat can turn
// it away. The descriptor is closed right after sniffing, and every later read opens the path
// again.
std::unique_ptr<Source> Source::open(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return nullptr;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    uint8_t magic[16];
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        n = ::read(fd, magic, sizeof magic);
    ::close(fd);
    // Up to 16 bytes are sniffed; an empty or unreadable file stops here.
    if (n <= 0)
        return nullptr;
    const FileKind kind = sniffKind(magic, size_t(n));
    if (kind != FileKind::Jpeg && kind != FileKind::Png && kind != FileKind::Tiff)
        return nullptr;
    return std::unique_ptr<Source>(new Source(path, kind));
}

// Reads the file at each call, so it reflects the file as it is now, not as it was at open.
std::optional<HeaderInfo> Source::header() const
{
    HeaderInfo info;
    bool ok = false;
    switch (kind_) {
    case FileKind::Jpeg: ok = readJpegHeader(path_, &info); break;
    case FileKind::Png: ok = readPngHeader(path_, &info); break;
    case FileKind::Tiff: ok = readTiffHeader(path_, &info); break;
    default: break;
    }
    if (!ok)
        return std::nullopt;
    return info;
}

CGImageRef Source::image()
{
    // While a caller still holds the last decoded image, that image is returned and no decode is
    // done. Once every holder lets it go, the next call decodes again.
    if (CGImageRef held = last_.lock())
        return held;
    CGImageRef image;
    try {
        switch (kind_) {
        case FileKind::Jpeg: image = decodeJpeg(path_); break;
        case FileKind::Png: image = decodePng(path_); break;
        case FileKind::Tiff: image = decodeTiff(path_); break;
        default: break;
        }
    } catch (const std::exception&) {
        image = nullptr;  // out of memory
    }
    last_ = image;
    return image;
}

namespace {

struct TypeEntry {
    std::string_view identifier;
    std::string_view extension;
    FileKind writable;
};

// Each identifier appears once. Entries with Unknown have an extension but cannot be written.
constexpr TypeEntry kTypes[] = {
    {"public.tiff", "tiff", FileKind::Tiff},
    {"public.jpeg", "jpeg", FileKind::Jpeg},
    {"public.png", "png", FileKind::Png},
    {"com.microsoft.bmp", "bmp", FileKind::Bmp},
    {"com.compuserve.gif", "gif", FileKind::Unknown},
    {"public.jpeg-2000", "jp2", FileKind::Unknown},
    {"com.adobe.pdf", "pdf", FileKind::Unknown},
};

} // namespace

FileKind writableKind(std::string_view typeIdentifier)
{
    for (const TypeEntry& t : kTypes)
        if (t.identifier == typeIdentifier)
            return t.writable;
    return FileKind::Unknown;
}

std::optional<std::string> preferredExtension(std::string_view typeIdentifier)
{
    for (const TypeEntry& t : kTypes)
        if (t.identifier == typeIdentifier)
            return std::string(t.extension);
    return std::nullopt;
}

std::unique_ptr<Destination> Destination::create(const std::string& path,
                                                 std::string_view typeIdentifier, size_t count)
{
    const FileKind kind = writableKind(typeIdentifier);
    // Only TIFF may be created for more than one page.
    if (kind == FileKind::Unknown || path.empty() || path[0] != '/' || count == 0)
        return nullptr;
    if (kind != FileKind::Tiff && count > 1)
        return nullptr;
    return std::unique_ptr<Destination>(new Destination(path, -1, kind, count));
}

std::unique_ptr<Destination> Destination::create(int fd, std::string_view typeIdentifier, size_t count)
{
    const FileKind kind = writableKind(typeIdentifier);
    struct stat st {};
    if (kind == FileKind::Unknown || fd < 0 || count == 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    if (kind != FileKind::Tiff && count > 1)
        return nullptr;
    return std::unique_ptr<Destination>(new Destination("", fd, kind, count));
}

bool Destination::add(const CGImageRef& image, const PageProperties& properties)
{
    // After finalize, or once failed, add does nothing more and keeps the first error.
    if (finalized_ || failed_)
        return false;
    // Adding past count, or adding null, marks the whole destination failed, so finalize fails
    // too.
    if (!image || pages_.size() >= count_) {
        failed_ = true;
        error_ = image ? "more images than the destination was created for" : "no image";
        return false;
    }
    pages_.push_back(Page{image, properties});
    return true;
}

bool Destination::finalize()
{
    if (finalized_)
        return false;
    // Set before writing, so a second finalize answers false even when the first one failed.
    finalized_ = true;
    bool ok = false;
    try {
        ok = write();
    } catch (const std::exception& e) {
        error_ = std::string("cannot encode: ") + e.what();
        ok = false;
    }
    // Cleared whether or not writing succeeded.
    pages_.clear();  // lets go of the images (and their providers)
    return ok;
}

bool Destination::write()
{
    if (failed_)
        return false;
    if (pages_.empty()) {
        error_ = "no image was added";
        return false;
    }
    // On failure the caller's file is emptied, not removed, and its descriptor stays open.
    if (fd_ >= 0) {
        const bool ok = encodeInto(fd_, "the document");
        if (!ok)
            (void)::ftruncate(fd_, 0);
        return ok;
    }
    // The document's own file, never through a symbolic link; a special
    // file at the path is left alone. Open for reading too: libtiff reads
    // back its directories to link the pages.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) {
        error_ = "cannot create " + path_ + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error_ = path_ + " is not a regular file";
        return false;
    }
    // O_NONBLOCK is cleared before encoding, so that writes block normally.
    const int flags = fcntl(fd, F_GETFL);
    bool ok = flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 && encodeInto(fd, path_);
    // A failed close counts only when encoding succeeded, so that an earlier error message is
    // kept.
    if (::close(fd) != 0 && ok) {
        ok = false;
        error_ = "cannot close " + path_ + ": " + std::strerror(errno);
    }
    // On any failure, a failed close included, the file created at path_ is removed.
    if (!ok)
        ::unlink(path_.c_str());
    return ok;
}

bool Destination::encodeInto(int fd, const std::string& name)
{
    // Truncating and seeking to 0 make every encoder start on an empty file at offset 0, even when
    // the caller's descriptor held data or stood past 0.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        error_ = "cannot empty " + name + ": " + std::strerror(errno);
        return false;
    }
    switch (kind_) {
    case FileKind::Tiff: return encodeTiff(fd, pages_, &error_);
    case FileKind::Jpeg: return encodeJpeg(fd, pages_.front(), &error_);
    case FileKind::Png: return encodePng(fd, pages_.front(), &error_);
    case FileKind::Bmp: return encodeBmp(fd, pages_.front(), &error_);
    default: return false;
    }
}

} // namespace ktimageio
