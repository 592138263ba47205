/*
 * Implements ScriptedDevice, the simulated USB device behind the transfer calls. Each control or
 * bulk call holds mutex_, calls takeFault() before recording anything, and lets a scripted Fault
 * replace the default answer. It then appends one Transaction to trace_, so fault numbers line up
 * with trace positions. The observation methods work on a copy of trace_ and decode it into
 * register-write packets and chip-memory writes. Presets such as registers, status, counters and
 * the bulk-in pattern only shape the default answers.
 */
#include "scripted_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kttest {

using usbsim::TransferStatus;

namespace {

// Pads with zeros to at least `digits` lowercase hex digits and never truncates, so hex(0x83, 4)
// gives "0083".
std::string hex(unsigned v, int digits)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*x", digits, v);
    return buf;
}

const char* statusName(TransferStatus s)
{
    switch (s) {
    case TransferStatus::Ok: return "ok";
    case TransferStatus::Stall: return "stall";
    case TransferStatus::Timeout: return "timeout";
    case TransferStatus::NoDevice: return "no-device";
    case TransferStatus::Error: return "error";
    }
    return "?";
}

// The 0xFEFF mask clears bit 8, so both wValue 0x83 and the bank-1 form 0x183 count as register
// writes. Callers take the bank from bit 8 separately.
bool isRegisterWrite(const Transaction& t)
{
    return t.type == Transaction::Type::ControlOut && (t.setup.wValue & 0xFEFF) == 0x83;
}

// Reads four bytes, least significant first, so {00 00 00 10} gives 0x10000000.
uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

// An IN line shows the requested wLength and a bulk line shows the requested length, not the bytes
// actually moved. The status suffix appears only for a non-Ok result.
std::string Transaction::describe() const
{
    std::string s;
    switch (type) {
    case Type::ControlOut:
        s = "OUT " + hex(setup.wValue, 4) + " " + hex(setup.wIndex, 4) + " [";
        for (size_t i = 0; i < data.size(); ++i)
            s += (i ? " " : "") + hex(data[i], 2);
        s += "]";
        break;
    case Type::ControlIn:
        s = "IN " + hex(setup.wValue, 4) + " " + hex(setup.wIndex, 4) + " (" +
            std::to_string(setup.wLength) + ")";
        break;
    case Type::BulkOut:
        s = "BULK-OUT " + hex(endpoint, 2) + " (" + std::to_string(length) + ")";
        break;
    case Type::BulkIn:
        s = "BULK-IN " + hex(endpoint, 2) + " (" + std::to_string(length) + ")";
        break;
    }
    if (status != TransferStatus::Ok)
        s += std::string(" -> ") + statusName(status);
    return s;
}

usbsim::DeviceDescriptor ScriptedDevice::kt6581Descriptor()
{
    usbsim::DeviceDescriptor d;
    d.vendorId = 0x2E5A;
    d.productId = 0xD011;
    d.numConfigurations = 1;
    d.configurationValue = 1;
    d.numInterfaces = 1;
    d.endpoints = {{0x81, 2, 512}, {0x02, 2, 512}, {0x83, 3, 8}};
    return d;
}

// The default bulk-in stream gives byte i as uint8_t(i), so it repeats every 256 bytes.
ScriptedDevice::ScriptedDevice(usbsim::DeviceDescriptor descriptor)
    : descriptor_(std::move(descriptor)), pattern_([](uint64_t i) { return uint8_t(i); })
{
}

void ScriptedDevice::setDescriptor(const usbsim::DeviceDescriptor& d)
{
    std::lock_guard<std::mutex> lock(mutex_);
    descriptor_ = d;
}

void ScriptedDevice::setOpenResult(usbsim::OpenResult result)
{
    std::lock_guard<std::mutex> lock(mutex_);
    openResult_ = result;
}

void ScriptedDevice::setConfigurationResult(bool accept)
{
    std::lock_guard<std::mutex> lock(mutex_);
    configurationResult_ = accept;
}

void ScriptedDevice::setAckByte(uint8_t ack)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ack_ = ack;
}

