// The colour response of the simulated KT6581's sensor: how strongly each of
// its three colour channels answers a page colour.
//
// The host's fixed processing of a colour-matched scan was fitted by the
// scanner's maker to this sensor: shading scales the white strip to 61440,
// the chip's gamma curve (exponent 1 / 1.6) encodes the shaded value, the
// second-order colour matrix corrects the 8-bit samples, and text
// enhancement (x 1.1) lifts the matrix's paper white (about 232) to 255. The
// sensor modelled here is the one whose characterisation is that processing:
// the response it gives a page colour is the one the processing turns back
// into that colour. It is derived from those published constants alone
// (chip_model.h, rules E7 and E8, gives the reasoning); nothing here calls
// the host's code.
//
//   ColourResponse response;
//   float page[3] = {200, 60, 20};     // encoded page values, red green blue
//   float shaded[3];
//   response.shaded(page, shaded);     // what shading makes of the signal
//
// An object fills its table of solved colours as colours are asked for, so
// it is not safe to share between threads; every user keeps its own.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace ktsim {

// Linear light (0..1) of an sRGB-encoded value (0..1).
double srgbDecode(double encoded);

class ColourResponse {
public:
    // The shaded value the calibration gives the white strip.
    static constexpr double kShadingTarget = 61440.0;

    ColourResponse();

    // The 16-bit value after shading (white strip = kShadingTarget) that
    // each sensor channel (red, green, blue) gives for a page colour
    // (red, green, blue, encoded 0..255): the page's reachable colour
    // reproduced by the maker's processing.
    void shaded(const float page[3], float out[3]);

    // The reachable colour (red, green, blue, 0..255) that stands for a page
    // colour: the page colour itself inside the gamut, else the nearest
    // colour the scanner can deliver. A colour-matched scan followed by text
    // enhancement delivers this colour.
    void reachable(const float page[3], float out[3]);

    // The 8-bit samples (red, green, blue, continuous 0..255) before the
    // colour matrix for a page colour.
    void samples(const float page[3], float out[3]);

    // What the maker's colour matrix and text enhancement make of samples
    // (red, green, blue, continuous 0..255), clamped to 0..255.
    static std::array<double, 3> delivered(const std::array<double, 3>& samples);

    // The shaded value whose gamma-encoded 8-bit sample is, on average,
    // `sample` (0..255): the inverse of the chip's interpolated gamma curve
    // for gamma 1.6 at the centre of the sample's level.
    double shadedForSample(double sample) const;

    // Solves, ahead of use, the table's colours around a page colour: a page
    // whose pixels are prepared this way costs no solving while it is
    // scanned (blends of neighbouring pixels lie in the same cells, or next
    // to them).
    void prepare(const float page[3]);

    // Lattice nodes per axis of the table of solved colours.
    static constexpr int kNodes = 33;

private:
    struct Node {
        float samples[3];
        float colour[3];  // delivered(samples)
        bool solved = false;
    };

    const Node& node(int r, int g, int b);
    void interpolate(const float page[3], float samplesOut[3], float colourOut[3]);

    std::vector<Node> nodes_;
    // The chip's gamma knots: the curve's value at 256 j, j = 0..256.
    std::array<double, 257> knots_{};
    // shadedForSample at every sixteenth of a level, for the scan's pixels.
    static constexpr int kTableSteps = 16;
    std::vector<float> shadedTable_;
};

} // namespace ktsim
