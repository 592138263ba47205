// Chip initialisation, clocks, memory layout and the one-register setters.
#include "chip_init.h"

#include <cmath>
#include <initializer_list>

// Copied into gChipState.baseDpi only when initChipWithTable runs, so changing it takes effect at
// the next initialisation.
uint32_t gBaseDpi = 1200;
uint8_t gPixelDivisor = 0;
uint32_t gLineTicks = 0;
ChipState gChipState{};

namespace {

// Linear search of the clock table by exact frequency; the first match wins, and nullptr means no
// code exists for that frequency.
const ClockTableEntry* findClock(int32_t mhz)
{
    for (const ClockTableEntry& entry : gClockTable) {
        if (entry.mhz == mhz) return &entry;
    }
    return nullptr;
}

// Big-endian pair from the shadow: reg is the high byte, reg + 1 the low byte, e.g. 0x01 and 0x40
// give 0x0140 = 320.
uint16_t shadow16(uint16_t reg)
{
    return uint16_t((gRegisterShadow[reg] << 8) | gRegisterShadow[uint16_t(reg + 1)]);
}

// Stops at the first failed write; the pairs before it stay written.
bool writeAfePairs(const AfePair* pairs, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (!writeAfeRegister(pairs[i].reg, pairs[i].value)) return false;
    }
    return true;
}

