/*
 * Implements the client side of the module's socket protocol. connect resolves a name to a socket
 * path, connects to it and checks the peer's user. call stamps each request dictionary with a
 * fresh id, sends it as a frame and loops on readOne until the reply carrying that id arrives.
 * readOne reads one frame: a notification is answered through a handler and, when it carries a
 * replyID, gets an answer frame back, while a reply's payload goes to the caller's buffer. The
 * public methods build their requests with the two request helpers and read their fields out of
 * the reply; any read or decode failure closes the socket through fail.
 */
#include "ICAClient.h"

#include "ica_socket.h"
#include "ica_wire.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace ica {

// The conversion is left to CFNumberGetUInt32, whose empty result is passed on as none.
std::optional<uint32_t> Notification::number(const CFStringRef& key) const
{
    return CFNumberGetUInt32(CFDictionaryGetValue(dictionary, key));
}

std::unique_ptr<Client> Client::connect(std::string_view moduleOrPath, ICAError* status, std::string* why)
{
    // Every failure path goes through here, so status and why are set together and the caller gets
    // null; on success status becomes kICDNoErr and why is left untouched.
    auto failWith = [&](std::string text) -> std::unique_ptr<Client> {
        if (status != nullptr)
            *status = kICDConnectionErr;
        if (why != nullptr)
            *why = std::move(text);
        return nullptr;
    };
    std::string folderWhy;
    // An empty path means the name could not be resolved, and folderWhy then holds the reason,
    // such as a socket folder that is not the user's private one.
    const std::string path = icasocket::socketPathFor(moduleOrPath, &folderWhy);
    if (path.empty())
        return failWith(folderWhy);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the terminating zero, so a path exactly as long as the array is
    // refused too; the copy below takes size()+1 bytes to include that zero.
    if (path.size() >= sizeof(addr.sun_path))
        return failWith("socket path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // SOCK_CLOEXEC keeps the descriptor out of programs this process later executes.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return failWith(std::string("socket: ") + std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        // errno is saved first because close may overwrite it before the message is built.
        const int e = errno;
        close(fd);
        return failWith("cannot connect to " + path + ": " + std::strerror(e));
    }
    // The module must be this user's (or root's) process.
    ucred cred{};
    // A short answer from getsockopt is refused like a different user; the peer's uid must equal
    // this process's effective uid, or be root's.
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred) ||
        (cred.uid != geteuid() && cred.uid != 0)) {
        close(fd);
        return failWith(path + " is served by another user's process");
    }
    if (status != nullptr)
        *status = kICDNoErr;
    auto client = std::unique_ptr<Client>(new Client(fd));
    // The pid from the same credentials is what serverProcess() reports.
    client->serverProcess_ = cred.pid;
    return client;
}

Client::~Client()
{
    if (fd_ >= 0)
        close(fd_);
}

// Once fd_ is -1, sendBytes sends nothing and readOne and call answer kICDConnectionErr at once;
// the object cannot reconnect, so a new Client must come from connect.
ICAError Client::fail()
{
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    return kICDConnectionErr;
}

