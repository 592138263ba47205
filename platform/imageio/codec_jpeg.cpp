// JPEG through libjpeg-turbo. The library's error exit never returns: it
// jumps back into the small wrapper that made the failing call, whose frame
// holds nothing with a destructor.
#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <climits>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "codec_common.h"

namespace ktimageio {
namespace {

// Error record handed to libjpeg. pub must stay the first member because the callbacks cast
// cinfo->err back to JpegError*. jump is the target that each wrapper arms with setjmp before it
// calls into the library.
struct JpegError {
    jpeg_error_mgr pub;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    // A warning that means the data is damaged or cut short.
    bool damaged;
};

// Replaces libjpeg's default error exit. It formats the library's message into err->message, then
// longjmps to the setjmp of whichever wrapper is armed, so that wrapper returns false.
extern "C" void jpegErrorExit(j_common_ptr cinfo)
{
    JpegError* err = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    longjmp(err->jump, 1);
}

// Receives both warnings (negative levels) and trace messages, and prints nothing. Only the listed
// warning codes mark the data as damaged and keep their text; every other warning is ignored.
extern "C" void jpegEmitMessage(j_common_ptr cinfo, int level)
{
    JpegError* err = reinterpret_cast<JpegError*>(cinfo->err);
    if (level >= 0)
        return;  // trace messages
    switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:       // the file ends before the image does
    case JWRN_HIT_MARKER:     // entropy data cut by a marker
    case JWRN_MUST_RESYNC:    // corrupt data
    case JWRN_NOT_SEQUENTIAL: // scans out of order
    case JWRN_HUFF_BAD_CODE:  // corrupt entropy codes
        // readerRows and its final check test this flag, so a warning that libjpeg itself would
        // let pass turns the whole decode into a failure.
        err->damaged = true;
        (*cinfo->err->format_message)(cinfo, err->message);
        break;
    default:
        break;
    }
}

// Must run before any create call. It installs both callbacks on top of the standard manager and
// clears the message and the damage flag.
void initError(JpegError* err)
{
    jpeg_std_error(&err->pub);
    err->pub.error_exit = jpegErrorExit;
    err->pub.emit_message = jpegEmitMessage;
    err->message[0] = '\0';
    err->damaged = false;
}

// ---- reading ----------------------------------------------------------------

// Opens the decompressor on file and reads the header (APP1 markers kept
// for the orientation).
bool readerStart(jpeg_decompress_struct* d, JpegError* err, FILE* file)
{
    // The error manager is attached before jpeg_create_decompress, since creation itself can
    // report errors through it.
    d->err = &err->pub;
    // Arms the jump for this call only: an error in any library call below lands here and returns
    // false. Each wrapper re-arms it because a jmp_buf is only valid while the frame that set it
    // is live.
    if (setjmp(err->jump))
        return false;
    jpeg_create_decompress(d);
    // Without a backing store, a file that needs more working memory than a
    // decode may take (a huge progressive image) fails instead.
    d->mem->max_memory_to_use = long(std::min<uint64_t>(maxDecodedBytes(), uint64_t(LONG_MAX)));
    jpeg_stdio_src(d, file);
    // Keeps every APP1 marker, up to the maximum marker length, so headerOf can look for the Exif
    // orientation once the header has been read.
    jpeg_save_markers(d, JPEG_APP0 + 1, 0xFFFF);
    // With require_image TRUE, a tables-only stream raises an error instead of returning, so
    // JPEG_HEADER_OK is the only success.
    return jpeg_read_header(d, TRUE) == JPEG_HEADER_OK;
}

bool readerBegin(jpeg_decompress_struct* d, JpegError* err)
{
    if (setjmp(err->jump))
        return false;
    // Output follows the file's own space. Gray stays gray, CMYK and YCCK both come out as CMYK,
    // and anything else is converted to RGB. decodeJpeg infers the model from output_components.
    if (d->jpeg_color_space == JCS_GRAYSCALE)
        d->out_color_space = JCS_GRAYSCALE;
    else if (d->jpeg_color_space == JCS_CMYK || d->jpeg_color_space == JCS_YCCK)
        d->out_color_space = JCS_CMYK;
    else
        d->out_color_space = JCS_RGB;
    // Once this succeeds, output_width, output_height and output_components are known, and
    // decodeJpeg sizes its buffer from them.
    return jpeg_start_decompress(d) != 0;
}

bool readerRows(jpeg_decompress_struct* d, JpegError* err, uint8_t* pixels, size_t rowBytes)
{
    if (setjmp(err->jump))
        return false;
    // Reads one scanline per call into its own row of the caller's buffer, which must hold
    // output_height rows of rowBytes bytes. output_scanline advances by one per row.
    while (d->output_scanline < d->output_height) {
        JSAMPROW row = pixels + size_t(d->output_scanline) * rowBytes;
        if (jpeg_read_scanlines(d, &row, 1) != 1)
            return false;
        // Stops at the first damage warning instead of decoding the rest of a broken file.
        if (err->damaged)
            return false;
    }
    // A damage warning raised while finishing, for example at the end of the data, still fails the
    // read.
    return jpeg_finish_decompress(d) != 0 && !err->damaged;
}

// Destroying can also report through the error manager, so the jump is armed here as well. Both
// entry points call this on every path after readerStart, whether it succeeded or not.
void readerDestroy(jpeg_decompress_struct* d, JpegError* err)
{
    if (setjmp(err->jump))
        return;
    jpeg_destroy_decompress(d);
}

// Closes the stream on every return path of the readers. The "e" mode flag asks the C library for
// close-on-exec where it supports it.
struct File {
    FILE* f = nullptr;
    explicit File(const std::string& path) : f(std::fopen(path.c_str(), "rbe")) {}
    ~File()
    {
        if (f)
            std::fclose(f);
    }
};

// Fills info from the parsed header alone; no pixels are decoded. depth is fixed at 8 because this
// reader only produces 8-bit samples.
void headerOf(const jpeg_decompress_struct& d, HeaderInfo* info)
{
    info->width = d.image_width;
    info->height = d.image_height;
    info->depth = 8;
    info->model = d.jpeg_color_space == JCS_GRAYSCALE                           ? kCGColorSpaceModelMonochrome
                  : d.jpeg_color_space == JCS_CMYK || d.jpeg_color_space == JCS_YCCK ? kCGColorSpaceModelCMYK
                                                                                 : kCGColorSpaceModelRGB;
    // Resolution is taken only from a JFIF header with a real unit. Unit 1 is dots per inch; unit
    // 2 is dots per centimetre, scaled by 2.54, so 118 dots/cm gives 299.72 dpi. Unit 0 (aspect
    // ratio only) leaves the dpi fields untouched.
    if (d.saw_JFIF_marker && (d.density_unit == 1 || d.density_unit == 2) && d.X_density > 0 &&
        d.Y_density > 0) {
        const double perInch = d.density_unit == 1 ? 1.0 : 2.54;
        info->dpiWidth = d.X_density * perInch;
        info->dpiHeight = d.Y_density * perInch;
    }
    // Walks the saved APP1 markers in file order and stops at the first one from which
    // exifOrientation yields a nonzero value.
    for (jpeg_saved_marker_ptr m = d.marker_list; m; m = m->next)
        if (m->marker == JPEG_APP0 + 1)
            if (auto o = exifOrientation(m->data, m->data_length)) {
                info->orientation = o;
                break;
            }
}

} // namespace

