// A scan looks like its page. Every shared page is laid on the simulated
// glass and scanned through scanToFile with colour matching, then through the
// finishing chain as the device module runs it (descreen and unsharp mask
// off, text enhancement on); the decoded result is compared, as pixels, with
// the page itself: the page image resized to the window (each scanned pixel
// sampled where the window puts it on the page) and mapped into the
// scanner's reachable range (page_fidelity.h).
//
// The streamed road is held to the page too, read in request sizes that
// split the spool's blocks.
#include "page_fidelity.h"
#include "scan_road_fixture.h"

#include <filesystem>

namespace {

using namespace fidelity;
using road::RoadFixture;

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

class ScanFidelity : public RoadFixture {
protected:
    void SetUp() override
    {
        RoadFixture::SetUp();
        // OpenCV's thread pool is not built with ThreadSanitizer, which cannot
        // see the pool's hand-offs and reports them as races; under it the
        // finishing steps run on the calling thread (their pixels do not
        // depend on the number of threads).
        if (kThreadSanitizer)
            cv::setNumThreads(1);
    }

    void lay(const Page& page)
    {
        ktsim::Kt6581Options o;
        o.pagePath = page.path;
        o.pageWidthInches = page.width;
        o.pageHeightInches = page.height;
        attach(o);
    }

    // scanToFile and the finishing chain of the file road: the decoded
    // final image (BGR).
    cv::Mat scanFinished(uint32_t dpi, float left, float top, float right, float bottom)
    {
        const std::string sdk = workFolder_ + "/SDKImage.jpg";
        const std::string descreen = workFolder_ + "/Descreen.jpg";
        const std::string unsharp = workFolder_ + "/UnsharpMask.jpg";
        const std::string result = workFolder_ + "/ScanImage.jpg";
        setWindow(left, top, dpi);
        EXPECT_TRUE(lockScanSession());
        ::testing::internal::CaptureStdout();
        const bool scanned = scanToFile(int32_t(ScanImageType::Colour24), dpi, dpi, 16, 1, sdk.c_str(),
                                        left, top, right, bottom, nullptr);
        printed_ = ::testing::internal::GetCapturedStdout();
        unlockScanSession();
        EXPECT_TRUE(scanned) << printed_;
        if (!scanned)
            return {};
        EXPECT_TRUE(applyDescreenStep(int32_t(dpi), int32_t(dpi), int32_t(dpi), int32_t(dpi), sdk.c_str(),
                                      descreen.c_str(), 0));
        EXPECT_TRUE(applyUnsharpStep(descreen.c_str(), unsharp.c_str(), UnsharpLevel::None));
        EXPECT_TRUE(applyTextEnhanceStep(unsharp.c_str(), result.c_str(), 1));
        return cv::imread(result, cv::IMREAD_COLOR);
    }

    // Scans the whole page, or at 600 dpi the window of at most 1.5 x 1
    // inch about its middle (its corner on the eighths of an inch, which
    // single precision holds exactly and every resolution's pixels meet),
    // and compares the result with the page.
    Fidelity scanAndCompare(const Page& page, uint32_t dpi, cv::Mat* scanOut = nullptr,
                            cv::Mat* expectedOut = nullptr)
    {
        lay(page);
        float left = 0, top = 0, right = float(page.width), bottom = float(page.height);
        if (dpi > 300) {
            const float w = std::min(1.5f, right), h = std::min(1.0f, bottom);
            left = std::floor((right - w) / 2 * 8) / 8;
            top = std::floor((bottom - h) / 2 * 8) / 8;
            right = left + w;
            bottom = top + h;
        }
        const cv::Mat scan = scanFinished(dpi, left, top, right, bottom);
        if (scan.empty())
            return {};
        EXPECT_EQ(uint64_t(scan.cols), gSession.pixelsPerLine);
        EXPECT_EQ(uint64_t(scan.rows), gSession.totalLines);
        cv::Mat mask;
        const cv::Mat want = expectedPage(page, scan.cols, scan.rows, window_.left, window_.top, dpi, kMargin, &mask);
        if (scanOut)
            *scanOut = scan;
        if (expectedOut)
            *expectedOut = want;
        return compare(scan, want, mask);
    }

