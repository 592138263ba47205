// Scans through the device module (the scanner object and its scan
// transaction) into PNG documents, judged against their pages.
//
// Where the page lies: a synthetic page, white with black lines at known
// places across and down and a black border along its edges, lies on the
// simulated glass; windows given in millimetres, as a client gives them,
// are scanned on the file road and the streamed road; each line's centre in
// the decoded document is compared with where the window puts the line's
// place on the page (page_geometry.h).
//
// The same tones at every resolution: a page of gray steps, scanned at 200,
// 300, 600, 1200 and 2400 dpi in colour and in gray, gives each step the
// same level at every resolution.
//
// How it looks: the main job of the README (the astronaut photograph, 6
// inches wide on the glass, a window of 152.4 x 152.4 mm from the glass's
// top-left corner at 300 dpi, text enhancement on), in colour and in gray,
// and the same at 200 dpi, held to the same bounds as the engine's own
// scans (page_fidelity.h): colour against the page's reachable colours,
// gray against their luma.
#include "page_fidelity.h"
#include "page_geometry.h"
#include "scan_test_support.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using namespace scantest;

namespace {

constexpr double kMillimetresPerInch = 25.4;

// A case's name as a test name: its letters and digits.
std::string testName(const char* name)
{
    std::string n;
    for (const char* p = name; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p)))
            n += *p;
    return n;
}

// The scanner object with a page on the glass, scanning into a PNG
// document.
class ModulePage : public ScanFixture {
protected:
    void lay(const std::string& path, double width, double height)
    {
        ktsim::Kt6581Options o;
        o.pagePath = path;
        o.pageWidthInches = width;
        o.pageHeightInches = height;
        attach(o);
    }

    // The document of a scan with the settings, decoded as OpenCV reads it
    // with flags.
    cv::Mat scanDocument(ScanSettings s, int flags)
    {
        s.mode = Mode::WithoutData;
        s.folder = folder_.path();
        s.name = "scan";
        s.format = "public.png";
        s.extension = "png";
        EXPECT_EQ(scan(s), kICDNoErr) << output();
        return cv::imread(folder_.file("scan.png"), flags);
    }
};

// ---- Where the page lies -----------------------------------------------------------------

// The page: 6 x 6 inches at 300 pixels an inch; lines 6 pixels (0.02 inch)
// wide whose centres lie at 0.5, 2, 3.5 and 5 inches across and down, and a
// border of 6 pixels along the four edges (its first and last rows and
// columns), whose centres lie 0.01 inch inside the edges.
constexpr double kPageInches = 6.0;
constexpr int kPagePixels = 1800;
constexpr int kLinePixels = 6;
constexpr double kLineInches = double(kLinePixels) / (kPagePixels / kPageInches);
const std::vector<double> kLines = {0.5, 2.0, 3.5, 5.0};
const std::vector<double> kBorders = {kLineInches / 2, kPageInches - kLineInches / 2};

std::string writePage(const std::string& path)
{
    cv::Mat page(kPagePixels, kPagePixels, CV_8UC3, cv::Scalar::all(255));
    const double perInch = kPagePixels / kPageInches;
    for (double at : kLines) {
        const int first = int(std::lround(at * perInch)) - kLinePixels / 2;
        page.colRange(first, first + kLinePixels).setTo(cv::Scalar::all(0));
        page.rowRange(first, first + kLinePixels).setTo(cv::Scalar::all(0));
    }
    for (const cv::Range r : {cv::Range(0, kLinePixels), cv::Range(kPagePixels - kLinePixels, kPagePixels)}) {
        page.colRange(r).setTo(cv::Scalar::all(0));
        page.rowRange(r).setTo(cv::Scalar::all(0));
    }
    cv::imwrite(path, page);
    return path;
}

// A window as a client asks for it, in millimetres from the glass's
// top-left corner.
struct WindowCase {
    const char* name;
    double dpi;
    double left, top, width, height;  // mm
    uint32_t descreen = 0;            // 1: scanned at 600 dpi and brought back
};

void PrintTo(const WindowCase& c, std::ostream* os)
{
    *os << c.name;
}

// How far a line's centre may lie from its place: a quarter of a pixel.
// A user would ask for half a pixel (a tenth of a millimetre at 2400 dpi);
// the simulated scanner holds a few hundredths, and a quarter also tells a
// line sampled half a row off its middle.
constexpr double kTolerancePixels = 0.25;

// The darkness profile of the document along one axis: the mean
// luminance of each row (alongRows) or column, over the columns or rows
// that show white paper between the lines; with the paper's level.
struct Profile {
    std::vector<double> values;
    double paper = 0;
};