bool readJpegHeader(const std::string& path, HeaderInfo* info)
{
    File file(path);
    if (!file.f)
        return false;
    jpeg_decompress_struct d{};
    JpegError err;
    initError(&err);
    // The header is copied into info before the decompressor is destroyed, because headerOf reads
    // the library's saved marker list.
    const bool ok = readerStart(&d, &err, file.f);
    if (ok)
        headerOf(d, info);
    readerDestroy(&d, &err);
    // A header that parses but declares a zero width or height is still reported as a failure.
    return ok && info->width > 0 && info->height > 0;
}

CGImageRef decodeJpeg(const std::string& path)
{
    File file(path);
    if (!file.f)
        return nullptr;
    jpeg_decompress_struct d{};
    JpegError err;
    initError(&err);
    CGImageRef image;
    // readerBegin runs only after the header was read. Both wrappers share err, and each re-arms
    // its jump.
    if (readerStart(&d, &err, file.f) && readerBegin(&d, &err)) {
        const int channels = d.output_components;
        PixelFormat f;
        // The model follows output_components: 1 is gray, 4 is CMYK, anything else RGB. Counts
        // other than 1, 3 and 4 are turned away below, before any rows are read.
        f.model = channels == 1 ? Model::Gray : channels == 4 ? Model::CMYK : Model::RGB;
        f.bitsPerComponent = 8;
        // Rows are packed tightly; for example, a 1000-pixel RGB row takes 3000 bytes.
        const size_t rowBytes = size_t(d.output_width) * size_t(channels);
        // If allocatePixels yields null, no rows are read and the decompressor is simply
        // destroyed.
        std::shared_ptr<uint8_t> pixels = allocatePixels(rowBytes, d.output_height);
        if (pixels && (channels == 1 || channels == 3 || channels == 4) &&
            readerRows(&d, &err, pixels.get(), rowBytes)) {
            // CMYK files from the usual writers hold inverted samples, which
            // their Adobe marker announces: bring them to ink amounts.
            if (f.model == Model::CMYK && d.saw_Adobe_marker) {
                // Inverts every sample of the whole buffer, so a stored 0 becomes 255 and 200
                // becomes 55.
                uint8_t* p = pixels.get();
                for (size_t i = 0, n = rowBytes * d.output_height; i < n; ++i)
                    p[i] = uint8_t(255 - p[i]);
            }
            image = makeImage(d.output_width, d.output_height, f, std::move(pixels), rowBytes);
        }
    }
    // Runs whether or not decoding succeeded.
    readerDestroy(&d, &err);
    return image;
}

