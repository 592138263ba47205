// The device module's process entry and the framework's callbacks.
#include "module_entry.h"

#include <CFBundle.h>
#include <dispatch_queue.h>
#include <usb_host.h>

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

DASessionRef gDASession;

namespace {

// ---- The dictionary of open scanner objects ---------------------------------------

using OpenScanners = std::map<OpenScannerKey, std::shared_ptr<VirtualScanner>>;

// Statically initialised; held only around the dictionary's operations.
std::mutex gOpenScannersMutex;
std::unique_ptr<OpenScanners> gOpenScanners;  // under gOpenScannersMutex

constexpr OSType kMessageArea = 0x61726561;        // 'area'
constexpr OSType kMessageLastButton = 0x62746e3f;  // 'btn?'

// The open scanner object behind a record: the one whose address the
// record's privateData holds, when it is in the dictionary. The answer
// keeps the object alive for the callback. A record from before a close
// (privateData cleared) or one that names no open object finds nothing, so
// nothing is ever reached through a stale pointer.
std::shared_ptr<VirtualScanner> scannerFor(const ScannerObjectInfo* record)
{
    if (record == nullptr)
        return nullptr;
    std::lock_guard lock(gOpenScannersMutex);
    if (!gOpenScanners || record->privateData == nullptr)
        return nullptr;
    for (const auto& [key, scanner] : *gOpenScanners)
        if (scanner.get() == record->privateData)
            return scanner;
    return nullptr;
}

bool isDeviceRecord(const ScannerObjectInfo* record)
{
    return record != nullptr && record->icaObjectInfo.objectType == kICAObjectTypeDevice;
}

bool isOpen(const OpenScannerKey& key)
{
    std::lock_guard lock(gOpenScannersMutex);
    return gOpenScanners && gOpenScanners->count(key) != 0;
}

// Fills the device record for a new scanner object (privateData is set when
// the object is stored).
void fillDeviceRecord(ScannerObjectInfo* record, const std::shared_ptr<VirtualScanner>& scanner)
{
    record->flags = 0;
    record->thumbnailSize = 1;
    record->dataSize = 0;
    record->icaObjectInfo.objectType = kICAObjectTypeDevice;
    record->icaObjectInfo.objectSubtype = kICAObjectSubtypeScanner;
    ICDSetObjectName(*record, scanner->name());
    ICDSetCreationDate(*record, std::time(nullptr));
    scanner->setDeviceObjectInfo(record);
}

// Stores the object under its key and points the record at it; -50 when
// the key is taken (the object is dropped, the record left alone).
ICAError storeScanner(const OpenScannerKey& key, const std::shared_ptr<VirtualScanner>& scanner,
                      ScannerObjectInfo* record)
{
    std::lock_guard lock(gOpenScannersMutex);
    if (!gOpenScanners)
        gOpenScanners = std::make_unique<OpenScanners>();
    if (!gOpenScanners->emplace(key, scanner).second) {
        scanner->setDeviceObjectInfo(nullptr);
        return kICDParamErr;
    }
    record->privateData = scanner.get();
    return kICDNoErr;
}

// The open of location 0: the location this module serves, by its -d
// value.
ICAError connectServedLocation()
{
    ktLogState("_ICD_ScannerOpenUSBDevice: locationID=0, _gIsVirtualScanner true");
    uint32_t location = kVirtualScannerLocation;
    if (gArgc == 2 && gArgv.size() >= 2) {
        const std::string& value = gArgv[1];
        if (const auto packed = KTLocationForDiskSuffix(value)) {
            location = *packed;
        } else {
            // Location 0, which the framework refuses: an empty, over-long
            // or ill-formed value names no disk, and nothing is opened.
            location = 0;
            ktLogError("the option -d \"" + printableText(value, 64) +
                       "\" names no disk (1 to 4 characters of A-Z, a-z, 0-9 after \"disk\")");
        }
    }
    return ICDConnectUSBDevice(location);
}

}  // namespace

// ---- Locations --------------------------------------------------------------------

