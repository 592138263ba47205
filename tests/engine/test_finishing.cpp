// Finishing steps: each step's pixels against the library sequence it
// stands for, on/off, unreadable input, the resize cases, and failures that
// must not lose the page.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "finishing.h"
#include "scoped_environment.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The steps as plain sequences of library calls.

cv::Mat referenceDescreen(const cv::Mat& image, uint32_t rx, uint32_t ry, uint32_t sx,
                          uint32_t sy)
{
    std::vector<cv::Mat> channels, blurredChannels(3);
    cv::split(image, channels);
    for (int c = 0; c < 3; ++c)
        cv::GaussianBlur(channels[c], blurredChannels[c], cv::Size(7, 7), 0, 0,
                         cv::BORDER_DEFAULT);
    cv::Mat blurred;
    cv::merge(blurredChannels, blurred);
    if (rx == sx || ry == sy)
        return blurred;
    const uint32_t fx = sx / rx, fy = sy / ry;
    cv::Mat resized;
    cv::resize(blurred, resized, cv::Size(blurred.cols / fx, blurred.rows / fy), 0, 0,
               cv::INTER_LINEAR);
    return resized;
}

cv::Mat referenceUnsharp(const cv::Mat& image, int level)
{
    const double sigma = level == 3 ? 0.9 : level == 2 ? 0.6 : 0.3;
    cv::Mat blurred;
    cv::GaussianBlur(image, blurred, cv::Size(0, 0), sigma, sigma, cv::BORDER_DEFAULT);
    cv::Mat sharpened = image * 2.5 - blurred * 1.5;
    cv::Mat lowContrast = cv::abs(image - blurred) < 2;
    image.copyTo(sharpened, lowContrast);
    return sharpened;
}

cv::Mat referenceTextEnhance(const cv::Mat& image)
{
    cv::Mat enhanced;
    image.convertTo(enhanced, -1, 1.1, 0);
    return enhanced;
}

// ---------------------------------------------------------------------------

std::vector<char> readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

void expectSamePixels(const cv::Mat& a, const cv::Mat& b, const std::string& what)
{
    ASSERT_FALSE(a.empty()) << what;
    ASSERT_EQ(a.size(), b.size()) << what;
    ASSERT_EQ(a.type(), b.type()) << what;
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0) << what;
}

cv::Mat loadPage(const char* name, int width, int height)
{
    cv::Mat page = cv::imread(std::string(KT_PAGES_DIR) + "/" + name, cv::IMREAD_COLOR);
    if (!page.empty() && width > 0)
        cv::resize(page, page, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    return page;
}

class FinishingStep : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(folder.path().empty());
        photo = loadPage("astronaut.png", 301, 257);
        ASSERT_FALSE(photo.empty());
    }

    // Writes image as the step's input (a JPEG like the scanned page) and
    // answers its path.
    std::string input(const cv::Mat& image, const std::string& name = "SDKImage.jpg")
    {
        const std::string path = folder.file(name);
        EXPECT_TRUE(cv::imwrite(path, image, {cv::IMWRITE_JPEG_QUALITY, 95}));
        return path;
    }

    // A file that is no image.
    std::string garbage(const std::string& name)
    {
        const std::string path = folder.file(name);
        std::ofstream(path) << "not an image";
        return path;
    }

    TempFolder folder;
    cv::Mat photo;
};

// The three steps, called alike: on (or off) from one path to another.
enum class Step { Descreen, Unsharp, TextEnhance };
const Step kSteps[] = {Step::Descreen, Step::Unsharp, Step::TextEnhance};

bool run(Step step, const std::string& from, const std::string& to, bool on)
{
    switch (step) {
    case Step::Descreen:
        return applyDescreenStep(200, 200, 600, 600, from.c_str(), to.c_str(), on ? 1 : 0);
    case Step::Unsharp:
        return applyUnsharpStep(from.c_str(), to.c_str(),
                                on ? UnsharpLevel::Middle : UnsharpLevel::None);
    case Step::TextEnhance:
        return applyTextEnhanceStep(from.c_str(), to.c_str(), on ? 1 : 0);
    }
    return false;
}

