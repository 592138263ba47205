// PNG through libpng. Its error callback jumps back (png_jmpbuf) into the
// small wrapper that made the failing call; warnings are dropped.
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <png.h>

#include "codec_common.h"

namespace ktimageio {
namespace {

// PNG stores 16-bit samples most significant byte first; the layer's
// samples are in the machine's order.
constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Owned by Reader or Writer and registered as libpng's error pointer, so pngError can store the
// message there.
struct PngError {
    char message[256] = "";
};

// libpng's error callback must not return. It copies the message, truncated to 255 characters, and
// jumps to the setjmp armed in png_jmpbuf by whichever wrapper is running.
extern "C" void pngError(png_structp png, png_const_charp message)
{
    PngError* err = static_cast<PngError*>(png_get_error_ptr(png));
    if (err)
        std::snprintf(err->message, sizeof err->message, "%s", message ? message : "error");
    png_longjmp(png, 1);
}

// Registering a no-op replaces libpng's default warning output.
extern "C" void pngWarning(png_structp, png_const_charp) {}

// Closes the stream on every return path of the readers.
struct File {
    FILE* f = nullptr;
    explicit File(const std::string& path) : f(std::fopen(path.c_str(), "rbe")) {}
    ~File()
    {
        if (f)
            std::fclose(f);
    }
};

// ---- reading ----------------------------------------------------------------

struct Reader {
    // Both pointers stay null until readerStart creates them. The destructor releases whatever was
    // created, passing info only when it exists.
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngError err;
    ~Reader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Creates the read structs with this Reader's error record, then reads everything up to the image
// data. If either struct cannot be created, it returns before any jump is armed.
bool readerStart(Reader* r, FILE* file)
{
    r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r->err, pngError, pngWarning);
    if (!r->png)
        return false;
    r->info = png_create_info_struct(r->png);
    if (!r->info)
        return false;
    // Armed only once both structs exist; an error in png_init_io or png_read_info lands here.
    if (setjmp(png_jmpbuf(r->png)))
        return false;
    png_init_io(r->png, file);
    png_read_info(r->png, r->info);
    return true;
}

// Sets the transforms that bring any PNG to 8- or 16-bit gray or RGB
// without alpha, 16-bit samples in the machine's order; answers the
// resulting channels, depth and row size.
bool readerTransforms(Reader* r, int* channels, int* depth, size_t* rowBytes)
{
    if (setjmp(png_jmpbuf(r->png)))
        return false;
    // Expands palettes to RGB, gray below 8 bits to 8 bits, and tRNS to alpha, which
    // png_set_strip_alpha then discards. A palette image therefore ends up as 3 channels of 8
    // bits.
    png_set_expand(r->png);
    png_set_strip_alpha(r->png);
    if (kLittleEndian)
        png_set_swap(r->png);
    // Lets png_read_image perform the passes of an interlaced file itself.
    png_set_interlace_handling(r->png);
    // Recomputes channels, depth and rowbytes for the transformed output, which is what the
    // queries below then report.
    png_read_update_info(r->png, r->info);
    *channels = png_get_channels(r->png, r->info);
    *depth = png_get_bit_depth(r->png, r->info);
    *rowBytes = png_get_rowbytes(r->png, r->info);
    return true;
}

// rows must hold one pointer per image row, each to rowbytes bytes. png_read_end then consumes the
// chunks that follow the image data, and an error there also fails the read.
bool readerRows(Reader* r, png_bytepp rows)
{
    if (setjmp(png_jmpbuf(r->png)))
        return false;
    png_read_image(r->png, rows);
    png_read_end(r->png, nullptr);
    return true;
}

} // namespace

bool readPngHeader(const std::string& path, HeaderInfo* info)
{
    File file(path);
    if (!file.f)
        return false;
    Reader r;
    if (!readerStart(&r, file.f))
        return false;
    png_uint_32 w = 0, h = 0;
    int depth = 0, type = 0;
    // Raw header values, before any transform. A palette image reports its index depth, so it is
    // shown as 8 bits.
    png_get_IHDR(r.png, r.info, &w, &h, &depth, &type, nullptr, nullptr, nullptr);
    info->width = w;
    info->height = h;
    info->depth = type == PNG_COLOR_TYPE_PALETTE ? 8 : uint32_t(depth);
    // Palette and RGB colour types both carry the colour bit and count as RGB; gray and
    // gray-with-alpha are monochrome.
    info->model = (type & PNG_COLOR_MASK_COLOR) ? kCGColorSpaceModelRGB : kCGColorSpaceModelMonochrome;
    png_uint_32 xp = 0, yp = 0;
    int unit = 0;
    // Only a metre-based pHYs gives a resolution: pixels per metre times 0.0254, so 11811 becomes
    // about 300 dpi.
    if (png_get_pHYs(r.png, r.info, &xp, &yp, &unit) && unit == PNG_RESOLUTION_METER && xp && yp) {
        info->dpiWidth = xp * 0.0254;
        info->dpiHeight = yp * 0.0254;
    }
    png_uint_32 exifSize = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(r.png, r.info, &exifSize, &exif) && exif)
        info->orientation = exifOrientation(exif, exifSize);
    return w > 0 && h > 0;
}

