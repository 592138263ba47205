// The Image Capture client library: what a scanning program uses to reach a
// running device module.
//
// Finding the module. A module process listens on a Unix-domain socket in
// the user's runtime folder:
//     $XDG_RUNTIME_DIR/imagecapture/<module>.sock
// where <module> is the file name of the module's executable (for the KT6581
// module "KT6581 Scanner"); without a usable $XDG_RUNTIME_DIR (unset, not
// absolute, or not the user's own folder) the folder is "imagecapture" in
// the user's caches folder ($XDG_CACHE_HOME, normally "~/.cache"). Client
// and module must see the same $XDG_RUNTIME_DIR and $XDG_CACHE_HOME
// (normally: the same login session). A socket folder that is not the
// user's private one fails the connection with a reason that names it and
// its owner. Client::connect takes the module's name, or a socket path
// (anything containing a '/').
// icasocket::socketPathFor() gives the path a name resolves to. Only the
// same user (or root) is served, and the client checks that the module's
// process is the same user's (or root's) too.
//
// A typical scan:
//     auto client = ica::Client::connect("KT6581 Scanner", &status);
//     std::vector<ica::DeviceInfo> devices;
//     client->listDevices(devices);
//     const uint32_t scanner = devices.at(0).objectID;
//     client->openDevice(scanner);          // kICDDeviceBusyErr: in use
//     client->openSession(scanner);
//     client->setParameters(scanner, request);  // {"userScanArea": {...}}
//     client->startScan(scanner, [&](const ica::Notification& n) {
//         if (n.type == CFStringGetString(kICANotificationTypeScanProgressStatus))
//             consume(n.data, n.dataSize);  // the band's pixels, if any
//         return 0;                         // or kICDUserCanceledReply
//     });
//     client->closeSession(scanner);
//     client->closeDevice(scanner);
//
// Every call is synchronous and answers the host's or the module's status
// (kICDConnectionErr when the connection fails). Notifications that arrive
// while a call waits for its reply go to the call's handler (startScan) or to
// the handler set with setNotificationHandler; waitForNotification() reads
// those that come between calls (a button press). A Client is used by one
// thread at a time.
#pragma once

#include "ICADevices.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace ica {

// A device as the host lists it.
struct DeviceInfo {
    uint32_t objectID = 0;    // the device's object id: the argument of the calls
    uint32_t locationID = 0;  // the location the module opened
    std::string name;         // the record's name
    bool held = false;        // some client holds it
    bool heldByMe = false;    // this client holds it
    CFDictionaryRef properties;  // the module's device properties
};

// A notification from the module.
struct Notification {
    // The whole notification. When it carries data (a band's pixels, an
    // overlay), its data entry under dataKey is a data value over `data`.
    CFDictionaryRef dictionary;
    std::string type;     // kICANotificationTypeKey
    std::string subtype;  // kICANotificationSubTypeKey, or ""
    uint32_t object = 0;  // kICANotificationICAObjectKey
    bool wantsReply = false;  // the module waits for the handler's answer
    std::string dataKey;
    const uint8_t* data = nullptr;
    size_t dataSize = 0;

    // An unsigned 32-bit entry of the dictionary (a band's width, rows...).
    std::optional<uint32_t> number(const CFStringRef& key) const;
    bool isType(const CFStringRef& t) const { return type == CFStringGetString(t); }
};

// Answers a notification: the reply code for one that wantsReply (0 goes
// on, kICDUserCanceledReply cancels the scan); ignored for the others.
using NotificationHandler = std::function<int32_t(const Notification&)>;

// Where a notification's data is read to: a buffer of at least size bytes
// that stays valid while the handler runs (null: the library's own).
using DataBufferProvider = std::function<uint8_t*(const Notification& header, size_t size)>;

// The answer to a message.
struct MessageResult {
    int32_t result = 0;              // the block's result field
    uint32_t dataType = 0;           // the block's field after the data size
    ICAError headerStatus = 0;       // the block's status
    bool completed = false;          // the completion routine was called
    std::vector<uint8_t> data;       // the buffer after the module (byte messages)
};

class Client {
public:
    // Connects to the module (a name or a socket path). Null on failure,
    // with *status kICDConnectionErr and why saying what went wrong.
    static std::unique_ptr<Client> connect(std::string_view moduleOrPath, ICAError* status = nullptr,
                                           std::string* why = nullptr);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The text of the last error reply ("error"), or "".
    const std::string& lastError() const { return lastError_; }
    // The process that serves the socket (the module's).
    pid_t serverProcess() const { return serverProcess_; }

