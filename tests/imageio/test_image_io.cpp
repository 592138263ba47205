// The CF-shaped entry points as the device module calls them: the finished
// scan read back through a file URL, and a raw page file converted into a
// document through a sequential provider.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "CoreServices.h"
#include "ImageIO.h"
#include "temp_folder.h"

#include <tiffio.h>

namespace {

// isDirectory is false, so the URL names a file, not a folder.
CFURLRef fileUrl(const std::string& path)
{
    return CFURLCreateWithFileSystemPath(path, kCFURLPOSIXPathStyle, false);
}

// Rows in memory as a sequential provider's data.
struct MemoryFeed {
    // The data is borrowed. The feed neither copies nor frees it.
    const uint8_t* bytes;
    size_t size, at = 0;
    // Copies at most count bytes from the current position and advances. It returns fewer at the
    // end and 0 once exhausted. For example, with size 10, at 8 and count 5, it copies 2.
    static size_t get(void* info, void* buffer, size_t count)
    {
        MemoryFeed* f = static_cast<MemoryFeed*>(info);
        const size_t n = std::min(count, f->size - f->at);
        std::memcpy(buffer, f->bytes + f->at, n);
        f->at += n;
        return n;
    }
    // Resets the position so the data can be read again from the start.
    static void rewind(void* info) { static_cast<MemoryFeed*>(info)->at = 0; }
};

// Rows of 8-bit gray handed out through a sequential provider, as the raw
// file hands out a page.
struct RowFeed {
    // rows must be declared before feed. feed's initializer takes rows.data() and rows.size(),
    // which are only valid once rows is constructed.
    std::vector<uint8_t> rows;
    MemoryFeed feed{rows.data(), rows.size()};
    CGImageRef grayImage(size_t width, size_t height)
    {
        // Only the get callback is given. There is no skip, rewind or release, so the provider can
        // be read through once.
        CGDataProviderSequentialCallbacks callbacks{0, MemoryFeed::get, nullptr, nullptr, nullptr};
        // 8-bit gray uses one byte per pixel, so a row is width bytes.
        return CGImageCreate(width, height, 8, 8, width, CGColorSpaceCreateDeviceGray(), 0,
                             CGDataProviderCreateSequential(&feed, &callbacks), nullptr, false,
                             kCGRenderingIntentDefault);
    }
};

TEST(ImageSource, AnswersPixelSizeFromTheHeaderAndTheImage)
{
    TempFolder folder;
    cv::Mat page = cv::imread(std::string(KT_PAGES_DIR) + "/coffee.png", cv::IMREAD_COLOR);
    ASSERT_FALSE(page.empty());
    const std::string path = folder.file("ScanImage.jpg");
    ASSERT_TRUE(cv::imwrite(path, page, {cv::IMWRITE_JPEG_QUALITY, 95}));

    // OpenCV wrote a 600x400 JPEG at quality 95. The source must identify it from the file as
    // public.jpeg.
    const CGImageSourceRef source = CGImageSourceCreateWithURL(fileUrl(path), nullptr);
    ASSERT_TRUE(source);
    EXPECT_EQ(CFStringGetString(CGImageSourceGetType(source)), "public.jpeg");
    const CFDictionaryRef properties = CGImageSourceCopyPropertiesAtIndex(source, 0, nullptr);
    ASSERT_TRUE(properties);
    EXPECT_EQ(CFNumberGetUInt32(CFDictionaryGetValue(properties, kCGImagePropertyPixelWidth)), 600u);
    EXPECT_EQ(CFNumberGetUInt32(CFDictionaryGetValue(properties, kCGImagePropertyPixelHeight)), 400u);
    EXPECT_TRUE(CFStringEqualsText(CFDictionaryGetValue(properties, kCGImagePropertyColorModel), "RGB"));
    // The file holds one image, so index 1 has no properties.
    EXPECT_FALSE(CGImageSourceCopyPropertiesAtIndex(source, 1, nullptr));

    const CGImageRef image = CGImageSourceCreateImageAtIndex(source, 0, nullptr);
    ASSERT_TRUE(image);
    EXPECT_EQ(CGImageGetWidth(image), 600u);
    EXPECT_EQ(CGImageGetHeight(image), 400u);
    // Drawn into a bitmap with alpha first, as the overview overlay does:
    // the same pixels OpenCV decodes.
    std::vector<uint8_t> argb(600 * 400 * 4);
    const CGContextRef ctx = CGBitmapContextCreate(argb.data(), 600, 400, 8, 600 * 4, CGColorSpaceCreateDeviceRGB(),
                                                   kCGImageAlphaPremultipliedFirst, argb.size());
    // Clearing first means the opaque draw alone determines every byte.
    CGContextClearRect(ctx, CGRectMake(0, 0, 600, 400));
    CGContextDrawImage(ctx, CGRectMake(0, 0, 600, 400), image);
    const cv::Mat decoded = cv::imread(path, cv::IMREAD_COLOR);
    int worst = 0;
    for (int y = 0; y < 400; ++y)
        for (int x = 0; x < 600; ++x) {
            // Premultiplied alpha first puts alpha in byte 0 and R, G, B in bytes 1..3. OpenCV
            // gives B, G, R, hence the crossed indices.
            const uint8_t* px = &argb[(size_t(y) * 600 + size_t(x)) * 4];
            const cv::Vec3b bgr = decoded.at<cv::Vec3b>(y, x);
            ASSERT_EQ(px[0], 255);
            worst = std::max({worst, std::abs(px[1] - bgr[2]), std::abs(px[2] - bgr[1]), std::abs(px[3] - bgr[0])});
        }
    // Allows a difference of up to 2 per channel between the two JPEG decoders.
    EXPECT_LE(worst, 2);
}

// Each axis's resolution as its own property, from TIFF files that OpenCV
// writes in inches and in centimetres.
TEST(ImageSource, AnswersEachAxisItsOwnResolution)
{
    TempFolder folder;
    const cv::Mat page(20, 30, CV_8UC3, cv::Scalar(10, 200, 90));
    struct Case {
        const char* name;
        int unit, xdpi, ydpi;  // in OpenCV's TIFF parameters (2 inch, 3 centimetre)
        double dpiWidth, dpiHeight;
    };
    const Case cases[] = {
        {"inches", 2, 150, 600, 150, 600},
        {"centimetres", 3, 118, 236, 118 * 2.54, 236 * 2.54},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.file(std::string(c.name) + ".tiff");
        ASSERT_TRUE(cv::imwrite(path, page,
                                {cv::IMWRITE_TIFF_RESUNIT, c.unit, cv::IMWRITE_TIFF_XDPI, c.xdpi,
                                 cv::IMWRITE_TIFF_YDPI, c.ydpi}));
        const CFDictionaryRef properties =
            CGImageSourceCopyPropertiesAtIndex(CGImageSourceCreateWithURL(fileUrl(path), nullptr), 0, nullptr);
        ASSERT_TRUE(properties);
        // value_or(0) turns a missing property into 0, which fails the comparison.
        EXPECT_NEAR(CFNumberGetDouble(CFDictionaryGetValue(properties, kCGImagePropertyDPIWidth)).value_or(0),
                    c.dpiWidth, 0.01);
        EXPECT_NEAR(CFNumberGetDouble(CFDictionaryGetValue(properties, kCGImagePropertyDPIHeight)).value_or(0),
                    c.dpiHeight, 0.01);
    }
}

// No source is made for a file that does not exist, for a folder named as a file or as a directory
// URL, or for a null URL. The property and image getters answer nothing for a null source.
TEST(ImageSource, NothingForMissingFilesAndFolders)
{
    TempFolder folder;
    EXPECT_FALSE(CGImageSourceCreateWithURL(fileUrl(folder.file("ScanImage.jpg")), nullptr));
    EXPECT_FALSE(CGImageSourceCreateWithURL(fileUrl(folder.path()), nullptr));
    EXPECT_FALSE(CGImageSourceCreateWithURL(CFURLCreateWithFileSystemPath(folder.path(), kCFURLPOSIXPathStyle, true),
                                            nullptr));
    EXPECT_FALSE(CGImageSourceCreateWithURL(nullptr, nullptr));
    EXPECT_FALSE(CGImageSourceCopyPropertiesAtIndex(nullptr, 0, nullptr));
    EXPECT_FALSE(CGImageSourceCreateImageAtIndex(nullptr, 0, nullptr));
}

// A raw page file: a 112-byte header, then the rows. The provider reads it
// as the scanner object does: from offset 112, rewinding to 112, skipping
// by seeking.
struct RawFile {
    FILE* file = nullptr;
    // Counts the calls to release, so the test can see when the last holder lets go.
    int releases = 0;

