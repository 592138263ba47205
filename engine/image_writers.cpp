/*
 * Writes scanned pages as BMP or JPEG files, row by row, each format through one global writer
 * (gBmp, gJpeg), so only one file of each format is in progress at a time. A caller opens a file
 * (writeBmpHeader or beginJpegFile), passes its rows in any number of calls, then closes it
 * (closeBmpFile or endJpegFile). Every step checks the writer's state. On failure it sets the
 * writer's failed flag, which rejects further rows until the next open, and stores a message that
 * imageWriterError returns. Files are created anew with mode 0600. JPEG library errors come back
 * as false returns through setjmp/longjmp wrappers.
 */
#include "image_writers.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <unistd.h>
#include <vector>

#include <jpeglib.h>

#include "kt6581.h"
#include "session.h"

namespace {

// The only image types either writer accepts: one byte per sample, three samples or one.
constexpr uint32_t kColour24 = static_cast<uint32_t>(ScanImageType::Colour24);
constexpr uint32_t kGray8 = static_cast<uint32_t>(ScanImageType::Gray8);

// Shared by both writers. No successful call clears it, so it holds the text of the most recent
// failure of either writer.
std::string gWriterError;

void fail(bool& failed, std::string message)
{
    failed = true;
    gWriterError = std::move(message);
}

// Builds, for example, `cannot create BMP file "out.bmp": ` followed by the strerror text for the
// error.
std::string systemFailure(const char* what, const std::string& path, int error)
{
    return std::string(what) + " \"" + path + "\": " + std::strerror(error);
}

// Creates the file at path anew, of mode 0600 (createWorkingFile), as a
// stream for writing; null with errno when it cannot be.
FILE* createImageFile(const char* path)
{
    const int fd = createWorkingFile(path);
    if (fd < 0)
        return nullptr;
    FILE* file = ::fdopen(fd, "wb");
    // close and unlink may change errno, so fdopen's error is saved and restored for the caller's
    // message.
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        ::unlink(path);
        errno = error;
    }
    return file;
}

// Closes a file whose writer failed before it was complete and removes it.
void discardFile(FILE*& file, const std::string& path)
{
    if (file != nullptr) {
        std::fclose(file);
        file = nullptr;
        // The pointer is nulled before the file is removed, so neither the destructor nor a later
        // close touches the closed stream.
        std::remove(path.c_str());
    }
}

// Closes file; false when an earlier write or the close itself failed.
bool closeChecked(FILE*& file, int& error)
{
    // ferror must be read before fclose, after which the stream cannot be queried. A stream error
    // carries no errno of its own, so EIO stands in, and a failing close replaces it with its own
    // errno.
    const bool writeError = std::ferror(file) != 0;
    error = writeError ? EIO : 0;
    const int closed = std::fclose(file);
    file = nullptr;
    if (closed != 0) {
        error = errno;
        return false;
    }
    return !writeError;
}

// ---------------------------------------------------------------------------
// BMP

void put16(uint8_t* at, uint16_t v)
{
    // Little-endian, as the BMP fields are: 0x1234 is stored as 34 12.
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* at, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        at[k] = static_cast<uint8_t>(v >> (8 * k));
}

// The 14-byte file header plus the 40-byte info header. The palette is 256 entries of 4 bytes,
// used only for gray images.
constexpr uint32_t kBmpHeaderBytes = 54;
constexpr uint32_t kBmpPaletteBytes = 1024;

// rowBytes is the pixel bytes of one row, and padding is the zero bytes that bring a row to a
// multiple of 4. rowsWritten counts rows fully written against rowsDeclared.
struct BmpWriter {
    FILE* file = nullptr;
    std::string path;
    uint32_t imageType = 0;
    uint64_t width = 0;
    uint64_t rowBytes = 0;
    uint64_t padding = 0;
    uint64_t rowsDeclared = 0;
    uint64_t rowsWritten = 0;
    bool failed = false;

    ~BmpWriter()
    {
        if (file != nullptr)
            std::fclose(file);
    }
};

BmpWriter gBmp;

// ---------------------------------------------------------------------------
// JPEG

struct JpegErrorManager {
    // pub comes first, so the library's pointer to it can be cast back to the whole manager in the
    // handlers. message holds the last error or warning text the library formatted.
    jpeg_error_mgr pub;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

struct JpegWriter {
    jpeg_compress_struct cinfo{};
    JpegErrorManager err{};
    // created says whether jpeg_destroy_compress is still owed.
    bool created = false; // cinfo holds a compressor
    FILE* file = nullptr;
    std::string path;
    uint64_t width = 0;
    uint64_t rowsDeclared = 0;
    uint64_t rowsWritten = 0;
    bool failed = false;
    std::vector<uint8_t> scanline; // one gray row spread to three samples

