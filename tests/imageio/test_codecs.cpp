// Image sources and destinations on paths: decoding files written by an
// independent encoder (OpenCV), and documents written from a provider's
// rows, read back by an independent decoder (OpenCV's imread, or the
// format's own library) and compared as pixels.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <jpeglib.h>
#include <tiffio.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image_io_core.h"
#include "imageio_fixtures.h"
#include "temp_folder.h"

using namespace imageio_test;
using ktimageio::Alpha;
using ktimageio::Destination;
using ktimageio::FileKind;
using ktimageio::Model;
using ktimageio::PageProperties;
using ktimageio::PixelFormat;
using ktimageio::Source;

namespace {

// Reads the whole file into a vector; a path that cannot be opened yields an empty vector, which
// is why AnExistingLargerFileBecomesTheDocumentAlone asserts that its reference document is not
// empty.
std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Writes min(count, size) bytes, so the default SIZE_MAX writes all of them. std::ofstream
// truncates an existing file first, so a shorter write never leaves an older, longer file's tail
// behind.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes, size_t count = SIZE_MAX)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(std::min(count, bytes.size())));
}

bool exists(const std::string& path)
{
    std::error_code ec;
    // symlink_status judges a link by itself, so even a dangling link counts as present. The
    // error_code overload makes a missing path answer false instead of throwing.
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

// The test page (red, green, blue), at w x h.
cv::Mat pageRgb(int w, int h)
{
    // imread returns blue first. INTER_AREA averages the source pixels under each destination
    // pixel. The swap to red first comes last, so every caller gets RGB order.
    cv::Mat bgr = cv::imread(std::string(KT_PAGES_DIR) + "/astronaut.png", cv::IMREAD_COLOR);
    EXPECT_FALSE(bgr.empty());
    cv::Mat scaled, rgb;
    cv::resize(bgr, scaled, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    cv::cvtColor(scaled, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

// The decoded image's pixels as a matrix (gray, RGB or CMYK samples).
cv::Mat matOf(const CGImageRef& image)
{
    const auto& f = image->format;
    // Only 16 bits per component maps to 16-bit samples. Every other depth, including the one-bit
    // TIFF files below, must decode to 8-bit samples for these comparisons to hold. The channel
    // count comes from the image's format.
    const int type = CV_MAKETYPE(f.bitsPerComponent == 16 ? CV_16U : CV_8U, f.channels());
    // Uses the image's bytesPerRow as the matrix step, so row padding is skipped. The clone gives
    // the matrix its own copy. The const_cast is needed only because cv::Mat takes a non-const
    // pointer.
    return cv::Mat(int(image->height), int(image->width), type, const_cast<uint8_t*>(image->row(0)),
                   image->bytesPerRow).clone();
}

// ---- decoding ---------------------------------------------------------------

class Decoding : public ::testing::Test {
protected:
    TempFolder folder;
    // Every Decoding test starts from the same 64 x 48 page. written() encodes it in whatever
    // format the file name's extension selects.
    cv::Mat rgb = pageRgb(64, 48);

    std::string written(const char* name)
    {
        const std::string path = folder.file(name);
        cv::Mat bgr;
        // cv::imwrite expects blue first, so the page is swapped back before writing; otherwise
        // the later comparisons would see red and blue exchanged.
        cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
        EXPECT_TRUE(cv::imwrite(path, bgr));
        return path;
    }
};

TEST_F(Decoding, GoodFilesAnswerTheirSizeAndPixels)
{
    for (const char* name : {"page.jpg", "page.png", "page.tiff"}) {
        const std::string path = written(name);
        auto source = Source::open(path);
        ASSERT_TRUE(source) << name;
        const auto header = source->header();
        ASSERT_TRUE(header) << name;
        EXPECT_EQ(header->width, 64u);
        EXPECT_EQ(header->height, 48u);
        const CGImageRef image = source->image();
        ASSERT_TRUE(image) << name;
        ASSERT_EQ(CGImageGetWidth(image), 64u);
        ASSERT_EQ(CGImageGetHeight(image), 48u);
        ASSERT_EQ(CGColorSpaceGetModel(CGImageGetColorSpace(image)), kCGColorSpaceModelRGB);
        // As OpenCV decodes the same file.
        cv::Mat reference;
        cv::cvtColor(cv::imread(path, cv::IMREAD_COLOR), reference, cv::COLOR_BGR2RGB);
        // The source is compared with OpenCV's decode of the same file, not with the page, because
        // JPEG is lossy. Each sample may differ by up to 2 between the two decoders.
        EXPECT_LE(cv::norm(matOf(image), reference, cv::NORM_INF), 2) << name;
    }
}

TEST_F(Decoding, BadFilesAnswerNothingAndNeverEndTheProcess)
{
    // Each bad case below is derived from one of these three files, which OpenCV wrote as valid
    // files of their formats.
    const std::vector<uint8_t> jpg = readFile(written("good.jpg"));
    const std::vector<uint8_t> png = readFile(written("good.png"));
    const std::vector<uint8_t> tif = readFile(written("good.tiff"));
    // Flips bits by XOR with 0x5A over count bytes starting at from. The i < b.size() bound lets a
    // range reach past the end without overrunning. b is taken by value, so each case damages its
    // own copy.
    auto corrupt = [](std::vector<uint8_t> b, size_t from, size_t count) {
        for (size_t i = from; i < from + count && i < b.size(); ++i)
            b[i] = uint8_t(b[i] ^ 0x5A);
        return b;
    };
    // A cut or damaged file keeps its signature, so open still succeeds; whether header() succeeds
    // depends on whether the cut or damage reaches the header. In the TIFF layout, bytes 4 to 7
    // hold the offset of the first directory, so XORing them points the reader elsewhere.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // The expected results of open, header() and image(). In every case, a stage is expected
        // to succeed only if the stage before it does.
        bool source, header, image;
    } cases[] = {
        {"jpeg cut after its header", std::vector<uint8_t>(jpg.begin(), jpg.begin() + long(jpg.size() / 2)), true, true, false},
        {"jpeg cut inside its header", std::vector<uint8_t>(jpg.begin(), jpg.begin() + 40), true, false, false},
        {"jpeg with a corrupt header", corrupt(jpg, 4, 200), true, false, false},
        {"png cut after its header", std::vector<uint8_t>(png.begin(), png.begin() + long(png.size() / 2)), true, true, false},
        {"png cut inside its header", std::vector<uint8_t>(png.begin(), png.begin() + 20), true, false, false},
        {"png with corrupt image data", corrupt(png, png.size() / 2, 64), true, true, false},
        {"tiff cut after its header", std::vector<uint8_t>(tif.begin(), tif.begin() + 12), true, false, false},
        {"tiff with a corrupt directory", corrupt(tif, 4, 4), true, false, false},
        {"text", {'h', 'e', 'l', 'l', 'o'}, false, false, false},
        {"empty", {}, false, false, false},
    };
    for (const Case& c : cases) {
        const std::string path = folder.file("bad");
        // Every case reuses the same path; writeFile truncates, so no bytes from a longer earlier
        // case remain.
        writeFile(path, c.bytes);
        auto source = Source::open(path);
        ASSERT_EQ(source != nullptr, c.source) << c.name;
        if (!source)
            continue;
        EXPECT_EQ(source->header().has_value(), c.header) << c.name;
        // image() is still asked after a failed header(), so a source must refuse to decode on its
        // own and not depend on header() having succeeded.
        EXPECT_EQ(source->image() != nullptr, c.image) << c.name;
    }
    // A missing file, a directory and a relative path must all give no source.
    EXPECT_FALSE(Source::open(folder.file("missing.jpg")));
    EXPECT_FALSE(Source::open(folder.path())) << "a folder";
    EXPECT_FALSE(Source::open("good.jpg")) << "a relative path";
}

// TIFF files as libtiff itself writes them: one-bit rows (the first pixel
// in the most significant bit of each byte, 0 black or white by the
// photometric), and resolutions in inches or in centimetres, each axis its
// own.
TEST_F(Decoding, TiffFilesAsTheirLibraryWritesThem)
{
    struct Case {
        const char* name;
        uint16_t bits, samples, photometric, unit;
        float xres, yres;         // in the unit
        double dpiWidth, dpiHeight;
    };
    // Centimetre resolutions are multiplied by 2.54: 118.11 × 2.54 = 300.0, 47.244 × 2.54 = 120.0
    // and 236.22 × 2.54 = 600.0. Each axis converts on its own.
    const Case cases[] = {
        {"1-bit, 0 is black, inches", 1, 1, PHOTOMETRIC_MINISBLACK, RESUNIT_INCH, 300, 600, 300, 600},
        {"1-bit, 0 is white, centimetres", 1, 1, PHOTOMETRIC_MINISWHITE, RESUNIT_CENTIMETER, 118.11f, 47.244f,
         300, 120},
        {"gray 8, centimetres", 8, 1, PHOTOMETRIC_MINISBLACK, RESUNIT_CENTIMETER, 236.22f, 118.11f, 600, 300},
        {"rgb 8, inches", 8, 3, PHOTOMETRIC_RGB, RESUNIT_INCH, 150, 75, 150, 75},
    };
    // 13 x 5 pixels, no row or byte of them a mirror of itself.
    const int w = 13, h = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.file("library.tiff");
        // Holds the displayed value, not the stored bit, so under MINISWHITE a set bit is black
        // (0).
        cv::Mat truth(h, w, CV_8UC(c.samples));  // what the pixels are: 0 black, 255 white
        TIFF* tif = TIFFOpen(path.c_str(), "w");
        ASSERT_TRUE(tif);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(w));
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(h));
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.samples);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.photometric);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        // The whole image goes in one strip.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(h));
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, c.xres);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, c.yres);
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, c.unit);
        for (int y = 0; y < h; ++y) {
            // A fresh zeroed line for each row, because one-bit pixels are ORed in. For 13 one-bit
            // pixels, TIFFScanlineSize is 2 bytes.
            std::vector<uint8_t> line(size_t(TIFFScanlineSize(tif)), 0);
            for (int x = 0; x < w; ++x) {
                if (c.bits == 1) {
                    // For x = 1, y = 0: 1 % 5 = 1, so the bit is set. For x = 3, y = 1: 12 % 5 =
                    // 2, so it stays clear. The x*x term keeps rows from reading the same
                    // backwards.
                    const bool set = (x * x + 3 * y) % 5 < 2;
                    if (set)
                        line[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
                    const bool white = c.photometric == PHOTOMETRIC_MINISWHITE ? !set : set;
                    truth.at<uint8_t>(y, x) = white ? 255 : 0;
                } else {
                    for (int k = 0; k < c.samples; ++k) {
                        // Wraps modulo 256. For x = 12, y = 4, k = 2: 228 + 164 + 180 = 572,
                        // stored as 60. The k*90 term gives each channel its own values, so
                        // swapped channels would show.
                        const uint8_t v = uint8_t(x * 19 + y * 41 + k * 90);
                        line[size_t(x * c.samples + k)] = v;
                        truth.ptr<uint8_t>(y)[x * c.samples + k] = v;
                    }
                }
            }
            // libtiff returns 1 for a written scanline and -1 on failure.
            ASSERT_EQ(TIFFWriteScanline(tif, line.data(), uint32_t(y), 0), 1);
        }
        TIFFClose(tif);

        auto source = Source::open(path);
        ASSERT_TRUE(source);
        const auto header = source->header();
        ASSERT_TRUE(header);
        // Both resolutions must be present before the optionals are read.
        ASSERT_TRUE(header->dpiWidth && header->dpiHeight);
        EXPECT_NEAR(*header->dpiWidth, c.dpiWidth, 0.01);
        EXPECT_NEAR(*header->dpiHeight, c.dpiHeight, 0.01);
        const CGImageRef image = source->image();
        ASSERT_TRUE(image);
        const cv::Mat decoded = matOf(image);
        ASSERT_EQ(decoded.size(), truth.size());
        // Matching types require a one-bit file to decode into one 8-bit channel. A NORM_INF of 0
        // then requires exactly 0 or 255 in every pixel.
        ASSERT_EQ(decoded.type(), truth.type());
        EXPECT_EQ(cv::norm(decoded, truth, cv::NORM_INF), 0);
    }
}

