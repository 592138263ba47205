// The host side of USB, in the shape of a user-space USB device binding:
// a matching search by "idVendor" and "idProduct" over the host's devices,
// an iterator over the matches, a device interface (ids, open, configuration,
// port reset, close), an iterator over a device's interfaces, and an
// interface interface (open, endpoints as numbered pipes, control requests,
// bulk reads and writes, and their time-out variants).
//
// Objects are owned by the caller through std::unique_ptr; destroying one
// releases it. A device or interface interface keeps what it needs of the
// host alive by itself, so objects may be released in any order.
//
// Two backends stand behind the same calls:
// - the simulated bus (usb_sim_bus.h), chosen by IOMasterPort() once the
//   process has attached a simulated device to it;
// - libusb-1.0, for real hardware, otherwise.
//
// Pipes: pipe 0 is the default control pipe; pipes 1 to GetNumEndpoints()
// are the interface's endpoints in descriptor order (pipe i is endpoint
// descriptor i-1).
//
// Time-outs: the calls without a time-out use kDefaultControlTimeoutMs and
// kDefaultBulkTimeoutMs, so no transfer ever waits without end. The *TO
// variants take a no-data and a completion time-out in milliseconds; the
// completion time-out bounds the whole transfer, the no-data time-out is used
// when the completion time-out is 0, and 0 for both means the default.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kusb {

// Results, with the values a platform USB stack reports.
using IOReturn = int32_t;
constexpr IOReturn kIOReturnSuccess = 0;
constexpr IOReturn kIOReturnError = int32_t(0xE00002BC);
constexpr IOReturn kIOReturnNoMemory = int32_t(0xE00002BD);
constexpr IOReturn kIOReturnNoDevice = int32_t(0xE00002C0);
constexpr IOReturn kIOReturnNotPrivileged = int32_t(0xE00002C1);
constexpr IOReturn kIOReturnBadArgument = int32_t(0xE00002C2);
constexpr IOReturn kIOReturnExclusiveAccess = int32_t(0xE00002C5);
constexpr IOReturn kIOReturnUnsupported = int32_t(0xE00002C7);
constexpr IOReturn kIOReturnNotOpen = int32_t(0xE00002CD);
constexpr IOReturn kIOReturnOverrun = int32_t(0xE00002E8);
constexpr IOReturn kIOReturnAborted = int32_t(0xE00002EB);
constexpr IOReturn kIOReturnNotFound = int32_t(0xE00002F0);
constexpr IOReturn kIOUSBPipeStalled = int32_t(0xE000404F);
constexpr IOReturn kIOUSBTransactionTimeout = int32_t(0xE0004051);

constexpr uint32_t kDefaultControlTimeoutMs = 5000;
constexpr uint32_t kDefaultBulkTimeoutMs = 30000;

// Pipe directions and transfer types, as GetPipeProperties() gives them.
enum : uint8_t { kUSBOut = 0, kUSBIn = 1, kUSBNone = 2, kUSBAnyDirn = 3 };
enum : uint8_t { kUSBControl = 0, kUSBIsoc = 1, kUSBBulk = 2, kUSBInterrupt = 3 };

constexpr uint16_t kIOUSBFindInterfaceDontCare = 0xFFFF;

// ---- Matching ---------------------------------------------------------------

// A number of a matching dictionary, with the width it was made with.
struct Number {
    enum class Type { SInt16, SInt32, SInt64 };
    Type type = Type::SInt32;
    int64_t value = 0;
};

// What a device search matches: a class name and numeric properties.
class MatchingDictionary {
public:
    explicit MatchingDictionary(std::string className) : className_(std::move(className)) {}
    const std::string& className() const { return className_; }
    void setNumber(const std::string& key, Number number) { numbers_[key] = number; }
    std::optional<Number> number(const std::string& key) const;

private:
    std::string className_;
    std::map<std::string, Number> numbers_;
};