const char* name(Step step)
{
    return step == Step::Descreen ? "descreen" : step == Step::Unsharp ? "unsharp" : "text";
}

// ---------------------------------------------------------------------------

TEST_F(FinishingStep, DescreenMatchesTheChannelSequenceWithAndWithoutResize)
{
    const struct {
        int32_t rx, ry, sx, sy;
        int width, height; // of the result, the page being 301 x 257
    } cases[] = {
        {600, 600, 600, 600, 301, 257}, // scanned as requested
        {200, 200, 600, 600, 100, 85},  // factor 3
        {250, 250, 600, 600, 150, 128}, // 600 / 250 is 2 in integers
        {600, 300, 600, 600, 301, 257}, // x resolutions match: no resize
        {300, 600, 600, 600, 301, 257}, // y resolutions match: no resize
        {300, 200, 600, 600, 150, 85},  // different factors per axis
    };
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.rx) + "x" + std::to_string(c.ry) + " from " +
                                 std::to_string(c.sx) + "x" + std::to_string(c.sy);
        const std::string from = input(photo);
        const cv::Mat page = cv::imread(from, cv::IMREAD_COLOR);
        const std::string to = folder.file("Descreen.png"); // lossless, to compare pixels
        ASSERT_TRUE(applyDescreenStep(c.rx, c.ry, c.sx, c.sy, from.c_str(), to.c_str(), 1))
            << what;
        EXPECT_FALSE(fs::exists(from)) << what;
        const cv::Mat out = cv::imread(to, cv::IMREAD_COLOR);
        EXPECT_EQ(out.size(), cv::Size(c.width, c.height)) << what;
        expectSamePixels(out, referenceDescreen(page, c.rx, c.ry, c.sx, c.sy), what);
    }
}

TEST_F(FinishingStep, UnsharpMatchesTheMaskedSequenceAtEveryLevel)
{
    // A photograph, and printed text with hard edges that overshoot to the
    // limits.
    const cv::Mat text = loadPage("text.png", 0, 0);
    ASSERT_FALSE(text.empty());
    for (const cv::Mat& page : {photo, text}) {
        for (int level : {1, 2, 3, 5, -1}) {
            const std::string what = "level " + std::to_string(level);
            const std::string from = input(page);
            const cv::Mat decoded = cv::imread(from, cv::IMREAD_COLOR);
            const std::string to = folder.file("UnsharpMask.png");
            ASSERT_TRUE(applyUnsharpStep(from.c_str(), to.c_str(),
                                         static_cast<UnsharpLevel>(level)))
                << what;
            EXPECT_FALSE(fs::exists(from));
            // Levels other than 2 and 3 act as level 1.
            const int acting = (level == 2 || level == 3) ? level : 1;
            expectSamePixels(cv::imread(to, cv::IMREAD_COLOR), referenceUnsharp(decoded, acting),
                             what);
        }
    }

    // A uniform page comes out unchanged.
    const cv::Mat flat(40, 50, CV_8UC3, cv::Scalar(10, 128, 250));
    const std::string from = folder.file("flat.png");
    ASSERT_TRUE(cv::imwrite(from, flat));
    const std::string to = folder.file("flat-out.png");
    ASSERT_TRUE(applyUnsharpStep(from.c_str(), to.c_str(), UnsharpLevel::High));
    expectSamePixels(cv::imread(to, cv::IMREAD_COLOR), flat, "flat");
}

