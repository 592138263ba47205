/*
 * Turns dictionaries into length-prefixed frames and back, and checks what arrives. FrameReader
 * cuts stream bytes into whole frames, using decodeFrameHeader on each header. decodeMessage turns
 * a frame's plist into a dictionary, and parseRequest checks that dictionary against requestTable
 * to fill a Request. makeReply and encodeFrame build the answer going the other way. The record
 * functions map ScannerObjectInfo to and from a dictionary, with textOfField keeping its
 * fixed-size text fields valid UTF-8.
 */
#include "ica_wire.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace icawire {

namespace {

// Assembles four bytes lowest first, whatever the host byte order: bytes 04 03 02 01 give
// 0x01020304.
uint32_t readLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// why is optional, so every failure path can report text without its caller testing for null.
void setWhy(std::string* why, std::string text)
{
    if (why != nullptr)
        *why = std::move(text);
}

}  // namespace

std::array<uint8_t, kFrameHeaderBytes> encodeFrameHeader(uint32_t plistLength, uint32_t payloadLength)
{
    std::array<uint8_t, kFrameHeaderBytes> h{};
    // Byte i of each field holds bits 8i to 8i+7, so a plist length of 300 (0x12C) becomes 2C 01
    // 00 00 in bytes 0-3.
    for (int i = 0; i < 4; ++i) {
        h[i] = uint8_t(plistLength >> (8 * i));
        h[4 + i] = uint8_t(payloadLength >> (8 * i));
    }
    return h;
}

// bytes must point at a full header of kFrameHeaderBytes; out is filled even when a check then
// fails.
bool decodeFrameHeader(const uint8_t* bytes, const Limits& limits, FrameHeader& out, std::string* why)
{
    out.plistLength = readLE32(bytes);
    out.payloadLength = readLE32(bytes + 4);
    // Every frame must carry a dictionary, so a zero plist length is refused while a zero payload
    // length is allowed.
    if (out.plistLength == 0) {
        setWhy(why, "empty message");
        return false;
    }
    if (out.plistLength > limits.maxPlist) {
        setWhy(why, "message of " + std::to_string(out.plistLength) + " bytes exceeds the limit of " +
                        std::to_string(limits.maxPlist));
        return false;
    }
    // kHostReceiveLimits has maxPayload 0, so on the host any frame announcing a payload fails
    // here.
    if (out.payloadLength > limits.maxPayload) {
        setWhy(why, "payload of " + std::to_string(out.payloadLength) + " bytes exceeds the limit of " +
                        std::to_string(limits.maxPayload));
        return false;
    }
    return true;
}

bool encodeFrame(const CFDictionaryRef& message, uint32_t payloadLength, std::vector<uint8_t>& out,
                 std::string* why)
{
    std::string error;
    // Always the binary form, which is the only form decodeMessage accepts.
    const CFDataRef plist = CFPropertyListCreateData(message, kCFPropertyListBinaryFormat_v1_0, &error);
    if (!plist) {
        setWhy(why, "cannot write the message: " + error);
        return false;
    }
    const size_t n = size_t(CFDataGetLength(plist));
    // The header holds the length in 32 bits, so a longer plist cannot be described, and an empty
    // one would be refused by decodeFrameHeader at the other end.
    if (n == 0 || n > UINT32_MAX) {
        setWhy(why, "message too large");
        return false;
    }
    const auto header = encodeFrameHeader(uint32_t(n), payloadLength);
    // out holds only header and plist; the payloadLength bytes announced in the header must be
    // sent by the caller right after.
    out.resize(kFrameHeaderBytes + n);
    std::memcpy(out.data(), header.data(), kFrameHeaderBytes);
    std::memcpy(out.data() + kFrameHeaderBytes, CFDataGetBytePtr(plist), n);
    return true;
}

CFDictionaryRef decodeMessage(const uint8_t* bytes, size_t length, std::string* why)
{
    // Only the binary form is spoken here; "bplist" opens every such list.
    if (length < 8 || std::memcmp(bytes, "bplist", 6) != 0) {
        setWhy(why, "not a binary property list");
        return nullptr;
    }
    std::string error;
    CFPropertyListFormat format{};
    const CFTypeRef value = CFPropertyListCreateWithBytes(bytes, length, &format, &error, length);
    if (!value) {
        setWhy(why, "malformed property list: " + error);
        return nullptr;
    }
    // A buffer that starts with "bplist" but parses as another format is still refused.
    if (format != kCFPropertyListBinaryFormat_v1_0) {
        setWhy(why, "not a binary property list");
        return nullptr;
    }
    // A valid list whose root is an array or string gives null here.
    CFDictionaryRef dict = CFDictionaryCast(value);
    if (!dict)
        setWhy(why, "the message is not a dictionary");
    return dict;
}

