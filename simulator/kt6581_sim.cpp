/*
 * Simulates the KT6581 as a USB device: each control and bulk transfer takes the device mutex,
 * charges bus time on the virtual clock, draws at most one injected fault, and then hands the
 * request to the chip model. A command sent by control OUT leaves an acknowledgement state that
 * the host reads back before its next request. An accepted memory header, once that read confirms
 * it, admits exactly one bulk transfer of its direction and length. Each transfer raises
 * transfers_ and may leave a trace entry, and breaches of this order are counted as violations.
 * The inspection methods read counters and chip state under the same lock.
 */
#include "kt6581_sim.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine_clock.h"

namespace ktsim {

using usbsim::ControlSetup;
using usbsim::TransferStatus;

namespace {

// The acknowledgement read answers 0x55 only when the last command was accepted, and 0x00
// otherwise; 0x55 also ends every register read's reply as a marker.
constexpr uint8_t kAckOk = 0x55;
constexpr uint8_t kAckRefused = 0x00;
// Every vendor request must use one of these two request types and bRequest 0x0C; handleControl
// stalls any other.
constexpr uint8_t kVendorOut = 0x40, kVendorIn = 0xC0, kRequest = 0x0C;

// Little-endian: the bytes 00 00 00 10 give 0x10000000. handleOut's length checks make sure four
// bytes are there to read.
uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void putLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// The 16-byte buffer holds "0x", up to eight hex digits and the terminator.
std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}

// Register reads, status reads and this read all use wValue 0x8E; only wIndex 0x20 marks the
// acknowledgement read.
bool isAck(const ControlSetup& s)
{
    return s.bmRequestType == kVendorIn && s.bRequest == kRequest && s.wValue == 0x8E &&
           s.wIndex == 0x20;
}

} // namespace

// Seeding faultRng_ from options.seed makes random bulk failures repeat for the same seed;
// openResult_ starts from the options and setOpenResult can change it.
Kt6581Device::Kt6581Device(VirtualClock& clock, const Kt6581Options& options)
    : clock_(clock), options_(options), chip_(clock, options), openResult_(options.openResult),
      faultRng_(options.seed ^ 0x5EEDu)
{
}

Kt6581Device::~Kt6581Device() = default;

usbsim::DeviceDescriptor Kt6581Device::descriptor() const
{
    usbsim::DeviceDescriptor d;
    d.vendorId = options_.vendorId;
    d.productId = options_.productId;
    d.endpoints = options_.endpoints;
    return d;
}

TraceEntry Kt6581Device::begin(TraceKind kind)
{
    TraceEntry t;
    t.kind = kind;
    // transfers_ is raised only once the transfer ends, so the entry's index is this transfer's
    // own zero-based number.
    t.index = transfers_;
    t.timeUs = clock_.nowUs();
    return t;
}

void Kt6581Device::record(TraceEntry t)
{
    if (!options_.keepTrace)
        return;
    // Data beyond traceDataLimit is dropped; callers also test tracing() so they build no data
    // that would be thrown away.
    if (t.data.size() > options_.traceDataLimit)
        t.data.resize(options_.traceDataLimit);
    trace_.push_back(std::move(t));
}

// The transfer takes us: the bus is busy, and the calling thread spends the
// time on the virtual clock. The device's lock is let go meanwhile: a thread
// that wants it (a test adding a fault, a status read) would otherwise block
// outside the clock, and the clock, waiting for that thread, would never
// move on.
void Kt6581Device::charge(std::unique_lock<std::mutex>& held, uint64_t us)
{
    const uint64_t now = clock_.nowUs();
    // The busy interval is logged before the lock is released, so it covers exactly the time this
    // transfer spends.
    busBusy_.add(now, now + us);
    held.unlock();
    clock_.spendUs(us);
    held.lock();
}

void Kt6581Device::violation(const std::string& note)
{
    ++violations_;
    // The note carries the number of the transfer that broke the order, e.g. "#12 ...".
    violationNotes_.push_back("#" + std::to_string(transfers_) + " " + note);
}

