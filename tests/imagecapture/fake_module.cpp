/*
 * A fake scanner module for the host tests: install() resets the shared State and fills
 * gICDScannerCallbackFunctions with the callbacks here, which the host then calls. Each callback
 * records its name and thread, checks the device record and parameter block it is handed, and logs
 * any mismatch as a fault rather than failing outright. At named points it also calls the test's
 * `at` hook. openDevice with location 0 connects both location 0 and fakescan::kLocation; the
 * nonzero open fills the device record that later callbacks insist on. startScan sends the page's
 * notifications and publishes an image object, which getObjectInfo and readFileData then serve.
 * All State access holds state().mutex, except the hook, which runs outside it.
 */
#include "fake_module.h"

#include "fake_scan.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace fake {

namespace {

// Only its address matters: openDevice stores it in privateData, and the checks compare against it
// to tell the fake's own records from any other.
int gScanner;  // what the device record's privateData points at

// Heap-allocated and never deleted, so static destruction at exit never destroys the mutex or
// vectors that a late callback still uses.
State* gState = new State;  // outlives every thread of the host

// Appends the name and the calling thread under one lock, so calls[i] and threads[i] always
// describe the same callback.
void note(const std::string& call)
{
    std::lock_guard lock(state().mutex);
    state().calls.push_back(call);
    state().threads.push_back(std::this_thread::get_id());
}

void reach(const std::string& point)
{
    std::function<void(const std::string&)> at;
    {
        std::lock_guard lock(state().mutex);
        at = state().at;
    }
    if (at)
        at(point);
}

void fault(const std::string& what)
{
    std::lock_guard lock(state().mutex);
    state().faults.push_back(what);
}

// A device record must be the one the open filled, with the scanner in it.
bool checkRecord(const char* callback, const ScannerObjectInfo* record)
{
    std::lock_guard lock(state().mutex);
    // All four must hold: non-null, the very pointer openDevice published, privateData still at
    // gScanner (false after closeDevice), and device type; most callers then return kICDParamErr,
    // but cleanup ignores the result.
    if (record == nullptr || record != state().deviceRecord || record->privateData != &gScanner ||
        record->icaObjectInfo.objectType != kICAObjectTypeDevice) {
        state().faults.push_back(std::string(callback) + ": not the device record");
        return false;
    }
    return true;
}

template <class PB>
void checkBlock(const char* callback, const ScannerObjectInfo* record, const PB* pb)
{
    // Logs only; the call goes on. The block must name the record's object, carry device type and
    // a nonzero connection, and arrive with status 0; a null block counts as not filled.
    if (pb == nullptr || pb->object != record->icaObject || pb->objectInfo.objectType != kICAObjectTypeDevice ||
        pb->connectionID == 0 || pb->header.status != 0)
        fault(std::string(callback) + ": block not filled");
}

CFMutableDictionaryRef notification(const CFStringRef& type, uint32_t object)
{
    // Every notification here starts with the object it concerns and its type; callers add subtype
    // or data keys before sending.
    CFMutableDictionaryRef d = CFDictionaryCreateMutable();
    CFDictionarySetValue(d, kICANotificationICAObjectKey, CFNumberCreate(object));
    CFDictionarySetValue(d, kICANotificationTypeKey, type);
    return d;
}

ICAError sendPlain(const CFMutableDictionaryRef& d)
{
    // Uses ICDSendNotification, not the AndWaitForReply form used for bands, and no reply code is
    // read.
    ICDNotificationRequest request{};
    request.notificationDictionary = d;
    return ICDSendNotification(&request);
}

ICAError openDevice(uint32_t location, ScannerObjectInfo* record)
{
    // The framework's first open: it connects location 0, then kLocation, stores both results and
    // returns the second. inOpen brackets both connects so that a nonzero open arriving during
    // them sets reentered.
    if (location == 0) {
        note("open 0 begin");
        {
            std::lock_guard lock(state().mutex);
            state().inOpen = true;
        }
        const ICAError zero = ICDConnectUSBDevice(0);
        const ICAError real = ICDConnectUSBDevice(fakescan::kLocation);
        {
            std::lock_guard lock(state().mutex);
            state().connectZero = zero;
            state().connectLocation = real;
            state().inOpen = false;
        }
        note("open 0 end");
        return real;
    }
    // The location is logged in lowercase hex, so kLocation appears as "open deadbeef", as in
    // State::calls.
    note("open " + [&] {
        char text[16];
        std::snprintf(text, sizeof(text), "%x", location);
        return std::string(text);
    }());
    // A fresh record has an object id and no privateData; anything else is logged, but the open
    // still proceeds.
    if (record == nullptr || record->icaObject == 0 || record->privateData != nullptr)
        fault("open: record not fresh");
    {
        std::lock_guard lock(state().mutex);
        if (state().inOpen)
            state().reentered = true;
    }
    // From here on this record is the only one checkRecord accepts.
    record->privateData = &gScanner;
    record->flags = 0;
    record->thumbnailSize = 1;
    record->icaObjectInfo = {kICAObjectTypeDevice, kICAObjectSubtypeScanner};
    ICDSetObjectName(*record, fakescan::kDeviceName);
    ICDSetCreationDate(*record, std::time(nullptr));
    {
        std::lock_guard lock(state().mutex);
        state().deviceRecord = record;
    }
    // Runs after deviceRecord is published, so the hook can already inspect it.
    reach("device open");
    return kICDNoErr;
}

ICAError closeDevice(ScannerObjectInfo* record)
{
    note("close");
    if (!checkRecord("close", record))
        return kICDParamErr;
    // Cleared so that any callback given this record after close is logged as a fault.
    record->privateData = nullptr;
    return kICDNoErr;
}

ICAError cleanup(ScannerObjectInfo* record)
{
    note("cleanup");
    // Checked for the fault log only; cleanup reports success either way.
    checkRecord("cleanup", record);
    return kICDNoErr;
}

// Stands for a button pressed on the device: announced from the main
// thread, as button presses are, while the framework thread goes on.
ICAError acquireButtonPress(ScannerObjectInfo* record)
{
    note("acquire");
    if (!checkRecord("acquire", record))
        return kICDParamErr;
    // The id is captured by value, not the record pointer, because the lambda runs later on
    // another thread.
    const uint32_t device = record->icaObject;
    auto press = [device] {
        {
            std::lock_guard lock(state().mutex);
            // Lets a test compare the announcing thread with the callback threads in
            // State::threads.
            state().buttonThread = std::this_thread::get_id();
        }
        auto d = notification(kICANotificationTypeScannerButtonPressed, device);
        CFDictionarySetValue(d, kICANotificationScannerButtonTypeKey, CFNumberCreate(kICAButtonMail));
        sendPlain(d);
    };
    CFPerformOnMainThread(press, false);
    return kICDNoErr;
}

void fillImageRecord(ScannerObjectInfo& info)
{
    // Reset first so nothing from a previous use survives. The record describes the 1000-byte
    // fileContent as a 16 by 12 image (kRowsPerBand 3 times kBands 4).
    info = ScannerObjectInfo{};
    std::lock_guard lock(state().mutex);
    info.icaObject = state().imageObject;
    info.icaObjectInfo = {kICAObjectTypeFile, kICAObjectSubtypeImage};
    info.dataSize = uint32_t(fakescan::fileContent().size());
    info.dataWidth = fakescan::kWidth;
    info.dataHeight = fakescan::kHeight;
    info.privateData = &gScanner;
    ICDSetObjectName(info, fakescan::kImageName);
    ICDSetCreationDate(info, std::time(nullptr));
}

ICAError getObjectInfo(ScannerObjectInfo* record, uint32_t index, ScannerObjectInfo* out)
{
    note("object info " + std::to_string(index));
    if (!checkRecord("object info", record) || out == nullptr)
        return kICDParamErr;
    {
        std::lock_guard lock(state().mutex);
        // There is a single image at index 0, and only after a scan created it; before that every
        // index is out of range.
        if (state().imageObject == 0 || index != 0)
            return kICDIndexOutOfRangeErr;
    }
    fillImageRecord(*out);
    return kICDNoErr;
}

ICAError readFileData(ScannerObjectInfo* image, uint32_t, void* buffer, uint32_t offset, uint32_t* length)
{
    // Logged before any check, so a null length shows as 0.
    note("read " + std::to_string(offset) + " " + std::to_string(length ? *length : 0));
    if (image == nullptr || image->privateData != &gScanner || length == nullptr || buffer == nullptr)
        return kICDParamErr;
    {
        std::lock_guard lock(state().mutex);
        if (image->icaObject != state().imageObject || state().imageObject == 0)
            return kICDParamErr;
    }
    // As a module reports a read: the bytes delivered, fewer at the end of
    // the file. A read that starts past the end leaves *length as asked (a
    // module that claims bytes it never wrote).
    const std::string content = fakescan::fileContent();
    // Example: offset 990 asking 64 delivers min(64, 1000 - 990) = 10 and sets *length to 10;
    // offset 1000 copies nothing and leaves *length at 64.
    if (offset < content.size()) {
        const size_t delivered = std::min<size_t>(*length, content.size() - offset);
        std::memcpy(buffer, content.data() + offset, delivered);
        *length = uint32_t(delivered);
    }
    return kICDNoErr;
}

ICAError sendMessage(ScannerObjectInfo* record, ICD_ScannerSendMessagePB* pb, ICDCompletion completion)
{
    note("message");
    if (!checkRecord("message", record) || pb == nullptr)
        return kICDParamErr;
    checkBlock("message", record, pb);
    ICAError answer = kICDNoErr;
    if (pb->message.messageType == kICDMessageLastButton) {
        // Last-button answers kICAButtonCopy, both in the 4-byte buffer and in dataType; a missing
        // buffer or any other size is refused with status set.
        if (pb->message.dataPtr == nullptr || pb->message.dataSize != 4) {
            pb->header.status = kICDParamErr;
            return kICDParamErr;
        }
        const uint32_t code = kICAButtonCopy;
        std::memcpy(pb->message.dataPtr, &code, 4);
        pb->message.dataType = code;
    } else if (pb->message.messageType == kICDMessageArea) {
        // The area buffer must be exactly one CFTypeRef in size, holding a dictionary; otherwise
        // the message is refused.
        const CFDictionaryRef area =
            pb->message.dataPtr != nullptr && pb->message.dataSize == kICDMessageValueDataSize
                ? CFDictionaryCast(*static_cast<CFTypeRef*>(pb->message.dataPtr))
                : nullptr;
        if (!area) {
            pb->header.status = kICDParamErr;
            return kICDParamErr;
        }
        // Answers with an overlay notification: a copy of the requested area plus 30 data bytes,
        // 255 down to 226, from overlayByte.
        CFMutableDictionaryRef d = CFDictionaryCreateMutableCopy(area);
        CFDictionarySetValue(d, kICANotificationICAObjectKey, CFNumberCreate(record->icaObject));
        CFDictionarySetValue(d, kICANotificationTypeKey, kICANotificationTypeScannerOverviewOverlayAvailable);
        std::vector<uint8_t> bytes(fakescan::kOverlayBytes);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = fakescan::overlayByte(i);
        CFDictionarySetValue(d, kICANotificationDataKey, CFDataCreateWithVector(std::move(bytes)));
        answer = sendPlain(d);
    } else {
        // Any other message type is refused; only this branch sets pb->result as well.
        pb->result = kICDParamErr;
        pb->header.status = kICDParamErr;
        return kICDParamErr;
    }
    pb->header.status = answer;
    // The completion runs only on success, after status already holds the answer.
    if (completion != nullptr && answer == kICDNoErr)
        completion(pb);
    return answer;
}

ICAError addProperties(ScannerObjectInfo* record, CFMutableDictionaryRef dict)
{
    note("properties");
    if (!checkRecord("properties", record) || !dict)
        return kICDParamErr;
    CFDictionarySetValue(dict, kICAUserAssignedDeviceNameKey, CFStringCreate(fakescan::kDeviceName));
    CFDictionarySetValue(dict, "supportsICARawFileFormat", CFNumberCreate(0));
    return kICDNoErr;
}

ICAError openSession(ScannerObjectInfo* record, ICD_ScannerOpenSessionPB* pb)
{
    note("open session");
    reach("open session");
    if (!checkRecord("open session", record))
        return kICDParamErr;
    checkBlock("open session", record, pb);
    std::lock_guard lock(state().mutex);
    // Sessions do not nest: a second open without a close fails with kICDSessionStateErr, and so
    // does a close without an open.
    if (state().sessionOpen)
        return kICDSessionStateErr;
    state().sessionOpen = true;
    return kICDNoErr;
}

ICAError closeSession(ScannerObjectInfo* record, ICD_ScannerCloseSessionPB* pb)
{
    note("close session");
    reach("close session");
    if (!checkRecord("close session", record))
        return kICDParamErr;
    checkBlock("close session", record, pb);
    std::lock_guard lock(state().mutex);
    if (!state().sessionOpen)
        return kICDSessionStateErr;
    state().sessionOpen = false;
    return kICDNoErr;
}

ICAError getParameters(ScannerObjectInfo* record, ICD_ScannerGetParametersPB* pb)
{
    note("get parameters");
    if (!checkRecord("get parameters", record))
        return kICDParamErr;
    checkBlock("get parameters", record, pb);
    if (!pb->theDict)
        return kICDParamErr;
    // Builds device -> ICAP_XRESOLUTION -> {type TWON_ONEVALUE, value 300} inside the caller's
    // dictionary.
    CFMutableDictionaryRef unit = CFDictionaryCreateMutable();
    CFMutableDictionaryRef resolution = CFDictionaryCreateMutable();
    CFDictionarySetValue(resolution, "type", CFSTR("TWON_ONEVALUE"));
    CFDictionarySetValue(resolution, "value", CFNumberCreate(300));
    CFDictionarySetValue(unit, "ICAP_XRESOLUTION", resolution);
    CFDictionarySetValue(pb->theDict, "device", unit);
    return kICDNoErr;
}

ICAError setParameters(ScannerObjectInfo* record, ICD_ScannerSetParametersPB* pb)
{
    note("set parameters");
    reach("set parameters");
    if (!checkRecord("set parameters", record))
        return kICDParamErr;
    checkBlock("set parameters", record, pb);
    if (!pb->theDict)
        return kICDNoParametersErr;
    std::lock_guard lock(state().mutex);
    // Records only whether the dictionary held userScanArea; a missing dictionary has already
    // failed with kICDNoParametersErr.
    state().setParametersHadDictionary = CFDictionaryContainsKey(pb->theDict, "userScanArea");
    return kICDNoErr;
}

// One page: warm-up, kBands bands that wait for their replies, page done,
// a new image object, scan done, and transaction cancelled after a cancel.
ICAError startScan(ScannerObjectInfo* record, ICD_ScannerStartPB* pb)
{
    note("start scan");
    reach("start scan");
    if (!checkRecord("start scan", record))
        return kICDParamErr;
    checkBlock("start scan", record, pb);
    const uint32_t device = record->icaObject;

    auto warm = notification(kICANotificationTypeDeviceStatusInfo, device);
    CFDictionarySetValue(warm, kICANotificationSubTypeKey, kICANotificationSubTypeWarmUpStarted);
    sendPlain(warm);
    warm = notification(kICANotificationTypeDeviceStatusInfo, device);
    CFDictionarySetValue(warm, kICANotificationSubTypeKey, kICANotificationSubTypeWarmUpDone);
    sendPlain(warm);

    // May be null; the band notifications then go out carrying no band data.
    const ICDAddBandInfoProc addBandInfo = ICDLookUpAddBandInfoFunction();
    uint32_t rows = 0;
    uint32_t bands = 0;
    {
        std::lock_guard lock(state().mutex);
        // Read once under the lock, so a hook that changes rowsPerBand or bands mid-scan affects
        // only the next page.
        rows = state().rowsPerBand;
        bands = state().bands;
    }
    // With the defaults this is 3 rows of 48 bytes = 144 bytes, and byte i of band b is (b*37 +
    // i*7 + 1) mod 256.
    std::vector<uint8_t> band(size_t(rows) * fakescan::kBytesPerRow);
    bool cancelled = false;
    for (uint32_t b = 0; b < bands && !cancelled; ++b) {
        for (size_t i = 0; i < band.size(); ++i)
            band[i] = fakescan::bandByte(b, i);
        auto progress = notification(kICANotificationTypeScanProgressStatus, device);
        if (addBandInfo != nullptr)
            addBandInfo(progress, fakescan::kWidth, rows * bands, 24, 8, 3, 0, 2, fakescan::kBytesPerRow,
                        b * rows, rows, uint32_t(band.size()), band.data());
        ICDNotificationRequest request{};
        request.notificationDictionary = progress;
        reach("band " + std::to_string(b));
        const ICAError status = ICDSendNotificationAndWaitForReply(&request);
        // The buffer is reused at once: a band written late would show it.
        std::fill(band.begin(), band.end(), 0xEE);
        {
            std::lock_guard lock(state().mutex);
            state().bandStatuses.push_back(status);
            state().bandReplies.push_back(request.replyCode);
        }
        // A cancel counts only when the send succeeded and the reply was kICDUserCanceledReply. It
        // ends the loop after this band, skips the image, and adds a transaction-cancelled
        // notification.
        cancelled = status == kICDNoErr && request.replyCode == kICDUserCanceledReply;
        reach("band " + std::to_string(b) + " replied");
    }
    sendPlain(notification(kICANotificationTypeScannerPageDone, device));
    if (!cancelled) {
        uint32_t object = 0;
        const ICAError status = ICDScannerNewObjectInfoCreated(record, 0, &object);
        {
            std::lock_guard lock(state().mutex);
            state().newObjectStatus = status;
            // A failed creation leaves imageObject 0, so getObjectInfo and readFileData refuse
            // every request.
            state().imageObject = status == kICDNoErr ? object : 0;
        }
        if (status == kICDNoErr)
            sendPlain(notification(kICANotificationTypeObjectAdded, object));
    }
    sendPlain(notification(kICANotificationTypeScannerScanDone, device));
    ICAError result = kICDNoErr;
    // On cancel the callback returns that last send's status; otherwise it returns success
    // whatever the earlier sends reported.
    if (cancelled)
        result = sendPlain(notification(kICANotificationTypeTransactionCanceled, device));
    reach("scan ending");
    {
        std::lock_guard lock(state().mutex);
        state().scanEnded = true;
    }
    note("scan ended");
    return result;
}

// Fills the reserved19 slot; it ignores its arguments and always succeeds.
ICAError stub(ScannerObjectInfo*, void*) { return kICDNoErr; }

}  // namespace