// Works as a state machine. While inBody_ is false, headerFill_ counts header bytes. After that,
// current_ gives the sizes that frame_ fills up to. Input may stop anywhere, even mid-header, and
// the next call resumes there; one call may also finish several frames.
bool FrameReader::feed(const uint8_t* bytes, size_t length, std::vector<Frame>& out, std::string* why)
{
    // broken_ stays set: after a bad header the frame boundaries are lost, so no later bytes are
    // framed.
    if (broken_) {
        setWhy(why, "stream already broken");
        return false;
    }
    while (length > 0) {
        if (!inBody_) {
            // Takes only what completes the header: with 5 bytes held and 10 arriving, 3 finish
            // the header and 7 go on to the body.
            const size_t take = std::min(length, kFrameHeaderBytes - headerFill_);
            std::memcpy(header_.data() + headerFill_, bytes, take);
            headerFill_ += take;
            bytes += take;
            length -= take;
            // Input ran out mid-header; the partial header stays in header_ for the next call.
            if (headerFill_ < kFrameHeaderBytes)
                break;
            if (!decodeFrameHeader(header_.data(), limits_, current_, why)) {
                broken_ = true;
                return false;
            }
            headerFill_ = 0;
            inBody_ = true;
            // Storage grows with the bytes that really arrive, so a header
            // alone never reserves the limit.
            frame_ = Frame{};
        }
        // Plist bytes come first; payload bytes are taken only once the plist is complete.
        if (frame_.plist.size() < current_.plistLength) {
            const size_t take = std::min(length, current_.plistLength - frame_.plist.size());
            frame_.plist.insert(frame_.plist.end(), bytes, bytes + take);
            bytes += take;
            length -= take;
        }
        if (frame_.plist.size() == current_.plistLength && frame_.payload.size() < current_.payloadLength) {
            const size_t take = std::min(length, current_.payloadLength - frame_.payload.size());
            frame_.payload.insert(frame_.payload.end(), bytes, bytes + take);
            bytes += take;
            length -= take;
        }
        // A frame with payload length 0 completes as soon as its plist does; the loop then starts
        // the next header with any bytes left.
        if (frame_.plist.size() == current_.plistLength && frame_.payload.size() == current_.payloadLength) {
            out.push_back(std::move(frame_));
            // Reset after the move so the next frame starts from empty vectors, not moved-from
            // ones.
            frame_ = Frame{};
            inBody_ = false;
        }
    }
    return true;
}

// ---- Typed reads -----------------------------------------------------------

std::optional<uint32_t> getUInt32(const CFDictionaryRef& dict, std::string_view key)
{
    // Each typed read passes the looked-up value, which may be absent, to the matching conversion;
    // parseRequest treats an empty result as a missing argument.
    return CFNumberGetUInt32(CFDictionaryGetValue(dict, key));
}
std::optional<uint64_t> getUInt64(const CFDictionaryRef& dict, std::string_view key)
{
    return CFNumberGetUInt64(CFDictionaryGetValue(dict, key));
}
std::optional<int32_t> getSInt32(const CFDictionaryRef& dict, std::string_view key)
{
    return CFNumberGetSInt32(CFDictionaryGetValue(dict, key));
}
std::optional<std::string> getString(const CFDictionaryRef& dict, std::string_view key)
{
    return CFStringGetOptionalValue(CFDictionaryGetValue(dict, key));
}
std::optional<bool> getBool(const CFDictionaryRef& dict, std::string_view key)
{
    return CFBooleanGetOptionalValue(CFDictionaryGetValue(dict, key));
}

// ---- Requests --------------------------------------------------------------

