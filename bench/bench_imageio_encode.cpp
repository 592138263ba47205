// imageio-encode: a document written through an image destination, its rows
// pulled from a sequential provider as the device module's raw file
// delivers them, against each library's own minimal encode loop on the same
// pixels (libtiff scanlines, libpng rows, libjpeg scanlines) with the same
// settings: an A4 page at 600 dpi in RGB. Both write a file; the two files
// must decode to the same pixels. Ratio per format: library time /
// destination time.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include "CoreGraphics.h"
#include "bench_support.h"
#include "ImageIO.h"

namespace {

// The page's rows behind the four callbacks, read as from a file.
struct MemoryFeed {
    const uint8_t* data;
    size_t size;
    size_t position = 0;

    // Copies at most what is left, moves the position on, and returns the count copied, which is 0
    // once the page is used up. For example, with size 100 and position 90, a request for 32 bytes
    // copies 10.
    static size_t getBytes(void* info, void* buffer, size_t count)
    {
        MemoryFeed* f = static_cast<MemoryFeed*>(info);
        const size_t n = std::min(count, f->size - f->position);
        std::memcpy(buffer, f->data + f->position, n);
        f->position += n;
        return n;
    }
    // Like getBytes, but only moves the position, clamped to the bytes that are left, and returns
    // how far it moved.
    static off_t skip(void* info, off_t count)
    {
        MemoryFeed* f = static_cast<MemoryFeed*>(info);
        const size_t n = std::min(size_t(count), f->size - f->position);
        f->position += n;
        return off_t(n);
    }
    // Sets the position back to the start so the provider can deliver the page again from its
    // first row.
    static void rewind(void* info) { static_cast<MemoryFeed*>(info)->position = 0; }
};

// Encodes rgb to path as the given type by pulling its rows through the sequential callbacks. It
// returns false if the image or destination cannot be made, and otherwise returns what finalize
// reports.
bool throughDestination(const cv::Mat& rgb, const char* type, const std::string& path)
{
    // The size is rows x columns x 3, so the rows must be packed with no padding, as
    // cv::cvtColor's output is. The feed lives on this stack frame, and finalize runs before the
    // function returns.
    MemoryFeed feed{rgb.data, rgb.total() * 3};
    // The release callback is null because the feed is not heap-owned.
    CGDataProviderSequentialCallbacks callbacks{0, MemoryFeed::getBytes, MemoryFeed::skip, MemoryFeed::rewind,
                                                nullptr};
    // These are 8 bits per component and 24 per pixel, with no alpha, and the row length matches
    // the packed rows given to the feed.
    const CGImageRef image = CGImageCreate(size_t(rgb.cols), size_t(rgb.rows), 8, 24, size_t(rgb.cols) * 3,
                                           CGColorSpaceCreateDeviceRGB(), kCGImageAlphaNone,
                                           CGDataProviderCreateSequential(&feed, &callbacks), nullptr, false,
                                           kCGRenderingIntentDefault);
    const CGImageDestinationRef dest = CGImageDestinationCreateWithURL(
        CFURLCreateWithFileSystemPath(path, kCFURLPOSIXPathStyle, false), CFStringCreate(type), 1, nullptr);
    if (!image || !dest)
        return false;
    const CFMutableDictionaryRef properties = CFDictionaryCreateMutable();
    // The 600 dpi here matches the resolution each library loop writes, so both files carry the
    // same settings.
    CFDictionarySetValue(properties, kCGImagePropertyDPIWidth, CFNumberCreate(600.0));
    CFDictionarySetValue(properties, kCGImagePropertyDPIHeight, CFNumberCreate(600.0));
    CGImageDestinationAddImage(dest, image, properties);
    return CGImageDestinationFinalize(dest);
}

// Writes uncompressed RGB scanlines in order, letting libtiff choose the strip height. Writing
// stops at the first scanline that fails.
bool libraryTiff(const cv::Mat& rgb, const std::string& path)
{
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif)
        return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(rgb.cols));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(rgb.rows));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 600.0f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 600.0f);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    bool ok = true;
    for (int y = 0; y < rgb.rows && ok; ++y)
        ok = TIFFWriteScanline(tif, const_cast<uint8_t*>(rgb.ptr<uint8_t>(y)), uint32_t(y), 0) >= 0;
    TIFFClose(tif);
    return ok;
}

