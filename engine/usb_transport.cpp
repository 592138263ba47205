/*
 * Opens the scanner over USB and moves data to and from it: control requests go on the control
 * pipe, and bulk reads and writes go on the bulk pipes. usbOpenDevice runs the open steps in
 * order: device iterator, matching device, first configuration, first interface, then pipe search.
 * Each step leaves its handle in the UsbDevice for the next one, and any failure logs its cause
 * and unwinds through usbCloseDevice. Every transfer takes the device's recursive lock and refuses
 * a link that is not open. The asynchronous family runs each transfer before returning and records
 * its status and byte count in a UsbAsyncResult; the bulk and control helpers built on it abort
 * and reset a pipe after a timeout.
 */
#include "usb_transport.h"

#include <algorithm>
#include <cstdio>

using namespace kusb;

UsbDevice gUsbDevice;

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// The two request types differ only in the direction bit. Every control transfer in this file
// sends kVendorRequest; only the direction, wValue, wIndex and the length vary.
constexpr uint8_t kRequestTypeIn = 0xC0;   // device to host, vendor, device
constexpr uint8_t kRequestTypeOut = 0x40;  // host to device, vendor, device
constexpr uint8_t kVendorRequest = 0x0C;

// The open interface, or null when the link is not open.
InterfaceInterface* openInterface(UsbDevice* device)
{
    // A device that is present but not open answers null, so every transfer below fails instead of
    // reaching a half-built link.
    if (!device || !device->isOpen)
        return nullptr;
    return device->interfaceInterface.get();
}

// One line on standard error for an open that failed, naming its cause
// (standard output carries the engine's own results).
void logOpenFailure(const UsbDevice& device)
{
    // searchResult holds the last status the open path recorded. kIOReturnSuccess therefore means
    // the device itself opened and a later step failed.
    const char* cause = nullptr;
    char other[160];
    switch (device.searchResult) {
    case kIOReturnSuccess:
        cause = "the KT6581 was found and opened but could not be set up (configuration, interface or pipes)";
        break;
    case kIOReturnNotFound:
        cause = "no KT6581 (USB 2e5a:d011) was found";
        break;
    case kIOReturnNotPrivileged:
        cause = "the KT6581 cannot be opened: permission denied (install the module's udev rule, "
                "then unplug and replug the scanner)";
        break;
    case kIOReturnExclusiveAccess:
        cause = "the KT6581 is busy: another program holds it";
        break;
    case kIOReturnNoDevice:
        cause = "the KT6581 left the USB bus while it was being opened";
        break;
    default:
        // Any other status is printed in hex, so an unexpected failure still names its code.
        std::snprintf(other, sizeof(other), "the KT6581 cannot be opened (USB host status 0x%08X)",
                      uint32_t(device.searchResult));
        cause = other;
        break;
    }
    char line[256];
    // snprintf answers the length it wanted, not what fit, hence the clamp. For example, n = 300
    // writes 255 bytes.
    const int n = std::snprintf(line, sizeof(line), "    ERROR - %s\n", cause);
    if (n > 0) {
        std::fwrite(line, 1, std::min<size_t>(size_t(n), sizeof(line) - 1), stderr);
        std::fflush(stderr);
    }
}

} // namespace

bool usbCreateDeviceIterator(UsbDevice* device)
{
    // Nothing counts as found until a device open is attempted; later steps overwrite this with
    // each attempt's status.
    device->searchResult = kIOReturnNotFound;
    if (IOReturn r = IOMasterPort(device->masterPort); r != kIOReturnSuccess || !device->masterPort) {
        // A call that succeeded but gave no port still fails. It is recorded as kIOReturnError so
        // the log does not read as a found device.
        device->searchResult = r != kIOReturnSuccess ? r : kIOReturnError;
        return false;
    }
    device->matchingDictionary = IOServiceMatching("IOUSBDevice");
    // searchResult stays kIOReturnNotFound on this path.
    if (!device->matchingDictionary)
        return false;
    // The ids travel as signed 16-bit numbers made from the ids' bits.
    device->matchingDictionary->setNumber(
        "idVendor", {Number::Type::SInt16, int16_t(device->vendorId)});
    // Example: a product id of 0x8001 travels as -32767; the bits are unchanged.
    device->matchingDictionary->setNumber(
        "idProduct", {Number::Type::SInt16, int16_t(device->productId)});
    // The dictionary is handed over with std::move and is not to be used after this call. Success
    // also needs a non-null iterator.
    return IOServiceGetMatchingServices(device->masterPort, std::move(device->matchingDictionary),
                                        device->deviceIterator) == kIOReturnSuccess &&
           device->deviceIterator;
}