    static size_t getBytes(void* info, void* buffer, size_t count)
    {
        // fread returns the bytes actually read, which is short at the end of the file.
        return std::fread(buffer, 1, count, static_cast<RawFile*>(info)->file);
    }
    static off_t skipBytes(void* info, off_t count)
    {
        // Seeks forward from the current position. It answers the requested count as the bytes
        // skipped.
        std::fseek(static_cast<RawFile*>(info)->file, long(count), SEEK_CUR);
        return count;
    }
    // Rewinds to the first row after the 112-byte header, never to the header itself.
    static void rewind(void* info) { std::fseek(static_cast<RawFile*>(info)->file, 112, SEEK_SET); }
    static void release(void* info) { ++static_cast<RawFile*>(info)->releases; }
};

// A 512x512 photograph is stored as a raw file, read back through a sequential provider, and
// written as TIFF, PNG, JPEG and BMP. The test also checks when the provider is released and what
// each document decodes to.
TEST(ImageDestination, ConvertsARawPageFileIntoEachDocumentType)
{
    TempFolder folder;
    cv::Mat bgr = cv::imread(std::string(KT_PAGES_DIR) + "/astronaut.png", cv::IMREAD_COLOR);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    const std::string raw = folder.file("icaRawImage.ica");
    {
        FILE* f = std::fopen(raw.c_str(), "wb");
        std::vector<uint8_t> header(112, 0xEE);
        std::fwrite(header.data(), 1, header.size(), f);
        // The rows are RGB, 3 bytes per pixel, written directly after the 0xEE header.
        std::fwrite(rgb.data, 1, rgb.total() * 3, f);
        std::fclose(f);
    }
    const CFMutableDictionaryRef metadata = CFDictionaryCreateMutable();
    CFDictionarySetValue(metadata, kCGImagePropertyDPIWidth, CFNumberCreate(300.0));
    CFDictionarySetValue(metadata, kCGImagePropertyDPIHeight, CFNumberCreate(300.0));
    CFDictionarySetValue(metadata, kCGImagePropertyOrientation, CFNumberCreate(1));

    for (const CFStringRef& type : {kUTTypeTIFF, kUTTypePNG, kUTTypeJPEG, kUTTypeBMP}) {
        // The document's extension comes from the type identifier, e.g. "jpeg" for kUTTypeJPEG.
        // The JPEG branch below depends on that.
        const std::string extension = CFStringGetString(UTTypeCopyPreferredTagWithClass(type, kUTTagClassFilenameExtension));
        const std::string document = folder.file("Scan." + extension);
        RawFile rawFile{std::fopen(raw.c_str(), "rb")};
        // Reading starts past the header, where rewind also returns.
        std::fseek(rawFile.file, 112, SEEK_SET);
        {
            CGDataProviderSequentialCallbacks callbacks{0, RawFile::getBytes, RawFile::skipBytes, RawFile::rewind,
                                                        RawFile::release};
            CGDataProviderRef provider = CGDataProviderCreateSequential(&rawFile, &callbacks);
            CGImageRef image = CGImageCreate(512, 512, 8, 24, 512 * 3, CGColorSpaceCreateDeviceRGB(), 0, provider,
                                             nullptr, false, kCGRenderingIntentDefault);
            ASSERT_TRUE(image);
            provider.reset();  // the image holds it
            const CGImageDestinationRef dest = CGImageDestinationCreateWithURL(fileUrl(document), type, 1, nullptr);
            ASSERT_TRUE(dest) << extension;
            CGImageDestinationAddImage(dest, image, metadata);
            image.reset();
            EXPECT_EQ(rawFile.releases, 0) << "the destination holds the image";
            EXPECT_TRUE(CGImageDestinationFinalize(dest)) << CGImageDestinationCopyErrorDescription(dest);
            EXPECT_EQ(rawFile.releases, 1) << "a finished destination lets go of its images";
        }
        // Leaving the scope must not release the provider a second time.
        EXPECT_EQ(rawFile.releases, 1) << extension;
        std::fclose(rawFile.file);

        cv::Mat back = cv::imread(document, cv::IMREAD_COLOR);
        ASSERT_EQ(back.size(), bgr.size()) << extension;
        cv::Mat diff;
        cv::absdiff(back, bgr, diff);
        if (extension == "jpeg")
            EXPECT_LT(cv::mean(diff)[0], 4) << extension;  // quality 0.9 on a detailed photograph
        else
            EXPECT_EQ(cv::norm(diff, cv::NORM_INF), 0) << extension;
        // The resolution read-back is checked for every type except BMP.
        if (extension != "bmp") {
            const CFDictionaryRef props = CGImageSourceCopyPropertiesAtIndex(
                CGImageSourceCreateWithURL(fileUrl(document), nullptr), 0, nullptr);
            ASSERT_TRUE(props);
            EXPECT_NEAR(CFNumberGetDouble(CFDictionaryGetValue(props, kCGImagePropertyDPIWidth)).value_or(0), 300, 0.1)
                << extension;
        }
    }
}

// A 16-bit page as band delivery makes it: drawn into a 16-bit RGB bitmap
// with alpha after the colour (default byte order), the alpha dropped, the
// rows handed to an image of default byte order over a provider, written
// as PNG and TIFF: the documents hold each 8-bit value v as v x 257.
TEST(ImageDestination, SixteenBitBitmapRowsAreWhatTheEncodersRead)
{
    TempFolder folder;
    const std::string png = folder.file("page.png");
    cv::Mat bgr = cv::imread(std::string(KT_PAGES_DIR) + "/coffee.png", cv::IMREAD_COLOR);
    ASSERT_TRUE(cv::imwrite(png, bgr));
    const CGImageRef page = CGImageSourceCreateImageAtIndex(CGImageSourceCreateWithURL(fileUrl(png), nullptr), 0, nullptr);
    ASSERT_TRUE(page);
    const size_t W = 600, H = 400;
    std::vector<uint16_t> bitmap(W * H * 4);
    // Each row is 600 pixels x 4 components x 2 bytes. The buffer size is given in bytes, twice
    // the number of 16-bit elements.
    const CGContextRef ctx = CGBitmapContextCreate(bitmap.data(), W, H, 16, W * 8, CGColorSpaceCreateDeviceRGB(),
                                                   kCGImageAlphaPremultipliedLast, bitmap.size() * 2);
    ASSERT_TRUE(ctx);
    CGContextDrawImage(ctx, CGRectMake(0, 0, double(W), double(H)), page);
    std::vector<uint16_t> rows(W * H * 3);
    // Drops alpha by keeping the first three of each four components. The page is opaque, so
    // premultiplication left the colours unchanged.
    for (size_t i = 0; i < W * H; ++i)
        for (int c = 0; c < 3; ++c)
            rows[3 * i + size_t(c)] = bitmap[4 * i + size_t(c)];
    for (const CFStringRef& type : {kUTTypePNG, kUTTypeTIFF}) {
        // The size is in bytes: two per 16-bit sample.
        MemoryFeed feed{reinterpret_cast<const uint8_t*>(rows.data()), rows.size() * 2};
        CGDataProviderSequentialCallbacks callbacks{0, MemoryFeed::get, nullptr, MemoryFeed::rewind, nullptr};
        // 16 bits per component and 48 per pixel, so a row is W x 6 bytes. The image uses the
        // default byte order, as the bitmap wrote it.
        const CGImageRef image = CGImageCreate(W, H, 16, 48, W * 6, CGColorSpaceCreateDeviceRGB(), 0,
                                               CGDataProviderCreateSequential(&feed, &callbacks), nullptr, false,
                                               kCGRenderingIntentDefault);
        const std::string document = folder.file("deep." + CFStringGetString(UTTypeCopyPreferredTagWithClass(type, kUTTagClassFilenameExtension)));
        const CGImageDestinationRef dest = CGImageDestinationCreateWithURL(fileUrl(document), type, 1, nullptr);
        CGImageDestinationAddImage(dest, image, nullptr);
        ASSERT_TRUE(CGImageDestinationFinalize(dest));
        const cv::Mat deep = cv::imread(document, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(deep.type(), CV_16UC3);
        cv::Mat expected;
        // Each 8-bit value becomes v x 257, e.g. 200 becomes 51400. The decoded document must
        // match exactly.
        bgr.convertTo(expected, CV_16U, 257);
        EXPECT_EQ(cv::norm(deep, expected, cv::NORM_INF), 0) << document;
    }
}

// The page's properties reach the document: each axis's resolution and
// the orientation, as libtiff reads the document's tags.
TEST(ImageDestination, WritesEachAxisItsOwnResolutionAndTheOrientation)
{
    TempFolder folder;
    // A 24x16 page of uniform gray 0x80 is enough to carry the tags.
    RowFeed feed{std::vector<uint8_t>(24 * 16, 0x80)};
    const CGImageRef image = feed.grayImage(24, 16);
    const CFMutableDictionaryRef metadata = CFDictionaryCreateMutable();
    CFDictionarySetValue(metadata, kCGImagePropertyDPIWidth, CFNumberCreate(150.0));
    CFDictionarySetValue(metadata, kCGImagePropertyDPIHeight, CFNumberCreate(600.0));
    // Orientation 6 is not the default of 1, so a written tag can be told apart from a missing
    // one.
    CFDictionarySetValue(metadata, kCGImagePropertyOrientation, CFNumberCreate(6));
    const std::string path = folder.file("Scan.tiff");
    const CGImageDestinationRef dest = CGImageDestinationCreateWithURL(fileUrl(path), kUTTypeTIFF, 1, nullptr);
    ASSERT_TRUE(dest);
    CGImageDestinationAddImage(dest, image, metadata);
    ASSERT_TRUE(CGImageDestinationFinalize(dest)) << CGImageDestinationCopyErrorDescription(dest);

    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_TRUE(tif);
    float x = 0, y = 0;
    uint16_t unit = 0, orientation = 0;
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x));
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y));
    // The defaulted getter still yields a unit if the tag is absent. The check then requires
    // inches.
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation));
    TIFFClose(tif);
    // The written values must survive exactly as 150 and 600, each on its own axis.
    EXPECT_EQ(x, 150.0f);
    EXPECT_EQ(y, 600.0f);
    EXPECT_EQ(unit, RESUNIT_INCH);
    EXPECT_EQ(orientation, 6);
}