// Loops because send may take only part of the buffer, and restarts on EINTR; MSG_NOSIGNAL makes a
// closed peer an error return instead of SIGPIPE. True only when every byte went out, so a zero
// length is true.
bool Client::sendBytes(const void* bytes, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (length > 0 && fd_ >= 0) {
        const ssize_t n = send(fd_, p, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        length -= size_t(n);
    }
    return length == 0;
}

// recv answering 0 means the module closed the connection, so a frame cut short counts as failure
// rather than a partial read.
bool Client::readExact(void* into, size_t length)
{
    auto* p = static_cast<uint8_t*>(into);
    while (length > 0) {
        const ssize_t n = recv(fd_, p, length, 0);
        if (n == 0)
            return false;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        length -= size_t(n);
    }
    return true;
}

// timeoutMs goes to poll as it is, so a negative value waits without limit.
ICAError Client::readOne(int timeoutMs, CFDictionaryRef& reply, const NotificationHandler& handler,
                         void* payloadBuffer, size_t payloadCapacity, size_t* payloadLength)
{
    // A null reply on a kICDNoErr return is how callers tell a handled notification from a reply.
    reply.reset();
    if (fd_ < 0)
        return kICDConnectionErr;
    // The wait for the next frame is a poll also without a time limit: a
    // signal that comes meanwhile is handled at once (under the thread
    // sanitizer too, which holds a signal back until the thread next enters
    // a call it counts as blocking).
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int r = poll(&p, 1, timeoutMs);
        // No frame in time: the connection stays open and nothing has been read.
        if (r == 0)
            return kICDNoClientErr;
        if (r > 0)
            break;
        if (errno != EINTR)
            return fail();
        if (timeoutMs >= 0)
            break;  // as before: a signal ends a bounded wait early
    }
    // The header gives the lengths of the property list and payload that follow; decodeFrameHeader
    // checks them against kClientReceiveLimits before any buffer is sized from them.
    uint8_t head[icawire::kFrameHeaderBytes];
    icawire::FrameHeader h;
    std::string why;
    if (!readExact(head, sizeof(head)) ||
        !icawire::decodeFrameHeader(head, icawire::kClientReceiveLimits, h, &why)) {
        // A short read leaves why empty, giving "connection lost"; a header that fails its check
        // carries decodeFrameHeader's reason.
        lastError_ = why.empty() ? "connection lost" : why;
        return fail();
    }
    std::vector<uint8_t> plist(h.plistLength);
    if (!readExact(plist.data(), plist.size()))
        return fail();
    const CFDictionaryRef message = icawire::decodeMessage(plist.data(), plist.size(), &why);
    if (!message) {
        lastError_ = why;
        return fail();
    }

    // A frame whose event is "notification" is consumed here and never returned as a reply; any
    // other frame is treated as a reply.
    if (CFStringEqualsText(CFDictionaryGetValue(message, "event"), "notification")) {
        Notification n;
        n.dictionary = CFDictionaryCast(CFDictionaryGetValue(message, "notification"));
        // A notification without a dictionary gets an empty one, so handlers and the data entry
        // below always have a dictionary.
        if (!n.dictionary)
            n.dictionary = CFDictionaryCreateMutable();
        n.type = icawire::getString(n.dictionary, CFStringGetString(kICANotificationTypeKey)).value_or("");
        n.subtype = icawire::getString(n.dictionary, CFStringGetString(kICANotificationSubTypeKey)).value_or("");
        n.object = icawire::getUInt32(n.dictionary, CFStringGetString(kICANotificationICAObjectKey)).value_or(0);
        const auto replyID = icawire::getUInt64(message, "replyID");
        n.wantsReply = replyID.has_value();
        n.dataKey = icawire::getString(message, "dataKey").value_or("");
        std::shared_ptr<std::vector<uint8_t>> own;
        if (h.payloadLength > 0) {
            // The provider sees type, subtype, object, wantsReply and dataKey already filled in,
            // but not data or dataSize; no provider, or a null answer, falls back to a vector the
            // library owns.
            uint8_t* into = provider_ ? provider_(n, h.payloadLength) : nullptr;
            if (into == nullptr) {
                own = std::make_shared<std::vector<uint8_t>>(h.payloadLength);
                into = own->data();
            }
            // Straight from the socket into the buffer the pixels end in.
            if (!readExact(into, h.payloadLength))
                return fail();
            n.data = into;
            n.dataSize = h.payloadLength;
            if (!n.dataKey.empty()) {
                // The data value keeps the library's buffer alive, or refers
                // to the provider's.
                CFData::Deallocator keep;
                // The deallocator captures the shared pointer, so the library's vector lives as
                // long as the data value does, even after n is gone; a provider's buffer is only
                // referred to and stays valid only as long as the provider keeps it.
                if (own)
                    keep = [own](uint8_t*) {};
                CFDictionarySetValue(n.dictionary, n.dataKey,
                                     CFDataCreateWithBytesNoCopy(into, CFIndex(h.payloadLength), keep));
            }
        }
        // The call's own handler wins over the one set with setNotificationHandler; with neither,
        // the code is 0, which lets the scan go on.
        const NotificationHandler& use = handler ? handler : handler_;
        const int32_t code = use ? use(n) : 0;
        // The answer frame takes its own id from the same counter as requests and names the
        // notification's replyID; a frame that cannot be encoded closes the connection.
        if (replyID) {
            CFMutableDictionaryRef answer = CFDictionaryCreateMutable();
            CFDictionarySetValue(answer, "request", CFSTR("notificationReply"));
            CFDictionarySetValue(answer, "id", CFNumberCreate(nextID_++));
            CFDictionarySetValue(answer, "replyID", CFNumberCreate(*replyID));
            CFDictionarySetValue(answer, "replyCode", CFNumberCreate(int64_t(code)));
            std::vector<uint8_t> frame;
            if (!icawire::encodeFrame(answer, 0, frame))
                return fail();
            // A host that is gone cannot take the answer, but what it sent
            // before it went (the scan's last notifications, the reply) is
            // still there to be read.
            sendBytes(frame.data(), frame.size());
        }
        return kICDNoErr;
    }

    // A reply: its payload goes to the caller's buffer.
    if (h.payloadLength > 0) {
        // A payload with no buffer, or larger than the capacity, is read and thrown away so the
        // stream stays on frame boundaries; the reply is still returned, with payloadLength 0.
        // Example: capacity 4096, payload 8192: discarded, *payloadLength 0.
        if (payloadBuffer == nullptr || h.payloadLength > payloadCapacity) {
            std::vector<uint8_t> discard(h.payloadLength);
            if (!readExact(discard.data(), discard.size()))
                return fail();
            if (payloadLength != nullptr)
                *payloadLength = 0;
        } else {
            if (!readExact(payloadBuffer, h.payloadLength))
                return fail();
            if (payloadLength != nullptr)
                *payloadLength = h.payloadLength;
        }
    } else if (payloadLength != nullptr) {
        *payloadLength = 0;
    }
    reply = message;
    return kICDNoErr;
}

