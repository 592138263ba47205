// The two backends behind usb_host.h (internal to the USB layer).
#pragma once

#include "usb_host.h"

namespace kusb::detail {

// A session with the simulated bus.
MasterPort makeSimulatedPort();

// A session with libusb; fails when libusb cannot start.
IOReturn makeLibusbPort(MasterPort& port);

// Ids asked for by a matching dictionary; absent keys match any id.
struct MatchIds {
    std::optional<uint16_t> vendorId;
    std::optional<uint16_t> productId;
    bool matches(uint16_t vendor, uint16_t product) const
    {
        return (!vendorId || *vendorId == vendor) && (!productId || *productId == product);
    }
};
// The ids of a dictionary of class "IOUSBDevice"; false for any other class.
bool matchIds(const MatchingDictionary& matching, MatchIds& out);

} // namespace kusb::detail