// ---- writing ----------------------------------------------------------------

namespace {

// A destination manager over FdSink; a failed write is a library error.
struct FdDestination {
    // pub must be the first member, since the callbacks cast c->dest back to FdDestination*.
    jpeg_destination_mgr pub;
    FdSink* sink;
    // A 64 KiB staging buffer; bytes reach the sink only when it fills or when compression ends.
    JOCTET buffer[64 << 10];
};

// Called by libjpeg from jpeg_start_compress; it hands over the whole empty buffer.
extern "C" void destInit(j_compress_ptr c)
{
    FdDestination* d = reinterpret_cast<FdDestination*>(c->dest);
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = sizeof d->buffer;
}

// Called when the buffer is full. Under libjpeg's contract the whole buffer is written, whatever
// next_output_byte says. A failed write raises JERR_FILE_WRITE, which jumps back to the armed
// writer wrapper.
extern "C" boolean destEmpty(j_compress_ptr c)
{
    FdDestination* d = reinterpret_cast<FdDestination*>(c->dest);
    if (!d->sink->write(d->buffer, sizeof d->buffer))
        ERREXIT(c, JERR_FILE_WRITE);
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = sizeof d->buffer;
    // Returning TRUE tells libjpeg the buffer was emptied, so compression never suspends.
    return TRUE;
}

// Called from jpeg_finish_compress. It writes only the used part of the buffer (65536 bytes minus
// 1000 free gives 64536) and then flushes the sink; either failing becomes a library error.
extern "C" void destTerm(j_compress_ptr c)
{
    FdDestination* d = reinterpret_cast<FdDestination*>(c->dest);
    const size_t used = sizeof d->buffer - d->pub.free_in_buffer;
    if (!d->sink->write(d->buffer, used) || !d->sink->flush())
        ERREXIT(c, JERR_FILE_WRITE);
}

// Everything writerStart needs, computed by encodeJpeg beforehand, so the frames that setjmp arms
// hold only plain values.
struct WriterSettings {
    JDIMENSION width, height;
    int components;
    J_COLOR_SPACE space;
    int quality;
    bool haveDpi;
    UINT16 xDpi, yDpi;
    const uint8_t* exif;
    unsigned exifSize;
};

// Attaches the error manager before creation, for the same reason as in readerStart.
bool writerCreate(jpeg_compress_struct* c, JpegError* err)
{
    c->err = &err->pub;
    if (setjmp(err->jump))
        return false;
    jpeg_create_compress(c);
    return true;
}

// dest must outlive the compressor, because libjpeg keeps calling its callbacks until compression
// finishes.
bool writerStart(jpeg_compress_struct* c, JpegError* err, FdDestination* dest,
                 const WriterSettings* s)
{
    if (setjmp(err->jump))
        return false;
    c->dest = &dest->pub;
    dest->pub.init_destination = destInit;
    dest->pub.empty_output_buffer = destEmpty;
    dest->pub.term_destination = destTerm;
    c->image_width = s->width;
    c->image_height = s->height;
    c->input_components = s->components;
    c->in_color_space = s->space;
    // jpeg_set_defaults depends on in_color_space, so the space is set first. Quality comes after
    // the defaults, which would reset it; TRUE forces baseline-compatible quantization tables.
    jpeg_set_defaults(c);
    jpeg_set_quality(c, s->quality, TRUE);
    if (s->haveDpi) {
        // JFIF density unit 1 means dots per inch.
        c->density_unit = 1;
        c->X_density = s->xDpi;
        c->Y_density = s->yDpi;
    }
    // Markers may only be written after start and before the first scanline, so the Exif block
    // goes here. The marker length counts the six identifier bytes plus the block.
    jpeg_start_compress(c, TRUE);
    if (s->exif) {
        // APP1: "Exif\0\0" and the block.
        JOCTET app1[6 + 64];
        std::memcpy(app1, "Exif\0\0", 6);
        std::memcpy(app1 + 6, s->exif, s->exifSize);
        jpeg_write_marker(c, JPEG_APP0 + 1, app1, 6 + s->exifSize);
    }
    return true;
}

bool writerRow(jpeg_compress_struct* c, JpegError* err, const uint8_t* row)
{
    if (setjmp(err->jump))
        return false;
    // The cast only satisfies libjpeg's non-const row type.
    JSAMPROW r = const_cast<JSAMPROW>(row);
    return jpeg_write_scanlines(c, &r, 1) == 1;
}

bool writerFinish(jpeg_compress_struct* c, JpegError* err)
{
    if (setjmp(err->jump))
        return false;
    // Finishing empties the last buffer through destTerm, so a write error can still surface here.
    jpeg_finish_compress(c);
    return true;
}

void writerDestroy(jpeg_compress_struct* c, JpegError* err)
{
    if (setjmp(err->jump))
        return;
    jpeg_destroy_compress(c);
}

UINT16 dpiField(double dpi)
{
    const double r = dpi + 0.5;
    return UINT16(r < 1 ? 1 : r > 65535 ? 65535 : r);
}

} // namespace

