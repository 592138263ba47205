// The KT6581's command protocol: vendor control requests (bRequest 0x0C)
// for registers, clock codes and counters, acknowledged memory headers for
// chip memory and image data, and the register shadow on which every
// bit-field write rests.
//
// Every operation answers true for success and false for failure.
#pragma once

#include <cstddef>
#include <cstdint>

// One element of a register list. Only the low 8 bits of value are written.
struct RegisterPair {
    uint16_t reg;
    uint16_t value;
};

// The last value the engine wrote to each of the 512 registers (low byte of
// value; reg stays 0). Written before every send, kept when a send fails,
// never filled from the chip.
struct RegisterShadow {
    RegisterPair entries[512];
    uint8_t operator[](uint16_t reg) const { return uint8_t(entries[reg & 0x1FF].value); }
};
extern RegisterShadow gRegisterShadow;

constexpr uint16_t kScannerVendorID = 0x2E5A;
constexpr uint16_t kScannerProductID = 0xD011;

constexpr uint32_t kImageDataAddress = 0x10000000;
constexpr uint32_t kScanCounterLatchWord = 0x01100000;

// Link.
bool openDeviceLink(uint16_t vendorId, uint16_t productId);
bool closeDeviceLink();
bool linkBulkRead(void* buffer, uint32_t length);
bool linkBulkWrite(const void* buffer, uint32_t length);

// Raw requests. sendCommand holds the link's lock across the command and its
// acknowledgement. vendorReadRequest zeroes buffer first and succeeds only
// when the whole length arrived.
bool sendCommand(uint16_t wValue, uint16_t wIndex, uint16_t length, const void* data);
bool vendorReadRequest(uint16_t wValue, uint16_t wIndex, uint16_t length, void* buffer);
bool readAcknowledge();

// Registers. Numbers above 0x1FF are refused before the shadow is touched.
// writeRegisterBits masks value to its field and refuses fields that are
// empty or reach past bit 7; writeRegister16/24 refuse runs that leave
// bank 0 (they would land on other bank-0 registers on the wire).
bool readRegister(uint16_t reg, uint8_t* value);
bool readRegister16(uint16_t reg, uint16_t* value);
bool readRegister24(uint16_t reg, uint32_t* value);
bool readRegister32(uint16_t reg, uint32_t* value);
bool writeRegister(uint16_t reg, uint8_t value);
bool writeRegisterBits(uint16_t reg, uint8_t shift, uint8_t width, uint8_t value);
bool writeRegister16(uint16_t reg, uint16_t value);
bool writeRegister24(uint16_t reg, uint32_t value);
bool writeRegisterList(const RegisterPair* list, size_t sizeBytes);

// Clock codes, memory and image data.
bool writeClockCode(uint8_t clockIndex, uint8_t code);
bool writeDeviceMemory(uint32_t address, const void* buffer, uint32_t length);
bool readDeviceMemory(uint32_t address, void* buffer, uint32_t length);
bool readImageData(void* buffer, uint32_t length);

// Counters and status.
bool latchScanCounter(uint32_t word);
bool readScanCounter(uint32_t* count);
bool readStatusRequest(uint8_t* status);
bool readStatusFlag(bool* flag);
bool sendCounterCommand3(uint32_t word);
bool sendCounterCommand5(uint32_t word);
bool readCounterIndex1(uint32_t* word);

// Timing, through the engine clock (engine_clock.h). delayMs is a pause the
// hardware needs (a settling time); pollPause is the pause between two polls
// of a hardware wait, which spares the bus a request every few microseconds
// and changes nothing else: a wait still ends at the first poll that sees
// its event, within a pause of it, and its limit is counted on the clock.
inline constexpr uint32_t kPollPauseMs = 1;
void delayMs(uint32_t ms);
void pollPause();
uint64_t clockMs();

// The limit a hardware wait (the motor's idle, the image data) applies:
// limitMs, its own limit, unless a cap was set below it. The cap is a test
// seam: the hostile-device fuzz target, whose devices often never answer,
// caps every wait for its own run so that an input spends milliseconds, not
// a minute of polling. 0, the default, leaves every limit as it is; nothing
// in the engine or the device module sets it.
uint64_t hardwareWaitLimitMs(uint64_t limitMs);
void setHardwareWaitCapMs(uint64_t capMs);
