// The simulated USB bus: a process-wide list of simulated devices that the
// USB layer (usb_host.h) searches, opens and talks to in place of real
// hardware.
//
// Attaching a device makes the layer use this bus for every later search in
// the process (until clear()). A search returns the attached devices that
// match, in attach order. Pipe i of a device's interface is endpoint
// descriptor i-1 of its DeviceDescriptor. Open failures come from the
// device's open(); a second open of a device that the host already holds
// answers "exclusive access", as a real host does.
//
// Faults at bus level:
// - detach() while the host holds the device: the device vanishes; every
//   later transfer and request on it answers "no device" without reaching it;
// - setMatchingIgnoresIds(true): the search returns every attached device
//   whatever its ids (a device that re-enumerated under other ids), so the
//   host's own id check is what turns it away.
#pragma once

#include "usb_sim_device.h"

#include <memory>
#include <mutex>
#include <vector>

namespace usbsim {

class SimBus {
public:
    static SimBus& instance();

    void attach(std::shared_ptr<SimDevice> device);
    // Removes the device; a host that holds it sees it vanish.
    void detach(const std::shared_ptr<SimDevice>& device);
    // Removes every device and hands the layer back to libusb.
    void clear();

    // True once a device has been attached (and clear() has not run since):
    // the layer then searches this bus.
    bool inUse() const;

    void setMatchingIgnoresIds(bool ignore);

    // How often the host opened (successfully), reset and closed the device
    // since it was attached (for tests).
    struct Counters {
        int opens = 0;
        int resets = 0;
        int closes = 0;
    };
    Counters counters(const std::shared_ptr<SimDevice>& device) const;

    // One attached device as the layer sees it (internal to the layer).
    struct Slot {
        std::shared_ptr<SimDevice> device;
        bool attached = true;
        bool heldByHost = false;
        Counters counters;
        uint32_t port = 0;  // the device's port: its attach number, from 1
    };
    // The attached devices in attach order, and the matching fault (internal).
    std::vector<std::shared_ptr<Slot>> slots() const;
    bool matchingIgnoresIds() const;
    std::mutex& mutex() const { return mutex_; }

private:
    SimBus() = default;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Slot>> slots_;
    bool inUse_ = false;
    bool ignoreIds_ = false;
    uint32_t attachCount_ = 0;
};

// Attaches a device for the life of a scope.
class ScopedSimDevice {
public:
    explicit ScopedSimDevice(std::shared_ptr<SimDevice> device) : device_(std::move(device))
    {
        SimBus::instance().attach(device_);
    }
    ~ScopedSimDevice() { SimBus::instance().detach(device_); }
    ScopedSimDevice(const ScopedSimDevice&) = delete;
    ScopedSimDevice& operator=(const ScopedSimDevice&) = delete;
    const std::shared_ptr<SimDevice>& device() const { return device_; }

private:
    std::shared_ptr<SimDevice> device_;
};

} // namespace usbsim
