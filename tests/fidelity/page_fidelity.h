// A scan against its page, as pixels: the page image resized to the window
// (each delivered pixel sampled where the window puts it, page_geometry.h)
// and mapped into the scanner's reachable range (the simulator's gamut,
// chip_model.h rules E7 and E8), then compared by PSNR and by the mean bias
// of each channel. No part of the engine's processing is modelled here.
#pragma once

#include "colour_response.h"
#include "page_geometry.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace fidelity {

// A faithful copy gives at least 30 dB and a mean bias within 3 levels per
// channel. Sensor noise and two JPEG passes aside, the simulated scanner
// holds far more (39 dB or better and half a level on the shared pages), so
// the tests ask for 35 dB and 1.5 levels: that also catches a gamma curve
// one entry off, which darkens every tone by one to three levels.
constexpr double kMinPsnr = 35.0;
constexpr double kMaxBias = 1.5;

// Measures of a scan against its page, over the pixels compared.
struct Fidelity {
    double psnr = 0;
    int channels = 3;
    std::array<double, 3> bias{};  // mean scan - page: red, green, blue, or gray
    uint64_t pixels = 0;
};

inline std::string describe(const Fidelity& f)
{
    char text[160];
    if (f.channels == 1)
        std::snprintf(text, sizeof text, "PSNR %.2f dB, bias %+.2f over %llu pixels", f.psnr, f.bias[0],
                      (unsigned long long)f.pixels);
    else
        std::snprintf(text, sizeof text, "PSNR %.2f dB, bias R %+.2f G %+.2f B %+.2f over %llu pixels", f.psnr,
                      f.bias[0], f.bias[1], f.bias[2], (unsigned long long)f.pixels);
    return text;
}

inline void expectFaithful(const Fidelity& f, const std::string& what)
{
    EXPECT_GT(f.pixels, 10000u) << what;
    EXPECT_GE(f.psnr, kMinPsnr) << what << ": " << describe(f);
    for (int c = 0; c < f.channels; ++c)
        EXPECT_LE(std::fabs(f.bias[size_t(c)]), kMaxBias) << what << " channel " << c << ": " << describe(f);
}

// An image on the glass, at a width in inches; its height keeps the aspect.
struct Page {
    std::string path;
    double width = 0, height = 0;
    cv::Mat pixels;  // 32-bit float BGR, encoded values 0..255
};

inline Page loadPage(const std::string& path, double width)
{
    Page p;
    p.path = path;
    const cv::Mat m = cv::imread(path, cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH);
    if (m.empty())
        return p;
    m.convertTo(p.pixels, CV_32FC3, m.depth() == CV_16U ? 255.0 / 65535.0 : 1.0);
    p.width = width;
    p.height = width * m.rows / m.cols;
    return p;
}

// The page under a window of cols x rows pixels at dpi from (left, top)
// inches (a bilinear resize of the page image at the points the window's
// pixels must show), mapped into the scanner's reachable range: 32-bit
// float BGR. *mask marks the pixels that lie on the page at least `margin`
// pixels inside its edges.
inline cv::Mat expectedPage(const Page& page, int cols, int rows, double left, double top, double dpi, int margin,
                            cv::Mat* mask)
{
    cv::Mat mapX(rows, cols, CV_32F), mapY(rows, cols, CV_32F);
    *mask = cv::Mat::zeros(rows, cols, CV_8U);
    const double inside = margin / dpi;
    for (int l = 0; l < rows; ++l)
        for (int p = 0; p < cols; ++p) {
            const double x = pagegeometry::pixelCentre(left, uint64_t(p), dpi);
            const double y = pagegeometry::rowCentre(top, uint64_t(l), dpi);
            mapX.at<float>(l, p) = float(x / page.width * page.pixels.cols - 0.5);
            mapY.at<float>(l, p) = float(y / page.height * page.pixels.rows - 0.5);
            if (x >= inside && y >= inside && x < page.width - inside && y < page.height - inside)
                mask->at<uint8_t>(l, p) = 1;
        }
    cv::Mat resized;
    cv::remap(page.pixels, resized, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    ktsim::ColourResponse gamut;
    for (int l = 0; l < rows; ++l) {
        float* row = resized.ptr<float>(l);
        for (int p = 0; p < cols; ++p) {
            float* bgr = row + 3 * p;
            const float rgb[3] = {bgr[2], bgr[1], bgr[0]};
            float reach[3];
            gamut.reachable(rgb, reach);
            bgr[0] = reach[2];
            bgr[1] = reach[1];
            bgr[2] = reach[0];
        }
    }
    return resized;
}

// A scan (8-bit BGR, or 8-bit gray) against the expected page (32-bit
// float BGR, or gray), over the pixels of the mask.
inline Fidelity compare(const cv::Mat& scan, const cv::Mat& expected, const cv::Mat& mask)
{
    Fidelity f;
    f.channels = scan.channels();
    const int n = f.channels;
    double squares = 0;
    std::array<double, 3> sum{};
    for (int l = 0; l < scan.rows; ++l)
        for (int p = 0; p < scan.cols; ++p) {
            if (!mask.at<uint8_t>(l, p))
                continue;
            const uint8_t* s = scan.ptr<uint8_t>(l) + n * p;
            const float* e = expected.ptr<float>(l) + n * p;
            for (int c = 0; c < n; ++c) {
                const double d = double(s[c]) - double(e[c]);
                squares += d * d;
                sum[size_t(n - 1 - c)] += d;  // BGR to red, green, blue
            }
            ++f.pixels;
        }
    if (f.pixels == 0)
        return f;
    const double mse = squares / double(n * f.pixels);
    f.psnr = 10.0 * std::log10(255.0 * 255.0 / std::max(mse, 1e-9));
    for (int c = 0; c < n; ++c)
        f.bias[size_t(c)] = sum[size_t(c)] / double(f.pixels);
    return f;
}

} // namespace fidelity
