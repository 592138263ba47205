#include "finishing.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// A 256 x 256 table of the result of a two-sample operation, indexed
// [first sample][second sample].
using PairTable = std::array<uint8_t, 256 * 256>;
// A 256-entry table of the result of a one-sample operation.
using SampleTable = std::array<uint8_t, 256>;

bool sameFile(const char* a, const char* b)
{
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
}

// The input is passed on unchanged: whatever a failed write left at `to`
// goes, and `from` takes its place.
bool passOnAfterFailure(const char* from, const char* to)
{
    std::remove(to);
    std::rename(from, to);
    return false;
}

// The frame of every step. compute turns the image into the result; it may
// release the image (and its own temporaries) as soon as it no longer needs
// them, and answers false when it cannot produce a result.
template <typename Compute>
bool runStep(bool on, const char* from, const char* to, Compute compute) noexcept
{
    if (from == nullptr || to == nullptr)
        return false;
    if (!on) {
        std::rename(from, to);
        return true;
    }
    // Writing the output would overwrite the only copy of the input.
    if (sameFile(from, to))
        return false;

    try {
        // A missing input is not handed to the library, which would print a
        // warning about it.
        std::error_code error;
        cv::Mat image;
        if (std::filesystem::is_regular_file(from, error))
            image = cv::imread(from, cv::IMREAD_COLOR);
        if (image.empty()) {
            std::rename(from, to);
            return false;
        }
        cv::Mat result;
        if (!compute(image, result))
            return passOnAfterFailure(from, to);
        image.release();
        if (!cv::imwrite(to, result, {cv::IMWRITE_JPEG_QUALITY, 95}))
            return passOnAfterFailure(from, to);
    } catch (...) { // cv::Exception, std::bad_alloc, anything from the codecs
        return passOnAfterFailure(from, to);
    }
    std::remove(from);
    return true;
}

// Applies a pair table to every sample of image and blurred (same size and
// type), writing into blurred: where the two differ by less than 2 the
// image's sample is kept, elsewhere the table's value.
void applyPairTable(const cv::Mat& image, cv::Mat& blurred, const PairTable& table)
{
    const size_t rowSamples = static_cast<size_t>(image.cols) * image.channels();
    cv::parallel_for_(cv::Range(0, image.rows), [&](const cv::Range& range) {
        for (int y = range.start; y < range.end; ++y) {
            const uint8_t* a = image.ptr<uint8_t>(y);
            uint8_t* b = blurred.ptr<uint8_t>(y);
            for (size_t k = 0; k < rowSamples; ++k) {
                const int difference = a[k] > b[k] ? a[k] - b[k] : b[k] - a[k];
                b[k] = difference < 2 ? a[k] : table[a[k] * 256 + b[k]];
            }
        }
    });
}

// The sharpened sample 2.5 x image - 1.5 x blurred, rounded and saturated,
// for every pair of samples: made once by the library's own weighted sum, so
// the table holds exactly what that call gives.
const PairTable& sharpenTable()
{
    static const PairTable table = [] {
        cv::Mat image(256, 256, CV_8UC1), blurred(256, 256, CV_8UC1);
        for (int a = 0; a < 256; ++a)
            for (int b = 0; b < 256; ++b) {
                image.at<uint8_t>(a, b) = static_cast<uint8_t>(a);
                blurred.at<uint8_t>(a, b) = static_cast<uint8_t>(b);
            }
        cv::Mat sharpened;
        cv::addWeighted(image, 2.5, blurred, -1.5, 0.0, sharpened);
        PairTable t;
        std::copy(sharpened.datastart, sharpened.dataend, t.begin());
        return t;
    }();
    return table;
}

// Every sample x 1.1, rounded and saturated, made by the library's own
// conversion.
const SampleTable& textEnhanceTable()
{
    static const SampleTable table = [] {
        cv::Mat samples(1, 256, CV_8UC1);
        for (int v = 0; v < 256; ++v)
            samples.at<uint8_t>(0, v) = static_cast<uint8_t>(v);
        cv::Mat enhanced;
        samples.convertTo(enhanced, -1, 1.1, 0.0);
        SampleTable t;
        std::copy(enhanced.datastart, enhanced.dataend, t.begin());
        return t;
    }();
    return table;
}

