// Chip set-up of the KT6581: the register tables that bring the scanner chip
// into its working configuration, the analog front end (AFE), clocks and
// step-timer divider, the sharing of chip memory (acceleration tables,
// shading areas, image buffer, gamma tables), and the building blocks and
// one-register setters that scan programming applies to every scan.
//
// Everything reaches the chip through protocol.h. Values computed from other
// registers are taken from the register shadow, never read back.
//
// Every operation answers true for success and false for failure; none logs.
#pragma once

#include "protocol.h"

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Chip configuration. Only gBaseDpi changes at run time: the scan session,
// the self-test and the feed cycle set it to 1200 or 2400 before they
// initialise the chip.

// Chip-memory addresses of the three copies of the scan acceleration table
// and the two copies of the feed acceleration table.
inline constexpr uint32_t gScanTableAddress[3] = {0x10000000, 0x10004000, 0x10008000};
inline constexpr uint32_t gFeedTableAddress[2] = {0x1000C000, 0x10010000};
// Acceleration tables are padded to a multiple of this many entries, and
// hold at most gMaxTableEntries (one 16 KiB area).
inline constexpr int32_t gTableLengthMultiple = 4;
inline constexpr int32_t gMaxTableEntries = 8192;
// Frequencies of the system and auxiliary clocks, and the step-timer divider
// (also the numerator of the tick: 12 / 48 MHz = 0.25 us).
inline constexpr int32_t gSystemClockMHz = 48;
inline constexpr int32_t gAuxClockMHz = 48;
inline constexpr int32_t gTimerDivider = 12;
// 8 selects the shading unity 8192, any other value 16384.
inline constexpr int32_t gShadingUnitySelector = 4;
// Memory size code (register 0x0B bits 0-2) and bank count (register 0x08).
inline constexpr int32_t gMemorySizeCode = 4;
inline constexpr int32_t gMemoryBanks = 1;

// Base resolution of the chip set-up: 1200 or 2400 (1200 at start).
extern uint32_t gBaseDpi;

// ---------------------------------------------------------------------------
// Scan state kept by scan programming and read here and by the motor code:
// the pixel divisor of the scan in force (1, 2 or 4; 0 until the first scan
// is programmed) and the line time in chip ticks (0 until then). Both are
// defined in chip_init.cpp so that every user links without scan programming.
extern uint8_t gPixelDivisor;
extern uint32_t gLineTicks;

// ---------------------------------------------------------------------------
// The chip state shared by chip set-up, motor control, shading upload and
// scan programming. Zero at start; lives as long as the process and survives
// closing and reopening the device link.
struct ChipState {
    uint32_t scanAccelSum;          // sum of the last scan table's counts x stepTimerMultiplier
    uint32_t scanFinalCount;        // last count of that table x stepTimerMultiplier
    int32_t scanStepType;           // scan step type in force (microsteps per full step)
    int32_t feedStepType;           // feed step type in force
    float tickUs;                   // step-timer tick in microseconds (0.25)
    uint16_t segmentLength;         // one image-buffer segment, in 2 KiB units
    uint32_t shadingUnits;          // memory taken by the three shading areas, 2 KiB units
    uint32_t shadingAreaAddress[3]; // chip-memory addresses of shading areas 0, 1, 2
    uint32_t shadingUnity;          // shading gain that stands for 1.0 (16384 or 8192)
    uint16_t pixelStartBase;        // first pixel position of the sensor timing
    uint32_t baseDpi;               // base resolution in force, copied from gBaseDpi
    uint8_t stepTimerMultiplier;    // 1, 2, 4, 8, 16 or 32
    uint8_t lineAverageFactor;      // line-average count plus 1
};
extern ChipState gChipState;

// ---------------------------------------------------------------------------
// Tables (chip_tables.cpp).

// Register initialisation tables: 120 entries each, of which the first
// kInitTablePairs are written; the last three are zero. They differ only in
// pair 43 (register 0x32).
inline constexpr size_t kInitTableEntries = 120;
inline constexpr size_t kInitTablePairs = 117;
extern const RegisterPair gInitTableDefault[kInitTableEntries];
extern const RegisterPair gInitTable2400[kInitTableEntries];
extern const RegisterPair gInitTable1200[kInitTableEntries];

