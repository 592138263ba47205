// The engine's one link to the KT6581: finds the first attached device with
// the given ids that it can open, selects its first configuration, opens its
// first interface, finds the interface's control and bulk pipes, and carries
// vendor control requests and bulk transfers. Nothing else in the engine
// touches USB.
//
// Every operation takes the device object and answers true or false. A
// transfer on a link that is not open answers false without reaching USB.
#pragma once

#include "usb_host.h"

#include <cstdint>
#include <memory>
#include <mutex>

struct UsbDevice {
    uint8_t isOpen = 0;  // set only after every step of an open succeeded
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    // Pipes of the open interface: 0 is the default control pipe, 1 to the
    // endpoint count are the endpoints. A bulk pipe number 0 means that the
    // last open found no bulk pipe in that direction.
    uint8_t controlPipe = 0;
    uint8_t bulkInPipe = 0;
    uint8_t bulkOutPipe = 0;
    std::unique_ptr<kusb::DeviceInterface> deviceInterface;
    std::unique_ptr<kusb::InterfaceInterface> interfaceInterface;
    kusb::MasterPort masterPort;
    // Handed to the search, which takes it over: always empty afterwards.
    std::unique_ptr<kusb::MatchingDictionary> matchingDictionary;
    std::unique_ptr<kusb::ServiceIterator> deviceIterator;
    std::unique_ptr<kusb::ServiceIterator> interfaceIterator;

    // Why the last search found no device that it could open: what the host
    // answered for the last matching device it tried (kIOReturnNotFound when
    // none matched, kIOReturnSuccess when one opened), read by the error
    // line of a failed open.
    kusb::IOReturn searchResult = kusb::kIOReturnSuccess;

    // The link's lock. Every operation here holds it; the command protocol
    // holds it across a command and its acknowledgement, and across a
    // memory header, its acknowledgement and the bulk transfer, so that two
    // threads' exchanges never interleave on the wire.
    std::recursive_mutex lock;
};

extern UsbDevice gUsbDevice;

// Open: true at once when already open (the ids are not looked at). A
// failed open prints one line "    ERROR - " with its cause on standard
// error: no device found, a device the user may not open (permissions), a
// device that another program holds, or one that could not be set up.
bool usbOpenDevice(UsbDevice* device, uint16_t vendorId, uint16_t productId);
// The five steps of an open.
bool usbCreateDeviceIterator(UsbDevice* device);
bool usbOpenMatchingDevice(UsbDevice* device);
bool usbSetFirstConfiguration(UsbDevice* device);
bool usbOpenFirstInterface(UsbDevice* device);
bool usbFindPipes(UsbDevice* device);

// Releases everything obtained; a held device is reset before it is closed.
// True (false only without a device object).
bool usbCloseDevice(UsbDevice* device);

// Vendor requests (bmRequestType 0xC0 in, 0x40 out; bRequest 0x0C) on the
// control pipe: true when the stack reports success. transferred, when
// given, receives the bytes moved.
bool usbControlIn(UsbDevice* device, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                  void* buffer, uint32_t* transferred = nullptr);
bool usbControlOut(UsbDevice* device, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                   const void* data);
// Bulk transfers: true only when exactly length bytes moved.
bool usbBulkRead(UsbDevice* device, void* buffer, uint32_t length);
bool usbBulkWrite(UsbDevice* device, const void* buffer, uint32_t length);

// ---- Asynchronous family -------------------------------------------------
// Nothing in the engine calls these. Each transfer runs as a time-out
// variant of the USB layer on the calling thread; the completion is called
// when it ends, as a run loop would call it.

struct UsbAsyncResult {
    kusb::IOReturn result = kusb::kIOReturnSuccess;
    uint32_t transferred = 0;
    bool done = false;
};

// Stores a completion's result and transferred count in the caller's record.
void usbAsyncCompletion(UsbAsyncResult* record, kusb::IOReturn result, uint32_t transferred);

// Start a transfer on a pipe, its completion filling record. False when the
// transfer cannot start (no open interface, bad arguments).
bool usbAsyncReadPipe(UsbDevice* device, uint8_t pipe, void* buffer, uint32_t length,
                      UsbAsyncResult* record);
bool usbAsyncWritePipe(UsbDevice* device, uint8_t pipe, const void* buffer, uint32_t length,
                       UsbAsyncResult* record);
bool usbAsyncControlRequest(UsbDevice* device, kusb::DeviceRequest* request,
                            UsbAsyncResult* record);
bool usbAsyncReadPipeTimeout(UsbDevice* device, uint8_t pipe, void* buffer, uint32_t length,
                             uint32_t noDataTimeoutMs, uint32_t completionTimeoutMs,
                             UsbAsyncResult* record);
bool usbAsyncWritePipeTimeout(UsbDevice* device, uint8_t pipe, const void* buffer,
                              uint32_t length, uint32_t noDataTimeoutMs,
                              uint32_t completionTimeoutMs, UsbAsyncResult* record);
bool usbAsyncControlRequestTimeout(UsbDevice* device, kusb::DeviceRequest* request,
                                   uint32_t noDataTimeoutMs, uint32_t completionTimeoutMs,
                                   UsbAsyncResult* record);

// Bulk and vendor transfers over the above. A bulk length of 0 or less
// succeeds at once; a bulk transfer succeeds when at least length bytes
// moved, a control request when exactly wLength did. A transfer that times
// out aborts its pipe and, when the abort succeeds, resets it; then false.
bool usbBulkReadAsync(UsbDevice* device, void* buffer, int32_t length);
bool usbBulkWriteAsync(UsbDevice* device, const void* buffer, int32_t length);
bool usbBulkReadTimeout(UsbDevice* device, void* buffer, int32_t length,
                        uint32_t noDataTimeoutMs, uint32_t completionTimeoutMs);
bool usbBulkWriteTimeout(UsbDevice* device, const void* buffer, int32_t length,
                         uint32_t noDataTimeoutMs, uint32_t completionTimeoutMs);
bool usbControlInAsync(UsbDevice* device, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                       void* buffer);
bool usbControlOutAsync(UsbDevice* device, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                        const void* data);
bool usbControlInTimeout(UsbDevice* device, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                         void* buffer, uint32_t noDataTimeoutMs, uint32_t completionTimeoutMs);
bool usbControlOutTimeout(UsbDevice* device, uint16_t wValue, uint16_t wIndex,
                          uint16_t wLength, const void* data, uint32_t noDataTimeoutMs,
                          uint32_t completionTimeoutMs);