ICAError Client::call(const CFMutableDictionaryRef& request, CFDictionaryRef& reply,
                      const NotificationHandler& handler, void* payloadBuffer, size_t payloadCapacity,
                      size_t* payloadLength)
{
    reply.reset();
    // Cleared so lastError() reflects only this call.
    lastError_.clear();
    if (fd_ < 0)
        return kICDConnectionErr;
    // The id tags the request and picks its reply out of the stream; since nextID_ starts at 1, no
    // request gets id 0.
    const uint64_t id = nextID_++;
    CFDictionarySetValue(request, "id", CFNumberCreate(id));
    std::vector<uint8_t> frame;
    // A request that cannot be encoded answers kICDBadMessageErr with the encoder's reason and
    // leaves the connection open; a failed send closes it.
    if (!icawire::encodeFrame(request, 0, frame, &lastError_))
        return kICDBadMessageErr;
    if (!sendBytes(frame.data(), frame.size()))
        return fail();
    for (;;) {
        CFDictionaryRef message;
        // Waits without limit; notifications are handled inside readOne and come back with a null
        // message.
        const ICAError status = readOne(-1, message, handler, payloadBuffer, payloadCapacity, payloadLength);
        if (status != kICDNoErr)
            return status;
        if (!message || icawire::getUInt64(message, "id") != id)
            continue;  // a notification, or a reply to something else
        reply = message;
        lastError_ = icawire::getString(message, "error").value_or("");
        const auto code = icawire::getSInt32(message, "status");
        // A reply without a "status" number counts as kICDBadMessageErr; otherwise that number is
        // the result, and the reply's "error" text stays in lastError_.
        return code ? ICAError(*code) : kICDBadMessageErr;
    }
}

namespace {

// Only the "request" name is set here; call adds the id when it sends.
CFMutableDictionaryRef request(const char* name)
{
    CFMutableDictionaryRef r = CFDictionaryCreateMutable();
    CFDictionarySetValue(r, "request", CFStringCreate(name));
    return r;
}

CFMutableDictionaryRef request(const char* name, uint32_t device)
{
    CFMutableDictionaryRef r = request(name);
    CFDictionarySetValue(r, "device", CFNumberCreate(device));
    return r;
}

}  // namespace

// For requests whose only argument is the device and whose answer is just the status.
ICAError Client::simple(const char* name, uint32_t device)
{
    CFDictionaryRef reply;
    return call(request(name, device), reply);
}

// On any failure out stays empty and *opening false; the host's key "heldByYou" becomes heldByMe.
ICAError Client::listDevices(std::vector<DeviceInfo>& out, bool* opening)
{
    out.clear();
    if (opening != nullptr)
        *opening = false;
    CFDictionaryRef reply;
    const ICAError status = call(request("listDevices"), reply);
    if (status != kICDNoErr)
        return status;
    if (opening != nullptr)
        *opening = icawire::getBool(reply, "opening").value_or(false);
    const CFArrayRef list = CFArrayCast(CFDictionaryGetValue(reply, "devices"));
    for (const CFTypeRef& v : CFArrayCopyValues(list)) {
        const CFDictionaryRef d = CFDictionaryCast(v);
        DeviceInfo info;
        info.objectID = icawire::getUInt32(d, "objectID").value_or(0);
        info.locationID = icawire::getUInt32(d, "locationID").value_or(0);
        info.name = icawire::getString(d, "name").value_or("");
        info.held = icawire::getBool(d, "held").value_or(false);
        info.heldByMe = icawire::getBool(d, "heldByYou").value_or(false);
        info.properties = CFDictionaryCast(CFDictionaryGetValue(d, "properties"));
        out.push_back(std::move(info));
    }
    return kICDNoErr;
}