// Whether a page coordinate (inches) falls on the white paper between the
// lines and borders.
bool isPaper(double at)
{
    constexpr double kClear = 0.05;
    for (double c : kLines)
        if (std::fabs(at - c) < kClear)
            return false;
    for (double c : kBorders)
        if (std::fabs(at - c) < kClear)
            return false;
    return at > 0 && at < kPageInches;
}

Profile profileOf(const cv::Mat& luma, bool alongRows, double otherEdge, double dpi)
{
    Profile p;
    const int n = alongRows ? luma.rows : luma.cols, m = alongRows ? luma.cols : luma.rows;
    std::vector<int> paper;
    for (int j = 0; j < m; ++j)
        if (isPaper(pagegeometry::pixelCentre(otherEdge, uint64_t(j), dpi)))
            paper.push_back(j);
    p.values.assign(size_t(n), 0.0);
    for (int i = 0; i < n; ++i) {
        double sum = 0;
        for (int j : paper)
            sum += alongRows ? luma.at<float>(i, j) : luma.at<float>(j, i);
        p.values[size_t(i)] = paper.empty() ? 0 : sum / double(paper.size());
    }
    std::vector<double> sorted = p.values;
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    p.paper = sorted[sorted.size() / 2];
    return p;
}

// The centre of the dark line expected at index `expected` of the profile
// (in pixel indices: the centre of pixel i is at i), found as the centroid
// of the darkness within reach of it; NaN when no line is there.
double lineCentre(const Profile& p, double expected, double dpi)
{
    const double reach = kLineInches / 2 * dpi + 3;
    const int first = std::max(0, int(std::floor(expected - reach)));
    const int last = std::min(int(p.values.size()) - 1, int(std::ceil(expected + reach)));
    if (first > last)
        return NAN;
    double ink = p.paper;
    for (int i = first; i <= last; ++i)
        ink = std::min(ink, p.values[size_t(i)]);
    if (p.paper - ink < 100)
        return NAN;
    double sum = 0, weight = 0;
    for (int i = first; i <= last; ++i) {
        const double d = std::clamp((p.paper - p.values[size_t(i)]) / (p.paper - ink), 0.0, 1.0);
        sum += d * i;
        weight += d;
    }
    return sum / weight;
}

class ScanGeometry : public ModulePage, public ::testing::WithParamInterface<WindowCase> {};

// Every line that lies wholly in the window is where the window puts it:
// across, and down the page with the rows where the engine's start offset
// puts them (page_geometry.h); the document has the window's size.
TEST_P(ScanGeometry, LinesLieWhereThePageHasThem)
{
    const WindowCase c = GetParam();
    lay(writePage(folder_.file("page.png")), kPageInches, kPageInches);
    ScanSettings s;
    s.xDpi = s.yDpi = c.dpi;
    s.left = c.left / kMillimetresPerInch;
    s.top = c.top / kMillimetresPerInch;
    s.widthInches = c.width / kMillimetresPerInch;
    s.heightInches = c.height / kMillimetresPerInch;
    s.descreen = c.descreen;
    const cv::Mat document = scanDocument(s, cv::IMREAD_COLOR);
    ASSERT_FALSE(document.empty()) << output();
    // The document is the window: its size in pixels, as the client
    // rounds it.
    EXPECT_EQ(document.cols, std::lround(c.width / kMillimetresPerInch * c.dpi));
    EXPECT_EQ(document.rows, std::lround(c.height / kMillimetresPerInch * c.dpi));

    cv::Mat luma;
    cv::cvtColor(document, luma, cv::COLOR_BGR2GRAY);
    luma.convertTo(luma, CV_32F);
    const double left = c.left / kMillimetresPerInch, top = c.top / kMillimetresPerInch;
    const double right = left + document.cols / c.dpi, bottom = top + document.rows / c.dpi;
    std::vector<double> places = kLines;
    places.insert(places.end(), kBorders.begin(), kBorders.end());
    int measured = 0;
    for (const bool down : {false, true}) {
        const double edge = down ? top : left, end = down ? bottom : right;
        // The rows lie where the resolution scanned puts them.
        const uint32_t scanned = c.descreen == 1 && c.dpi <= 300 ? 600 : uint32_t(c.dpi);
        const double shift = down ? pagegeometry::rowShiftInches(scanned) : 0.0;
        const Profile profile = profileOf(luma, down, down ? left : top, c.dpi);
        for (double at : places) {
            // The lines that lie wholly inside the window (the border of a
            // window at the page's edge among them).
            if (at - kLineInches / 2 < edge - 1e-9 || at + kLineInches / 2 > end + 1e-9)
                continue;
            const double expected = (at - edge - shift) * c.dpi - 0.5;
            const double found = lineCentre(profile, expected, c.dpi);
            std::printf("%s: line at %.2f in %s: %.2f px from its place\n", c.name, at,
                        down ? "down" : "across", found - expected);
            ASSERT_FALSE(std::isnan(found)) << "the line at " << at << " in " << (down ? "down" : "across");
            EXPECT_NEAR(found, expected, kTolerancePixels)
                << "the line at " << at << " in " << (down ? "down the page" : "across");
            ++measured;
        }
    }
    EXPECT_GE(measured, 2);
}

