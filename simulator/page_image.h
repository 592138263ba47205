// A page lying on the simulated scanner's glass.
#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

namespace ktsim {

class PageImage {
public:
    // Loads any image OpenCV reads; false when it cannot.
    bool load(const std::string& path, double widthInches, double heightInches);
    bool loaded() const { return !image_.empty(); }
    bool contains(double x, double y) const {
        return loaded() && x >= 0 && y >= 0 && x < width_ && y < height_;
    }
    // Colour c (0 red, 1 green, 2 blue) at (x, y) inches from the page's
    // top-left, 0..255: the page pixel under the point (nearest) or the
    // bilinear blend of the four around it.
    uint8_t nearest(double x, double y, int c) const;
    float bilinear(double x, double y, int c) const;

private:
    cv::Mat image_;  // 8-bit BGR
    double width_ = 0, height_ = 0;
};

} // namespace ktsim