usbsim::OpenResult Kt6581Device::open()
{
    std::lock_guard<std::mutex> g(mutex_);
    TraceEntry t = begin(TraceKind::Open);
    // A device marked gone always refuses, whatever openResult_ says. A successful open clears a
    // half-done header and any ack wait, so the new session starts with neither.
    usbsim::OpenResult r = gone_ ? usbsim::OpenResult::Failed : openResult_;
    t.note = r == usbsim::OpenResult::Ok ? "open" : "open refused";
    if (r == usbsim::OpenResult::Ok) {
        ++opens_;
        pending_.reset();
        ack_ = Ack::None;
    }
    record(std::move(t));
    return r;
}

bool Kt6581Device::setConfiguration(uint8_t value)
{
    std::lock_guard<std::mutex> g(mutex_);
    TraceEntry t = begin(TraceKind::SetConfiguration);
    t.note = "configuration " + std::to_string(value);
    record(std::move(t));
    // The request is traced even when it is refused; only configuration 1 on a present device
    // succeeds.
    return !gone_ && value == 1;
}

void Kt6581Device::reset()
{
    std::lock_guard<std::mutex> g(mutex_);
    TraceEntry t = begin(TraceKind::Reset);
    t.note = "port reset";
    record(std::move(t));
    // Like close, a reset clears pending_ and ack_ whether or not the device is gone.
    ++resets_;
    pending_.reset();
    ack_ = Ack::None;
}

void Kt6581Device::close()
{
    std::lock_guard<std::mutex> g(mutex_);
    TraceEntry t = begin(TraceKind::Close);
    t.note = "close";
    record(std::move(t));
    ++closes_;
    pending_.reset();
    ack_ = Ack::None;
}

// ---- faults ---------------------------------------------------------------

void Kt6581Device::addFault(const FaultRule& rule)
{
    std::lock_guard<std::mutex> g(mutex_);
    faults_.push_back(rule);
}

void Kt6581Device::failTransfer(uint64_t n, FaultKind kind)
{
    std::lock_guard<std::mutex> g(mutex_);
    // transfers_ is the index the next transfer will take, so n = 0 faults the very next transfer
    // and n = 2 the third.
    indexFaults_.push_back({transfers_ + n, kind});
}

void Kt6581Device::clearFaults()
{
    std::lock_guard<std::mutex> g(mutex_);
    faults_.clear();
    indexFaults_.clear();
}

void Kt6581Device::setGone(bool gone)
{
    std::lock_guard<std::mutex> g(mutex_);
    gone_ = gone;
    // The chip's request to vanish has to be cleared as well; otherwise the next control or
    // bulk-in transfer would set gone_ again.
    if (!gone)
        chip_.clearGoneRequest();
}

void Kt6581Device::setOpenResult(usbsim::OpenResult r)
{
    std::lock_guard<std::mutex> g(mutex_);
    openResult_ = r;
}

FaultKind Kt6581Device::takeFault(FaultMatch kind, int32_t wValue)
{
    const FaultKind k = matchFault(kind, wValue);
    // Only a fault that is actually handed out counts in faultsInjected_.
    if (k != FaultKind::None)
        ++faultsInjected_;
    return k;
}

