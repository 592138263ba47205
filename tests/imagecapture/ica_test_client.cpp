// The client side of the host tests: a separate process that drives the
// fake module through the client library (or through raw bytes) and reports
// what it saw, one line each: "FAIL ..." for a wrong answer, "band N" as
// each band arrives, "done" at the end. Exit status 0 when nothing failed.
//
//   ica_test_client SCENARIO SOCKET
#include "ICAClient.h"
#include "fake_scan.h"
#include "ica_wire.h"
#include "listed_device.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int gFailures = 0;

#define CHECK(cond)                                                          \
    do {                                                                     \
        if (!(cond)) {                                                       \
            std::printf("FAIL line %d: %s\n", __LINE__, #cond);             \
            std::fflush(stdout);                                             \
            ++gFailures;                                                     \
        }                                                                    \
    } while (0)

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::unique_ptr<ica::Client> connectTo(const char* socket)
{
    ICAError status = 0;
    std::string why;
    auto c = ica::Client::connect(socket, &status, &why);
    if (!c)
        say("FAIL connect: " + why);
    return c;
}

std::string typeOf(const ica::Notification& n)
{
    std::string t = n.type;
    const std::string prefix = "ICANotificationType";
    if (t.rfind(prefix, 0) == 0)
        t = t.substr(prefix.size());
    if (!n.subtype.empty())
        t += "/" + n.subtype.substr(std::string("ICANotificationSubType").size());
    return t;
}

// Checks a band notification against the page the fake module scans.
void checkBand(const ica::Notification& n, uint32_t expectBand)
{
    CHECK(n.wantsReply);
    CHECK(n.number(kICANotificationImageStartRowKey) == expectBand * fakescan::kRowsPerBand);
    CHECK(n.number(kICANotificationImageNumberOfRowsKey) == fakescan::kRowsPerBand);
    CHECK(n.number(kICANotificationImageWidthKey) == fakescan::kWidth);
    CHECK(n.number(kICANotificationImageHeightKey).value_or(0) >= (expectBand + 1) * fakescan::kRowsPerBand);
    CHECK(n.number(kICANotificationImageBytesPerRowKey) == fakescan::kBytesPerRow);
    CHECK(n.number(kICANotificationImageBitsPerPixelKey) == 24u);
    CHECK(n.number(kICANotificationImagePixelDataTypeKey) == 2u);
    CHECK(n.dataKey == CFStringGetString(kICANotificationImageDataKey));
    CHECK(n.dataSize == fakescan::kBandBytes);
    bool same = n.data != nullptr && n.dataSize == fakescan::kBandBytes;
    for (size_t i = 0; same && i < n.dataSize; ++i)
        same = n.data[i] == fakescan::bandByte(expectBand, i);
    CHECK(same);
    // The dictionary's data entry is the same bytes.
    const CFDataRef entry = CFDataCast(CFDictionaryGetValue(n.dictionary, kICANotificationImageDataKey));
    CHECK(entry && CFDataGetBytePtr(entry) == n.data && size_t(CFDataGetLength(entry)) == n.dataSize);
}

uint32_t onlyDevice(ica::Client& c)
{
    std::vector<ica::DeviceInfo> devices;
    CHECK(c.listDevices(devices) == kICDNoErr);
    CHECK(devices.size() == 1);
    return devices.empty() ? 0 : devices[0].objectID;
}

// A scan whose handler answers band k with replies[k] (0 past the end) and
// may act on a band first; returns the notification types in order.
std::vector<std::string> scan(ica::Client& c, uint32_t device, const std::vector<int32_t>& replies,
                              ICAError expectStatus, const std::function<void(uint32_t band)>& onBand = {})
{
    std::vector<std::string> seen;
    uint32_t band = 0;
    const ICAError status = c.startScan(device, [&](const ica::Notification& n) -> int32_t {
        seen.push_back(typeOf(n));
        if (!n.isType(kICANotificationTypeScanProgressStatus))
            return 0;
        checkBand(n, band);
        say("band " + std::to_string(band));
        if (onBand)
            onBand(band);
        const int32_t reply = band < replies.size() ? replies[band] : 0;
        ++band;
        return reply;
    });
    CHECK(status == expectStatus);
    return seen;
}

const std::vector<std::string> kFullScan = {
    "DeviceStatusInfo/WarmUpStarted", "DeviceStatusInfo/WarmUpDone",
    "ScanProgressStatus",             "ScanProgressStatus",
    "ScanProgressStatus",             "ScanProgressStatus",
    "ScannerPageDone",                "ObjectAdded",
    "ScannerScanDone",
};

// Every entry, in the order a scanning program uses them.
void walk(const char* socket)
{
    auto c = connectTo(socket);
    if (!c)
        return;
    std::vector<ica::DeviceInfo> devices;
    CHECK(c->listDevices(devices) == kICDNoErr);
    CHECK(devices.size() == 1);
    if (devices.size() != 1)
        return;
    const ica::DeviceInfo& d = devices[0];
    CHECK(d.objectID == 1);
    CHECK(d.locationID == fakescan::kLocation);
    CHECK(d.name == fakescan::kDeviceName);
    CHECK(!d.held && !d.heldByMe);
    CHECK(CFStringEqualsText(CFDictionaryGetValue(d.properties, kICAUserAssignedDeviceNameKey),
                             fakescan::kDeviceName));
    const uint32_t id = d.objectID;

    // Nothing reaches the module before the client holds the device.
    CHECK(c->openSession(id) == kICDNotHolderErr);
    CHECK(c->openDevice(99) == kICDNoSuchObjectErr);
    CHECK(c->openDevice(id) == kICDNoErr);
    CHECK(c->openDevice(id) == kICDNoErr);  // holding it already
    CHECK(c->listDevices(devices) == kICDNoErr && devices.size() == 1 && devices[0].held && devices[0].heldByMe);

    CFDictionaryRef properties;
    CHECK(c->deviceProperties(id, properties) == kICDNoErr);
    CHECK(CFNumberGetUInt32(CFDictionaryGetValue(properties, "supportsICARawFileFormat")) == 0u);

    CHECK(c->openSession(id) == kICDNoErr);
    CHECK(c->openSession(id) == kICDSessionStateErr);

    CFDictionaryRef parameters;
    CHECK(c->getParameters(id, parameters) == kICDNoErr);
    const CFDictionaryRef unit = CFDictionaryCast(CFDictionaryGetValue(parameters, "device"));
    CHECK(CFNumberGetUInt32(
              CFDictionaryGetValue(CFDictionaryCast(CFDictionaryGetValue(unit, "ICAP_XRESOLUTION")), "value")) ==
          300u);
    CHECK(c->setParameters(id, nullptr) == kICDNoParametersErr);
    CFMutableDictionaryRef request = CFDictionaryCreateMutable();
    CFMutableDictionaryRef area = CFDictionaryCreateMutable();
    CFDictionarySetValue(area, "width", CFNumberCreate(100));
    CFDictionarySetValue(request, "userScanArea", area);
    CHECK(c->setParameters(id, request) == kICDNoErr);

    // The scan, its notifications in order, and the new image object.
    uint32_t image = 0;
    std::vector<std::string> seen;
    uint32_t band = 0;
    CHECK(c->startScan(id, [&](const ica::Notification& n) -> int32_t {
        seen.push_back(typeOf(n));
        CHECK(n.wantsReply == n.isType(kICANotificationTypeScanProgressStatus));
        if (n.isType(kICANotificationTypeScanProgressStatus))
            checkBand(n, band++);
        else if (n.isType(kICANotificationTypeObjectAdded))
            image = n.object;
        else
            CHECK(n.object == id);
        return 0;
    }) == kICDNoErr);
    CHECK(seen == kFullScan);
    CHECK(image == 2);  // ids count from 1, the device took the first

    ScannerObjectInfo info{};
    CHECK(c->imageObjectInfo(image, info) == kICDNoErr);
    CHECK(info.icaObject == image);
    CHECK(info.icaObjectInfo.objectType == kICAObjectTypeFile);
    CHECK(std::string(info.name) == fakescan::kImageName);
    CHECK(info.dataSize == fakescan::fileContent().size());
    CHECK(info.privateData == nullptr);
    CHECK(c->imageObjectInfoAtIndex(id, 0, info) == kICDNoErr && info.icaObject == image);
    CHECK(c->imageObjectInfoAtIndex(id, 1, info) == kICDIndexOutOfRangeErr);
    CHECK(c->imageObjectInfo(77, info) == kICDNoSuchObjectErr);

    std::vector<uint8_t> file;
    CHECK(c->readImageFile(image, file, 7) == kICDNoErr);
    const std::string content = fakescan::fileContent();
    CHECK(std::string(file.begin(), file.end()) == content);
    // A range that runs past the end: the bytes up to the end, and nothing
    // after them (the module reported ten).
    std::vector<uint8_t> tail(20, 0x55);
    uint32_t delivered = 0;
    CHECK(c->readImageFileData(image, 990, 20, tail.data(), &delivered) == kICDNoErr);
    CHECK(delivered == 10);
    CHECK(std::equal(tail.begin(), tail.begin() + 10, content.begin() + 990,
                     [](uint8_t a, char b) { return a == uint8_t(b); }));
    CHECK(std::all_of(tail.begin() + 10, tail.end(), [](uint8_t b) { return b == 0x55; }));
    // A module that claims bytes it never wrote: zeros, never the host's
    // memory.
    std::fill(tail.begin(), tail.end(), 0x55);
    CHECK(c->readImageFileData(image, 1000, 8, tail.data(), &delivered) == kICDNoErr);
    CHECK(delivered == 8);
    CHECK(std::all_of(tail.begin(), tail.begin() + 8, [](uint8_t b) { return b == 0; }));
    CHECK(c->readImageFileData(image, 0, icawire::kMaxFileChunk + 1, tail.data()) == kICDParamErr);

    // Messages.
    OSType button = 0;
    CHECK(c->lastButtonPressed(id, button) == kICDNoErr);
    CHECK(button == kICAButtonCopy);
    ica::MessageResult result;
    CHECK(c->sendMessage(id, kICDMessageLastButton, nullptr, {}, 3, result) == kICDParamErr);
    CHECK(c->sendMessage(id, ICDFourCharCode("zzzz"), nullptr, {}, 0, result) == kICDParamErr);
    CHECK(result.result == kICDParamErr && result.headerStatus == kICDParamErr && !result.completed);

    CFMutableDictionaryRef areaRequest = CFDictionaryCreateMutable();
    CFDictionarySetValue(areaRequest, "width", CFNumberCreate(10));
    int overlays = 0;
    CHECK(c->requestOverlay(id, areaRequest, result, [&](const ica::Notification& n) -> int32_t {
        ++overlays;
        CHECK(n.isType(kICANotificationTypeScannerOverviewOverlayAvailable));
        CHECK(!n.wantsReply);
        CHECK(n.dataSize == fakescan::kOverlayBytes && n.data != nullptr && n.data[0] == fakescan::overlayByte(0) &&
              n.data[n.dataSize - 1] == fakescan::overlayByte(n.dataSize - 1));
        CHECK(n.number(CFSTR("width")) == 10u);
        return 0;
    }) == kICDNoErr);
    CHECK(overlays == 1);
    CHECK(result.completed);
    // 'area' whose data is not a dictionary.
    CHECK(c->requestOverlay(id, CFSTR("not a dictionary"), result) == kICDParamErr);
    CHECK(!result.completed);

    // A button press, announced by the module outside any request.
    OSType pressed = 0;
    c->setNotificationHandler([&](const ica::Notification& n) -> int32_t {
        if (n.isType(kICANotificationTypeScannerButtonPressed) && n.object == id)
            pressed = n.number(kICANotificationScannerButtonTypeKey).value_or(0);
        return 0;
    });
    CHECK(c->acquireButtonPress(id) == kICDNoErr);
    for (int i = 0; i < 50 && pressed == 0; ++i)
        c->waitForNotification(std::chrono::milliseconds(100));
    CHECK(pressed == kICAButtonMail);
    c->setNotificationHandler({});

    CHECK(c->closeSession(id) == kICDNoErr);
    CHECK(c->closeSession(id) == kICDSessionStateErr);
    CHECK(c->closeDevice(id) == kICDNoErr);
    CHECK(c->closeDevice(id) == kICDNotHolderErr);
    CHECK(c->quit() == kICDNoErr);
}

// A band answered -128 ends the scan: page done, scan done, cancelled.
void cancel(const char* socket)
{
    auto c = connectTo(socket);
    if (!c)
        return;
    const uint32_t id = onlyDevice(*c);
    CHECK(c->openDevice(id) == kICDNoErr);
    const auto seen = scan(*c, id, {0, kICDUserCanceledReply}, kICDNoErr);
    const std::vector<std::string> expect = {
        "DeviceStatusInfo/WarmUpStarted", "DeviceStatusInfo/WarmUpDone", "ScanProgressStatus",
        "ScanProgressStatus", "ScannerPageDone", "ScannerScanDone", "TransactionCanceled",
    };
    CHECK(seen == expect);
    CHECK(c->quit() == kICDNoErr);
}

// The page's one band is answered after the host's reply limit: it counts
// as a cancel, and the late answer changes nothing.
void late(const char* socket)
{
    auto c = connectTo(socket);
    if (!c)
        return;
    const uint32_t id = onlyDevice(*c);
    CHECK(c->openDevice(id) == kICDNoErr);
    const auto seen = scan(*c, id, {0}, kICDNoErr, [](uint32_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the limit is 100 ms
    });
    const std::vector<std::string> expect = {
        "DeviceStatusInfo/WarmUpStarted", "DeviceStatusInfo/WarmUpDone", "ScanProgressStatus",
        "ScannerPageDone", "ScannerScanDone", "TransactionCanceled",
    };
    CHECK(seen == expect);
    CHECK(c->quit() == kICDNoErr);
}

// The client vanishes on the second band.
void vanish(const char* socket)
{
    auto c = connectTo(socket);
    if (!c)
        return;
    const uint32_t id = onlyDevice(*c);
    CHECK(c->openDevice(id) == kICDNoErr);
    scan(*c, id, {}, kICDNoErr, [](uint32_t band) {
        if (band == 1) {
            say("done");
            std::fflush(stdout);
            _exit(gFailures == 0 ? 0 : 1);
        }
    });
}

// A second client asks for the device while the first one scans.
void busy(const char* socket)
{
    auto first = connectTo(socket);
    auto second = connectTo(socket);
    if (!first || !second)
        return;
    const uint32_t id = onlyDevice(*first);
    CHECK(first->openDevice(id) == kICDNoErr);
    CHECK(second->openDevice(id) == kICDDeviceBusyErr);
    scan(*first, id, {}, kICDNoErr, [&](uint32_t band) {
        if (band != 1)
            return;
        // Answered at once, while the framework thread runs the scan.
        CHECK(second->openDevice(id) == kICDDeviceBusyErr);
        std::vector<ica::DeviceInfo> devices;
        CHECK(second->listDevices(devices) == kICDNoErr && devices.size() == 1 && devices[0].held &&
              !devices[0].heldByMe);
    });
    // After the first lets go, the second may take it.
    CHECK(first->closeDevice(id) == kICDNoErr);
    CHECK(second->openDevice(id) == kICDNoErr);
    CHECK(first->openDevice(id) == kICDDeviceBusyErr);
    CHECK(second->quit() == kICDNoErr);
}

// Sends one frame of raw bytes and expects an error reply (the connection
// stays) or, with closes, the host to close the connection.
void expectRefused(const char* socket, const std::vector<uint8_t>& bytes, bool closes, const char* what)
{
    auto c = connectTo(socket);
    if (!c)
        return;
    CHECK(c->sendBytes(bytes.data(), bytes.size()));
    if (closes) {
        std::vector<ica::DeviceInfo> devices;
        const ICAError status = c->listDevices(devices);
        if (status != kICDConnectionErr)
            say(std::string("FAIL not closed: ") + what);
        return;
    }
    // The error reply comes first; the connection still serves.
    CFDictionaryRef reply;
    CFMutableDictionaryRef list = CFDictionaryCreateMutable();
    CFDictionarySetValue(list, "request", CFSTR("listDevices"));
    const ICAError status = c->call(list, reply);
    if (status != kICDNoErr)
        say(std::string("FAIL no service after: ") + what + " (" + std::to_string(status) + ")");
}

std::vector<uint8_t> frameOf(const std::vector<uint8_t>& plist, uint32_t payload = 0)
{
    const auto h = icawire::encodeFrameHeader(uint32_t(plist.size()), payload);
    std::vector<uint8_t> out(h.begin(), h.end());
    out.insert(out.end(), plist.begin(), plist.end());
    return out;
}

std::vector<uint8_t> plistOf(const CFTypeRef& value, CFPropertyListFormat format = kCFPropertyListBinaryFormat_v1_0)
{
    const CFDataRef d = CFPropertyListCreateData(value, format);
    return std::vector<uint8_t>(CFDataGetBytePtr(d), CFDataGetBytePtr(d) + CFDataGetLength(d));
}

CFMutableDictionaryRef requestNamed(const char* name)
{
    CFMutableDictionaryRef r = CFDictionaryCreateMutable();
    CFDictionarySetValue(r, "request", CFStringCreate(name));
    CFDictionarySetValue(r, "id", CFNumberCreate(900));  // never one of the library's own ids here
    return r;
}

void malformed(const char* socket)
{
    // Each must leave the host serving; the first kind gets an error reply.
    CFMutableDictionaryRef wrongDevice = requestNamed("openSession");
    CFDictionarySetValue(wrongDevice, "device", CFSTR("one"));
    CFMutableDictionaryRef negativeDevice = requestNamed("openSession");
    CFDictionarySetValue(negativeDevice, "device", CFNumberCreate(-1));
    CFMutableDictionaryRef hugeRead = requestNamed("readImageFileData");
    CFDictionarySetValue(hugeRead, "object", CFNumberCreate(2));
    CFDictionarySetValue(hugeRead, "offset", CFNumberCreate(0));
    CFDictionarySetValue(hugeRead, "length", CFNumberCreate(uint64_t(1) << 40));
    CFMutableDictionaryRef noName = CFDictionaryCreateMutable();
    CFDictionarySetValue(noName, "id", CFNumberCreate(901));
    std::vector<uint8_t> truncatedPlist = plistOf(requestNamed("listDevices"));
    truncatedPlist.resize(truncatedPlist.size() / 2);
    std::vector<uint8_t> garbage(40, 0xA5);
    std::memcpy(garbage.data(), "bplist00", 8);

    const auto header = icawire::encodeFrameHeader(icawire::kHostReceiveLimits.maxPlist + 1, 0);
    std::vector<uint8_t> oversized(header.begin(), header.end());
    oversized.resize(oversized.size() + 64, 0);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool closes;
    };
    const std::vector<Case> cases = {
        {"garbage", frameOf(garbage), false},
        {"truncated plist", frameOf(truncatedPlist), false},
        {"XML plist", frameOf(plistOf(requestNamed("listDevices"), kCFPropertyListXMLFormat_v1_0)), false},
        {"array root", frameOf(plistOf(CFArrayCreate({CFSTR("listDevices")}))), false},
        {"no request name", frameOf(plistOf(noName)), false},
        {"unknown request", frameOf(plistOf(requestNamed("formatDisk"))), false},
        {"device as text", frameOf(plistOf(wrongDevice)), false},
        {"negative device", frameOf(plistOf(negativeDevice)), false},
        {"huge read", frameOf(plistOf(hugeRead)), false},
        {"empty frame", frameOf({}), true},
        {"oversized frame", oversized, true},
        {"payload from a client", frameOf(plistOf(requestNamed("listDevices")), 4), true},
    };
    for (const auto& k : cases)
        expectRefused(socket, k.bytes, k.closes, k.what);
    // A frame cut short by the client going away.
    {
        auto c = connectTo(socket);
        std::vector<uint8_t> bytes = frameOf(plistOf(requestNamed("listDevices")));
        bytes.resize(bytes.size() - 3);
        CHECK(c && c->sendBytes(bytes.data(), bytes.size()));
    }
    // The error reply names the request and says why.
    {
        auto c = connectTo(socket);
        CFDictionaryRef reply;
        CFMutableDictionaryRef r = CFDictionaryCreateMutable();
        CFDictionarySetValue(r, "request", CFSTR("openSession"));
        CFDictionarySetValue(r, "device", CFSTR("x"));
        CHECK(c && c->call(r, reply) == kICDBadMessageErr);
        CHECK(c && !c->lastError().empty());
        CHECK(icawire::getString(reply, "reply") == std::string("openSession"));
    }
    auto c = connectTo(socket);
    if (c) {
        CHECK(onlyDevice(*c) == 1);
        CHECK(c->quit() == kICDNoErr);
    }
}

