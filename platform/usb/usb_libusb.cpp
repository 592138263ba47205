// The libusb-1.0 backend of the USB layer, for a real device on Linux.
//
// How the device binding maps onto libusb:
// - USBDeviceOpen opens the device and tells a device that another program
//   holds (LIBUSB_ERROR_BUSY when claiming its first interface) apart from
//   other failures; permissions (LIBUSB_ERROR_ACCESS) are another failure.
// - SetConfiguration selects the configuration only when it differs from the
//   active one (selecting it again would reset the device's state).
// - Pipe i is endpoint descriptor i-1 of the interface's alternate setting.
// - Every transfer has a finite time-out (usb_host.h).
// - A device that has gone (LIBUSB_ERROR_NO_DEVICE) fails the transfer, and
//   every later call on it, without reaching libusb again.
#include "usb_backends.h"

#include <libusb-1.0/libusb.h>

#include <atomic>

namespace kusb::testing {
namespace {
// Set by failNextLibusbInit and cleared by the exchange in makeLibusbPort, so one flag set makes
// only the next start fail.
std::atomic<bool> gFailNextInit{false};
}
void failNextLibusbInit()
{
    gFailNextInit = true;
}
} // namespace kusb::testing

namespace kusb::detail {
namespace {

// Maps a libusb result onto the platform codes. Any code not listed, such as LIBUSB_ERROR_IO or
// LIBUSB_ERROR_INTERRUPTED, becomes kIOReturnError.
IOReturn toIOReturn(int error)
{
    switch (error) {
    case LIBUSB_SUCCESS: return kIOReturnSuccess;
    case LIBUSB_ERROR_TIMEOUT: return kIOUSBTransactionTimeout;
    case LIBUSB_ERROR_PIPE: return kIOUSBPipeStalled;
    case LIBUSB_ERROR_NO_DEVICE: return kIOReturnNoDevice;
    case LIBUSB_ERROR_BUSY: return kIOReturnExclusiveAccess;
    case LIBUSB_ERROR_ACCESS: return kIOReturnNotPrivileged;
    case LIBUSB_ERROR_OVERFLOW: return kIOReturnOverrun;
    case LIBUSB_ERROR_NOT_FOUND: return kIOReturnNotFound;
    case LIBUSB_ERROR_NO_MEM: return kIOReturnNoMemory;
    case LIBUSB_ERROR_INVALID_PARAM: return kIOReturnBadArgument;
    case LIBUSB_ERROR_NOT_SUPPORTED: return kIOReturnUnsupported;
    default: return kIOReturnError;
    }
}

// Owns a libusb context that is shared by the port and every DeviceRef. libusb_exit therefore runs
// only once the port and the last device reference are gone.
struct Context {
    libusb_context* ctx = nullptr;
    ~Context()
    {
        if (ctx)
            libusb_exit(ctx);
    }
};

// A reference on a libusb device, keeping its context alive.
struct DeviceRef {
    std::shared_ptr<Context> context;
    libusb_device* device = nullptr;
    DeviceRef(std::shared_ptr<Context> c, libusb_device* d) : context(std::move(c)), device(d)
    {
        // Takes a reference of its own because the device list that supplied the pointer is freed
        // with unref right after the search.
        libusb_ref_device(device);
    }
    // The destructor body runs before the members are destroyed, so the device is unreferenced
    // while its context is still alive.
    ~DeviceRef() { libusb_unref_device(device); }
    DeviceRef(const DeviceRef&) = delete;
    DeviceRef& operator=(const DeviceRef&) = delete;
};

// An open device.
struct Handle {
    // Keeps the device and its context alive for as long as any interface shares this handle.
    std::shared_ptr<DeviceRef> device;
    libusb_device_handle* handle = nullptr;
    // Once set, every call that checks it fails with kIOReturnNoDevice without calling libusb. It
    // is never cleared, so only USBDeviceClose followed by USBDeviceOpen gives a fresh Handle.
    std::atomic<bool> gone{false};
    ~Handle()
    {
        // Runs only after the device and every LibusbInterface made from it have dropped their
        // shared_ptr.
        if (handle)
            libusb_close(handle);
    }
    // Notes a device that has left the bus.
    IOReturn note(int error)
    {
        // The mapped code is returned either way, so callers can write return handle_->note(r).
        if (error == LIBUSB_ERROR_NO_DEVICE)
            gone = true;
        return toIOReturn(error);
    }
};

struct ConfigDescriptor {
    // Frees what libusb allocated when the scope ends, on every return path.
    libusb_config_descriptor* config = nullptr;
    ~ConfigDescriptor()
    {
        if (config)
            libusb_free_config_descriptor(config);
    }
};

// One alternate setting of one interface on an open device. It claims the interface on open and
// moves data over endpoint descriptors copied when the iterator was built.
class LibusbInterface final : public InterfaceInterface {
public:
    LibusbInterface(std::shared_ptr<Handle> handle, int number, int alternate,
                    std::vector<libusb_endpoint_descriptor> endpoints)
        : handle_(std::move(handle)), number_(number), alternate_(alternate),
          endpoints_(std::move(endpoints))
    {
    }
    ~LibusbInterface() override
    {
        // Releases only a claim this object holds; the shared handle stays open for the device and
        // the other interfaces.
        if (claimed_)
            USBInterfaceClose();
    }