FaultKind Kt6581Device::matchFault(FaultMatch kind, int32_t wValue)
{
    // A fault pinned to a transfer index wins over the rules, fires once whatever the transfer's
    // kind, and is then removed.
    for (auto it = indexFaults_.begin(); it != indexFaults_.end(); ++it) {
        if (it->first == transfers_) {
            FaultKind k = it->second;
            indexFaults_.erase(it);
            return k;
        }
    }
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        FaultRule& r = *it;
        // A ControlIn rule also hits acknowledgement reads. A rule with wValue >= 0 never hits
        // bulk transfers, and hits control transfers only when their wValue is equal.
        bool matches = r.match == FaultMatch::Any || r.match == kind ||
                       (r.match == FaultMatch::ControlIn && kind == FaultMatch::Ack);
        if (matches && r.wValue >= 0 && (kind == FaultMatch::BulkIn || kind == FaultMatch::BulkOut ||
                                         r.wValue != wValue))
            matches = false;
        if (!matches)
            continue;
        // skip passes over that many matching transfers first. count > 0 limits how often the rule
        // fires and removes it when it reaches 0, while count <= 0 fires forever. With skip 2 and
        // count 1, the third match faults and the rule is gone.
        if (r.skip > 0) {
            --r.skip;
            continue;
        }
        FaultKind k = r.kind;
        if (r.count > 0 && --r.count == 0)
            faults_.erase(it);
        return k;
    }
    return FaultKind::None;
}

// ---- control requests -------------------------------------------------------

TransferStatus Kt6581Device::control(const ControlSetup& setup, uint8_t* data, uint32_t& transferred)
{
    std::unique_lock<std::mutex> g(mutex_);
    transferred = 0;
    // Bit 7 of bmRequestType is the direction: 1 means IN.
    bool in = setup.bmRequestType & 0x80;
    TraceEntry t = begin(in ? TraceKind::ControlIn : TraceKind::ControlOut);
    t.setup = setup;
    t.length = setup.wLength;
    // OUT data is captured before handling; IN data is captured afterwards, from what was actually
    // copied to the caller.
    if (!in && data && tracing())
        t.data.assign(data, data + setup.wLength);
    // A transfer costs 120 us plus 1 us per 10 bytes, so a 64-byte write costs 126 us.
    charge(g, 120 + setup.wLength / 10);
    if (chip_.goneRequested())
        gone_ = true;

    FaultMatch m = isAck(setup) ? FaultMatch::Ack : in ? FaultMatch::ControlIn : FaultMatch::ControlOut;
    // A gone device draws no fault, so queued faults stay in place for after it returns.
    FaultKind fault = gone_ ? FaultKind::None : takeFault(m, setup.wValue);
    TransferStatus st = handleControl(setup, data, transferred, t, fault);
    t.status = st;
    t.transferred = transferred;
    if (in && data && tracing())
        t.data.assign(data, data + transferred);
    // The count goes up after the fault lookup, so index faults are compared with this transfer's
    // own number.
    ++transfers_;
    record(std::move(t));
    return st;
}

