// A simulated KT6581 on the simulated bus for the scan benchmarks, with a
// clock that measures how the engine waits.
//
// The device runs on a VirtualClock: every simulated transfer, motor move and
// line period costs no real time, so the scanner has no latency of its own in
// wall time and whatever wall time a scan takes is the engine's work, the
// simulator's work, or the engine blocked. The engine sees the clock through
// MeasuringClock, which forwards to the virtual clock and adds up, for the
// scan's own thread and for every other thread (the worker), the real time
// spent inside the clock's sleeps and waits, and how many there were.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "engine_clock.h"
#include "kt6581.h"
#include "kt6581_sim.h"
#include "usb_sim_bus.h"

#include "bench_support.h"

namespace bench {

class MeasuringClock final : public EngineClock {
public:
    explicit MeasuringClock(VirtualClock& v) : v_(v), owner_(std::this_thread::get_id()) {}

    uint64_t nowMs() override { return v_.nowMs(); }
    void sleepMs(uint32_t ms) override
    {
        Blocked b(*this);
        const double t0 = nowSeconds();
        v_.sleepMs(ms);
        account(nowSeconds() - t0, true);
    }
    void pauseMs(uint32_t ms) override
    {
        Blocked b(*this);
        const double t0 = nowSeconds();
        v_.pauseMs(ms);
        account(nowSeconds() - t0, true);
    }
    bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                 const std::function<bool()>& ready) override
    {
        Blocked b(*this);
        const double t0 = nowSeconds();
        const bool r = v_.waitFor(cv, lock, ms, ready);
        account(nowSeconds() - t0, false);
        return r;
    }
    void notifyAll(std::condition_variable& cv) override { v_.notifyAll(cv); }
    std::thread startThread(std::function<void()> body) override
    {
        return v_.startThread(std::move(body));
    }

    bool isCaller() const { return std::this_thread::get_id() == owner_; }
    // Threads inside a sleep or wait right now.
    std::atomic<int> callerBlocked{0}, othersBlocked{0};

    struct Tally {
        std::atomic<uint64_t> blockedNs{0};
        std::atomic<uint64_t> sleeps{0};
        std::atomic<uint64_t> waits{0};
    };
    Tally caller, others;

private:
    struct Blocked {
        explicit Blocked(MeasuringClock& c) : f(c.isCaller() ? c.callerBlocked : c.othersBlocked) { ++f; }
        ~Blocked() { --f; }
        std::atomic<int>& f;
    };
    void account(double seconds, bool sleep)
    {
        Tally& t = std::this_thread::get_id() == owner_ ? caller : others;
        t.blockedNs += uint64_t(seconds * 1e9);
        (sleep ? t.sleeps : t.waits) += 1;
    }
    VirtualClock& v_;
    std::thread::id owner_;
};

// The simulated device behind a wrapper that marks when a thread is inside
// it: that is the scanner's own time (the simulator computing lines), which a
// zero-latency scanner would not take.
class TimedDevice final : public usbsim::SimDevice {
public:
    TimedDevice(std::shared_ptr<ktsim::Kt6581Device> d, MeasuringClock& c) : d_(std::move(d)), c_(c) {}
    usbsim::DeviceDescriptor descriptor() const override { return d_->descriptor(); }
    usbsim::OpenResult open() override { In i(*this); return d_->open(); }
    bool setConfiguration(uint8_t v) override { In i(*this); return d_->setConfiguration(v); }
    usbsim::TransferStatus control(const usbsim::ControlSetup& s, uint8_t* data, uint32_t& n) override
    {
        In i(*this);
        return d_->control(s, data, n);
    }
    usbsim::TransferStatus bulkIn(uint8_t ep, uint8_t* data, uint32_t len, uint32_t& n) override
    {
        In i(*this);
        return d_->bulkIn(ep, data, len, n);
    }
    usbsim::TransferStatus bulkOut(uint8_t ep, const uint8_t* data, uint32_t len, uint32_t& n) override
    {
        In i(*this);
        return d_->bulkOut(ep, data, len, n);
    }
    void reset() override { In i(*this); d_->reset(); }
    void close() override { In i(*this); d_->close(); }

    std::atomic<int> callerInside{0}, othersInside{0};

private:
    struct In {
        explicit In(TimedDevice& t) : f(t.c_.isCaller() ? t.callerInside : t.othersInside) { ++f; }
        ~In() { --f; }
        std::atomic<int>& f;
    };
    std::shared_ptr<ktsim::Kt6581Device> d_;
    MeasuringClock& c_;
};

// The scanner with a page on the glass, attached for the life of the object.
struct SimScanner {
    explicit SimScanner(const std::string& page, double widthIn, double heightIn,
                        ktsim::SensorModel sensor = ktsim::SensorModel::Physical)
    {
        ktsim::Kt6581Options o;
        o.pagePath = page;
        o.pageWidthInches = widthIn;
        o.pageHeightInches = heightIn;
        o.sensor = sensor;
        o.keepTrace = false;  // a long scan would otherwise keep every transfer
        device = ktsim::makeKt6581(virtualClock, o);
        timed = std::make_shared<TimedDevice>(device, clock);
        attached = std::make_unique<usbsim::ScopedSimDevice>(timed);
    }

    VirtualClock virtualClock;
    MeasuringClock clock{virtualClock};
    ScopedEngineClock installed{clock};
    std::shared_ptr<ktsim::Kt6581Device> device;
    std::shared_ptr<TimedDevice> timed;
    std::unique_ptr<usbsim::ScopedSimDevice> attached;
};

} // namespace bench