State& state() { return *gState; }

void install()
{
    {
        std::lock_guard lock(state().mutex);
        State& s = state();
        s.calls.clear();
        s.faults.clear();
        s.threads.clear();
        s.deviceRecord = nullptr;
        s.inOpen = s.reentered = false;
        // 1 stands until openDevice(0) stores real results, so a test can tell whether the first
        // open ever connected.
        s.connectZero = s.connectLocation = 1;
        s.sessionOpen = false;
        s.setParametersHadDictionary = false;
        s.bandStatuses.clear();
        s.bandReplies.clear();
        s.newObjectStatus = 1;
        s.imageObject = 0;
        s.scanEnded = false;
        // Taken from fakescan, so a test that changed the page size gets the defaults back.
        s.rowsPerBand = fakescan::kRowsPerBand;
        s.bands = fakescan::kBands;
        s.buttonThread = {};
        s.at = nullptr;
    }
    // The table is filled outside the lock; unsupported slots are set to null, and reserved19 gets
    // stub.
    auto& t = gICDScannerCallbackFunctions;
    t.openUSBDevice = openDevice;
    t.closeDevice = closeDevice;
    t.acquireButtonPress = acquireButtonPress;
    t.getObjectInfo = getObjectInfo;
    t.cleanup = cleanup;
    t.reserved6 = t.reserved7 = t.reserved9 = t.reserved13 = t.reserved16 = nullptr;
    t.readFileData = readFileData;
    t.sendMessage = sendMessage;
    t.addPropertiesToDictionary = addProperties;
    t.openSession = openSession;
    t.closeSession = closeSession;
    t.getParameters = getParameters;
    t.setParameters = setParameters;
    t.reserved19 = stub;
    t.startScan = startScan;
    t.reserved22 = t.reserved23 = nullptr;
}

std::vector<std::string> calls()
{
    // Returns a copy made under the lock, so a test can read it while callbacks keep appending.
    std::lock_guard lock(state().mutex);
    return state().calls;
}

}  // namespace fake