CGImageRef decodePng(const std::string& path)
{
    File file(path);
    if (!file.f)
        return nullptr;
    Reader r;
    int channels = 0, depth = 0;
    size_t rowBytes = 0;
    if (!readerStart(&r, file.f) || !readerTransforms(&r, &channels, &depth, &rowBytes))
        return nullptr;
    // After the transforms only 1 or 3 channels at 8 or 16 bits are accepted; anything else is
    // refused.
    if ((channels != 1 && channels != 3) || (depth != 8 && depth != 16))
        return nullptr;
    const png_uint_32 w = png_get_image_width(r.png, r.info), h = png_get_image_height(r.png, r.info);
    std::shared_ptr<uint8_t> pixels = allocatePixels(rowBytes, h);
    if (!pixels)
        return nullptr;
    // One pointer per row into the single buffer, because png_read_image fills the whole image in
    // one call, which interlaced files need.
    std::vector<png_bytep> rows(h);
    for (png_uint_32 y = 0; y < h; ++y)
        rows[y] = pixels.get() + size_t(y) * rowBytes;
    if (!readerRows(&r, rows.data()))
        return nullptr;
    // 16-bit samples were swapped to machine order, hence bigEndian is false.
    PixelFormat f{channels == 1 ? Model::Gray : Model::RGB, uint8_t(depth), Alpha::None, false};
    return makeImage(w, h, f, std::move(pixels), rowBytes);
}

// ---- writing ----------------------------------------------------------------