    IOReturn USBInterfaceOpen() override
    {
        // Checked before claimed_, so on a gone device even a second open of an already claimed
        // interface fails.
        if (handle_->gone)
            return kIOReturnNoDevice;
        if (claimed_)
            return kIOReturnSuccess;
        int r = libusb_claim_interface(handle_->handle, number_);
        if (r != LIBUSB_SUCCESS)
            return handle_->note(r);
        // Only a non-zero alternate setting is selected with an extra request. If that fails, the
        // claim is dropped again, so claimed_ stays false with nothing held.
        if (alternate_ != 0) {
            r = libusb_set_interface_alt_setting(handle_->handle, number_, alternate_);
            if (r != LIBUSB_SUCCESS) {
                libusb_release_interface(handle_->handle, number_);
                return handle_->note(r);
            }
        }
        claimed_ = true;
        return kIOReturnSuccess;
    }

    IOReturn USBInterfaceClose() override
    {
        if (!claimed_)
            return kIOReturnNotOpen;
        // Cleared before the release so the interface counts as closed even if releasing fails; a
        // gone device has nothing to release.
        claimed_ = false;
        if (handle_->gone)
            return kIOReturnSuccess;
        return handle_->note(libusb_release_interface(handle_->handle, number_));
    }

    IOReturn GetNumEndpoints(uint8_t& count) override
    {
        // Needs no open interface. With count n, pipes 1 to n are valid.
        count = uint8_t(endpoints_.size());
        return kIOReturnSuccess;
    }

    IOReturn GetPipeProperties(uint8_t pipeRef, PipeProperties& out) override
    {
        const libusb_endpoint_descriptor* ep = nullptr;
        if (IOReturn r = endpoint(pipeRef, ep); r != kIOReturnSuccess)
            return r;
        out = {};
        // Pipe 0, the default control pipe, has no descriptor here; it is reported as control, any
        // direction, 64-byte packets.
        if (!ep) {
            out.direction = kUSBAnyDirn;
            out.transferType = kUSBControl;
            out.maxPacketSize = 64;
            return kIOReturnSuccess;
        }
        // Bits 0-1 of bmAttributes are the transfer type, whose values 0-3 line up with
        // kUSBControl to kUSBInterrupt; for example, 0x02 gives kUSBBulk.
        out.transferType = ep->bmAttributes & 3;
        out.direction = out.transferType == kUSBControl            ? kUSBAnyDirn
                        : (ep->bEndpointAddress & LIBUSB_ENDPOINT_IN) ? kUSBIn
                                                                      : kUSBOut;
        // The low four bits of the address are the endpoint number, and bit 7 the direction:
        // address 0x81 gives number 1, kUSBIn.
        out.number = ep->bEndpointAddress & 0x0F;
        out.maxPacketSize = ep->wMaxPacketSize;
        out.interval = ep->bInterval;
        return kIOReturnSuccess;
    }

    IOReturn ControlRequest(uint8_t pipeRef, DeviceRequest& request) override
    {
        return control(pipeRef, request, kDefaultControlTimeoutMs);
    }

    IOReturn ControlRequestTO(uint8_t pipeRef, DeviceRequestTO& request) override
    {
        // For example, timeouts (0, 0) give 5000 ms, (200, 0) give 200 ms, and (200, 1000) give
        // 1000 ms.
        return control(pipeRef, request,
                       effectiveTimeoutMs(request.noDataTimeout, request.completionTimeout,
                                          kDefaultControlTimeoutMs));
    }

    IOReturn ReadPipe(uint8_t pipeRef, void* buffer, uint32_t& size) override
    {
        return transfer(pipeRef, true, buffer, size, kDefaultBulkTimeoutMs);
    }

