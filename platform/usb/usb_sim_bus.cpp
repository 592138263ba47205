// The simulated bus and the backend of the USB layer that talks to it.
#include "usb_sim_bus.h"

#include "usb_backends.h"

#include <algorithm>
#include <cstring>

namespace usbsim {

// Built on first call; C++ runs the initialisation of this function-local static once, even when
// several threads reach it together.
SimBus& SimBus::instance()
{
    // Never destroyed: a device interface that outlives main() (the engine's
    // link object is a global) may still reach the bus while it closes.
    static SimBus* bus = new SimBus;
    return *bus;
}

void SimBus::attach(std::shared_ptr<SimDevice> device)
{
    // A null device is dropped without a slot, and it does not switch the layer over to this bus.
    if (!device)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto slot = std::make_shared<Slot>();
    slot->device = std::move(device);
    // Ports count up from 1 and are never reset by detach() or clear(), so a device attached,
    // detached and attached again gets a new port (1, then 2).
    slot->port = ++attachCount_;
    slots_.push_back(std::move(slot));
    // Only clear() sets this back to false; detaching every device one by one leaves the layer
    // searching an empty bus.
    inUse_ = true;
}

void SimBus::detach(const std::shared_ptr<SimDevice>& device)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = slots_.begin(); it != slots_.end();) {
        // Every slot of the device goes, so a device attached twice loses both; an unknown device
        // changes nothing and inUse_ stays set.
        if ((*it)->device == device) {
            (*it)->attached = false;
            // The flag is set before the erase because interfaces still hold the slot through
            // their shared_ptr: they keep a live Slot that reports the device as gone.
            it = slots_.erase(it);
        } else {
            ++it;
        }
    }
}

void SimBus::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Slots held by open interfaces are marked detached before the list is dropped, so those
    // interfaces answer "no device" afterwards.
    for (auto& slot : slots_)
        slot->attached = false;
    slots_.clear();
    inUse_ = false;
    // attachCount_ is kept, so ports go on counting after a clear.
    ignoreIds_ = false;
}

bool SimBus::inUse() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return inUse_;
}

void SimBus::setMatchingIgnoresIds(bool ignore)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ignoreIds_ = ignore;
}

bool SimBus::matchingIgnoresIds() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ignoreIds_;
}

SimBus::Counters SimBus::counters(const std::shared_ptr<SimDevice>& device) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Gives the counters of the first slot holding the device; a device that is not attached, or
    // was detached, gets all zeros, because its counters went with its slot.
    for (const auto& slot : slots_)
        if (slot->device == device)
            return slot->counters;
    return {};
}

std::vector<std::shared_ptr<SimBus::Slot>> SimBus::slots() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, so callers can walk it without the mutex; a slot in the
    // copy may be detached afterwards, which is why its fields are read through mutex() again.
    return slots_;
}

} // namespace usbsim