std::optional<uint32_t> KTLocationForDiskSuffix(std::string_view suffix)
{
    if (suffix.empty() || suffix.size() > kMaxDiskSuffixLength)
        return std::nullopt;
    uint32_t location = 0;
    for (size_t i = 0; i < suffix.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(suffix[i]);
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!allowed)
            return std::nullopt;
        location |= uint32_t(c) << (8 * i);
    }
    return location;
}

std::string KTDiskSuffixOfLocation(uint32_t location)
{
    std::string suffix;
    for (int i = 0; i < 4; ++i) {
        const char c = char((location >> (8 * i)) & 0xFF);
        if (c == 0)
            break;
        suffix += c;
    }
    return suffix;
}

std::vector<OpenScannerKey> KTOpenScannerKeys()
{
    std::lock_guard lock(gOpenScannersMutex);
    std::vector<OpenScannerKey> keys;
    if (gOpenScanners)
        for (const auto& entry : *gOpenScanners)
            keys.push_back(entry.first);
    return keys;
}

// ---- The callbacks ----------------------------------------------------------------

ICAError _ICD_ScannerOpenUSBDevice(uint32_t locationID, ScannerObjectInfo* deviceRecord)
{
    if (locationID == 0)
        return connectServedLocation();
    if (deviceRecord == nullptr)
        return kICDParamErr;
    if (isOpen(OpenScannerKey{uint64_t(locationID)}))
        return kICDParamErr;

    ktLogState("_ICD_ScannerOpenUSBDevice: locationID!=0, _gIsVirtualScanner true");
    std::shared_ptr<VirtualScanner> scanner;
    if (locationID == kVirtualScannerLocation) {
        scanner = VirtualScanner::init();
    } else {
        // A location that no -d value could have made (a zero byte inside,
        // a character outside [A-Za-z0-9]) names no disk.
        const std::string suffix = KTDiskSuffixOfLocation(locationID);
        const auto packed = KTLocationForDiskSuffix(suffix);
        if (!packed || *packed != locationID) {
            ktLogError("the location " + std::to_string(locationID) + " names no disk");
            return kICDParamErr;
        }
        scanner = VirtualScanner::initWithDiskBSDNameAndDASession("disk" + suffix, gDASession);
    }
    if (!scanner)
        return kICDParamErr;
    fillDeviceRecord(deviceRecord, scanner);
    return storeScanner(OpenScannerKey{uint64_t(locationID)}, scanner, deviceRecord);
}

ICAError _ICD_ScannerCloseDevice(ScannerObjectInfo* deviceRecord)
{
    if (deviceRecord == nullptr)
        return kICDParamErr;
    std::shared_ptr<VirtualScanner> removed;
    {
        std::lock_guard lock(gOpenScannersMutex);
        if (!gOpenScanners || deviceRecord->privateData == nullptr)
            return kICDParamErr;
        // The entry that holds this record's object, under whatever key it
        // was stored (a disk object that fell back to the module's own
        // configuration has no disk name to form its key from).
        const auto it = std::find_if(gOpenScanners->begin(), gOpenScanners->end(), [&](const auto& entry) {
            return entry.second.get() == deviceRecord->privateData;
        });
        if (it == gOpenScanners->end())
            return kICDParamErr;
        ktLogState("_ICD_ScannerCloseDevice: _gIsVirtualScanner true");
        removed = std::move(it->second);
        gOpenScanners->erase(it);
        // A late callback with this record finds no scanner; a button press
        // still queued for the object sends nothing for the closed device.
        deviceRecord->privateData = nullptr;
        removed->setDeviceObjectInfo(nullptr);
        // The last reference: the object is destroyed here, under the mutex
        // (a button press running on the main thread may hold it a moment
        // longer and destroys it there).
        removed.reset();
    }
    return kICDNoErr;
}

ICAError _ICD_ScannerAcquireButtonPress(ScannerObjectInfo* deviceRecord)
{
    const auto scanner = scannerFor(deviceRecord);
    if (!scanner)
        return kICDParamErr;
    scanner->acquireButtonPress();
    return kICDNoErr;
}