    IOReturn WritePipe(uint8_t pipeRef, const void* buffer, uint32_t& size) override
    {
        // The const_cast only lets reads and writes share one path; for an out endpoint the buffer
        // is only sent.
        return transfer(pipeRef, false, const_cast<void*>(buffer), size, kDefaultBulkTimeoutMs);
    }

    IOReturn ReadPipeTO(uint8_t pipeRef, void* buffer, uint32_t& size, uint32_t noDataTimeout,
                        uint32_t completionTimeout) override
    {
        return transfer(pipeRef, true, buffer, size,
                        effectiveTimeoutMs(noDataTimeout, completionTimeout,
                                           kDefaultBulkTimeoutMs));
    }

    IOReturn WritePipeTO(uint8_t pipeRef, const void* buffer, uint32_t& size,
                         uint32_t noDataTimeout, uint32_t completionTimeout) override
    {
        return transfer(pipeRef, false, const_cast<void*>(buffer), size,
                        effectiveTimeoutMs(noDataTimeout, completionTimeout,
                                           kDefaultBulkTimeoutMs));
    }

    IOReturn AbortPipe(uint8_t pipeRef) override
    {
        // Transfers here are synchronous: when the call returns, none is
        // pending on the pipe any more.
        const libusb_endpoint_descriptor* ep = nullptr;
        // The pipe is still validated, so an unopened interface or an out-of-range pipe reports
        // its error.
        return endpoint(pipeRef, ep);
    }

    IOReturn ResetPipe(uint8_t pipeRef) override
    {
        const libusb_endpoint_descriptor* ep = nullptr;
        if (IOReturn r = endpoint(pipeRef, ep); r != kIOReturnSuccess)
            return r;
        // Pipe 0 has no descriptor here and succeeds without a request to the device.
        if (!ep)
            return kIOReturnSuccess;
        return handle_->note(libusb_clear_halt(handle_->handle, ep->bEndpointAddress));
    }

private:
    // The endpoint behind a pipe of the claimed interface (null for pipe 0).
    IOReturn endpoint(uint8_t pipeRef, const libusb_endpoint_descriptor*& out)
    {
        // The checks run in this order: not open, then gone, then pipe range. With two endpoints,
        // pipes 1 and 2 map to entries 0 and 1, and pipe 3 gives kIOReturnBadArgument.
        out = nullptr;
        if (!claimed_)
            return kIOReturnNotOpen;
        if (handle_->gone)
            return kIOReturnNoDevice;
        if (pipeRef == 0)
            return kIOReturnSuccess;
        if (pipeRef > endpoints_.size())
            return kIOReturnBadArgument;
        out = &endpoints_[pipeRef - 1];
        return kIOReturnSuccess;
    }

    IOReturn control(uint8_t pipeRef, DeviceRequest& request, uint32_t timeoutMs)
    {
        // Reset first so wLenDone is 0 on every failure path.
        request.wLenDone = 0;
        const libusb_endpoint_descriptor* ep = nullptr;
        if (IOReturn r = endpoint(pipeRef, ep); r != kIOReturnSuccess)
            return r;
        // Only the default control pipe carries control requests here.
        if (ep || (request.wLength && !request.pData))
            return kIOReturnBadArgument;
        // libusb returns the bytes moved or a negative error. The direction comes from bit 7 of
        // bmRequestType, so one call serves both reads and writes.
        int r = libusb_control_transfer(handle_->handle, request.bmRequestType, request.bRequest,
                                        request.wValue, request.wIndex,
                                        static_cast<unsigned char*>(request.pData),
                                        request.wLength, timeoutMs);
        if (r < 0)
            return handle_->note(r);
        request.wLenDone = uint32_t(r);
        return kIOReturnSuccess;
    }

