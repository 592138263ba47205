// Where things lie in the simulated KT6581: the glass and what lies on it,
// the carriage's travel during a scan, and the sensor's pixels across the
// glass. The numbers and their reasons are rules M1, S2, S4 and G1 of the
// rule list in chip_model.h; this file only carries them out.
//
// Two frames of reference: the carriage's, whose y is the distance from the
// home position (where the calibration strip and the dark frame lie), and
// the glass's, from its top-left corner (where the page lies). Both measure
// x from the glass's left edge, in inches.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ktsim {

class PageImage;
class ColourResponse;

namespace geometry {

constexpr int kStepsPerInch = 600;
constexpr int64_t kSixteenthsPerInch = int64_t(kStepsPerInch) * 16;
// The carriage's end stop (rule M1).
constexpr double kEndStopInches = 17.25;

// Rule G1: the calibration strip, the dark frame below it, and the glass,
// whose top edge lies where the first line of a window at top 0 begins at
// 200 and 300 dpi (6133 sixteenths from home).
constexpr double kStripTop = 0.10, kStripBottom = 0.45;
constexpr int64_t kGlassTopSixteenths = 6133;
constexpr double kGlassTop = double(kGlassTopSixteenths) / double(kSixteenthsPerInch);
constexpr double kGlassWidth = 12.0;

// Rule S2: each of the sensor's three segments spans 4.32 inches; its
// first pixel lies 0.85 inch left of the glass.
constexpr double kSegmentInches = 4.32;
constexpr double kSensorLeftInches = 0.85;
constexpr uint32_t kNativeSamplesPerSegment = 10368;  // 2400 dpi

// The samples by which a scan of s samples per segment delivers its bins
// late: 1 when a sample covers 2, 4 or 8 of the sensor's 2400-dpi
// elements, else 0 (rule S2).
uint32_t binningLead(uint32_t s);

// The glass x (inches) of the centre of image-order pixel i of a sub-line
// of s samples per segment (horizontal resolution s / 4.32).
double pixelGlassX(uint32_t i, uint32_t s);

// The glass x (inches) of the centre of image-order sensor pixel i of a
// sensor that reads sensorPixels pixels per segment for a sub-line of s
// samples per segment (rule E9): a segment's sensor pixels share the span
// of its s samples evenly, so that a sample's share of them is centred
// where pixelGlassX puts the sample. pixelGlassX itself when the two
// counts are equal.
double sensorPixelGlassX(uint32_t i, uint32_t sensorPixels, uint32_t s);

// How far the carriage travels per line of a motor scan, in sixteenths of
// a full step (rule S4), from the line period and the motor's microstep at
// the scan table's last count, both in ticks, and the scan step type.
double lineTravel(double periodTicks, double microstepTicks, int stepType);

} // namespace geometry

// What lies under the sensor: the calibration strip with its dust, the dark
// frame, the glass with the page on it, and the lid (rules G1 to G3).
// Positions are in the carriage's frame: y from home.
class Glass {
public:
    enum Surface { kStrip, kDust, kFrame, kPage, kLid };
    using Dust = std::vector<std::pair<double, double>>;  // x, y of specks

    // A page (empty path: none), its size in inches, and the seed that
    // places the dust; physical: solve the page's colours for the physical
    // sensor now, so that no scan line waits for them.
    Glass(const std::string& pagePath, double widthInches, double heightInches, uint32_t seed, bool physical);
    ~Glass();
    Glass(const Glass&) = delete;
    Glass& operator=(const Glass&) = delete;

    bool pageLoaded() const { return page_ != nullptr; }

    // The specks a line at y can meet (into near): on it they answer as all
    // of them do.
    void dustNearLine(double y, Dust& near) const;
    Surface surfaceUnder(double x, double y, const Dust& dust) const;

    // What the physical sensor's red, green and blue channels see at x, y,
    // as reflectances relative to a perfect white (rules G2, E7).
    void responses(double x, double y, const Dust& dust, float out[3]) const;
    void responses(double x, double y, float out[3]) const { responses(x, y, dust_, out); }
    // The same at a point of the glass, y from its top edge.
    void pageResponses(double x, double y, float out[3]) const { responses(x, y + geometry::kGlassTop, out); }
    // The ideal sensor's red, green and blue values at x, y.
    void idealValues(double x, double y, const Dust& dust, int out[3]) const;

private:
    std::unique_ptr<PageImage> page_;
    // The sensor's colour response, with its table of solved colours filled
    // as the page's colours are met (hence mutable).
    mutable std::unique_ptr<ColourResponse> response_;
    Dust dust_;
};

} // namespace ktsim
