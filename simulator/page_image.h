// A page lying on the simulated scanner's glass.
#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

namespace ktsim {

class PageImage {
public:
    // Loads any image OpenCV reads, 8 or 16 bits per sample, gray or colour;
    // false when it cannot.
    bool load(const std::string& path, double widthInches, double heightInches);
    bool loaded() const { return !image_.empty(); }
    bool contains(double x, double y) const {
        return loaded() && x >= 0 && y >= 0 && x < width_ && y < height_;
    }
    // Colour c (0 red, 1 green, 2 blue) at (x, y) inches from the page's
    // top-left, as an 8-bit page value: the page pixel under the point.
    uint8_t nearest(double x, double y, int c) const;
    // The page's encoded colour (red, green, blue, 0..255, continuous) at
    // (x, y): the bilinear blend of the four page pixels around the point,
    // blended in the image's own (sRGB-encoded) values, as a resize of the
    // image would blend them.
    void bilinear(double x, double y, float rgb[3]) const;
    // Calls f with every page pixel's colour (red, green, blue, 0..255).
    template <typename F>
    void forEachColour(F&& f) const {
        for (int r = 0; r < image_.rows; ++r) {
            const float* row = image_.ptr<float>(r);
            for (int c = 0; c < image_.cols; ++c) {
                const float rgb[3] = {row[3 * c + 2], row[3 * c + 1], row[3 * c]};
                f(rgb);
            }
        }
    }

private:
    cv::Mat image_;  // 32-bit float BGR, encoded values 0..255
    double width_ = 0, height_ = 0;
};

} // namespace ktsim