    IOReturn transfer(uint8_t pipeRef, bool in, void* buffer, uint32_t& size, uint32_t timeoutMs)
    {
        // size is read as the request and zeroed at once, so every early return reports 0 bytes
        // moved.
        uint32_t length = size;
        size = 0;
        const libusb_endpoint_descriptor* ep = nullptr;
        if (IOReturn r = endpoint(pipeRef, ep); r != kIOReturnSuccess)
            return r;
        // libusb takes an int length, so a length above INT32_MAX is refused instead of turning
        // negative in the cast below.
        if (!ep || (length && !buffer) || length > uint32_t(INT32_MAX))
            return kIOReturnBadArgument;
        uint8_t type = ep->bmAttributes & 3;
        bool epIn = (ep->bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
        // Only bulk and interrupt endpoints whose direction matches the call are accepted; for
        // example, ReadPipe on out endpoint 0x02 gives kIOReturnBadArgument.
        if ((type != kUSBBulk && type != kUSBInterrupt) || epIn != in)
            return kIOReturnBadArgument;
        int transferred = 0;
        auto data = static_cast<unsigned char*>(buffer);
        int r = type == kUSBBulk
                    ? libusb_bulk_transfer(handle_->handle, ep->bEndpointAddress, data,
                                           int(length), &transferred, timeoutMs)
                    : libusb_interrupt_transfer(handle_->handle, ep->bEndpointAddress, data,
                                                int(length), &transferred, timeoutMs);
        // libusb fills transferred on failure and time-out too, so bytes moved before an error are
        // still reported.
        size = transferred > 0 ? uint32_t(transferred) : 0;
        return handle_->note(r);
    }

    std::shared_ptr<Handle> handle_;
    int number_;
    int alternate_;
    // Copies with extra cleared, so they stay usable after the configuration descriptor they came
    // from has been freed.
    std::vector<libusb_endpoint_descriptor> endpoints_;
    // True only between a successful open and a close; every pipe call checks it through
    // endpoint().
    bool claimed_ = false;
};

class LibusbInterfaceService final : public Service {
public:
    LibusbInterfaceService(std::shared_ptr<Handle> handle, int number, int alternate,
                           std::vector<libusb_endpoint_descriptor> endpoints)
        : handle_(std::move(handle)), number_(number), alternate_(alternate),
          endpoints_(std::move(endpoints))
    {
    }
    std::unique_ptr<InterfaceInterface> makeInterfaceInterface() override
    {
        // Each call builds a new, unclaimed interface object that shares the same open handle, so
        // several can exist for one interface.
        return std::make_unique<LibusbInterface>(handle_, number_, alternate_, endpoints_);
    }

private:
    std::shared_ptr<Handle> handle_;
    int number_;
    int alternate_;
    std::vector<libusb_endpoint_descriptor> endpoints_;
};

bool matchesField(uint16_t wanted, uint8_t value)
{
    // The request fields are 16-bit so that 0xFFFF can mean any value; no 8-bit descriptor field
    // can equal it.
    return wanted == kIOUSBFindInterfaceDontCare || wanted == value;
}

class LibusbDevice final : public DeviceInterface {
public:
    // The descriptor is copied at search time, so ids and the configuration count are answered
    // without opening the device.
    LibusbDevice(std::shared_ptr<DeviceRef> device, const libusb_device_descriptor& descriptor)
        : device_(std::move(device)), descriptor_(descriptor)
    {
    }

    IOReturn GetDeviceVendor(uint16_t& vendorId) override
    {
        vendorId = descriptor_.idVendor;
        return kIOReturnSuccess;
    }

    IOReturn GetDeviceProduct(uint16_t& productId) override
    {
        productId = descriptor_.idProduct;
        return kIOReturnSuccess;
    }

    IOReturn USBDeviceOpen() override
    {
        // A second open keeps the first handle.
        if (handle_)
            return kIOReturnSuccess;
        auto handle = std::make_shared<Handle>();
        handle->device = device_;
        int r = libusb_open(device_->device, &handle->handle);
        if (r != LIBUSB_SUCCESS) {
            // Cleared so that ~Handle does not close a handle that was never opened.
            handle->handle = nullptr;
            return toIOReturn(r);
        }
        // With auto-detach on, libusb detaches a kernel driver when an interface is claimed and
        // reattaches it on release. The probe and later claims are therefore not refused because
        // of such a driver.
        libusb_set_auto_detach_kernel_driver(handle->handle, 1);
        // Another program that holds the device has claimed its interface:
        // claiming it briefly tells that apart from a device that is free.
        ConfigDescriptor config;
        // Probes the first setting of the first interface of configuration index 0. A device whose
        // descriptor cannot be read, or that has no interfaces, is opened without the probe.
        if (libusb_get_config_descriptor(device_->device, 0, &config.config) == LIBUSB_SUCCESS &&
            config.config->bNumInterfaces > 0 && config.config->interface[0].num_altsetting > 0) {
            int number = config.config->interface[0].altsetting[0].bInterfaceNumber;
            r = libusb_claim_interface(handle->handle, number);
            if (r == LIBUSB_ERROR_BUSY)
                return kIOReturnExclusiveAccess;  // handle closes here
            // The handle also closes here; gone need not be set because this Handle is dropped.
            if (r == LIBUSB_ERROR_NO_DEVICE)
                return kIOReturnNoDevice;
            // The probe claim is released at once so USBInterfaceOpen can claim the interface
            // later. Other claim failures are ignored and the open succeeds.
            if (r == LIBUSB_SUCCESS)
                libusb_release_interface(handle->handle, number);
        }
        handle_ = std::move(handle);
        return kIOReturnSuccess;
    }

