// ScriptedDevice: a small simulated USB device for tests of the engine's
// wire traffic, to stand on the simulated bus (usb_sim_bus.h) in place of a
// KT6581 model.
//
// It records every transaction (control transfers and bulk transfers, in
// order) as a decoded trace, answers from defaults or from a script, and
// injects a fault at the k-th transaction. It models no chip: registers are
// a plain store of what was written (or preset), bulk reads give a pattern.
//
// Defaults:
//  - every OUT control request is accepted in full;
//  - the acknowledgement read (IN 0x8E/0x20) answers ackByte() (0x55);
//  - a register read (IN 0x8E or 0x18E, wIndex = reg x 256 + 0x22, n + 1
//    bytes) answers the n stored bytes from the register, most significant
//    first, then the marker 0x55;
//  - the status byte (IN 0x8E/0x21) and status flag (IN 0x8E/0x00) answer
//    statusByte(); a counter read (IN 0x8A) answers counter(wIndex) as a
//    32-bit little-endian word;
//  - other IN control requests answer wLength zero bytes;
//  - a bulk IN delivers the full length from the bulk-in pattern (byte i of
//    the stream is uint8_t(i) unless setBulkInPattern() changes it);
//  - a bulk OUT accepts everything.
//
// Usage:
//   auto dev = std::make_shared<ScriptedDevice>();
//   usbsim::ScopedSimDevice on(dev);
//   ... run engine code ...
//   EXPECT_EQ(dev->traceText(), (std::vector<std::string>{
//       "OUT 0083 0000 [a4 12 a5 34]", "IN 008e 0020 (1)"}));
//   EXPECT_EQ(dev->registerWrites(), (std::vector<RegisterWrite>{{0xA4, 0x12}, {0xA5, 0x34}}));
#pragma once

#include "usb_sim_bus.h"
#include "usb_sim_device.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kttest {

// One transaction on the wire.
struct Transaction {
    enum class Type { ControlIn, ControlOut, BulkIn, BulkOut };
    Type type = Type::ControlOut;
    usbsim::ControlSetup setup;  // control transfers
    uint8_t endpoint = 0;        // bulk transfers
    uint32_t length = 0;         // wLength, or the bulk length asked for
    std::vector<uint8_t> data;   // OUT: the bytes sent; IN: the bytes answered
    usbsim::TransferStatus status = usbsim::TransferStatus::Ok;

    bool isControl() const { return type == Type::ControlIn || type == Type::ControlOut; }
    // One line: "OUT 0083 0000 [a4 12]", "IN 008e 0020 (1)", "BULK-OUT 02 (8)",
    // "BULK-IN 81 (4096)"; a failed transfer adds " -> stall", " -> timeout",
    // " -> no-device" or " -> error".
    std::string describe() const;
};

// A register write as the chip receives it: the 9-bit register number (bank
// bit from wValue 0x183) and its value.
struct RegisterWrite {
    uint16_t reg;
    uint8_t value;
    bool operator==(const RegisterWrite&) const = default;
};

// A chip-memory write: a memory header with direction 1 and the bulk OUT
// that followed it.
struct MemoryWrite {
    uint32_t address;
    std::vector<uint8_t> bytes;
    bool operator==(const MemoryWrite&) const = default;
};

// What the device does at one transaction instead of its default answer.
struct Fault {
    usbsim::TransferStatus status = usbsim::TransferStatus::Error;
    // Bytes reported moved (default: 0 on failure, all on success); a short
    // transfer is status Ok with fewer bytes.
    std::optional<uint32_t> transferred;
    // IN: the bytes answered instead of the default ones.
    std::optional<std::vector<uint8_t>> reply;
    // This and every later transaction answer "no device".
    bool deviceGone = false;

    static Fault make(usbsim::TransferStatus status, std::optional<uint32_t> transferred = {})
    {
        Fault f;
        f.status = status;
        f.transferred = transferred;
        return f;
    }
    static Fault stall() { return make(usbsim::TransferStatus::Stall); }
    static Fault error() { return make(usbsim::TransferStatus::Error); }
    static Fault gone()
    {
        Fault f = make(usbsim::TransferStatus::NoDevice, 0);
        f.deviceGone = true;
        return f;
    }
    static Fault timeout(uint32_t partial = 0) { return make(usbsim::TransferStatus::Timeout, partial); }
    static Fault shortTransfer(uint32_t moved) { return make(usbsim::TransferStatus::Ok, moved); }
    static Fault answer(std::vector<uint8_t> bytes)
    {
        Fault f = make(usbsim::TransferStatus::Ok);
        f.reply = std::move(bytes);
        return f;
    }
    static Fault refuseAck() { return answer({0x00}); }
};

