/*
 * Carries every exchange with the chip: register reads and writes, clock codes and counters as
 * vendor control requests, and chip memory or image data as a memory header followed by a bulk
 * transfer. Each command is followed by an acknowledgement read, under the link's recursive lock,
 * so no other thread's request slips between them. Register writes update gRegisterShadow first;
 * bit-field writes compute their byte from it, never from the chip. Register lists are batched
 * into packets of up to 32 pairs per bank. Timing and the hardware-wait cap go through the engine
 * clock and an atomic word.
 */
#include "protocol.h"

#include "engine_clock.h"
#include "usb_transport.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

// A global, so every entry starts at zero: until the engine writes a register, bit-field writes
// treat it as 0.
RegisterShadow gRegisterShadow;

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Atomic so a test can set the cap while another thread reads it; 0 means no cap.
std::atomic<uint64_t> gHardwareWaitCapMs{0};

// wValue and wIndex of the request set (bRequest is always 0x0C).
constexpr uint16_t kRegisterWrite = 0x83;      // | 0x100 for bank 1
constexpr uint16_t kRegisterRead = 0x8E;       // | 0x100 for bank 1
constexpr uint16_t kRegisterReadIndex = 0x22;  // + register's low byte x 256
constexpr uint16_t kStatusRequest = 0x8E;
constexpr uint16_t kAcknowledgeIndex = 0x20;
constexpr uint16_t kStatusByteIndex = 0x21;
constexpr uint16_t kStatusFlagIndex = 0x00;
constexpr uint16_t kMemoryHeader = 0x82;
constexpr uint16_t kMemoryRead = 0;
constexpr uint16_t kMemoryWrite = 1;
constexpr uint16_t kClockCode = 0x8C;
constexpr uint16_t kCounterCommand = 0x8B;
constexpr uint16_t kCounterRead = 0x8A;
constexpr uint16_t kScanCounterLatchIndex = 6;
constexpr uint16_t kScanCounterReadIndex = 5;

constexpr uint8_t kAccepted = 0x55;  // acknowledgement and register-read marker
constexpr uint16_t kLastRegister = 0x1FF;
constexpr size_t kPairsPerPacket = 32;

// Registers 0x100-0x1FF give 0x100, which is ORed into wValue to address bank 1: register 0x102
// reads with wValue 0x18E.
uint16_t bankBit(uint16_t reg)
{
    return reg & 0x100;
}

void putLe32(uint8_t* out, uint32_t v)
{
    out[0] = uint8_t(v);
    out[1] = uint8_t(v >> 8);
    out[2] = uint8_t(v >> 16);
    out[3] = uint8_t(v >> 24);
}

uint32_t getLe32(const uint8_t* in)
{
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 |
           uint32_t(in[3]) << 24;
}

// Indexes without masking, so every caller checks reg <= 0x1FF first.
void setShadow(uint16_t reg, uint8_t value)
{
    gRegisterShadow.entries[reg].value = value;
}

// One register write of the pairs in packet (2 bytes a pair) on a bank.
bool sendRegisterPacket(uint16_t bank, const uint8_t* packet, size_t pairs)
{
    // Each pair carries only the register's low byte; the bank travels in wValue. At most 32
    // pairs, so the length is at most 64 bytes.
    return sendCommand(kRegisterWrite | bank, 0, uint16_t(pairs * 2), packet);
}

// Register read of n value bytes, most significant first, then the marker.
bool readRegisterBytes(uint16_t reg, unsigned n, uint32_t& value)
{
    if (reg > kLastRegister)
        return false;
    uint8_t reply[5];
    // The register's low byte goes in the high byte of wIndex: register 0x1A5 gives wValue 0x18E
    // and wIndex 0xA522.
    uint16_t wIndex = uint16_t((reg & 0xFF) << 8) | kRegisterReadIndex;
    // The reply holds n value bytes and then the marker at index n; the 5-byte buffer allows n up
    // to 4, the most any caller asks for.
    if (!vendorReadRequest(kRegisterRead | bankBit(reg), wIndex, uint16_t(n + 1), reply) ||
        reply[n] != kAccepted)
        return false;
    value = 0;
    // Big-endian: a reply of 0x12, 0x34, 0x55 with n = 2 gives 0x1234.
    for (unsigned i = 0; i < n; ++i)
        value = value << 8 | reply[i];
    return true;
}

