// Band delivery of the file road on its own: a finished image of known
// pixels cut into bands of the client's size, packed to one bit, made gray,
// with or without the framework's band information; the bands put together
// again must be the image.
#include "scan_test_support.h"

#include <ica_wire.h>

#include <ImageIO.h>

using namespace scantest;

namespace {

class BandDelivery : public ScannerFixture<> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ScannerFixture::SetUp());
        asDevice();
    }

    // Sets the pixel format, the mode and the band size as a client does.
    void settings(uint32_t pixelType, uint32_t bitDepth, Mode mode, std::optional<int64_t> bandSize = std::nullopt)
    {
        const auto capability = [](double value) {
            return dict({{"type", str("TWON_ONEVALUE")}, {"value", num(value)}});
        };
        auto params = dict({{"ICAP_PIXELTYPE", capability(pixelType)},
                            {"ICAP_BITDEPTH", capability(bitDepth)},
                            {"progressNotificationWithData", CFBooleanCreate(mode == Mode::OverviewData)},
                            {"progressNotificationWithScanData", CFBooleanCreate(mode == Mode::ScanData)}});
        if (bandSize)
            CFDictionarySetValue(params, "progressNotificationWithScanDataMaxBandSize", integer(*bandSize));
        ICD_ScannerSetParametersPB pb{};
        pb.theDict = dict({{"userScanArea", params}});
        ASSERT_EQ(scanner->setSelectedFunctionalUnitParams(&pb), kICDNoErr);
    }

    // The finished image of the file road: the pixels (RGB or gray) written
    // as an uncompressed TIFF file and read back through image I/O.
    CGImageRef finishedImage(const cv::Mat& pixels)
    {
        const std::string path = folder_.file("ScanImage.tiff");
        cv::Mat stored;
        if (pixels.channels() == 3)
            cv::cvtColor(pixels, stored, cv::COLOR_RGB2BGR);
        else
            stored = pixels;
        EXPECT_TRUE(cv::imwrite(path, stored, {cv::IMWRITE_TIFF_COMPRESSION, 1}));
        const auto source = CGImageSourceCreateWithURL(CFURLCreateWithFileSystemPath(path, kCFURLPOSIXPathStyle, false),
                                                       nullptr);
        return CGImageSourceCreateImageAtIndex(source, 0, nullptr);
    }

    BandDeliveryResult deliver(const cv::Mat& pixels, ScanPageFormat* format)
    {
        const CGImageRef image = finishedImage(pixels);
        EXPECT_TRUE(image);
        EXPECT_TRUE(scanner->computePageFormat(uint32_t(pixels.cols), uint32_t(pixels.rows), format));
        return scanner->deliverBandsFromImage(*format, image);
    }

private:
    TempFolder folder_;
};