ICAError _ICD_ScannerGetImageObjectInfo(ScannerObjectInfo* deviceRecord, uint32_t index,
                                        ScannerObjectInfo* imageRecord)
{
    if (!isDeviceRecord(deviceRecord) || imageRecord == nullptr)
        return kICDParamErr;
    const auto scanner = scannerFor(deviceRecord);
    if (!scanner)
        return kICDParamErr;
    if (uint64_t(index) >= scanner->numberOfScannedImages())
        return kICDIndexOutOfRangeErr;
    return scanner->updateObjectInfoForScannedImageAtIndex(imageRecord, index);
}

ICAError _ICD_ScannerSlot5Stub(ScannerObjectInfo* /*record*/)
{
    return kICDNoErr;
}

ICAError _ICD_ScannerReadImageFileData(ScannerObjectInfo* imageRecord, uint32_t /*dataType*/, void* buffer,
                                       uint32_t offset, uint32_t* length)
{
    const auto scanner = scannerFor(imageRecord);
    if (!scanner || buffer == nullptr || length == nullptr)
        return kICDParamErr;
    return scanner->readFileDataWithObjectInfoIntoBufferWithOffsetAndLength(imageRecord, buffer, offset, length);
}

ICAError _ICD_ScannerHandleMessage(ScannerObjectInfo* deviceRecord, ICD_ScannerSendMessagePB* pb,
                                   ICDCompletion completion)
{
    if (pb == nullptr)
        return kICDParamErr;
    const auto scanner = scannerFor(deviceRecord);
    if (!scanner) {
        pb->header.status = kICDParamErr;
        return kICDParamErr;
    }

    ICAError answer = kICDNoErr;
    switch (pb->message.messageType) {
    case kMessageArea: {
        // The data is the client's value: only a dictionary is a request.
        CFDictionaryRef request;
        if (pb->message.dataPtr != nullptr && pb->message.dataSize == kICDMessageValueDataSize)
            request = CFDictionaryCast(*static_cast<const CFTypeRef*>(pb->message.dataPtr));
        if (!request) {
            answer = kICDParamErr;
            break;
        }
        const CFDataRef overlay = scanner->newInvertedRect(request, &answer);
        if (!overlay)
            break;  // no overlay to give (0) or a refused request (-50): nothing sent
        ICDNotificationRequest notification{};
        notification.notificationDictionary = CFDictionaryCreateMutableCopy(request);
        CFDictionarySetValue(notification.notificationDictionary, kICANotificationICAObjectKey,
                             CFNumberCreate(uint32_t(deviceRecord->icaObject)));
        CFDictionarySetValue(notification.notificationDictionary, kICANotificationDataKey, overlay);
        CFDictionarySetValue(notification.notificationDictionary, kICANotificationTypeKey,
                             kICANotificationTypeScannerOverviewOverlayAvailable);
        answer = ICDSendNotification(&notification);
        break;
    }
    case kMessageLastButton: {
        if (!isDeviceRecord(deviceRecord) || pb->message.dataPtr == nullptr || pb->message.dataSize != 4) {
            answer = kICDParamErr;
            break;
        }
        const uint32_t code = scanner->lastButtonPressed();
        std::memcpy(pb->message.dataPtr, &code, sizeof(code));
        pb->message.dataType = code;
        break;
    }
    default:
        pb->result = kICDParamErr;
        pb->header.status = kICDParamErr;
        return kICDParamErr;
    }
    pb->header.status = answer;
    if (completion != nullptr && answer == kICDNoErr)
        completion(pb);
    return answer;
}

ICAError _ICD_ScannerAddDeviceProperties(ScannerObjectInfo* deviceRecord, CFMutableDictionaryRef dict)
{
    if (!isDeviceRecord(deviceRecord))
        return kICDParamErr;
    const auto scanner = scannerFor(deviceRecord);
    if (!scanner || !dict)
        return kICDParamErr;
    scanner->addPropertiesToDictionary(dict);
    return kICDNoErr;
}

ICAError _ICD_ScannerBeginSession(ScannerObjectInfo* deviceRecord, ICD_ScannerOpenSessionPB* pb)
{
    const auto scanner = scannerFor(deviceRecord);
    return scanner ? scanner->openSessionWithParams(pb) : kICDParamErr;
}