// The run of n registers from reg lies within bank 0.
bool bank0Run(uint16_t reg, unsigned n)
{
    // Computed in int, so it cannot wrap: 0xFE with n = 3 reaches 0x100 and is refused.
    return reg + n - 1 <= 0xFF;
}

// Acknowledged memory header, then the bulk transfer, with nothing of
// another thread in between.
bool memoryTransfer(uint16_t direction, uint32_t address, void* buffer, uint32_t length)
{
    if (length && !buffer)
        return false;
    // Header: address, then length, each 32-bit little-endian.
    uint8_t header[8];
    putLe32(header, address);
    putLe32(header + 4, length);
    // Held across header and bulk transfer; the lock is recursive, so sendCommand takes it again
    // on this thread.
    Guard guard(gUsbDevice.lock);
    if (!sendCommand(kMemoryHeader, direction, sizeof header, header))
        return false;
    return direction == kMemoryWrite ? linkBulkWrite(buffer, length)
                                     : linkBulkRead(buffer, length);
}

bool sendWord(uint16_t wValue, uint16_t wIndex, uint32_t word)
{
    uint8_t data[4];
    putLe32(data, word);
    return sendCommand(wValue, wIndex, sizeof data, data);
}

bool readWord(uint16_t wValue, uint16_t wIndex, uint32_t& word)
{
    uint8_t data[4];
    if (!vendorReadRequest(wValue, wIndex, sizeof data, data))
        return false;
    word = getLe32(data);
    return true;
}

} // namespace

// ---- Link ------------------------------------------------------------------

bool openDeviceLink(uint16_t vendorId, uint16_t productId)
{
    return usbOpenDevice(&gUsbDevice, vendorId, productId);
}

bool closeDeviceLink()
{
    usbCloseDevice(&gUsbDevice);
    return true;
}

bool linkBulkRead(void* buffer, uint32_t length)
{
    return usbBulkRead(&gUsbDevice, buffer, length);
}

bool linkBulkWrite(const void* buffer, uint32_t length)
{
    return usbBulkWrite(&gUsbDevice, buffer, length);
}

// ---- Raw requests ----------------------------------------------------------

bool sendCommand(uint16_t wValue, uint16_t wIndex, uint16_t length, const void* data)
{
    // Covers the control request and its acknowledgement, so another thread cannot consume this
    // command's acknowledgement.
    Guard guard(gUsbDevice.lock);
    if (!usbControlOut(&gUsbDevice, wValue, wIndex, length, data))
        return false;
    return readAcknowledge();
}

bool vendorReadRequest(uint16_t wValue, uint16_t wIndex, uint16_t length, void* buffer)
{
    if (length && !buffer)
        return false;
    // A reply that is short leaves zeros, never stale bytes, behind; and
    // replies without a marker are only good when complete.
    if (length)
        std::memset(buffer, 0, length);
    uint32_t transferred = 0;
    return usbControlIn(&gUsbDevice, wValue, wIndex, length, buffer, &transferred) &&
           transferred == length;
}

bool readAcknowledge()
{
    uint8_t ack = 0;
    // Only the 0x55 marker counts as acceptance; any other byte, or a short reply, fails.
    return vendorReadRequest(kStatusRequest, kAcknowledgeIndex, 1, &ack) && ack == kAccepted;
}

// ---- Registers -------------------------------------------------------------