// Masking to 9 bits keeps the bank bit and the low byte, and also keeps the index inside the
// 512-entry store; 0x283 lands on 0x083.
void ScriptedDevice::setRegister(uint16_t reg, uint8_t value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    registers_[reg & 0x1FF] = value;
}

uint8_t ScriptedDevice::registerValue(uint16_t reg) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return registers_[reg & 0x1FF];
}

void ScriptedDevice::setStatusByte(uint8_t status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
}

void ScriptedDevice::setCounter(uint16_t wIndex, uint32_t value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    counters_[wIndex] = value;
}

// Restarting the offset makes the new pattern start from offset 0 on the next bulk IN.
void ScriptedDevice::setBulkInPattern(std::function<uint8_t(uint64_t)> pattern)
{
    std::lock_guard<std::mutex> lock(mutex_);
    pattern_ = std::move(pattern);
    bulkInOffset_ = 0;
}

// A second failAt() for the same k replaces the earlier fault. k is matched against the trace
// position the transaction will take, so clearTrace() shifts which transfer it hits.
void ScriptedDevice::failAt(size_t k, Fault fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_[k] = std::move(fault);
}

void ScriptedDevice::clearFaults()
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

// Returns a copy taken under the lock. traceText(), registerPackets() and memoryWrites() call this
// instead of locking, because locking the non-recursive mutex again would deadlock.
std::vector<Transaction> ScriptedDevice::trace() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return trace_;
}

std::vector<std::string> ScriptedDevice::traceText() const
{
    std::vector<std::string> out;
    for (const auto& t : trace())
        out.push_back(t.describe());
    return out;
}

size_t ScriptedDevice::transactionCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return trace_.size();
}

void ScriptedDevice::clearTrace()
{
    std::lock_guard<std::mutex> lock(mutex_);
    trace_.clear();
}

std::vector<RegisterWrite> ScriptedDevice::registerWrites() const
{
    std::vector<RegisterWrite> out;
    for (const auto& packet : registerPackets())
        out.insert(out.end(), packet.begin(), packet.end());
    return out;
}

// Only register writes whose recorded status is Ok count. Pairs come from the bytes recorded for
// the OUT and an odd trailing byte is dropped. For example, wValue 0x183 with data {10 ab} yields
// {0x110, 0xab}.
std::vector<std::vector<RegisterWrite>> ScriptedDevice::registerPackets() const
{
    std::vector<std::vector<RegisterWrite>> out;
    for (const auto& t : trace()) {
        if (!isRegisterWrite(t) || t.status != TransferStatus::Ok)
            continue;
        std::vector<RegisterWrite> packet;
        uint16_t bank = t.setup.wValue & 0x100;
        for (size_t i = 0; i + 1 < t.data.size(); i += 2)
            packet.push_back({uint16_t(bank | t.data[i]), t.data[i + 1]});
        out.push_back(std::move(packet));
    }
    return out;
}

// A memory write starts at an Ok 8-byte ControlOut with wValue 0x82 and wIndex 1. Only the next
// two transactions are searched, and the first bulk OUT found ends the search. If that bulk OUT
// failed, nothing is recorded. The address is the header's first four bytes, and the bytes are
// what the bulk OUT delivered; the header's length field is not compared with them.
std::vector<MemoryWrite> ScriptedDevice::memoryWrites() const
{
    std::vector<MemoryWrite> out;
    auto t = trace();
    for (size_t i = 0; i < t.size(); ++i) {
        const Transaction& h = t[i];
        if (h.type != Transaction::Type::ControlOut || h.setup.wValue != 0x82 ||
            h.setup.wIndex != 1 || h.data.size() != 8 || h.status != TransferStatus::Ok)
            continue;
        // The header's acknowledgement, then its bulk OUT.
        for (size_t j = i + 1; j < t.size() && j <= i + 2; ++j) {
            if (t[j].type == Transaction::Type::BulkOut) {
                if (t[j].status == TransferStatus::Ok)
                    out.push_back({le32(h.data.data()), t[j].data});
                break;
            }
        }
    }
    return out;
}

int ScriptedDevice::opens() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return opens_;
}

int ScriptedDevice::resets() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return resets_;
}

int ScriptedDevice::closes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
}