// Pages large enough that the blurring steps work them strip by strip: the
// seams between strips, a last strip of one row, and the page's top and
// bottom edges must all give the whole-page pixels, on any number of the
// library's threads. (A 1000-pixel row is 3000 bytes: strips of 349 rows.)
TEST_F(FinishingStep, BlurringStepsMatchTheWholePageSequenceOnLargePages)
{
    const struct {
        int width, height, threads;
    } cases[] = {
        {1000, 349 * 3 + 1, 0}, // four strips, the last a single row
        {1000, 349 * 2 - 5, 2}, // a ragged last strip, on two threads
        {640, 9, 0},            // fewer rows than one strip
        {640, 1, 0},            // a single row
        {1, 300, 0},            // a single column
    };
    const int threads = cv::getNumThreads();
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) +
                                 " on " + std::to_string(c.threads) + " threads";
        const cv::Mat page = loadPage("astronaut.png", c.width, c.height);
        ASSERT_FALSE(page.empty());
        if (c.threads > 0)
            cv::setNumThreads(c.threads);
        // Lossless files, so the decoded page is the page itself.
        const std::string from = folder.file("large.bmp"), to = folder.file("large-out.bmp");
        const auto check = [&](bool ok, const cv::Mat& expected, const std::string& step) {
            EXPECT_TRUE(ok) << what << " " << step;
            expectSamePixels(cv::imread(to, cv::IMREAD_COLOR), expected, what + " " + step);
        };
        ASSERT_TRUE(cv::imwrite(from, page));
        check(applyDescreenStep(600, 600, 600, 600, from.c_str(), to.c_str(), 1),
              referenceDescreen(page, 600, 600, 600, 600), "descreen");
        if (c.width >= 2 && c.height >= 2) { // halved, something is left
            ASSERT_TRUE(cv::imwrite(from, page));
            check(applyDescreenStep(300, 300, 600, 600, from.c_str(), to.c_str(), 1),
                  referenceDescreen(page, 300, 300, 600, 600), "descreen resized");
        }
        for (int level : {1, 2, 3}) {
            ASSERT_TRUE(cv::imwrite(from, page));
            check(applyUnsharpStep(from.c_str(), to.c_str(), static_cast<UnsharpLevel>(level)),
                  referenceUnsharp(page, level), "unsharp level " + std::to_string(level));
        }
        cv::setNumThreads(threads);
    }
}

TEST_F(FinishingStep, TextEnhanceMatchesTheScaledConversion)
{
    // Every sample value, through a lossless input.
    cv::Mat ramp(1, 256, CV_8UC3);
    for (int v = 0; v < 256; ++v)
        ramp.at<cv::Vec3b>(0, v) = cv::Vec3b(v, 255 - v, v);
    std::string from = folder.file("ramp.png");
    ASSERT_TRUE(cv::imwrite(from, ramp));
    std::string to = folder.file("ramp-out.png");
    ASSERT_TRUE(applyTextEnhanceStep(from.c_str(), to.c_str(), 1));
    const cv::Mat out = cv::imread(to, cv::IMREAD_COLOR);
    expectSamePixels(out, referenceTextEnhance(ramp), "ramp");
    EXPECT_EQ(out.at<cv::Vec3b>(0, 0)[0], 0);
    EXPECT_EQ(out.at<cv::Vec3b>(0, 231)[0], 254);
    EXPECT_EQ(out.at<cv::Vec3b>(0, 232)[0], 255);
    EXPECT_EQ(out.at<cv::Vec3b>(0, 255)[0], 255);

    from = input(photo);
    const cv::Mat decoded = cv::imread(from, cv::IMREAD_COLOR);
    to = folder.file("ScanImage.png");
    ASSERT_TRUE(applyTextEnhanceStep(from.c_str(), to.c_str(), 1));
    expectSamePixels(cv::imread(to, cv::IMREAD_COLOR), referenceTextEnhance(decoded), "photo");
}

