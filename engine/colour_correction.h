// Colour correction of delivered 8-bit colour lines.
//
// Every sample of a corrected pixel is a second-order polynomial of the
// pixel's three samples s0, s1, s2 (its first, second and third byte in
// memory): a weighted sum of the ten terms
//
//   1, s2, s1, s0, s2*s2, s1*s1, s0*s0, s1*s2, s0*s1, s0*s2
//
// Row 0 of the colour matrix gives the new s2, row 1 the new s1 and row 2
// the new s0; each result is rounded to the nearest integer (halves to even)
// and clamped to 0..255. The scan thread reads blue, green, red, so row 0
// makes red, row 1 green and row 2 blue.
#pragma once

#include <cstddef>
#include <cstdint>

#include <opencv2/core/mat.hpp>

// 3 rows x 10 columns of doubles (CV_64FC1): row i gives output sample i,
// column j the weight of term j.
using ColourMatrix = cv::Mat;

constexpr int kColourMatrixRows = 3;
constexpr int kColourMatrixTerms = 10;

// The 30 weights stored term by term: entries 3j, 3j+1, 3j+2 are the weights
// of term j in rows 0, 1 and 2, so M[i][j] = kColourMatrixCoefficients[3j+i].
extern const double kColourMatrixCoefficients[kColourMatrixRows * kColourMatrixTerms];

// The engine's one colour matrix. It holds the weights above from the moment
// it exists (it is never left unset); only loadColourMatrix writes it, with
// the same weights.
const ColourMatrix& colourMatrix();

// Writes the 30 weights into the colour matrix. Always true.
bool loadColourMatrix();

// Corrects pixelCount 3-byte pixels of line in place with the colour matrix.
// Always true (a null line or no pixels changes nothing). Allocates nothing;
// the same numbers as the matrix product M x terms in double precision,
// summed term by term in the order above.
bool correctColourLine(uint8_t* line, size_t pixelCount);