namespace {

// What a request needs besides its name and id.
enum Needs : unsigned {
    // Bits combine per request: setParameters is kDevice | kParameters, that is 9, and
    // parseRequest tests each bit in turn.
    kNone = 0,
    kDevice = 1,        // "device"
    kObjectOrIndex = 2, // "object", or "device" and "index"
    kRead = 4,          // "object", "offset", "length"
    kParameters = 8,    // optional "parameters" dictionary
    kMessage = 16,      // "messageType", optional value, data and size
    kReply = 32,        // "replyID", "replyCode"
    kWhenIdle = 64,     // optional "whenIdle" boolean
};

struct RequestSpec {
    RequestKind kind;
    unsigned needs;
};

const std::map<std::string, RequestSpec, std::less<>>& requestTable()
{
    // Built once on first use; std::less<> lets find take other string types without building a
    // std::string key.
    static const std::map<std::string, RequestSpec, std::less<>> table = {
        {"listDevices", {RequestKind::ListDevices, kNone}},
        {"openDevice", {RequestKind::OpenDevice, kDevice}},
        {"closeDevice", {RequestKind::CloseDevice, kDevice}},
        {"deviceProperties", {RequestKind::DeviceProperties, kDevice}},
        {"openSession", {RequestKind::OpenSession, kDevice}},
        {"closeSession", {RequestKind::CloseSession, kDevice}},
        {"getParameters", {RequestKind::GetParameters, kDevice}},
        {"setParameters", {RequestKind::SetParameters, kDevice | kParameters}},
        {"startScan", {RequestKind::StartScan, kDevice}},
        {"sendMessage", {RequestKind::SendMessage, kDevice | kMessage}},
        {"acquireButtonPress", {RequestKind::AcquireButtonPress, kDevice}},
        {"imageObjectInfo", {RequestKind::ImageObjectInfo, kObjectOrIndex}},
        {"readImageFileData", {RequestKind::ReadImageFileData, kRead}},
        {"notificationReply", {RequestKind::NotificationReply, kReply}},
        {"quit", {RequestKind::Quit, kWhenIdle}},
    };
    return table;
}

// Every parse failure goes through here, so each returns kICDBadMessageErr with its reason in why.
ICAError bad(std::string* why, std::string text)
{
    setWhy(why, std::move(text));
    return kICDBadMessageErr;
}

// A present entry of the wrong type is an error; an absent one is not.
bool wrongType(const CFDictionaryRef& dict, std::string_view key, CFTypeID type)
{
    const CFTypeRef v = CFDictionaryGetValue(dict, key);
    return v && CFGetTypeID(v) != type;
}

}  // namespace