class ScriptedDevice : public usbsim::SimDevice {
public:
    // A KT6581-like descriptor: ids 0x2E5A/0xD011, one configuration (value
    // 1), pipes 1 bulk IN 0x81, 2 bulk OUT 0x02, 3 interrupt IN 0x83.
    static usbsim::DeviceDescriptor kt6581Descriptor();

    explicit ScriptedDevice(usbsim::DeviceDescriptor descriptor = kt6581Descriptor());

    // ---- Configuration -----------------------------------------------------
    void setDescriptor(const usbsim::DeviceDescriptor& d);
    void setOpenResult(usbsim::OpenResult result);
    void setConfigurationResult(bool accept);
    void setAckByte(uint8_t ack);
    void setRegister(uint16_t reg, uint8_t value);
    uint8_t registerValue(uint16_t reg) const;
    void setStatusByte(uint8_t status);
    void setCounter(uint16_t wIndex, uint32_t value);
    void setBulkInPattern(std::function<uint8_t(uint64_t offset)> pattern);

    // Transaction number k answers with fault. Transactions (control and
    // bulk transfers) are numbered from 1 since the last clearTrace(), as
    // their positions in trace().
    void failAt(size_t k, Fault fault);
    // Forgets faults that have not fired yet.
    void clearFaults();

    // ---- Observation -------------------------------------------------------
    std::vector<Transaction> trace() const;
    std::vector<std::string> traceText() const;
    size_t transactionCount() const;
    void clearTrace();  // also restarts the count that failAt() refers to

    // Register writes sent (whatever the acknowledgement), in wire order.
    std::vector<RegisterWrite> registerWrites() const;
    // Register-write packets, each a list of its pairs, in wire order.
    std::vector<std::vector<RegisterWrite>> registerPackets() const;
    // Chip-memory writes whose header and bulk OUT both went through.
    std::vector<MemoryWrite> memoryWrites() const;

    int opens() const;   // successful opens
    int resets() const;  // USB port resets
    int closes() const;

    // ---- SimDevice ---------------------------------------------------------
    usbsim::DeviceDescriptor descriptor() const override;
    usbsim::OpenResult open() override;
    bool setConfiguration(uint8_t value) override;
    usbsim::TransferStatus control(const usbsim::ControlSetup& setup, uint8_t* data,
                                   uint32_t& transferred) override;
    usbsim::TransferStatus bulkIn(uint8_t endpointAddress, uint8_t* data, uint32_t length,
                                  uint32_t& transferred) override;
    usbsim::TransferStatus bulkOut(uint8_t endpointAddress, const uint8_t* data, uint32_t length,
                                   uint32_t& transferred) override;
    void reset() override;
    void close() override;

private:
    // The fault due at the transaction being recorded now, if any.
    std::optional<Fault> takeFault();
    void defaultControlIn(const usbsim::ControlSetup& setup, std::vector<uint8_t>& reply);
    void applyRegisterWrite(const usbsim::ControlSetup& setup, const uint8_t* data);

    mutable std::mutex mutex_;
    usbsim::DeviceDescriptor descriptor_;
    usbsim::OpenResult openResult_ = usbsim::OpenResult::Ok;
    bool configurationResult_ = true;
    uint8_t ack_ = 0x55;
    uint8_t status_ = 0;
    uint8_t registers_[512] = {};
    std::map<uint16_t, uint32_t> counters_;
    std::function<uint8_t(uint64_t)> pattern_;
    uint64_t bulkInOffset_ = 0;
    std::map<size_t, Fault> faults_;  // by transaction number (1-based)
    bool gone_ = false;
    std::vector<Transaction> trace_;
    int opens_ = 0, resets_ = 0, closes_ = 0;
};

std::ostream& operator<<(std::ostream& os, const RegisterWrite& w);
std::ostream& operator<<(std::ostream& os, const MemoryWrite& w);

} // namespace kttest