TransferStatus Kt6581Device::handleControl(const ControlSetup& s, uint8_t* data, uint32_t& transferred,
                                           TraceEntry& t, FaultKind fault)
{
    bool in = s.bmRequestType & 0x80;
    if (gone_) {
        t.note = "device gone";
        return TransferStatus::NoDevice;
    }
    if (fault == FaultKind::DeviceGone) {
        gone_ = true;
        t.note = "fault: device gone";
        return TransferStatus::NoDevice;
    }
    // A request that expects data but comes with no buffer stalls as well.
    if ((s.bmRequestType != kVendorOut && s.bmRequestType != kVendorIn) || s.bRequest != kRequest ||
        (s.wLength > 0 && !data)) {
        t.note = "stall: not a vendor request 0x0C";
        ack_ = Ack::None;
        return TransferStatus::Stall;
    }

    // Anything but the acknowledgement read ends the wait for one.
    if (!isAck(s)) {
        // Skipping the ack read and dropping an unconfirmed or unused header are counted
        // separately; once dropped, the header's bulk transfer stalls in admitBulk.
        if (ack_ != Ack::None)
            violation("request before the acknowledgement read of the last command");
        ack_ = Ack::None;
        if (pending_) {
            violation("header at " + hex(pending_->address) + " cancelled by a control request");
            pending_.reset();
        }
    }

    // This runs after the ack bookkeeping above, so a faulted request still cancels the pending
    // header.
    if (fault == FaultKind::FailControl || fault == FaultKind::Stall) {
        t.note = fault == FaultKind::Stall ? "fault: stall" : "fault: control request failed";
        if (isAck(s))
            ack_ = Ack::None;
        return fault == FaultKind::Stall ? TransferStatus::Stall : TransferStatus::Error;
    }
    if (!in) {
        // An OUT time-out reports half the bytes, and the chip never sees the command; with ack_
        // at None, a following ack read answers 0x00.
        if (fault == FaultKind::Timeout || fault == FaultKind::ShortBulk) {
            transferred = s.wLength / 2;
            t.note = "fault: time-out, command lost";
            return TransferStatus::Timeout;
        }
        // The command is not applied, yet the transfer reports full success; only the ack read
        // shows the refusal.
        if (fault == FaultKind::RefuseAck) {
            t.note = "fault: command refused";
            ack_ = Ack::Refused;
            transferred = s.wLength;
            return TransferStatus::Ok;
        }
        if (!handleOut(s, data, t)) {
            ack_ = Ack::None;
            return TransferStatus::Stall;
        }
        transferred = s.wLength;
        return TransferStatus::Ok;
    }

    // The reply buffer is reused and zero-filled to wLength, so any byte handleIn does not write
    // reads 0.
    std::vector<uint8_t>& reply = reply_;
    reply.assign(s.wLength, 0);
    uint32_t n = 0;
    if (!handleIn(s, reply.data(), n, t))
        return TransferStatus::Stall;
    // For an ack read, handleIn may already have confirmed the header; dropping it here matches
    // the host seeing a refusal.
    if (fault == FaultKind::RefuseAck) {
        // The reply arrives, but what would be the marker or the ack reads 0.
        if (n > 0)
            reply[n - 1] = 0;
        t.note += " (fault: refused)";
        if (pending_ && isAck(s))
            pending_.reset();
    }
    // Half the reply is delivered, e.g. 5 bytes become 2; tamperReply is not applied on this path.
    if (fault == FaultKind::Timeout) {
        n /= 2;
        std::memcpy(data, reply.data(), n);
        transferred = n;
        t.note += " (fault: time-out)";
        if (pending_ && isAck(s))
            pending_.reset();
        return TransferStatus::Timeout;
    }
    // A short control read halves the reply but still reports Ok.
    if (fault == FaultKind::ShortBulk)
        n /= 2;
    // The hook sees the final length and can change bytes before they are copied out.
    if (options_.tamperReply)
        options_.tamperReply(s, reply.data(), n);
    std::memcpy(data, reply.data(), n);
    transferred = n;
    return TransferStatus::Ok;
}

