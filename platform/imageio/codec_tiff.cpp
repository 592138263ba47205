// TIFF through libtiff. Every file is opened with error and warning
// handlers of its own, which keep the message and return; no message goes
// to the library's global handlers.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tiffio.h>

#include "codec_common.h"

namespace ktimageio {
namespace {

// Keeps the first error message that libtiff reports for one open file.
struct TiffMessages {
    std::string error;
};

// Per-file error handler. It formats only the first error, truncated to 511 characters and
// prefixed by the module name or "TIFF"; later errors are ignored.
extern "C" int tiffErrorHandler(TIFF*, void* user, const char* module, const char* fmt, va_list ap)
{
    TiffMessages* m = static_cast<TiffMessages*>(user);
    if (m && m->error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, fmt, ap);
        m->error = std::string(module ? module : "TIFF") + ": " + text;
    }
    return 1;
}

// Warnings are dropped, with the same return value.
extern "C" int tiffWarningHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Open options carrying the handlers for one file. Every caller declares it before the file is
// opened, so it is still alive whenever libtiff reports through it.
struct Options {
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    explicit Options(TiffMessages* m)
    {
        TIFFOpenOptionsSetErrorHandlerExtR(opts, tiffErrorHandler, m);
        TIFFOpenOptionsSetWarningHandlerExtR(opts, tiffWarningHandler, m);
    }
    ~Options() { TIFFOpenOptionsFree(opts); }
};

// Closes the file on every return of the readers.
struct Handle {
    TIFF* tif = nullptr;
    ~Handle()
    {
        if (tif)
            TIFFClose(tif);
    }
};

// Opens for reading without mapping the file (a file cut short while it is
// mapped would fault instead of failing).
TIFF* openForReading(const std::string& path, Options* o)
{
    // "r" opens for reading; "m" turns memory mapping off.
    return TIFFOpenExt(path.c_str(), "rm", o->opts);
}

// Reads tags of the current directory only. A missing bit depth or sample count takes libtiff's
// default, and a missing photometric stays MINISBLACK, so the header says monochrome.
void headerOf(TIFF* tif, HeaderInfo* info)
{
    uint32_t w = 0, h = 0;
    uint16_t bps = 1, spp = 1, photometric = PHOTOMETRIC_MINISBLACK, unit = RESUNIT_INCH, orientation = 0;
    float xr = 0, yr = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    info->width = w;
    info->height = h;
    info->depth = bps;
    info->model = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE
                      ? kCGColorSpaceModelMonochrome
                  : photometric == PHOTOMETRIC_SEPARATED ? kCGColorSpaceModelCMYK
                                                         : kCGColorSpaceModelRGB;
    // Both resolutions must be present and positive. A missing unit counts as inch, centimetres
    // are scaled by 2.54, and RESUNIT_NONE yields no dpi.
    if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xr) && TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yr) &&
        xr > 0 && yr > 0) {
        TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
        if (unit == RESUNIT_INCH || unit == RESUNIT_CENTIMETER) {
            const double k = unit == RESUNIT_INCH ? 1.0 : 2.54;
            info->dpiWidth = xr * k;
            info->dpiHeight = yr * k;
        }
    }
    // Orientation values outside 1..8 are ignored.
    if (TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation) && orientation >= 1 && orientation <= 8)
        info->orientation = orientation;
}

// Any TIFF the library can read, as 8-bit RGB, through its RGBA reader.
CGImageRef decodeThroughRgba(TIFF* tif, uint32_t w, uint32_t h)
{
    // Four bytes per pixel for the RGBA reader; the same buffer later holds the packed 3-byte
    // result.
    std::shared_ptr<uint8_t> rgba = allocatePixels(uint64_t(w) * 4, h);
    if (!rgba)
        return nullptr;
    // With ORIENTATION_TOPLEFT the top row comes first whatever the file's orientation tag says.
    if (!TIFFReadRGBAImageOriented(tif, w, h, reinterpret_cast<uint32_t*>(rgba.get()),
                                   ORIENTATION_TOPLEFT, 1 /* stop at the first error */))
        return nullptr;
    // Compact in place to red, green, blue.
    uint8_t* p = rgba.get();
    const size_t n = size_t(w) * h;
    // Packing forward in place is possible because output pixel i ends at byte 3i+2, while every
    // pixel not yet read starts at byte 4i+4 or later, so nothing unread is overwritten.
    for (size_t i = 0; i < n; ++i) {
        const uint32_t v = reinterpret_cast<uint32_t*>(p)[i];
        p[3 * i] = uint8_t(TIFFGetR(v));
        p[3 * i + 1] = uint8_t(TIFFGetG(v));
        p[3 * i + 2] = uint8_t(TIFFGetB(v));
    }
    // Rows now take 3 bytes per pixel.
    return makeImage(w, h, PixelFormat{Model::RGB, 8, Alpha::None, false}, std::move(rgba),
                     size_t(w) * 3);
}

} // namespace

