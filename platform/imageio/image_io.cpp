// The CF-shaped entry points of image sources and destinations and of the
// type look-up, over the path-based machinery of image_io_core.
#include "CoreServices.h"
#include "ImageIO.h"
#include "cg_internal.h"
#include "image_io_core.h"

#include <sys/stat.h>

using ktimageio::FileKind;

// Gives the path-based Source a CF-shaped handle that owns it.
struct CGImageSource {
    std::unique_ptr<ktimageio::Source> source;
};

// Gives the path-based Destination a CF-shaped handle that owns it.
struct CGImageDestination {
    std::unique_ptr<ktimageio::Destination> destination;
};

namespace {

// The path of a URL that names a file (not a folder), or "".
std::string filePath(const CFURLRef& url)
{
    // A null URL, or one that names a folder, gives "", which every caller here treats as failure.
    if (!url || CFURLHasDirectoryPath(url))
        return {};
    return CFURLGetFileSystemPath(url);
}

} // namespace

// Options are ignored. Null when the URL names no file, or when Source::open refuses the path (not
// absolute, not a regular file, or first bytes not JPEG, PNG or TIFF).
CGImageSourceRef CGImageSourceCreateWithURL(const CFURLRef& url, const CFDictionaryRef& /*options*/)
{
    const std::string path = filePath(url);
    if (path.empty())
        return nullptr;
    auto source = ktimageio::Source::open(path);
    if (!source)
        return nullptr;
    auto s = std::make_shared<CGImageSource>();
    s->source = std::move(source);
    return s;
}

CFStringRef CGImageSourceGetType(const CGImageSourceRef& source)
{
    if (!source)
        return nullptr;
    // Maps the sniffed kind back to its type identifier; every other kind gives null.
    switch (source->source->kind()) {
    case FileKind::Jpeg: return CFSTR("public.jpeg");
    case FileKind::Png: return CFSTR("public.png");
    case FileKind::Tiff: return CFSTR("public.tiff");
    default: return nullptr;
    }
}

// One image when the header can be read, else zero. Every call reads the header from the file
// again.
size_t CGImageSourceGetCount(const CGImageSourceRef& source)
{
    return source && source->source->header() ? 1 : 0;
}

// Only index 0 exists. Size and depth are always set; the colour model only for the three device
// models; orientation only when the header has one.
CFDictionaryRef CGImageSourceCopyPropertiesAtIndex(const CGImageSourceRef& source, size_t index,
                                                   const CFDictionaryRef& /*options*/)
{
    if (!source || index != 0)
        return nullptr;
    const auto header = source->source->header();
    if (!header)
        return nullptr;
    CFMutableDictionaryRef d = CFDictionaryCreateMutable();
    CFDictionarySetValue(d, kCGImagePropertyPixelWidth, CFNumberCreate(header->width));
    CFDictionarySetValue(d, kCGImagePropertyPixelHeight, CFNumberCreate(header->height));
    CFDictionarySetValue(d, kCGImagePropertyDepth, CFNumberCreate(header->depth));
    switch (header->model) {
    case kCGColorSpaceModelMonochrome: CFDictionarySetValue(d, kCGImagePropertyColorModel, kCGImagePropertyColorModelGray); break;
    case kCGColorSpaceModelRGB: CFDictionarySetValue(d, kCGImagePropertyColorModel, kCGImagePropertyColorModelRGB); break;
    case kCGColorSpaceModelCMYK: CFDictionarySetValue(d, kCGImagePropertyColorModel, kCGImagePropertyColorModelCMYK); break;
    default: break;
    }
    // DPI is set only as a pair: one axis alone is left out.
    if (header->dpiWidth && header->dpiHeight) {
        CFDictionarySetValue(d, kCGImagePropertyDPIWidth, CFNumberCreate(*header->dpiWidth));
        CFDictionarySetValue(d, kCGImagePropertyDPIHeight, CFNumberCreate(*header->dpiHeight));
    }
    if (header->orientation)
        CFDictionarySetValue(d, kCGImagePropertyOrientation, CFNumberCreate(*header->orientation));
    return d;
}