bool Kt6581Device::handleOut(const ControlSetup& s, const uint8_t* data, TraceEntry& t)
{
    switch (s.wValue) {
    case 0x83:
    case 0x183: {
        // The bank is wValue's high byte: 0x83 is bank 0 and 0x183 is bank 1. The data comes in
        // pairs, 2 to 64 bytes, so 1 to 32 registers per write.
        int bank = s.wValue >> 8;
        if (s.wIndex != 0 || s.wLength < 2 || s.wLength > 64 || (s.wLength & 1)) {
            t.note = "stall: malformed register write (length " + std::to_string(s.wLength) + ")";
            return false;
        }
        int k = s.wLength / 2;
        chip_.writeRegisters(bank, data, k);
        if (tracing())
            t.note = "reg-write b" + std::to_string(bank) + " x" + std::to_string(k);
        ack_ = Ack::Accepted;
        return true;
    }
    case 0x82: {
        if (s.wLength != 8 || s.wIndex > 1) {
            t.note = "stall: malformed memory header";
            return false;
        }
        bool write = s.wIndex == 1;
        // The eight header bytes are the address and then the length; wIndex 1 means a write and 0
        // a read.
        uint32_t address = le32(data), length = le32(data + 4);
        MemoryRegion region;
        // A refused header does not stall: the transfer succeeds, the ack read answers 0x00, and
        // refusedHeaders_ counts the refusal.
        if (!chip_.acceptMemoryHeader(address, length, write, region)) {
            t.note = std::string("refused: ") + (write ? "write " : "read ") + hex(address) + "+" +
                     std::to_string(length);
            ack_ = Ack::Refused;
            ++refusedHeaders_;
            return true;
        }
        // A bulk transfer is admitted only after the ack read sets acked.
        pending_ = Pending{write, address, length, region, false};
        if (tracing())
            t.note = std::string(write ? "mem-write " : region.kind == RegionKind::ImageStream ? "image-read " : "mem-read ") +
                     hex(address) + "+" + std::to_string(length);
        ack_ = Ack::Accepted;
        return true;
    }
    case 0x8C:
        if (s.wLength != 1 || s.wIndex > 0xFF) {
            t.note = "stall: malformed clock code";
            return false;
        }
        // wIndex picks one of 256 clock codes, and its single data byte is the value.
        chip_.writeClockCode(s.wIndex, data[0]);
        t.note = "clock " + std::to_string(s.wIndex) + " := " + hex(data[0]);
        ack_ = Ack::Accepted;
        return true;
    case 0x8B:
        if (s.wLength != 4 || (s.wIndex != 3 && s.wIndex != 5 && s.wIndex != 6)) {
            t.note = "stall: malformed counter command";
            return false;
        }
        // wIndex 6 latches the scan counter; 3 and 5 go to the counter command.
        if (s.wIndex == 6)
            chip_.latchScanCounter(le32(data));
        else
            chip_.counterCommand(s.wIndex, le32(data));
        t.note = "counter " + std::to_string(s.wIndex) + " := " + hex(le32(data));
        ack_ = Ack::Accepted;
        return true;
    default:
        t.note = "stall: unknown OUT request " + hex(s.wValue);
        return false;
    }
}

bool Kt6581Device::handleIn(const ControlSetup& s, uint8_t* data, uint32_t& n, TraceEntry& t)
{
    if (isAck(s)) {
        if (s.wLength != 1) {
            t.note = "stall: malformed acknowledgement read";
            return false;
        }
        data[0] = ack_ == Ack::Accepted ? kAckOk : kAckRefused;
        // An accepted ack arms the pending header for one bulk transfer, and any other answer
        // drops it. Because ack_ then returns to None, a second ack read answers 0x00 and leaves
        // an armed header as it is.
        if (pending_ && !pending_->acked) {
            if (ack_ == Ack::Accepted)
                pending_->acked = true;
            else
                pending_.reset();
        }
        t.note = data[0] == kAckOk ? "ack 0x55" : "ack refused";
        ack_ = Ack::None;
        n = 1;
        return true;
    }
    if ((s.wValue == 0x8E || s.wValue == 0x18E) && (s.wIndex & 0xFF) == 0x22) {
        // wLength 2 to 5 reads 1 to 4 registers; the register number is wIndex's high byte and the
        // bank is wValue's high byte.
        int n1 = s.wLength - 1;
        if (n1 < 1 || n1 > 4) {
            t.note = "stall: register read of " + std::to_string(s.wLength) + " bytes";
            return false;
        }
        int bank = s.wValue >> 8;
        uint8_t reg = uint8_t(s.wIndex >> 8);
        if (!chip_.readRegisters(bank, reg, n1, data)) {
            t.note = "stall: register read past the bank";
            return false;
        }
        data[n1] = kAckOk;
        n = uint32_t(n1 + 1);
        if (tracing())
            t.note = "reg-read " + hex(uint32_t(bank << 8 | reg)) + " x" + std::to_string(n1);
        return true;
    }
    // The status byte (wIndex 0x21) and the status flag (wIndex 0x00) are single-byte reads.
    if (s.wValue == 0x8E && s.wIndex == 0x21 && s.wLength == 1) {
        data[0] = chip_.statusByte();
        n = 1;
        t.note = "status byte";
        return true;
    }
    if (s.wValue == 0x8E && s.wIndex == 0x00 && s.wLength == 1) {
        data[0] = chip_.statusFlagByte();
        n = 1;
        t.note = "status flag";
        return true;
    }
    if (s.wValue == 0x8A && (s.wIndex == 5 || s.wIndex == 1) && s.wLength == 4) {
        // wIndex 5 reads the scan counter and wIndex 1 reads counter 1, each as four little-endian
        // bytes.
        putLe32(data, s.wIndex == 5 ? chip_.scanCounter() : chip_.counterRead1());
        n = 4;
        t.note = s.wIndex == 5 ? "scan counter" : "counter 1";
        return true;
    }
    t.note = "stall: unknown IN request " + hex(s.wValue) + "/" + hex(s.wIndex);
    return false;
}