// The host refuses this client's user.
void refused(const char* socket)
{
    auto c = connectTo(socket);
    if (!c)
        return;
    std::vector<ica::DeviceInfo> devices;
    CHECK(c->listDevices(devices) == kICDConnectionErr);
}

// The client asks for a scan and does not read for longer than the reply
// limit, so the first band (larger than a socket's buffer) is only partly
// written when its wait ends. Read later, it must still be the band the
// module sent, although the module has reused its buffer by then.
void stall(const char* socket)
{
    auto c = connectTo(socket);
    if (!c)
        return;
    const uint32_t id = onlyDevice(*c);
    CHECK(c->openDevice(id) == kICDNoErr);
    CFMutableDictionaryRef start = CFDictionaryCreateMutable();
    CFDictionarySetValue(start, "request", CFSTR("startScan"));
    CFDictionarySetValue(start, "id", CFNumberCreate(500));
    CFDictionarySetValue(start, "device", CFNumberCreate(id));
    std::vector<uint8_t> frame;
    CHECK(icawire::encodeFrame(start, 0, frame));
    CHECK(c->sendBytes(frame.data(), frame.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the limit is 100 ms

    std::vector<std::string> seen;
    c->setNotificationHandler([&](const ica::Notification& n) -> int32_t {
        seen.push_back(typeOf(n));
        if (n.isType(kICANotificationTypeScanProgressStatus)) {
            const uint32_t rows = n.number(kICANotificationImageNumberOfRowsKey).value_or(0);
            CHECK(rows > 1000);
            CHECK(n.dataSize == size_t(rows) * fakescan::kBytesPerRow);
            bool same = n.data != nullptr;
            for (size_t i = 0; same && i < n.dataSize; ++i)
                same = n.data[i] == fakescan::bandByte(0, i);
            CHECK(same);
        }
        return 0;
    });
    while (seen.empty() || seen.back() != "TransactionCanceled")
        if (c->waitForNotification(std::chrono::milliseconds(5000)) == kICDConnectionErr)
            break;
    const std::vector<std::string> expect = {
        "DeviceStatusInfo/WarmUpStarted", "DeviceStatusInfo/WarmUpDone", "ScanProgressStatus",
        "ScannerPageDone", "ScannerScanDone", "TransactionCanceled",
    };
    CHECK(seen == expect);
    CHECK(c->quit() == kICDNoErr);
}

// The host quits on SIGTERM during the scan; the helper stays in its
// handler until it is killed.
// A whole session while the host is signalled to quit at some moment: the
// answers depend on that moment, so none is checked here. With stallBand,
// that band is answered ("band N waits") only once the host has begun to
// quit (its socket is gone) with lateReply, else never. Then waits for the
// host to close the connection.
void signalled(const char* socket, int stallBand, bool lateReply)
{
    auto c = connectTo(socket);
    if (!c)
        return;
    const uint32_t id = onlyDevice(*c);
    CHECK(c->openDevice(id) == kICDNoErr);
    c->openSession(id);
    CFMutableDictionaryRef parameters = CFDictionaryCreateMutable();
    CFDictionarySetValue(parameters, "userScanArea", CFDictionaryCreateMutable());
    c->setParameters(id, parameters);
    int band = 0;
    c->startScan(id, [&](const ica::Notification& n) -> int32_t {
        if (!n.isType(kICANotificationTypeScanProgressStatus))
            return 0;
        if (band++ == stallBand) {
            say("band " + std::to_string(stallBand) + " waits");
            for (int i = 0; lateReply && i < 60000; ++i) {
                if (access(socket, F_OK) != 0)
                    return 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            for (;;)
                pause();
        }
        return 0;
    });
    c->closeSession(id);
    while (c->waitForNotification(std::chrono::hours(1)) != kICDConnectionErr) {
    }
}

// A client is killed while its scan waits for the reply to band 0; then
// another client takes the device, which it gets once that scan has ended
// (with tooLong: after the framework's limit, busy, then once it has ended),
// and scans. A third client is refused while the second holds the device.
void killed(const char* socket, bool tooLong)
{
    int ready[2];
    CHECK(pipe(ready) == 0);
    const pid_t victim = fork();
    if (victim == 0) {
        close(ready[0]);
        auto c = connectTo(socket);
        if (!c)
            _exit(1);
        const uint32_t id = onlyDevice(*c);
        CHECK(c->openDevice(id) == kICDNoErr);
        CHECK(c->openSession(id) == kICDNoErr);
        c->startScan(id, [&](const ica::Notification& n) -> int32_t {
            if (n.isType(kICANotificationTypeScanProgressStatus)) {
                const char byte = 'b';
                CHECK(write(ready[1], &byte, 1) == 1);
                for (;;)
                    pause();
            }
            return 0;
        });
        _exit(1);
    }
    close(ready[1]);
    char byte = 0;
    CHECK(read(ready[0], &byte, 1) == 1);
    close(ready[0]);
    kill(victim, SIGKILL);
    int status = 0;
    waitpid(victim, &status, 0);
    say("killed the first client");

    auto next = connectTo(socket);
    if (!next)
        return;
    const uint32_t id = onlyDevice(*next);
    if (tooLong) {
        CHECK(next->openDevice(id) == kICDDeviceBusyErr);
        say("busy while the scan unwinds");
        ICAError open = kICDDeviceBusyErr;
        for (int i = 0; i < 1000 && open == kICDDeviceBusyErr; ++i)
            open = next->openDevice(id);
        CHECK(open == kICDNoErr);
    } else {
        CHECK(next->openDevice(id) == kICDNoErr);
    }
    say("opened the device");
    // The first client's session was closed for it.
    CHECK(next->openSession(id) == kICDNoErr);
    auto third = connectTo(socket);
    if (third)
        CHECK(third->openDevice(id) == kICDDeviceBusyErr);
    CHECK(scan(*next, id, {}, kICDNoErr) == kFullScan);
    CHECK(next->closeSession(id) == kICDNoErr);
    CHECK(next->closeDevice(id) == kICDNoErr);
}

// Emptied slots answer "not supported".
void unsupported(const char* socket)
{
    auto c = connectTo(socket);
    if (!c)
        return;
    const uint32_t id = onlyDevice(*c);
    CHECK(c->openDevice(id) == kICDNoErr);
    CHECK(c->acquireButtonPress(id) == kICDNotSupportedErr);
    CFDictionaryRef parameters;
    CHECK(c->getParameters(id, parameters) == kICDNotSupportedErr);
    CHECK(c->openSession(id) == kICDNoErr);  // still written
    CHECK(c->quit() == kICDNoErr);
}

// False when the host at socket never lists its device.
bool deviceListed(const char* socket)
{
    auto c = connectTo(socket);
    return c && listedDevice(*c) != 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: ica_test_client SCENARIO SOCKET\n");
        return 2;
    }
    const std::string scenario = argv[1];
    const char* socket = argv[2];
    // The host refuses this client's user in "refused": nothing is listed.
    if (scenario != "refused" && !deviceListed(socket)) {
        say("FAIL the host never listed its device");
        return 1;
    }
    if (scenario == "walk")
        walk(socket);
    else if (scenario == "cancel")
        cancel(socket);
    else if (scenario == "late")
        late(socket);
    else if (scenario == "vanish")
        vanish(socket);
    else if (scenario == "busy")
        busy(socket);
    else if (scenario == "malformed")
        malformed(socket);
    else if (scenario == "refused")
        refused(socket);
    else if (scenario == "stall")
        stall(socket);
    else if (scenario.rfind("signalled:", 0) == 0)
        signalled(socket, std::atoi(scenario.c_str() + 10), false);
    else if (scenario.rfind("late-reply:", 0) == 0)
        signalled(socket, std::atoi(scenario.c_str() + 11), true);
    else if (scenario == "killed")
        killed(socket, false);
    else if (scenario == "killed-too-long")
        killed(socket, true);
    else if (scenario == "unsupported")
        unsupported(socket);
    else {
        say("FAIL unknown scenario " + scenario);
        return 2;
    }
    say("done");
    return gFailures == 0 ? 0 : 1;
}
