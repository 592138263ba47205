// The overview overlay: an area of the finished scan image, scaled to the
// area's pixels at the request's resolution, inverted, as packed RGB bytes;
// and the requests that give none.
#include "scan_test_support.h"

using namespace scantest;

namespace {

class OverviewOverlay : public ScannerFixture<> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ScannerFixture::SetUp());
        // A letter page: 8.5 x 11 inches of the unit's physical size.
        setUnitValue("ICAP_PHYSICALWIDTH", 8.5 * 2400);
        setUnitValue("ICAP_PHYSICALHEIGHT", 11 * 2400);
        setInvert(1);
    }

    void setUnitValue(const char* key, double value)
    {
        const CFDictionaryRef unit =
            CFDictionaryCast(CFDictionaryGetValue(VirtualScannerTestAccess::unitTable(*scanner), "0"));
        CFDictionarySetValue(unit, key, dict({{"type", str("TWON_ONEVALUE")}, {"value", num(value)}}));
    }

    void setInvert(uint32_t value)
    {
        CFMutableArrayRef features = CFArrayCreateMutable();
        CFArrayAppendValue(features, dict({{"feature", str("KT_Invert")}, {"value", integer(value)}}));
        ICD_ScannerSetParametersPB pb{};
        pb.theDict = dict({{"userScanArea", dict({{"vendor features", features}})}});
        ASSERT_EQ(scanner->setSelectedFunctionalUnitParams(&pb), kICDNoErr);
    }

    // The finished scan image of a letter page at 300 dpi: smooth colours
    // that differ in every channel, stored losslessly under its name.
    void writeSampleImage()
    {
        sample_.create(3300, 2550, CV_8UC3);
        std::vector<uint8_t> wave(sample_.cols + 2 * sample_.rows);
        for (size_t i = 0; i < wave.size(); ++i)
            wave[i] = uint8_t(128 + 100 * std::sin(double(i) / 40.0));
        for (int y = 0; y < sample_.rows; ++y) {
            auto* row = sample_.ptr<cv::Vec3b>(y);
            for (int x = 0; x < sample_.cols; ++x)
                row[x] = cv::Vec3b(uint8_t(x / 10), uint8_t(y / 13), wave[size_t(x + 2 * y)]);
        }
        cv::Mat bgr;
        cv::cvtColor(sample_, bgr, cv::COLOR_RGB2BGR);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(cv::imencode(".tiff", bgr, bytes, {cv::IMWRITE_TIFF_COMPRESSION, 1}));
        const auto path = scanner->sampleImageFilePath();
        ASSERT_TRUE(path);
        std::ofstream(*path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
    }

    static CFDictionaryRef request(double dpi, double width, double height, double offsetX, double offsetY)
    {
        return dict({{"ICAP_XRESOLUTION", dict({{"value", num(dpi)}})},
                     {"ICAP_YRESOLUTION", dict({{"value", num(dpi)}})},
                     {"width", num(width)},
                     {"height", num(height)},
                     {"offsetX", num(offsetX)},
                     {"offsetY", num(offsetY)}});
    }

    // The overlay as an RGB image, checked for its size.
    static cv::Mat overlayImage(const CFDataRef& data, int width, int height)
    {
        EXPECT_TRUE(data);
        if (!data)
            return {};
        EXPECT_EQ(CFDataGetLength(data), CFIndex(3 * width * height));
        return cv::Mat(height, width, CV_8UC3, const_cast<uint8_t*>(CFDataGetBytePtr(data))).clone();
    }

    static cv::Mat inverted(const cv::Mat& rgb) { return cv::Scalar(255, 255, 255) - rgb; }

    cv::Mat sample_;
};