bool readRegister(uint16_t reg, uint8_t* value)
{
    uint32_t v;
    if (!value || !readRegisterBytes(reg, 1, v))
        return false;
    *value = uint8_t(v);
    return true;
}

bool readRegister16(uint16_t reg, uint16_t* value)
{
    uint32_t v;
    if (!value || !readRegisterBytes(reg, 2, v))
        return false;
    *value = uint16_t(v);
    return true;
}

bool readRegister24(uint16_t reg, uint32_t* value)
{
    uint32_t v;
    if (!value || !readRegisterBytes(reg, 3, v))
        return false;
    *value = v;
    return true;
}

bool readRegister32(uint16_t reg, uint32_t* value)
{
    uint32_t v;
    if (!value || !readRegisterBytes(reg, 4, v))
        return false;
    *value = v;
    return true;
}

bool writeRegister(uint16_t reg, uint8_t value)
{
    if (reg > kLastRegister)
        return false;
    // Shadow update and send happen under one lock, so two threads' writes to one register cannot
    // mix their shadow and wire values.
    Guard guard(gUsbDevice.lock);
    setShadow(reg, value);
    const uint8_t packet[2] = {uint8_t(reg), value};
    return sendRegisterPacket(bankBit(reg), packet, 1);
}

bool writeRegisterBits(uint16_t reg, uint8_t shift, uint8_t width, uint8_t value)
{
    if (reg > kLastRegister || width == 0 || shift + width > 8)
        return false;
    // Example: shift 2, width 3 gives mask 0x1C; with shadow 0xFF and value 0x09, 0x09 << 2 = 0x24
    // is masked to 0x04 and the result is 0xE3 | 0x04 = 0xE7. Value bits beyond the width are
    // dropped.
    const uint8_t field = uint8_t(((1u << width) - 1) << shift);
    Guard guard(gUsbDevice.lock);
    const uint8_t contents = uint8_t((gRegisterShadow[reg] & ~field) | ((value << shift) & field));
    setShadow(reg, contents);
    const uint8_t packet[2] = {uint8_t(reg), contents};
    return sendRegisterPacket(bankBit(reg), packet, 1);
}

bool writeRegister16(uint16_t reg, uint16_t value)
{
    // A bank-1 register or a run past 0xFF would land on other bank-0
    // registers (0x102 on 0x02-0x03).
    if (!bank0Run(reg, 2))
        return false;
    // High byte first: 0x1234 at 0x3D puts 0x12 in 0x3D and 0x34 in 0x3E.
    const RegisterPair list[2] = {{reg, uint16_t(value >> 8 & 0xFF)},
                                  {uint16_t(reg + 1), uint16_t(value & 0xFF)}};
    // The list's size is given in bytes, hence sizeof list.
    return writeRegisterList(list, sizeof list);
}

bool writeRegister24(uint16_t reg, uint32_t value)
{
    if (!bank0Run(reg, 3))
        return false;
    const RegisterPair list[3] = {{reg, uint16_t(value >> 16 & 0xFF)},
                                  {uint16_t(reg + 1), uint16_t(value >> 8 & 0xFF)},
                                  {uint16_t(reg + 2), uint16_t(value & 0xFF)}};
    return writeRegisterList(list, sizeof list);
}

