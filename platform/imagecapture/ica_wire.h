// The wire between the Image Capture framework (the host that runs a device
// module) and its clients: a Unix-domain stream socket carrying messages.
//
// A message is a frame:
//   bytes 0-3  plist length P, unsigned 32-bit little-endian, 1 to the limit
//   bytes 4-7  payload length D, unsigned 32-bit little-endian, 0 to the limit
//   P bytes    a binary property list whose root is a dictionary
//   D bytes    the payload: raw bytes that the dictionary describes
// The payload carries bulk bytes (band pixels, file data) outside the
// property list, so that they are written from the buffer they are in and
// read straight into the buffer they end in.
//
// Client to host: requests, {"request": name, "id": number, arguments...}.
// The host answers every request except "notificationReply" with a reply
// {"reply": name, "id": the request's id, "status": number, results...}.
// Replies to one client come in the order its requests ran; requests that
// the framework thread runs (everything that calls the module) run one at a
// time in the order they arrived from all clients.
//
// Host to client, unasked: notifications,
//   {"event": "notification", "notification": dictionary,
//    "replyID": number (only when the host waits for a reply),
//    "dataKey": key (only when the payload is the notification's data entry)}.
// When "dataKey" is present, the payload holds the bytes of the
// notification's data entry under that key (a band's pixels or an overlay);
// the dictionary itself does not contain that entry on the wire.
// A notification with "replyID" must be answered with the request
// {"request": "notificationReply", "id": n, "replyID": that number,
//  "replyCode": signed 32-bit}, which gets no reply.
//
// Requests and their arguments (device and object are object ids, unsigned
// 32-bit; the results are in the reply beside "status"):
//   listDevices                       -> "devices": array of
//        {"objectID", "locationID", "name", "held", "heldByYou", "properties"},
//        "opening" (boolean): a device is still being opened
//   openDevice        device          take hold of the device (busy when
//                                     another client holds it)
//   closeDevice       device          let go of it
//   deviceProperties  device          -> "properties"
//   openSession       device          slot 14
//   closeSession      device          slot 15
//   getParameters     device          -> "parameters" (slot 17's dictionary)
//   setParameters     device, "parameters" (dictionary, may be absent)
//   startScan         device          slot 20; notifications come before
//                                     the reply
//   sendMessage       device, "messageType" (number), "messageValue" (any
//                     value, for 'area'), "messageData" (data),
//                     "messageDataSize" (number: the buffer the module may
//                     fill, at least the data's size)
//                     -> "result", "dataType", "headerStatus" (the block's
//                        status), "messageData", "completed"
//   acquireButtonPress device         slot 3
//   imageObjectInfo   "object", or device and "index"  -> "info" (a record)
//   readImageFileData "object", "offset", "length"
//                     -> "length" (as the module left it); payload: the bytes
//   quit              "whenIdle" (optional boolean)
//                                     the host replies, then quits; with
//                                     "whenIdle" true only when no other
//                                     client is connected (else the status
//                                     is kICDDeviceBusyErr and it stays)
//
// A record ("info") is a dictionary of its fields: "icaObject", "objectType",
// "objectSubtype", "uniqueID", "uniqueIDFireWire", "thumbnailSize",
// "dataSize", "dataWidth", "dataHeight", "name", "creationDate", "flags",
// "tag".
//
// Bad input: a frame whose lengths are 0 (plist) or beyond the limits
// closes the connection; a frame whose plist is malformed, not binary, not a
// dictionary, or whose request is unknown or has a wrongly typed argument
// gets a reply with status kICDBadMessageErr and "error" saying why.
#pragma once

#include "ICADevices.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace icawire {

// Frame limits.
constexpr size_t kFrameHeaderBytes = 8;
struct Limits {
    uint32_t maxPlist;
    uint32_t maxPayload;
};
// What the host accepts from a client: no payload.
constexpr Limits kHostReceiveLimits{1u << 20, 0};
// What a client accepts from the host.
constexpr Limits kClientReceiveLimits{16u << 20, kICDMaxNotificationDataSize};
// The most bytes one file-data request may ask for, and the largest buffer
// a message may give the module.
constexpr uint32_t kMaxFileChunk = 8u << 20;
constexpr uint32_t kMaxMessageData = 1u << 20;

