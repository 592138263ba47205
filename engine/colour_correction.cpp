#include "colour_correction.h"

#include <algorithm>
#include <cstring>

// Term by term: the weights of term j in rows 0, 1, 2.
const double kColourMatrixCoefficients[kColourMatrixRows * kColourMatrixTerms] = {
    11.073,       5.73655,       11.8128,        // 1
    2.03359,      0.0631563,     -0.236418,      // s2
    -0.374691,    2.18455,       -0.346798,      // s1
    -0.0634147,   -0.590298,     2.22861,        // s0
    -0.00647337,  -0.000710201,  -0.000390082,   // s2 * s2
    -0.00199959,  -0.00762262,   0.000101111,    // s1 * s1
    0.00155643,   1.46988e-05,   -0.00674185,    // s0 * s0
    0.00715764,   0.0024716,     -0.000804312,   // s1 * s2
    -0.00186605,  0.0039017,     0.00223094,     // s0 * s1
    -0.00121796,  -0.00103164,   0.00251198,     // s0 * s2
};

namespace {

void fillColourMatrix(ColourMatrix& m)
{
    m.create(kColourMatrixRows, kColourMatrixTerms, CV_64FC1);
    for (int i = 0; i < kColourMatrixRows; ++i) {
        double* row = m.ptr<double>(i);
        for (int j = 0; j < kColourMatrixTerms; ++j)
            row[j] = kColourMatrixCoefficients[3 * j + i];
    }
}

ColourMatrix makeColourMatrix()
{
    ColourMatrix m;
    fillColourMatrix(m);
    return m;
}

// Pixels per block: the samples of one block are spread into doubles on the
// stack, so the inner loops run over contiguous arrays the compiler can
// vectorise.
constexpr size_t kBlockPixels = 64;

// Adding 1.5 x 2^52 to a double of magnitude below 2^51 rounds it to an
// integer, halves to even (the default rounding mode, the same rounding as
// the library's saturating conversion), and leaves that integer in the low
// bits of the sum's representation; for magnitudes below 2^31 its low 32 bits
// are the integer itself. The weights bound every sum far below that (about
// 2000 at most), so the samples can be clamped as integers, which vectorises.
constexpr double kRoundMagic = 6755399441055744.0;

inline int32_t toSaturatedSample(double v)
{
    const double shifted = v + kRoundMagic;
    uint64_t bits;
    std::memcpy(&bits, &shifted, sizeof bits);
    const int32_t rounded = static_cast<int32_t>(static_cast<uint32_t>(bits));
    return std::clamp(rounded, 0, 255);
}

// The block loop is also built for AVX-512 and AVX2 and chosen at run time; the
// arithmetic and its order are the same in both builds (no contraction into
// fused multiply-adds), so are the results. Not under ThreadSanitizer, which
// instruments the clone resolver that the loader runs before it starts.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define KT_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define KT_VECTOR_CLONES
#endif

// One block of kBlockPixels pixels. The sum of each row starts from the
// constant weight (its product with the term 1, added to 0, is exact) and
// adds the other nine products strictly in term order, in double precision,
// as the matrix product does; the terms themselves are exact integers.
// The fixed trip count lets the loops vectorise.
KT_VECTOR_CLONES void correctBlock(uint8_t* px,
                                   const double (&m)[kColourMatrixRows][kColourMatrixTerms])
{
    constexpr size_t n = kBlockPixels;
    double s0[n], s1[n], s2[n];
    for (size_t p = 0; p < n; ++p) {
        s0[p] = px[3 * p];
        s1[p] = px[3 * p + 1];
        s2[p] = px[3 * p + 2];
    }

    int32_t r[kColourMatrixRows][n];
    for (int i = 0; i < kColourMatrixRows; ++i) {
        const double w0 = m[i][0], w1 = m[i][1], w2 = m[i][2], w3 = m[i][3], w4 = m[i][4],
                     w5 = m[i][5], w6 = m[i][6], w7 = m[i][7], w8 = m[i][8], w9 = m[i][9];
        int32_t* out = r[i];
        for (size_t p = 0; p < n; ++p) {
            const double a = s0[p], b = s1[p], c = s2[p];
            double sum = w0;
            sum += w1 * c;
            sum += w2 * b;
            sum += w3 * a;
            sum += w4 * (c * c);
            sum += w5 * (b * b);
            sum += w6 * (a * a);
            sum += w7 * (b * c);
            sum += w8 * (a * b);
            sum += w9 * (a * c);
            out[p] = toSaturatedSample(sum);
        }
    }

    // Row 0 becomes the third byte, row 1 the second, row 2 the first.
    for (size_t p = 0; p < n; ++p) {
        px[3 * p] = static_cast<uint8_t>(r[2][p]);
        px[3 * p + 1] = static_cast<uint8_t>(r[1][p]);
        px[3 * p + 2] = static_cast<uint8_t>(r[0][p]);
    }
}

ColourMatrix& writableColourMatrix()
{
    static ColourMatrix matrix = makeColourMatrix();
    return matrix;
}

} // namespace

const ColourMatrix& colourMatrix()
{
    return writableColourMatrix();
}

bool loadColourMatrix()
{
    fillColourMatrix(writableColourMatrix());
    return true;
}

bool correctColourLine(uint8_t* line, size_t pixelCount)
{
    if (line == nullptr || pixelCount == 0)
        return true;

    const ColourMatrix& matrix = colourMatrix();
    double m[kColourMatrixRows][kColourMatrixTerms];
    for (int i = 0; i < kColourMatrixRows; ++i) {
        const double* row = matrix.ptr<double>(i);
        std::copy(row, row + kColourMatrixTerms, m[i]);
    }

    size_t done = 0;
    for (; pixelCount - done >= kBlockPixels; done += kBlockPixels)
        correctBlock(line + 3 * done, m);

    // The last pixels go through a whole block on the stack.
    if (done < pixelCount) {
        const size_t tailBytes = 3 * (pixelCount - done);
        uint8_t tail[3 * kBlockPixels] = {};
        std::memcpy(tail, line + 3 * done, tailBytes);
        correctBlock(tail, m);
        std::memcpy(line + 3 * done, tail, tailBytes);
    }
    return true;
}