ICAError Client::openDevice(uint32_t device) { return simple("openDevice", device); }
ICAError Client::closeDevice(uint32_t device) { return simple("closeDevice", device); }
ICAError Client::openSession(uint32_t device) { return simple("openSession", device); }
ICAError Client::closeSession(uint32_t device) { return simple("closeSession", device); }
ICAError Client::acquireButtonPress(uint32_t device) { return simple("acquireButtonPress", device); }

// out is assigned even when the call fails, so check the returned status before using it;
// getParameters below works the same way.
ICAError Client::deviceProperties(uint32_t device, CFDictionaryRef& out)
{
    CFDictionaryRef reply;
    const ICAError status = call(request("deviceProperties", device), reply);
    out = CFDictionaryCast(CFDictionaryGetValue(reply, "properties"));
    return status;
}

ICAError Client::getParameters(uint32_t device, CFDictionaryRef& out)
{
    CFDictionaryRef reply;
    const ICAError status = call(request("getParameters", device), reply);
    out = CFDictionaryCast(CFDictionaryGetValue(reply, "parameters"));
    return status;
}

// Without params the request carries no "parameters" key at all.
ICAError Client::setParameters(uint32_t device, const CFDictionaryRef& params)
{
    CFMutableDictionaryRef r = request("setParameters", device);
    if (params)
        CFDictionarySetValue(r, "parameters", params);
    CFDictionaryRef reply;
    return call(r, reply);
}

ICAError Client::startScan(uint32_t device, const NotificationHandler& handler)
{
    CFDictionaryRef reply;
    // An empty handler falls back to the one set with setNotificationHandler.
    return call(request("startScan", device), reply, handler ? handler : handler_);
}

ICAError Client::sendMessage(uint32_t device, OSType type, const CFTypeRef& value, const std::vector<uint8_t>& data,
                             uint32_t bufferSize, MessageResult& out)
{
    // out is reset so an earlier result never leaks through; its fields are then read from the
    // reply whatever the status, each defaulting to 0 or false when missing.
    out = MessageResult{};
    CFMutableDictionaryRef r = request("sendMessage", device);
    CFDictionarySetValue(r, "messageType", CFNumberCreate(type));
    if (value)
        CFDictionarySetValue(r, "messageValue", value);
    if (!data.empty())
        CFDictionarySetValue(r, "messageData", CFDataCreate(data.data(), CFIndex(data.size())));
    // A bufferSize of 0 sends no "messageDataSize" key.
    if (bufferSize != 0)
        CFDictionarySetValue(r, "messageDataSize", CFNumberCreate(bufferSize));
    CFDictionaryRef reply;
    const ICAError status = call(r, reply);
    out.result = icawire::getSInt32(reply, "result").value_or(0);
    out.dataType = icawire::getUInt32(reply, "dataType").value_or(0);
    out.headerStatus = ICAError(icawire::getSInt32(reply, "headerStatus").value_or(0));
    out.completed = icawire::getBool(reply, "completed").value_or(false);
    if (const CFDataRef d = CFDataCast(CFDictionaryGetValue(reply, "messageData")))
        out.data.assign(CFDataGetBytePtr(d), CFDataGetBytePtr(d) + CFDataGetLength(d));
    return status;
}

ICAError Client::requestOverlay(uint32_t device, const CFTypeRef& area, MessageResult& out,
                                const NotificationHandler& handler)
{
    // sendMessage passes no handler to call, so readOne falls back to handler_; the caller's
    // handler is swapped in for this one message and the old one restored afterwards, on error
    // too.
    const NotificationHandler saved = handler_;
    if (handler)
        handler_ = handler;
    const ICAError status = sendMessage(device, kICDMessageArea, area, {}, 0, out);
    handler_ = saved;
    return status;
}

ICAError Client::lastButtonPressed(uint32_t device, OSType& code)
{
    MessageResult out;
    // Asks for a 4-byte buffer; code stays 0 unless exactly 4 bytes come back, copied in host byte
    // order.
    const ICAError status = sendMessage(device, kICDMessageLastButton, nullptr, {}, 4, out);
    code = 0;
    if (status == kICDNoErr && out.data.size() == 4)
        std::memcpy(&code, out.data.data(), 4);
    return status;
}