bool writeRegisterList(const RegisterPair* list, size_t sizeBytes)
{
    // A trailing partial pair of bytes is ignored.
    const size_t count = sizeBytes / sizeof(RegisterPair);
    if (count == 0)
        return true;
    if (!list)
        return false;
    // A number beyond the last register refuses the whole list before any
    // of it reaches the shadow or the chip.
    for (size_t i = 0; i < count; ++i)
        if (list[i].reg > kLastRegister)
            return false;

    // One packet per bank, indexed by reg >> 8 (0 or 1 after the range check).
    struct Packet {
        uint8_t bytes[kPairsPerPacket * 2];
        size_t pairs = 0;
    } banks[2];

    Guard guard(gUsbDevice.lock);
    for (size_t i = 0; i < count; ++i) {
        const uint16_t reg = list[i].reg;
        const uint8_t value = uint8_t(list[i].value);
        setShadow(reg, value);
        Packet& p = banks[reg >> 8];
        p.bytes[p.pairs * 2] = uint8_t(reg);
        p.bytes[p.pairs * 2 + 1] = value;
        // A packet of 32 pairs is sent at once. Order holds within a bank, not across banks. On a
        // failure, earlier packets stay sent and the shadow keeps every entry up to this one.
        if (++p.pairs == kPairsPerPacket) {
            if (!sendRegisterPacket(bankBit(reg), p.bytes, p.pairs))
                return false;
            p.pairs = 0;
        }
    }
    // Remainders go out bank 0 first, then bank 1.
    for (uint16_t bank = 0; bank < 2; ++bank)
        if (banks[bank].pairs &&
            !sendRegisterPacket(uint16_t(bank << 8), banks[bank].bytes, banks[bank].pairs))
            return false;
    return true;
}

// ---- Clock codes, memory and image data --------------------------------------

bool writeClockCode(uint8_t clockIndex, uint8_t code)
{
    return sendCommand(kClockCode, clockIndex, 1, &code);
}

bool writeDeviceMemory(uint32_t address, const void* buffer, uint32_t length)
{
    // The cast only reaches linkBulkWrite, which takes a const buffer, so the data is not written
    // through it.
    return memoryTransfer(kMemoryWrite, address, const_cast<void*>(buffer), length);
}

bool readDeviceMemory(uint32_t address, void* buffer, uint32_t length)
{
    return memoryTransfer(kMemoryRead, address, buffer, length);
}

bool readImageData(void* buffer, uint32_t length)
{
    return memoryTransfer(kMemoryRead, kImageDataAddress, buffer, length);
}

// ---- Counters and status -----------------------------------------------------

bool latchScanCounter(uint32_t word)
{
    return sendWord(kCounterCommand, kScanCounterLatchIndex, word);
}

bool readScanCounter(uint32_t* count)
{
    if (!count)
        return false;
    *count = 0;
    // Zeroed first; readWord leaves it untouched on failure, so a failed read leaves 0.
    return readWord(kCounterRead, kScanCounterReadIndex, *count);
}

bool readStatusRequest(uint8_t* status)
{
    if (!status)
        return false;
    return vendorReadRequest(kStatusRequest, kStatusByteIndex, 1, status);
}

bool readStatusFlag(bool* flag)
{
    uint8_t byte;
    if (!flag || !vendorReadRequest(kStatusRequest, kStatusFlagIndex, 1, &byte))
        return false;
    *flag = (byte & 0x08) == 0;
    return true;
}

bool sendCounterCommand3(uint32_t word)
{
    return sendWord(kCounterCommand, 3, word);
}

bool sendCounterCommand5(uint32_t word)
{
    return sendWord(kCounterCommand, 5, word);
}

bool readCounterIndex1(uint32_t* word)
{
    uint32_t w;
    if (!word || !readWord(kCounterRead, 1, w))
        return false;
    *word = w;
    return true;
}

// ---- Timing ----------------------------------------------------------------

void delayMs(uint32_t ms)
{
    // A zero delay makes no clock call.
    if (ms)
        engineClock().pauseMs(ms);
}

void pollPause()
{
    engineClock().sleepMs(kPollPauseMs);
}

uint64_t clockMs()
{
    return engineClock().nowMs();
}

uint64_t hardwareWaitLimitMs(uint64_t limitMs)
{
    const uint64_t cap = gHardwareWaitCapMs.load();
    // Example: cap 50 with limit 60000 gives 50; a cap of 0 or one above the limit leaves the
    // limit.
    return cap ? std::min(limitMs, cap) : limitMs;
}

void setHardwareWaitCapMs(uint64_t capMs)
{
    gHardwareWaitCapMs = capMs;
}