bool readTiffHeader(const std::string& path, HeaderInfo* info)
{
    TiffMessages m;
    Options o(&m);
    Handle h;
    h.tif = openForReading(path, &o);
    if (!h.tif)
        return false;
    headerOf(h.tif, info);
    // A file that opens but declares a zero width or height still fails.
    return info->width > 0 && info->height > 0;
}

CGImageRef decodeTiff(const std::string& path)
{
    TiffMessages m;
    Options o(&m);
    Handle h;
    h.tif = openForReading(path, &o);
    if (!h.tif)
        return nullptr;
    TIFF* tif = h.tif;
    uint32_t w = 0, ht = 0;
    // photometric starts at a value that no case matches, so a file without the tag goes through
    // the RGBA reader.
    uint16_t bps = 1, spp = 1, photometric = 0xFFFF, planar = PLANARCONFIG_CONTIG, inkset = INKSET_CMYK;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &ht) ||
        w == 0 || ht == 0)
        return nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);

    // Stripped, interleaved gray, RGB and CMYK at 1, 8 and 16 bits are read
    // as they are; everything else through the RGBA reader.
    Model model;
    int colour;
    // MINISWHITE is read as gray and inverted row by row below.
    if (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) {
        model = Model::Gray;
        colour = 1;
    } else if (photometric == PHOTOMETRIC_RGB) {
        model = Model::RGB;
        colour = 3;
    } else if (photometric == PHOTOMETRIC_SEPARATED && inkset == INKSET_CMYK) {
        model = Model::CMYK;
        colour = 4;
    } else {
        return decodeThroughRgba(tif, w, ht);
    }
    // The direct path needs strips, interleaved samples, at least as many samples as the model's
    // colour channels, and 8 or 16 bits, or 1 bit for single-sample gray. Any other layout falls
    // back to the RGBA reader, which yields 8-bit RGB.
    if (TIFFIsTiled(tif) || planar != PLANARCONFIG_CONTIG || spp < colour ||
        !(bps == 8 || bps == 16 || (bps == 1 && model == Model::Gray && spp == 1)))
        return decodeThroughRgba(tif, w, ht);

    // 1-bit gray is widened to 8 bits.
    const int depth = bps == 16 ? 16 : 8;
    // Output bytes per pixel: 16-bit RGB gives 3 × 2 = 6.
    const size_t outPixel = size_t(colour) * size_t(depth / 8);
    const size_t outRow = size_t(w) * outPixel;
    std::shared_ptr<uint8_t> pixels = allocatePixels(outRow, ht);
    const tmsize_t scan = TIFFScanlineSize(tif);
    if (!pixels || scan <= 0)
        return nullptr;
    std::vector<uint8_t> line(static_cast<size_t>(scan));
    // The file's bytes per pixel, extra samples included. For 1-bit data this is zero, but the
    // 1-bit branch never uses it.
    const size_t inPixel = size_t(spp) * size_t(bps / 8);
    for (uint32_t y = 0; y < ht; ++y) {
        // Reads row y, sample plane 0; a negative result ends the decode with no image.
        if (TIFFReadScanline(tif, line.data(), y, 0) < 0)
            return nullptr;
        uint8_t* out = pixels.get() + size_t(y) * outRow;
        if (bps == 1) {
            // Bits come most significant first. Pixel x is bit 7-(x&7) of byte x>>3, so pixel 9 is
            // bit 6 of byte 1; a set bit becomes 255.
            for (uint32_t x = 0; x < w; ++x)
                out[x] = (line[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
        } else if (inPixel == outPixel) {
            std::memcpy(out, line.data(), outRow);
        } else {
            // Extra samples (alpha and the like) are dropped.
            for (uint32_t x = 0; x < w; ++x)
                std::memcpy(out + x * outPixel, line.data() + x * inPixel, outPixel);
        }
        // Turns white-is-zero into black-is-zero after the copy; for 1-bit data a 255 becomes 0.
        if (photometric == PHOTOMETRIC_MINISWHITE) {
            if (depth == 16) {
                uint16_t* s = reinterpret_cast<uint16_t*>(out);
                for (uint32_t x = 0; x < w; ++x)
                    s[x] = uint16_t(65535 - s[x]);
            } else {
                for (uint32_t x = 0; x < w; ++x)
                    out[x] = uint8_t(255 - out[x]);
            }
        }
    }
    return makeImage(w, ht, PixelFormat{model, uint8_t(depth), Alpha::None, false}, std::move(pixels),
                     outRow);
}

// ---- writing ----------------------------------------------------------------

namespace {

// The file's I/O: plain calls on the caller's descriptor, which the library
// does not close. A failed write is remembered.
struct FdClient {
    // The caller owns fd. writeErrno keeps the errno of the first failed write.
    int fd;
    int writeErrno = 0;
};

// A read error is reported to libtiff as zero bytes.
extern "C" tmsize_t clientRead(thandle_t h, void* buf, tmsize_t size)
{
    const FdClient* c = static_cast<const FdClient*>(h);
    const ssize_t n = ::read(c->fd, buf, size_t(size));
    return n < 0 ? 0 : tmsize_t(n);
}

// Returns -1 so libtiff fails the write. Only the first failure's errno is kept, as EIO when errno
// is zero, for encodeTiff's message.
extern "C" tmsize_t clientWrite(thandle_t h, void* buf, tmsize_t size)
{
    FdClient* c = static_cast<FdClient*>(h);
    if (!writeAll(c->fd, buf, size_t(size))) {
        if (c->writeErrno == 0)
            c->writeErrno = errno ? errno : EIO;
        return -1;
    }
    return size;
}

extern "C" toff_t clientSeek(thandle_t h, toff_t offset, int whence)
{
    const FdClient* c = static_cast<const FdClient*>(h);
    const off_t r = ::lseek(c->fd, off_t(offset), whence);
    // A failed seek is reported as toff_t(-1).
    return r < 0 ? toff_t(-1) : toff_t(r);
}

// Leaves the descriptor open for the caller.
extern "C" int clientClose(thandle_t) { return 0; }

// A failed fstat reports size 0.
extern "C" toff_t clientSize(thandle_t h)
{
    const FdClient* c = static_cast<const FdClient*>(h);
    struct stat st {};
    return fstat(c->fd, &st) == 0 ? toff_t(st.st_size) : 0;
}

// Mapping is declined, so libtiff goes through the read and seek callbacks.
extern "C" int clientMap(thandle_t, void**, toff_t*) { return 0; }
extern "C" void clientUnmap(thandle_t, void*, toff_t) {}

// The fewest bytes that hold one row at the image's width and bits per pixel.
size_t tiffRowBytes(const CGImage& image)
{
    return minimumRowBytes(image.width, image.format.bitsPerPixel());
}

// Strips of about 256 KiB.
size_t rowsPerStrip(const CGImage& image)
{
    // For example, a 10000-pixel 8-bit RGB row is 30000 bytes, and 262144 / 30000 gives 8 rows per
    // strip. A row larger than 256 KiB still gets one row, and the count is capped by the height
    // but never below one.
    return std::max<size_t>(1, std::min<size_t>(image.height, (256u << 10) / tiffRowBytes(image)));
}

// Writes one page as an uncompressed directory: tags first, then raw strips, then
// TIFFWriteDirectory, after which the next page starts a new directory.
bool writePage(TIFF* tif, const Page& page, size_t index, size_t count, std::string* error)
{
    const CGImage& image = *page.image;
    const PixelFormat& f = image.format;
    // Only three photometrics are written; any model other than gray and RGB is stored as
    // separated.
    const uint16_t photometric = f.model == Model::Gray  ? PHOTOMETRIC_MINISBLACK
                                 : f.model == Model::RGB ? PHOTOMETRIC_RGB
                                                         : PHOTOMETRIC_SEPARATED;
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(image.width)) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(image.height)) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(f.bitsPerComponent)) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(f.colourComponents())) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(rowsPerStrip(image)));
    if (ok && f.model == Model::CMYK)
        ok = TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
    // Resolution is stored in inches as floats; a missing vertical dpi reuses the horizontal one.
    if (auto x = usableDpi(page.properties.dpiWidth); ok && x) {
        const double y = usableDpi(page.properties.dpiHeight).value_or(*x);
        ok = TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(*x)) &&
             TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(y)) &&
             TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
    if (ok && page.properties.orientation && *page.properties.orientation >= 1 &&
        *page.properties.orientation <= 8)
        ok = TIFFSetField(tif, TIFFTAG_ORIENTATION, uint16_t(*page.properties.orientation));
    // Page tags appear only in multi-page files, with the zero-based index and the total count.
    if (ok && count > 1)
        ok = TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
             TIFFSetField(tif, TIFFTAG_PAGENUMBER, uint16_t(index), uint16_t(count));
    if (!ok)
        return false;

    // Strips of whole rows in the machine's byte order, each filled from
    // the image's rows and written as it is (the samples are stored
    // uncompressed), so the rows go from the provider to the file without
    // another copy.
    PixelFormat wanted = f;
    wanted.bigEndian = false;
    PageRows rows(image, wanted);
    const size_t perStrip = rowsPerStrip(image), rowBytes = tiffRowBytes(image);
    // One strip buffer serves every strip; the last strip may hold fewer rows.
    std::vector<uint8_t> strip(perStrip * rowBytes);
    for (size_t y = 0, s = 0; y < image.height; y += perStrip, ++s) {
        const size_t n = std::min(perStrip, image.height - y);
        rows.readInto(strip.data(), n);
        // Strip s holds rows s × perStrip onward, which the loop keeps by advancing y by perStrip
        // with each s.
        if (TIFFWriteRawStrip(tif, uint32_t(s), strip.data(), tmsize_t(n * rowBytes)) < 0)
            return false;
    }
    // Checked before isShort, so a library failure leaves the handler's message rather than the
    // short-data one.
    if (!TIFFWriteDirectory(tif))
        return false;
    // A short image has still produced a complete directory, yet the encode is reported as failed.
    if (rows.isShort()) {
        *error = "the image's data ended before its last row";
        return false;
    }
    return true;
}

} // namespace