TEST_F(Decoding, SameImageWhileItIsHeld)
{
    auto source = Source::open(written("page.png"));
    const CGImageRef first = source->image();
    // A second image() call must return the same pointer, so the source keeps its decoded image
    // rather than decoding again.
    EXPECT_EQ(source->image(), first);
}

// ---- encoding -----------------------------------------------------------------

// A page's samples and the provider the destination reads them from.
struct PageSpec {
    const char* name;
    Model model;
    int bits;  // 1, 8 or 16
};

struct TestPage {
    size_t width, height, rowBytes;
    PixelFormat format;
    std::vector<uint8_t> bytes;
    // The samples an independent decoder should return: the expected result for every encoding
    // test.
    cv::Mat samples;  // 8- or 16-bit samples, or 0/255 for 1-bit
};

TestPage makePage(const PageSpec& spec, size_t w, size_t h)
{
    TestPage p{w, h, 0, PixelFormat{spec.model, uint8_t(spec.bits), Alpha::None, false}, {}, {}};
    const cv::Mat rgb = pageRgb(int(w), int(h));
    cv::Mat s;
    if (spec.model == Model::Gray)
        cv::cvtColor(rgb, s, cv::COLOR_RGB2GRAY);
    else if (spec.model == Model::RGB)
        s = rgb;
    else {
        // CMYK samples straight from the page's channels and their minimum.
        std::vector<cv::Mat> ch;
        cv::split(rgb, ch);
        // K is the minimum of the three channels and C, M, Y are the channels inverted. RGB (200,
        // 100, 50) becomes C 55, M 155, Y 205, K 50.
        cv::Mat k = cv::min(ch[0], cv::min(ch[1], ch[2]));
        cv::merge(std::vector<cv::Mat>{255 - ch[0], 255 - ch[1], 255 - ch[2], k}, s);
    }
    if (spec.bits == 1) {
        // The comparison yields 255 where it holds and 0 elsewhere, so 128 becomes 0 and 129
        // becomes 255.
        s = s > 128;  // 0 or 255
        // Rounds up to whole bytes: a width of 61 needs 8 bytes, and the last 3 bits stay zero.
        p.rowBytes = (w + 7) / 8;
        p.bytes.assign(p.rowBytes * h, 0);
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x)
                if (s.at<uint8_t>(int(y), int(x)))
                    p.bytes[y * p.rowBytes + x / 8] |= uint8_t(0x80 >> (x % 8));
    } else {
        if (spec.bits == 16) {
            // Full 16-bit values, with low bytes that differ from the high ones.
            s.convertTo(s, CV_16U, 257.0);
            // Subtraction saturates at 0. 25700 − 37 = 25663 (0x643F), so the high and low bytes
            // differ, and a byte-order or truncation slip would show.
            s = s - 37;
        }
        // elemSize is bytes per pixel, so RGB 16 at a width of 61 gives 61 × 6 = 366 bytes per
        // row.
        p.rowBytes = w * s.elemSize();
        p.bytes.resize(p.rowBytes * h);
        // Copies row by row through s.ptr, so the rows are packed at rowBytes whatever step s has.
        for (size_t y = 0; y < h; ++y)
            std::memcpy(&p.bytes[y * p.rowBytes], s.ptr(int(y)), p.rowBytes);
    }
    p.samples = s;
    return p;
}

