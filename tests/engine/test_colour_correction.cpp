// Colour correction: the weights, the known colours, and byte equality of the
// fast line correction with the library's matrix sequence over every colour.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "colour_correction.h"
#include "colour_correction_reference.h"

namespace {

// The weights as rows (output sample) by terms, the layout in which they
// were calibrated; the engine stores them term by term.
const double kRows[3][10] = {
    {11.073, 2.03359, -0.374691, -0.0634147, -0.00647337, -0.00199959, 0.00155643, 0.00715764,
     -0.00186605, -0.00121796},
    {5.73655, 0.0631563, 2.18455, -0.590298, -0.000710201, -0.00762262, 1.46988e-05, 0.0024716,
     0.0039017, -0.00103164},
    {11.8128, -0.236418, -0.346798, 2.22861, -0.000390082, 0.000101111, -0.00674185,
     -0.000804312, 0.00223094, 0.00251198},
};

void expectMatrixHoldsWeights(const ColourMatrix& m)
{
    ASSERT_EQ(m.rows, 3);
    ASSERT_EQ(m.cols, 10);
    ASSERT_EQ(m.type(), CV_64FC1);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 10; ++j)
            EXPECT_EQ(m.at<double>(i, j), kRows[i][j]) << "row " << i << " term " << j;
}

TEST(ColourMatrix, HoldsTheWeightsFromTheStartAndAfterEveryLoad)
{
    // Before any load: constructed with its weights, never unset.
    expectMatrixHoldsWeights(colourMatrix());

    EXPECT_TRUE(loadColourMatrix());
    expectMatrixHoldsWeights(colourMatrix());

    for (int j = 0; j < 10; ++j)
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(kColourMatrixCoefficients[3 * j + i], kRows[i][j]);
}

struct KnownColour {
    const char* name;
    std::array<uint8_t, 3> in;  // blue, green, red
    std::array<uint8_t, 3> out; // blue, green, red
};

// The constants alone for black; negative sums clamp to 0.
const KnownColour kKnownColours[] = {
    {"black", {0, 0, 0}, {12, 6, 11}},
    {"white", {255, 255, 255}, {230, 235, 233}},
    {"mid gray", {128, 128, 128}, {172, 169, 169}},
    {"pure blue", {255, 0, 0}, {142, 0, 96}},
    {"pure red", {0, 0, 255}, {0, 0, 109}},
    {"pure green", {0, 255, 0}, {0, 67, 0}},
};

TEST(CorrectColourLine, KnownColoursInOneLineBothWays)
{
    ASSERT_TRUE(loadColourMatrix());
    std::vector<uint8_t> fast, reference;
    for (const KnownColour& c : kKnownColours)
        fast.insert(fast.end(), c.in.begin(), c.in.end());
    reference = fast;
    const size_t n = std::size(kKnownColours);

    EXPECT_TRUE(correctColourLine(fast.data(), n));
    referenceCorrectColourLine(reference.data(), n, colourMatrix());

    for (size_t k = 0; k < n; ++k) {
        const KnownColour& c = kKnownColours[k];
        for (int s = 0; s < 3; ++s) {
            EXPECT_EQ(fast[3 * k + s], c.out[s]) << c.name << " sample " << s;
            EXPECT_EQ(reference[3 * k + s], c.out[s]) << c.name << " sample " << s << " (reference)";
        }
    }
}

TEST(CorrectColourLine, NoPixelsChangesNothing)
{
    uint8_t px[3] = {1, 2, 3};
    EXPECT_TRUE(correctColourLine(px, 0));
    EXPECT_TRUE(correctColourLine(nullptr, 5));
    EXPECT_EQ(px[0], 1);
    EXPECT_EQ(px[1], 2);
    EXPECT_EQ(px[2], 3);
}

// Every one of the 2^24 colours, corrected by the fast line correction in
// lines of many widths (single pixels, block edges, odd tails, a full
// 2400 dpi line) and by the library's sequence: the same bytes. The cube
// goes through in slabs, so the buffers stay small and are reused.
TEST(CorrectColourLine, MatchesTheMatrixSequenceOverTheWholeColourCube)
{
    ASSERT_TRUE(loadColourMatrix());
    constexpr size_t kColours = size_t{1} << 24;
    constexpr size_t kSlab = size_t{1} << 17;
    // Every pixel is corrected on its own, so the reference may cut a slab
    // into lines of its own: short ones, whose temporaries the allocator
    // reuses (on wide lines the library's sequence faults in fresh pages for
    // every temporary and runs many times slower).
    constexpr size_t kReferenceLine = 1024;
    const size_t widths[] = {1, 2, 3, 63, 64, 65, 127, 1000, 4097, 28752};

    std::vector<uint8_t> fast(3 * kSlab), reference(3 * kSlab);
    size_t k = 0;
    for (size_t first = 0; first < kColours; first += kSlab) {
        for (size_t c = 0; c < kSlab; ++c) {
            const size_t colour = first + c;
            fast[3 * c] = static_cast<uint8_t>(colour);
            fast[3 * c + 1] = static_cast<uint8_t>(colour >> 8);
            fast[3 * c + 2] = static_cast<uint8_t>(colour >> 16);
        }
        reference = fast;

        for (size_t start = 0; start < kSlab; ++k) {
            const size_t n = std::min(widths[k % std::size(widths)], kSlab - start);
            ASSERT_TRUE(correctColourLine(fast.data() + 3 * start, n));
            start += n;
        }
        for (size_t start = 0; start < kSlab; start += kReferenceLine)
            referenceCorrectColourLine(reference.data() + 3 * start, kReferenceLine,
                                       colourMatrix());

        if (fast != reference) {
            size_t c = 0;
            while (fast[c] == reference[c])
                ++c;
            c /= 3;
            const size_t colour = first + c;
            FAIL() << "colour (" << (colour & 255) << ", " << ((colour >> 8) & 255) << ", "
                   << (colour >> 16) << ") gives (" << int(fast[3 * c]) << ", "
                   << int(fast[3 * c + 1]) << ", " << int(fast[3 * c + 2]) << "), the reference ("
                   << int(reference[3 * c]) << ", " << int(reference[3 * c + 1]) << ", "
                   << int(reference[3 * c + 2]) << ")";
        }
    }
}

} // namespace