ICAError parseRequest(const CFDictionaryRef& message, Request& out, std::string* why)
{
    // Reset first so no field of an earlier request survives, whichever branch returns.
    out = Request{};
    if (!message)
        return bad(why, "no message");
    // Read before any check so an error reply can echo the id even when the name is missing.
    if (auto id = getUInt64(message, "id"))
        out.id = *id;
    const auto name = getString(message, "request");
    if (!name)
        return bad(why, "no request name");
    out.name = *name;
    // The second test also fails when "id" is present but cannot be read as a 64-bit number.
    if (!CFDictionaryContainsKey(message, "id") || !getUInt64(message, "id"))
        return bad(why, "no request id");
    const auto& table = requestTable();
    // Names match exactly, case included; an unknown name still leaves out.name set for the error
    // reply.
    const auto it = table.find(*name);
    if (it == table.end())
        return bad(why, "unknown request \"" + *name + "\"");
    out.kind = it->second.kind;
    const unsigned needs = it->second.needs;

    // The need bits are checked in this fixed order, so the first missing argument decides the
    // error text.
    if (needs & kDevice) {
        const auto device = getUInt32(message, "device");
        if (!device)
            return bad(why, "no device");
        out.device = *device;
    }
    if (needs & kObjectOrIndex) {
        // "object" wins when present; only without it are device and index read, and then both are
        // required.
        if (auto object = getUInt32(message, "object")) {
            out.hasObject = true;
            out.object = *object;
        } else {
            const auto device = getUInt32(message, "device");
            const auto index = getUInt32(message, "index");
            if (!device || !index)
                return bad(why, "no object, or device and index");
            out.device = *device;
            out.index = *index;
        }
    }
    if (needs & kRead) {
        const auto object = getUInt32(message, "object");
        const auto offset = getUInt32(message, "offset");
        const auto length = getUInt32(message, "length");
        // The test is on presence, not value, so an offset or length of 0 passes.
        if (!object || !offset || !length)
            return bad(why, "no object, offset or length");
        // Bounds the buffer the read will need: a length of kMaxFileChunk passes, one byte more is
        // refused.
        if (*length > kMaxFileChunk)
            return bad(why, "length beyond " + std::to_string(kMaxFileChunk));
        out.hasObject = true;
        out.object = *object;
        out.offset = *offset;
        out.length = *length;
    }
    if (needs & kParameters) {
        // An absent "parameters" is allowed; only a present entry that is not a dictionary is
        // refused.
        if (wrongType(message, "parameters", kCFDictionaryTypeID))
            return bad(why, "parameters are not a dictionary");
        out.parameters = CFDictionaryCast(CFDictionaryGetValue(message, "parameters"));
    }
    if (needs & kMessage) {
        const auto type = getUInt32(message, "messageType");
        if (!type)
            return bad(why, "no message type");
        out.messageType = *type;
        // The value is taken as it is, of any type.
        out.messageValue = CFDictionaryGetValue(message, "messageValue");
        if (wrongType(message, "messageData", kCFDataTypeID))
            return bad(why, "message data is not data");
        // Without "messageData", messageData stays empty.
        if (const CFDataRef data = CFDataCast(CFDictionaryGetValue(message, "messageData"))) {
            if (size_t(CFDataGetLength(data)) > kMaxMessageData)
                return bad(why, "message data beyond " + std::to_string(kMaxMessageData));
            out.messageData.assign(CFDataGetBytePtr(data), CFDataGetBytePtr(data) + CFDataGetLength(data));
        }
        // Checked only when present; a present entry that does not read as a number is an error,
        // not a default.
        if (CFDictionaryContainsKey(message, "messageDataSize")) {
            const auto size = getUInt32(message, "messageDataSize");
            if (!size || *size > kMaxMessageData)
                return bad(why, "bad message data size");
            out.messageDataSize = *size;
        }
        // The buffer size never falls below the data sent: 100 data bytes with a size of 40 give
        // 100, with a size of 500 give 500. Both inputs are capped by kMaxMessageData, so the
        // result is too.
        out.messageDataSize = std::max<uint32_t>(out.messageDataSize, uint32_t(out.messageData.size()));
    }
    if (needs & kReply) {
        const auto replyID = getUInt64(message, "replyID");
        const auto code = getSInt32(message, "replyCode");
        if (!replyID || !code)
            return bad(why, "no reply id or reply code");
        out.replyID = *replyID;
        out.replyCode = *code;
    }
    if (needs & kWhenIdle) {
        if (wrongType(message, "whenIdle", kCFBooleanTypeID))
            return bad(why, "whenIdle is not a boolean");
        // An absent whenIdle means false; a present non-boolean was refused above.
        out.whenIdle = getBool(message, "whenIdle").value_or(false);
    }
    return kICDNoErr;
}

CFMutableDictionaryRef makeReply(const std::string& name, uint64_t id, ICAError status)
{
    CFMutableDictionaryRef reply = CFDictionaryCreateMutable();
    // A name that cannot become a string is sent as "", so every reply has a "reply" entry.
    if (CFStringRef text = CFStringCreate(name))
        CFDictionarySetValue(reply, "reply", text);
    else
        CFDictionarySetValue(reply, "reply", CFSTR(""));
    CFDictionarySetValue(reply, "id", CFNumberCreate(id));
    CFDictionarySetValue(reply, "status", CFNumberCreate(int64_t(status)));
    return reply;
}

// ---- Records ---------------------------------------------------------------

std::string textOfField(const char* field, size_t size)
{
    // strnlen stops at the first zero or at size, so a field that fills its whole array without a
    // terminator is still bounded.
    const size_t n = strnlen(field, size);
    std::string text(field, n);
    // Valid text is returned unchanged; the byte-by-byte repair below runs only otherwise.
    if (CFStringIsValidUTF8(text))
        return text;
    // Replace each byte that does not start a valid sequence.
    std::string clean;
    size_t i = 0;
    while (i < n) {
        size_t len = 1;
        const uint8_t c = uint8_t(text[i]);
        // The lead byte sets the length to try: 0xC3 gives 2, 0xE2 gives 3; a continuation byte
        // such as 0x80 stays at 1 and fails validation alone.
        if (c >= 0xF0)
            len = 4;
        else if (c >= 0xE0)
            len = 3;
        else if (c >= 0xC0)
            len = 2;
        // A sequence that would run past the end or does not validate costs one '?' and one byte,
        // and the scan resumes at the next byte: "A\xC3" becomes "A?".
        if (i + len <= n && CFStringIsValidUTF8(std::string_view(text).substr(i, len))) {
            clean.append(text, i, len);
            i += len;
        } else {
            clean.push_back('?');
            ++i;
        }
    }
    return clean;
}