// A dictionary matching every object of the class ("IOUSBDevice").
std::unique_ptr<MatchingDictionary> IOServiceMatching(const char* className);

// ---- Registry ---------------------------------------------------------------

class DeviceInterface;
class InterfaceInterface;

// A device or interface found by a search, not opened yet.
class Service {
public:
    virtual ~Service() = default;
    // Used by IOCreatePlugInInterfaceForService; null when the service is
    // not of that kind.
    virtual std::unique_ptr<DeviceInterface> makeDeviceInterface() { return nullptr; }
    // The device's "locationID": where it sits on the host (the bus number
    // in the top byte, then one hub port number per nibble from the root
    // down). kIOReturnUnsupported for a service without one.
    virtual IOReturn getLocationID(uint32_t& locationID)
    {
        locationID = 0;
        return kIOReturnUnsupported;
    }
    virtual std::unique_ptr<InterfaceInterface> makeInterfaceInterface() { return nullptr; }
};

// The results of a search, in the host's order.
class ServiceIterator {
public:
    explicit ServiceIterator(std::vector<std::unique_ptr<Service>> services);
    // The next service, or null at the end.
    std::unique_ptr<Service> next();

private:
    std::vector<std::unique_ptr<Service>> services_;
    size_t next_ = 0;
};
inline std::unique_ptr<Service> IOIteratorNext(ServiceIterator& iterator) { return iterator.next(); }

// The port for registry look-ups: one session with the chosen backend.
class HostPort {
public:
    virtual ~HostPort() = default;
    virtual IOReturn getMatchingServices(const MatchingDictionary& matching,
                                         std::unique_ptr<ServiceIterator>& out) = 0;
};
using MasterPort = std::shared_ptr<HostPort>;

// Opens a session with the backend that this process uses (see above).
// Fails (port left empty) when the backend cannot start, e.g. libusb
// without access to the host's USB devices.
IOReturn IOMasterPort(MasterPort& port);

// Searches for the devices that match; takes the dictionary over.
IOReturn IOServiceGetMatchingServices(const MasterPort& port,
                                      std::unique_ptr<MatchingDictionary> matching,
                                      std::unique_ptr<ServiceIterator>& out);

// ---- Plug-ins ---------------------------------------------------------------

enum class UserClientType { Device, Interface };
constexpr UserClientType kIOUSBDeviceUserClientTypeID = UserClientType::Device;
constexpr UserClientType kIOUSBInterfaceUserClientTypeID = UserClientType::Interface;

// The plug-in through which a service's interface object is obtained.
class PlugInInterface {
public:
    explicit PlugInInterface(std::unique_ptr<DeviceInterface> device);
    explicit PlugInInterface(std::unique_ptr<InterfaceInterface> interface);
    ~PlugInInterface();
    // Hands the interface object over (once); kIOReturnUnsupported when the
    // plug-in is of the other kind or has already handed it over.
    IOReturn QueryInterface(std::unique_ptr<DeviceInterface>& out);
    IOReturn QueryInterface(std::unique_ptr<InterfaceInterface>& out);

private:
    std::unique_ptr<DeviceInterface> device_;
    std::unique_ptr<InterfaceInterface> interface_;
};

IOReturn IOCreatePlugInInterfaceForService(Service& service, UserClientType type,
                                           std::unique_ptr<PlugInInterface>& out);

// ---- Device -----------------------------------------------------------------

// The part of a configuration descriptor that a host uses.
struct ConfigurationDescriptor {
    uint8_t bNumInterfaces = 0;
    uint8_t bConfigurationValue = 0;
    uint8_t bmAttributes = 0x80;
    uint8_t bMaxPower = 0;
};

struct InterfaceRequest {
    uint16_t bInterfaceClass = kIOUSBFindInterfaceDontCare;
    uint16_t bInterfaceSubClass = kIOUSBFindInterfaceDontCare;
    uint16_t bInterfaceProtocol = kIOUSBFindInterfaceDontCare;
    uint16_t bAlternateSetting = kIOUSBFindInterfaceDontCare;
};

