/*
 * Implements the backend-independent entry points of the USB layer. IOMasterPort picks the
 * simulated bus or libusb and returns a shared port, and IOServiceGetMatchingServices hands a
 * matching dictionary to that port. The resulting ServiceIterator yields each Service once.
 * IOCreatePlugInInterfaceForService wraps the device or interface object that a service makes into
 * a PlugInInterface, from which QueryInterface moves it out a single time. matchIds turns an
 * "IOUSBDevice" dictionary into the optional ids that the backends compare against.
 */
#include "usb_host.h"

#include "usb_backends.h"
#include "usb_sim_bus.h"

namespace kusb {

std::optional<Number> MatchingDictionary::number(const std::string& key) const
{
    auto it = numbers_.find(key);
    // A key that was never set gives nullopt; otherwise a copy of the stored Number is returned.
    if (it == numbers_.end())
        return std::nullopt;
    return it->second;
}

std::unique_ptr<MatchingDictionary> IOServiceMatching(const char* className)
{
    // A null or empty class name yields no dictionary, which IOServiceGetMatchingServices then
    // rejects with kIOReturnBadArgument.
    if (!className || !*className)
        return nullptr;
    return std::make_unique<MatchingDictionary>(className);
}

ServiceIterator::ServiceIterator(std::vector<std::unique_ptr<Service>> services)
    : services_(std::move(services))
{
}

std::unique_ptr<Service> ServiceIterator::next()
{
    // Each slot is moved out once and the index only grows, so with two services the third and
    // every later call return null.
    if (next_ >= services_.size())
        return nullptr;
    return std::move(services_[next_++]);
}

Backend activeBackend()
{
    // The choice is made on each call, so a port opened before a simulated device was attached
    // stays a libusb port.
    return usbsim::SimBus::instance().inUse() ? Backend::Simulated : Backend::Libusb;
}

IOReturn IOMasterPort(MasterPort& port)
{
    // Cleared first so the port is empty whenever the call fails.
    port.reset();
    if (activeBackend() == Backend::Simulated) {
        port = detail::makeSimulatedPort();
        return kIOReturnSuccess;
    }
    return detail::makeLibusbPort(port);
}

IOReturn IOServiceGetMatchingServices(const MasterPort& port,
                                      std::unique_ptr<MatchingDictionary> matching,
                                      std::unique_ptr<ServiceIterator>& out)
{
    out.reset();
    // The dictionary is owned by this call, so it is destroyed on return even when the call fails.
    if (!port || !matching)
        return kIOReturnBadArgument;
    return port->getMatchingServices(*matching, out);
}

PlugInInterface::PlugInInterface(std::unique_ptr<DeviceInterface> device)
    : device_(std::move(device))
{
}

PlugInInterface::PlugInInterface(std::unique_ptr<InterfaceInterface> interface)
    : interface_(std::move(interface))
{
}

PlugInInterface::~PlugInInterface() = default;

IOReturn PlugInInterface::QueryInterface(std::unique_ptr<DeviceInterface>& out)
{
    // Moving out empties the member, so a second query of the same kind returns
    // kIOReturnUnsupported. A query of the other kind always finds its member empty and returns
    // the same.
    out = std::move(device_);
    return out ? kIOReturnSuccess : kIOReturnUnsupported;
}

IOReturn PlugInInterface::QueryInterface(std::unique_ptr<InterfaceInterface>& out)
{
    out = std::move(interface_);
    return out ? kIOReturnSuccess : kIOReturnUnsupported;
}

IOReturn IOCreatePlugInInterfaceForService(Service& service, UserClientType type,
                                           std::unique_ptr<PlugInInterface>& out)
{
    out.reset();
    if (type == UserClientType::Device) {
        // A service of the other kind returns null, which gives kIOReturnUnsupported with out left
        // empty.
        auto device = service.makeDeviceInterface();
        if (!device)
            return kIOReturnUnsupported;
        out = std::make_unique<PlugInInterface>(std::move(device));
    } else {
        auto interface = service.makeInterfaceInterface();
        if (!interface)
            return kIOReturnUnsupported;
        out = std::make_unique<PlugInInterface>(std::move(interface));
    }
    return kIOReturnSuccess;
}

namespace detail {

bool matchIds(const MatchingDictionary& matching, MatchIds& out)
{
    if (matching.className() != "IOUSBDevice")
        return false;
    // Both ids are reset so that a key missing from this dictionary matches any id instead of
    // keeping an earlier value.
    out = {};
    // The ids travel as signed 16-bit numbers made from the ids' bits.
    if (auto v = matching.number("idVendor"))
        out.vendorId = uint16_t(v->value);
    if (auto p = matching.number("idProduct"))
        out.productId = uint16_t(p->value);
    return true;
}

} // namespace detail
} // namespace kusb