TEST(ImageDestination, UnknownTypeGivesNoDestinationAndWritesNothing)
{
    TempFolder folder;
    const std::string path = folder.file("Scan.pdf");
    // PDF has a known extension (see TypeIdentifiers) but still gets no destination.
    EXPECT_FALSE(CGImageDestinationCreateWithURL(fileUrl(path), CFSTR("com.adobe.pdf"), 1, nullptr));
    EXPECT_FALSE(CGImageDestinationCreateWithURL(fileUrl(path), CFSTR("com.example.nothing"), 1, nullptr));
    EXPECT_FALSE(CGImageDestinationCreateWithURL(fileUrl(path), nullptr, 1, nullptr));
    EXPECT_FALSE(CGImageDestinationCreateWithURL(
        CFURLCreateWithFileSystemPath(folder.path(), kCFURLPOSIXPathStyle, true), kUTTypeTIFF, 1, nullptr));
    // None of the refused calls creates the file.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(CGImageDestinationFinalize(nullptr));
}

TEST(ImageDestination, FinalizeReportsAFailedWrite)
{
    TempFolder folder;
    RowFeed feed{std::vector<uint8_t>(64 * 64)};
    const CGImageRef image = feed.grayImage(64, 64);
    // The folder "gone" does not exist. The URL is still accepted, and the failure appears only at
    // finalize.
    const std::string path = folder.file("gone/Scan.tiff");
    const CGImageDestinationRef dest = CGImageDestinationCreateWithURL(fileUrl(path), kUTTypeTIFF, 1, nullptr);
    ASSERT_TRUE(dest) << "the folder is only tried when the document is written";
    CGImageDestinationAddImage(dest, image, nullptr);
    EXPECT_FALSE(CGImageDestinationFinalize(dest));
    // The error description names the path that could not be written.
    EXPECT_NE(CGImageDestinationCopyErrorDescription(dest).find("gone"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A destination into a file that the caller holds open: each type's
// document replaces what the file held, decodes to the page, and the file
// stays open for the caller; a document that fails leaves the file empty.
TEST(ImageDestination, IntoAConsumersFileTheDocumentReplacesWhatItHeld)
{
    TempFolder folder;
    const cv::Mat bgr = cv::imread(std::string(KT_PAGES_DIR) + "/coffee.png", cv::IMREAD_COLOR);
    ASSERT_FALSE(bgr.empty());
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    // Builds a 600x400 RGB 8-bit image over the given feed. rewind is supplied so the data can be
    // read again from the start.
    const auto imageOf = [&](MemoryFeed& feed) {
        CGDataProviderSequentialCallbacks callbacks{0, MemoryFeed::get, nullptr, MemoryFeed::rewind, nullptr};
        return CGImageCreate(size_t(rgb.cols), size_t(rgb.rows), 8, 24, size_t(rgb.cols) * 3,
                             CGColorSpaceCreateDeviceRGB(), 0, CGDataProviderCreateSequential(&feed, &callbacks),
                             nullptr, false, kCGRenderingIntentDefault);
    };
    const std::string path = folder.file("document");
    // The test keeps this descriptor for the whole test. Each consumer writes into it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    for (const CFStringRef& type : {kUTTypeTIFF, kUTTypePNG, kUTTypeJPEG, kUTTypeBMP}) {
        SCOPED_TRACE(CFStringGetString(type));
        // What the file held before: longer than any of the documents.
        const std::string before(4 << 20, 'x');
        // Writes 4 MiB of 'x' from offset 0 before each type, so the document has to replace that
        // content.
        ASSERT_EQ(::pwrite(fd, before.data(), before.size(), 0), ssize_t(before.size()));
        MemoryFeed feed{rgb.data, rgb.total() * 3};
        const CGDataConsumerRef consumer = CGDataConsumerCreateWithFileDescriptor(fd);
        const CGImageDestinationRef dest = CGImageDestinationCreateWithDataConsumer(consumer, type, 1, nullptr);
        ASSERT_TRUE(dest);
        CGImageDestinationAddImage(dest, imageOf(feed), nullptr);
        ASSERT_TRUE(CGImageDestinationFinalize(dest)) << CGImageDestinationCopyErrorDescription(dest);
        // Reading back by path sees the document the descriptor now holds.
        const cv::Mat back = cv::imread(path, cv::IMREAD_COLOR);
        ASSERT_EQ(back.size(), bgr.size());
        cv::Mat diff;
        cv::absdiff(back, bgr, diff);
        if (CFStringGetString(type) == CFStringGetString(kUTTypeJPEG))
            EXPECT_LT(cv::mean(diff)[0], 4);
        else
            EXPECT_EQ(cv::norm(diff, cv::NORM_INF), 0);
        EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the file stays the caller's, open";
    }
    // Data that ends early: no document, an empty file.
    MemoryFeed shortFeed{rgb.data, rgb.total()};
    const CGImageDestinationRef dest =
        CGImageDestinationCreateWithDataConsumer(CGDataConsumerCreateWithFileDescriptor(fd), kUTTypePNG, 1, nullptr);
    CGImageDestinationAddImage(dest, imageOf(shortFeed), nullptr);
    EXPECT_FALSE(CGImageDestinationFinalize(dest));
    // After the early end, the file holds nothing. Neither the document nor the 4 MiB of earlier
    // content remains.
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    ::close(fd);

    // Only an open regular file makes a consumer.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A pipe's write end is not a regular file, so no consumer is made.
    EXPECT_FALSE(CGDataConsumerCreateWithFileDescriptor(fds[1]));
    ::close(fds[0]);
    ::close(fds[1]);
    // fd has been closed, so no consumer is made.
    EXPECT_FALSE(CGDataConsumerCreateWithFileDescriptor(fd));
    // A null consumer gives no destination.
    EXPECT_FALSE(CGImageDestinationCreateWithDataConsumer(nullptr, kUTTypeTIFF, 1, nullptr));
}

TEST(TypeIdentifiers, PreferredFileNameExtensions)
{
    const struct {
        const char* type;
        const char* extension;  // null: none
    } cases[] = {
        {"public.tiff", "tiff"}, {"public.jpeg", "jpeg"}, {"public.png", "png"}, {"com.microsoft.bmp", "bmp"},
        {"com.adobe.pdf", "pdf"}, {"com.example.nothing", nullptr}, {"", nullptr},
    };
    for (const auto& c : cases) {
        // An unknown identifier, or the empty string, answers no tag. The known ones answer their
        // extension.
        const CFStringRef tag = UTTypeCopyPreferredTagWithClass(CFStringCreate(c.type), kUTTagClassFilenameExtension);
        if (c.extension)
            EXPECT_EQ(CFStringGetString(tag), c.extension) << c.type;
        else
            EXPECT_FALSE(tag) << c.type;
    }
    // Only the filename-extension class is answered. Asking for a MIME type gives nothing.
    EXPECT_FALSE(UTTypeCopyPreferredTagWithClass(kUTTypeTIFF, CFSTR("public.mime-type")));
}

} // namespace
