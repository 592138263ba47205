// Lamp, feeder and auxiliary control bits.
#include "lamp_control.h"

#include "chip_init.h"
#include "protocol.h"

#include <algorithm>

namespace {

// Answers one bit of the register as 0 or 1; a null output or failed read gives false before *out
// is written.
bool readBit(uint16_t reg, uint8_t bit, int32_t* out)
{
    if (out == nullptr) return false;
    uint8_t value = 0;
    if (!readRegister(reg, &value)) return false;
    *out = (value >> bit) & 1;
    return true;
}

} // namespace

bool setLampBit4(uint8_t value)
{
    return writeRegisterBits(0x03, 4, 1, value);
}

bool setLampBit5(uint8_t value)
{
    return writeRegisterBits(0x03, 5, 1, value);
}

bool readLampSensor(uint8_t* out)
{
    if (out == nullptr) return false;
    uint8_t value = 0;
    if (!readRegister(0x101, &value)) return false;
    *out = (value >> 2) & 1;
    return true;
}

// Register 0x03 is written three times so the enable bit, bit 7, goes on only after the count
// (bits 0-3) and the scale are in place; a failure after the first write leaves bit 7 clear.
bool setLampTimer(int32_t value)
{
    // A negative time has no count: it disables the timer like 0.
    const int32_t v = std::max(value, int32_t(0));

    uint8_t status = 0;
    if (!readRegister(0x101, &status)) return false;
    // The lamp-on bit as the lamp sensor reports it.
    const uint8_t base = uint8_t((gRegisterShadow[0x03] & ~0x10) | ((status & 0x04) ? 0x10 : 0));

    if (v == 0) return writeRegister(0x03, uint8_t(base & 0x7F));

    int32_t count;
    uint8_t scale;
    // Below 16 the count is the value at scale 0, 16 to 31 halve it at scale 1, from 32 quarter it
    // at scale 2 with the value capped at 60: 45 gives count 11, 100 gives 15.
    if (v < 16) {
        count = v;
        scale = 0;
    } else if (v < 32) {
        count = v / 2;
        scale = 1;
    } else {
        count = std::min(v, int32_t(60)) / 4;
        scale = 2;
    }
    const uint8_t timed = uint8_t(count | (base & 0x70));
    if (!writeRegister(0x03, timed)) return false;
    if (!writeRegisterBits(0x05, 4, 2, scale)) return false;
    return writeRegister(0x03, uint8_t(timed | 0x80));
}

bool setReg0ABit4(uint8_t value)
{
    return writeRegisterBits(0x0A, 4, 1, value);
}

bool writeRegsFAFB(uint16_t a, uint16_t b)
{
    // The second value starts at 0xFB, so its high byte replaces a's low byte.
    if (!writeRegister16(0xFA, a)) return false;
    return writeRegister16(0xFB, b);
}

bool setReg0ABit5(uint8_t value)
{
    return writeRegisterBits(0x0A, 5, 1, value);
}

bool readPageNumber(uint8_t* out)
{
    if (out == nullptr) return false;
    uint8_t value = 0;
    if (!readRegister(0xBF, &value)) return false;
    *out = value & 0x3F;
    return true;
}

bool readReg100Bit7(int32_t* out)
{
    return readBit(0x100, 7, out);
}

bool readReg100Bit3(int32_t* out)
{
    // The scan-enable clear is not checked: once the bit was read the answer is true.
    if (!readBit(0x100, 3, out)) return false;
    if (*out != 0) setScanEnable(0);
    return true;
}

bool setGpioScanState()
{
    // Each write's result is ignored, so the call answers true even when a write fails.
    writeRegisterBits(0x34, 5, 1, 1);
    writeRegisterBits(0x15, 0, 1, 1);
    writeRegisterBits(0x38, 2, 1, 0);
    writeRegisterBits(0x30, 0, 1, 1);
    writeRegisterBits(0x35, 7, 1, 0);
    writeRegisterBits(0x35, 4, 2, 3);
    writeRegisterBits(0x32, 4, 2, 0);
    writeRegisterBits(0x38, 4, 1, 1);
    writeRegisterBits(0x37, 4, 1, 1);
    writeRegisterBits(0x35, 1, 1, 1);
    writeRegisterBits(0x32, 1, 1, 1);
    writeRegisterBits(0x36, 3, 1, 1);
    writeRegisterBits(0x36, 1, 1, 1);
    writeRegisterBits(0x33, 3, 1, 1);
    writeRegisterBits(0x33, 1, 1, 0);
    writeRegisterBits(0x35, 6, 1, 1);
    writeRegisterBits(0x32, 6, 1, 0);
    return true;
}

bool clearGpioScanState()
{
    // Reverses the set pattern at 0x34 bit 5, 0x15 bit 0, 0x37 bit 4 and 0x32 bits 1 and 6, and
    // writes 0x38 bit 4 and 0x35 bits 1 and 6 as 1 again; the other fields of the set pattern keep
    // their values.
    writeRegisterBits(0x34, 5, 1, 0);
    writeRegisterBits(0x15, 0, 1, 0);
    writeRegisterBits(0x38, 4, 1, 1);
    writeRegisterBits(0x37, 4, 1, 0);
    writeRegisterBits(0x35, 1, 1, 1);
    writeRegisterBits(0x32, 1, 1, 0);
    writeRegisterBits(0x35, 6, 1, 1);
    writeRegisterBits(0x32, 6, 1, 1);
    return true;
}

bool setReg02Bit0(uint8_t value)
{
    return writeRegisterBits(0x02, 0, 1, value);
}

bool setReg03Bit6(uint8_t value)
{
    return writeRegisterBits(0x03, 6, 1, value);
}

bool setReg09Bit3(uint32_t flag)
{
    // Inverted, on the low byte only: 0 and 0x100 set the bit, 1 clears it.
    return writeRegisterBits(0x09, 3, 1, (flag & 0xFF) == 0 ? 1 : 0);
}

bool setReg01Bit6(uint8_t value)
{
    return writeRegisterBits(0x01, 6, 1, value);
}

bool setReg1EHigh(uint32_t value)
{
    // When clearing 0x1C bit 3 fails, 0x1E is not written. Example: 100 gives 3, 600 gives 20,
    // held at 15.
    if (!writeRegisterBits(0x1C, 3, 1, 0)) return false;
    // The 4-bit field holds at its largest count rather than wrapping a long
    // time into a short one.
    return writeRegisterBits(0x1E, 4, 4, uint8_t(std::min(value / 30, uint32_t(15))));
}

bool setReg17High(uint8_t value)
{
    return writeRegisterBits(0x17, 6, 2, value);
}

bool setReg0DFeeder()
{
    writeRegister(0x0D, 2);
    writeRegisterBits(0x08, 6, 1, 1);
    return true;
}

bool readReg31Bit7Inverted(int32_t* out)
{
    int32_t bit = 0;
    // A null output or failed read gives false with *out untouched; otherwise 1 means bit 7 is
    // clear.
    if (out == nullptr || !readBit(0x31, 7, &bit)) return false;
    *out = 1 - bit;
    return true;
}

bool readReg100Bit6(int32_t* out)
{
    return readBit(0x100, 6, out);
}
