// The documents that kt6581-scan writes itself (client_documents.h).
#include "client_documents.h"

#include "interrupts.h"
#include "raw_image_header.h"

#include <CFFolders.h>
#include <CoreGraphics.h>
#include <ImageIO.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace ktscan {

namespace {

// The page's rows for the encoder, as it asks for them; none once the
// document is cancelled, which ends the encoding.
struct PageReader {
    // The page's bytes and the cancel flag are borrowed, not owned, so both must outlive the
    // provider that reads through this reader; at is the offset of the next byte to hand out.
    const std::vector<uint8_t>* bytes;
    const std::atomic<bool>* cancel;
    size_t at = 0;
};

// Hands out up to count bytes from at onward and advances at. A return of 0 tells the encoder the
// data has ended, which is how a set cancel stops it. With 1000 bytes, at 900 and count 256, it
// copies 100 and at becomes 1000; the next call copies 0.
size_t pageGetBytes(void* info, void* buffer, size_t count)
{
    auto* r = static_cast<PageReader*>(info);
    if (r->cancel->load())
        return 0;
    const size_t n = std::min(count, r->bytes->size() - r->at);
    std::memcpy(buffer, r->bytes->data() + r->at, n);
    r->at += n;
    return n;
}

off_t pageSkip(void* info, off_t count)
{
    auto* r = static_cast<PageReader*>(info);
    // A negative count is taken as 0 and the skip stops at the end of the bytes, so at never
    // passes size(); the return is how far it actually moved.
    const size_t n = std::min(size_t(std::max<off_t>(count, 0)), r->bytes->size() - r->at);
    r->at += n;
    return off_t(n);
}

void pageRewind(void* info) { static_cast<PageReader*>(info)->at = 0; }

// "tiff" becomes ".tiff"; an empty extension stays empty, so the name gets no lone dot.
std::string dotted(const std::string& extension) { return extension.empty() ? std::string() : "." + extension; }

}  // namespace