// ---- bulk -------------------------------------------------------------------

// The checks every bulk transfer passes before any data moves: the device is
// on the bus, the endpoint is a bulk endpoint of the transfer's direction,
// an acknowledged header of that direction and length is pending (it is
// consumed here), and no stall fault hits. Answers the status that refuses
// the transfer, or nothing with the header in *header.
std::optional<TransferStatus> Kt6581Device::admitBulk(bool in, uint8_t ep, uint32_t length,
                                                      bool hasData, FaultKind fault, TraceEntry& t,
                                                      Pending* header)
{
    const char* dir = in ? "IN" : "OUT";
    // The endpoint must be listed, its bit 7 must match the direction, and its attribute bits 0..1
    // must equal 2, the USB bulk type.
    const bool epOk = std::any_of(options_.endpoints.begin(), options_.endpoints.end(), [&](const auto& e) {
        return e.address == ep && bool(e.address & 0x80) == in && (e.attributes & 3) == 2;
    });
    // This check comes before the endpoint check, so a gone device answers NoDevice even on a
    // wrong endpoint.
    if (gone_) {
        t.note = "device gone";
        return TransferStatus::NoDevice;
    }
    if (fault == FaultKind::DeviceGone) {
        gone_ = true;
        t.note = "fault: device gone";
        return TransferStatus::NoDevice;
    }
    if (!epOk) {
        t.note = std::string("stall: not a bulk-") + (in ? "in" : "out") + " endpoint";
        violation(std::string("bulk ") + dir + " on endpoint " + hex(ep));
        return TransferStatus::Stall;
    }
    // pending_->write == in means the header points the wrong way. The length must match exactly,
    // so a 4096-byte header with a 2048-byte bulk stalls. On any mismatch the header is dropped,
    // and the host must send and confirm a new one.
    if (!pending_ || !pending_->acked || pending_->write == in || pending_->length != length ||
        !hasData) {
        t.note = std::string("stall: bulk ") + dir + " without an acknowledged " +
                 (in ? "read" : "write") + " header of that length";
        violation(t.note);
        pending_.reset();
        return TransferStatus::Stall;
    }
    *header = *pending_;
    pending_.reset();
    // The header is used up before the fault is applied, so a faulted bulk transfer also needs a
    // fresh header; RefuseAck acts here as a stall.
    if (fault == FaultKind::Stall || fault == FaultKind::FailControl || fault == FaultKind::RefuseAck) {
        t.note = "fault: stall";
        return fault == FaultKind::FailControl ? TransferStatus::Error : TransferStatus::Stall;
    }
    return std::nullopt;
}

