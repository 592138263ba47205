#include "page_image.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace ktsim {

bool PageImage::load(const std::string& path, double widthInches, double heightInches)
{
    image_.release();
    if (path.empty() || !(widthInches > 0) || !(heightInches > 0))
        return false;
    cv::Mat m = cv::imread(path, cv::IMREAD_COLOR);
    if (m.empty() || m.depth() != CV_8U)
        return false;
    image_ = m;
    width_ = widthInches;
    height_ = heightInches;
    return true;
}

uint8_t PageImage::nearest(double x, double y, int c) const
{
    int col = std::clamp(int(std::floor(x / width_ * image_.cols)), 0, image_.cols - 1);
    int row = std::clamp(int(std::floor(y / height_ * image_.rows)), 0, image_.rows - 1);
    return image_.ptr<uint8_t>(row)[col * 3 + (2 - c)];
}

float PageImage::bilinear(double x, double y, int c) const
{
    double u = x / width_ * image_.cols - 0.5;
    double v = y / height_ * image_.rows - 0.5;
    int u0 = int(std::floor(u)), v0 = int(std::floor(v));
    double fu = u - u0, fv = v - v0;
    auto at = [&](int row, int col) {
        row = std::clamp(row, 0, image_.rows - 1);
        col = std::clamp(col, 0, image_.cols - 1);
        return double(image_.ptr<uint8_t>(row)[col * 3 + (2 - c)]);
    };
    double top = at(v0, u0) * (1 - fu) + at(v0, u0 + 1) * fu;
    double bottom = at(v0 + 1, u0) * (1 - fu) + at(v0 + 1, u0 + 1) * fu;
    return float(top * (1 - fv) + bottom * fv);
}

} // namespace ktsim
