#include "geometry.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "colour_response.h"
#include "page_image.h"

namespace ktsim {

namespace geometry {

namespace {

// A line period within this many microsteps of a whole number of them ties
// the motor to the line clock (rule S4).
constexpr double kTieMicrosteps = 0.25;

} // namespace

uint32_t binningLead(uint32_t s)
{
    if (s == 0 || kNativeSamplesPerSegment % s != 0)
        return 0;
    const uint32_t bin = kNativeSamplesPerSegment / s;
    return bin == 2 || bin == 4 || bin == 8 ? 1 : 0;
}

double pixelGlassX(uint32_t i, uint32_t s)
{
    const double xDpi = s / kSegmentInches;
    const double physical = i >= s ? double(i - s) : double(i + 2 * s - 2);
    return (physical + 0.5 - binningLead(s)) / xDpi - kSensorLeftInches;
}

double sensorPixelGlassX(uint32_t i, uint32_t sensorPixels, uint32_t s)
{
    if (sensorPixels == s || sensorPixels == 0)
        return pixelGlassX(i, s);
    const uint32_t segment = i / sensorPixels, p = i % sensorPixels;
    const double xDpi = s / kSegmentInches;
    // Where the segment's first sample lies among the physical samples, as
    // in pixelGlassX: image-order segment 1 first, then 2, then 0.
    const double first = segment == 0 ? 2.0 * s - 2 : segment == 1 ? 0.0 : double(s);
    const double centre = first + (p + 0.5) * double(s) / double(sensorPixels);
    return (centre - binningLead(s)) / xDpi - kSensorLeftInches;
}

double lineTravel(double periodTicks, double microstepTicks, int stepType)
{
    if (!(microstepTicks > 0) || stepType <= 0)
        return 0;
    const double microsteps = periodTicks / microstepTicks;
    const double whole = std::round(microsteps);
    const bool tied = whole >= 1 && std::fabs(microsteps - whole) <= kTieMicrosteps;
    return (tied ? whole : microsteps) * 16.0 / stepType;
}

} // namespace geometry

using namespace geometry;

namespace {

// Responses of the grey surfaces, alike in every channel; whole 255ths, so
// the ideal sensor gives whole values for them.
constexpr float kStripGrey = 235 / 255.f, kFrameGrey = 13 / 255.f, kLidGrey = 230 / 255.f, kDustGrey = 77 / 255.f;
constexpr double kDustRadius = 0.004;

} // namespace

Glass::Glass(const std::string& pagePath, double widthInches, double heightInches, uint32_t seed, bool physical)
{
    if (!pagePath.empty()) {
        page_ = std::make_unique<PageImage>();
        if (!page_->load(pagePath, widthInches, heightInches))
            page_.reset();
        else if (physical) {
            response_ = std::make_unique<ColourResponse>();
            page_->forEachColour([this](const float rgb[3]) { response_->prepare(rgb); });
        }
    }
    std::mt19937 dust(seed * 7919u + 13u);
    std::uniform_real_distribution<double> dx(0.2, 12.5), dy(0.18, 0.42);
    for (int i = 0; i < 12; ++i)
        dust_.push_back({dx(dust) - kSensorLeftInches, dy(dust)});
}

Glass::~Glass() = default;

void Glass::dustNearLine(double y, Dust& near) const
{
    // A speck farther from the line than its radius is under none of its
    // pixels: for it dx * dx + dy * dy is never below the radius squared.
    near.clear();
    for (const auto& d : dust_) {
        const double dy = y - d.second;
        if (dy * dy < kDustRadius * kDustRadius)
            near.push_back(d);
    }
}

Glass::Surface Glass::surfaceUnder(double x, double y, const Dust& dust) const
{
    if (y >= kStripTop && y < kStripBottom) {
        for (const auto& d : dust) {
            const double dx = x - d.first, dy = y - d.second;
            if (dx * dx + dy * dy < kDustRadius * kDustRadius)
                return kDust;
        }
        return kStrip;
    }
    if (y < kGlassTop || x < 0 || x >= kGlassWidth)
        return kFrame;
    if (page_ && page_->contains(x, y - kGlassTop))
        return kPage;
    return kLid;
}

void Glass::responses(double x, double y, const Dust& dust, float out[3]) const
{
    float grey = kLidGrey;
    switch (surfaceUnder(x, y, dust)) {
    case kPage: {
        if (!response_)  // the ideal sensor answers page values (idealValues)
            response_ = std::make_unique<ColourResponse>();
        float page[3];
        page_->bilinear(x, y - kGlassTop, page);
        response_->shaded(page, out);
        for (int c = 0; c < 3; ++c)
            out[c] = float(kStripGrey * out[c] / ColourResponse::kShadingTarget);
        return;
    }
    case kDust: grey = kDustGrey; break;
    case kStrip: grey = kStripGrey; break;
    case kFrame: grey = kFrameGrey; break;
    default: break;
    }
    out[0] = out[1] = out[2] = grey;
}

void Glass::idealValues(double x, double y, const Dust& dust, int out[3]) const
{
    float grey = kLidGrey;
    switch (surfaceUnder(x, y, dust)) {
    case kPage:
        for (int c = 0; c < 3; ++c)
            out[c] = page_->nearest(x, y - kGlassTop, c);
        return;
    case kDust: grey = kDustGrey; break;
    case kStrip: grey = kStripGrey; break;
    case kFrame: grey = kFrameGrey; break;
    default: break;
    }
    out[0] = out[1] = out[2] = int(std::lround(grey * 255.0));
}

} // namespace ktsim