    IOReturn USBDeviceClose() override
    {
        if (!handle_)
            return kIOReturnNotOpen;
        // Drops this object's share; the handle closes only when every interface made from it is
        // gone too.
        handle_.reset();
        return kIOReturnSuccess;
    }

    IOReturn GetNumberOfConfigurations(uint8_t& count) override
    {
        count = descriptor_.bNumConfigurations;
        return kIOReturnSuccess;
    }

    IOReturn GetConfigurationDescriptorPtr(uint8_t index, ConfigurationDescriptor& out) override
    {
        ConfigDescriptor config;
        // index is a position from 0 to bNumConfigurations-1, not bConfigurationValue. An index
        // past the last gives LIBUSB_ERROR_NOT_FOUND, reported as kIOReturnNotFound.
        int r = libusb_get_config_descriptor(device_->device, index, &config.config);
        if (r != LIBUSB_SUCCESS)
            return toIOReturn(r);
        out = {};
        out.bNumInterfaces = config.config->bNumInterfaces;
        out.bConfigurationValue = config.config->bConfigurationValue;
        out.bmAttributes = config.config->bmAttributes;
        out.bMaxPower = config.config->MaxPower;
        return kIOReturnSuccess;
    }

    IOReturn SetConfiguration(uint8_t configurationValue) override
    {
        if (!handle_)
            return kIOReturnNotOpen;
        if (handle_->gone)
            return kIOReturnNoDevice;
        int active = -1;
        // libusb reports 0 for an unconfigured device, so a request for value 0 then sends
        // nothing.
        int r = libusb_get_configuration(handle_->handle, &active);
        if (r != LIBUSB_SUCCESS)
            return handle_->note(r);
        // For example, with configuration 1 active, SetConfiguration(1) returns success without a
        // request to the device.
        if (active == configurationValue)
            return kIOReturnSuccess;
        return handle_->note(libusb_set_configuration(handle_->handle, configurationValue));
    }

    IOReturn ResetDevice() override
    {
        if (!handle_)
            return kIOReturnNotOpen;
        if (handle_->gone)
            return kIOReturnNoDevice;
        int r = libusb_reset_device(handle_->handle);
        // NOT_FOUND: the device came back as another device after the reset;
        // this handle no longer reaches it.
        if (r == LIBUSB_ERROR_NOT_FOUND)
            handle_->gone = true;
        // note also marks the handle gone on NO_DEVICE; NOT_FOUND is reported as
        // kIOReturnNotFound.
        return handle_->note(r);
    }