double unsharpSigma(UnsharpLevel level)
{
    switch (level) {
    case UnsharpLevel::High:
        return 0.9;
    case UnsharpLevel::Middle:
        return 0.6;
    default:
        return 0.3;
    }
}

} // namespace

bool descreenImage(int32_t requestedXDpi, int32_t requestedYDpi, int32_t scannedXDpi,
                   int32_t scannedYDpi, const char* from, const char* to, int32_t descreenLevel)
{
    const bool on = descreenLevel == 1;
    const bool resize = requestedXDpi != scannedXDpi && requestedYDpi != scannedYDpi;
    // The reduction factors, in integer arithmetic; 0 when a resolution is
    // missing or a requested one lies above the scanned one.
    uint32_t fx = 0, fy = 0;
    if (resize && requestedXDpi > 0 && requestedYDpi > 0 && scannedXDpi > 0 && scannedYDpi > 0) {
        fx = static_cast<uint32_t>(scannedXDpi) / static_cast<uint32_t>(requestedXDpi);
        fy = static_cast<uint32_t>(scannedYDpi) / static_cast<uint32_t>(requestedYDpi);
    }
    if (on && resize && (fx == 0 || fy == 0)) {
        if (from != nullptr && to != nullptr && !sameFile(from, to))
            passOnAfterFailure(from, to);
        return false;
    }

    return runStep(on, from, to, [&](cv::Mat& image, cv::Mat& result) {
        // The channels are blurred together: the same pixels as blurring each
        // channel on its own.
        cv::Mat blurred;
        cv::GaussianBlur(image, blurred, cv::Size(7, 7), 0, 0, cv::BORDER_DEFAULT);
        image.release();
        if (!resize) {
            result = blurred;
            return true;
        }
        // A page smaller than the factors still keeps one pixel.
        const int width = std::max(1, static_cast<int>(static_cast<uint32_t>(blurred.cols) / fx));
        const int height = std::max(1, static_cast<int>(static_cast<uint32_t>(blurred.rows) / fy));
        cv::resize(blurred, result, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
        return true;
    });
}

bool unsharpMaskImage(const char* from, const char* to, UnsharpLevel unsharpLevel)
{
    const double sigma = unsharpSigma(unsharpLevel);
    return runStep(unsharpLevel != UnsharpLevel::None, from, to,
                   [&](cv::Mat& image, cv::Mat& result) {
                       const PairTable& table = sharpenTable();
                       cv::GaussianBlur(image, result, cv::Size(0, 0), sigma, sigma,
                                        cv::BORDER_DEFAULT);
                       applyPairTable(image, result, table);
                       return true;
                   });
}

bool enhanceTextImage(const char* from, const char* to, int32_t textEnhanceLevel)
{
    return runStep(textEnhanceLevel == 1, from, to, [](cv::Mat& image, cv::Mat& result) {
        const SampleTable& table = textEnhanceTable();
        const size_t rowSamples = static_cast<size_t>(image.cols) * image.channels();
        cv::parallel_for_(cv::Range(0, image.rows), [&](const cv::Range& range) {
            for (int y = range.start; y < range.end; ++y) {
                uint8_t* row = image.ptr<uint8_t>(y);
                for (size_t k = 0; k < rowSamples; ++k)
                    row[k] = table[row[k]];
            }
        });
        result = image; // the same pixels, enhanced in place
        return true;
    });
}

bool applyDescreenStep(int32_t requestedXDpi, int32_t requestedYDpi, int32_t scannedXDpi,
                       int32_t scannedYDpi, const char* from, const char* to,
                       int32_t descreenLevel)
{
    return descreenImage(requestedXDpi, requestedYDpi, scannedXDpi, scannedYDpi, from, to,
                         descreenLevel);
}

bool applyUnsharpStep(const char* from, const char* to, UnsharpLevel unsharpLevel)
{
    return unsharpMaskImage(from, to, unsharpLevel);
}

bool applyTextEnhanceStep(const char* from, const char* to, int32_t textEnhanceLevel)
{
    return enhanceTextImage(from, to, textEnhanceLevel);
}