    ~JpegWriter()
    {
        if (created)
            jpeg_destroy_compress(&cinfo);
        if (file != nullptr)
            std::fclose(file);
    }
};

JpegWriter gJpeg;

} // namespace

// The library's error exit must not return: it jumps back into the wrapper
// that made the failing call. Warnings are kept, not printed.
extern "C" {

static void ktJpegErrorExit(j_common_ptr cinfo)
{
    JpegErrorManager* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    longjmp(err->jump, 1);
}

// The text stays until beginJpegFile clears it, so a warning's text is appended to any later
// failure message for the same file.
static void ktJpegOutputMessage(j_common_ptr cinfo)
{
    JpegErrorManager* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
}

} // extern "C"

namespace {

// Each wrapper makes its library calls under the error manager's jump
// buffer and answers false when the library reported an error. Their frames
// hold nothing with a destructor, so the jump back skips no clean-up, and no
// C++ exception ever crosses the library.

bool jpegCreate(j_compress_ptr cinfo, JpegErrorManager* err)
{
    // The error manager is installed before the compressor is created, because creation itself may
    // report an error.
    cinfo->err = jpeg_std_error(&err->pub);
    err->pub.error_exit = ktJpegErrorExit;
    err->pub.output_message = ktJpegOutputMessage;
    err->message[0] = '\0';
    // setjmp answers 0 when first called and nonzero when ktJpegErrorExit jumps back, which turns
    // the error into false.
    if (setjmp(err->jump))
        return false;
    jpeg_create_compress(cinfo);
    return true;
}

// The settings of the page: RGB samples, here taken in blue, green, red
// order, quality 100 with baseline tables, density in dots per inch.
bool jpegStart(j_compress_ptr cinfo, JpegErrorManager* err, FILE* file, JDIMENSION width,
               JDIMENSION height, UINT16 xDpi, UINT16 yDpi)
{
    if (setjmp(err->jump))
        return false;
    // Set before jpeg_set_defaults, whose defaults depend on the input colour space.
    cinfo->in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(cinfo);
    // Density unit 1 means dots per inch.
    cinfo->density_unit = 1;
    cinfo->X_density = xDpi;
    cinfo->Y_density = yDpi;
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_EXT_BGR;
    cinfo->data_precision = 8;
    cinfo->image_width = width;
    cinfo->image_height = height;
    jpeg_default_colorspace(cinfo);
    // TRUE forces baseline-compatible quantisation tables.
    jpeg_set_quality(cinfo, 100, TRUE);
    jpeg_stdio_dest(cinfo, file);
    jpeg_start_compress(cinfo, TRUE);
    return true;
}

bool jpegWrite(j_compress_ptr cinfo, JpegErrorManager* err, JSAMPARRAY rows, JDIMENSION count)
{
    if (setjmp(err->jump))
        return false;
    return jpeg_write_scanlines(cinfo, rows, count) == count;
}

bool jpegFinish(j_compress_ptr cinfo, JpegErrorManager* err)
{
    if (setjmp(err->jump))
        return false;
    jpeg_finish_compress(cinfo);
    return true;
}

void jpegAbortAndDestroy(j_compress_ptr cinfo, JpegErrorManager* err)
{
    if (setjmp(err->jump))
        return;
    jpeg_abort_compress(cinfo);
    jpeg_destroy_compress(cinfo);
}

std::string jpegFailure(const std::string& what)
{
    // For example `JPEG file "out.jpg": cannot write rows: ` followed by the library's message,
    // when there is one.
    std::string message = std::string("JPEG file \"") + gJpeg.path + "\": " + what;
    if (gJpeg.err.message[0] != '\0')
        message += std::string(": ") + gJpeg.err.message;
    return message;
}

// Drops the compressor and closes the file, whatever state they are in.
void releaseJpeg()
{
    // Called by beginJpegFile only. The old file is closed but not removed.
    if (gJpeg.created) {
        jpegAbortAndDestroy(&gJpeg.cinfo, &gJpeg.err);
        gJpeg.created = false;
    }
    if (gJpeg.file != nullptr) {
        std::fclose(gJpeg.file);
        gJpeg.file = nullptr;
    }
}

} // namespace

// ---------------------------------------------------------------------------

