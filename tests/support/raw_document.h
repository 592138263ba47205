// The raw document read by its documented layout, independently of the
// code that writes it: a header of 112 bytes of little-endian 32-bit numbers
// (header size 112, version 1, width, height, bytes per row, samples per
// pixel, bits per component, ..., resolution at offset 44), then the rows.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The rows as an OpenCV image (BGR for colour); empty for anything but a
// whole document of 8-bit gray or RGB samples. resolution, when given,
// receives the header's.
inline cv::Mat readRawDocument(const std::string& path, uint32_t* resolution = nullptr)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 112)
        return {};
    auto at = [&](size_t o) {
        return uint32_t(bytes[o]) | uint32_t(bytes[o + 1]) << 8 | uint32_t(bytes[o + 2]) << 16 |
               uint32_t(bytes[o + 3]) << 24;
    };
    const uint32_t headerSize = at(0), width = at(8), height = at(12), rowBytes = at(16), samples = at(20),
                   bitsPerComponent = at(24);
    if (resolution != nullptr)
        *resolution = at(44);
    if (headerSize != 112 || at(4) != 1 || bitsPerComponent != 8 || (samples != 3 && samples != 1) ||
        bytes.size() != 112 + uint64_t(rowBytes) * height || rowBytes < width * samples)
        return {};
    cv::Mat image(int(height), int(width), samples == 3 ? CV_8UC3 : CV_8UC1);
    for (uint32_t y = 0; y < height; ++y)
        std::memcpy(image.ptr(int(y)), bytes.data() + 112 + uint64_t(y) * rowBytes, uint64_t(width) * samples);
    if (samples == 3)
        cv::cvtColor(image, image, cv::COLOR_RGB2BGR);
    return image;
}