// One AFE register and its 16-bit value.
struct AfePair {
    uint8_t reg;
    uint16_t value;
};
inline constexpr size_t kAfePairCount = 8;
// The AFE initialisation pairs.
extern const AfePair gAfeInitPairs[kAfePairCount];

// Sensor sets, by pixel divisor 1, 2, 4 (sets 0, 1, 2): one register list,
// the same for every divisor, and an AFE set per divisor.
inline constexpr size_t kSensorSetPairs = 37;
inline constexpr size_t kSensorSetCount = 3;
extern const RegisterPair gSensorSetRegisters[kSensorSetPairs];
extern const AfePair gSensorSetAfe[kSensorSetCount][kAfePairCount];

// Clock table: register 0x0B bits 5-7 code (system clock) and the clock code
// for clock indices 16 and 19, by frequency.
struct ClockTableEntry {
    int32_t mhz;
    uint8_t registerCode;
    uint8_t clockCode;
};
inline constexpr size_t kClockTableEntries = 6;
extern const ClockTableEntry gClockTable[kClockTableEntries];
inline constexpr uint8_t kClockIndexSystem = 16;
inline constexpr uint8_t kClockIndexAux = 19;
// Clock code that setAuxClock sends for a frequency outside the table.
inline constexpr uint8_t kAuxClockFallbackCode = 0x0B;

// Memory size by size code (register 0x0B bits 0-2), in 2 KiB units; 0 for
// codes without a size (0 and 7).
extern const uint32_t gMemorySizeUnits[8];

// Chip memory layout. Memory from kChipMemoryBase is counted in 2 KiB units;
// the first kAccelTableUnits hold the five acceleration-table areas, the
// shading areas follow (their size in 8 KiB units depends on the base
// resolution), the image buffer takes the rest. The gamma tables lie apart.
inline constexpr uint32_t kChipMemoryBase = 0x10000000;
inline constexpr uint32_t kMemoryUnitBytes = 2048;
inline constexpr uint32_t kAccelTableBytes = 16384;
inline constexpr uint32_t kAccelTableUnits = 40;
inline constexpr uint32_t kShadingBlockBytes = 8192;
inline constexpr uint32_t kShadingFirstBlock = 10; // register 0xD0, address 0x10014000
inline constexpr uint32_t gGammaTableAddress[3] = {0x01000000, 0x01000200, 0x01000400};
inline constexpr uint32_t kGammaTableEntries = 256;
inline constexpr uint32_t kGammaTableBytes = 512;

// ---------------------------------------------------------------------------
// Initialisation: the register table, the AFE, memory configuration, clocks
// and divider, shading areas, the linear gamma curve and four closing bits.

// With the default table.
bool initChipDefault();
// The 2400 dpi table for 2400, the 1200 dpi table for 1200, else the default.
bool initChipForDpi(int32_t dpi);
// The 2400 dpi table when y is 2400 and x is 1200 or 2400, the 1200 dpi
// table when both are 1200, else the default.
bool initChipForDpiXY(int32_t xDpi, int32_t yDpi);
// The table that initChipForDpiXY writes (for tests and callers that log).
const RegisterPair* initTableForDpiXY(int32_t xDpi, int32_t yDpi);

// Writes the linear gamma curve (mode 1; any other mode writes its inverse)
// to the three gamma tables, with the registers that go with them.
bool uploadDefaultGamma(int32_t mode);
// The gamma registers and tables: registers 0xC5:0xC6, 0xC7:0xC8, 0xC9:0xCA
// := levelWord, 0xBD := reg0xBD, 0xBE := reg0xBE, then the same 256-entry
// curve to the three gamma tables in order; false at the first failed write.
bool writeGammaTables(const uint16_t curve[kGammaTableEntries], uint16_t levelWord,
                      uint8_t reg0xBD, uint8_t reg0xBE);

// The device link, forwarded to the protocol layer.
bool chipOpenDevice(uint16_t vendorId, uint16_t productId);
bool chipCloseDevice();

