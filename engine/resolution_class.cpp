/*
 * Maps a horizontal resolution to one of four classes and writes that class's register bits from a
 * fixed table. Each table row holds one value per class. Writes go in table order, and the first
 * failed write stops them.
 */
#include "resolution_class.h"

#include "protocol.h"

#include <array>
#include <cstddef>

namespace {

// One write of the resolution-class table: a bit field (or, with width 8, the
// whole register) and its value per class; kSkip leaves the class alone.
constexpr int16_t kSkip = -1;

struct ClassWrite {
    uint16_t reg;
    uint8_t shift;
    uint8_t width;
    std::array<int16_t, 4> value;  // 2400, 1200, 600, other
};

constexpr ClassWrite kResolutionClassWrites[] = {
    {0x35, 0, 1, {1, 1, 1, 1}},
    {0x36, 4, 1, {1, 1, 1, 1}},
    {0x33, 4, 1, {0, 0, 0, 0}},
    {0x4F, 3, 1, {1, 0, 0, 1}},
    {0x36, 1, 1, {kSkip, 1, 1, kSkip}},
    {0x33, 1, 1, {kSkip, 1, 0, kSkip}},
    {0x68, 0, 8, {0x00, kSkip, kSkip, 0x00}},
    {0x69, 0, 8, {0x6D, kSkip, kSkip, 0x6D}},
    {0x13, 5, 3, {1, kSkip, kSkip, 1}},
    {0x12, 5, 3, {7, kSkip, kSkip, 7}},
    {0x1E, 3, 1, {0, kSkip, kSkip, 1}},
    {0x32, 0, 1, {kSkip, 1, 0, kSkip}},
    {0x19, 7, 1, {kSkip, kSkip, kSkip, 1}},
};

} // namespace

ResolutionClass resolutionClassOf(uint64_t xDpi)
{
    switch (xDpi) {
    case 2400: return ResolutionClass::Dpi2400;
    case 1200: return ResolutionClass::Dpi1200;
    case 600: return ResolutionClass::Dpi600;
    default: return ResolutionClass::Other;
    }
}

bool writeResolutionClassBits(ResolutionClass cls)
{
    // The enum order Dpi2400, Dpi1200, Dpi600, Other matches the column order of value, so the
    // class indexes it directly; for example, Dpi600 reads column 2.
    const auto column = static_cast<size_t>(cls);
    for (const ClassWrite& w : kResolutionClassWrites) {
        const int16_t v = w.value[column];
        if (v == kSkip)
            continue;
        // Width 8 writes the whole register and ignores shift, so for Other the register 0x68 row
        // writes 0x00 outright. Narrower fields go through writeRegisterBits.
        const bool ok = w.width == 8 ? writeRegister(w.reg, uint8_t(v))
                                     : writeRegisterBits(w.reg, w.shift, w.width, uint8_t(v));
        if (!ok)
            return false;
    }
    return true;
}