usbsim::DeviceDescriptor ScriptedDevice::descriptor() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return descriptor_;
}

// A failed open still returns the configured result but is not counted.
usbsim::OpenResult ScriptedDevice::open()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (openResult_ == usbsim::OpenResult::Ok)
        ++opens_;
    return openResult_;
}

// Succeeds only when acceptance is enabled and the value equals the descriptor's
// configurationValue (1 for the default descriptor).
bool ScriptedDevice::setConfiguration(uint8_t value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return configurationResult_ && value == descriptor_.configurationValue;
}

void ScriptedDevice::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++resets_;
}

void ScriptedDevice::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++closes_;
}

// Callers hold mutex_. Once a gone fault has fired, every later transaction answers Fault::gone(),
// and scripted faults at those numbers stay unconsumed. clearFaults() and clearTrace() do not
// reset gone_. A scripted fault fires once and is then erased.
std::optional<Fault> ScriptedDevice::takeFault()
{
    size_t number = trace_.size() + 1;
    if (gone_)
        return Fault::gone();
    auto it = faults_.find(number);
    if (it == faults_.end())
        return std::nullopt;
    Fault f = it->second;
    faults_.erase(it);
    if (f.deviceGone)
        gone_ = true;
    return f;
}

// Data is read as (low register byte, value) pairs up to wLength, with the bank bit taken from
// wValue; an odd last byte is ignored.
void ScriptedDevice::applyRegisterWrite(const usbsim::ControlSetup& setup, const uint8_t* data)
{
    uint16_t bank = setup.wValue & 0x100;
    for (unsigned i = 0; i + 1 < setup.wLength; i += 2)
        registers_[bank | data[i]] = data[i + 1];
}

void ScriptedDevice::defaultControlIn(const usbsim::ControlSetup& s, std::vector<uint8_t>& reply)
{
    // Unmatched requests keep this reply of wLength zero bytes.
    reply.assign(s.wLength, 0);
    uint16_t request = s.wValue & 0xFEFF;
    if (s.wValue == 0x8E && s.wIndex == 0x20) {
        if (!reply.empty())
            reply[0] = ack_;
    } else if (request == 0x8E && (s.wIndex & 0xFF) == 0x22 && s.wLength >= 2) {
        // The register number comes from wValue bit 8 plus wIndex's high byte. Reads run over
        // consecutive registers and wrap within the bank: wValue 0x18E, wIndex 0xFF22, wLength 3
        // answers {r[0x1FF], r[0x100], 0x55}.
        uint16_t reg = (s.wValue & 0x100) | (s.wIndex >> 8);
        unsigned n = s.wLength - 1u;
        for (unsigned i = 0; i < n; ++i)
            reply[i] = registers_[(reg & 0x100) | ((reg + i) & 0xFF)];
        reply[n] = 0x55;
    } else if (s.wValue == 0x8E && (s.wIndex == 0x21 || s.wIndex == 0x00)) {
        if (!reply.empty())
            reply[0] = status_;
    } else if (s.wValue == 0x8A) {
        // Checking count() first avoids inserting a counter; an unset counter answers 0,
        // little-endian, in at most four bytes.
        uint32_t v = counters_.count(s.wIndex) ? counters_[s.wIndex] : 0;
        for (size_t i = 0; i < reply.size() && i < 4; ++i)
            reply[i] = uint8_t(v >> (8 * i));
    }
}