    // Where the page's edge meets the lid, or the window's edge cuts the
    // page, JPEG blocks blend both: the comparison keeps two blocks away.
    static constexpr int kMargin = 16;
};

struct PageCase {
    std::string file;
    uint32_t dpi;
};

std::vector<PageCase> sharedPages()
{
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(KT_PAGES_DIR))
        if (e.path().extension() == ".png")
            files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    std::vector<PageCase> cases;
    for (uint32_t dpi : {300u, 600u})
        for (const std::string& f : files)
            cases.push_back({f, dpi});
    return cases;
}

class SharedPage : public ScanFidelity, public ::testing::WithParamInterface<PageCase> {};

// Every shared page, 3 inches wide, at 300 dpi whole and at 600 dpi in a
// window from its middle.
TEST_P(SharedPage, ScanLooksLikeThePage)
{
    const PageCase c = GetParam();
    const Page page = loadPage(std::string(KT_PAGES_DIR) + "/" + c.file, 3.0);
    ASSERT_FALSE(page.pixels.empty()) << c.file;
    const Fidelity f = scanAndCompare(page, c.dpi);
    std::printf("%s at %u dpi: %s\n", c.file.c_str(), c.dpi, describe(f).c_str());
    RecordProperty("psnr", std::to_string(f.psnr));
    expectFaithful(f, c.file + " at " + std::to_string(c.dpi) + " dpi");
}

INSTANTIATE_TEST_SUITE_P(Pages, SharedPage, ::testing::ValuesIn(sharedPages()),
                         [](const ::testing::TestParamInfo<PageCase>& i) {
                             std::string n = i.param.file.substr(0, i.param.file.find('.'));
                             return n + std::to_string(i.param.dpi);
                         });

// A 16-bit page image is the same page: its values are decoded as the 8-bit
// ones are.
TEST_F(ScanFidelity, SixteenBitPageLooksLikeThePage)
{
    cv::Mat eight = cv::imread(std::string(KT_PAGES_DIR) + "/coffee.png", cv::IMREAD_COLOR);
    ASSERT_FALSE(eight.empty());
    cv::Mat sixteen;
    eight.convertTo(sixteen, CV_16UC3, 257.0);
    const std::string path = folder_.file("coffee16.png");
    ASSERT_TRUE(cv::imwrite(path, sixteen));
    const Page page = loadPage(path, 3.0);
    ASSERT_EQ(page.pixels.depth(), CV_32F);
    const Fidelity f = scanAndCompare(page, 300);
    std::printf("16-bit coffee at 300 dpi: %s\n", describe(f).c_str());
    expectFaithful(f, "16-bit page");
}

