// Scan to file on the simulated KT6581: the refusals before anything
// happens, the clamped window, the three file kinds, the forced gamma of
// colour matching, the reads of ten blocks, cancels, a read failure and an
// unwritable output; written pages decode to the page on the glass.
#include "scan_road_fixture.h"
#include "scoped_environment.h"

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <sys/stat.h>
#include <fstream>
#include <limits>

namespace {

using road::RoadFixture;

std::vector<uint16_t> gReports;
bool gCancelAtReport = false;
size_t gCancelAfter = 0;  // cancel at the report with this index

bool progress(uint16_t done, uint16_t total)
{
    EXPECT_EQ(total, 100);
    gReports.push_back(done);
    return !(gCancelAtReport && gReports.size() == gCancelAfter + 1);
}

class ScanToFile : public RoadFixture {
protected:
    void SetUp() override
    {
        RoadFixture::SetUp();
        gReports.clear();
        gCancelAtReport = false;
    }

    bool scan(int32_t type, uint32_t dpi, int32_t gamma, uint8_t cm, const std::string& path,
              float left, float top, float right, float bottom, ScanProgressCallback cb = progress)
    {
        setWindow(left, top, dpi);
        ::testing::internal::CaptureStdout();
        const bool ok = scanToFile(type, dpi, dpi, gamma, cm, path.c_str(), left, top, right, bottom, cb);
        printed_ = ::testing::internal::GetCapturedStdout();
        return ok;
    }

    ScanImageInfo info()
    {
        ScanImageInfo i{};
        EXPECT_TRUE(getScanImageInfo(&i.xDpi, &i.yDpi, &i.pixelsPerLine, &i.bytesPerLine,
                                     &i.totalLines, &i.linesPerBlock));
        return i;
    }

    // A decoded file against the model of the scan just made (BGR pixels).
    double fileDifference(const std::string& path, const ScanImageInfo& i)
    {
        cv::Mat m = cv::imread(path, gSession.colourMode == 0 ? cv::IMREAD_COLOR : cv::IMREAD_GRAYSCALE);
        EXPECT_FALSE(m.empty()) << path;
        if (m.empty())
            return 1e9;
        EXPECT_EQ(uint64_t(m.cols), i.pixelsPerLine);
        EXPECT_EQ(uint64_t(m.rows), i.totalLines);
        std::vector<uint8_t> page(i.bytesPerLine * i.totalLines);
        for (int r = 0; r < m.rows; ++r)
            std::memcpy(page.data() + size_t(r) * i.bytesPerLine, m.ptr(r), i.bytesPerLine);
        return meanAbsoluteDifference(page, i, 1);
    }