TransferStatus Kt6581Device::bulkIn(uint8_t ep, uint8_t* data, uint32_t length, uint32_t& transferred)
{
    std::unique_lock<std::mutex> g(mutex_);
    transferred = 0;
    TraceEntry t = begin(TraceKind::BulkIn);
    t.endpoint = ep;
    t.length = length;
    // A bulk transfer costs 40 us plus 1 us per 40 bytes, so 4096 bytes cost 142 us.
    charge(g, 40 + length / 40);
    if (chip_.goneRequested())
        gone_ = true;
    FaultKind fault = gone_ ? FaultKind::None : takeFault(FaultMatch::BulkIn, -1);
    TransferStatus st = TransferStatus::Ok;

    auto finish = [&](TransferStatus s) {
        t.status = s;
        t.transferred = transferred;
        // Traced data covers only the bytes delivered, up to traceDataLimit.
        if (data && tracing())
            t.data.assign(data, data + std::min<uint32_t>(transferred, uint32_t(options_.traceDataLimit)));
        ++transfers_;
        record(std::move(t));
        return s;
    };

    Pending p;
    if (auto refused = admitBulk(true, ep, length, data != nullptr, fault, t, &p))
        return finish(*refused);
    uint32_t want = length;
    if (fault == FaultKind::ShortBulk || fault == FaultKind::Timeout)
        want = length / 2;
    bool randomFail = false;
    // Random failures hit only image-stream reads; each one draws from faultRng_, counts as
    // injected, and delivers half the data as a time-out.
    if (p.region.kind == RegionKind::ImageStream && options_.bulkReadFailRate > 0) {
        std::uniform_real_distribution<double> u(0, 1);
        if (u(faultRng_) < options_.bulkReadFailRate) {
            randomFail = true;
            ++faultsInjected_;
            want = length / 2;
        }
    }
    if (p.region.kind == RegionKind::ImageStream) {
        // readImage may wait for lines; as in charge, the lock is released while the clock moves
        // on.
        transferred = chip_.readImage(data, want, [&](uint64_t us) {
            g.unlock();
            clock_.spendUs(us);
            g.lock();
        });
        if (tracing())
            t.note = "image " + std::to_string(transferred) + "/" + std::to_string(length);
    } else {
        // A plain memory read always delivers the full amount asked for.
        chip_.readMemory(p.address, data, want);
        transferred = want;
        if (tracing())
            t.note = "mem " + hex(p.address) + " " + std::to_string(want) + "/" + std::to_string(length);
    }
    // A short image read counts as a time-out, except under ShortBulk, where the short count is
    // expected and the status stays Ok.
    if (fault == FaultKind::Timeout || randomFail || (transferred < want && fault != FaultKind::ShortBulk))
        st = TransferStatus::Timeout;
    // The chip may vanish during the read; the data already delivered stays, but the status
    // becomes NoDevice.
    if (chip_.goneRequested()) {
        gone_ = true;
        st = TransferStatus::NoDevice;
    }
    return finish(st);
}

TransferStatus Kt6581Device::bulkOut(uint8_t ep, const uint8_t* data, uint32_t length, uint32_t& transferred)
{
    std::unique_lock<std::mutex> g(mutex_);
    transferred = 0;
    TraceEntry t = begin(TraceKind::BulkOut);
    t.endpoint = ep;
    t.length = length;
    if (data && tracing())
        t.data.assign(data, data + std::min<uint32_t>(length, uint32_t(options_.traceDataLimit)));
    charge(g, 40 + length / 40);
    FaultKind fault = gone_ ? FaultKind::None : takeFault(FaultMatch::BulkOut, -1);

    auto finish = [&](TransferStatus s) {
        t.status = s;
        t.transferred = transferred;
        ++transfers_;
        record(std::move(t));
        return s;
    };

    Pending p;
    if (auto refused = admitBulk(false, ep, length, data != nullptr, fault, t, &p))
        return finish(*refused);
    // ShortBulk writes half and reports Ok; Timeout writes half and reports Timeout.
    uint32_t n = (fault == FaultKind::ShortBulk || fault == FaultKind::Timeout) ? length / 2 : length;
    chip_.writeMemory(p.address, data, n);
    transferred = n;
    if (tracing())
        t.note = "mem-write " + hex(p.address) + " " + std::to_string(n) + "/" + std::to_string(length);
    return finish(fault == FaultKind::Timeout ? TransferStatus::Timeout : TransferStatus::Ok);
}

// ---- inspection -------------------------------------------------------------

std::vector<TraceEntry> Kt6581Device::trace() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return trace_;
}

void Kt6581Device::clearTrace()
{
    std::lock_guard<std::mutex> g(mutex_);
    trace_.clear();
}