bool usbOpenMatchingDevice(UsbDevice* device)
{
    // A failed earlier search must not leave a stale device interface behind.
    device->deviceInterface.reset();
    device->searchResult = kIOReturnNotFound;
    if (!device->deviceIterator)
        return false;
    // Each service is released as soon as its plug-in exists, and each plug-in once its device
    // interface is had, so a skipped candidate holds nothing.
    while (auto service = IOIteratorNext(*device->deviceIterator)) {
        std::unique_ptr<PlugInInterface> plugIn;
        IOReturn r = IOCreatePlugInInterfaceForService(*service, kIOUSBDeviceUserClientTypeID,
                                                       plugIn);
        service.reset();
        if (r != kIOReturnSuccess || !plugIn)
            continue;
        std::unique_ptr<DeviceInterface> candidate;
        r = plugIn->QueryInterface(candidate);
        plugIn.reset();
        if (r != kIOReturnSuccess || !candidate)
            continue;
        // The ids are checked again on the device interface itself, and a candidate with other ids
        // is skipped.
        uint16_t vendor = 0, product = 0;
        if (candidate->GetDeviceVendor(vendor) != kIOReturnSuccess ||
            candidate->GetDeviceProduct(product) != kIOReturnSuccess ||
            vendor != device->vendorId || product != device->productId)
            continue;  // releases the candidate
        r = candidate->USBDeviceOpen();
        // Each open attempt's status is kept for logOpenFailure. A search whose only candidate
        // answered kIOReturnNotPrivileged therefore reports permission, not absence.
        device->searchResult = r;
        if (r == kIOReturnSuccess) {
            device->deviceInterface = std::move(candidate);
            return true;
        }
        // Another program holds this device: the search ends without a
        // device, even when a second one is attached.
        if (r == kIOReturnExclusiveAccess)
            return false;
    }
    // The iterator ran out. searchResult holds kIOReturnNotFound if no candidate matched, else the
    // last open failure.
    return false;
}

bool usbSetFirstConfiguration(UsbDevice* device)
{
    DeviceInterface* dev = device->deviceInterface.get();
    if (!dev)
        return false;
    uint8_t count = 0;
    // A device reporting no configurations cannot be set up.
    if (dev->GetNumberOfConfigurations(count) != kIOReturnSuccess || count == 0)
        return false;
    ConfigurationDescriptor config;
    // Configuration index 0 is read, but SetConfiguration takes its bConfigurationValue, not the
    // index.
    if (dev->GetConfigurationDescriptorPtr(0, config) != kIOReturnSuccess)
        return false;
    return dev->SetConfiguration(config.bConfigurationValue) == kIOReturnSuccess;
}

bool usbOpenFirstInterface(UsbDevice* device)
{
    DeviceInterface* dev = device->deviceInterface.get();
    if (!dev)
        return false;
    InterfaceRequest request;  // any class, subclass, protocol and alternate setting
    if (dev->CreateInterfaceIterator(request, device->interfaceIterator) != kIOReturnSuccess ||
        !device->interfaceIterator)
        return false;
    // Only the first interface the iterator yields is used.
    auto service = IOIteratorNext(*device->interfaceIterator);
    if (!service)
        return false;
    std::unique_ptr<PlugInInterface> plugIn;
    IOReturn r = IOCreatePlugInInterfaceForService(*service, kIOUSBInterfaceUserClientTypeID,
                                                   plugIn);
    service.reset();
    if (r != kIOReturnSuccess || !plugIn)
        return false;
    // The query's status is not checked; a null interface afterwards is what decides failure.
    plugIn->QueryInterface(device->interfaceInterface);
    plugIn.reset();
    if (!device->interfaceInterface)
        return false;
    return device->interfaceInterface->USBInterfaceOpen() == kIOReturnSuccess;
}