    void setNotificationHandler(NotificationHandler handler) { handler_ = std::move(handler); }
    void setDataBufferProvider(DataBufferProvider provider) { provider_ = std::move(provider); }

    // opening (when given): the framework is still opening a device (a
    // module that has just started serves its socket a moment before it
    // has opened its scanner).
    ICAError listDevices(std::vector<DeviceInfo>& out, bool* opening = nullptr);
    // Takes hold of the device (kICDDeviceBusyErr when another client holds
    // it or a scan for another client still runs); lets go of it.
    ICAError openDevice(uint32_t device);
    ICAError closeDevice(uint32_t device);
    ICAError deviceProperties(uint32_t device, CFDictionaryRef& out);
    ICAError openSession(uint32_t device);
    ICAError closeSession(uint32_t device);
    // The get-parameters callback's dictionary (the selected unit is under
    // "device").
    ICAError getParameters(uint32_t device, CFDictionaryRef& out);
    // params: the set-parameters dictionary (null: none).
    ICAError setParameters(uint32_t device, const CFDictionaryRef& params);
    // Runs a scan; every notification of it goes to handler first.
    ICAError startScan(uint32_t device, const NotificationHandler& handler);
    // 'area' with its request dictionary; the overlay, when there is one,
    // comes as a notification before the answer.
    ICAError requestOverlay(uint32_t device, const CFTypeRef& area, MessageResult& out,
                            const NotificationHandler& handler = {});
    // 'btn?': the last button pressed (0 before the first).
    ICAError lastButtonPressed(uint32_t device, OSType& code);
    // Any message: a property-list value (for 'area') or bytes with a buffer
    // of bufferSize bytes (at least the data's size) that the module fills.
    ICAError sendMessage(uint32_t device, OSType type, const CFTypeRef& value, const std::vector<uint8_t>& data,
                         uint32_t bufferSize, MessageResult& out);
    ICAError acquireButtonPress(uint32_t device);
    // The record of an image object, by its id or by the device's index.
    ICAError imageObjectInfo(uint32_t object, ScannerObjectInfo& out);
    ICAError imageObjectInfoAtIndex(uint32_t device, uint32_t index, ScannerObjectInfo& out);
    // length bytes (at most icawire::kMaxFileChunk) of the image's file from
    // offset, straight into buffer; *delivered (when given) receives the
    // number of bytes placed there.
    ICAError readImageFileData(uint32_t object, uint32_t offset, uint32_t length, void* buffer,
                               uint32_t* delivered = nullptr);
    // The whole file, read in chunks of chunkSize bytes (its size from the
    // record's dataSize).
    ICAError readImageFile(uint32_t object, std::vector<uint8_t>& out, uint32_t chunkSize = 1u << 20);
    // Asks the host to quit.
    ICAError quit();
    // Asks the host to quit unless another client is connected
    // (kICDDeviceBusyErr: it stays).
    ICAError quitWhenIdle();

    // Waits up to timeout for a notification outside a call and hands it to
    // the notification handler. kICDNoErr when one came, kICDNoClientErr
    // when none came in time.
    ICAError waitForNotification(std::chrono::milliseconds timeout);

    // Low level, for tools and tests: sends a request dictionary (its "id"
    // is set here) and waits for its reply.
    ICAError call(const CFMutableDictionaryRef& request, CFDictionaryRef& reply,
                  const NotificationHandler& handler = {}, void* payloadBuffer = nullptr,
                  size_t payloadCapacity = 0, size_t* payloadLength = nullptr);
    // Sends raw bytes as they are.
    bool sendBytes(const void* bytes, size_t length);

private:
    explicit Client(int fd) : fd_(fd) {}
    ICAError simple(const char* name, uint32_t device);
    bool readExact(void* into, size_t length);
    // Reads one frame: a reply (returned in reply) or a notification (handed
    // to the handler). timeout < 0: wait without limit.
    ICAError readOne(int timeoutMs, CFDictionaryRef& reply, const NotificationHandler& handler, void* payloadBuffer,
                     size_t payloadCapacity, size_t* payloadLength);
    ICAError fail();

    int fd_ = -1;
    pid_t serverProcess_ = -1;
    uint64_t nextID_ = 1;
    std::string lastError_;
    NotificationHandler handler_;
    DataBufferProvider provider_;
};

}  // namespace ica
