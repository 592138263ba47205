// The main job end to end: a real photograph on the simulated glass, scanned
// through the engine and the three finishing steps. The result must decode,
// have the scan's size, and look like the page, in its structure and in its
// tones. (The finishing steps write through OpenCV, which records no
// density; the engine's own JPEG density is checked with the JPEG writer's
// tests.)

#include "colour_response.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

TEST(MainJob, ScansThePageIntoAFinishedJpegThatLooksLikeIt)
{
    TempFolder out;
    const std::string page = std::string(KT_PAGES_DIR) + "/astronaut.png";
    const std::string command = std::string(KT_MAIN_JOB) + " --page " + page +
                                " --width 4 --dpi 300 --out " + out.path() + " > " +
                                out.path() + "/log.txt 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);

    const std::string result = out.path() + "/KT6581/ScanImage.jpg";
    const cv::Mat scan = cv::imread(result, cv::IMREAD_COLOR);
    ASSERT_FALSE(scan.empty());
    EXPECT_EQ(scan.cols, 1200);  // 4 in at 300 dpi
    EXPECT_EQ(scan.rows, 1200);
    // The working files before the last one are gone.
    for (const char* name : {"SDKImage.jpg", "Descreen.jpg", "UnsharpMask.jpg"})
        EXPECT_FALSE(std::filesystem::exists(out.path() + "/KT6581/" + name)) << name;

    // Resemblance of structure: the two images in gray, by their normalised
    // correlation (the tones are checked below), with the page where it
    // belongs: the middle of the page, searched for within a few pixels,
    // matches best in its own place.
    cv::Mat reference = cv::imread(page, cv::IMREAD_COLOR);
    ASSERT_FALSE(reference.empty());
    cv::resize(reference, reference, scan.size(), 0, 0, cv::INTER_AREA);
    cv::Mat a, b;
    cv::cvtColor(scan, a, cv::COLOR_BGR2GRAY);
    cv::cvtColor(reference, b, cv::COLOR_BGR2GRAY);
    a.convertTo(a, CV_32F);
    b.convertTo(b, CV_32F);
    constexpr int kSlack = 4;
    const cv::Mat middle = b(cv::Rect(kSlack, kSlack, b.cols - 2 * kSlack, b.rows - 2 * kSlack));
    cv::Mat r;
    cv::matchTemplate(a, middle, r, cv::TM_CCOEFF_NORMED);
    double best = 0;
    cv::Point where;
    cv::minMaxLoc(r, nullptr, &best, nullptr, &where);
    EXPECT_GT(best, 0.9);
    EXPECT_EQ(where, cv::Point(kSlack, kSlack)) << "the page lies where it belongs";

    // Tones: the page's colours come back, neither washed out nor cast. Over
    // the middle of the image each channel's mean lies within 3 levels of
    // the page's, the page mapped into the scanner's reachable colours.
    cv::Mat expected;
    reference.convertTo(expected, CV_32FC3);
    ktsim::ColourResponse gamut;
    for (int y = 0; y < expected.rows; ++y)
        for (int x = 0; x < expected.cols; ++x) {
            float* bgr = expected.ptr<float>(y) + 3 * x;
            const float rgb[3] = {bgr[2], bgr[1], bgr[0]};
            float reach[3];
            gamut.reachable(rgb, reach);
            for (int c = 0; c < 3; ++c)
                bgr[c] = reach[2 - c];
        }
    const cv::Rect inner(kSlack, kSlack, scan.cols - 2 * kSlack, scan.rows - 2 * kSlack);
    const cv::Scalar got = cv::mean(scan(inner)), want = cv::mean(expected(inner));
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(got[c], want[c], 3.0) << "channel " << c << " (blue, green, red)";
}