// Whole pages at 200 and 300 dpi (their first and last rows and columns are
// the page's border), windows with offsets at every resolution, on the file
// road and, at 2400 dpi, the streamed road; windows whose edges single
// precision puts a hair short of their pixels (5.334 mm is 63 pixels at 300
// dpi, 0.21 inch, which single precision holds as a little less); and the
// descreen step's road, scanned at 600 dpi and brought back to 200.
INSTANTIATE_TEST_SUITE_P(
    Windows, ScanGeometry,
    ::testing::Values(WindowCase{"200 dpi, the whole page", 200, 0, 0, 152.4, 152.4},
                      WindowCase{"300 dpi, the whole page", 300, 0, 0, 152.4, 152.4},
                      WindowCase{"300 dpi from (38.1, 38.1) mm", 300, 38.1, 38.1, 76.2, 76.2},
                      WindowCase{"300 dpi from (5.334, 5.334) mm", 300, 5.334, 5.334, 12.7, 10.16},
                      WindowCase{"300 dpi from (44.45, 82.55) mm", 300, 44.45, 82.55, 12.7, 7.62},
                      WindowCase{"200 dpi descreened from (5.334, 5.334) mm", 200, 5.334, 5.334, 12.7, 10.16, 1},
                      WindowCase{"600 dpi from (5.334, 5.334) mm", 600, 5.334, 5.334, 12.7, 10.16},
                      WindowCase{"600 dpi from (6.35, 6.35) mm", 600, 6.35, 6.35, 12.7, 127.0},
                      WindowCase{"1200 dpi from (6.35, 6.35) mm", 1200, 6.35, 6.35, 12.7, 45.72},
                      WindowCase{"2400 dpi streamed from (6.35, 6.35) mm", 2400, 6.35, 6.35, 12.7, 7.62},
                      WindowCase{"2400 dpi streamed from (44.45, 82.55) mm", 2400, 44.45, 82.55, 12.7, 7.62}),
    [](const auto& info) { return testName(info.param.name); });

// A scan's pixel type, and the resolution where a test scans at one.
struct ModeCase {
    const char* name;
    uint32_t pixelType;  // 2 colour, 1 gray
    double dpi = 300;
};

void PrintTo(const ModeCase& c, std::ostream* os)
{
    *os << c.name;
}

// ---- The same tones at every resolution ------------------------------------------------

// A page of nine gray steps, 0, 32, ..., 224 and 255, each 2/3 inch wide,
// 6 inches across and 0.4 inch down at 300 pixels an inch.
constexpr int kSteps = 9;
constexpr double kStepInches = 6.0 / kSteps;

int stepValue(int k)
{
    return std::min(255, 32 * k);
}

std::string writeGraySteps(const std::string& path)
{
    constexpr int kStepPixels = 200;
    cv::Mat page(120, kSteps * kStepPixels, CV_8UC3);
    for (int k = 0; k < kSteps; ++k)
        page.colRange(k * kStepPixels, (k + 1) * kStepPixels).setTo(cv::Scalar::all(stepValue(k)));
    cv::imwrite(path, page);
    return path;
}

// The mean of each step's middle (the columns whose centres lie in the
// middle 60% of the step) over every row, per channel of the document
// (blue, green, red, or gray), in a window from the page's left edge.
std::vector<cv::Scalar> stepMiddles(const cv::Mat& document, double dpi)
{
    std::vector<cv::Scalar> levels;
    for (int k = 0; k < kSteps; ++k) {
        int first = -1, last = -1;
        for (int p = 0; p < document.cols; ++p) {
            const double at = pagegeometry::pixelCentre(0, uint64_t(p), dpi) / kStepInches - k;
            if (at >= 0.2 && at <= 0.8) {
                first = first < 0 ? p : first;
                last = p;
            }
        }
        levels.push_back(first < 0 ? cv::Scalar::all(-1) : cv::mean(document.colRange(first, last + 1)));
    }
    return levels;
}

class ToneAcrossResolutions : public ModulePage, public ::testing::WithParamInterface<ModeCase> {};

