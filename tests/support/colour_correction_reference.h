// The colour correction written as a chain of library matrix operations: the
// reference that the engine's fast line correction must match byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

// Corrects pixelCount 3-byte pixels of line in place with matrix (3 x 10,
// CV_64F): split into channels, convert to doubles, form the ten terms as the
// rows of a 10 x pixelCount matrix, multiply, take result rows 0, 1, 2 as
// channels 2, 1, 0, merge and convert to 8 bits with saturation.
inline void referenceCorrectColourLine(uint8_t* line, size_t pixelCount, const cv::Mat& matrix)
{
    const int n = static_cast<int>(pixelCount);
    cv::Mat wrapped(1, n, CV_8UC3, line);
    cv::Mat copy = wrapped.clone();

    std::vector<cv::Mat> channels;
    cv::split(copy, channels);
    cv::Mat s0, s1, s2;
    channels[0].convertTo(s0, CV_64F);
    channels[1].convertTo(s1, CV_64F);
    channels[2].convertTo(s2, CV_64F);

    cv::Mat terms(10, n, CV_64F);
    terms.row(0).setTo(cv::Scalar(1.0));
    s2.copyTo(terms.row(1));
    s1.copyTo(terms.row(2));
    s0.copyTo(terms.row(3));
    cv::Mat(s2.mul(s2)).copyTo(terms.row(4));
    cv::Mat(s1.mul(s1)).copyTo(terms.row(5));
    cv::Mat(s0.mul(s0)).copyTo(terms.row(6));
    cv::Mat(s1.mul(s2)).copyTo(terms.row(7));
    cv::Mat(s0.mul(s1)).copyTo(terms.row(8));
    cv::Mat(s0.mul(s2)).copyTo(terms.row(9));

    cv::Mat result = matrix * terms;

    std::vector<cv::Mat> corrected = {result.row(2), result.row(1), result.row(0)};
    cv::Mat merged;
    cv::merge(corrected, merged);
    cv::Mat bytes;
    merged.convertTo(bytes, CV_8U);
    bytes.copyTo(wrapped);
}
