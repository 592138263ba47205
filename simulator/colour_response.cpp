#include "colour_response.h"

#include <algorithm>
#include <cmath>

namespace ktsim {

namespace {

// The maker's colour matrix as the host applies it: output red, green and
// blue (rows) as weights of the terms 1, R, G, B, R R, G G, B B, G R, B G,
// B R of the 8-bit samples.
constexpr double kMatrix[3][10] = {
    {11.073, 2.03359, -0.374691, -0.0634147, -0.00647337, -0.00199959, 0.00155643, 0.00715764,
     -0.00186605, -0.00121796},
    {5.73655, 0.0631563, 2.18455, -0.590298, -0.000710201, -0.00762262, 1.46988e-05, 0.0024716,
     0.0039017, -0.00103164},
    {11.8128, -0.236418, -0.346798, 2.22861, -0.000390082, 0.000101111, -0.00674185, -0.000804312,
     0.00223094, 0.00251198},
};
// Text enhancement's scale.
constexpr double kTextScale = 1.1;
// The gamma of a colour-matched scan, and the chip's curve of 256 entries.
constexpr double kGamma = 1.6;

using Vec = std::array<double, 3>;

// The matrix's output for samples x and its derivatives d out_i / d x_j.
void matrixAt(const Vec& x, Vec& out, double jac[3][3])
{
    const double R = x[0], G = x[1], B = x[2];
    const double t[10] = {1, R, G, B, R * R, G * G, B * B, G * R, B * G, B * R};
    const double dR[10] = {0, 1, 0, 0, 2 * R, 0, 0, G, 0, B};
    const double dG[10] = {0, 0, 1, 0, 0, 2 * G, 0, R, B, 0};
    const double dB[10] = {0, 0, 0, 1, 0, 0, 2 * B, 0, G, R};
    for (int i = 0; i < 3; ++i) {
        out[i] = 0;
        jac[i][0] = jac[i][1] = jac[i][2] = 0;
        for (int j = 0; j < 10; ++j) {
            out[i] += kMatrix[i][j] * t[j];
            jac[i][0] += kMatrix[i][j] * dR[j];
            jac[i][1] += kMatrix[i][j] * dG[j];
            jac[i][2] += kMatrix[i][j] * dB[j];
        }
    }
}

// Residuals of the delivered colour against a target, with their
// derivatives. An output beyond 0 or 255 counts as clamped only where the
// target lies on that limit; elsewhere its overshoot counts in full, which
// keeps the search off the flat ground of a clamp (the two agree wherever an
// output lies inside 0..255).
double residuals(const Vec& x, const Vec& target, double r[3], double jac[3][3])
{
    Vec m;
    double mj[3][3];
    matrixAt(x, m, mj);
    double cost = 0;
    for (int i = 0; i < 3; ++i) {
        const double v = kTextScale * m[i];
        const bool clamped = (v < 0 && target[i] <= 0) || (v > 255 && target[i] >= 255);
        r[i] = (clamped ? std::clamp(v, 0.0, 255.0) : v) - target[i];
        for (int k = 0; k < 3; ++k)
            jac[i][k] = clamped ? 0.0 : kTextScale * mj[i][k];
        cost += r[i] * r[i];
    }
    return cost;
}

double costAt(const Vec& x, const Vec& target)
{
    double r[3], j[3][3];
    return residuals(x, target, r, j);
}

// Solves a 3 x 3 system by Cramer's rule; false when it is singular.
bool solve3(const double a[3][3], const double b[3], double out[3])
{
    auto det = [](const double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
               m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    const double d = det(a);
    if (!(std::fabs(d) > 1e-300))
        return false;
    for (int k = 0; k < 3; ++k) {
        double m[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                m[i][j] = j == k ? b[i] : a[i][j];
        out[k] = det(m) / d;
    }
    return true;
}

// Least squares of the delivered colour against the target over samples in
// 0..255 (Levenberg-Marquardt; a sample held at a limit it presses against
// takes no step), from x.
Vec nearestSamples(const Vec& target, Vec x)
{
    double lambda = 1e-4;
    double cost = costAt(x, target);
    for (int it = 0; it < 100 && cost > 1e-16; ++it) {
        double r[3], jac[3][3];
        residuals(x, target, r, jac);
        double a[3][3] = {}, g[3] = {};
        for (int i = 0; i < 3; ++i)
            for (int p = 0; p < 3; ++p) {
                g[p] += jac[i][p] * r[i];
                for (int q = 0; q < 3; ++q)
                    a[p][q] += jac[i][p] * jac[i][q];
            }
        bool held[3];
        for (int p = 0; p < 3; ++p)
            held[p] = (x[p] <= 0 && g[p] > 0) || (x[p] >= 255 && g[p] < 0);
        bool moved = false;
        double step = 0;
        for (int tries = 0; tries < 40 && !moved; ++tries) {
            double b[3][3], h[3], d[3] = {0, 0, 0};
            for (int p = 0; p < 3; ++p) {
                for (int q = 0; q < 3; ++q)
                    b[p][q] = held[p] || held[q] ? (p == q ? 1.0 : 0.0)
                                                 : a[p][q] + (p == q ? lambda * (a[p][p] + 1e-6) : 0.0);
                h[p] = held[p] ? 0.0 : -g[p];
            }
            solve3(b, h, d);
            Vec y;
            for (int p = 0; p < 3; ++p)
                y[p] = std::clamp(x[p] + d[p], 0.0, 255.0);
            const double c = costAt(y, target);
            if (c < cost) {
                step = 0;
                for (int p = 0; p < 3; ++p)
                    step = std::max(step, std::fabs(y[p] - x[p]));
                x = y;
                cost = c;
                lambda = std::max(lambda * 0.2, 1e-12);
                moved = true;
            } else {
                lambda *= 8;
            }
        }
        if (!moved || step < 1e-10)
            break;
    }
    return x;
}

} // namespace

double srgbDecode(double e)
{
    e = std::clamp(e, 0.0, 1.0);
    return e <= 0.04045 ? e / 12.92 : std::pow((e + 0.055) / 1.055, 2.4);
}

ColourResponse::ColourResponse() : nodes_(size_t(kNodes) * kNodes * kNodes)
{
    // Entry k of the curve answers input 256 (k + 1); the chip interpolates
    // through (0, 0).
    const double e = 1.0 / kGamma;
    knots_[0] = 0;
    for (int k = 0; k < 255; ++k)
        knots_[size_t(k) + 1] = std::trunc(std::pow(256.0 * (k + 1) / 65536.0, e) * 65536.0);
    knots_[256] = 65535;
    shadedTable_.resize(255 * kTableSteps + 1);
    for (size_t i = 0; i < shadedTable_.size(); ++i)
        shadedTable_[i] = float(shadedForSample(double(i) / kTableSteps));
}

std::array<double, 3> ColourResponse::delivered(const std::array<double, 3>& x)
{
    Vec m;
    double j[3][3];
    matrixAt(x, m, j);
    for (double& v : m)
        v = std::clamp(kTextScale * v, 0.0, 255.0);
    return m;
}

double ColourResponse::shadedForSample(double sample) const
{
    // The 8-bit sample is the high byte of the curve's output: aim at the
    // middle of the sample's level.
    const double y = std::clamp(256.0 * std::clamp(sample, 0.0, 255.0) + 128.0, 0.0, knots_[256]);
    const auto it = std::upper_bound(knots_.begin(), knots_.end(), y);
    const size_t j = std::min<size_t>(size_t(it - knots_.begin()), 256) - 1;
    const double lo = knots_[j], hi = knots_[j + 1];
    const double f = hi > lo ? (y - lo) / (hi - lo) : 0.0;
    return std::min(256.0 * (double(j) + f), 65535.0);
}

const ColourResponse::Node& ColourResponse::node(int r, int g, int b)
{
    Node& n = nodes_[(size_t(r) * kNodes + size_t(g)) * kNodes + size_t(b)];
    if (n.solved)
        return n;
    const double h = 255.0 / (kNodes - 1);
    const Vec page = {r * h, g * h, b * h};
    // From the grey of the same mean value out to the colour in small steps,
    // each search starting where the last ended: every colour is solved on
    // the same sheet of the matrix's samples as the greys, so neighbouring
    // colours take neighbouring samples.
    const double mean = (page[0] + page[1] + page[2]) / 3.0;
    Vec x = nearestSamples({mean, mean, mean}, {0.6 * mean, 0.6 * mean, 0.6 * mean});
    constexpr int kSteps = 8;
    for (int k = 1; k <= kSteps; ++k) {
        const double t = double(k) / kSteps;
        Vec target;
        for (int c = 0; c < 3; ++c)
            target[c] = mean + (page[c] - mean) * t;
        x = nearestSamples(target, x);
    }
    const Vec colour = delivered(x);
    for (int c = 0; c < 3; ++c) {
        n.samples[c] = float(x[c]);
        n.colour[c] = float(colour[c]);
    }
    n.solved = true;
    return n;
}

void ColourResponse::interpolate(const float page[3], float samplesOut[3], float colourOut[3])
{
    constexpr double kPerNode = (kNodes - 1) / 255.0;
    int i0[3];
    float f[3];
    for (int c = 0; c < 3; ++c) {
        const double u = std::clamp(double(page[c]) * kPerNode, 0.0, double(kNodes - 1));
        i0[c] = std::min(int(u), kNodes - 2);
        f[c] = float(u - i0[c]);
    }
    float s[3] = {0, 0, 0}, col[3] = {0, 0, 0};
    for (int corner = 0; corner < 8; ++corner) {
        const int dr = corner >> 2, dg = (corner >> 1) & 1, db = corner & 1;
        const float w = (dr ? f[0] : 1 - f[0]) * (dg ? f[1] : 1 - f[1]) * (db ? f[2] : 1 - f[2]);
        if (w == 0)
            continue;
        const Node& n = node(i0[0] + dr, i0[1] + dg, i0[2] + db);
        for (int c = 0; c < 3; ++c) {
            s[c] += w * n.samples[c];
            if (colourOut)
                col[c] += w * n.colour[c];
        }
    }
    for (int c = 0; c < 3; ++c) {
        if (samplesOut)
            samplesOut[c] = s[c];
        if (colourOut)
            colourOut[c] = col[c];
    }
}

void ColourResponse::prepare(const float page[3])
{
    constexpr double kPerNode = (kNodes - 1) / 255.0;
    int i0[3];
    for (int c = 0; c < 3; ++c)
        i0[c] = std::min(int(std::clamp(double(page[c]) * kPerNode, 0.0, double(kNodes - 1))), kNodes - 2);
    for (int corner = 0; corner < 8; ++corner)
        node(i0[0] + (corner >> 2), i0[1] + ((corner >> 1) & 1), i0[2] + (corner & 1));
}

void ColourResponse::samples(const float page[3], float out[3]) { interpolate(page, out, nullptr); }

void ColourResponse::reachable(const float page[3], float out[3]) { interpolate(page, nullptr, out); }

void ColourResponse::shaded(const float page[3], float out[3])
{
    float s[3];
    interpolate(page, s, nullptr);
    for (int c = 0; c < 3; ++c) {
        const float at = std::clamp(s[c], 0.f, 255.f) * kTableSteps;
        const size_t i = std::min(size_t(at), shadedTable_.size() - 2);
        const float f = at - float(i);
        out[c] = shadedTable_[i] + (shadedTable_[i + 1] - shadedTable_[i]) * f;
    }
}

} // namespace ktsim