TransferStatus ScriptedDevice::control(const usbsim::ControlSetup& setup, uint8_t* data,
                                       uint32_t& transferred)
{
    std::lock_guard<std::mutex> lock(mutex_);
    transferred = 0;
    Transaction t;
    t.setup = setup;
    t.length = setup.wLength;
    auto fault = takeFault();
    // Bit 7 of bmRequestType selects device-to-host (IN).
    bool in = (setup.bmRequestType & 0x80) != 0;
    if (in) {
        t.type = Transaction::Type::ControlIn;
        std::vector<uint8_t> reply;
        defaultControlIn(setup, reply);
        if (fault && fault->reply)
            reply = *fault->reply;
        // A fault's reply is truncated to wLength just like the default one. Fault::answer({0x00})
        // on a one-byte ack read therefore moves exactly that zero byte.
        reply.resize(std::min<size_t>(reply.size(), setup.wLength));
        uint32_t moved = uint32_t(reply.size());
        // With a fault, the bytes moved are its `transferred` count, or none on failure, capped at
        // the reply size. Fault::timeout() on an ack read leaves the caller's buffer untouched and
        // reports 0.
        if (fault)
            moved = std::min(fault->transferred.value_or(
                                 fault->status == TransferStatus::Ok ? moved : 0),
                             moved);
        if (moved && data)
            std::memcpy(data, reply.data(), moved);
        reply.resize(moved);
        t.data = reply;
        transferred = moved;
    } else {
        t.type = Transaction::Type::ControlOut;
        // The trace keeps all wLength bytes sent even when a fault reports fewer transferred.
        if (data)
            t.data.assign(data, data + setup.wLength);
        transferred = setup.wLength;
        if (fault)
            transferred = std::min<uint32_t>(
                fault->transferred.value_or(fault->status == TransferStatus::Ok ? transferred : 0),
                transferred);
        // A fault with status Ok, such as a short transfer, still lets the register store take the
        // whole packet.
        bool accepted = !fault || fault->status == TransferStatus::Ok;
        if (accepted && isRegisterWrite(t) && data)
            applyRegisterWrite(setup, data);
    }
    t.status = fault ? fault->status : TransferStatus::Ok;
    // The transaction is pushed only after takeFault(), so trace_.size() + 1 was its number while
    // the fault was chosen.
    trace_.push_back(std::move(t));
    return trace_.back().status;
}

namespace {

// Bytes a bulk transfer moves: all of them, or what its fault lets through
// (nothing for a failed transfer unless the fault says otherwise).
template <typename Fault>
uint32_t bytesMoved(const Fault& fault, uint32_t length)
{
    // For example, Fault::timeout(100) on 512 bytes moves 100, and shortTransfer(600) on 512 is
    // capped at 512.
    if (!fault)
        return length;
    return std::min(fault->transferred.value_or(fault->status == TransferStatus::Ok ? length : 0),
                    length);
}

} // namespace

TransferStatus ScriptedDevice::bulkIn(uint8_t endpointAddress, uint8_t* data, uint32_t length,
                                      uint32_t& transferred)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction t;
    t.type = Transaction::Type::BulkIn;
    t.endpoint = endpointAddress;
    t.length = length;
    auto fault = takeFault();
    const uint32_t moved = bytesMoved(fault, length);
    // The pattern continues from the stream offset. The offset advances only by bytes moved, so
    // two default 4-byte reads give 00 01 02 03, then 04 05 06 07.
    for (uint32_t i = 0; i < moved; ++i)
        data[i] = pattern_(bulkInOffset_ + i);
    bulkInOffset_ += moved;
    t.data.assign(data, data + moved);
    transferred = moved;
    t.status = fault ? fault->status : TransferStatus::Ok;
    trace_.push_back(std::move(t));
    return trace_.back().status;
}

TransferStatus ScriptedDevice::bulkOut(uint8_t endpointAddress, const uint8_t* data,
                                       uint32_t length, uint32_t& transferred)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction t;
    t.type = Transaction::Type::BulkOut;
    t.endpoint = endpointAddress;
    t.length = length;
    auto fault = takeFault();
    const uint32_t moved = bytesMoved(fault, length);
    // Bulk OUT data changes no device state; it is only kept in the trace for memoryWrites().
    t.data.assign(data, data + moved);  // what reached the device
    transferred = moved;
    t.status = fault ? fault->status : TransferStatus::Ok;
    trace_.push_back(std::move(t));
    return trace_.back().status;
}

std::ostream& operator<<(std::ostream& os, const RegisterWrite& w)
{
    // Three digits leave room for the bank bit, as in {0x1a4, 0x12}.
    return os << "{0x" << hex(w.reg, 3) << ", 0x" << hex(w.value, 2) << "}";
}

std::ostream& operator<<(std::ostream& os, const MemoryWrite& w)
{
    return os << "{0x" << hex(w.address, 8) << ", " << w.bytes.size() << " bytes}";
}

} // namespace kttest