// At 300 dpi the area is the image's own pixels; at 150 dpi each overlay
// pixel covers two of them; offsets are cut toward zero.
TEST_F(OverviewOverlay, TheAreaInverted)
{
    writeSampleImage();
    cv::Mat overlay = overlayImage(scanner->newInvertedRect(request(300, 300, 300, 150, 150)), 300, 300);
    EXPECT_LE(cv::norm(overlay, inverted(sample_(cv::Rect(150, 150, 300, 300))), cv::NORM_INF), 1);

    overlay = overlayImage(scanner->newInvertedRect(request(150, 300, 300, 150, 150)), 300, 300);
    cv::Mat shrunk;
    cv::resize(sample_(cv::Rect(300, 300, 600, 600)), shrunk, cv::Size(300, 300), 0, 0, cv::INTER_AREA);
    EXPECT_LT(cv::norm(overlay, inverted(shrunk), cv::NORM_L1) / double(overlay.total() * 3), 3.0);

    overlay = overlayImage(scanner->newInvertedRect(request(300, 50, 40, 10.9, -0.5)), 50, 40);
    EXPECT_LE(cv::norm(overlay, inverted(sample_(cv::Rect(10, 0, 50, 40))), cv::NORM_INF), 1);
}

// White becomes black and black white.
TEST_F(OverviewOverlay, WhiteAndBlack)
{
    cv::Mat page(100, 100, CV_8UC3, cv::Scalar(255, 255, 255));
    page(cv::Rect(50, 0, 50, 100)) = cv::Scalar(0, 0, 0);
    ASSERT_TRUE(cv::imwrite(*scanner->sampleImageFilePath() + ".png", page));
    std::filesystem::rename(*scanner->sampleImageFilePath() + ".png", *scanner->sampleImageFilePath());
    // 100 pixels over 8.5 inches: about 11.76 dpi gives the image's own pixels.
    const cv::Mat overlay = overlayImage(scanner->newInvertedRect(request(100 / 8.5, 20, 20, 40, 40)), 20, 20);
    ASSERT_FALSE(overlay.empty());
    EXPECT_EQ(overlay.at<cv::Vec3b>(10, 2), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(overlay.at<cv::Vec3b>(10, 17), cv::Vec3b(255, 255, 255));
}

// An area that reaches the image's last column or row (at 300 dpi the
// image's own 2550 x 3300 pixels) is the image's own; one that reaches a
// pixel further is refused, as its last column or row would come from
// outside the image.
TEST_F(OverviewOverlay, AnAreaUpToTheImagesEdgesIsItsOwnOnePixelFurtherIsRefused)
{
    writeSampleImage();
    struct Case {
        const char* name;
        int width, height, x, y;
        bool fits;
    } cases[] = {
        {"to the right edge", 100, 80, 2450, 0, true},
        {"one past the right edge", 100, 80, 2451, 0, false},
        {"one column past the right edge", 1, 80, 2550, 0, false},
        {"to the bottom edge", 100, 80, 0, 3220, true},
        {"one past the bottom edge", 100, 80, 0, 3221, false},
        {"one row past the bottom edge", 100, 1, 0, 3300, false},
        {"to the corner", 100, 80, 2450, 3220, true},
        {"the whole image", 2550, 3300, 0, 0, true},
        {"one wider than the image", 2551, 3300, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ICAError status = 1;
        ::testing::internal::CaptureStdout();
        const CFDataRef data = scanner->newInvertedRect(request(300, c.width, c.height, c.x, c.y), &status);
        const std::string log = ::testing::internal::GetCapturedStdout();
        if (c.fits) {
            EXPECT_EQ(status, kICDNoErr);
            const cv::Mat overlay = overlayImage(data, c.width, c.height);
            ASSERT_FALSE(overlay.empty());
            EXPECT_LE(cv::norm(overlay, inverted(sample_(cv::Rect(c.x, c.y, c.width, c.height))), cv::NORM_INF), 1);
        } else {
            EXPECT_FALSE(data);
            EXPECT_EQ(status, kICDParamErr);
            EXPECT_NE(log.find("runs past the scan image"), std::string::npos) << log;
        }
    }
}

// No overlay to give: the feature off, no sample image. The answer is 0,
// and nothing is logged.
TEST_F(OverviewOverlay, NoneToGive)
{
    writeSampleImage();
    const auto good = request(300, 300, 300, 150, 150);
    ICAError status = -1;
    ASSERT_TRUE(scanner->newInvertedRect(good, &status));
    EXPECT_EQ(status, kICDNoErr);

    ::testing::internal::CaptureStdout();
    setInvert(0);
    status = -1;
    EXPECT_FALSE(scanner->newInvertedRect(good, &status)) << "KT_Invert off";
    EXPECT_EQ(status, kICDNoErr);
    setInvert(1);
    ::unlink(scanner->sampleImageFilePath()->c_str());
    status = -1;
    EXPECT_FALSE(scanner->newInvertedRect(good, &status)) << "no sample image";
    EXPECT_EQ(status, kICDNoErr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// Requests that cannot give an overlay: no scale, no area, an overlay
// larger than one notification carries, an area past the image. Each is
// refused with -50 and its reason in the log, before anything is drawn.
TEST_F(OverviewOverlay, RequestsThatCannotGiveOneAreRefused)
{
    writeSampleImage();
    const auto good = request(300, 300, 300, 150, 150);
    ASSERT_TRUE(scanner->newInvertedRect(good));

    struct Case {
        const char* name;
        CFDictionaryRef request;
        const char* reason;
    } cases[] = {
        {"no resolutions",
         dict({{"width", num(300)}, {"height", num(300)}, {"offsetX", num(0)}, {"offsetY", num(0)}}),
         "ICAP_XRESOLUTION absent gives no resolution"},
        {"resolution 0", request(0, 300, 300, 150, 150), "gives no resolution"},
        {"resolution NaN", request(std::nan(""), 300, 300, 150, 150), "gives no resolution"},
        {"width 0", request(300, 0, 300, 150, 150), "width 0 is no number of pixels"},
        {"height 0", request(300, 300, 0, 150, 150), "height 0 is no number of pixels"},
        {"a width that is no number", dict({{"ICAP_XRESOLUTION", dict({{"value", num(300)}})},
                                            {"ICAP_YRESOLUTION", dict({{"value", num(300)}})},
                                            {"width", str("300")},
                                            {"height", num(300)},
                                            {"offsetX", num(0)},
                                            {"offsetY", num(0)}}),
         "width "},
        {"no offsets", dict({{"ICAP_XRESOLUTION", dict({{"value", num(300)}})},
                             {"ICAP_YRESOLUTION", dict({{"value", num(300)}})},
                             {"width", num(300)},
                             {"height", num(300)}}),
         "offsetX absent is no offset in pixels"},
        {"an offset NaN", request(300, 300, 300, 150, std::nan("")), "offsetY"},
        {"outside the image", request(300, 300, 300, 5000, 5000), "runs past the scan image (2550.0 x 3300.0"},
        {"past the image's bottom", request(300, 1, 100000, 15, 10.9), "the area of 1 x 100000 pixels at 15, 10"},
        {"a negative offset", request(300, 300, 300, -1, 0), "runs past the scan image"},
        {"an area of 16000 x 16000",
         request(300, 16000, 16000, 0, 0), "(768000000 bytes) is larger than a notification carries (536870912"},
        {"an area of 40000 x 40000", request(300, 40000, 40000, 0, 0), "larger than a notification carries"},
        {"an area of 4 x 2^30 bytes", request(300, 65536, 16384, 0, 0), "larger than a notification carries"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ICAError status = 0;
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(scanner->newInvertedRect(c.request, &status));
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, kICDParamErr);
        EXPECT_NE(log.find("    ERROR - refused the overview area: "), std::string::npos) << log;
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    }

    setUnitValue("ICAP_XNATIVERESOLUTION", 0);
    ICAError status = 0;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(scanner->newInvertedRect(good, &status)) << "native resolution 0";
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("give the scan image no size"), std::string::npos);
    EXPECT_EQ(status, kICDParamErr);
    setUnitValue("ICAP_XNATIVERESOLUTION", 2400);
    ASSERT_TRUE(scanner->newInvertedRect(good));

    // A refused request is refused before the image is looked at.
    ::unlink(scanner->sampleImageFilePath()->c_str());
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(scanner->newInvertedRect(request(300, 16000, 16000, 0, 0), &status));
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("larger than a notification carries"), std::string::npos);
    EXPECT_EQ(status, kICDParamErr);
}

}  // namespace