ICAError _ICD_ScannerEndSession(ScannerObjectInfo* deviceRecord, ICD_ScannerCloseSessionPB* pb)
{
    const auto scanner = scannerFor(deviceRecord);
    return scanner ? scanner->closeSessionWithParams(pb) : kICDParamErr;
}

ICAError _ICD_ScannerGetUnitParams(ScannerObjectInfo* deviceRecord, ICD_ScannerGetParametersPB* pb)
{
    const auto scanner = scannerFor(deviceRecord);
    if (!scanner || pb == nullptr)
        return kICDParamErr;
    return scanner->getSelectedFunctionalUnitParams(pb);
}

ICAError _ICD_ScannerSetUnitParams(ScannerObjectInfo* deviceRecord, ICD_ScannerSetParametersPB* pb)
{
    const auto scanner = scannerFor(deviceRecord);
    if (!scanner || pb == nullptr)
        return kICDParamErr;
    return scanner->setSelectedFunctionalUnitParams(pb);
}

ICAError _ICD_ScannerSlot19Stub(ScannerObjectInfo* /*record*/, void* /*pb*/)
{
    return kICDNoErr;
}

ICAError _ICD_ScannerStartScan(ScannerObjectInfo* deviceRecord, ICD_ScannerStartPB* pb)
{
    const auto scanner = scannerFor(deviceRecord);
    return scanner ? scanner->startScanningWithParams(pb) : kICDParamErr;
}

// ---- Routines that nothing in the system calls ------------------------------------

ICAError _ICD_ScannerOpenGUIDDevice(uint64_t guid, const char* ioRegPath, ScannerObjectInfo* deviceRecord)
{
    if (deviceRecord == nullptr || isOpen(OpenScannerKey{guid}))
        return kICDParamErr;
    const auto scanner = VirtualScanner::initWithGUIDAndIORegPath(guid, ioRegPath);
    if (!scanner)
        return kICDParamErr;
    fillDeviceRecord(deviceRecord, scanner);
    return storeScanner(OpenScannerKey{guid}, scanner, deviceRecord);
}

ICAError _ICD_ScannerOpenTCPIPDevice(const CFDictionaryRef& params, ScannerObjectInfo* deviceRecord)
{
    if (deviceRecord == nullptr || !params)
        return kICDParamErr;
    const auto name = CFStringGetOptionalValue(CFDictionaryGetValue(params, kICABonjourServiceNameKey));
    if (!name || name->empty() || isOpen(OpenScannerKey{*name}))
        return kICDParamErr;
    const auto scanner = VirtualScanner::initWithParameters(params);
    if (!scanner)
        return kICDParamErr;
    fillDeviceRecord(deviceRecord, scanner);
    return storeScanner(OpenScannerKey{*name}, scanner, deviceRecord);
}

uint32_t findScannerLocationID()
{
    kusb::MasterPort port;
    if (kusb::IOMasterPort(port) != kusb::kIOReturnSuccess || !port)
        return 0;
    auto matching = kusb::IOServiceMatching("IOUSBDevice");
    if (!matching)
        return 0;
    matching->setNumber("idVendor", {kusb::Number::Type::SInt32, 0x2E5A});
    matching->setNumber("idProduct", {kusb::Number::Type::SInt32, 0xD011});
    std::unique_ptr<kusb::ServiceIterator> iterator;
    if (kusb::IOServiceGetMatchingServices(port, std::move(matching), iterator) != kusb::kIOReturnSuccess ||
        !iterator)
        return 0;
    while (auto service = kusb::IOIteratorNext(*iterator)) {
        uint32_t location = 0;
        if (service->getLocationID(location) == kusb::kIOReturnSuccess)
            return location;
    }
    return 0;
}

// ---- The process entry ----------------------------------------------------------

