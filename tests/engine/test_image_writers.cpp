// Image file writers: the path rule, BMP layout, JPEG settings read back by
// the library's decoder, equality with one-row-at-a-time RGB compression,
// and the faults (no file, cancel, a full disk, bad row counts).

#include <gtest/gtest.h>

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include <jpeglib.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image_writers.h"
#include "scoped_environment.h"
#include "temp_folder.h"

namespace {

constexpr uint32_t kColour24 = 0;
constexpr uint32_t kGray8 = 1;

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

uint16_t le16(const std::vector<uint8_t>& b, size_t at)
{
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

bool endsWithEndOfImage(const std::vector<uint8_t>& b)
{
    return b.size() >= 2 && b[b.size() - 2] == 0xFF && b[b.size() - 1] == 0xD9;
}

// A colour page from the photographs, in the writers' blue, green, red order.
cv::Mat photoPage(int width, int height)
{
    cv::Mat photo = cv::imread(std::string(KT_PAGES_DIR) + "/coffee.png", cv::IMREAD_COLOR);
    if (photo.empty())
        return photo;
    cv::Mat page;
    cv::resize(photo, page, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    return page;
}

// ---------------------------------------------------------------------------

TEST(ImageTypeFromPath, LastThreeCharactersOfTheWholePath)
{
    const std::string longDir = "/work/" + std::string(300, 'd') + "/";
    // 258 characters, so that the first 261 of the longer path end in "jpg".
    const std::string cut = std::string(258, 'x') + "jpg";
    const struct {
        std::string path;
        int kind;
    } cases[] = {
        {"/tmp/SDKImage.jpg", kImageFileJpeg},
        {"/tmp/PAGE.JPG", kImageFileJpeg},
        {"page.jPg", kImageFileJpeg},
        {"jpg", kImageFileJpeg},
        {"pagejpg", kImageFileJpeg}, // no dot needed
        {"page.bmp", kImageFileBmp},
        {"PAGE.BMP", kImageFileBmp},
        {"page.bMp", kImageFileBmp},
        {"page.jpeg", kImageFileNone},
        {"page.png", kImageFileNone},
        {"page.jpx", kImageFileNone},
        {"page.kpg", kImageFileNone},
        {"page.bmq", kImageFileNone},
        {"pg", kImageFileNone},
        {"", kImageFileNone},
        {longDir + "SDKImage.jpg", kImageFileJpeg},
        {longDir + "scan.BMP", kImageFileBmp},
        {cut + ".bmp", kImageFileBmp}, // beyond 261 characters
        {cut + ".png", kImageFileNone},
        {std::string("page.jpg\0.bmp", 13), kImageFileJpeg}, // ends at the NUL
    };
    for (const auto& c : cases) {
        EXPECT_EQ(imageTypeFromPath(c.path), c.kind) << c.path.size() << ": " << c.path;
        EXPECT_EQ(imageTypeFromPath(c.path.c_str()), c.kind) << c.path;
    }
    EXPECT_EQ(imageTypeFromPath(static_cast<const char*>(nullptr)), kImageFileNone);
}

// While it lives, this process cannot make a file longer than `bytes`: a
// write beyond that fails, as on a full disk (with EFBIG). The pages are
// files of their own, made anew, so a device that is always full cannot
// stand in for the disk.
class FullDisk {
public:
    explicit FullDisk(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
        handler_ = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~FullDisk()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, handler_);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

private:
    rlimit saved_{};
    void (*handler_)(int) = SIG_DFL;
};

// ---------------------------------------------------------------------------
// BMP

class BmpWriter : public ::testing::Test {
protected:
    TempFolder folder;
};

TEST_F(BmpWriter, ColourFileByteForByte)
{
    const std::string path = folder.file("c.bmp");
    // One pixel per row: rows of 3 bytes and one zero byte.
    const uint8_t rows[] = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(writeBmpHeader(kColour24, 600, 1, 2, path.c_str()));
    ASSERT_TRUE(writeBmpRows(rows, kColour24, 1, 1));
    ASSERT_TRUE(writeBmpRows(rows + 3, kColour24, 1, 1));
    ASSERT_TRUE(closeBmpFile());
    EXPECT_FALSE(bmpWriterFailed());

    const std::vector<uint8_t> golden = {
        'B', 'M', 62, 0, 0, 0,  // signature, file size 54 + 2 x 4
        0, 0, 0, 0,             // reserved
        54, 0, 0, 0,            // pixel data offset
        40, 0, 0, 0,            // information header size
        1, 0, 0, 0,             // width
        0xFE, 0xFF, 0xFF, 0xFF, // height -2: top row first
        1, 0, 24, 0,            // planes, bits per pixel
        0, 0, 0, 0, 0, 0, 0, 0, // no compression, image size 0
        0x46, 0x5C, 0, 0,       // 23622 pixels per metre
        0x46, 0x5C, 0, 0,       //
        0, 0, 0, 0, 0, 0, 0, 0, // colours used, important colours
        1, 2, 3, 0, 4, 5, 6, 0, // rows, blue green red as received
    };
    EXPECT_EQ(readFile(path), golden);

    const cv::Mat decoded = cv::imread(path, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(decoded.type(), CV_8UC3);
    ASSERT_EQ(decoded.size(), cv::Size(1, 2));
    EXPECT_EQ(decoded.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
    EXPECT_EQ(decoded.at<cv::Vec3b>(1, 0), cv::Vec3b(4, 5, 6));
}

TEST_F(BmpWriter, GrayFileHasPaletteAndPaddedRows)
{
    const std::string path = folder.file("g.bmp");
    const uint8_t rows[] = {0, 50, 100, 150, 200, 1, 2, 3, 4, 5};
    ASSERT_TRUE(writeBmpHeader(kGray8, 300, 5, 2, path.c_str()));
    ASSERT_TRUE(writeBmpRows(rows, kGray8, 5, 2));
    ASSERT_TRUE(closeBmpFile());

    const std::vector<uint8_t> b = readFile(path);
    ASSERT_EQ(b.size(), 1094u);
    EXPECT_EQ(le32(b, 2), 1094u);
    EXPECT_EQ(le32(b, 10), 1078u);
    EXPECT_EQ(static_cast<int32_t>(le32(b, 22)), -2);
    EXPECT_EQ(le16(b, 28), 8);
    EXPECT_EQ(le32(b, 38), 11811u); // 300 dpi
    for (int k = 0; k < 256; ++k) {
        const size_t at = 54 + 4 * k;
        ASSERT_EQ(b[at], k);
        ASSERT_EQ(b[at + 1], k);
        ASSERT_EQ(b[at + 2], k);
        ASSERT_EQ(b[at + 3], 0);
    }
    const std::vector<uint8_t> pixelData(b.begin() + 1078, b.end());
    EXPECT_EQ(pixelData, (std::vector<uint8_t>{0, 50, 100, 150, 200, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0}));

    const cv::Mat decoded = cv::imread(path, cv::IMREAD_GRAYSCALE);
    ASSERT_EQ(decoded.size(), cv::Size(5, 2));
    EXPECT_EQ(decoded.at<uint8_t>(0, 4), 200);
    EXPECT_EQ(decoded.at<uint8_t>(1, 0), 1);
}

TEST_F(BmpWriter, PhotoRoundTripsThroughAnIndependentDecoder)
{
    // Width 4 rows need no padding, width 7 rows (21 bytes) three bytes.
    for (int width : {4, 7, 301}) {
        const cv::Mat page = photoPage(width, 53);
        ASSERT_FALSE(page.empty());
        const std::string path = folder.file("p" + std::to_string(width) + ".bmp");
        ASSERT_TRUE(writeBmpHeader(kColour24, 1200, width, 53, path.c_str()));
        ASSERT_TRUE(writeBmpRows(page.ptr(0), kColour24, width, 20));
        ASSERT_TRUE(writeBmpRows(page.ptr(20), kColour24, width, 33));
        ASSERT_TRUE(closeBmpFile());

        const std::vector<uint8_t> b = readFile(path);
        const size_t padded = (width * 3 + 3) / 4 * 4;
        EXPECT_EQ(b.size(), 54 + padded * 53);
        EXPECT_EQ(le32(b, 2), b.size());
        EXPECT_EQ(le32(b, 42), 47244u); // 1200 dpi
        const cv::Mat decoded = cv::imread(path, cv::IMREAD_COLOR);
        ASSERT_EQ(decoded.size(), page.size());
        EXPECT_EQ(cv::norm(decoded, page, cv::NORM_INF), 0) << "width " << width;
    }
}

TEST_F(BmpWriter, FaultsFailAndAreRecorded)
{
    const uint8_t rows[12] = {};

    // No folder: fails before anything is written, and stays failed.
    const std::string missing = folder.file("none/page.bmp");
    EXPECT_FALSE(writeBmpHeader(kColour24, 600, 4, 1, missing.c_str()));
    EXPECT_TRUE(bmpWriterFailed());
    EXPECT_NE(imageWriterError().find(missing), std::string::npos) << imageWriterError();
    EXPECT_FALSE(writeBmpRows(rows, kColour24, 4, 1));
    EXPECT_FALSE(closeBmpFile());
    EXPECT_FALSE(std::filesystem::exists(missing));

    // 16-bit rows have no conversion: no file.
    const std::string wide = folder.file("wide.bmp");
    EXPECT_FALSE(writeBmpHeader(3, 600, 4, 1, wide.c_str()));
    EXPECT_FALSE(writeBmpHeader(4, 600, 4, 1, wide.c_str()));
    EXPECT_FALSE(std::filesystem::exists(wide));

    // Too few rows, too many rows: the file is not reported complete.
    const std::string shortFile = folder.file("short.bmp");
    ASSERT_TRUE(writeBmpHeader(kColour24, 600, 4, 2, shortFile.c_str()));
    ASSERT_TRUE(writeBmpRows(rows, kColour24, 4, 1));
    EXPECT_FALSE(closeBmpFile());
    EXPECT_TRUE(bmpWriterFailed());
    ASSERT_TRUE(writeBmpHeader(kColour24, 600, 4, 1, shortFile.c_str()));
    EXPECT_FALSE(bmpWriterFailed());
    EXPECT_FALSE(writeBmpRows(rows, kColour24, 4, 2));
    EXPECT_FALSE(closeBmpFile());

    // A full disk: the buffered rows fail at the latest when the file closes.
    {
        FullDisk full(16);
        ASSERT_TRUE(writeBmpHeader(kColour24, 600, 4, 1, folder.file("full.bmp").c_str()));
        writeBmpRows(rows, kColour24, 4, 1);
        EXPECT_FALSE(closeBmpFile());
    }
    EXPECT_TRUE(bmpWriterFailed());
}

// ---------------------------------------------------------------------------
// JPEG

struct JpegHeader {
    unsigned width, height;
    int components;
    J_COLOR_SPACE colourSpace;
    bool jfif;
    int densityUnit;
    unsigned xDensity, yDensity;
};

struct TestJpegError {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

extern "C" void testJpegErrorExit(j_common_ptr cinfo)
{
    longjmp(reinterpret_cast<TestJpegError*>(cinfo->err)->jump, 1);
}

// The file's header as the library's decoder reads it; nothing for a file
// it cannot read.
bool readJpegHeaderInto(FILE* file, JpegHeader* out)
{
    jpeg_decompress_struct cinfo;
    TestJpegError err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = testJpegErrorExit;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    jpeg_read_header(&cinfo, TRUE);
    *out = {cinfo.image_width, cinfo.image_height, cinfo.num_components, cinfo.jpeg_color_space,
            cinfo.saw_JFIF_marker != 0, cinfo.density_unit, cinfo.X_density, cinfo.Y_density};
    jpeg_destroy_decompress(&cinfo);
    return true;
}

std::optional<JpegHeader> readJpegHeader(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return std::nullopt;
    JpegHeader header;
    const bool ok = readJpegHeaderInto(file, &header);
    std::fclose(file);
    return ok ? std::optional<JpegHeader>(header) : std::nullopt;
}

// Writes the page as the plain one-row-at-a-time road would: every
// blue, green, red row converted into one red, green, blue scanline, gray
// samples repeated three times, RGB input.
void writeRowByRowRgbJpeg(const std::string& path, const cv::Mat& page, uint32_t xDpi,
                          uint32_t yDpi)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    cinfo.density_unit = 1;
    cinfo.X_density = static_cast<UINT16>(xDpi);
    cinfo.Y_density = static_cast<UINT16>(yDpi);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    cinfo.data_precision = 8;
    cinfo.image_width = page.cols;
    cinfo.image_height = page.rows;
    jpeg_default_colorspace(&cinfo);
    jpeg_set_quality(&cinfo, 100, TRUE);
    jpeg_stdio_dest(&cinfo, file);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> scanline(page.cols * 3);
    for (int y = 0; y < page.rows; ++y) {
        const uint8_t* row = page.ptr(y);
        for (int x = 0; x < page.cols; ++x) {
            if (page.channels() == 3) {
                scanline[3 * x] = row[3 * x + 2];
                scanline[3 * x + 1] = row[3 * x + 1];
                scanline[3 * x + 2] = row[3 * x];
            } else {
                scanline[3 * x] = scanline[3 * x + 1] = scanline[3 * x + 2] = row[x];
            }
        }
        JSAMPROW rows[1] = {scanline.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(file);
}

// Writes page through the engine's writer in blocks of the given sizes, from
// a buffer whose rows are `stride` bytes apart.
bool writePage(const std::string& path, const cv::Mat& page, uint32_t xDpi, uint32_t yDpi,
               std::vector<int> blocks, size_t extraStride = 0)
{
    const uint32_t type = page.channels() == 3 ? kColour24 : kGray8;
    const size_t rowBytes = page.cols * page.channels();
    const size_t stride = rowBytes + extraStride;
    std::vector<uint8_t> buffer(stride * page.rows, 0xEE);
    for (int y = 0; y < page.rows; ++y)
        std::memcpy(buffer.data() + y * stride, page.ptr(y), rowBytes);

    if (!beginJpegFile(xDpi, yDpi, page.cols, page.rows, path.c_str()))
        return false;
    int done = 0;
    for (size_t k = 0; done < page.rows; ++k) {
        const int n = std::min(blocks[k % blocks.size()], page.rows - done);
        if (!writeJpegRows(buffer.data() + done * stride, page.cols, stride, n, type))
            return false;
        done += n;
    }
    return endJpegFile(false);
}

class JpegWriter : public ::testing::Test {
protected:
    TempFolder folder;
};

TEST_F(JpegWriter, DecoderReadsSizeDensityAndThePage)
{
    const cv::Mat page = photoPage(601, 397);
    ASSERT_FALSE(page.empty());
    const std::string path = folder.file("page.jpg");
    ASSERT_TRUE(writePage(path, page, 300, 600, {44, 440, 7}));
    EXPECT_FALSE(jpegWriterFailed());

    const std::optional<JpegHeader> h = readJpegHeader(path);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->width, 601u);
    EXPECT_EQ(h->height, 397u);
    EXPECT_EQ(h->components, 3);
    EXPECT_EQ(h->colourSpace, JCS_YCbCr);
    EXPECT_TRUE(h->jfif);
    EXPECT_EQ(h->densityUnit, 1);
    EXPECT_EQ(h->xDensity, 300u);
    EXPECT_EQ(h->yDensity, 600u);
    EXPECT_TRUE(endsWithEndOfImage(readFile(path)));

    // Quality 100: the decoded page is the page, colours in place.
    const cv::Mat decoded = cv::imread(path, cv::IMREAD_COLOR);
    ASSERT_EQ(decoded.size(), page.size());
    EXPECT_GT(cv::PSNR(decoded, page), 40.0);

    // A flat red patch given as blue, green, red decodes red.
    cv::Mat red(32, 32, CV_8UC3, cv::Scalar(0, 0, 255));
    const std::string redPath = folder.file("red.jpg");
    ASSERT_TRUE(writePage(redPath, red, 600, 600, {32}));
    const cv::Vec3b px = cv::imread(redPath, cv::IMREAD_COLOR).at<cv::Vec3b>(16, 16);
    EXPECT_LE(px[0], 2);
    EXPECT_LE(px[1], 2);
    EXPECT_GE(px[2], 253);
}

TEST_F(JpegWriter, BatchedBgrFileEqualsRowByRowRgbFile)
{
    cv::Mat colour = photoPage(333, 211);
    ASSERT_FALSE(colour.empty());
    cv::Mat gray;
    cv::cvtColor(colour, gray, cv::COLOR_BGR2GRAY);
    for (const cv::Mat& page : {colour, gray}) {
        const std::string ours = folder.file("ours.jpg");
        const std::string plain = folder.file("plain.jpg");
        ASSERT_TRUE(writePage(ours, page, 600, 600, {1, 31, 32, 33, 100}, 5));
        writeRowByRowRgbJpeg(plain, page, 600, 600);
        const std::vector<uint8_t> a = readFile(ours), b = readFile(plain);
        ASSERT_GT(a.size(), 1000u);
        EXPECT_TRUE(a == b) << page.channels() << " channels: files differ";
    }
}

TEST_F(JpegWriter, CancelLeavesAnUnfinishedFileAndTheNextPageWorks)
{
    const cv::Mat page = photoPage(200, 100);
    const std::string path = folder.file("cancelled.jpg");
    ASSERT_TRUE(beginJpegFile(600, 600, 200, 100, path.c_str()));
    ASSERT_TRUE(writeJpegRows(page.ptr(0), 200, 600, 50, kColour24));
    EXPECT_FALSE(endJpegFile(true)); // not a complete file
    EXPECT_FALSE(jpegWriterFailed()); // but no failure either
    const std::vector<uint8_t> b = readFile(path);
    ASSERT_GE(b.size(), 2u);
    EXPECT_EQ(b[0], 0xFF);
    EXPECT_EQ(b[1], 0xD8);
    EXPECT_FALSE(endsWithEndOfImage(b));
    EXPECT_FALSE(endJpegFile(false)); // nothing open any more

    const std::string next = folder.file("next.jpg");
    ASSERT_TRUE(writePage(next, page, 600, 600, {100}));
    EXPECT_TRUE(endsWithEndOfImage(readFile(next)));
}

TEST_F(JpegWriter, FaultsFailAndAreRecorded)
{
    const cv::Mat page = photoPage(64, 64);
    const uint8_t* rows = page.ptr(0);

    // No folder: fails before the scan would start.
    const std::string missing = folder.file("none/page.jpg");
    EXPECT_FALSE(beginJpegFile(600, 600, 64, 64, missing.c_str()));
    EXPECT_TRUE(jpegWriterFailed());
    EXPECT_NE(imageWriterError().find(missing), std::string::npos) << imageWriterError();
    EXPECT_FALSE(writeJpegRows(rows, 64, 192, 64, kColour24));
    EXPECT_FALSE(endJpegFile(false));

    // An image without columns or rows: the library's error comes back as a
    // failure (the process goes on), and no file is left.
    const std::string empty = folder.file("empty.jpg");
    EXPECT_FALSE(beginJpegFile(600, 600, 0, 64, empty.c_str()));
    EXPECT_TRUE(jpegWriterFailed());
    EXPECT_FALSE(beginJpegFile(600, 600, 64, 0, empty.c_str()));
    EXPECT_FALSE(std::filesystem::exists(empty));
    EXPECT_FALSE(beginJpegFile(70000, 600, 64, 64, empty.c_str())); // density > 16 bits

    // Too few rows: the library refuses to finish.
    const std::string shortFile = folder.file("short.jpg");
    ASSERT_TRUE(beginJpegFile(600, 600, 64, 64, shortFile.c_str()));
    EXPECT_FALSE(jpegWriterFailed());
    ASSERT_TRUE(writeJpegRows(rows, 64, 192, 63, kColour24));
    EXPECT_FALSE(endJpegFile(false));
    EXPECT_TRUE(jpegWriterFailed());
    EXPECT_FALSE(imageWriterError().empty());

    // Too many rows, 16-bit rows, rows of another width.
    for (int fault = 0; fault < 3; ++fault) {
        ASSERT_TRUE(beginJpegFile(600, 600, 64, 32, shortFile.c_str()));
        if (fault == 0)
            EXPECT_FALSE(writeJpegRows(rows, 64, 192, 33, kColour24));
        else if (fault == 1)
            EXPECT_FALSE(writeJpegRows(rows, 64, 384, 32, 3));
        else
            EXPECT_FALSE(writeJpegRows(rows, 63, 192, 32, kColour24));
        EXPECT_TRUE(jpegWriterFailed());
        EXPECT_FALSE(writeJpegRows(rows, 64, 192, 1, kColour24)); // stays failed
        EXPECT_FALSE(endJpegFile(false));
    }

    // A full disk: a write or the finish fails, never a crash or success.
    {
        FullDisk full(1000);
        EXPECT_FALSE(writePage(folder.file("full.jpg"), photoPage(400, 400), 600, 600, {40}));
    }
    EXPECT_TRUE(jpegWriterFailed());
    endJpegFile(true);
}

// ---------------------------------------------------------------------------
// Both writers

// Whatever the umask, a page being written is the user's alone (mode 0600),
// and a name planted in its place (a link to another file, a stale page)
// is replaced, never written through.
TEST(ImageWriters, PagesAreMadeAnewForTheUserAloneNeverThroughALink)
{
    TempFolder folder;
    const cv::Mat page = photoPage(64, 48);
    ASSERT_FALSE(page.empty());
    const std::string victim = folder.file("victim");
    std::ofstream(victim) << "someone else's file";
    std::optional<ScopedUmask> open(std::in_place, 0);
    for (const char* name : {"page.jpg", "page.bmp"}) {
        for (const bool link : {true, false}) {
            SCOPED_TRACE(std::string(name) + (link ? " over a link" : " over a stale page"));
            const std::string path = folder.file(name);
            std::filesystem::remove(path);
            if (link)
                std::filesystem::create_symlink(victim, path);
            else
                std::ofstream(path) << "stale";
            const bool jpeg = imageTypeFromPath(path) == kImageFileJpeg;
            ASSERT_TRUE(jpeg ? beginJpegFile(300, 300, page.cols, page.rows, path.c_str())
                             : writeBmpHeader(kColour24, 300, page.cols, page.rows, path.c_str()));
            struct stat st {};
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0600u) << "while the page is written";
            for (int y = 0; y < page.rows; ++y)
                ASSERT_TRUE(jpeg ? writeJpegRows(page.ptr(y), page.cols, page.cols * 3, 1, kColour24)
                                 : writeBmpRows(page.ptr(y), kColour24, page.cols, 1));
            ASSERT_TRUE(jpeg ? endJpegFile(false) : closeBmpFile());
            EXPECT_EQ(cv::imread(path, cv::IMREAD_COLOR).size(), page.size());
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
    }
    open.reset();
    const std::vector<uint8_t> untouched = readFile(victim);
    EXPECT_EQ(std::string(untouched.begin(), untouched.end()), "someone else's file");
}

} // namespace