// Decodes the first image, or hands back the one a caller still holds from an earlier call.
CGImageRef CGImageSourceCreateImageAtIndex(const CGImageSourceRef& source, size_t index,
                                           const CFDictionaryRef& /*options*/)
{
    if (!source || index != 0)
        return nullptr;
    return source->source->image();
}

// Destination::create checks the type, that the path is absolute, and the count; nothing is opened
// until finalize.
CGImageDestinationRef CGImageDestinationCreateWithURL(const CFURLRef& url, const CFStringRef& type,
                                                      size_t count, const CFDictionaryRef& /*options*/)
{
    const std::string path = filePath(url);
    if (path.empty() || !type)
        return nullptr;
    auto destination = ktimageio::Destination::create(path, CFStringGetString(type), count);
    if (!destination)
        return nullptr;
    auto d = std::make_shared<CGImageDestination>();
    d->destination = std::move(destination);
    return d;
}

// Only a descriptor of a regular file is taken, since encoding truncates it and seeks in it.
CGDataConsumerRef CGDataConsumerCreateWithFileDescriptor(int fd)
{
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    auto consumer = std::make_shared<CGDataConsumer>();
    consumer->fd = fd;
    return consumer;
}

// The type and count rules are those of Destination::create, which checks the descriptor again.
CGImageDestinationRef CGImageDestinationCreateWithDataConsumer(const CGDataConsumerRef& consumer,
                                                               const CFStringRef& type, size_t count,
                                                               const CFDictionaryRef& /*options*/)
{
    if (!consumer || !type)
        return nullptr;
    auto destination = ktimageio::Destination::create(consumer->fd, CFStringGetString(type), count);
    if (!destination)
        return nullptr;
    auto d = std::make_shared<CGImageDestination>();
    d->destination = std::move(destination);
    return d;
}

// A key that is absent leaves its optional empty, and an orientation outside 1 to 8 is dropped.
// add's result is not passed on: a failed add marks the destination, and finalize then answers
// false.
void CGImageDestinationAddImage(const CGImageDestinationRef& destination, const CGImageRef& image,
                                const CFDictionaryRef& properties)
{
    if (!destination)
        return;
    ktimageio::PageProperties p;
    if (properties) {
        p.dpiWidth = CFNumberGetDouble(CFDictionaryGetValue(properties, kCGImagePropertyDPIWidth));
        p.dpiHeight = CFNumberGetDouble(CFDictionaryGetValue(properties, kCGImagePropertyDPIHeight));
        const auto orientation = CFNumberGetSInt32(CFDictionaryGetValue(properties, kCGImagePropertyOrientation));
        if (orientation && *orientation >= 1 && *orientation <= 8)
            p.orientation = *orientation;
        p.quality = CFNumberGetDouble(CFDictionaryGetValue(properties, kCGImageDestinationLossyCompressionQuality));
    }
    destination->destination->add(image, p);
}

// Null answers false; otherwise the whole document is encoded and written here.
bool CGImageDestinationFinalize(const CGImageDestinationRef& destination)
{
    return destination && destination->destination->finalize();
}

// Empty for a null destination, or when no failure has been recorded.
std::string CGImageDestinationCopyErrorDescription(const CGImageDestinationRef& destination)
{
    return destination ? destination->destination->error() : std::string();
}

// Only the file-name-extension tag class gets an answer. "public.jpeg" gives "jpeg", and a listed
// type that cannot be written, such as "com.adobe.pdf", still gives "pdf".
CFStringRef UTTypeCopyPreferredTagWithClass(const CFStringRef& typeIdentifier, const CFStringRef& tagClass)
{
    if (!typeIdentifier || !tagClass || CFStringGetString(tagClass) != "public.filename-extension")
        return nullptr;
    const auto extension = ktimageio::preferredExtension(CFStringGetString(typeIdentifier));
    return extension ? CFStringCreate(*extension) : nullptr;
}