void KTModuleReadOptions(int argc, char* argv[])
{
    // A fresh scan of the arguments on every call (glibc: optind 0).
    optind = 0;
    int option;
    while ((option = getopt(argc, argv, "d:")) != -1) {
        if (option != 'd')
            continue;  // getopt has said what was wrong
        char buffer[256] = {};
        std::strncpy(buffer, optarg, kMaxDiskOptionLength);
        gArgc = 2;
        gArgv.assign({argc > 0 && argv[0] != nullptr ? std::string(argv[0]) : std::string(), std::string(buffer)});
    }
    optind = 0;
}

void KTModuleFillCallbackTable()
{
    ICD_ScannerCallbackFunctions& t = gICDScannerCallbackFunctions;
    t.openUSBDevice = &_ICD_ScannerOpenUSBDevice;
    t.closeDevice = &_ICD_ScannerCloseDevice;
    t.acquireButtonPress = &_ICD_ScannerAcquireButtonPress;
    t.getObjectInfo = &_ICD_ScannerGetImageObjectInfo;
    t.cleanup = &_ICD_ScannerSlot5Stub;
    t.reserved6 = nullptr;
    t.reserved7 = nullptr;
    t.readFileData = &_ICD_ScannerReadImageFileData;
    t.reserved9 = nullptr;
    t.sendMessage = &_ICD_ScannerHandleMessage;
    t.addPropertiesToDictionary = &_ICD_ScannerAddDeviceProperties;
    t.reserved13 = nullptr;
    t.openSession = &_ICD_ScannerBeginSession;
    t.closeSession = &_ICD_ScannerEndSession;
    t.reserved16 = nullptr;
    t.getParameters = &_ICD_ScannerGetUnitParams;
    t.setParameters = &_ICD_ScannerSetUnitParams;
    t.reserved19 = &_ICD_ScannerSlot19Stub;
    t.startScan = &_ICD_ScannerStartScan;
    t.reserved22 = nullptr;
    t.reserved23 = nullptr;
    // Slots 1, 12 and 21 keep what the framework put there.
}

void KTModuleStart()
{
    {
        std::lock_guard lock(gOpenScannersMutex);
        if (!gOpenScanners)
            gOpenScanners = std::make_unique<OpenScanners>();
    }
    gDASession = DASessionCreate();
    DASessionScheduleWithDispatchQueue(gDASession, dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0));
    // The raw caches and partial documents that a module or a client of
    // this user which died (killed in the middle of a page) left, in the
    // temporary folder and in the fresh ones that such processes made when
    // its name was taken (those folders go too).
    size_t files = 0;
    if (const auto temporary = CFCopyTemporaryDirectoryPath())
        files += removeFilesOfDeadModules(*temporary);
    const size_t folders = CFRemoveAbandonedTemporaryFolders(
        [&](const std::string& folder) { files += removeFilesOfDeadModules(folder); });
    if (files > 0)
        ktLogLine("removed " + std::to_string(files) +
                  " files that a module or a client which ended without cleaning up left");
    if (folders > 0)
        ktLogLine("removed " + std::to_string(folders) +
                  " temporary folders that processes which ended without cleaning up left");
}

void KTModuleStop()
{
    if (gDASession) {
        DASessionScheduleWithDispatchQueue(gDASession, nullptr);
        gDASession.reset();
    }
    // The objects still open are destroyed here, in an orderly way, before
    // the process's own destruction begins: each removes its button
    // observers, closes its raw file and deletes its raw cache.
    std::unique_ptr<OpenScanners> released;
    {
        std::lock_guard lock(gOpenScannersMutex);
        released = std::move(gOpenScanners);
        if (released) {
            // The framework's records may be gone by now: they are let go,
            // never written.
            for (auto& entry : *released)
                entry.second->setDeviceObjectInfo(nullptr);
            released.reset();
        }
    }
}

int KTModuleMain(int argc, char* argv[])
{
    KTModuleReadOptions(argc, argv);
    KTModuleFillCallbackTable();

    const CFStringRef identifier = CFBundleGetIdentifier(CFBundleGetMainBundle());
    KTModuleStart();
    ktLogLine("bundleID=" + (identifier ? CFStringGetString(identifier) : std::string("(null)")));
    ktLogState("main, _gIsVirtualScanner true");

    const int status = ICD_ScannerMain(argc, argv);

    KTModuleStop();
    return status;
}