    // A bottom edge whose height in 32-bit floats at dpi is exactly lines.
    static float bottomFor(float top, uint32_t lines, uint32_t dpi)
    {
        float b = top + float(lines) / float(dpi);
        while (uint64_t((b - top) * float(dpi)) < lines)
            b = std::nextafter(b, 100.0f);
        while (uint64_t((b - top) * float(dpi)) > lines)
            b = std::nextafter(b, 0.0f);
        return b;
    }
};

// Refused before anything happens: the working folder is not created.
TEST_F(ScanToFile, RefusedBeforeAnythingHappens)
{
    attach();
    const std::string out = folder_.file("out.jpg");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* why;
        int32_t type;
        uint32_t x, y;
        const char* path;
        float l, t, r, b;
    } cases[] = {
        {"unequal resolutions", 0, 300, 600, out.c_str(), 0, 0, 1, 1},
        {"above 2400 dpi", 0, 4800, 4800, out.c_str(), 0, 0, 1, 1},
        {"Colour48", 3, 300, 300, out.c_str(), 0, 0, 1, 1},
        {"Gray16", 4, 300, 300, out.c_str(), 0, 0, 1, 1},
        {"no path", 0, 300, 300, nullptr, 0, 0, 1, 1},
        {"empty width", 0, 300, 300, out.c_str(), 1, 0, 1, 1},
        {"negative height", 0, 300, 300, out.c_str(), 0, 2, 1, 1},
        {"negative left", 0, 300, 300, out.c_str(), -0.5f, 0, 1, 1},
        {"NaN right", 0, 300, 300, out.c_str(), 0, 0, nan, 1},
        {"NaN top", 0, 300, 300, out.c_str(), 0, nan, 1, 1},
        {"less than a pixel", 0, 300, 300, out.c_str(), 0, 0, 0.001f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(scanToFile(c.type, c.x, c.y, 16, 1, c.path, c.l, c.t, c.r, c.b, progress));
        EXPECT_FALSE(road::fileExists(workFolder_));
        EXPECT_FALSE(road::fileExists(out));
    }
    EXPECT_TRUE(gReports.empty());
    EXPECT_EQ(dev_->opens(), 0u) << "the scanner was never opened";
}

// The window is clamped to 11.98 x 16.5 inches in 32-bit floats; a cancel at
// the first report finishes the started scan at once, removes the file and
// answers true.
TEST_F(ScanToFile, ClampedWindowAndCancelAtTheFirstReport)
{
    attach();
    const std::string out = folder_.file("clamped.jpg");
    gCancelAtReport = true;
    gCancelAfter = 0;
    EXPECT_TRUE(scan(0, 600, 16, 1, out, 0.0f, 0.0f, 12.0f, 17.0f));
    const ScanImageInfo i = info();
    EXPECT_EQ(i.pixelsPerLine, 7187u);
    EXPECT_EQ(i.totalLines, 9900u);
    EXPECT_EQ(gReports, std::vector<uint16_t>{0});
    EXPECT_EQ(dev_->chip().lastScanGeometry().lines, 9900u) << "the scan was started";
    EXPECT_FALSE(road::fileExists(out));
    road::expectEngineIdle(spoolPath());
    EXPECT_EQ(gStartPending.load(), false);
}

// Whatever the umask, the page being written, the spool and the working
// folder are the user's alone: seen at the report after the first read,
// while both files are open.
std::vector<std::pair<std::string, mode_t>> gModesSeen;
std::vector<std::string> gWatched;

bool recordModes(uint16_t done, uint16_t total)
{
    if (progress(done, total) && gReports.size() == 2)
        for (const std::string& path : gWatched) {
            struct stat st {};
            const bool regular = ::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode);
            gModesSeen.emplace_back(path, regular ? mode_t(st.st_mode & 07777) : 0);
        }
    return true;
}

TEST_F(ScanToFile, WhileTheScanRunsItsFilesAreTheUsersAlone)
{
    attach();
    const std::string out = workFolder_ + "/SDKImage.jpg";
    gWatched = {workFolder_, out, spoolPath()};
    gModesSeen.clear();
    {
        const ScopedUmask open(0);
        ASSERT_TRUE(scan(0, 600, 16, 1, out, 1.0f, 1.0f, 1.5f, bottomFor(1.0f, 500, 600), recordModes)) << printed_;
    }
    ASSERT_GE(gReports.size(), 3u) << "more than one read";
    const std::vector<std::pair<std::string, mode_t>> want = {{workFolder_, 0700}, {out, 0600}, {spoolPath(), 0600}};
    EXPECT_EQ(gModesSeen, want);
}

struct KindCase {
    const char* name;
    int32_t type;
    bool written;
};

class FileKind : public ScanToFile, public ::testing::WithParamInterface<KindCase> {};