struct FrameHeader {
    uint32_t plistLength = 0;
    uint32_t payloadLength = 0;
};

std::array<uint8_t, kFrameHeaderBytes> encodeFrameHeader(uint32_t plistLength, uint32_t payloadLength);
// False (with why) when a length is outside the limits.
bool decodeFrameHeader(const uint8_t* bytes, const Limits& limits, FrameHeader& out, std::string* why);

// The frame's header and property list for a dictionary, with room for a
// payload of payloadLength bytes that the caller sends after it. False when
// the dictionary cannot be written as a property list.
bool encodeFrame(const CFDictionaryRef& message, uint32_t payloadLength, std::vector<uint8_t>& out,
                 std::string* why = nullptr);

// A binary property list whose root is a dictionary; null (with why) for
// anything else.
CFDictionaryRef decodeMessage(const uint8_t* bytes, size_t length, std::string* why);

// A frame taken from a stream.
struct Frame {
    std::vector<uint8_t> plist;
    std::vector<uint8_t> payload;
};

// Cuts a byte stream into frames.
class FrameReader {
public:
    explicit FrameReader(Limits limits) : limits_(limits) {}
    // Appends the bytes; complete frames go to out. False once the stream
    // breaks the framing (the connection must be closed); why says how.
    bool feed(const uint8_t* bytes, size_t length, std::vector<Frame>& out, std::string* why);

private:
    Limits limits_;
    std::array<uint8_t, kFrameHeaderBytes> header_{};
    size_t headerFill_ = 0;
    bool inBody_ = false;
    FrameHeader current_;
    Frame frame_;
    bool broken_ = false;
};

// ---- Requests --------------------------------------------------------------

enum class RequestKind {
    ListDevices,
    OpenDevice,
    CloseDevice,
    DeviceProperties,
    OpenSession,
    CloseSession,
    GetParameters,
    SetParameters,
    StartScan,
    SendMessage,
    AcquireButtonPress,
    ImageObjectInfo,
    ReadImageFileData,
    NotificationReply,
    Quit,
};

struct Request {
    RequestKind kind = RequestKind::Quit;
    std::string name;
    uint64_t id = 0;
    uint32_t device = 0;
    bool hasObject = false;
    uint32_t object = 0;
    uint32_t index = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
    CFDictionaryRef parameters;
    OSType messageType = 0;
    CFTypeRef messageValue;
    std::vector<uint8_t> messageData;
    uint32_t messageDataSize = 0;
    uint64_t replyID = 0;
    int32_t replyCode = 0;
    bool whenIdle = false;
};

// Reads and checks a request. kICDBadMessageErr (with why) for an unknown
// request or a missing or wrongly typed argument; out.name and out.id are
// set whenever the message had them, so that the error reply can name them.
ICAError parseRequest(const CFDictionaryRef& message, Request& out, std::string* why);

// A reply to a request with its status (the results are added by the
// caller).
CFMutableDictionaryRef makeReply(const std::string& name, uint64_t id, ICAError status);

// ---- Records ---------------------------------------------------------------

CFMutableDictionaryRef objectInfoToDictionary(const ScannerObjectInfo& info);
// False when an entry is missing or wrongly typed. privateData is null.
bool objectInfoFromDictionary(const CFDictionaryRef& dict, ScannerObjectInfo& out);

// The UTF-8 text of a zero-terminated field of at most size bytes: an
// incomplete or invalid sequence becomes '?', so it is always valid.
std::string textOfField(const char* field, size_t size);

// ---- Typed reads -----------------------------------------------------------

std::optional<uint32_t> getUInt32(const CFDictionaryRef& dict, std::string_view key);
std::optional<uint64_t> getUInt64(const CFDictionaryRef& dict, std::string_view key);
std::optional<int32_t> getSInt32(const CFDictionaryRef& dict, std::string_view key);
std::optional<std::string> getString(const CFDictionaryRef& dict, std::string_view key);
std::optional<bool> getBool(const CFDictionaryRef& dict, std::string_view key);

}  // namespace icawire
