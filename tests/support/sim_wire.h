// A tiny host for driving the simulated KT6581 through its SimDevice
// interface, as raw bytes on the wire, without the engine. Each helper
// builds the control setup and data stage itself, so a test sees exactly
// what crosses the wire.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "kt6581_sim.h"

namespace simwire {

using usbsim::ControlSetup;
using usbsim::TransferStatus;

constexpr uint8_t kBulkIn = 0x81, kBulkOut = 0x02;

inline TransferStatus out(ktsim::Kt6581Device& d, uint16_t wValue, uint16_t wIndex,
                          std::vector<uint8_t> data)
{
    ControlSetup s{0x40, 0x0C, wValue, wIndex, uint16_t(data.size())};
    uint32_t n = 0;
    return d.control(s, data.data(), n);
}

struct InReply {
    TransferStatus status;
    std::vector<uint8_t> data;
};

inline InReply in(ktsim::Kt6581Device& d, uint16_t wValue, uint16_t wIndex, uint16_t length)
{
    ControlSetup s{0xC0, 0x0C, wValue, wIndex, length};
    std::vector<uint8_t> buf(length, 0);
    uint32_t n = 0;
    TransferStatus st = d.control(s, buf.data(), n);
    buf.resize(n);
    return {st, buf};
}

// The acknowledgement read: the byte, or -1 when the request failed.
inline int ack(ktsim::Kt6581Device& d)
{
    InReply r = in(d, 0x8E, 0x20, 1);
    if (r.status != TransferStatus::Ok || r.data.size() != 1)
        return -1;
    return r.data[0];
}

// An acknowledged command: true when the OUT request went and the ack is 0x55.
inline bool command(ktsim::Kt6581Device& d, uint16_t wValue, uint16_t wIndex, std::vector<uint8_t> data)
{
    if (out(d, wValue, wIndex, std::move(data)) != TransferStatus::Ok)
        return false;
    return ack(d) == 0x55;
}

// Register writes of one bank, split into packets of at most 32 pairs.
inline bool writeRegs(ktsim::Kt6581Device& d, std::initializer_list<std::pair<uint16_t, uint8_t>> pairs)
{
    std::vector<uint8_t> bank[2];
    for (auto [r, v] : pairs) {
        auto& b = bank[r >> 8];
        b.push_back(uint8_t(r));
        b.push_back(v);
        if (b.size() == 64) {
            if (!command(d, (r >> 8) ? 0x183 : 0x83, 0, b))
                return false;
            b.clear();
        }
    }
    for (int k = 0; k < 2; ++k)
        if (!bank[k].empty() && !command(d, k ? 0x183 : 0x83, 0, bank[k]))
            return false;
    return true;
}

inline bool writeReg(ktsim::Kt6581Device& d, uint16_t r, uint8_t v) { return writeRegs(d, {{r, v}}); }

inline bool writeReg16(ktsim::Kt6581Device& d, uint8_t r, uint16_t v)
{
    return writeRegs(d, {{r, uint8_t(v >> 8)}, {uint8_t(r + 1), uint8_t(v)}});
}

inline bool writeReg24(ktsim::Kt6581Device& d, uint8_t r, uint32_t v)
{
    return writeRegs(d, {{r, uint8_t(v >> 16)}, {uint8_t(r + 1), uint8_t(v >> 8)}, {uint8_t(r + 2), uint8_t(v)}});
}

// Register read of n bytes; false unless the marker is 0x55.
inline bool readReg(ktsim::Kt6581Device& d, uint16_t r, int n, uint32_t& value)
{
    InReply rep = in(d, (r & 0x100) ? 0x18E : 0x8E, uint16_t(((r & 0xFF) << 8) | 0x22), uint16_t(n + 1));
    if (rep.status != TransferStatus::Ok || int(rep.data.size()) != n + 1 || rep.data[n] != 0x55)
        return false;
    value = 0;
    for (int i = 0; i < n; ++i)
        value = (value << 8) | rep.data[i];
    return true;
}

inline uint32_t reg(ktsim::Kt6581Device& d, uint16_t r, int n = 1)
{
    uint32_t v = 0xFFFFFFFF;
    readReg(d, r, n, v);
    return v;
}

inline std::vector<uint8_t> header(uint32_t address, uint32_t length)
{
    std::vector<uint8_t> h(8);
    for (int i = 0; i < 4; ++i) {
        h[i] = uint8_t(address >> (8 * i));
        h[4 + i] = uint8_t(length >> (8 * i));
    }
    return h;
}

inline bool writeMemory(ktsim::Kt6581Device& d, uint32_t address, const std::vector<uint8_t>& bytes)
{
    if (!command(d, 0x82, 1, header(address, uint32_t(bytes.size()))))
        return false;
    uint32_t n = 0;
    return d.bulkOut(kBulkOut, bytes.data(), uint32_t(bytes.size()), n) == TransferStatus::Ok &&
           n == bytes.size();
}

inline bool writeWords(ktsim::Kt6581Device& d, uint32_t address, const std::vector<uint16_t>& words)
{
    std::vector<uint8_t> b;
    for (uint16_t w : words) {
        b.push_back(uint8_t(w));
        b.push_back(uint8_t(w >> 8));
    }
    return writeMemory(d, address, b);
}

// Image data: header at 0x10000000, direction 0, then the bulk IN.
inline bool readImage(ktsim::Kt6581Device& d, std::vector<uint8_t>& buf, uint32_t length)
{
    buf.assign(length, 0);
    if (!command(d, 0x82, 0, header(0x10000000, length)))
        return false;
    uint32_t n = 0;
    return d.bulkIn(kBulkIn, buf.data(), length, n) == TransferStatus::Ok && n == length;
}

} // namespace simwire