bool usbFindPipes(UsbDevice* device)
{
    InterfaceInterface* itf = device->interfaceInterface.get();
    if (!itf)
        return false;
    uint8_t count = 0;
    // An interface with no endpoints has no bulk pipes to find.
    if (itf->GetNumEndpoints(count) != kIOReturnSuccess || count == 0)
        return false;
    // A direction without a bulk pipe must not keep an earlier device's
    // pipe number.
    device->controlPipe = 0;
    device->bulkInPipe = 0;
    device->bulkOutPipe = 0;
    // Indices run from 0 through count inclusive, so count + 1 pipe numbers are queried. When a
    // type and direction occur twice, the highest index wins, and any failed property query ends
    // the search with false.
    for (unsigned pipe = 0; pipe <= count; ++pipe) {
        PipeProperties p;
        if (itf->GetPipeProperties(uint8_t(pipe), p) != kIOReturnSuccess)
            return false;
        if (p.transferType == kUSBControl)
            device->controlPipe = uint8_t(pipe);
        else if (p.transferType == kUSBBulk && p.direction == kUSBIn)
            device->bulkInPipe = uint8_t(pipe);
        else if (p.transferType == kUSBBulk && p.direction == kUSBOut)
            device->bulkOutPipe = uint8_t(pipe);
        // interrupt and isochronous pipes are not used
    }
    // Success does not require bulk pipes: a pipe number left at 0 is refused later by the bulk
    // transfers that need it.
    return true;
}

bool usbOpenDevice(UsbDevice* device, uint16_t vendorId, uint16_t productId)
{
    if (!device)
        return false;
    // The lock is recursive, so usbCloseDevice on the failure path can take it again.
    Guard guard(device->lock);
    // An open device answers true without comparing the ids asked for with those it was opened
    // with.
    if (device->isOpen)
        return true;
    device->vendorId = vendorId;
    device->productId = productId;
    // Cleared before any step runs, so an open that fails early never leaves a previous device's
    // bulk pipes.
    device->bulkInPipe = 0;
    device->bulkOutPipe = 0;
    // The steps must run in this order, each using the handle stored by the one before. The &&
    // chain stops at the first failure, leaving later handles unset.
    if (usbCreateDeviceIterator(device) && usbOpenMatchingDevice(device) &&
        usbSetFirstConfiguration(device) && usbOpenFirstInterface(device) &&
        usbFindPipes(device) && device->deviceInterface && device->interfaceInterface) {
        device->isOpen = 1;
        return true;
    }
    // Every failed open prints one line, then releases whatever the partial open acquired, so a
    // retry starts from nothing.
    logOpenFailure(*device);
    usbCloseDevice(device);
    return false;
}

bool usbCloseDevice(UsbDevice* device)
{
    if (!device)
        return false;
    Guard guard(device->lock);
    // The interface is closed before the device, the reverse of the open order.
    if (device->interfaceInterface) {
        device->interfaceInterface->USBInterfaceClose();
        device->interfaceInterface.reset();
    }
    if (device->deviceInterface) {
        // The device is reset before it is closed. This includes a failed open that got as far as
        // opening it.
        device->deviceInterface->ResetDevice();
        device->deviceInterface->USBDeviceClose();
        device->deviceInterface.reset();
    }
    device->interfaceIterator.reset();
    device->deviceIterator.reset();
    device->matchingDictionary.reset();
    device->masterPort.reset();
    // Pipe numbers and searchResult are left as they are; isOpen alone marks the link closed to
    // the transfers.
    device->isOpen = 0;
    return true;
}