bool encodeJpeg(int fd, const Page& page, std::string* error)
{
    const CGImage& image = *page.image;
    // JPEG_MAX_DIMENSION is libjpeg's size limit; larger pages are refused before anything is
    // written.
    if (image.width > JPEG_MAX_DIMENSION || image.height > JPEG_MAX_DIMENSION) {
        *error = "the image is too large for JPEG";
        return false;
    }
    // JPEG holds 8-bit gray, RGB and CMYK: deeper samples are reduced, one
    // bit becomes 0 and 255.
    PixelFormat wanted{image.format.model, 8, Alpha::None, false};
    WriterSettings s{};
    s.width = JDIMENSION(image.width);
    s.height = JDIMENSION(image.height);
    s.components = wanted.colourComponents();
    s.space = wanted.model == Model::Gray ? JCS_GRAYSCALE : wanted.model == Model::RGB ? JCS_RGB : JCS_CMYK;
    // Quality is a fraction defaulting to 0.9. A non-finite value falls back to 0.9, and other
    // values are clamped to 0..1 and scaled, so 0.856 becomes 86 and 1.7 becomes 100.
    const double q = page.properties.quality.value_or(0.9);
    s.quality = int(std::lround(std::clamp(std::isfinite(q) ? q : 0.9, 0.0, 1.0) * 100));
    if (auto x = usableDpi(page.properties.dpiWidth)) {
        // Only a usable horizontal dpi enables the density; a missing or unusable vertical dpi
        // reuses it.
        const double y = usableDpi(page.properties.dpiHeight).value_or(*x);
        s.haveDpi = true;
        s.xDpi = dpiField(*x);
        s.yDpi = dpiField(y);
    }
    std::vector<uint8_t> exif;
    // Only orientations 1..8 are written. The exif vector must stay alive until writerStart has
    // written the marker.
    if (page.properties.orientation && *page.properties.orientation >= 1 &&
        *page.properties.orientation <= 8) {
        exif = exifOrientationBlock(*page.properties.orientation);
        s.exif = exif.data();
        s.exifSize = unsigned(exif.size());
    }

    FdSink sink(fd);
    // Value-initialized so the buffer pointers start at zero. The sink is attached before any
    // callback can run.
    FdDestination dest{};
    dest.sink = &sink;
    jpeg_compress_struct c{};
    JpegError err;
    initError(&err);
    // Creation is its own wrapper, so writerDestroy at the end always meets a created compressor
    // once this returns true.
    bool ok = writerCreate(&c, &err);
    if (ok && writerStart(&c, &err, &dest, &s)) {
        // PageRows hands out each row already converted to wanted: 8-bit samples in the page's own
        // model.
        PageRows rows(image, wanted);
        const bool invert = wanted.model == Model::CMYK;
        // A scratch row is kept only for CMYK, so the rows PageRows hands out are never modified.
        std::vector<uint8_t> inverted(invert ? rows.rowBytes() : 0);
        // Ends at the first failed row, or when PageRows has no more rows.
        while (ok) {
            const uint8_t* row = rows.next();
            if (!row)
                break;
            if (invert) {
                // Written as the usual writers do: inverted, with the Adobe
                // marker that libjpeg adds for CMYK.
                for (size_t i = 0; i < inverted.size(); ++i)
                    inverted[i] = uint8_t(255 - row[i]);
                row = inverted.data();
            }
            ok = writerRow(&c, &err, row);
        }
        ok = ok && writerFinish(&c, &err);
        // isShort means fewer rows arrived than the height. The output then counts as failed even
        // though libjpeg finished the file.
        if (ok && rows.isShort()) {
            ok = false;
            *error = "the image's data ended before its last row";
        }
    } else {
        ok = false;
    }
    // An earlier, more specific message wins. Otherwise a sink failure is preferred to libjpeg's
    // text, because it carries the real write error.
    if (!ok && error->empty())
        *error = sink.failed() ? sink.error() : std::string("JPEG: ") + err.message;
    // Destroyed on every path, including after a failed writerCreate.
    writerDestroy(&c, &err);
    return ok;
}

} // namespace ktimageio
