/*
 * Loads a page image into a 32-bit float BGR matrix scaled to 0..255 and samples it at inch
 * coordinates, by nearest pixel or by bilinear blend. Both samplers index the image and divide by
 * the stored size, so they need a successful load first.
 */
#include "page_image.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace ktsim {

bool PageImage::load(const std::string& path, double widthInches, double heightInches)
{
    // Released first so that any failed load leaves loaded() false.
    image_.release();
    // Written as !(w > 0) so that a NaN size is refused too.
    if (path.empty() || !(widthInches > 0) || !(heightInches > 0))
        return false;
    cv::Mat m = cv::imread(path, cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH);
    if (m.empty() || (m.depth() != CV_8U && m.depth() != CV_16U))
        return false;
    // 16-bit values keep their precision: 65535 is 255.
    m.convertTo(image_, CV_32FC3, m.depth() == CV_16U ? 255.0 / 65535.0 : 1.0);
    width_ = widthInches;
    height_ = heightInches;
    return true;
}

uint8_t PageImage::nearest(double x, double y, int c) const
{
    int col = std::clamp(int(std::floor(x / width_ * image_.cols)), 0, image_.cols - 1);
    int row = std::clamp(int(std::floor(y / height_ * image_.rows)), 0, image_.rows - 1);
    // Storage is BGR, so colour c sits at 2 - c.
    return uint8_t(std::lround(image_.ptr<float>(row)[col * 3 + (2 - c)]));
}

void PageImage::bilinear(double x, double y, float rgb[3]) const
{
    // The -0.5 puts pixel centres at half-pixel positions: u = 2.3 blends column 2 by 0.7 and
    // column 3 by 0.3.
    const double u = x / width_ * image_.cols - 0.5;
    const double v = y / height_ * image_.rows - 0.5;
    const int u0 = int(std::floor(u)), v0 = int(std::floor(v));
    const float fu = float(u - u0), fv = float(v - v0);
    // Clamping repeats the edge pixel beyond the border.
    const int c0 = std::clamp(u0, 0, image_.cols - 1), c1 = std::clamp(u0 + 1, 0, image_.cols - 1);
    const float* top = image_.ptr<float>(std::clamp(v0, 0, image_.rows - 1));
    const float* bottom = image_.ptr<float>(std::clamp(v0 + 1, 0, image_.rows - 1));
    for (int c = 0; c < 3; ++c) {
        const int k = 2 - c;
        const float t = top[c0 * 3 + k] * (1 - fu) + top[c1 * 3 + k] * fu;
        const float b = bottom[c0 * 3 + k] * (1 - fu) + bottom[c1 * 3 + k] * fu;
        rgb[c] = t * (1 - fv) + b * fv;
    }
}

} // namespace ktsim
