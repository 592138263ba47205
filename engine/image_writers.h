// Image files written straight from scanned rows: uncompressed BMP, and
// baseline JFIF JPEG through libjpeg.
//
// Rows are the lines the line reader delivers with its red/blue swap on:
// Colour24 rows hold three bytes per pixel in the order blue, green, red;
// Gray8 rows one byte per pixel. The 16-bit image types have no conversion
// and are refused.
//
// Calling order: imageTypeFromPath; writeBmpHeader or beginJpegFile once;
// writeBmpRows or writeJpegRows for every block, in page order, with exactly
// the declared number of rows in all; then closeBmpFile, or endJpegFile
// (cancelled true when the scan was cancelled or failed). One file of each
// kind is open at a time, on one thread.
//
// Each file is created anew with mode 0600: a file or a symbolic link that
// had its name goes first (a link is removed, never followed), and the file
// is made only if nothing took the name meanwhile; anything else of that
// name (a folder, a device) fails the file.
//
// Every writer call answers false once the file has failed: it cannot be
// created, a write or the close fails (a full disk), the library reports an
// error (an image without rows or columns, too few or too many rows), or
// the rows do not match the header. A failure is sticky until the next
// writeBmpHeader / beginJpegFile, and readable through bmpWriterFailed,
// jpegWriterFailed and imageWriterError. When writeBmpHeader or
// beginJpegFile fails, no file is left behind; a file that fails later is
// left for the caller to remove.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr int kImageFileBmp = 0;
constexpr int kImageFileJpeg = 1;
constexpr int kImageFileNone = -1;

// The kind of file the path names, by its last three characters: "bmp"
// gives kImageFileBmp, "jpg" kImageFileJpeg (either in any mix of capitals
// and small letters, no dot needed), anything else kImageFileNone (".jpeg"
// too). The path ends at its first NUL; its whole length counts. A null
// path or one of fewer than three characters gives kImageFileNone.
int imageTypeFromPath(const char* path);
int imageTypeFromPath(std::string_view path);

// BMP: a 14-byte file header, a 40-byte information header, for Gray8 a
// 256-entry gray palette, then the rows top row first (negative height),
// each padded with zero bytes to a multiple of 4. Resolutions in pixels per
// metre, rounded.
bool writeBmpHeader(uint32_t imageType, uint32_t dpi, uint64_t width, uint64_t rows,
                    const char* path);
bool writeBmpRows(const uint8_t* rows, uint32_t imageType, uint64_t width, uint64_t count);
// Closes the BMP file: true only when every declared row was written and the
// data reached the file.
bool closeBmpFile();
bool bmpWriterFailed();

// JPEG: RGB input, quality 100 with baseline tables, the library's YCbCr
// file colour space, density in dots per inch (xDpi, yDpi, at most 65535).
// Colour24 rows go to the library as they are (blue, green, red order),
// Gray8 samples as the pixel (v, v, v); the file is the same as from RGB
// scanlines converted one at a time. bytesPerRow is the distance between
// rows in the buffer.
bool beginJpegFile(uint32_t xDpi, uint32_t yDpi, uint64_t width, uint64_t rows,
                   const char* path);
bool writeJpegRows(const uint8_t* rows, uint64_t width, uint64_t bytesPerRow, uint64_t count,
                   uint32_t imageType);
// Finishes the file (cancelled false) or abandons it, leaving what the
// library had written without an end of image (cancelled true), and closes
// it. True only when a complete file was written and closed.
bool endJpegFile(bool cancelled);
bool jpegWriterFailed();

// The most recent failure of either writer, empty when none.
const std::string& imageWriterError();