// ---------------------------------------------------------------------------
// AFE access through registers 0x51 (register number), 0x5D (bits 8-15) and
// 0x5E (bits 0-7).
bool writeAfeRegister(uint8_t reg, uint16_t value);
// AFE registers 2, 3, 4 := the low 8 bits of each gain.
bool writeAfeGain(int32_t gain0, int32_t gain1, int32_t gain2);
// AFE registers 5, 6, 7 := the low 16 bits of each offset.
bool writeAfeOffset(int32_t offset0, int32_t offset1, int32_t offset2);
// Reads one AFE register back (register 0x50, then registers 0x106:0x107).
bool readAfeRegister(uint8_t reg, uint16_t* value);
// AFE gain code <-> factor: factor = 208 / (283 - code).
float afeGainCodeToFactor(int32_t code);
int32_t afeGainFactorToCode(float factor);

// ---------------------------------------------------------------------------
// Set-up and layout.

// Sensor registers and AFE set for pixel divisor 1, 2 or 4; any other
// divisor answers false and writes nothing.
bool loadSensorSet(int32_t pixelDivisor);
// Register 0x0B bits 0-2 := size code; register 0x08 bits 7 and 1 by bank
// count (1, 2 or 3).
bool setMemoryConfig(int32_t sizeCode, int32_t banks);
// tickUs, register 0x0B bits 5-7, clock index 16. A frequency that is not in
// the clock table (0 included) answers false and changes nothing.
bool setSystemClock(int32_t mhz);
// Clock index 19; a frequency outside the table sends code 0x0B.
bool setAuxClock(int32_t mhz);
// Register 0x14 bit 0 and register 0x06 bits 5-7 by divider.
bool setTimerDivider(int32_t divider);
// Shading areas from baseDpi: shadingUnits, shadingAreaAddress, registers
// 0xD0-0xD2. Always true.
bool setShadingAreas();
// Image-buffer segments after the shading areas, registers 0xE0-0xF7, and
// register 0xF8 by code. Refuses (false, nothing written) when the shadowed
// memory size code has no size or the layout does not fit.
bool setMemorySegments(uint8_t twoSegments, uint8_t code);
// Registers 0x28-0x2A from a byte count, a flag and a multiplier.
bool setBufferThreshold(uint32_t byteCount, uint8_t flag, uint32_t multiplier);
// Register 0x05 bits 6-7 by resolution.
bool setDpiClass(int32_t dpi);
// Registers 0x2C-0x2D from the resolution, baseDpi and gPixelDivisor; false
// when baseDpi or the resolution is 0.
bool setDpiFactor(uint16_t dpi);
// pixelStartBase := registers 0x1F:0x20 + 2 x registers 0x21:0x22 (shadow);
// registers 0x80-0x81 := pixelStartBase.
bool setPixelStartBase();
// Registers 0x82-0x84 and 0x85-0x87 from the first and last pixel; false
// when gPixelDivisor is 0.
bool setPixelRange(uint32_t firstPixel, uint32_t lastPixel);
// The first of 2400, 1200, 600, 300 not above dpi, else 300.
int32_t snapResolution(int32_t dpi);

// ---------------------------------------------------------------------------
// One-register setters of scan programming.

bool setScanEnable(uint8_t value);                               // 0x01 bit 0
bool setReg01Bit5(uint32_t value);                               // 0x01 bit 5 (+ 0x06 bit 3)
bool setReg02Bit5(uint8_t value);                                // 0x02 bit 5
bool setReg02Bit6(uint32_t flag);                                // 0x02 bit 6 := (flag low byte == 0)
bool setPixelFormat(uint32_t bitsPerPixel, uint8_t monoChannel); // 0x04 bits 4-7
uint8_t pixelFormatValue(uint32_t bitsPerPixel, uint8_t monoChannel);
bool setReg05Bit3(uint8_t value);                                // 0x05 bit 3
bool setReg06Low(uint8_t mode);                                  // 0x06 bits 0-2 (+ 0xFE, 0xFF)
bool setReg0D(uint8_t first, uint8_t second);                    // 0x0D := 1 + 4
bool setLineAverage(uint8_t count);                              // 0x1D bits 0-4, lineAverageFactor
bool setTotalLines(uint32_t count);                              // 0x25-0x27