int imageTypeFromPath(std::string_view path)
{
    // Only the last three characters count, compared case-insensitively; no dot is needed.
    // "page.JPG" gives kImageFileJpeg, and "scan.jpeg" gives none because its last three are
    // "peg".
    const size_t nul = path.find('\0');
    if (nul != std::string_view::npos)
        path = path.substr(0, nul);
    if (path.size() < 3)
        return kImageFileNone;
    const char a = path[path.size() - 3];
    // OR with 0x20 lowercases an ASCII letter, and only 'M'/'m', 'P'/'p' and 'G'/'g' map onto the
    // letters compared.
    const char b = static_cast<char>(path[path.size() - 2] | 0x20);
    const char c = static_cast<char>(path[path.size() - 1] | 0x20);
    if ((a == 'B' || a == 'b') && b == 'm' && c == 'p')
        return kImageFileBmp;
    if ((a == 'J' || a == 'j') && b == 'p' && c == 'g')
        return kImageFileJpeg;
    return kImageFileNone;
}

int imageTypeFromPath(const char* path)
{
    return path == nullptr ? kImageFileNone : imageTypeFromPath(std::string_view(path));
}

const std::string& imageWriterError()
{
    return gWriterError;
}

// ---------------------------------------------------------------------------
// BMP

bool writeBmpHeader(uint32_t imageType, uint32_t dpi, uint64_t width, uint64_t rows,
                    const char* path)
{
    // The previous file is dropped and the state reset before any check, so a rejected header
    // leaves no file and failed set, and writeBmpRows then refuses rows.
    if (gBmp.file != nullptr) {
        std::fclose(gBmp.file);
        gBmp.file = nullptr;
    }
    gBmp.failed = false;
    gBmp.path = path != nullptr ? path : "";
    gBmp.imageType = imageType;
    gBmp.width = width;
    gBmp.rowsDeclared = rows;
    gBmp.rowsWritten = 0;

    if (path == nullptr) {
        fail(gBmp.failed, "BMP file: no path");
        return false;
    }
    if (imageType != kColour24 && imageType != kGray8) {
        fail(gBmp.failed, "BMP file \"" + gBmp.path + "\": image type " +
                              std::to_string(imageType) + " has no 8-bit rows");
        return false;
    }
    const bool gray = imageType == kGray8;
    const uint32_t offset = kBmpHeaderBytes + (gray ? kBmpPaletteBytes : 0);
    // Width and height go into signed 32-bit fields, the height negated. For 1001 colour pixels,
    // rowBytes is 3003 and padding is 1, so a stored row takes 3004 bytes.
    const bool fits = width > 0 && rows > 0 && width <= INT32_MAX && rows <= INT32_MAX;
    gBmp.rowBytes = fits ? width * (gray ? 1 : 3) : 0;
    gBmp.padding = (4 - gBmp.rowBytes % 4) % 4;
    const uint64_t fileSize = offset + (gBmp.rowBytes + gBmp.padding) * rows;
    // The file size field is 32 bits, so the whole file must fit in it.
    if (!fits || fileSize > UINT32_MAX) {
        fail(gBmp.failed, "BMP file \"" + gBmp.path + "\": " + std::to_string(width) + " x " +
                              std::to_string(rows) + " pixels cannot be stored");
        return false;
    }

    gBmp.file = createImageFile(path);
    if (gBmp.file == nullptr) {
        fail(gBmp.failed, systemFailure("cannot create BMP file", gBmp.path, errno));
        return false;
    }

    // Rounds dpi x 10000 / 254 to the nearest integer: 300 dpi gives (3000000 + 127) / 254 = 11811
    // pixels per metre.
    const uint32_t pixelsPerMetre = static_cast<uint32_t>((uint64_t{dpi} * 10000 + 127) / 254);
    // Zero-initialised, so compression, image size and colour counts stay 0.
    uint8_t header[kBmpHeaderBytes + kBmpPaletteBytes] = {};
    header[0] = 'B';
    header[1] = 'M';
    put32(header + 2, static_cast<uint32_t>(fileSize));
    put32(header + 10, offset);
    put32(header + 14, 40);
    put32(header + 18, static_cast<uint32_t>(width));
    // A negative height stores the rows top-down, in the order the caller passes them.
    put32(header + 22, static_cast<uint32_t>(-static_cast<int32_t>(rows)));
    put16(header + 26, 1);
    put16(header + 28, gray ? 8 : 24);
    put32(header + 38, pixelsPerMetre);
    put32(header + 42, pixelsPerMetre);
    if (gray) {
        for (int k = 0; k < 256; ++k) {
            uint8_t* entry = header + kBmpHeaderBytes + 4 * k;
            // Each entry is blue, green, red and a zero byte, so gray level k shows as (k, k, k).
            entry[0] = entry[1] = entry[2] = static_cast<uint8_t>(k);
        }
    }
    // offset counts the palette only for gray images, so only as much of the buffer as the header
    // needs is written.
    if (std::fwrite(header, 1, offset, gBmp.file) != offset) {
        fail(gBmp.failed, systemFailure("cannot write BMP file", gBmp.path, errno));
        discardFile(gBmp.file, gBmp.path);
        return false;
    }
    return true;
}