bool libraryPng(const cv::Mat& rgb, const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng jumps back here on any error after this point, and the struct and file are released
    // before returning false.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(rgb.cols), png_uint_32(rgb.rows), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // 600 dpi as pixels per metre: 600 / 0.0254 = 23622.05, rounded to 23622.
    const png_uint_32 ppm = png_uint_32(std::lround(600 / 0.0254));
    png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
    png_write_info(png, info);
    for (int y = 0; y < rgb.rows; ++y)
        png_write_row(png, rgb.ptr<uint8_t>(y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(f) == 0;
}

bool libraryJpeg(const cv::Mat& rgb, const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = JDIMENSION(rgb.cols);
    c.image_height = JDIMENSION(rgb.rows);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    // The quality is 90. A density_unit of 1 makes X_density and Y_density dots per inch.
    jpeg_set_quality(&c, 90, TRUE);
    c.density_unit = 1;
    c.X_density = c.Y_density = 600;
    jpeg_start_compress(&c, TRUE);
    for (int y = 0; y < rgb.rows; ++y) {
        // The libjpeg row type is non-const, but the encoder only reads the row.
        JSAMPROW row = const_cast<JSAMPROW>(rgb.ptr<uint8_t>(y));
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return std::fclose(f) == 0;
}

} // namespace

int main()
{
    const int dpi = 600;
    cv::Mat rgb;
    cv::cvtColor(bench::pageAtA4(dpi, "astronaut.png"), rgb, cv::COLOR_BGR2RGB);
    std::printf("imageio-encode: A4 at %d dpi (%d x %d) RGB, %.0f MB of rows\n", dpi, rgb.cols, rgb.rows,
                bench::megabytes(rgb.total() * 3));
    struct Format {
        const char* name;
        const char* type;
        bool (*library)(const cv::Mat&, const std::string&);
        // The number of alternating timed rounds for this format.
        int runs;
    } formats[] = {
        {"tiff", "public.tiff", libraryTiff, 5},
        {"png", "public.png", libraryPng, 2},
        {"jpeg", "public.jpeg", libraryJpeg, 5},
    };
    bool allOk = true;
    std::vector<std::pair<std::string, double>> ratios;
    for (const Format& f : formats) {
        const std::string a = std::string("/tmp/kt-bench-imageio-dest.") + f.name;
        const std::string b = std::string("/tmp/kt-bench-imageio-lib.") + f.name;
        bool ok = true;
        // Alternating runs, the best of each: both meet the same machine.
        double tDest = 1e300, tLib = 1e300;
        // Each round times the destination and then the library loop, and each keeps its shortest
        // time. Every round rewrites both files, so the files compared afterwards come from the
        // last round.
        for (int i = 0; i < f.runs; ++i) {
            // The call comes before && ok, so it still runs after an earlier failure and every
            // timed round does the same work.
            tDest = std::min(tDest, bench::timeOnce([&] { ok = throughDestination(rgb, f.type, a) && ok; }));
            tLib = std::min(tLib, bench::timeOnce([&] { ok = f.library(rgb, b) && ok; }));
        }
        const cv::Mat da = cv::imread(a), db = cv::imread(b);
        // A NORM_INF of zero means every decoded byte is equal. For JPEG, this requires both
        // encoders to produce identical decoded pixels, not merely close ones.
        const bool same = !da.empty() && da.size() == db.size() && cv::norm(da, db, cv::NORM_INF) == 0;
        std::remove(a.c_str());
        std::remove(b.c_str());
        std::printf("%-5s destination %.3f s, library loop %.3f s, same pixels: %s\n", f.name, tDest, tLib,
                    same ? "yes" : "NO");
        allOk = allOk && ok && same;
        // A value above 1 means the destination was faster than the library loop.
        ratios.emplace_back(std::string("imageio-encode-") + f.name, tLib / tDest);
    }
    for (const auto& [name, value] : ratios)
        bench::printRatio(name.c_str(), value, ">=", 0.9);
    // The exit status reflects only the encodes and the pixel match, not the ratios.
    return allOk ? 0 : 1;
}