namespace {

// libpng's write callback. A failed sink write becomes png_error, which jumps back to the armed
// writer wrapper.
extern "C" void pngWrite(png_structp png, png_bytep data, size_t count)
{
    FdSink* sink = static_cast<FdSink*>(png_get_io_ptr(png));
    if (!sink->write(data, count))
        png_error(png, "write failed");
}

// Flushing happens once, in encodePng through sink.flush after png_write_end.
extern "C" void pngFlush(png_structp) {}

struct Writer {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngError err;
    // Releases whatever writerStart created, on every exit from encodePng.
    ~Writer() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

struct WriterSettings {
    png_uint_32 width, height;
    int depth, colourType;
    bool haveDpi;
    png_uint_32 xPpm, yPpm;
    const uint8_t* exif;
    png_uint_32 exifSize;
};

bool writerStart(Writer* w, FdSink* sink, const WriterSettings* s)
{
    w->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w->err, pngError, pngWarning);
    if (!w->png)
        return false;
    w->info = png_create_info_struct(w->png);
    if (!w->info)
        return false;
    if (setjmp(png_jmpbuf(w->png)))
        return false;
    png_set_write_fn(w->png, sink, pngWrite, pngFlush);
    png_set_IHDR(w->png, w->info, s->width, s->height, s->depth, s->colourType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (s->haveDpi)
        png_set_pHYs(w->png, w->info, s->xPpm, s->yPpm, PNG_RESOLUTION_METER);
    if (s->exif)
        png_set_eXIf_1(w->png, w->info, s->exifSize, const_cast<png_bytep>(s->exif));
    png_write_info(w->png, w->info);
    // With the swap set, libpng byte-swaps the samples of each 16-bit row into PNG's
    // most-significant-first order as png_write_row writes it.
    if (s->depth == 16 && kLittleEndian)
        png_set_swap(w->png);  // rows in the machine's order
    return true;
}

bool writerRow(Writer* w, const uint8_t* row)
{
    if (setjmp(png_jmpbuf(w->png)))
        return false;
    png_write_row(w->png, row);
    return true;
}

bool writerFinish(Writer* w)
{
    if (setjmp(png_jmpbuf(w->png)))
        return false;
    png_write_end(w->png, nullptr);
    return true;
}

// Converts dots per inch to PNG's pixels per metre, rounded: 300 dpi gives 11811.
png_uint_32 pixelsPerMetre(double dpi) { return png_uint_32(std::lround(dpi / 0.0254)); }

} // namespace

bool encodePng(int fd, const Page& page, std::string* error)
{
    const CGImage& image = *page.image;
    // PNG allows dimensions only up to 2^31-1.
    if (image.width > PNG_UINT_31_MAX || image.height > PNG_UINT_31_MAX) {
        *error = "the image is too large for PNG";
        return false;
    }
    // PNG holds gray at 1, 8 and 16 bits and RGB at 8 and 16: CMYK pages
    // are converted to RGB.
    PixelFormat wanted = image.format;
    // Only the model and the byte order change. The depth written is the page's own
    // bitsPerComponent, and PageRows converts each row to this format.
    wanted.bigEndian = false;
    if (wanted.model == Model::CMYK)
        wanted.model = Model::RGB;
    WriterSettings s{};
    s.width = png_uint_32(image.width);
    s.height = png_uint_32(image.height);
    s.depth = wanted.bitsPerComponent;
    s.colourType = wanted.model == Model::Gray ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB;
    if (auto x = usableDpi(page.properties.dpiWidth)) {
        const double y = usableDpi(page.properties.dpiHeight).value_or(*x);
        s.haveDpi = true;
        s.xPpm = pixelsPerMetre(*x);
        s.yPpm = pixelsPerMetre(y);
    }
    std::vector<uint8_t> exif;
    if (page.properties.orientation && *page.properties.orientation >= 1 &&
        *page.properties.orientation <= 8) {
        exif = exifOrientationBlock(*page.properties.orientation);
        s.exif = exif.data();
        s.exifSize = png_uint_32(exif.size());
    }
    FdSink sink(fd);
    Writer w;
    bool ok = writerStart(&w, &sink, &s);
    if (ok) {
        PageRows rows(image, wanted);
        while (ok) {
            const uint8_t* row = rows.next();
            if (!row)
                break;
            ok = writerRow(&w, row);
        }
        // The flush comes only after png_write_end, so the last bytes reach the descriptor; any
        // failure here fails the whole encode.
        ok = ok && writerFinish(&w) && sink.flush();
        // isShort means fewer rows arrived than the height; the finished file is then reported as
        // failed.
        if (ok && rows.isShort()) {
            ok = false;
            *error = "the image's data ended before its last row";
        }
    }
    // An earlier, specific message wins; otherwise a sink failure is preferred to libpng's text.
    if (!ok && error->empty())
        *error = sink.failed() ? sink.error() : std::string("PNG: ") + w.err.message;
    return ok;
}

} // namespace ktimageio