bool writeBmpRows(const uint8_t* rows, uint32_t imageType, uint64_t width, uint64_t count)
{
    if (gBmp.file == nullptr || gBmp.failed)
        return false;
    if (imageType != gBmp.imageType || width != gBmp.width) {
        fail(gBmp.failed, "BMP file \"" + gBmp.path + "\": rows do not match the header");
        return false;
    }
    // rowsWritten never exceeds rowsDeclared, so the subtraction cannot wrap.
    if (count > gBmp.rowsDeclared - gBmp.rowsWritten) {
        fail(gBmp.failed, "BMP file \"" + gBmp.path + "\": more rows than the header declares");
        return false;
    }
    if (count > 0 && rows == nullptr) {
        fail(gBmp.failed, "BMP file \"" + gBmp.path + "\": no rows");
        return false;
    }
    // Padding is at most 3 bytes.
    static const uint8_t kZeros[3] = {};
    for (uint64_t k = 0; k < count; ++k) {
        // Input rows are packed with no padding, rowBytes apart. A failure mid-batch leaves the
        // rows before it counted in rowsWritten.
        if (std::fwrite(rows + k * gBmp.rowBytes, 1, gBmp.rowBytes, gBmp.file) != gBmp.rowBytes ||
            std::fwrite(kZeros, 1, gBmp.padding, gBmp.file) != gBmp.padding) {
            fail(gBmp.failed, systemFailure("cannot write BMP file", gBmp.path, errno));
            return false;
        }
        ++gBmp.rowsWritten;
    }
    return true;
}

bool closeBmpFile()
{
    // No file means none was opened, its header failed, or it is already closed.
    if (gBmp.file == nullptr)
        return false;
    int error = 0;
    // An earlier failure's message is kept in preference to the close error.
    if (!closeChecked(gBmp.file, error) && !gBmp.failed)
        fail(gBmp.failed, systemFailure("cannot write BMP file", gBmp.path, error));
    if (!gBmp.failed && gBmp.rowsWritten != gBmp.rowsDeclared)
        fail(gBmp.failed, "BMP file \"" + gBmp.path + "\": " + std::to_string(gBmp.rowsWritten) +
                              " of " + std::to_string(gBmp.rowsDeclared) + " rows written");
    return !gBmp.failed;
}

bool bmpWriterFailed()
{
    return gBmp.failed;
}

// ---------------------------------------------------------------------------
// JPEG

bool beginJpegFile(uint32_t xDpi, uint32_t yDpi, uint64_t width, uint64_t rows,
                   const char* path)
{
    releaseJpeg(); // an earlier file left open is abandoned
    gJpeg.failed = false;
    gJpeg.path = path != nullptr ? path : "";
    gJpeg.width = width;
    gJpeg.rowsDeclared = rows;
    gJpeg.rowsWritten = 0;
    // Cleared so that a previous file's library text is not appended to this file's messages.
    gJpeg.err.message[0] = '\0';

    if (path == nullptr) {
        fail(gJpeg.failed, "JPEG file: no path");
        return false;
    }
    // The JPEG density fields are 16 bits.
    if (xDpi > UINT16_MAX || yDpi > UINT16_MAX) {
        fail(gJpeg.failed, jpegFailure("the density does not fit in 16 bits"));
        return false;
    }
    // JPEG_MAX_DIMENSION is the library's own limit on each side.
    if (width > JPEG_MAX_DIMENSION || rows > JPEG_MAX_DIMENSION) {
        fail(gJpeg.failed, jpegFailure("the image is too large"));
        return false;
    }

    gJpeg.file = createImageFile(path);
    if (gJpeg.file == nullptr) {
        fail(gJpeg.failed, systemFailure("cannot create JPEG file", gJpeg.path, errno));
        return false;
    }
    if (!jpegCreate(&gJpeg.cinfo, &gJpeg.err)) {
        fail(gJpeg.failed, jpegFailure("cannot set up the compressor"));
        discardFile(gJpeg.file, gJpeg.path);
        return false;
    }
    gJpeg.created = true;
    // On failure the compressor is destroyed and the new file removed, so nothing stays open.
    if (!jpegStart(&gJpeg.cinfo, &gJpeg.err, gJpeg.file, static_cast<JDIMENSION>(width),
                   static_cast<JDIMENSION>(rows), static_cast<UINT16>(xDpi),
                   static_cast<UINT16>(yDpi))) {
        fail(gJpeg.failed, jpegFailure("cannot start the image"));
        jpegAbortAndDestroy(&gJpeg.cinfo, &gJpeg.err);
        gJpeg.created = false;
        discardFile(gJpeg.file, gJpeg.path);
        return false;
    }
    return true;
}