ICAError Client::imageObjectInfo(uint32_t object, ScannerObjectInfo& out)
{
    CFMutableDictionaryRef r = request("imageObjectInfo");
    CFDictionarySetValue(r, "object", CFNumberCreate(object));
    CFDictionaryRef reply;
    const ICAError status = call(r, reply);
    // A successful reply whose "info" does not convert to a record counts as kICDBadMessageErr.
    if (status == kICDNoErr &&
        !icawire::objectInfoFromDictionary(CFDictionaryCast(CFDictionaryGetValue(reply, "info")), out))
        return kICDBadMessageErr;
    return status;
}

ICAError Client::imageObjectInfoAtIndex(uint32_t device, uint32_t index, ScannerObjectInfo& out)
{
    // Same request name as imageObjectInfo, but with device and index instead of an object id.
    CFMutableDictionaryRef r = request("imageObjectInfo", device);
    CFDictionarySetValue(r, "index", CFNumberCreate(index));
    CFDictionaryRef reply;
    const ICAError status = call(r, reply);
    if (status == kICDNoErr &&
        !icawire::objectInfoFromDictionary(CFDictionaryCast(CFDictionaryGetValue(reply, "info")), out))
        return kICDBadMessageErr;
    return status;
}

ICAError Client::readImageFileData(uint32_t object, uint32_t offset, uint32_t length, void* buffer,
                                   uint32_t* delivered)
{
    if (delivered != nullptr)
        *delivered = 0;
    // Refused before anything is sent; a zero length with a null buffer is allowed.
    if (length > icawire::kMaxFileChunk || (buffer == nullptr && length != 0))
        return kICDParamErr;
    CFMutableDictionaryRef r = request("readImageFileData");
    CFDictionarySetValue(r, "object", CFNumberCreate(object));
    CFDictionarySetValue(r, "offset", CFNumberCreate(offset));
    CFDictionarySetValue(r, "length", CFNumberCreate(length));
    CFDictionaryRef reply;
    size_t got = 0;
    // buffer and length become call's payload buffer and capacity, so the payload is read straight
    // into buffer; a larger payload is discarded and *delivered stays 0.
    const ICAError status = call(r, reply, {}, buffer, length, &got);
    if (delivered != nullptr)
        *delivered = uint32_t(got);
    return status;
}

ICAError Client::readImageFile(uint32_t object, std::vector<uint8_t>& out, uint32_t chunkSize)
{
    out.clear();
    ScannerObjectInfo info{};
    ICAError status = imageObjectInfo(object, info);
    if (status != kICDNoErr)
        return status;
    // Clamped to 1 through kMaxFileChunk, so 0 becomes 1. Example, with a kMaxFileChunk of at
    // least 1 MiB: dataSize 2500000 and the default chunk read 1048576, 1048576, then 402848
    // bytes.
    chunkSize = std::max<uint32_t>(1, std::min(chunkSize, icawire::kMaxFileChunk));
    out.resize(info.dataSize);
    for (uint32_t offset = 0; offset < info.dataSize;) {
        const uint32_t n = std::min(chunkSize, info.dataSize - offset);
        // Each chunk lands in place in out; after a failure out keeps its full size, with the
        // unread rest zero from the resize.
        status = readImageFileData(object, offset, n, out.data() + offset);
        if (status != kICDNoErr)
            return status;
        offset += n;
    }
    return kICDNoErr;
}

ICAError Client::quit()
{
    CFDictionaryRef reply;
    return call(request("quit"), reply);
}

ICAError Client::quitWhenIdle()
{
    CFMutableDictionaryRef r = request("quit");
    // With "whenIdle" the host stays while another client is connected and answers
    // kICDDeviceBusyErr.
    CFDictionarySetValue(r, "whenIdle", CFBooleanCreate(true));
    CFDictionaryRef reply;
    return call(r, reply);
}

ICAError Client::waitForNotification(std::chrono::milliseconds timeout)
{
    CFDictionaryRef reply;
    // A negative timeout waits without limit; notifications go to handler_.
    const ICAError status = readOne(int(timeout.count()), reply, handler_, nullptr, 0, nullptr);
    if (status != kICDNoErr)
        return status;
    // A reply that arrives outside any call is consumed and dropped, and is reported the same way
    // as a timeout.
    return reply ? kICDNoClientErr : kICDNoErr;  // a stray reply is not a notification
}

}  // namespace ica