// A JPEG file of image whose EXIF block says the camera was turned: the
// stored pixels are to be shown turned a quarter clockwise (orientation 6).
std::vector<uint8_t> turnedJpeg(const cv::Mat& image)
{
    std::vector<uint8_t> jpeg;
    cv::imencode(".jpg", image, jpeg, {cv::IMWRITE_JPEG_QUALITY, 95});
    const uint8_t exif[] = {
        0xFF, 0xE1, 0x00, 0x22,                    // APP1, 34 bytes
        'E', 'x', 'i', 'f', 0, 0,                  //
        'M', 'M', 0x00, 0x2A, 0, 0, 0, 8,          // big-endian TIFF, first IFD at 8
        0x00, 0x01,                                // one entry:
        0x01, 0x12, 0x00, 0x03, 0, 0, 0, 1, 0, 6, 0, 0, // orientation, SHORT, 6
        0, 0, 0, 0,                                // no next IFD
    };
    jpeg.insert(jpeg.begin() + 2, std::begin(exif), std::end(exif)); // after SOI
    return jpeg;
}

// Whatever the input file holds, a step sees the page as the library's own
// reader shows it in colour: turned by its EXIF orientation, grey made
// colour, alpha dropped, 16-bit samples made 8-bit; and large pages (which
// the steps decode into memory of their own) as small ones.
TEST_F(FinishingStep, StepsSeeEveryKindOfInputAsTheLibrarysReaderShowsIt)
{
    const cv::Mat large = loadPage("astronaut.png", 800, 600); // 1.4 MB decoded
    cv::Mat grey, alpha, deep;
    cv::cvtColor(large, grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(photo, alpha, cv::COLOR_BGR2BGRA);
    large.convertTo(deep, CV_16UC3, 257.0, 77.0);

    const auto encoded = [](const char* ext, const cv::Mat& image) {
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(cv::imencode(ext, image, bytes));
        return bytes;
    };
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        cv::Size shown; // as the library's reader shows it
    } cases[] = {
        {"turned.jpg", turnedJpeg(large), {600, 800}},
        {"turned-small.jpg", turnedJpeg(photo), {257, 301}},
        {"grey.jpg", encoded(".jpg", grey), {800, 600}},
        {"alpha.png", encoded(".png", alpha), {301, 257}},
        {"deep.png", encoded(".png", deep), {800, 600}},
        {"large.bmp", encoded(".bmp", large), {800, 600}},
    };
    for (const auto& c : cases) {
        const std::string from = folder.file(c.name), to = folder.file("out.png");
        std::ofstream(from, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
        const cv::Mat shown = cv::imread(from, cv::IMREAD_COLOR);
        ASSERT_EQ(shown.size(), c.shown) << c.name; // the fixture is what it claims
        ASSERT_TRUE(applyTextEnhanceStep(from.c_str(), to.c_str(), 1)) << c.name;
        expectSamePixels(cv::imread(to, cv::IMREAD_COLOR), referenceTextEnhance(shown), c.name);
    }
}

// The working files of a scan, every step on, JPEG quality 95 between them:
// the same pixels as the reference chain.
TEST_F(FinishingStep, TheChainOfWorkingFilesMatchesTheReferenceChain)
{
    const std::string sdk = input(photo);
    cv::Mat expected = cv::imread(sdk, cv::IMREAD_COLOR);
    const std::string descreen = folder.file("Descreen.jpg");
    const std::string unsharp = folder.file("UnsharpMask.jpg");
    const std::string scan = folder.file("ScanImage.jpg");
    ASSERT_TRUE(applyDescreenStep(200, 200, 600, 600, sdk.c_str(), descreen.c_str(), 1));
    ASSERT_TRUE(applyUnsharpStep(descreen.c_str(), unsharp.c_str(), UnsharpLevel::Low));
    ASSERT_TRUE(applyTextEnhanceStep(unsharp.c_str(), scan.c_str(), 1));
    for (const std::string& gone : {sdk, descreen, unsharp})
        EXPECT_FALSE(fs::exists(gone)) << gone;

    const std::string ref = folder.file("reference.jpg");
    const auto throughJpeg = [&](const cv::Mat& image) {
        EXPECT_TRUE(cv::imwrite(ref, image, {cv::IMWRITE_JPEG_QUALITY, 95}));
        return cv::imread(ref, cv::IMREAD_COLOR);
    };
    expected = throughJpeg(referenceDescreen(expected, 200, 200, 600, 600));
    expected = throughJpeg(referenceUnsharp(expected, 1));
    expected = throughJpeg(referenceTextEnhance(expected));
    expectSamePixels(cv::imread(scan, cv::IMREAD_COLOR), expected, "chain");
}

TEST_F(FinishingStep, AStepThatIsOffRenamesItsInput)
{
    const std::string from = input(photo);
    const std::vector<char> bytes = readBytes(from);
    const struct {
        const char* what;
        bool (*call)(const char*, const char*);
    } off[] = {
        {"descreen 0",
         [](const char* f, const char* t) { return applyDescreenStep(200, 200, 600, 600, f, t, 0); }},
        {"descreen 2",
         [](const char* f, const char* t) { return applyDescreenStep(200, 200, 600, 600, f, t, 2); }},
        {"unsharp 0",
         [](const char* f, const char* t) { return applyUnsharpStep(f, t, UnsharpLevel::None); }},
        {"text 0", [](const char* f, const char* t) { return applyTextEnhanceStep(f, t, 0); }},
        {"text 2", [](const char* f, const char* t) { return applyTextEnhanceStep(f, t, 2); }},
    };
    std::string current = from;
    for (const auto& step : off) {
        const std::string next = folder.file(std::string(step.what) + ".jpg");
        EXPECT_TRUE(step.call(current.c_str(), next.c_str())) << step.what;
        EXPECT_FALSE(fs::exists(current)) << step.what;
        EXPECT_EQ(readBytes(next), bytes) << step.what;
        current = next;
    }
}

TEST_F(FinishingStep, UnreadableInputIsPassedOnWithFalse)
{
    for (Step step : kSteps) {
        // Missing: false, and no output appears.
        const std::string missing = folder.file("missing.jpg");
        const std::string to = folder.file("out.jpg");
        EXPECT_FALSE(run(step, missing, to, true)) << name(step);
        EXPECT_FALSE(fs::exists(to)) << name(step);

        // Not an image: false, renamed as it is.
        const std::string from = garbage("garbage.jpg");
        EXPECT_FALSE(run(step, from, to, true)) << name(step);
        EXPECT_FALSE(fs::exists(from)) << name(step);
        EXPECT_EQ(readBytes(to), (std::vector<char>{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm',
                                                    'a', 'g', 'e'}))
            << name(step);
        fs::remove(to);

        // A step that is off does not look at the input at all.
        const std::string off = garbage("garbage-off.jpg");
        EXPECT_TRUE(run(step, off, to, false)) << name(step);
        EXPECT_TRUE(fs::exists(to)) << name(step);
        fs::remove(to);
    }
}

TEST_F(FinishingStep, ResizeFactorsOfZeroAreRefusedAndTinyPagesKeepAPixel)
{
    const struct {
        int32_t rx, ry, sx, sy;
    } refused[] = {
        {0, 0, 600, 600},       // no requested resolution
        {1200, 1200, 600, 600}, // above the scanned one
        {300, 1200, 600, 600},  // above in one axis
        {-200, -200, 600, 600}, // nonsense
        {200, 200, 0, 0},       // no scanned resolution
    };
    for (const auto& c : refused) {
        const std::string what = std::to_string(c.rx) + "x" + std::to_string(c.ry) + " from " +
                                 std::to_string(c.sx) + "x" + std::to_string(c.sy);
        const std::string from = input(photo);
        const std::vector<char> bytes = readBytes(from);
        const std::string to = folder.file("Descreen.jpg");
        EXPECT_FALSE(applyDescreenStep(c.rx, c.ry, c.sx, c.sy, from.c_str(), to.c_str(), 1))
            << what;
        EXPECT_FALSE(fs::exists(from)) << what;
        EXPECT_EQ(readBytes(to), bytes) << what; // the page goes on unchanged
    }

    // Equal resolutions need no factor, even when the other pair is 0.
    std::string from = input(photo);
    std::string to = folder.file("Descreen.png");
    EXPECT_TRUE(applyDescreenStep(600, 0, 600, 600, from.c_str(), to.c_str(), 1));
    EXPECT_EQ(cv::imread(to).size(), photo.size());

    // 2 x 2 pixels reduced by 3: one pixel remains.
    from = folder.file("tiny.png");
    ASSERT_TRUE(cv::imwrite(from, cv::Mat(2, 2, CV_8UC3, cv::Scalar(40, 80, 120))));
    EXPECT_TRUE(applyDescreenStep(200, 200, 600, 600, from.c_str(), to.c_str(), 1));
    const cv::Mat tiny = cv::imread(to, cv::IMREAD_COLOR);
    EXPECT_EQ(tiny.size(), cv::Size(1, 1));
}

TEST_F(FinishingStep, AFailedWriteKeepsThePage)
{
    for (Step step : kSteps) {
        // The output cannot be created: the input stays where it is.
        std::string from = input(photo);
        const std::vector<char> bytes = readBytes(from);
        const std::string nowhere = folder.file("no-folder/out.jpg");
        EXPECT_FALSE(run(step, from, nowhere, true)) << name(step);
        EXPECT_EQ(readBytes(from), bytes) << name(step);

        // No encoder for the output (the library throws): the input is
        // renamed onto the output.
        const std::string unknown = folder.file("out.unknown");
        EXPECT_FALSE(run(step, from, unknown, true)) << name(step);
        EXPECT_FALSE(fs::exists(from)) << name(step);
        EXPECT_EQ(readBytes(unknown), bytes) << name(step);
        fs::remove(unknown);

        // The output names the input itself: refused, the page untouched.
        from = input(photo);
        EXPECT_FALSE(run(step, from, from, true)) << name(step);
        EXPECT_EQ(readBytes(from), bytes) << name(step);
    }
}

// Whatever the umask, each step's output is the user's alone (mode 0600),
// and a name planted in its place (a link to another file, a stale page)
// is replaced, never written through; the pixels are those the library's
// own writer gives.
TEST_F(FinishingStep, OutputsAreMadeAnewForTheUserAloneNeverThroughALink)
{
    const std::string victim = folder.file("victim");
    std::ofstream(victim) << "someone else's file";
    std::optional<ScopedUmask> open(std::in_place, 0);
    for (Step step : kSteps) {
        for (const bool link : {true, false}) {
            SCOPED_TRACE(std::string(name(step)) + (link ? " over a link" : " over a stale page"));
            const std::string from = input(photo);
            const std::string to = folder.file("out.jpg");
            fs::remove(to);
            if (link)
                fs::create_symlink(victim, to);
            else
                std::ofstream(to) << "stale";
            cv::Mat expected;
            switch (step) {
            case Step::Descreen: expected = referenceDescreen(cv::imread(from), 200, 200, 600, 600); break;
            case Step::Unsharp: expected = referenceUnsharp(cv::imread(from), 2); break;
            case Step::TextEnhance: expected = referenceTextEnhance(cv::imread(from)); break;
            }
            ASSERT_TRUE(run(step, from, to, true));
            struct stat st {};
            ASSERT_EQ(lstat(to.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            const std::string reference = folder.file("reference.jpg");
            ASSERT_TRUE(cv::imwrite(reference, expected, {cv::IMWRITE_JPEG_QUALITY, 95}));
            expectSamePixels(cv::imread(to, cv::IMREAD_COLOR), cv::imread(reference, cv::IMREAD_COLOR), "output");
        }
    }
    open.reset();
    const std::vector<char> untouched = readBytes(victim);
    EXPECT_EQ(std::string(untouched.begin(), untouched.end()), "someone else's file");
}

} // namespace