bool writeJpegRows(const uint8_t* rows, uint64_t width, uint64_t bytesPerRow, uint64_t count,
                   uint32_t imageType)
{
    // Rows are taken only after a successful beginJpegFile and before any failure.
    if (!gJpeg.created || gJpeg.failed)
        return false;
    if (imageType != kColour24 && imageType != kGray8) {
        fail(gJpeg.failed,
             jpegFailure("image type " + std::to_string(imageType) + " has no 8-bit rows"));
        return false;
    }
    const bool gray = imageType == kGray8;
    // bytesPerRow is the stride between input rows and may exceed the pixel bytes. For example,
    // padded 1001-pixel colour rows 3004 bytes apart are accepted.
    if (width != gJpeg.width || bytesPerRow < width * (gray ? 1 : 3)) {
        fail(gJpeg.failed, jpegFailure("rows do not match the image"));
        return false;
    }
    if (count > gJpeg.rowsDeclared - gJpeg.rowsWritten) {
        fail(gJpeg.failed, jpegFailure("more rows than the image declares"));
        return false;
    }
    // Zero rows succeed even with a null pointer.
    if (count == 0)
        return true;
    if (rows == nullptr) {
        fail(gJpeg.failed, jpegFailure("no rows"));
        return false;
    }

    if (!gray) {
        // The library reads blue, green, red rows straight from the buffer.
        constexpr uint64_t kBatch = 32;
        // Up to 32 row pointers per library call, so no allocation is needed for colour rows.
        JSAMPROW batch[kBatch];
        for (uint64_t done = 0; done < count;) {
            const uint64_t n = std::min(kBatch, count - done);
            for (uint64_t k = 0; k < n; ++k)
                batch[k] = const_cast<JSAMPROW>(rows + (done + k) * bytesPerRow);
            if (!jpegWrite(&gJpeg.cinfo, &gJpeg.err, batch, static_cast<JDIMENSION>(n))) {
                fail(gJpeg.failed, jpegFailure("cannot write rows"));
                return false;
            }
            done += n;
            gJpeg.rowsWritten += n;
        }
        return true;
    }

    try {
        // The compressor was started for three samples per pixel. resize may throw, and catching
        // here keeps the exception from leaving the writer.
        gJpeg.scanline.resize(width * 3);
    } catch (const std::bad_alloc&) {
        fail(gJpeg.failed, jpegFailure("no memory for a scanline"));
        return false;
    }
    JSAMPROW scanline = gJpeg.scanline.data();
    for (uint64_t k = 0; k < count; ++k) {
        const uint8_t* row = rows + k * bytesPerRow;
        for (uint64_t j = 0; j < width; ++j)
            scanline[3 * j] = scanline[3 * j + 1] = scanline[3 * j + 2] = row[j];
        if (!jpegWrite(&gJpeg.cinfo, &gJpeg.err, &scanline, 1)) {
            fail(gJpeg.failed, jpegFailure("cannot write rows"));
            return false;
        }
        ++gJpeg.rowsWritten;
    }
    return true;
}

bool endJpegFile(bool cancelled)
{
    // No compressor means the file was never begun, its start failed, or it has already ended.
    if (!gJpeg.created)
        return false;
    bool complete = false;
    // A cancelled or failed file skips finishing. The compressor is still released and the file
    // closed below.
    if (!cancelled && !gJpeg.failed) {
        complete = jpegFinish(&gJpeg.cinfo, &gJpeg.err);
        if (!complete)
            fail(gJpeg.failed, jpegFailure("cannot finish the image"));
    }
    // Needed after a successful finish too, since only destroy frees the compressor.
    jpegAbortAndDestroy(&gJpeg.cinfo, &gJpeg.err);
    gJpeg.created = false;

    int error = 0;
    if (!closeChecked(gJpeg.file, error) && !gJpeg.failed) {
        fail(gJpeg.failed, systemFailure("cannot write JPEG file", gJpeg.path, error));
        complete = false;
    }
    // True only for an uncancelled file that finished and closed with no failure.
    return complete && !gJpeg.failed;
}

bool jpegWriterFailed()
{
    return gJpeg.failed;
}