    IOReturn CreateInterfaceIterator(const InterfaceRequest& request,
                                     std::unique_ptr<ServiceIterator>& out) override
    {
        out.reset();
        if (!handle_)
            return kIOReturnNotOpen;
        if (handle_->gone)
            return kIOReturnNoDevice;
        ConfigDescriptor config;
        // Lists the interfaces of the active configuration only. An unconfigured device gives
        // LIBUSB_ERROR_NOT_FOUND here.
        int r = libusb_get_active_config_descriptor(device_->device, &config.config);
        if (r != LIBUSB_SUCCESS)
            return handle_->note(r);
        std::vector<std::unique_ptr<Service>> services;
        // Every alternate setting that matches becomes its own service, in descriptor order. With
        // every field 0xFFFF, an interface with two settings yields two services.
        for (int i = 0; i < config.config->bNumInterfaces; ++i) {
            const libusb_interface& itf = config.config->interface[i];
            for (int a = 0; a < itf.num_altsetting; ++a) {
                const libusb_interface_descriptor& alt = itf.altsetting[a];
                if (!matchesField(request.bInterfaceClass, alt.bInterfaceClass) ||
                    !matchesField(request.bInterfaceSubClass, alt.bInterfaceSubClass) ||
                    !matchesField(request.bInterfaceProtocol, alt.bInterfaceProtocol) ||
                    !matchesField(request.bAlternateSetting, alt.bAlternateSetting))
                    continue;
                std::vector<libusb_endpoint_descriptor> endpoints(alt.endpoint,
                                                                  alt.endpoint + alt.bNumEndpoints);
                for (auto& ep : endpoints) {  // the copies own no extra bytes
                    // config is freed when this call returns, so a kept extra pointer would point
                    // into released memory.
                    ep.extra = nullptr;
                    ep.extra_length = 0;
                }
                // Each service shares handle_, so interfaces made from it keep the device open
                // after USBDeviceClose.
                services.push_back(std::make_unique<LibusbInterfaceService>(
                    handle_, alt.bInterfaceNumber, alt.bAlternateSetting, std::move(endpoints)));
            }
        }
        out = std::make_unique<ServiceIterator>(std::move(services));
        return kIOReturnSuccess;
    }

private:
    std::shared_ptr<DeviceRef> device_;
    libusb_device_descriptor descriptor_;
    std::shared_ptr<Handle> handle_;
};

class LibusbDeviceService final : public Service {
public:
    LibusbDeviceService(std::shared_ptr<DeviceRef> device, const libusb_device_descriptor& d)
        : device_(std::move(device)), descriptor_(d)
    {
    }
    std::unique_ptr<DeviceInterface> makeDeviceInterface() override
    {
        return std::make_unique<LibusbDevice>(device_, descriptor_);
    }
    IOReturn getLocationID(uint32_t& locationID) override
    {
        // The bus number goes in bits 24-31, then up to six port numbers of four bits each from
        // bits 20-23 downward. For example, bus 2 with ports 1 then 3 gives 0x02130000.
        locationID = uint32_t(libusb_get_bus_number(device_->device)) << 24;
        uint8_t ports[8] = {};
        // A negative result is an error and adds no ports. A port number above 15 keeps only its
        // low four bits.
        const int depth = libusb_get_port_numbers(device_->device, ports, int(sizeof(ports)));
        for (int i = 0; i < depth && i < 6; ++i)
            locationID |= uint32_t(ports[i] & 0x0F) << (20 - 4 * i);
        return kIOReturnSuccess;
    }

private:
    std::shared_ptr<DeviceRef> device_;
    libusb_device_descriptor descriptor_;
};

class LibusbPort final : public HostPort {
public:
    explicit LibusbPort(std::shared_ptr<Context> context) : context_(std::move(context)) {}

    IOReturn getMatchingServices(const MatchingDictionary& matching,
                                 std::unique_ptr<ServiceIterator>& out) override
    {
        MatchIds ids;
        // Only "IOUSBDevice" dictionaries are served; any other class gives kIOReturnUnsupported.
        if (!matchIds(matching, ids))
            return kIOReturnUnsupported;
        libusb_device** list = nullptr;
        ssize_t count = libusb_get_device_list(context_->ctx, &list);
        // A negative count is a libusb error code.
        if (count < 0)
            return toIOReturn(int(count));
        std::vector<std::unique_ptr<Service>> services;
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device_descriptor d{};
            // A device whose descriptor cannot be read is skipped instead of failing the search.
            if (libusb_get_device_descriptor(list[i], &d) != LIBUSB_SUCCESS)
                continue;
            if (!ids.matches(d.idVendor, d.idProduct))
                continue;
            services.push_back(std::make_unique<LibusbDeviceService>(
                std::make_shared<DeviceRef>(context_, list[i]), d));
        }
        // The 1 unreferences each listed device; matched ones stay alive through their DeviceRef.
        libusb_free_device_list(list, 1);
        out = std::make_unique<ServiceIterator>(std::move(services));
        return kIOReturnSuccess;
    }

private:
    std::shared_ptr<Context> context_;
};

} // namespace

IOReturn makeLibusbPort(MasterPort& port)
{
    port.reset();
    // exchange(false) reads and clears the flag in one step, so one failNextLibusbInit call fails
    // one start.
    if (testing::gFailNextInit.exchange(false))
        return kIOReturnError;
    auto context = std::make_shared<Context>();
    int r = libusb_init(&context->ctx);
    // ctx is cleared so ~Context skips libusb_exit after a failed init. A success that still left
    // ctx null becomes kIOReturnError.
    if (r != LIBUSB_SUCCESS || !context->ctx) {
        context->ctx = nullptr;
        return r != LIBUSB_SUCCESS ? toIOReturn(r) : kIOReturnError;
    }
    // The context is now shared by the port and every DeviceRef it creates.
    port = std::make_shared<LibusbPort>(std::move(context));
    return kIOReturnSuccess;
}

} // namespace kusb::detail