CFMutableDictionaryRef objectInfoToDictionary(const ScannerObjectInfo& info)
{
    CFMutableDictionaryRef d = CFDictionaryCreateMutable();
    CFDictionarySetValue(d, "icaObject", CFNumberCreate(info.icaObject));
    CFDictionarySetValue(d, "objectType", CFNumberCreate(info.icaObjectInfo.objectType));
    CFDictionarySetValue(d, "objectSubtype", CFNumberCreate(info.icaObjectInfo.objectSubtype));
    CFDictionarySetValue(d, "uniqueID", CFNumberCreate(info.uniqueID));
    CFDictionarySetValue(d, "uniqueIDFireWire", CFNumberCreate(info.uniqueIDFireWire));
    CFDictionarySetValue(d, "thumbnailSize", CFNumberCreate(info.thumbnailSize));
    CFDictionarySetValue(d, "dataSize", CFNumberCreate(info.dataSize));
    CFDictionarySetValue(d, "dataWidth", CFNumberCreate(info.dataWidth));
    CFDictionarySetValue(d, "dataHeight", CFNumberCreate(info.dataHeight));
    // Fixed-size text fields go through textOfField, so each string entry is valid UTF-8 even when
    // the field holds other bytes.
    CFDictionarySetValue(d, "name", CFStringCreate(textOfField(info.name, sizeof(info.name))));
    CFDictionarySetValue(d, "creationDate",
                         CFStringCreate(textOfField(info.creationDate, sizeof(info.creationDate))));
    CFDictionarySetValue(d, "flags", CFNumberCreate(info.flags));
    CFDictionarySetValue(d, "tag", CFNumberCreate(info.tag));
    return d;
}

bool objectInfoFromDictionary(const CFDictionaryRef& d, ScannerObjectInfo& out)
{
    // Fields gather in a zeroed local that is copied to out only when every entry passes, so out
    // is untouched on failure.
    ScannerObjectInfo info{};
    const auto icaObject = getUInt32(d, "icaObject");
    const auto type = getUInt32(d, "objectType");
    const auto subtype = getUInt32(d, "objectSubtype");
    const auto uniqueID = getUInt32(d, "uniqueID");
    const auto fireWire = getUInt64(d, "uniqueIDFireWire");
    const auto thumbnail = getUInt32(d, "thumbnailSize");
    const auto size = getUInt32(d, "dataSize");
    const auto width = getUInt32(d, "dataWidth");
    const auto height = getUInt32(d, "dataHeight");
    const auto name = getString(d, "name");
    const auto date = getString(d, "creationDate");
    const auto flags = getUInt32(d, "flags");
    const auto tag = getUInt32(d, "tag");
    // All thirteen entries are required; one missing or unreadable entry rejects the whole record.
    if (!icaObject || !type || !subtype || !uniqueID || !fireWire || !thumbnail || !size || !width ||
        !height || !name || !date || !flags || !tag)
        return false;
    // '>=' keeps room for the terminator: a field of N bytes takes at most N-1 bytes of text, and
    // the zeroed info supplies the final zero.
    if (name->size() >= sizeof(info.name) || date->size() >= sizeof(info.creationDate))
        return false;
    info.icaObject = *icaObject;
    // objectType and objectSubtype fill icaObjectInfo in that order.
    info.icaObjectInfo = {*type, *subtype};
    info.uniqueID = *uniqueID;
    info.uniqueIDFireWire = *fireWire;
    info.thumbnailSize = *thumbnail;
    info.dataSize = *size;
    info.dataWidth = *width;
    info.dataHeight = *height;
    std::memcpy(info.name, name->data(), name->size());
    std::memcpy(info.creationDate, date->data(), date->size());
    info.flags = *flags;
    info.tag = *tag;
    out = info;
    return true;
}

}  // namespace icawire