CGImageRef imageOf(ByteFeed& feed, const TestPage& p)
{
    // The provider's info is the feed's address, so the feed must outlive the image.
    feed.bytes = p.bytes;
    return providerImage(feed, p.width, p.height, p.format.bitsPerComponent, size_t(p.format.bitsPerPixel()),
                         p.rowBytes, spaceOf(p.format.model));
}

bool encode(const std::string& path, const char* type, const CGImageRef& image, PageProperties props = {},
            std::string* error = nullptr)
{
    // If create or add fails, false is returned before error is filled. After finalize, the error
    // text is copied whether finalize succeeded or not.
    auto dest = Destination::create(path, type, 1);
    if (!dest || !dest->add(image, props))
        return false;
    const bool ok = dest->finalize();
    if (error)
        *error = dest->error();
    return ok;
}

// The TIFF's first page as libtiff reads it: samples in a matrix.
cv::Mat readTiff(const std::string& path, uint16_t* photometric, float* xres = nullptr, uint16_t* orientation = nullptr)
{
    // Returns an empty matrix if libtiff cannot open the file. photometric is passed to
    // TIFFGetField without a check, so it must be non-null.
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        return {};
    uint32_t w = 0, h = 0;
    uint16_t bps = 0, spp = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    if (xres)
        TIFFGetField(tif, TIFFTAG_XRESOLUTION, xres);
    if (orientation)
        TIFFGetField(tif, TIFFTAG_ORIENTATION, orientation);
    // Tags absent from the file leave their variables at 0. One-bit pages become one 8-bit channel
    // of 0 or 255, matching makePage's samples.
    cv::Mat m(int(h), int(w), CV_MAKETYPE(bps == 16 ? CV_16U : CV_8U, spp));
    std::vector<uint8_t> line(size_t(TIFFScanlineSize(tif)));
    for (uint32_t y = 0; y < h; ++y) {
        TIFFReadScanline(tif, line.data(), y, 0);
        if (bps == 1) {
            for (uint32_t x = 0; x < w; ++x)
                m.at<uint8_t>(int(y), int(x)) = (line[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
        } else {
            // Copies only the pixel bytes, cols × elemSize, of each scanline.
            std::memcpy(m.ptr(int(y)), line.data(), m.cols * m.elemSize());
        }
    }
    TIFFClose(tif);
    return m;
}

// OpenCV's decode in red, green, blue order (its own order is blue first).
cv::Mat imreadRgb(const std::string& path, int flags)
{
    cv::Mat m = cv::imread(path, flags);
    // Only three-channel results are swapped; gray and four-channel results are returned as read.
    if (m.channels() == 3)
        cv::cvtColor(m, m, cv::COLOR_BGR2RGB);
    return m;
}

// What a page of CMYK samples is in RGB: (1 - c)(1 - k).
cv::Mat cmykAsRgb(const cv::Mat& cmyk)
{
    cv::Mat f;
    // Scales 8-bit or 16-bit samples to 0..1.
    cmyk.convertTo(f, CV_64F, 1.0 / (cmyk.depth() == CV_16U ? 65535 : 255));
    std::vector<cv::Mat> ch;
    cv::split(f, ch);
    cv::Mat rgb;
    // Continuing the makePage example: red = (1 − 55/255)(1 − 50/255) × 255 ≈ 160.8, stored as
    // 161.
    cv::merge(std::vector<cv::Mat>{(1 - ch[0]).mul(1 - ch[3]), (1 - ch[1]).mul(1 - ch[3]), (1 - ch[2]).mul(1 - ch[3])}, rgb);
    // convertTo rounds and saturates to 0..255.
    rgb.convertTo(rgb, CV_8U, 255);
    return rgb;
}

cv::Mat to8(const cv::Mat& m)
{
    if (m.depth() == CV_8U)
        return m;
    cv::Mat r;
    // Undoes makePage's ×257: 25663 / 257 = 99.86, stored as 100; 0 stays 0.
    m.convertTo(r, CV_8U, 1.0 / 257);
    return r;
}

class Encoding : public ::testing::Test {
protected:
    TempFolder folder;
};

// Every encoding test loops over these seven formats, and each test decides how its format should
// hold CMYK and 16-bit pages.
const PageSpec kPages[] = {
    {"1-bit", Model::Gray, 1},  {"gray 8", Model::Gray, 8}, {"gray 16", Model::Gray, 16},
    {"rgb 8", Model::RGB, 8},   {"rgb 16", Model::RGB, 16}, {"cmyk 8", Model::CMYK, 8},
    {"cmyk 16", Model::CMYK, 16},
};

TEST_F(Encoding, TiffHoldsEveryPageFormatExactly)
{
    for (const PageSpec& spec : kPages) {
        const TestPage page = makePage(spec, 61, 43);
        ByteFeed feed;
        const std::string path = folder.file("page.tiff");
        // The first two PageProperties fields set the resolution checked below. The third is the
        // orientation, as the orientation test shows; 1 here.
        ASSERT_TRUE(encode(path, "public.tiff", imageOf(feed, page), {300.0, 300.0, 1, {}})) << spec.name;
        uint16_t photometric = 0;
        float xres = 0;
        const cv::Mat back = readTiff(path, &photometric, &xres);
        ASSERT_EQ(back.size(), page.samples.size()) << spec.name;
        EXPECT_EQ(cv::norm(back, page.samples, cv::NORM_INF), 0) << spec.name;
        EXPECT_EQ(photometric, spec.model == Model::Gray  ? PHOTOMETRIC_MINISBLACK
                               : spec.model == Model::RGB ? PHOTOMETRIC_RGB
                                                          : PHOTOMETRIC_SEPARATED);
        // The resolution must come back as exactly 300.
        EXPECT_EQ(xres, 300.0f);
        // Only gray and RGB pages are checked against OpenCV's reader, which must return the same
        // raw samples after the RGB swap.
        if (spec.model != Model::CMYK) {
            // OpenCV agrees.
            const cv::Mat cv = imreadRgb(path, cv::IMREAD_UNCHANGED);
            EXPECT_EQ(cv::norm(cv, page.samples, cv::NORM_INF), 0) << spec.name;
        }
        // The test never releases the image. A release count of 1 after encode shows that the
        // destination let go of both the image and its provider.
        EXPECT_EQ(feed.releases, 1) << "the destination let go of the image";
    }
}

TEST_F(Encoding, PngHoldsGrayAndRgbExactlyAndCmykAsRgb)
{
    for (const PageSpec& spec : kPages) {
        const TestPage page = makePage(spec, 61, 43);
        ByteFeed feed;
        const std::string path = folder.file("page.png");
        ASSERT_TRUE(encode(path, "public.png", imageOf(feed, page), {600.0, 600.0, {}, {}})) << spec.name;
        const cv::Mat back = imreadRgb(path, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(back.size(), page.samples.size()) << spec.name;
        if (spec.model == Model::CMYK) {
            // A CMYK page is expected as RGB within 1 of cmykAsRgb. to8 reduces a 16-bit read to 8
            // bits first.
            EXPECT_LE(cv::norm(to8(back), cmykAsRgb(page.samples), cv::NORM_INF), 1) << spec.name;
        } else {
            EXPECT_EQ(cv::norm(back, page.samples, cv::NORM_INF), 0) << spec.name;
        }
        auto source = Source::open(path);
        ASSERT_TRUE(source);
        // PNG stores resolution in pixels per metre: 600 dpi becomes 23622, which reads back as
        // 599.999. Hence the 0.1 tolerance.
        EXPECT_NEAR(source->header()->dpiWidth.value_or(0), 600, 0.1);
    }
}

TEST_F(Encoding, BmpHoldsOneBitGrayAndRgb)
{
    for (const PageSpec& spec : kPages) {
        const TestPage page = makePage(spec, 61, 43);
        ByteFeed feed;
        const std::string path = folder.file("page.bmp");
        ASSERT_TRUE(encode(path, "com.microsoft.bmp", imageOf(feed, page))) << spec.name;
        const bool gray = spec.model == Model::Gray;
        // Gray pages are read as one channel and others as RGB, so each matches the shape of its
        // expected matrix.
        const cv::Mat back = imreadRgb(path, gray ? cv::IMREAD_GRAYSCALE : cv::IMREAD_COLOR);
        ASSERT_EQ(back.size(), page.samples.size()) << spec.name;
        const cv::Mat expected = spec.model == Model::CMYK ? cmykAsRgb(page.samples) : to8(page.samples);
        // 16-bit pages must equal their to8 reduction exactly. CMYK gets a tolerance of 1 for
        // rounding differences against cmykAsRgb.
        EXPECT_LE(cv::norm(back, expected, cv::NORM_INF), spec.model == Model::CMYK ? 1 : 0) << spec.name;
    }
}

TEST_F(Encoding, JpegHoldsGrayRgbAndCmykAtEightBits)
{
    for (const PageSpec& spec : kPages) {
        const TestPage page = makePage(spec, 160, 120);
        ByteFeed feed;
        const std::string path = folder.file("page.jpg");
        // Resolution 200, and a fourth PageProperties field of 0.95.
        ASSERT_TRUE(encode(path, "public.jpeg", imageOf(feed, page), {200.0, 200.0, {}, 0.95})) << spec.name;
        // The library's own decoder, samples as the file holds them.
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_TRUE(f);
        jpeg_decompress_struct d{};
        jpeg_error_mgr err{};
        d.err = jpeg_std_error(&err);
        jpeg_create_decompress(&d);
        jpeg_stdio_src(&d, f);
        ASSERT_EQ(jpeg_read_header(&d, TRUE), JPEG_HEADER_OK);
        if (spec.model != Model::CMYK) {
            // The density of the JFIF header (which CMYK files do not have).
            EXPECT_EQ(d.density_unit, 1);
            EXPECT_EQ(d.X_density, 200);
        }
        jpeg_start_decompress(&d);
        // output_components is 1, 3 or 4 here, so the matrix takes whatever channel count the file
        // holds.
        cv::Mat back(int(d.output_height), int(d.output_width), CV_8UC(d.output_components));
        while (d.output_scanline < d.output_height) {
            JSAMPROW row = back.ptr(int(d.output_scanline));
            jpeg_read_scanlines(&d, &row, 1);
        }
        // saw_Adobe_marker is read before the decompressor is destroyed.
        const bool adobe = d.saw_Adobe_marker;
        jpeg_finish_decompress(&d);
        jpeg_destroy_decompress(&d);
        std::fclose(f);
        cv::Mat expected = to8(page.samples);
        if (spec.model == Model::CMYK) {
            EXPECT_TRUE(adobe);
            // Inverted back so the samples compare directly with makePage's CMYK values.
            back = 255 - back;  // stored inverted, as the Adobe marker says
        }
        ASSERT_EQ(back.size(), expected.size()) << spec.name;
        ASSERT_EQ(back.channels(), expected.channels()) << spec.name;
        cv::Mat diff;
        cv::absdiff(back, expected, diff);
        // The one-bit page's hard 0/255 edges lose more to lossy compression, so its threshold is
        // 12 instead of 3.
        EXPECT_LT(cv::mean(diff)[0], spec.bits == 1 ? 12 : 3) << spec.name;
    }
}

TEST_F(Encoding, OrientationIsWrittenWhereTheFormatHasAPlace)
{
    const TestPage page = makePage({"rgb 8", Model::RGB, 8}, 40, 20);
    {
        ByteFeed feed;
        const std::string path = folder.file("rotated.tiff");
        // Orientation 6 goes in the third PageProperties field and must come back as the TIFF
        // orientation tag.
        ASSERT_TRUE(encode(path, "public.tiff", imageOf(feed, page), {{}, {}, 6, {}}));
        uint16_t photometric = 0, orientation = 0;
        readTiff(path, &photometric, nullptr, &orientation);
        EXPECT_EQ(orientation, 6);
    }
    {
        // OpenCV turns a JPEG upright by its Exif orientation: 6 is a
        // quarter turn, so the 40 x 20 page reads as 20 x 40.
        ByteFeed feed;
        const std::string path = folder.file("rotated.jpg");
        ASSERT_TRUE(encode(path, "public.jpeg", imageOf(feed, page), {{}, {}, 6, {}}));
        const cv::Mat upright = cv::imread(path, cv::IMREAD_COLOR);
        EXPECT_EQ(upright.cols, 20);
        EXPECT_EQ(upright.rows, 40);
        // The source must also report the Exif orientation it finds in the file.
        EXPECT_EQ(Source::open(path)->header()->orientation, 6);
    }
}

TEST_F(Encoding, RowsStreamFromTheProviderInBoundedRequests)
{
    // A page of 1.5 MB: the destination never asks for more than a few
    // hundred kilobytes at a time, and reads every byte in order once.
    const TestPage page = makePage({"rgb 8", Model::RGB, 8}, 1000, 500);
    // The page is 1000 × 500 × 3 = 1,500,000 bytes. Every format must keep each request at or
    // under 300 KiB (307,200 bytes).
    for (const char* type : {"public.tiff", "public.png", "public.jpeg", "com.microsoft.bmp"}) {
        ByteFeed feed;
        ASSERT_TRUE(encode(folder.file("streamed"), type, imageOf(feed, page))) << type;
        EXPECT_LE(feed.largestRequest, size_t(300) << 10) << type;
        // A final position equal to the page size shows that every byte was consumed. A single
        // rewind shows the data was not reread.
        EXPECT_EQ(feed.position, page.bytes.size()) << type;
        EXPECT_EQ(feed.rewinds, 1) << type;
    }
}

TEST_F(Encoding, ShortDataFailsTheDocumentAndLeavesNoFile)
{
    const TestPage page = makePage({"rgb 8", Model::RGB, 8}, 100, 80);
    for (const char* type : {"public.tiff", "public.png", "public.jpeg", "com.microsoft.bmp"}) {
        ByteFeed feed;
        const CGImageRef image = imageOf(feed, page);
        // With 100 pixels at 3 bytes, rowBytes is 300: 24,000 − 900 − 7 = 23,093 bytes are
        // delivered. The limit is set after the image is made, so only reads are cut short.
        feed.limit = page.bytes.size() - page.rowBytes * 3 - 7;  // 3 rows and a bit missing
        const std::string path = folder.file("short");
        std::string error;
        EXPECT_FALSE(encode(path, type, image, {}, &error)) << type;
        EXPECT_FALSE(exists(path)) << type;
        // The error text must mention that the data ended.
        EXPECT_NE(error.find("ended"), std::string::npos) << error;
    }
}

// A document written over an existing, larger file is the document alone:
// the same bytes as the document written where there was nothing, none of
// the old file's tail behind it.
TEST_F(Encoding, AnExistingLargerFileBecomesTheDocumentAlone)
{
    const TestPage page = makePage({"rgb 8", Model::RGB, 8}, 61, 43);
    for (const char* type : {"public.tiff", "public.png", "public.jpeg", "com.microsoft.bmp"}) {
        SCOPED_TRACE(type);
        ByteFeed fresh, over;
        const std::string alone = folder.file("alone"), replaced = folder.file("replaced");
        ASSERT_TRUE(encode(alone, type, imageOf(fresh, page)));
        // A 1 MiB file of 0xAB bytes, far larger than any of these documents.
        writeFile(replaced, std::vector<uint8_t>(1 << 20, 0xAB));
        ASSERT_TRUE(encode(replaced, type, imageOf(over, page)));
        const std::vector<uint8_t> document = readFile(alone);
        ASSERT_FALSE(document.empty());
        // Byte-for-byte equality requires the old file to be cut to the new length, and the same
        // page to encode the same way twice.
        EXPECT_EQ(readFile(replaced), document);
    }
}

TEST_F(Encoding, UnknownTypesAndBadCountsGiveNoDestination)
{
    // Refused requests: GIF and unknown types, an empty type, a count of 0, two images in a PNG,
    // and a relative path. A refused create must leave no file.
    EXPECT_FALSE(Destination::create(folder.file("a.gif"), "com.compuserve.gif", 1));
    EXPECT_FALSE(Destination::create(folder.file("a.x"), "public.unknown", 1));
    EXPECT_FALSE(Destination::create(folder.file("a.x"), "", 1));
    EXPECT_FALSE(Destination::create(folder.file("a.tiff"), "public.tiff", 0));
    EXPECT_FALSE(Destination::create(folder.file("a.png"), "public.png", 2)) << "PNG holds one image";
    EXPECT_FALSE(Destination::create("a.tiff", "public.tiff", 1)) << "a relative path";
    EXPECT_FALSE(exists(folder.file("a.gif")));
}

TEST_F(Encoding, TiffHoldsSeveralPages)
{
    const TestPage one = makePage({"gray 8", Model::Gray, 8}, 30, 20);
    const TestPage two = makePage({"rgb 16", Model::RGB, 16}, 25, 15);
    ByteFeed f1, f2;
    const std::string path = folder.file("pages.tiff");
    auto dest = Destination::create(path, "public.tiff", 2);
    ASSERT_TRUE(dest);
    ASSERT_TRUE(dest->add(imageOf(f1, one), {}));
    ASSERT_TRUE(dest->add(imageOf(f2, two), {}));
    // A third add beyond the declared count of 2 is refused.
    EXPECT_FALSE(dest->add(imageOf(f2, two), {})) << "past the count";
    // After a refused add, finalize also fails.
    EXPECT_FALSE(dest->finalize());
    std::vector<cv::Mat> pages;
    // After that failure, no file remains for OpenCV to read.
    EXPECT_FALSE(cv::imreadmulti(path, pages, cv::IMREAD_UNCHANGED)) << "a failed destination leaves nothing";

    auto again = Destination::create(path, "public.tiff", 2);
    ASSERT_TRUE(again->add(imageOf(f1, one), {}));
    ASSERT_TRUE(again->add(imageOf(f2, two), {}));
    ASSERT_TRUE(again->finalize()) << again->error();
    // Once a destination has finalized, a second finalize fails.
    EXPECT_FALSE(again->finalize()) << "a second finalize";
    ASSERT_TRUE(cv::imreadmulti(path, pages, cv::IMREAD_UNCHANGED));
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(cv::norm(pages[0], one.samples, cv::NORM_INF), 0);
    // Only the RGB page needs the swap; the gray page is one channel.
    cv::cvtColor(pages[1], pages[1], cv::COLOR_BGR2RGB);
    EXPECT_EQ(cv::norm(pages[1], two.samples, cv::NORM_INF), 0);
}

TEST_F(Encoding, FailedWritesAreReportedAndLeaveNoPartialFile)
{
    const TestPage page = makePage({"rgb 8", Model::RGB, 8}, 600, 400);
    // A folder that does not exist, and a "folder" that is a file.
    writeFile(folder.file("plain"), {1, 2, 3});
    for (const std::string& path : {folder.file("absent/page.tiff"), folder.file("plain/page.tiff")}) {
        ByteFeed feed;
        std::string error;
        EXPECT_FALSE(encode(path, "public.tiff", imageOf(feed, page), {}, &error)) << path;
        EXPECT_FALSE(error.empty());
    }
    // A symbolic link at the path is not followed; its target is untouched.
    writeFile(folder.file("target"), {9, 9, 9});
    std::filesystem::create_symlink(folder.file("target"), folder.file("link.tiff"));
    {
        ByteFeed feed;
        // The write must fail and the link's target must keep its three bytes.
        EXPECT_FALSE(encode(folder.file("link.tiff"), "public.tiff", imageOf(feed, page)));
        EXPECT_EQ(readFile(folder.file("target")), (std::vector<uint8_t>{9, 9, 9}));
    }
    // A full disk, as a file-size limit of 20 000 bytes: every format fails
    // part-way and its partial file is removed.
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    // SIGXFSZ would end the process by default. Ignoring it turns a write past the limit into a
    // failed write.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // The page's raw pixels are 600 × 400 × 3 = 720,000 bytes; every format is expected to fail
    // against the 20,000-byte limit.
    small.rlim_cur = 20000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    for (const char* type : {"public.tiff", "public.png", "public.jpeg", "com.microsoft.bmp"}) {
        ByteFeed feed;
        const std::string path = folder.file("full");
        std::string error;
        EXPECT_FALSE(encode(path, type, imageOf(feed, page), {}, &error)) << type;
        EXPECT_FALSE(exists(path)) << type;
        EXPECT_FALSE(error.empty()) << type;
    }
    // The old limit and signal handler are restored so later tests write normally.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
}

TEST_F(Encoding, DecodedImagesEncodeToo)
{
    // A decoded image (pixels in memory) written as a document.
    const cv::Mat rgb = pageRgb(50, 40);
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    const std::string png = folder.file("in.png");
    ASSERT_TRUE(cv::imwrite(png, bgr));
    // This image's pixels are held in memory by the source, unlike the provider-backed images
    // above.
    const CGImageRef image = Source::open(png)->image();
    ASSERT_TRUE(image);
    const std::string out = folder.file("out.tiff");
    ASSERT_TRUE(encode(out, "public.tiff", image));
    // PNG and TIFF are both lossless, so the TIFF must hold the original page exactly.
    EXPECT_EQ(cv::norm(imreadRgb(out, cv::IMREAD_UNCHANGED), rgb, cv::NORM_INF), 0);
}

TEST(BigTiff, ChosenOnceTheFileCanPassFourGigabytes)
{
    ByteFeed feed;
    auto pages = [&](size_t w, size_t h) {
        // The feed holds no bytes, so tiffNeedsBigTiff must decide from the pages' dimensions, at
        // 3 bytes per pixel.
        const CGImageRef image = CGImageCreate(w, h, 8, 24, w * 3, CGColorSpaceCreateDeviceRGB(), 0, feed.provider(),
                                               nullptr, false, kCGRenderingIntentDefault);
        return std::vector<ktimageio::Page>{{image, {}}};
    };
    // 10200 × 13200 × 3 = 403,920,000 bytes.
    EXPECT_FALSE(ktimageio::tiffNeedsBigTiff(pages(10200, 13200)));  // 1200 dpi letter, 404 MB
    // 28752 × 39600 × 3 = 3,415,737,600 bytes, still below 2^32.
    EXPECT_FALSE(ktimageio::tiffNeedsBigTiff(pages(28752, 39600)));  // 2400 dpi bed, 3.4 GB
    // 28752 × 49800 × 3 = 4,295,548,800 bytes, which is 581,504 bytes past 2^32, the limit of
    // classic TIFF's 32-bit offsets.
    EXPECT_TRUE(ktimageio::tiffNeedsBigTiff(pages(28752, 49800)));   // 4.3 GB
}

} // namespace