bool usbControlIn(UsbDevice* device, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                  void* buffer, uint32_t* transferred)
{
    // Zeroed first, so a caller reading it after any early failure sees no bytes moved.
    if (transferred)
        *transferred = 0;
    if (!device)
        return false;
    Guard guard(device->lock);
    InterfaceInterface* itf = openInterface(device);
    // A zero-length request may come with a null buffer; any other length needs one.
    if (!itf || (wLength && !buffer))
        return false;
    DeviceRequest request{kRequestTypeIn, kVendorRequest, wValue, wIndex, wLength, buffer, 0};
    IOReturn r = itf->ControlRequest(device->controlPipe, request);
    // The count is reported even when the request failed, so a short transfer can be seen.
    if (transferred)
        *transferred = request.wLenDone;
    return r == kIOReturnSuccess;
}

bool usbControlOut(UsbDevice* device, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                   const void* data)
{
    if (!device)
        return false;
    Guard guard(device->lock);
    InterfaceInterface* itf = openInterface(device);
    if (!itf || (wLength && !data))
        return false;
    DeviceRequest request{kRequestTypeOut, kVendorRequest, wValue,
                          wIndex,          wLength,        const_cast<void*>(data),
                          0};
    return itf->ControlRequest(device->controlPipe, request) == kIOReturnSuccess;
}

bool usbBulkRead(UsbDevice* device, void* buffer, uint32_t length)
{
    if (!device)
        return false;
    Guard guard(device->lock);
    InterfaceInterface* itf = openInterface(device);
    // Pipe 0 means usbFindPipes found no bulk-in pipe.
    if (!itf || device->bulkInPipe == 0 || (length && !buffer))
        return false;
    uint32_t size = length;
    // size goes in as the length asked and comes back as the bytes read. A short read fails even
    // when the pipe reported success.
    return itf->ReadPipe(device->bulkInPipe, buffer, size) == kIOReturnSuccess && size == length;
}

bool usbBulkWrite(UsbDevice* device, const void* buffer, uint32_t length)
{
    if (!device)
        return false;
    Guard guard(device->lock);
    InterfaceInterface* itf = openInterface(device);
    if (!itf || device->bulkOutPipe == 0 || (length && !buffer))
        return false;
    uint32_t size = length;
    // A write that moved fewer bytes than asked lost data: a failure.
    return itf->WritePipe(device->bulkOutPipe, buffer, size) == kIOReturnSuccess &&
           size == length;
}

// ---- Asynchronous family ---------------------------------------------------

void usbAsyncCompletion(UsbAsyncResult* record, IOReturn result, uint32_t transferred)
{
    // Fills the record as a completion would; a null record is ignored.
    if (!record)
        return;
    record->result = result;
    record->transferred = transferred;
    record->done = true;
}

