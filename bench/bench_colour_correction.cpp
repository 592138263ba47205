// colour-correction: the reader's colour correction (correctColourLine)
// against the chain of library matrix operations that defines it, per pixel,
// at line widths 4960, 9920, 14376 and 28752, on lines of a real page and on
// random pixels. Both must give the same bytes; the speed-up is the ratio.
#include <cstdio>
#include <random>
#include <vector>

#include "bench_support.h"
#include "colour_correction.h"
#include "colour_correction_reference.h"

namespace {

constexpr int kLines = 48;

struct Result {
    double speedup = 0;
    bool identical = false;
};

Result compare(const cv::Mat& lines)  // kLines rows of width pixels, 8UC3
{
    const size_t width = size_t(lines.cols);
    cv::Mat fast = lines.clone(), slow = lines.clone();
    const double tFast = bench::bestOf(3, [&] {
        lines.copyTo(fast);
        for (int y = 0; y < lines.rows; ++y)
            correctColourLine(fast.ptr<uint8_t>(y), width);
    });
    const double tSlow = bench::bestOf(3, [&] {
        lines.copyTo(slow);
        for (int y = 0; y < lines.rows; ++y)
            referenceCorrectColourLine(slow.ptr<uint8_t>(y), width, colourMatrix());
    });
    return {tSlow / tFast, cv::norm(fast, slow, cv::NORM_INF) == 0};
}

} // namespace

int main()
{
    loadColourMatrix();
    const cv::Mat page = cv::imread(bench::pagePath(), cv::IMREAD_COLOR);
    if (page.empty())
        return 2;
    std::mt19937 rng(7);
    double worst = 1e300;
    bool allIdentical = true;
    std::printf("colour-correction: %d lines per case, speed-up of the engine over the "
                "library chain\n", kLines);
    for (int width : {4960, 9920, 14376, 28752}) {
        // Lines from the middle of the page at this width.
        cv::Mat scaled;
        const int h = int(double(page.rows) * width / page.cols);
        cv::resize(page, scaled, cv::Size(width, h), 0, 0, cv::INTER_LINEAR);
        const cv::Mat real = scaled.rowRange(h / 2 - kLines / 2, h / 2 + kLines / 2).clone();
        cv::Mat random(kLines, width, CV_8UC3);
        for (int y = 0; y < kLines; ++y)
            for (size_t i = 0; i < size_t(width) * 3; ++i)
                random.ptr<uint8_t>(y)[i] = uint8_t(rng());
        for (const auto& [name, input] : {std::pair<const char*, const cv::Mat&>{"page", real},
                                          {"random", random}}) {
            const Result r = compare(input);
            std::printf("width %5d  %-6s  %6.1fx  %s\n", width, name, r.speedup,
                        r.identical ? "identical" : "DIFFERENT");
            worst = std::min(worst, r.speedup);
            allIdentical = allIdentical && r.identical;
        }
    }
    std::printf("byte-identical in every case: %s\n", allIdentical ? "yes" : "NO");
    if (!allIdentical)
        return 1;
    bench::printRatio("colour-correction", worst, ">=", 7);
    return 0;
}