// The steps every initialisation shares, with the chosen register table.
bool initChipWithTable(const RegisterPair* table)
{
    // The length is in bytes and covers only the first kInitTablePairs entries, so the three zero
    // entries at the end of each table are never sent.
    if (!writeRegisterList(table, kInitTablePairs * sizeof(RegisterPair))) return false;
    if (!writeAfePairs(gAfeInitPairs, kAfePairCount)) return false;

    // setSystemClock keeps bits 0-4 of register 0x0B from the shadow, so the size code that
    // setMemoryConfig has just written there survives the clock write.
    if (!setMemoryConfig(gMemorySizeCode, gMemoryBanks)) return false;
    if (!setSystemClock(gSystemClockMHz)) return false;
    if (!setAuxClock(gAuxClockMHz)) return false;
    if (!setTimerDivider(gTimerDivider)) return false;

    // Must precede setShadingAreas, which sizes the shading areas from baseDpi.
    gChipState.baseDpi = gBaseDpi;
    // With the selector at 4 the unity is 16384.
    gChipState.shadingUnity = gShadingUnitySelector == 8 ? 8192 : 16384;

    setShadingAreas();
    if (!uploadDefaultGamma(1)) return false;

    // Closing bits; their results do not decide the initialisation.
    writeRegisterBits(0x34, 2, 2, 0);
    writeRegisterBits(0x34, 5, 2, 0);
    writeRegisterBits(0x35, 0, 1, 0);
    writeRegisterBits(0x35, 1, 1, 1);
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Initialisation.

bool initChipDefault()
{
    return initChipWithTable(gInitTableDefault);
}

// Only exact matches pick a special table; 1600 or 600, for example, get the default.
bool initChipForDpi(int32_t dpi)
{
    const RegisterPair* table = gInitTableDefault;
    if (dpi == 2400) {
        table = gInitTable2400;
    } else if (dpi == 1200) {
        table = gInitTable1200;
    }
    return initChipWithTable(table);
}

// Both conditions need an exact y: x 2400 with y 1200, or x 600 with y 2400, fall through to the
// default table.
const RegisterPair* initTableForDpiXY(int32_t xDpi, int32_t yDpi)
{
    if (yDpi == 2400 && (xDpi == 1200 || xDpi == 2400)) return gInitTable2400;
    if (xDpi == 1200 && yDpi == 1200) return gInitTable1200;
    return gInitTableDefault;
}

bool initChipForDpiXY(int32_t xDpi, int32_t yDpi)
{
    return initChipWithTable(initTableForDpiXY(xDpi, yDpi));
}

bool writeGammaTables(const uint16_t curve[kGammaTableEntries], uint16_t levelWord,
                      uint8_t reg0xBD, uint8_t reg0xBE)
{
    if (!writeRegister16(0xC5, levelWord)) return false;
    if (!writeRegister16(0xC7, levelWord)) return false;
    if (!writeRegister16(0xC9, levelWord)) return false;
    if (!writeRegister(0xBD, reg0xBD)) return false;
    if (!writeRegister(0xBE, reg0xBE)) return false;

    // Each curve entry goes out low byte first, so 0x0100 becomes 00 01; the same 512 bytes then
    // go to every gamma table address in turn.
    uint8_t bytes[kGammaTableBytes];
    for (uint32_t k = 0; k < kGammaTableEntries; ++k) {
        bytes[2 * k] = uint8_t(curve[k] & 0xFF);
        bytes[2 * k + 1] = uint8_t(curve[k] >> 8);
    }
    for (uint32_t address : gGammaTableAddress) {
        if (!writeDeviceMemory(address, bytes, kGammaTableBytes)) return false;
    }
    return true;
}

bool uploadDefaultGamma(int32_t mode)
{
    uint16_t curve[kGammaTableEntries];
    if (mode == 1) {
        // Linear: entry k is 256 (k + 1), from 256 up to 65280 at k = 254, with the last entry
        // forced to 0xFFFF; the inverse runs from 65279 down to 255 and ends at 0, and swaps the
        // level word and the 0xBD/0xBE values.
        for (uint32_t k = 0; k < 255; ++k) curve[k] = uint16_t(256 * (k + 1));
        curve[255] = 0xFFFF;
        return writeGammaTables(curve, 0, 0, 7);
    }
    for (uint32_t k = 0; k < 255; ++k) curve[k] = uint16_t(0xFEFF - 256 * k);
    curve[255] = 0;
    return writeGammaTables(curve, 0xFFFF, 7, 0);
}

bool chipOpenDevice(uint16_t vendorId, uint16_t productId)
{
    return openDeviceLink(vendorId, productId);
}

bool chipCloseDevice()
{
    return closeDeviceLink();
}

// ---------------------------------------------------------------------------
// AFE.

bool writeAfeRegister(uint8_t reg, uint16_t value)
{
    // Sent as one list, in this order: the AFE register number, then the value's high byte, then
    // its low byte.
    const RegisterPair list[3] = {
        {0x51, reg},
        {0x5D, uint16_t(value >> 8)},
        {0x5E, uint16_t(value & 0xFF)},
    };
    return writeRegisterList(list, sizeof list);
}

bool writeAfeGain(int32_t gain0, int32_t gain1, int32_t gain2)
{
    // The && chain stops at the first failure, so a failed gain0 leaves registers 3 and 4
    // unwritten.
    return writeAfeRegister(2, uint16_t(gain0 & 0xFF)) &&
           writeAfeRegister(3, uint16_t(gain1 & 0xFF)) &&
           writeAfeRegister(4, uint16_t(gain2 & 0xFF));
}

bool writeAfeOffset(int32_t offset0, int32_t offset1, int32_t offset2)
{
    return writeAfeRegister(5, uint16_t(offset0 & 0xFFFF)) &&
           writeAfeRegister(6, uint16_t(offset1 & 0xFFFF)) &&
           writeAfeRegister(7, uint16_t(offset2 & 0xFFFF));
}

bool readAfeRegister(uint8_t reg, uint16_t* value)
{
    if (value == nullptr) return false;
    // Reading selects the AFE register through 0x50, not the 0x51 that writes use; *value is left
    // untouched when any step fails.
    if (!writeRegister(0x50, reg)) return false;
    uint8_t high = 0;
    uint8_t low = 0;
    if (!readRegister(0x106, &high)) return false;
    if (!readRegister(0x107, &low)) return false;
    *value = uint16_t(high * 256 + low);
    return true;
}

// Code 75 gives 208 / 208 = 1.0 and code 255 gives 208 / 28, about 7.43; code 283 would divide by
// zero and answers 0.
float afeGainCodeToFactor(int32_t code)
{
    const float denominator = float(283 - code);
    if (denominator == 0.0f) return 0.0f;
    return 208.0f / denominator;
}

int32_t afeGainFactorToCode(float factor)
{
    // Codes are 8-bit; a factor that is not positive has no code.
    if (!(factor > 0.0f) || !std::isfinite(factor)) return 0;
    // The inverse truncates toward zero: factor 1.0 gives 75 and factor 2.0 gives 283 - 104 = 179;
    // any factor below 208 / 283 (about 0.735) goes negative and is clamped to 0.
    const float code = std::trunc(283.0f - 208.0f / factor);
    if (code < 0.0f) return 0;
    if (code > 255.0f) return 255;
    return int32_t(code);
}

// ---------------------------------------------------------------------------
// Set-up and layout.

bool loadSensorSet(int32_t pixelDivisor)
{
    // The register list is the same for every divisor; the divisor only picks the AFE set. An
    // unknown divisor returns before anything is written.
    size_t set;
    switch (pixelDivisor) {
    case 1: set = 0; break;
    case 2: set = 1; break;
    case 4: set = 2; break;
    default: return false;
    }
    if (!writeRegisterList(gSensorSetRegisters, sizeof gSensorSetRegisters)) return false;
    return writeAfePairs(gSensorSetAfe[set], kAfePairCount);
}

bool setMemoryConfig(int32_t sizeCode, int32_t banks)
{
    // Only the low three bits of the size code are kept. A bank count other than 1, 2 or 3 leaves
    // register 0x08 alone and still answers true.
    if (!writeRegisterBits(0x0B, 0, 3, uint8_t(sizeCode & 0x07))) return false;
    switch (banks) {
    case 1:
        return writeRegisterBits(0x08, 7, 1, 0) && writeRegisterBits(0x08, 1, 1, 0);
    case 2:
        return writeRegisterBits(0x08, 7, 1, 1) && writeRegisterBits(0x08, 1, 1, 0);
    case 3:
        return writeRegisterBits(0x08, 7, 1, 0) && writeRegisterBits(0x08, 1, 1, 1);
    default:
        return true;
    }
}

bool setSystemClock(int32_t mhz)
{
    // A frequency without a clock code (0 among them) would leave the tick
    // and the chip's clock disagreeing, or divide by zero: refuse it.
    const ClockTableEntry* clock = findClock(mhz);
    if (clock == nullptr) return false;

    // With divider 12 and 48 MHz this gives 0.25 us. tickUs is set before the register writes, so
    // it keeps the new value even if a write fails.
    gChipState.tickUs = float(gTimerDivider) / float(mhz);
    const uint8_t value = uint8_t((gRegisterShadow[0x0B] & 0x1F) | (clock->registerCode << 5));
    if (!writeRegister(0x0B, value)) return false;
    return writeClockCode(kClockIndexSystem, clock->clockCode);
}

bool setAuxClock(int32_t mhz)
{
    const ClockTableEntry* clock = findClock(mhz);
    // Unlike the system clock, an unknown frequency is not refused; it sends the fallback code.
    return writeClockCode(kClockIndexAux, clock != nullptr ? clock->clockCode : kAuxClockFallbackCode);
}

bool setTimerDivider(int32_t divider)
{
    // Bit 0 of register 0x14 is set only for divider 16. The code written for divider 12 is 0, and
    // setBufferThreshold later reads that code back from the shadow.
    if (!writeRegisterBits(0x14, 0, 1, divider == 16 ? 1 : 0)) return false;
    uint8_t code;
    switch (divider) {
    case 8: code = 2; break;
    case 12: code = 0; break;
    case 16: code = 7; break;
    default: code = 6; break;
    }
    return writeRegisterBits(0x06, 5, 3, code);
}

bool setShadingAreas()
{
    // One line of 13 inches at the base resolution, two words per pixel,
    // four of every 256 words free, in 8 KiB blocks.
    const float a = std::trunc(float(gChipState.baseDpi) * 13.0f * 2.0f * 256.0f / 252.0f *
                               (1.0f / 1024.0f));
    const uint32_t b = uint32_t(a) / 4 + 1;

    gChipState.shadingUnits = 12 * b;
    // The results of these writes are ignored, which is why the function always answers true.
    writeRegister(0xD0, uint8_t(kShadingFirstBlock));
    writeRegister(0xD1, uint8_t(kShadingFirstBlock + b));
    writeRegister(0xD2, uint8_t(kShadingFirstBlock + 2 * b));
    gChipState.shadingAreaAddress[0] = kChipMemoryBase + kShadingBlockBytes * kShadingFirstBlock;
    gChipState.shadingAreaAddress[1] = kChipMemoryBase + kShadingBlockBytes * (kShadingFirstBlock + b);
    gChipState.shadingAreaAddress[2] =
        kChipMemoryBase + kShadingBlockBytes * (kShadingFirstBlock + 2 * b);
    return true;
}

bool setMemorySegments(uint8_t twoSegments, uint8_t code)
{
    // The bank count is decoded the way setMemoryConfig encodes it: bit 1 means 3 banks, else bit
    // 7 means 2, else 1.
    const uint32_t size = gMemorySizeUnits[gRegisterShadow[0x0B] & 0x07];
    const uint8_t reg08 = gRegisterShadow[0x08];
    const uint32_t banks = (reg08 & 0x02) ? 3 : (reg08 & 0x80) ? 2 : 1;
    const int64_t capacity = int64_t(size) * banks;
    // Free memory starts after the 40 acceleration-table units and the shading areas, e.g. unit
    // 136 at base 1200.
    const int64_t start = int64_t(kAccelTableUnits) + gChipState.shadingUnits;
    const int64_t freeUnits = capacity - start;

    // An unknown size code, a memory too small for the two segments, or one
    // whose units the 16-bit segment registers cannot name: refuse rather
    // than program wrapped segment bounds.
    if (size == 0 || freeUnits < 2 || capacity - 1 > 0xFFFF) return false;

    if (twoSegments) {
        // An odd free unit is left unused. segmentLength changes only when twoSegments is set;
        // otherwise setBufferThreshold keeps using the previous value.
        const uint32_t length = uint32_t(freeUnits / 2);
        gChipState.segmentLength = uint16_t(length);
        const uint32_t s = uint32_t(start);
        const uint16_t bounds[4] = {uint16_t(s), uint16_t(s + length - 1), uint16_t(s + length),
                                    uint16_t(s + 2 * length - 1)};
        // With 1000 free units from unit 136, the bounds are 136, 635, 636 and 1135. The same four
        // words go to the three register copies at 0xE0, 0xE8 and 0xF0.
        for (uint16_t copy = 0; copy < 3; ++copy) {
            for (uint16_t i = 0; i < 4; ++i) {
                writeRegister16(uint16_t(0xE0 + 8 * copy + 2 * i), bounds[i]);
            }
        }
    }
    // Codes 0, 1 and 2 write 1, 35 and 69; a larger code leaves 0xF8 untouched.
    if (code <= 2) writeRegister(0xF8, uint8_t(34 * code + 1));
    return true;
}

bool setBufferThreshold(uint32_t byteCount, uint8_t flag, uint32_t multiplier)
{
    const uint8_t dividerCode = uint8_t((gRegisterShadow[0x06] >> 5) & 0x07);
    // Divider code 2 (divider 8) drops the segment term from the threshold.
    const double x = dividerCode == 2 ? 0.0 : double(16 * int32_t(gChipState.segmentLength) - 4);
    const double d = flag != 0 ? 2.0 : 6.0;
    // For 12000 bytes, flag 0 (d = 6), multiplier 1 and segmentLength 500: 0.25 x (1000 + 7996) =
    // 2249. A negative result, such as -1 with no bytes and segmentLength 0, is written as 0.
    const double value = std::trunc(0.25 * (double(multiplier) * (double(byteCount) * 0.5 / d) + x));
    // The 24-bit register saturates rather than wraps.
    uint32_t threshold = 0;
    if (value >= double(0xFFFFFF)) {
        threshold = 0xFFFFFF;
    } else if (value > 0.0) {
        threshold = uint32_t(value);
    }
    return writeRegister24(0x28, threshold);
}

bool setDpiClass(int32_t dpi)
{
    // 1600 shares class 2 with 2400; any resolution not listed here, such as 150 or 4800, gets
    // class 3.
    uint8_t cls;
    switch (dpi) {
    case 300:
    case 600: cls = 0; break;
    case 1200: cls = 1; break;
    case 1600:
    case 2400: cls = 2; break;
    default: cls = 3; break;
    }
    return writeRegisterBits(0x05, 6, 2, cls);
}

bool setDpiFactor(uint16_t dpi)
{
    const uint32_t base = gChipState.baseDpi;
    // Before the first initialisation the base is 0; with it (or a zero
    // resolution) the factor is undefined.
    if (base == 0 || dpi == 0) return false;

    // At base 1200 with divisor 4, 300 dpi gives 4 x 1200 / 4 = 1200. The 67 and 133 cases use
    // denominators 18 and 9, giving trunc(266.7) = 266 and trunc(533.3) = 533. Only the low 16
    // bits of the factor are written.
    const float numerator = base == 3200 ? 4800.0f : base == 1600 ? 2400.0f : float(base);
    float denominator;
    if (dpi == 67) {
        denominator = float(base) * 3.0f / 200.0f;
    } else if (dpi == 133) {
        denominator = float(base) * 3.0f / 400.0f;
    } else {
        denominator = float(base) / float(dpi);
    }
    const float factor = std::trunc(float(gPixelDivisor) * (numerator / denominator));
    if (!std::isfinite(factor) || factor < 0.0f || factor >= 4294967296.0f) return false;
    return writeRegister16(0x2C, uint16_t(uint64_t(factor) & 0xFFFF));
}

bool setPixelStartBase()
{
    // Wraps to 16 bits. It must run before setPixelRange, which adds pixelStartBase to each
    // position.
    gChipState.pixelStartBase = uint16_t(shadow16(0x1F) + 2 * shadow16(0x21));
    return writeRegister16(0x80, gChipState.pixelStartBase);
}

bool setPixelRange(uint32_t firstPixel, uint32_t lastPixel)
{
    // The divisor is 0 until scan programming has set it.
    if (gPixelDivisor == 0) return false;
    // Integer division: with divisor 4 and base 320, pixel 100 becomes 25 + 320 = 345.
    if (!writeRegister24(0x82, firstPixel / gPixelDivisor + gChipState.pixelStartBase)) return false;
    return writeRegister24(0x85, lastPixel / gPixelDivisor + gChipState.pixelStartBase);
}

int32_t snapResolution(int32_t dpi)
{
    // 1000 snaps to 600; anything below 300 (200, say) matches nothing and also ends at 300.
    for (int32_t r : {2400, 1200, 600, 300}) {
        if (r <= dpi) return r;
    }
    return 300;
}

// ---------------------------------------------------------------------------
// One-register setters.

bool setScanEnable(uint8_t value)
{
    return writeRegisterBits(0x01, 0, 1, value);
}

bool setReg01Bit5(uint32_t value)
{
    // When the value's low byte is nonzero, register 0x06 bit 3 is also set to 1, unless the
    // shading unity is 8192.
    if (!writeRegisterBits(0x01, 5, 1, uint8_t(value))) return false;
    if ((value & 0xFF) == 0) return true;
    return writeRegisterBits(0x06, 3, 1, gChipState.shadingUnity != 8192 ? 1 : 0);
}

bool setReg02Bit5(uint8_t value)
{
    return writeRegisterBits(0x02, 5, 1, value);
}

bool setReg02Bit6(uint32_t flag)
{
    // The bit is inverted: flag 0 writes 1.
    return writeRegisterBits(0x02, 6, 1, (flag & 0xFF) == 0 ? 1 : 0);
}

uint8_t pixelFormatValue(uint32_t bitsPerPixel, uint8_t monoChannel)
{
    // Mono channels 0, 1, 2 add 1, 2, 3 and any other channel adds 0: 16 bits on channel 1 gives
    // 6. 48 bits always gives 4, and an unknown depth gives 0.
    const uint8_t k = monoChannel < 3 ? uint8_t(monoChannel + 1) : 0;
    switch (bitsPerPixel) {
    case 1: return uint8_t(8 + k);
    case 8: return k;
    case 16: return uint8_t(4 + k);
    case 48: return 4;
    default: return 0;
    }
}

bool setPixelFormat(uint32_t bitsPerPixel, uint8_t monoChannel)
{
    return writeRegisterBits(0x04, 4, 4, pixelFormatValue(bitsPerPixel, monoChannel));
}

bool setReg05Bit3(uint8_t value)
{
    return writeRegisterBits(0x05, 3, 1, value);
}

bool setReg06Low(uint8_t mode)
{
    // Mode 0 only clears the bits. Any other mode first sets 0xFE bits 0-3 to 8 and 0xFF to 0,
    // with those results ignored, then writes 2 for mode 1 and 3 for the rest.
    if (mode == 0) return writeRegisterBits(0x06, 0, 3, 0);
    writeRegisterBits(0xFE, 0, 4, 8);
    writeRegister(0xFF, 0);
    return writeRegisterBits(0x06, 0, 3, mode == 1 ? 2 : 3);
}

bool setReg0D(uint8_t first, uint8_t second)
{
    // Both flags set give 5.
    return writeRegister(0x0D, uint8_t((first != 0 ? 1 : 0) + (second != 0 ? 4 : 0)));
}

bool setLineAverage(uint8_t count)
{
    // lineAverageFactor is stored before the register write, so it holds count + 1 even if the
    // write fails.
    gChipState.lineAverageFactor = uint8_t(count + 1);
    return writeRegisterBits(0x1D, 0, 5, count);
}

bool setTotalLines(uint32_t count)
{
    return writeRegister24(0x25, count);
}