// Pixels whose three channels differ everywhere: red follows the column,
// green the row, blue both.
cv::Mat colourPixels(int width, int height)
{
    cv::Mat m(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            m.at<cv::Vec3b>(y, x) = cv::Vec3b(uint8_t(x * 7), uint8_t(y * 3 + 1), uint8_t((x + 2 * y) * 5 + 2));
    return m;
}

struct BandCase {
    const char* name;
    int width, height;
    std::optional<int64_t> bandSize;
    uint32_t rows;        // rows of a full band
    size_t bands;
    uint32_t lastRows;
};

// The bands of a page: their number, start rows, row counts and data sizes,
// and the page they make, pixel for pixel (red, green, blue in that order).
TEST_F(BandDelivery, BandsOfAPage)
{
    const BandCase cases[] = {
        // 2550 x 3300 at 524288 bytes: drawing rows of 10200 bytes, 51 rows a band.
        {"letter page at 300 dpi", 2550, 3300, 524288, 51, 65, 36},
        {"height a multiple of the band", 2550, 102, 524288, 51, 2, 51},
        {"one row left over", 2550, 103, 524288, 51, 3, 1},
        {"band size below one row", 40, 7, 100, 1, 7, 1},
        {"band size -1 read as unsigned", 40, 7, -1, 7, 1, 7},
        {"default band size", 40, 7, std::nullopt, 7, 1, 7},
    };
    for (const BandCase& c : cases) {
        SCOPED_TRACE(c.name);
        client().clear();
        settings(2, 8, Mode::OverviewData, c.bandSize);
        const cv::Mat pixels = colourPixels(c.width, c.height);
        ScanPageFormat format;
        const BandDeliveryResult result = deliver(pixels, &format);
        EXPECT_EQ(result.outcome, BandOutcome::Delivered);
        const auto bands = client().bands();
        ASSERT_EQ(bands.size(), c.bands);
        EXPECT_EQ(result.bandsSent, c.bands);
        uint32_t next = 0;
        for (size_t i = 0; i < bands.size(); ++i) {
            const Notification& b = bands[i];
            const uint32_t rows = i + 1 == bands.size() ? c.lastRows : c.rows;
            EXPECT_EQ(b.number(kICANotificationICAObjectKey), 42u);
            EXPECT_EQ(b.type, CFStringGetString(kICANotificationTypeScanProgressStatus));
            EXPECT_EQ(b.number(kICANotificationImageWidthKey), uint32_t(c.width));
            EXPECT_EQ(b.number(kICANotificationImageHeightKey), uint32_t(c.height));
            EXPECT_EQ(b.number(kICANotificationImageBytesPerRowKey), uint32_t(3 * c.width));
            EXPECT_EQ(b.number(kICANotificationImageStartRowKey), next);
            EXPECT_EQ(b.number(kICANotificationImageNumberOfRowsKey), rows);
            EXPECT_EQ(b.number(kICANotificationImageDataSizeKey), rows * 3u * uint32_t(c.width));
            EXPECT_EQ(b.data.size(), size_t(rows) * 3 * size_t(c.width));
            next += rows;
        }
        EXPECT_EQ(next, uint32_t(c.height)) << "no band begins at the page's end";
        if (std::string(c.name) == "letter page at 300 dpi") {
            EXPECT_EQ(bands.front().number(kICANotificationImageDataSizeKey), 390150u);
        }
        std::vector<uint8_t> page = assembledBands(bands);
        ASSERT_EQ(page.size(), pixels.total() * 3);
        EXPECT_EQ(cv::norm(cv::Mat(pixels.rows, pixels.cols, CV_8UC3, page.data()), pixels, cv::NORM_INF), 0);
    }
}

// However large a band the client allows, a band of a page as wide as the
// glass at 1200 dpi (drawn with four bytes a pixel) fits in one
// notification, which a client receives whole.
TEST(BandLayout, ABandFitsInANotification)
{
    for (const uint64_t drawingRow : {uint64_t(14376) * 4, uint64_t(14376) * 8, uint64_t(1) << 20}) {
        SCOPED_TRACE(drawingRow);
        const uint64_t rows = fileRoadRowsPerBand(drawingRow, 0xFFFFFFFFu, 19800);
        EXPECT_GE(rows, 1u);
        EXPECT_LE(rows * drawingRow, uint64_t(icawire::kClientReceiveLimits.maxPayload));
    }
}

// The band buffer a page takes: the rows that the band size holds, never
// more rows than the page has (a band size of -1 for a 7-row page takes 7
// rows, not a gigabyte) and never more bytes than a band may have: the
// 512 MiB that one notification carries.
TEST(FileRoadBandRows, NoBandIsLargerThanItsPageOrTheBufferLimit)
{
    struct Case {
        const char* name;
        uint64_t drawingRowBytes;
        uint32_t bandSize, pageHeight;
        uint64_t rows;
    };
    const Case cases[] = {
        {"letter page at 300 dpi", 10200, 524288, 3300, 51},
        {"band size below one row", 160, 100, 7, 1},
        {"band size -1 read as unsigned, 7 rows", 160, UINT32_MAX, 7, 7},
        {"band size of the whole page", 160, 160 * 7, 7, 7},
        {"band size beyond the page", 160, 160 * 8, 7, 7},
        {"no rows", 160, UINT32_MAX, 0, 1},
        {"rows of 1 MiB, band size -1", 1u << 20, UINT32_MAX, 5000, 512},
        {"rows of 3 MiB, band size -1", 3u << 20, UINT32_MAX, 5000, 170},
    };
    constexpr uint64_t kNotificationLimit = uint64_t(512) << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t rows = fileRoadRowsPerBand(c.drawingRowBytes, c.bandSize, c.pageHeight);
        EXPECT_EQ(rows, c.rows);
        EXPECT_LE(rows * c.drawingRowBytes, kNotificationLimit);
    }
}