class DeviceInterface {
public:
    virtual ~DeviceInterface() = default;  // closes the device when still open

    virtual IOReturn GetDeviceVendor(uint16_t& vendorId) = 0;
    virtual IOReturn GetDeviceProduct(uint16_t& productId) = 0;
    // kIOReturnExclusiveAccess when another program holds the device.
    virtual IOReturn USBDeviceOpen() = 0;
    virtual IOReturn USBDeviceClose() = 0;
    virtual IOReturn GetNumberOfConfigurations(uint8_t& count) = 0;
    virtual IOReturn GetConfigurationDescriptorPtr(uint8_t index, ConfigurationDescriptor& out) = 0;
    // Needs the device open.
    virtual IOReturn SetConfiguration(uint8_t configurationValue) = 0;
    // A USB port reset; needs the device open.
    virtual IOReturn ResetDevice() = 0;
    virtual IOReturn CreateInterfaceIterator(const InterfaceRequest& request,
                                             std::unique_ptr<ServiceIterator>& out) = 0;
};

// ---- Interface --------------------------------------------------------------

// A control request on a control pipe. wLenDone reports the bytes moved.
struct DeviceRequest {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    void* pData = nullptr;
    uint32_t wLenDone = 0;
};

struct DeviceRequestTO : DeviceRequest {
    uint32_t noDataTimeout = 0;
    uint32_t completionTimeout = 0;
};

struct PipeProperties {
    uint8_t direction = kUSBNone;
    uint8_t number = 0;  // endpoint number
    uint8_t transferType = kUSBControl;
    uint16_t maxPacketSize = 0;
    uint8_t interval = 0;
};

class InterfaceInterface {
public:
    virtual ~InterfaceInterface() = default;  // closes the interface when still open

    virtual IOReturn USBInterfaceOpen() = 0;
    virtual IOReturn USBInterfaceClose() = 0;
    virtual IOReturn GetNumEndpoints(uint8_t& count) = 0;
    // The calls below need the interface open.
    virtual IOReturn GetPipeProperties(uint8_t pipeRef, PipeProperties& out) = 0;

    virtual IOReturn ControlRequest(uint8_t pipeRef, DeviceRequest& request) = 0;
    virtual IOReturn ControlRequestTO(uint8_t pipeRef, DeviceRequestTO& request) = 0;
    // size: in, the bytes asked for; out, the bytes moved (also on failure).
    virtual IOReturn ReadPipe(uint8_t pipeRef, void* buffer, uint32_t& size) = 0;
    virtual IOReturn WritePipe(uint8_t pipeRef, const void* buffer, uint32_t& size) = 0;
    virtual IOReturn ReadPipeTO(uint8_t pipeRef, void* buffer, uint32_t& size,
                                uint32_t noDataTimeout, uint32_t completionTimeout) = 0;
    virtual IOReturn WritePipeTO(uint8_t pipeRef, const void* buffer, uint32_t& size,
                                 uint32_t noDataTimeout, uint32_t completionTimeout) = 0;

    // Ends whatever transfer the pipe still has pending.
    virtual IOReturn AbortPipe(uint8_t pipeRef) = 0;
    // Clears the pipe's halt and data toggle, on the host and the device.
    virtual IOReturn ResetPipe(uint8_t pipeRef) = 0;
};

// The effective time-out of a *TO call (see the top of this file).
inline uint32_t effectiveTimeoutMs(uint32_t noDataTimeout, uint32_t completionTimeout,
                                   uint32_t fallback)
{
    if (completionTimeout)
        return completionTimeout;
    return noDataTimeout ? noDataTimeout : fallback;
}

// Which backend IOMasterPort() chooses now.
enum class Backend { Simulated, Libusb };
Backend activeBackend();

namespace testing {
// Makes the next start of the libusb backend fail, as it does where the
// process may not see the host's USB devices.
void failNextLibusbInit();
} // namespace testing

} // namespace kusb