namespace {

// Default uses the plain pipe calls; Timeout passes the no-data and completion limits in
// milliseconds.
enum class Timing { Default, Timeout };

bool asyncPipe(UsbDevice* device, uint8_t pipe, bool in, void* buffer, uint32_t length,
               Timing timing, uint32_t noData, uint32_t completion, UsbAsyncResult* record)
{
    if (!device || !record)
        return false;
    Guard guard(device->lock);
    InterfaceInterface* itf = openInterface(device);
    if (!itf || (length && !buffer))
        return false;
    *record = {};
    // size goes in as the length asked and comes back as the bytes moved.
    uint32_t size = length;
    IOReturn r;
    // The transfer runs to its end inside this call, and the record is filled before return, so
    // callers need not wait on it.
    if (in)
        r = timing == Timing::Timeout ? itf->ReadPipeTO(pipe, buffer, size, noData, completion)
                                      : itf->ReadPipe(pipe, buffer, size);
    else
        r = timing == Timing::Timeout ? itf->WritePipeTO(pipe, buffer, size, noData, completion)
                                      : itf->WritePipe(pipe, buffer, size);
    // Only these two statuses mean nothing was attempted. Any other status, failures included, is
    // a finished transfer and comes back through the record with true.
    if (r == kIOReturnNotOpen || r == kIOReturnBadArgument)
        return false;  // the transfer never started
    usbAsyncCompletion(record, r, size);
    return true;
}

bool asyncControl(UsbDevice* device, DeviceRequest* request, Timing timing, uint32_t noData,
                  uint32_t completion, UsbAsyncResult* record)
{
    if (!device || !request || !record)
        return false;
    Guard guard(device->lock);
    InterfaceInterface* itf = openInterface(device);
    if (!itf || (request->wLength && !request->pData))
        return false;
    *record = {};
    IOReturn r;
    if (timing == Timing::Timeout) {
        DeviceRequestTO to;
        // The plain request fills the base part of the timeout request, then the two limits are
        // added. wLenDone is copied back so the caller's request shows the bytes moved.
        static_cast<DeviceRequest&>(to) = *request;
        to.noDataTimeout = noData;
        to.completionTimeout = completion;
        r = itf->ControlRequestTO(device->controlPipe, to);
        request->wLenDone = to.wLenDone;
    } else {
        r = itf->ControlRequest(device->controlPipe, *request);
    }
    if (r == kIOReturnNotOpen || r == kIOReturnBadArgument)
        return false;
    usbAsyncCompletion(record, r, request->wLenDone);
    return true;
}

// A transfer that timed out may still be pending on the pipe: abort it and,
// when that worked, reset the pipe so the next transfer starts clean.
void recoverFromTimeout(UsbDevice* device, uint8_t pipe, const UsbAsyncResult& record)
{
    // Only a timeout can leave a transfer outstanding; other failures get no recovery.
    if (record.result != kIOUSBTransactionTimeout)
        return;
    InterfaceInterface* itf = openInterface(device);
    // The pipe is reset only when the abort succeeded.
    if (itf && itf->AbortPipe(pipe) == kIOReturnSuccess)
        itf->ResetPipe(pipe);
}

bool bulkVia(UsbDevice* device, bool in, void* buffer, int32_t length, Timing timing,
             uint32_t noData, uint32_t completion)
{
    // A zero or negative length moves nothing and answers true before the device is checked, even
    // for a null device.
    if (length <= 0)
        return true;
    if (!device)
        return false;
    // The lock is recursive, so asyncPipe taking it again below does not deadlock, and the pipe
    // choice stays consistent with the transfer.
    Guard guard(device->lock);
    uint8_t pipe = in ? device->bulkInPipe : device->bulkOutPipe;
    if (!openInterface(device) || pipe == 0)
        return false;
    UsbAsyncResult record;
    if (!asyncPipe(device, pipe, in, buffer, uint32_t(length), timing, noData, completion,
                   &record))
        return false;
    // Bulk accepts transferred at or above length, while controlVia below demands exactly wLength.
    if (record.result == kIOReturnSuccess && record.transferred >= uint32_t(length))
        return true;
    recoverFromTimeout(device, pipe, record);
    return false;
}

bool controlVia(UsbDevice* device, bool in, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                void* buffer, Timing timing, uint32_t noData, uint32_t completion)
{
    if (!device)
        return false;
    Guard guard(device->lock);
    DeviceRequest request{in ? kRequestTypeIn : kRequestTypeOut, kVendorRequest, wValue, wIndex,
                          wLength, buffer, 0};
    UsbAsyncResult record;
    if (!asyncControl(device, &request, timing, noData, completion, &record))
        return false;
    // An IN request that returns fewer bytes than wLength counts as a failure here.
    if (record.result == kIOReturnSuccess && record.transferred == wLength)
        return true;
    // Recovery aborts and resets the same control pipe the request used.
    recoverFromTimeout(device, device->controlPipe, record);
    return false;
}

} // namespace

bool usbAsyncReadPipe(UsbDevice* device, uint8_t pipe, void* buffer, uint32_t length,
                      UsbAsyncResult* record)
{
    // The caller chooses the pipe number; unlike bulkVia, these entries do not refuse pipe 0.
    return asyncPipe(device, pipe, true, buffer, length, Timing::Default, 0, 0, record);
}