// One bit a pixel, each row on a byte of its own: the first pixel in the
// most significant bit, 1 above 128, the rest of a last byte 0.
TEST_F(BandDelivery, OneBitRows)
{
    for (const int width : {9, 10, 16}) {
        SCOPED_TRACE("width " + std::to_string(width));
        client().clear();
        settings(0, 1, Mode::OverviewData);
        cv::Mat gray(3, width, CV_8UC1);
        const uint8_t values[] = {255, 0, 129, 128, 200, 10, 127, 250, 240};
        for (int y = 0; y < gray.rows; ++y)
            for (int x = 0; x < width; ++x)
                gray.at<uint8_t>(y, x) = values[(x + y) % 9];
        ScanPageFormat format;
        deliver(gray, &format);
        EXPECT_EQ(format.rowBytes, 2u);
        EXPECT_EQ(format.declaredBitsPerComponent, 1u);
        const auto bands = client().bands();
        ASSERT_EQ(bands.size(), 1u);
        EXPECT_EQ(bands[0].number(kICANotificationImageBytesPerRowKey), 2u);
        const std::vector<uint8_t>& rows = bands[0].data;
        ASSERT_EQ(rows.size(), 6u);
        for (int y = 0; y < gray.rows; ++y) {
            for (int x = 0; x < 16; ++x) {
                const bool bit = rows[size_t(y) * 2 + size_t(x / 8)] & (0x80 >> (x % 8));
                const bool want = x < width && gray.at<uint8_t>(y, x) > 128;
                EXPECT_EQ(bit, want) << "row " << y << " pixel " << x;
            }
        }
    }
}

// Sixteen bits a sample: the drawing's fourth channel dropped, the samples
// in the machine's order, each the image's 8-bit sample widened.
TEST_F(BandDelivery, SixteenBitColour)
{
    settings(2, 16, Mode::OverviewData, 1000);
    const cv::Mat pixels = colourPixels(30, 9);
    ScanPageFormat format;
    deliver(pixels, &format);
    EXPECT_EQ(format.rowBytes, 30u * 6);
    EXPECT_EQ(format.declaredBitsPerPixel, 48u);
    const auto bands = client().bands();
    ASSERT_GT(bands.size(), 1u);
    std::vector<uint8_t> page = assembledBands(bands);
    ASSERT_EQ(page.size(), size_t(30 * 6 * 9));
    const cv::Mat wide(9, 30, CV_16UC3, page.data());
    cv::Mat narrow;
    wide.convertTo(narrow, CV_8UC3, 1.0 / 257.0);
    EXPECT_LE(cv::norm(narrow, pixels, cv::NORM_INF), 1);
}

// A colour image on a gray page: the gray of each pixel.
TEST_F(BandDelivery, GrayPagesOfAColourImage)
{
    settings(1, 8, Mode::OverviewData);
    cv::Mat pixels(64, 64, CV_8UC3);
    cv::randu(pixels, 0, 256);
    cv::GaussianBlur(pixels, pixels, cv::Size(9, 9), 3);
    ScanPageFormat format;
    deliver(pixels, &format);
    EXPECT_EQ(format.rowBytes, 64u);
    std::vector<uint8_t> page = assembledBands(client().bands());
    ASSERT_EQ(page.size(), 64u * 64u);
    const cv::Mat gray(64, 64, CV_8UC1, page.data());
    EXPECT_GT(correlation(gray, luminance(pixels)), 0.99);
    EXPECT_LT(cv::norm(gray, luminance(pixels), cv::NORM_L1) / double(gray.total()), 8.0);
}

// Scan data: the band's pixels with their format through the framework's
// band-information function, when the framework has one; without it the
// band goes without pixels.
TEST_F(BandDelivery, BandInformationWhenTheFrameworkHasIt)
{
    const cv::Mat pixels = colourPixels(20, 5);
    settings(2, 8, Mode::ScanData);
    ScanPageFormat format;
    deliver(pixels, &format);
    auto bands = client().bands();
    ASSERT_EQ(bands.size(), 1u);
    EXPECT_EQ(bands[0].number(kICANotificationImageBitsPerPixelKey), 24u);
    EXPECT_EQ(bands[0].number(kICANotificationImageBitsPerComponentKey), 8u);
    EXPECT_EQ(bands[0].number(kICANotificationImageSamplesPerPixelKey), 3u);
    EXPECT_EQ(bands[0].number(kICANotificationImageByteOrderKey), 0u);
    EXPECT_EQ(bands[0].number(kICANotificationImagePixelDataTypeKey), 2u);
    EXPECT_EQ(bands[0].number(kICANotificationImageDataSizeKey), 300u);
    EXPECT_EQ(cv::norm(cv::Mat(5, 20, CV_8UC3, bands[0].data.data()), pixels, cv::NORM_INF), 0);

    client().clear();
    ICDOverrideAddBandInfoFunctionForTesting(nullptr);
    deliver(pixels, &format);
    bands = client().bands();
    ASSERT_EQ(bands.size(), 1u);
    EXPECT_FALSE(bands[0].has(kICANotificationImageDataKey));
    EXPECT_FALSE(bands[0].has(kICANotificationImageBitsPerPixelKey));
    EXPECT_EQ(bands[0].type, CFStringGetString(kICANotificationTypeScanProgressStatus));
}

}  // namespace