// A strip across the steps, scanned without finishing steps at every
// resolution (the file road up to 1200 dpi, streamed at 2400), gives every
// step the level that the 300 dpi scan gives it, within 3 levels in every
// channel: the scanner's tone does not depend on the resolution. (The 300
// dpi scan itself is held to its page by ModuleFidelity.)
TEST_P(ToneAcrossResolutions, EveryStepHasThe300DpiLevel)
{
    lay(writeGraySteps(folder_.file("steps.png")), 6.0, 0.4);
    const bool colour = GetParam().pixelType == 2;
    const auto scanAt = [&](double dpi) {
        ScanSettings s;
        s.xDpi = s.yDpi = dpi;
        s.pixelType = GetParam().pixelType;
        s.left = 0;
        s.top = 0.1;
        s.widthInches = 6.0;
        s.heightInches = 0.05;
        const cv::Mat document = scanDocument(s, colour ? cv::IMREAD_COLOR : cv::IMREAD_UNCHANGED);
        std::remove(folder_.file("scan.png").c_str());
        EXPECT_EQ(document.type(), colour ? CV_8UC3 : CV_8UC1) << dpi << " dpi";
        return document.empty() ? std::vector<cv::Scalar>() : stepMiddles(document, dpi);
    };
    const std::vector<cv::Scalar> reference = scanAt(300);
    ASSERT_EQ(reference.size(), size_t(kSteps));
    for (int k = 1; k < kSteps; ++k)
        ASSERT_GT(reference[size_t(k)][0], reference[size_t(k - 1)][0] + 10) << "the steps rise at 300 dpi";
    for (const double dpi : {200.0, 600.0, 1200.0, 2400.0}) {
        SCOPED_TRACE(std::to_string(int(dpi)) + " dpi");
        const std::vector<cv::Scalar> levels = scanAt(dpi);
        ASSERT_EQ(levels.size(), size_t(kSteps));
        for (int k = 0; k < kSteps; ++k)
            for (int c = 0; c < (colour ? 3 : 1); ++c)
                EXPECT_NEAR(levels[size_t(k)][c], reference[size_t(k)][c], 3.0)
                    << "step " << k << " (page " << stepValue(k) << "), channel " << c;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ToneAcrossResolutions,
                         ::testing::Values(ModeCase{"colour", 2}, ModeCase{"gray", 1}),
                         [](const auto& info) { return testName(info.param.name); });

// ---- How it looks -----------------------------------------------------------------------

class ModuleFidelity : public ModulePage, public ::testing::WithParamInterface<ModeCase> {};

// The README's window at its 300 dpi, and at 200 dpi, which the chip makes
// of the same sensor pixels, shaded by the same calibration.
TEST_P(ModuleFidelity, TheReadmesScanLooksLikeThePage)
{
    using namespace fidelity;
    const Page page = loadPage(std::string(KT_PAGES_DIR) + "/astronaut.png", 6.0);
    ASSERT_FALSE(page.pixels.empty());
    lay(page.path, page.width, page.height);
    const double dpi = GetParam().dpi;
    ScanSettings s;
    s.xDpi = s.yDpi = dpi;
    s.pixelType = GetParam().pixelType;
    s.left = s.top = 0;
    s.widthInches = s.heightInches = 152.4 / kMillimetresPerInch;
    s.textEnhance = 1;
    const bool colour = s.pixelType == 2;
    const cv::Mat document = scanDocument(s, colour ? cv::IMREAD_COLOR : cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(document.empty());
    ASSERT_EQ(document.type(), colour ? CV_8UC3 : CV_8UC1);
    const int side = int(std::lround(s.widthInches * dpi));
    ASSERT_EQ(document.size(), cv::Size(side, side));

    // JPEG blocks at the page's edges blend in what lies beyond: the
    // comparison keeps two blocks away.
    constexpr int kMargin = 16;
    cv::Mat mask;
    cv::Mat want = expectedPage(page, document.cols, document.rows, 0, 0, dpi, kMargin, &mask);
    if (!colour)
        cv::cvtColor(want, want, cv::COLOR_BGR2GRAY);
    const Fidelity f = compare(document, want, mask);
    std::printf("the README's scan in %s: %s\n", GetParam().name, describe(f).c_str());
    expectFaithful(f, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Modes, ModuleFidelity,
                         ::testing::Values(ModeCase{"colour", 2}, ModeCase{"gray", 1},
                                           ModeCase{"colour at 200 dpi", 2, 200},
                                           ModeCase{"gray at 200 dpi", 1, 200}),
                         [](const auto& info) { return testName(info.param.name); });

} // namespace