// BMP (any case), JPEG and a kind with no writer: the page decodes to the
// model of the scan; png writes nothing and still answers true.
TEST_P(FileKind, WritesThePage)
{
    const KindCase k = GetParam();
    attach();
    const std::string out = folder_.file(k.name);
    { std::ofstream(out) << "an earlier page"; }
    ASSERT_TRUE(scan(k.type, 300, 16, 1, out, 1.0f, 1.5f, 2.0f, 2.0f)) << printed_;
    const ScanImageInfo i = info();
    EXPECT_EQ(i.pixelsPerLine, 300u);
    EXPECT_EQ(i.totalLines, 150u);
    road::expectEngineIdle(spoolPath());
    EXPECT_EQ(gReports.front(), 0);
    EXPECT_EQ(gReports.back(), 100);
    if (!k.written) {
        std::ifstream in(out);
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "an earlier page") << "no file of its own: nothing else touched";
        return;
    }
    const bool jpeg = std::string(k.name).find("jpg") != std::string::npos;
    const double mad = fileDifference(out, i);
    std::printf("%s: mean absolute difference %.3f\n", k.name, mad);
    EXPECT_LT(mad, jpeg ? 2 * kTolerance : kTolerance);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileKind,
                         ::testing::Values(KindCase{"page.BMP", 0, true}, KindCase{"gray.bmp", 1, true},
                                           KindCase{"page.jpg", 0, true}, KindCase{"gray.JPG", 1, true},
                                           KindCase{"page.png", 0, false}),
                         [](const ::testing::TestParamInfo<KindCase>& i) {
                             std::string n = i.param.name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

// 1000 lines at 600 dpi colour, 44 lines per block: reads of 440, 440 and 120
// lines, reported after each; colour matching forces gamma 16.
TEST_F(ScanToFile, TenBlocksPerReadAndTheForcedGamma)
{
    attach();
    const std::string out = folder_.file("tall.jpg");
    const float top = 1.0f;
    ASSERT_TRUE(scan(0, 600, 22, 1, out, 1.5f, top, 2.0f, bottomFor(top, 1000, 600))) << printed_;
    const ScanImageInfo i = info();
    ASSERT_EQ(i.totalLines, 1000u);
    ASSERT_EQ(i.linesPerBlock, 44u);
    EXPECT_EQ(gReports, (std::vector<uint16_t>{0, 44, 88, 100}));
    EXPECT_EQ(gSession.gammaTimes10, 16u);
    uint16_t curve[256];
    ASSERT_TRUE(computeGammaCurve(16, curve));
    const std::vector<uint16_t> table = dev_->memoryWords(0x01000000, 256);
    EXPECT_TRUE(std::equal(table.begin(), table.end(), curve));
    EXPECT_LT(fileDifference(out, i), 2 * kTolerance);
}

// A cancel after the first read: the file is removed, the answer is true.
TEST_F(ScanToFile, CancelAfterABlock)
{
    attach();
    const std::string out = folder_.file("cancelled.bmp");
    gCancelAtReport = true;
    gCancelAfter = 1;
    const float top = 1.0f;
    EXPECT_TRUE(scan(0, 600, 16, 1, out, 1.5f, top, 2.0f, bottomFor(top, 1000, 600)));
    EXPECT_EQ(gReports, (std::vector<uint16_t>{0, 44}));
    EXPECT_FALSE(road::fileExists(out));
    road::expectEngineIdle(spoolPath());
}

// The device leaves half-way: false, no file, the engine ready again.
TEST_F(ScanToFile, ReadFailureHalfWay)
{
    ktsim::Kt6581Options o = road::pageOptions();
    o.goneAfterScanLines = 600;
    attach(o);
    const std::string out = folder_.file("half.jpg");
    const float top = 1.0f;
    const uint64_t t0 = clock_.nowUs();
    EXPECT_FALSE(scan(0, 600, 16, 1, out, 1.5f, top, 2.0f, bottomFor(top, 1000, 600)));
    EXPECT_LT(clock_.nowUs() - t0, 900'000'000u);
    EXPECT_FALSE(road::fileExists(out));
    road::expectEngineIdle(spoolPath());
    EXPECT_FALSE(isSessionBusy());

    dev_->chip().options().goneAfterScanLines = -1;
    dev_->setGone(false);
    EXPECT_TRUE(scan(0, 300, 16, 1, out, 1.0f, 1.5f, 2.0f, 2.0f)) << printed_;
    EXPECT_TRUE(road::fileExists(out));
}

// An output that cannot be written: false before the scan; a folder at the
// path stays a folder.
TEST_F(ScanToFile, UnwritableOutput)
{
    attach();
    EXPECT_FALSE(scan(0, 300, 16, 1, folder_.file("missing/page.jpg"), 1.0f, 1.5f, 2.0f, 2.0f));
    const std::string dir = folder_.file("folder.jpg");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    EXPECT_FALSE(scan(0, 300, 16, 1, dir, 1.0f, 1.5f, 2.0f, 2.0f));
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    road::expectEngineIdle(spoolPath());
    EXPECT_EQ(dev_->chip().lastScanGeometry().lines, 0u) << "no scan was started";
}

// A failed scan never leaves an earlier page to be read back as its own.
TEST_F(ScanToFile, EarlierFileRemovedWhenTheScanFails)
{
    // No scanner on the bus: the home check fails.
    attach();
    dev_->setGone(true);
    const std::string out = folder_.file("SDKImage.jpg");
    { std::ofstream(out) << "yesterday's page"; }
    EXPECT_FALSE(scan(0, 300, 16, 1, out, 1.0f, 1.5f, 2.0f, 2.0f));
    EXPECT_FALSE(road::fileExists(out));
    EXPECT_TRUE(road::fileExists(workFolder_));
}

} // namespace
