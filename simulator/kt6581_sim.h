// The simulated KT6581: a device on the simulated USB bus.
//
// Kt6581Device is the protocol front. It decodes the vendor control
// requests byte by byte, runs the acknowledgement and pending-bulk state
// machine, injects faults, keeps a trace of every transfer and charges each
// one's duration to the virtual clock it was given. Everything a register or
// a memory word means is the chip model's business (chip_model.h, which also
// lists every rule of the chip that this model had to infer).
//
//   VirtualClock clock;
//   ScopedEngineClock scoped(clock);
//   auto dev = ktsim::makeKt6581(clock, options);
//   // attach dev to the simulated bus, or call its SimDevice methods directly
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "chip_model.h"
#include "sim_types.h"
#include "usb_sim_device.h"

class VirtualClock;

namespace ktsim {

class Kt6581Device final : public usbsim::SimDevice {
public:
    Kt6581Device(VirtualClock& clock, const Kt6581Options& options = {});
    ~Kt6581Device() override;

    // SimDevice.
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

    // Faults.
    void addFault(const FaultRule& rule);
    // Fault the n-th transfer from now (0: the next one).
    void failTransfer(uint64_t n, FaultKind kind);
    void clearFaults();
    // The device left the bus (a fault or the knob) / comes back.
    bool gone() const { return gone_; }
    void setGone(bool gone);
    void setOpenResult(usbsim::OpenResult r);

    // Trace.
    std::vector<TraceEntry> trace() const;
    void clearTrace();
    uint64_t transferCount() const;
    // Faults that hit a transfer so far: rules and indexed faults that
    // matched, and the random bulk-read failures.
    uint64_t faultsInjected() const;
    // Requests that broke the protocol (missing acknowledgement read, bulk
    // without an acknowledged header, a header cancelled by another request).
    uint32_t protocolViolations() const;
    std::vector<std::string> violationNotes() const;
    uint32_t resets() const { return resets_; }

    // When the hardware was busy, in simulated microseconds: the bus (every
    // transfer for its duration), the motor and the lines (chip_model.h).
    struct Busy {
        std::vector<BusyInterval> bus, motor, lines;
    };
    Busy busy() const;
    uint32_t opens() const { return opens_; }
    uint32_t closes() const { return closes_; }

    // The chip behind the front, for inspection while no other thread is
    // talking to the device.
    ChipModel& chip() { return chip_; }
    // Memory headers the chip refused (out of bounds, past the scan's data).
    uint32_t refusedHeaders() const;

    // Conveniences for tests.
    uint8_t reg(uint16_t r);               // bank-0 value or live status
    uint16_t afeRegister(int n) { return chip_.afeRegister(n); }
    double carriageSteps();                // full steps from home
    double carriageInches();
    bool lampOn();
    ScanGeometry scanGeometry();           // derived from the registers now
    ScanGeometry lastScanGeometry();       // of the last scan started
    // Whether every copy of the scan (or feed) table holds the same words for
    // the length in its length register.
    bool tableCopiesIdentical(bool scanTable);
    // Whether every memory write so far lay inside one region.
    bool allWritesInBounds() const;
    std::vector<uint16_t> memoryWords(uint32_t address, uint32_t count);

private:
    struct Pending {
        bool write = false;
        uint32_t address = 0;
        uint32_t length = 0;
        MemoryRegion region;
        bool acked = false;
    };
    enum class Ack { None, Accepted, Refused };

    usbsim::TransferStatus handleControl(const usbsim::ControlSetup& s, uint8_t* data,
                                         uint32_t& transferred, TraceEntry& t,
                                         FaultKind fault);
    bool handleOut(const usbsim::ControlSetup& s, const uint8_t* data, TraceEntry& t);
    bool handleIn(const usbsim::ControlSetup& s, uint8_t* data, uint32_t& transferred,
                  TraceEntry& t);
    std::optional<usbsim::TransferStatus> admitBulk(bool in, uint8_t ep, uint32_t length,
                                                    bool hasData, FaultKind fault, TraceEntry& t,
                                                    Pending* header);
    FaultKind takeFault(FaultMatch kind, int32_t wValue);
    FaultKind matchFault(FaultMatch kind, int32_t wValue);
    void charge(std::unique_lock<std::mutex>& held, uint64_t us);
    void record(TraceEntry t);
    // Whether the trace is kept: the data and the readings of the common
    // transfers are only gathered for it.
    bool tracing() const { return options_.keepTrace; }
    void violation(const std::string& note);
    TraceEntry begin(TraceKind kind);

    VirtualClock& clock_;
    Kt6581Options options_;
    ChipModel chip_;
    mutable std::mutex mutex_;
    std::vector<TraceEntry> trace_;
    std::vector<FaultRule> faults_;
    std::vector<std::pair<uint64_t, FaultKind>> indexFaults_;
    uint64_t transfers_ = 0;
    bool gone_ = false;
    usbsim::OpenResult openResult_;
    std::optional<Pending> pending_;
    Ack ack_ = Ack::None;
    uint32_t violations_ = 0;
    uint32_t refusedHeaders_ = 0;
    std::vector<uint8_t> reply_;  // the reply being built, kept for the next one
    std::vector<std::string> violationNotes_;
    uint32_t resets_ = 0, opens_ = 0, closes_ = 0;
    std::mt19937 faultRng_;
    BusyLog busBusy_;
    uint64_t faultsInjected_ = 0;
};

std::shared_ptr<Kt6581Device> makeKt6581(VirtualClock& clock, const Kt6581Options& options = {});

} // namespace ktsim
