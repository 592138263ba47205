// Where a scan's pixels must lie on the page: the tests' own arithmetic of a
// window on the glass, against which scans are judged.
//
// A window's pixel p covers the page from left + p / dpi to left + (p + 1)
// / dpi inches; its centre is the point it shows. Across the glass every
// resolution begins exactly at the window's left edge. Down the page the
// engine's start offsets (travel from the calibration's end to a window's
// first line, per resolution) leave a remainder that no single model of the
// carriage removes: they come in steps of 10/2400 inch, and at 600, 1200 and
// 2400 dpi they disagree with the carriage's travel in the calibration's
// white scan by the amounts below (the simulator's rule G1 gives the
// arithmetic). The remainder is a property of those constants, not of the
// scan's programming: a window's rows all lie that far from their places,
// at every window offset.
#pragma once

#include <cstdint>

namespace pagegeometry {

// How far down the page (inches; negative: up) the rows of a window lie
// from their places, at a resolution (the same across and down).
inline double rowShiftInches(uint32_t dpi)
{
    constexpr double kSixteenth = 1.0 / 9600;  // of a motor step, 600 steps an inch
    switch (dpi) {
    case 600: return 27 * kSixteenth;    // +1.7 pixels
    case 1200: return -3 * kSixteenth;   // -0.4 pixel
    case 2400: return -100 * kSixteenth; // -25 pixels, -0.26 mm
    default: return 0;                   // 200 and 300 dpi
    }
}

// The page point (inches from the glass's top-left) whose image is the
// centre of pixel p of a window from `edge` at dpi, across the glass.
inline double pixelCentre(double edge, uint64_t p, double dpi) { return edge + (double(p) + 0.5) / dpi; }

// The same down the page, for row r of a window from `edge` at dpi.
inline double rowCentre(double edge, uint64_t r, double dpi)
{
    return edge + (double(r) + 0.5) / dpi + rowShiftInches(uint32_t(dpi));
}

} // namespace pagegeometry