// Black text on white paper: the paper scans white and the ink black, and
// the page as a whole is faithful.
TEST_F(ScanFidelity, TextPageHasWhitePaperAndBlackInk)
{
    cv::Mat text(300, 600, CV_8UC3, cv::Scalar(255, 255, 255));
    const char* lines[] = {"Scanner KT6581", "prints its page", "black on white"};
    for (int i = 0; i < 3; ++i)
        cv::putText(text, lines[i], cv::Point(24, 80 + 90 * i), cv::FONT_HERSHEY_DUPLEX, 2.0,
                    cv::Scalar(0, 0, 0), 9, cv::LINE_AA);
    const std::string path = folder_.file("text.png");
    ASSERT_TRUE(cv::imwrite(path, text));
    const Page page = loadPage(path, 3.0);
    for (uint32_t dpi : {300u, 600u}) {
        SCOPED_TRACE(std::to_string(dpi) + " dpi");
        cv::Mat scan, want;
        const Fidelity f = scanAndCompare(page, dpi, &scan, &want);
        std::printf("text page at %u dpi: %s\n", dpi, describe(f).c_str());
        expectFaithful(f, "text page");
        if (scan.empty())
            continue;
        // Paper: well away from the ink; ink: the strokes' cores.
        cv::Mat gray, paper, ink;
        cv::cvtColor(want, gray, cv::COLOR_BGR2GRAY);
        cv::Mat inside = cv::Mat::zeros(gray.size(), CV_8U);
        inside(cv::Rect(kMargin, kMargin, gray.cols - 2 * kMargin, gray.rows - 2 * kMargin)) = 1;
        const int reach = int(dpi / 50);  // 0.02 inch
        const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * reach + 1, 2 * reach + 1});
        cv::erode((gray > 250) & inside, paper, kernel);
        cv::erode((gray < 40) & inside, ink, cv::getStructuringElement(cv::MORPH_ELLIPSE, {3, 3}));
        ASSERT_GT(cv::countNonZero(paper), 1000);
        ASSERT_GT(cv::countNonZero(ink), 200);
        const cv::Scalar paperMean = cv::mean(scan, paper), inkMean = cv::mean(scan, ink);
        std::printf("  paper white (%.1f, %.1f, %.1f), text black (%.1f, %.1f, %.1f) (blue, green, red)\n",
                    paperMean[0], paperMean[1], paperMean[2], inkMean[0], inkMean[1], inkMean[2]);
        for (int c = 0; c < 3; ++c) {
            EXPECT_GE(paperMean[c], 245.0) << "paper, channel " << c;
            EXPECT_LE(inkMean[c], 40.0) << "ink, channel " << c;
        }
    }
}

// The streamed road, read in request sizes that split the spool's blocks
// (7, 13, 1 and 100 lines in turn, 89 lines to a block at 300 dpi), delivers
// the page: the colour-matched samples before text enhancement are the
// reachable page colour scaled by 1 / 1.1 (rule E7).
TEST_F(ScanFidelity, StreamedPageInBlockSplittingReadsLooksLikeThePage)
{
    const Page page = loadPage(road::pagePath(), road::kPageInches);
    attach();
    ASSERT_TRUE(lockScanSession());
    ScanImageInfo info{};
    const uint64_t dpi = 300, x = 150, y = 150, w = 600, h = 600;
    ASSERT_TRUE(startStream(0, dpi, x, y, w, h, 16, 1, &info)) << printed_;
    ASSERT_EQ(info.totalLines, h);
    ASSERT_LT(info.linesPerBlock, 100u);
    std::vector<uint8_t> lines(info.bytesPerLine * info.totalLines, 0);
    const uint64_t counts[] = {7, 13, 1, 100};
    size_t turn = 0;
    for (uint64_t done = 0; done < info.totalLines; ++turn) {
        const uint64_t n = std::min(counts[turn % 4], info.totalLines - done);
        int64_t got = -1;
        ASSERT_TRUE(readScanLines(lines.data() + done * info.bytesPerLine, n, &got, 1)) << done;
        ASSERT_EQ(got, int64_t(n));
        done += n;
    }
    ASSERT_TRUE(finishScan());
    endScanSession();
    unlockScanSession();
    road::expectEngineIdle(spoolPath());

    const cv::Mat scan(int(h), int(w), CV_8UC3, lines.data());
    cv::Mat mask;
    cv::Mat want = expectedPage(page, scan.cols, scan.rows, window_.left, window_.top, double(dpi), 2, &mask);
    // Colours that text enhancement clips (a channel at 255) leave the
    // matched sample unknown above 232: those pixels are not compared.
    for (int l = 0; l < want.rows; ++l)
        for (int p = 0; p < want.cols; ++p) {
            float* bgr = want.ptr<float>(l) + 3 * p;
            if (std::max({bgr[0], bgr[1], bgr[2]}) > 254.5f)
                mask.at<uint8_t>(l, p) = 0;
            for (int c = 0; c < 3; ++c)
                bgr[c] /= 1.1f;
        }
    const Fidelity f = compare(scan, want, mask);
    std::printf("streamed astronaut at 300 dpi: %s\n", describe(f).c_str());
    expectFaithful(f, "streamed page");
}

} // namespace