bool usbAsyncWritePipe(UsbDevice* device, uint8_t pipe, const void* buffer, uint32_t length,
                       UsbAsyncResult* record)
{
    // const_cast only lets the write share asyncPipe's void* buffer parameter.
    return asyncPipe(device, pipe, false, const_cast<void*>(buffer), length, Timing::Default, 0,
                     0, record);
}

bool usbAsyncControlRequest(UsbDevice* device, DeviceRequest* request, UsbAsyncResult* record)
{
    return asyncControl(device, request, Timing::Default, 0, 0, record);
}

bool usbAsyncReadPipeTimeout(UsbDevice* device, uint8_t pipe, void* buffer, uint32_t length,
                             uint32_t noDataTimeoutMs, uint32_t completionTimeoutMs,
                             UsbAsyncResult* record)
{
    // Both limits are milliseconds, passed through unchanged.
    return asyncPipe(device, pipe, true, buffer, length, Timing::Timeout, noDataTimeoutMs,
                     completionTimeoutMs, record);
}

bool usbAsyncWritePipeTimeout(UsbDevice* device, uint8_t pipe, const void* buffer,
                              uint32_t length, uint32_t noDataTimeoutMs,
                              uint32_t completionTimeoutMs, UsbAsyncResult* record)
{
    return asyncPipe(device, pipe, false, const_cast<void*>(buffer), length, Timing::Timeout,
                     noDataTimeoutMs, completionTimeoutMs, record);
}

bool usbAsyncControlRequestTimeout(UsbDevice* device, DeviceRequest* request,
                                   uint32_t noDataTimeoutMs, uint32_t completionTimeoutMs,
                                   UsbAsyncResult* record)
{
    return asyncControl(device, request, Timing::Timeout, noDataTimeoutMs, completionTimeoutMs,
                        record);
}

// The bulk wrappers take the pipe from the device and treat a non-positive length as a successful
// no-op.
bool usbBulkReadAsync(UsbDevice* device, void* buffer, int32_t length)
{
    return bulkVia(device, true, buffer, length, Timing::Default, 0, 0);
}

bool usbBulkWriteAsync(UsbDevice* device, const void* buffer, int32_t length)
{
    return bulkVia(device, false, const_cast<void*>(buffer), length, Timing::Default, 0, 0);
}

bool usbBulkReadTimeout(UsbDevice* device, void* buffer, int32_t length, uint32_t noDataTimeoutMs,
                        uint32_t completionTimeoutMs)
{
    return bulkVia(device, true, buffer, length, Timing::Timeout, noDataTimeoutMs,
                   completionTimeoutMs);
}

bool usbBulkWriteTimeout(UsbDevice* device, const void* buffer, int32_t length,
                         uint32_t noDataTimeoutMs, uint32_t completionTimeoutMs)
{
    return bulkVia(device, false, const_cast<void*>(buffer), length, Timing::Timeout,
                   noDataTimeoutMs, completionTimeoutMs);
}

bool usbControlInAsync(UsbDevice* device, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                       void* buffer)
{
    // The control wrappers build the vendor request themselves and succeed only when the full
    // wLength moved.
    return controlVia(device, true, wValue, wIndex, wLength, buffer, Timing::Default, 0, 0);
}

bool usbControlOutAsync(UsbDevice* device, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                        const void* data)
{
    return controlVia(device, false, wValue, wIndex, wLength, const_cast<void*>(data),
                      Timing::Default, 0, 0);
}

bool usbControlInTimeout(UsbDevice* device, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                         void* buffer, uint32_t noDataTimeoutMs, uint32_t completionTimeoutMs)
{
    return controlVia(device, true, wValue, wIndex, wLength, buffer, Timing::Timeout,
                      noDataTimeoutMs, completionTimeoutMs);
}

bool usbControlOutTimeout(UsbDevice* device, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                          const void* data, uint32_t noDataTimeoutMs,
                          uint32_t completionTimeoutMs)
{
    return controlVia(device, false, wValue, wIndex, wLength, const_cast<void*>(data),
                      Timing::Timeout, noDataTimeoutMs, completionTimeoutMs);
}
