// A device on the simulated USB bus.
//
// A test or program attaches devices to the simulated bus (usb_sim_bus.h);
// the USB layer then finds, opens and talks to them exactly as it would to
// real hardware. A device sees only what crosses the wire: control setups
// with their data stages, and bulk transfers on its endpoints.
#pragma once

#include <cstdint>
#include <vector>

namespace usbsim {

// One endpoint of the device's first interface, as its descriptor gives it.
struct EndpointDescriptor {
    uint8_t address = 0;     // bit 7 set: IN; bits 0-3: endpoint number
    uint8_t attributes = 2;  // transfer type in bits 0-1: 0 control, 1 iso, 2 bulk, 3 interrupt
    uint16_t maxPacketSize = 512;
};

struct DeviceDescriptor {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t numConfigurations = 1;
    uint8_t configurationValue = 1;  // bConfigurationValue of configuration index 0
    uint8_t numInterfaces = 1;       // 0: the device offers no interface
    std::vector<EndpointDescriptor> endpoints;  // of interface 0, in descriptor order
};

// How an open of the device ends.
enum class OpenResult {
    Ok,
    ExclusiveAccess,  // another program holds the device exclusively
    NotPermitted,     // the user may not open the device (its permissions)
    Failed,           // any other failure
};

// How a transfer ends, as a USB stack reports it.
enum class TransferStatus {
    Ok,
    Stall,     // the device refused the request (endpoint halted)
    Timeout,   // nothing or only part of the data moved in time
    NoDevice,  // the device has gone from the bus
    Error,     // any other failure
};

struct ControlSetup {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};

class SimDevice {
public:
    virtual ~SimDevice() = default;

    virtual DeviceDescriptor descriptor() const = 0;

    // Called when the host opens the device.
    virtual OpenResult open() { return OpenResult::Ok; }

    // Called when the host selects a configuration; false fails the selection.
    virtual bool setConfiguration(uint8_t /*value*/) { return true; }

    // A control transfer. For IN requests (bmRequestType bit 7) the device
    // fills up to setup.wLength bytes of data; for OUT requests data holds
    // the wLength bytes of the data stage. transferred reports the bytes moved.
    virtual TransferStatus control(const ControlSetup& setup, uint8_t* data,
                                   uint32_t& transferred) = 0;

    // Bulk transfers on the endpoint with the given address.
    virtual TransferStatus bulkIn(uint8_t endpointAddress, uint8_t* data, uint32_t length,
                                  uint32_t& transferred) = 0;
    virtual TransferStatus bulkOut(uint8_t endpointAddress, const uint8_t* data,
                                   uint32_t length, uint32_t& transferred) = 0;

    // A USB port reset.
    virtual void reset() {}

    // The host closed the device.
    virtual void close() {}
};

} // namespace usbsim