// Loops because write may take fewer bytes than asked, each call resuming at done. An interrupted
// call (EINTR) is retried; any other failure returns false and leaves errno for the caller to
// report.
bool writeAll(int out, const uint8_t* bytes, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(out, bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

bool writeRawDocument(int fd, const Page& page, uint32_t resolution, std::string& why)
{
    RawImageFileHeaderFields fields;
    fields.width = page.width;
    fields.height = page.height;
    fields.bytesPerRow = page.bytesPerRow;
    fields.samplesPerPixel = page.samplesPerPixel;
    fields.bitsPerComponent = page.bitsPerComponent;
    // Bits per component times samples, so 8 bits and 3 samples give 24 bits per pixel; one sample
    // per pixel gets colour model 0 and any other count gets 1.
    fields.bitsPerPixel = page.bitsPerComponent * page.samplesPerPixel;
    fields.colorSpaceModel = page.samplesPerPixel == 1 ? 0 : 1;
    fields.resolution = resolution;
    const auto header = rawImageFileHeader(fields);
    if (!writeAll(fd, header.data(), header.size()) || !writeAll(fd, page.pixels.data(), page.pixels.size())) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

bool writeImageDocument(int fd, const Page& page, const DocumentFormat& format, const std::atomic<bool>& cancel,
                        std::string& why)
{
    // The provider pulls the page's rows through this reader, from offset 0, as the encoder asks
    // for them.
    PageReader reader{&page.pixels, &cancel, 0};
    CGDataProviderSequentialCallbacks callbacks;
    callbacks.getBytes = &pageGetBytes;
    callbacks.skipForward = &pageSkip;
    callbacks.rewind = &pageRewind;
    const CGDataProviderRef provider = CGDataProviderCreateSequential(&reader, &callbacks);
    const CGColorSpaceRef space =
        page.samplesPerPixel == 1 ? CGColorSpaceCreateDeviceGray() : CGColorSpaceCreateDeviceRGB();
    const CGImageRef image = CGImageCreate(page.width, page.height, page.bitsPerComponent,
                                           page.bitsPerComponent * page.samplesPerPixel, page.bytesPerRow, space,
                                           kCGImageAlphaNone, provider, nullptr, false, kCGRenderingIntentDefault);
    if (!image) {
        why = "the page's pixel format cannot be written";
        return false;
    }
    // The encoder writes into the open file, never into one it opens by name.
    const CGDataConsumerRef consumer = CGDataConsumerCreateWithFileDescriptor(fd);
    const CGImageDestinationRef destination =
        consumer ? CGImageDestinationCreateWithDataConsumer(consumer, CFStringCreate(formatTypeIdentifier(format.format)),
                                                            1, nullptr)
                 : nullptr;
    if (!destination) {
        why = std::string("no ") + formatName(format.format) + " document can be written there";
        return false;
    }
    CGImageDestinationAddImage(destination, image, format.metadata);
    const bool written = CGImageDestinationFinalize(destination);
    // Cancel is checked before written, so a cancel set during the encoding reports "cancelled"
    // whatever the encoder made of its data running out.
    if (cancel.load()) {
        why = "cancelled";
        return false;
    }
    if (!written) {
        why = CGImageDestinationCopyErrorDescription(destination);
        return false;
    }
    return true;
}

// ---- Into a folder ------------------------------------------------------------------------

std::optional<FolderDocument> FolderDocument::create(const std::string& folder, const std::string& name,
                                                     const std::string& extension, std::string& why)
{
    // PartialDocument::create needs the temporary folder besides the target one, so without it
    // nothing is made.
    const auto temporary = CFCopyTemporaryDirectoryPath();
    if (!temporary) {
        why = "no temporary folder for the document's note";
        return std::nullopt;
    }
    auto partial = PartialDocument::create(folder, name, dotted(extension), *temporary, why);
    if (!partial)
        return std::nullopt;
    FolderDocument document(std::move(*partial));
    // The remover is registered only once the document exists, so a second Ctrl-C from now on
    // removes it.
    interrupts::watchPartialDocument(document.partial_->remover());
    return document;
}

// other is left without a partial document, so its destructor releases nothing and does not drop
// the watch now kept for this one.
FolderDocument::FolderDocument(FolderDocument&& other) noexcept
    : partial_(std::exchange(other.partial_, std::nullopt))
{
}

FolderDocument& FolderDocument::operator=(FolderDocument&& other) noexcept
{
    if (this != &other) {
        release();
        partial_ = std::exchange(other.partial_, std::nullopt);
    }
    return *this;
}

FolderDocument::~FolderDocument() { release(); }

void FolderDocument::release()
{
    // Watching is turned off before the partial document goes, so a second Ctrl-C no longer acts
    // on it; a moved-from object holds none and does nothing.
    if (partial_) {
        interrupts::forgetPartialDocument();
        partial_.reset();
    }
}

DocumentOutcome FolderDocument::save(const Page& page, const DocumentFormat& format, const std::atomic<bool>& cancel,
                                     std::string& result)
{
    // partial_ must hold a document: save is meant for an object that was made by create and not
    // moved from.
    PartialDocument& partial = *partial_;
    std::string why;
    const bool written = format.format == FileFormat::Raw ? writeRawDocument(partial.fd(), page, format.resolution, why)
                                                           : writeImageDocument(partial.fd(), page, format, cancel, why);
    // Cancel is tested even when the write succeeded or failed, so a cancel during encoding comes
    // back as Cancelled, not Failed.
    if (cancel.load())
        return DocumentOutcome::Cancelled;
    // complete(why) runs only after a successful write, and its reason goes into the same message.
    if (!written || !partial.complete(why)) {
        result = "cannot write the document in " + partial.folder() + ": " + why;
        return DocumentOutcome::Failed;
    }
    // Complete once it has its name.
    std::optional<std::string> path;
    // The name is taken with Ctrl-C held back: a cancel set before stops it, one that comes after
    // finds the document complete. The watch is dropped only once publish gives a path, so after a
    // failed publish a second Ctrl-C can still remove the partial document.
    switch (interrupts::completeDocument(cancel, [&] {
        path = partial.publish(why);
        if (path)
            interrupts::forgetPartialDocument();
        return path.has_value();
    })) {
    case interrupts::Completion::Cancelled:
        return DocumentOutcome::Cancelled;
    case interrupts::Completion::Failed:
        result = why;
        return DocumentOutcome::Failed;
    case interrupts::Completion::Complete:
        break;
    }
    result = *path;
    return DocumentOutcome::Written;
}

// ---- To standard output --------------------------------------------------------------------

std::optional<UnnamedFile> UnnamedFile::create(std::string& why)
{
    const auto temporary = CFCopyTemporaryDirectoryPath();
    if (!temporary) {
        why = "no temporary folder to encode the document in";
        return std::nullopt;
    }
    // O_TMPFILE makes a file in the temporary folder that never has a name, so nothing must be
    // removed later; O_RDWR lets the encoder read back what it wrote.
    int fd = ::open(temporary->c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    // These errors mean the file system or kernel cannot make a file without a name; any other
    // failure is reported as it is.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a unique name, removed at once.
        std::string path = *temporary + "/kt6581-scan-XXXXXX";
        // mkostemp replaces the six X's in path with a unique suffix; unlinking at once leaves
        // only the open descriptor, so the file vanishes when it is closed.
        fd = ::mkostemp(path.data(), O_CLOEXEC);
        if (fd >= 0)
            ::unlink(path.c_str());
    }
    if (fd < 0) {
        why = "cannot make a file to encode the document in " + *temporary + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return UnnamedFile(fd);
}

UnnamedFile::~UnnamedFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

UnnamedFile::UnnamedFile(UnnamedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UnnamedFile& UnnamedFile::operator=(UnnamedFile&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

DocumentOutcome writeToStandardOutput(int out, const Page& page, const DocumentFormat& format,
                                      const UnnamedFile* encoding, const std::atomic<bool>& cancel, std::string& why)
{
    const bool raw = format.format == FileFormat::Raw;
    // An image format is encoded whole before anything goes to out, so a failed or cancelled
    // encoding writes nothing to standard output.
    if (!raw) {
        std::string reason;
        if (encoding == nullptr || !writeImageDocument(encoding->fd(), page, format, cancel, reason)) {
            if (cancel.load())
                return DocumentOutcome::Cancelled;
            why = "cannot encode the document: " + (encoding ? reason : "no file to encode it in");
            return DocumentOutcome::Failed;
        }
    }
    // From its first byte on, the document goes out whole.
    if (interrupts::completeDocument(cancel) == interrupts::Completion::Cancelled)
        return DocumentOutcome::Cancelled;
    // With no callback, completeDocument only checks cancel and marks the document complete, so
    // once a byte is written a Ctrl-C cancels nothing. The raw format is then written straight
    // from the page.
    if (raw) {
        if (!writeRawDocument(out, page, format.resolution, why)) {
            why = "cannot write to standard output: " + why;
            return DocumentOutcome::Failed;
        }
        return DocumentOutcome::Written;
    }
    // Copies 1 MiB at a time; pread reads at the offset at and ignores the descriptor's own file
    // offset, wherever the encoder left it. An EINTR retries the same offset and a read of 0 ends
    // the copy as Written.
    std::vector<uint8_t> buffer(1u << 20);
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(encoding->fd(), buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = std::string("cannot read the encoded document: ") + std::strerror(errno);
            return DocumentOutcome::Failed;
        }
        if (n == 0)
            return DocumentOutcome::Written;
        if (!writeAll(out, buffer.data(), size_t(n))) {
            why = std::string("cannot write to standard output: ") + std::strerror(errno);
            return DocumentOutcome::Failed;
        }
        at += n;
    }
}

std::optional<std::string> folderRefusesDocuments(const std::string& folder)
{
    // Without a temporary folder for the probe's note this program cannot
    // tell; the module, which has its own, will.
    const auto temporary = CFCopyTemporaryDirectoryPath();
    if (!temporary)
        return std::nullopt;
    std::string why;
    // The probe document lives only within this statement: the returned optional is a temporary
    // destroyed at its end, so only the reason of a failed create is kept.
    if (!PartialDocument::create(folder, "probe", "", *temporary, why))
        return why;
    return std::nullopt;
}

}  // namespace ktscan