namespace kusb::detail {
namespace {

using usbsim::SimBus;
using Slot = SimBus::Slot;

IOReturn toIOReturn(usbsim::TransferStatus status)
{
    switch (status) {
    case usbsim::TransferStatus::Ok: return kIOReturnSuccess;
    case usbsim::TransferStatus::Stall: return kIOUSBPipeStalled;
    case usbsim::TransferStatus::Timeout: return kIOUSBTransactionTimeout;
    case usbsim::TransferStatus::NoDevice: return kIOReturnNoDevice;
    // Error, and any value the switch does not list, falls through to the generic kIOReturnError.
    case usbsim::TransferStatus::Error: break;
    }
    return kIOReturnError;
}

bool attached(const Slot& slot)
{
    // detach() and clear() write the flag from other threads, so it is read under the bus mutex.
    std::lock_guard<std::mutex> lock(SimBus::instance().mutex());
    return slot.attached;
}

// One interface session on a slot: open_ belongs to this object alone, and opening it does not
// mark the device held.
class SimInterface final : public InterfaceInterface {
public:
    explicit SimInterface(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

    IOReturn USBInterfaceOpen() override
    {
        // Opening fails only when the device has gone; other interface objects on the same slot
        // may be open at the same time.
        if (!attached(*slot_))
            return kIOReturnNoDevice;
        open_ = true;
        return kIOReturnSuccess;
    }

    IOReturn USBInterfaceClose() override
    {
        // The device's presence is not checked, so an interface whose device vanished can still be
        // closed.
        if (!open_)
            return kIOReturnNotOpen;
        open_ = false;
        return kIOReturnSuccess;
    }

    IOReturn GetNumEndpoints(uint8_t& count) override
    {
        if (!attached(*slot_))
            return kIOReturnNoDevice;
        // Counts the descriptor's endpoints without pipe 0 and clamps to what a uint8_t holds: 300
        // endpoints report 255.
        count = uint8_t(std::min<size_t>(slot_->device->descriptor().endpoints.size(), 255));
        return kIOReturnSuccess;
    }

    IOReturn GetPipeProperties(uint8_t pipeRef, PipeProperties& out) override
    {
        usbsim::EndpointDescriptor ep;
        if (IOReturn r = endpoint(pipeRef, ep); r != kIOReturnSuccess)
            return r;
        out = {};
        // Pipe 0 always reports the default control pipe: any direction, 64-byte packets, number
        // 0.
        if (pipeRef == 0) {
            out.direction = kUSBAnyDirn;
            out.transferType = kUSBControl;
            out.maxPacketSize = 64;
            return kIOReturnSuccess;
        }
        // The type sits in bits 0-1 and the direction in bit 7: address 0x81 with attributes 2
        // gives a bulk IN pipe, number 1.
        out.transferType = ep.attributes & 3;
        out.direction = out.transferType == kUSBControl ? kUSBAnyDirn
                        : (ep.address & 0x80)          ? kUSBIn
                                                       : kUSBOut;
        out.number = ep.address & 0x0F;
        out.maxPacketSize = ep.maxPacketSize;
        return kIOReturnSuccess;
    }

    IOReturn ControlRequest(uint8_t pipeRef, DeviceRequest& request) override
    {
        // Cleared first so that every early failure reports 0 bytes done.
        request.wLenDone = 0;
        usbsim::EndpointDescriptor ep;
        if (IOReturn r = endpoint(pipeRef, ep); r != kIOReturnSuccess)
            return r;
        // Only pipe 0 or an endpoint of control type takes control requests.
        if (pipeRef != 0 && (ep.attributes & 3) != kUSBControl)
            return kIOReturnBadArgument;
        // A data stage without a buffer is refused before the device sees it.
        if (request.wLength && !request.pData)
            return kIOReturnBadArgument;
        usbsim::ControlSetup setup{request.bmRequestType, request.bRequest, request.wValue,
                                   request.wIndex, request.wLength};
        uint32_t transferred = 0;
        auto status = slot_->device->control(setup, static_cast<uint8_t*>(request.pData),
                                             transferred);
        // Clamped in case the device reports more than was asked: wLength 8 and 12 reported give
        // 8.
        request.wLenDone = std::min<uint32_t>(transferred, request.wLength);
        return toIOReturn(status);
    }

    IOReturn ControlRequestTO(uint8_t pipeRef, DeviceRequestTO& request) override
    {
        // Simulated transfers complete at once; the time-outs never run out.
        return ControlRequest(pipeRef, request);
    }

    IOReturn ReadPipe(uint8_t pipeRef, void* buffer, uint32_t& size) override
    {
        return bulk(pipeRef, kUSBIn, buffer, size);
    }

    IOReturn WritePipe(uint8_t pipeRef, const void* buffer, uint32_t& size) override
    {
        // The cast only lets both directions share bulk(); the OUT path hands the device a const
        // pointer again.
        return bulk(pipeRef, kUSBOut, const_cast<void*>(buffer), size);
    }

    IOReturn ReadPipeTO(uint8_t pipeRef, void* buffer, uint32_t& size, uint32_t,
                        uint32_t) override
    {
        // The two time-outs are ignored, as in ControlRequestTO.
        return ReadPipe(pipeRef, buffer, size);
    }

    IOReturn WritePipeTO(uint8_t pipeRef, const void* buffer, uint32_t& size, uint32_t,
                         uint32_t) override
    {
        return WritePipe(pipeRef, buffer, size);
    }

    IOReturn AbortPipe(uint8_t pipeRef) override
    {
        usbsim::EndpointDescriptor ep;
        // Transfers finish inside the call, so nothing is pending to abort; only the pipe is
        // checked, and the device is never called.
        return endpoint(pipeRef, ep);
    }

    IOReturn ResetPipe(uint8_t pipeRef) override
    {
        usbsim::EndpointDescriptor ep;
        // Like AbortPipe: the result is only the pipe check.
        return endpoint(pipeRef, ep);
    }

private:
    // The endpoint behind a pipe of the open interface (pipe 0: control).
    IOReturn endpoint(uint8_t pipeRef, usbsim::EndpointDescriptor& out)
    {
        // Open is checked before presence, so a closed interface on a vanished device answers "not
        // open".
        if (!open_)
            return kIOReturnNotOpen;
        if (!attached(*slot_))
            return kIOReturnNoDevice;
        if (pipeRef == 0) {
            // Address 0, attributes 0 (control), 64-byte packets.
            out = {0, 0, 64};
            return kIOReturnSuccess;
        }
        // Pipes 1..N map to endpoints 0..N-1: with two endpoints, pipe 2 is endpoints[1] and pipe
        // 3 is refused.
        auto eps = slot_->device->descriptor().endpoints;
        if (pipeRef > eps.size())
            return kIOReturnBadArgument;
        out = eps[pipeRef - 1];
        return kIOReturnSuccess;
    }

    IOReturn bulk(uint8_t pipeRef, uint8_t direction, void* buffer, uint32_t& size)
    {
        // size is in and out: the requested length is kept and size is cleared, so any failure
        // reports 0 bytes moved.
        uint32_t length = size;
        size = 0;
        usbsim::EndpointDescriptor ep;
        if (IOReturn r = endpoint(pipeRef, ep); r != kIOReturnSuccess)
            return r;
        uint8_t type = ep.attributes & 3;
        bool in = (ep.address & 0x80) != 0;
        // Refuses pipe 0, control and isochronous endpoints, and a direction that differs from the
        // endpoint's: ReadPipe on bulk OUT endpoint 0x02 gives kIOReturnBadArgument.
        if (pipeRef == 0 || (type != kUSBBulk && type != kUSBInterrupt) ||
            in != (direction == kUSBIn))
            return kIOReturnBadArgument;
        if (length && !buffer)
            return kIOReturnBadArgument;
        uint32_t transferred = 0;
        // The full address, direction bit included, goes to the device, and the endpoint's own
        // direction picks the call.
        auto status = in ? slot_->device->bulkIn(ep.address, static_cast<uint8_t*>(buffer),
                                                 length, transferred)
                         : slot_->device->bulkOut(ep.address, static_cast<const uint8_t*>(buffer),
                                                  length, transferred);
        // Never more than the caller asked for, whatever the device reports.
        size = std::min(transferred, length);
        return toIOReturn(status);
    }

    // Shared with the bus and with the other interfaces; it keeps the Slot alive after a detach.
    std::shared_ptr<Slot> slot_;
    bool open_ = false;
};

class SimInterfaceService final : public Service {
public:
    // Each makeInterfaceInterface call gives a new SimInterface with its own open state.
    explicit SimInterfaceService(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    std::unique_ptr<InterfaceInterface> makeInterfaceInterface() override
    {
        return std::make_unique<SimInterface>(slot_);
    }

private:
    std::shared_ptr<Slot> slot_;
};

class SimDeviceInterface final : public DeviceInterface {
public:
    explicit SimDeviceInterface(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    ~SimDeviceInterface() override
    {
        // Releases the host's hold, so the device can be opened again after this object goes.
        if (open_)
            USBDeviceClose();
    }

    IOReturn GetDeviceVendor(uint16_t& vendorId) override
    {
        // Vendor and product need only a present device, not an open one.
        if (!attached(*slot_))
            return kIOReturnNoDevice;
        vendorId = slot_->device->descriptor().vendorId;
        return kIOReturnSuccess;
    }

    IOReturn GetDeviceProduct(uint16_t& productId) override
    {
        if (!attached(*slot_))
            return kIOReturnNoDevice;
        productId = slot_->device->descriptor().productId;
        return kIOReturnSuccess;
    }

    IOReturn USBDeviceOpen() override
    {
        // A second open on the same object succeeds without calling the device or counting an
        // open.
        if (open_)
            return kIOReturnSuccess;
        {
            // The lock is released before device->open(), so the device's callback runs without
            // the bus mutex.
            std::lock_guard<std::mutex> lock(SimBus::instance().mutex());
            if (!slot_->attached)
                return kIOReturnNoDevice;
            // Another device interface already holds this slot.
            if (slot_->heldByHost)
                return kIOReturnExclusiveAccess;
        }
        switch (slot_->device->open()) {
        case usbsim::OpenResult::Ok: break;
        case usbsim::OpenResult::ExclusiveAccess: return kIOReturnExclusiveAccess;
        case usbsim::OpenResult::NotPermitted: return kIOReturnNotPrivileged;
        case usbsim::OpenResult::Failed: return kIOReturnError;
        }
        // Only a successful open marks the slot held and counts.
        std::lock_guard<std::mutex> lock(SimBus::instance().mutex());
        slot_->heldByHost = true;
        slot_->counters.opens++;
        open_ = true;
        return kIOReturnSuccess;
    }

    IOReturn USBDeviceClose() override
    {
        if (!open_)
            return kIOReturnNotOpen;
        // Cleared first; the hold is dropped even when the device has gone.
        open_ = false;
        bool present;
        {
            std::lock_guard<std::mutex> lock(SimBus::instance().mutex());
            slot_->heldByHost = false;
            present = slot_->attached;
            if (present)
                slot_->counters.closes++;
        }
        // A vanished device gets no close() and no count, but the call still succeeds.
        if (present)
            slot_->device->close();
        return kIOReturnSuccess;
    }

    IOReturn GetNumberOfConfigurations(uint8_t& count) override
    {
        if (!attached(*slot_))
            return kIOReturnNoDevice;
        count = slot_->device->descriptor().numConfigurations;
        return kIOReturnSuccess;
    }

    IOReturn GetConfigurationDescriptorPtr(uint8_t index, ConfigurationDescriptor& out) override
    {
        if (!attached(*slot_))
            return kIOReturnNoDevice;
        // Any index below numConfigurations gives the same interface count and configuration
        // value, with all other fields zero; with numConfigurations 2, index 2 is refused.
        auto d = slot_->device->descriptor();
        if (index >= d.numConfigurations)
            return kIOReturnBadArgument;
        out = {};
        out.bNumInterfaces = d.numInterfaces;
        out.bConfigurationValue = d.configurationValue;
        return kIOReturnSuccess;
    }

    IOReturn SetConfiguration(uint8_t configurationValue) override
    {
        if (!open_)
            return kIOReturnNotOpen;
        if (!attached(*slot_))
            return kIOReturnNoDevice;
        // A device that refuses the value makes this kIOReturnError.
        return slot_->device->setConfiguration(configurationValue) ? kIOReturnSuccess
                                                                   : kIOReturnError;
    }

    IOReturn ResetDevice() override
    {
        if (!open_)
            return kIOReturnNotOpen;
        {
            std::lock_guard<std::mutex> lock(SimBus::instance().mutex());
            if (!slot_->attached)
                return kIOReturnNoDevice;
            // Counted under the lock; the device's reset() runs after the lock is released.
            slot_->counters.resets++;
        }
        slot_->device->reset();
        return kIOReturnSuccess;
    }

    IOReturn CreateInterfaceIterator(const InterfaceRequest&,
                                     std::unique_ptr<ServiceIterator>& out) override
    {
        // Cleared first, so a failure leaves no iterator behind.
        out.reset();
        if (!attached(*slot_))
            return kIOReturnNoDevice;
        // The device describes its first interface only; its class codes are
        // not modelled, so every request matches it.
        std::vector<std::unique_ptr<Service>> services;
        // A device with no interfaces gives an empty iterator and still reports success.
        if (slot_->device->descriptor().numInterfaces > 0)
            services.push_back(std::make_unique<SimInterfaceService>(slot_));
        out = std::make_unique<ServiceIterator>(std::move(services));
        return kIOReturnSuccess;
    }

private:
    std::shared_ptr<Slot> slot_;
    bool open_ = false;
};

class SimDeviceService final : public Service {
public:
    explicit SimDeviceService(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    std::unique_ptr<DeviceInterface> makeDeviceInterface() override
    {
        // A vanished device yields no interface object.
        if (!attached(*slot_))
            return nullptr;
        return std::make_unique<SimDeviceInterface>(slot_);
    }
    // Bus 0x20, the device's place in attach order (from 1) as its port.
    IOReturn getLocationID(uint32_t& locationID) override
    {
        // Only the low four bits of the port fit: port 3 gives 0x20300000, and port 17 gives the
        // same ID as port 1.
        locationID = 0x20000000u | (uint32_t(slot_->port & 0x0F) << 20);
        return kIOReturnSuccess;
    }

private:
    std::shared_ptr<Slot> slot_;
};

class SimPort final : public HostPort {
public:
    IOReturn getMatchingServices(const MatchingDictionary& matching,
                                 std::unique_ptr<ServiceIterator>& out) override
    {
        MatchIds ids;
        // A dictionary that matchIds rejects gives kIOReturnUnsupported and leaves out untouched.
        if (!matchIds(matching, ids))
            return kIOReturnUnsupported;
        auto& bus = SimBus::instance();
        // The fault flag is read once, before the snapshot of slots is taken.
        bool ignoreIds = bus.matchingIgnoresIds();
        std::vector<std::unique_ptr<Service>> services;
        // Walks a snapshot in attach order; descriptors are read without the bus lock.
        for (auto& slot : bus.slots()) {
            auto d = slot->device->descriptor();
            if (ignoreIds || ids.matches(d.vendorId, d.productId))
                services.push_back(std::make_unique<SimDeviceService>(slot));
        }
        out = std::make_unique<ServiceIterator>(std::move(services));
        return kIOReturnSuccess;
    }
};

} // namespace

MasterPort makeSimulatedPort()
{
    // Each call gives a new port; it holds no state, and everything it finds lives in the bus
    // singleton.
    return std::make_shared<SimPort>();
}

} // namespace kusb::detail
