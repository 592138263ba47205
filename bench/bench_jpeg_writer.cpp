// jpeg-writer: the engine's JPEG writer against libjpeg-turbo's own
// compressor on the same pixels: an A4 page at 600 dpi, quality 100, the
// library's default sampling for both. The engine takes the rows as the line
// reader delivers them (blue, green, red); the library gets the same pixels
// as red, green, blue rows, all at once. Both write a file. Throughput ratio
// engine / library; the two files must decode to the same pixels.
#include <cstdio>
#include <vector>

#include <jpeglib.h>

#include "bench_support.h"
#include "image_writers.h"
#include "kt6581.h"

namespace {

bool libraryJpeg(const cv::Mat& rgb, const char* path, int dpi)
{
    FILE* f = std::fopen(path, "wb");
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
    c.density_unit = 1;
    c.X_density = c.Y_density = UINT16(dpi);
    jpeg_set_quality(&c, 100, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPROW> rows(size_t(rgb.rows));
    for (int y = 0; y < rgb.rows; ++y)
        rows[size_t(y)] = const_cast<JSAMPROW>(rgb.ptr<uint8_t>(y));
    for (JDIMENSION done = 0; done < c.image_height;)
        done += jpeg_write_scanlines(&c, rows.data() + done, c.image_height - done);
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return std::fclose(f) == 0;
}

// As scanToFile writes a page: ten blocks of lines per call.
bool engineJpeg(const cv::Mat& bgr, const char* path, int dpi)
{
    const uint64_t w = uint64_t(bgr.cols), h = uint64_t(bgr.rows);
    if (!beginJpegFile(uint32_t(dpi), uint32_t(dpi), w, h, path))
        return false;
    const uint64_t chunk = 110;  // ten blocks of 11 lines at 600 dpi
    for (uint64_t y = 0; y < h; y += chunk)
        if (!writeJpegRows(bgr.ptr<uint8_t>(int(y)), w, w * 3, std::min(chunk, h - y),
                           uint32_t(ScanImageType::Colour24)))
            return false;
    return endJpegFile(false);
}

} // namespace

int main()
{
    const int dpi = 600;
    const cv::Mat bgr = bench::pageAtA4(dpi);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    const std::string a = "/tmp/kt-bench-engine.jpg", b = "/tmp/kt-bench-library.jpg";
    bool ok = true;
    const double tEngine = bench::bestOf(5, [&] { ok = engineJpeg(bgr, a.c_str(), dpi) && ok; });
    const double tLibrary = bench::bestOf(5, [&] { ok = libraryJpeg(rgb, b.c_str(), dpi) && ok; });
    const cv::Mat da = cv::imread(a), db = cv::imread(b);
    const bool same = !da.empty() && da.size() == db.size() && cv::norm(da, db, cv::NORM_INF) == 0;
    std::remove(a.c_str());
    std::remove(b.c_str());
    const double mpx = double(bgr.total()) / 1e6;
    std::printf("jpeg-writer: A4 at %d dpi (%d x %d), quality 100\n", dpi, bgr.cols, bgr.rows);
    std::printf("engine writer  %.3f s  %.1f Mpixel/s\n", tEngine, mpx / tEngine);
    std::printf("libjpeg-turbo  %.3f s  %.1f Mpixel/s\n", tLibrary, mpx / tLibrary);
    std::printf("decoded pixels identical: %s\n", same ? "yes" : "NO");
    if (!ok || !same)
        return 1;
    bench::printRatio("jpeg-writer", tLibrary / tEngine, ">=", 0.9);
    return 0;
}