// Estimate per page: sample bytes, plus 8 bytes per row for a strip offset and byte count, plus
// 4096 for the directory. BigTIFF is chosen once the sum comes within 64 MiB of 4 GiB; one
// 20000×20000 RGB page sums to about 1.2e9 bytes and stays classic.
bool tiffNeedsBigTiff(const std::vector<Page>& pages)
{
    // Samples, one strip offset and size per row at most, a directory per
    // page; BigTIFF well before the 32-bit offsets run out.
    uint64_t total = 0;
    for (const Page& p : pages)
        total += uint64_t(tiffRowBytes(*p.image)) * p.image->height + uint64_t(p.image->height) * 8 + 4096;
    return total >= (uint64_t(1) << 32) - (uint64_t(64) << 20);
}

bool encodeTiff(int fd, const std::vector<Page>& pages, std::string* error)
{
    // Checked before opening, so nothing is written when a page exceeds TIFF's 32-bit dimensions.
    for (const Page& p : pages)
        if (p.image->width > 0xFFFFFFFFu || p.image->height > 0xFFFFFFFFu) {
            *error = "the image is too large for TIFF";
            return false;
        }
    TiffMessages m;
    Options o(&m);
    FdClient client{fd};
    // "w8" asks libtiff for BigTIFF and "w" for classic TIFF. "document" is the name libtiff uses
    // in its messages.
    TIFF* tif = TIFFClientOpenExt("document", tiffNeedsBigTiff(pages) ? "w8" : "w", &client,
                                  clientRead, clientWrite, clientSeek, clientClose, clientSize,
                                  clientMap, clientUnmap, o.opts);
    if (!tif) {
        *error = m.error.empty() ? "cannot start the TIFF file" : m.error;
        return false;
    }
    bool ok = true;
    // Stops at the first page that fails; writePage may already have set its own message.
    for (size_t i = 0; ok && i < pages.size(); ++i)
        ok = writePage(tif, pages[i], i, pages.size(), error);
    // Closing writes nothing more once every directory has been written.
    TIFFClose(tif);
    // A remembered write failure replaces any earlier message and fails the encode, even if every
    // libtiff call reported success.
    if (client.writeErrno != 0) {
        ok = false;
        *error = std::string("write failed: ") + std::strerror(client.writeErrno);
    }
    // Otherwise the handler's first error is used, or a generic message when libtiff reported
    // none.
    if (!ok && error->empty())
        *error = m.error.empty() ? "TIFF encoding failed" : m.error;
    return ok;
}

} // namespace ktimageio