Kt6581Device::Busy Kt6581Device::busy() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return Busy{busBusy_.runs(), chip_.motorBusyLog().runs(), chip_.linesBusyLog().runs()};
}

uint64_t Kt6581Device::faultsInjected() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return faultsInjected_;
}

uint64_t Kt6581Device::transferCount() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return transfers_;
}

uint32_t Kt6581Device::refusedHeaders() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return refusedHeaders_;
}

uint32_t Kt6581Device::protocolViolations() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return violations_;
}

std::vector<std::string> Kt6581Device::violationNotes() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return violationNotes_;
}

uint8_t Kt6581Device::reg(uint16_t r)
{
    std::lock_guard<std::mutex> g(mutex_);
    // Numbers below 0x100 are chip registers; higher numbers are status registers.
    return r < 0x100 ? chip_.reg(r) : chip_.statusRegister(r);
}

double Kt6581Device::carriageSteps()
{
    std::lock_guard<std::mutex> g(mutex_);
    // The chip counts in sixteenths of a step; carriageInches then divides by 600 steps per inch.
    return chip_.carriageSixteenths() / 16.0;
}

double Kt6581Device::carriageInches() { return carriageSteps() / 600.0; }

bool Kt6581Device::lampOn()
{
    std::lock_guard<std::mutex> g(mutex_);
    return chip_.lampOn();
}

ScanGeometry Kt6581Device::scanGeometry()
{
    std::lock_guard<std::mutex> g(mutex_);
    return chip_.currentGeometry();
}

ScanGeometry Kt6581Device::lastScanGeometry()
{
    std::lock_guard<std::mutex> g(mutex_);
    return chip_.lastScanGeometry();
}

std::vector<uint16_t> Kt6581Device::memoryWords(uint32_t address, uint32_t count)
{
    std::lock_guard<std::mutex> g(mutex_);
    // Each word is two bytes, low byte first.
    std::vector<uint8_t> b = chip_.memory().read(address, count * 2);
    std::vector<uint16_t> w(count);
    for (uint32_t i = 0; i < count; ++i)
        w[i] = uint16_t(b[2 * i] | (b[2 * i + 1] << 8));
    return w;
}

bool Kt6581Device::tableCopiesIdentical(bool scanTable)
{
    // The scan table is kept in three copies and the feed table in two, at fixed addresses. Each
    // copy's length in words comes from a register pair, high byte first: 0x01 and 0x20 give 288
    // words, capped at 8192. reg and memoryWords each take the lock themselves.
    static const uint32_t kScan[3] = {0x10000000, 0x10004000, 0x10008000};
    static const uint8_t kScanLen[3] = {0xA4, 0xAA, 0xAC};
    static const uint32_t kFeed[2] = {0x1000C000, 0x10010000};
    static const uint8_t kFeedLen[2] = {0xAE, 0xB0};
    int copies = scanTable ? 3 : 2;
    std::vector<std::vector<uint16_t>> tables;
    for (int i = 0; i < copies; ++i) {
        uint8_t r = scanTable ? kScanLen[i] : kFeedLen[i];
        uint32_t len = (uint32_t(reg(r)) << 8) | reg(uint8_t(r + 1));
        tables.push_back(memoryWords(scanTable ? kScan[i] : kFeed[i], std::min<uint32_t>(len, 8192)));
    }
    // Every copy is compared with the first, and copies of different lengths count as different.
    for (int i = 1; i < copies; ++i)
        if (tables[i] != tables[0])
            return false;
    return true;
}

bool Kt6581Device::allWritesInBounds() const
{
    std::lock_guard<std::mutex> g(mutex_);
    // Any logged write that fell in no region gives false; an empty log gives true.
    for (const MemoryWrite& w : chip_.memoryWrites())
        if (w.region.kind == RegionKind::None)
            return false;
    return true;
}

std::shared_ptr<Kt6581Device> makeKt6581(VirtualClock& clock, const Kt6581Options& options)
{
    return std::make_shared<Kt6581Device>(clock, options);
}

} // namespace ktsim
