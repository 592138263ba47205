// Scan programming over the wire for the simulator's own tests: the
// registers a host writes for one scan, a carriage move, and the host-side
// reorder of a raw sub-line. Needs gtest (the helpers assert).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "sim_wire.h"

namespace simwire {

struct WireScan {
    uint32_t xDpi = 600;
    uint32_t baseDpi = 2400;
    uint32_t divisor = 4;
    bool colour = true;
    bool sixteen = false;
    uint32_t lines = 4;
    uint32_t lineTicks = 2868;
    bool motor = false;
    // Exposure registers 0x8A, 0x8D, 0x90 in ticks (written when non-zero).
    uint32_t exposure[3] = {0, 0, 0};
    // AFE gains and offsets (written when set).
    bool writeAfe = false;
    uint16_t gain[3] = {41, 41, 41};
    uint16_t offset[3] = {128, 128, 128};
    bool shading = false;  // 0x01 bit 5 (with 0x06 bit 3 for unity 16384)
    bool gamma = false;    // 0x05 bit 3
};

inline ktsim::Kt6581Options ideal()
{
    ktsim::Kt6581Options o;
    o.sensor = ktsim::SensorModel::Ideal;
    return o;
}

inline uint32_t segmentPixels(uint32_t xDpi) { return uint32_t(std::lround(xDpi * 4.32)); }

// Programs the scan registers the way a host does, without the engine.
inline void program(ktsim::Kt6581Device& d, const WireScan& w)
{
    uint32_t s = segmentPixels(w.xDpi);
    uint8_t fmt = uint8_t(((w.colour ? 0 : 2) + (w.sixteen ? 4 : 0)) << 4);
    uint8_t cls = w.baseDpi == 2400 ? 2 : 1;
    uint32_t sub = w.colour ? 3 : 1;
    uint32_t first = 175, last = 175 + s * (w.baseDpi / w.xDpi) / w.divisor;
    ASSERT_TRUE(writeRegs(d, {{0x0B, 0x64}, {0x06, uint8_t(w.shading ? 0x18 : 0x10)}, {0x14, 0x30},
                              {0x1C, 0}, {0x04, fmt}, {0x0C, uint8_t(sub - 1)},
                              {0x05, uint8_t((cls << 6) | (w.gamma ? 0x08 : 0))}, {0x1D, 0},
                              {0x01, uint8_t(w.shading ? 0x20 : 0)}}));
    ASSERT_TRUE(writeReg24(d, 0x82, first));
    ASSERT_TRUE(writeReg24(d, 0x85, last));
    ASSERT_TRUE(writeReg16(d, 0x2C, uint16_t(w.divisor * w.xDpi)));
    ASSERT_TRUE(writeReg24(d, 0x25, w.lines * sub));
    ASSERT_TRUE(writeReg24(d, 0x7D, w.lineTicks));
    ASSERT_TRUE(writeReg16(d, 0xE0, 232));
    ASSERT_TRUE(writeReg16(d, 0xE6, 16383));
    if (w.exposure[0] || w.exposure[1] || w.exposure[2]) {
        ASSERT_TRUE(writeReg24(d, 0x8A, w.exposure[0]));
        ASSERT_TRUE(writeReg24(d, 0x8D, w.exposure[1]));
        ASSERT_TRUE(writeReg24(d, 0x90, w.exposure[2]));
    }
    if (w.writeAfe) {
        for (int c = 0; c < 3; ++c) {
            ASSERT_TRUE(writeRegs(d, {{0x51, uint8_t(2 + c)}, {0x5D, 0}, {0x5E, uint8_t(w.gain[c])}}));
            ASSERT_TRUE(writeRegs(d, {{0x51, uint8_t(5 + c)}, {0x5D, uint8_t(w.offset[c] >> 8)},
                                      {0x5E, uint8_t(w.offset[c])}}));
        }
    }
    if (w.motor) {
        // Scan table for step type 8 ending at 1075 (464.9 steps/s), no feed.
        std::vector<uint16_t> t(28);
        for (int i = 0; i < 28; ++i)
            t[i] = uint16_t(i == 27 ? 1075 : 20000 - i * 700);
        ASSERT_TRUE(writeWords(d, 0x10000000, t));
        ASSERT_TRUE(writeReg16(d, 0xA4, 28));
        ASSERT_TRUE(writeRegs(d, {{0xA0, 0x0B}, {0x37, 0x00}}));
        ASSERT_TRUE(writeReg24(d, 0x3D, 0));
        ASSERT_TRUE(writeReg(d, 0x02, 0x10));
    } else {
        ASSERT_TRUE(writeReg(d, 0x02, 0x00));
    }
}

inline void start(ktsim::Kt6581Device& d)
{
    uint32_t r01 = reg(d, 0x01);
    ASSERT_TRUE(writeReg(d, 0x01, uint8_t(r01 | 1)));
    ASSERT_TRUE(writeReg(d, 0x0F, 0xFF));
}

inline void stop(ktsim::Kt6581Device& d)
{
    uint32_t r01 = reg(d, 0x01);
    ASSERT_TRUE(writeReg(d, 0x01, uint8_t(r01 & ~1u)));
}

// A stand-alone feed move of `steps` full steps away from home (a 4-entry
// table at step type 2), waited for.
inline void moveForward(ktsim::Kt6581Device& d, uint32_t steps)
{
    std::vector<uint16_t> t(4, 1000);
    ASSERT_TRUE(writeWords(d, 0x1000C000, t));
    ASSERT_TRUE(writeRegs(d, {{0xAE, 0}, {0xAF, 4}, {0xA0, 0x08}}));
    ASSERT_TRUE(writeReg24(d, 0x3D, 2 * steps - 8));
    ASSERT_TRUE(writeReg(d, 0x02, 0x18));
    ASSERT_TRUE(writeReg(d, 0x0F, 0xFF));
    while (reg(d, 0x101) & 1) {
    }
    ASSERT_TRUE(writeReg(d, 0x02, 0x00));
}

// The host's reorder of one sub-line of n samples (s = n / 3): output i is
// input n - 1 - (3j + q), q the third of i and j its place in it.
inline std::vector<uint32_t> reorder(const std::vector<uint32_t>& in)
{
    size_t n = in.size(), s = n / 3;
    std::vector<uint32_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        size_t q = i < s ? 0 : i < 2 * s ? 1 : 2;
        size_t j = i - q * s;
        out[i] = in[n - 1 - (3 * j + q)];
    }
    return out;
}

inline std::vector<uint32_t> subLine(const std::vector<uint8_t>& line, uint32_t k, uint32_t n, bool sixteen)
{
    std::vector<uint32_t> v(n);
    const uint8_t* p = line.data() + size_t(k) * n * (sixteen ? 2 : 1);
    for (uint32_t r = 0; r < n; ++r)
        v[r] = sixteen ? uint32_t(p[2 * r] | (p[2 * r + 1] << 8)) : p[r];
    return v;
}

} // namespace simwire
