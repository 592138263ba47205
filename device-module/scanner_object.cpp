// The scanner object: its creation roads, destruction and properties.
#include "VirtualScanner.h"

#include <CFBundle.h>
#include <volume_resolver.h>

#include <sys/stat.h>
#include <unistd.h>


namespace {

// A file exists when its status can be read (it is not opened or parsed
// here).
bool fileExists(const std::string& path)
{
    // Any successful stat counts, a directory's included.
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

// The module bundle's resource name.type, when the file exists.
std::optional<std::string> bundleResourcePath(std::string_view name, std::string_view type)
{
    // A path is answered only if the bundle names the resource and the file is also there.
    auto path = CFBundleCopyResourcePath(CFBundleGetMainBundle(), name, type);
    if (path && fileExists(*path))
        return path;
    return std::nullopt;
}

// The working folder "KT6581" in the user's home folder, made ready
// (prepareWorkingFolder). A folder that cannot be made or used is reported
// (every scan checks it again); its path is answered all the same. None
// without a usable (absolute) home folder.
std::optional<std::string> makeWorkingFolder()
{
    const auto home = VirtualScannerGetServices().homeFolder();
    // An empty or relative home gives no folder; the scanner then has no sample-image path, and
    // creation fails.
    if (!home || home->empty() || (*home)[0] != '/') {
        ktLogError("no home folder: the working folder " + std::string(kWorkingFolderName) +
                   " cannot be formed");
        return std::nullopt;
    }
    const std::string folder = *home + "/" + kWorkingFolderName;
    // prepareWorkingFolder answers a reason when the folder is unusable; the path is still
    // returned, so creation can go on.
    if (const auto refusal = prepareWorkingFolder(folder))
        ktLogError("the working folder cannot be used: " + printableText(*refusal) + "; scans will find no image");
    return folder;
}

// The mount path of the disk's volume, from its description.
std::optional<std::string> volumePathOf(const CFDictionaryRef& description)
{
    // The volume path may come as a URL or as a string; a URL with an empty path falls through to
    // the string check, and a string counts only when it is absolute.
    const CFTypeRef value = CFDictionaryGetValue(description, kDADiskDescriptionVolumePathKey);
    if (const auto url = CFURLCast(value)) {
        std::string path = CFURLGetFileSystemPath(url);
        if (!path.empty())
            return path;
    }
    if (auto text = CFStringGetOptionalValue(value); text && !text->empty() && (*text)[0] == '/')
        return text;
    return std::nullopt;
}

}  // namespace

VirtualScanner::VirtualScanner(Key)
    : _functionalUnitSettings(CFDictionaryCreateMutable()), _scanImageSettings(CFDictionaryCreateMutable())
{
}

std::shared_ptr<VirtualScanner> VirtualScanner::initWithDiskBSDNameAndDASession(
    const std::optional<std::string>& diskBSDName, const DASessionRef& session)
{
    // The scanner is made shared so that the button callback can take weak_from_this of it.
    auto scanner = std::make_shared<VirtualScanner>(Key{});

    bool diskRoad = false;
    // The disk road needs both a name and a session; init passes neither, so it always takes the
    // module's resources.
    if (diskBSDName && session) {
        if (!kt::da::is_valid_bsd_name(*diskBSDName)) {
            // Only "disk" and 1 to 4 of [A-Za-z0-9] name a disk; anything
            // else never reaches a path.
            ktLogError("refused the disk name \"" + printableText(*diskBSDName, 64) +
                       "\": the module's own configuration is used");
        } else {
            // The disk reference stays on the scanner even when the disk road is not taken below.
            scanner->_diskRef = DADiskCreateFromBSDName(session, diskBSDName->c_str());
            const CFDictionaryRef description = DADiskCopyDescription(scanner->_diskRef);
            if (scanner->_diskRef && description) {
                // The road is chosen once the disk has a description, even without a mounted
                // volume; in that case no paths are set, the check below finds no property list,
                // and null is returned.
                diskRoad = true;
                if (const auto volume = volumePathOf(description)) {
                    scanner->setCreatedForDiskImage(true);
                    scanner->setVolumePath(*volume);
                    scanner->setBsdName(*diskBSDName);
                    // The properties are taken only from the disk's QSCAN folder, with no fallback
                    // to the bundle, whereas DeviceInfo falls back to the bundle resource.
                    const std::string properties = *volume + "/QSCAN/ScannerProperties.plist";
                    if (fileExists(properties))
                        scanner->setPropertyListPath(properties);
                    const std::string deviceInfo = *volume + "/QSCAN/DeviceInfo.plist";
                    if (fileExists(deviceInfo))
                        scanner->setDeviceInfoPath(deviceInfo);
                    else
                        scanner->setDeviceInfoPath(bundleResourcePath("DeviceInfo", "plist"));
                    // Without a home folder no sample-image path is set, and creation fails below.
                    if (const auto folder = makeWorkingFolder()) {
                        scanner->_workingFolderPath.set(*folder);
                        scanner->setSampleImageFilePath(*folder + "/" + kSampleImageFileName);
                    }
                } else {
                    ktLogError("the disk " + *diskBSDName + " has no mounted volume");
                }
            }
        }
    }

    if (!diskRoad) {
        scanner->setPropertyListPath(bundleResourcePath("ScannerProperties", "plist"));
        scanner->setDeviceInfoPath(bundleResourcePath("DeviceInfo", "plist"));
        if (const auto folder = makeWorkingFolder()) {
            scanner->_workingFolderPath.set(*folder);
            scanner->setSampleImageFilePath(*folder + "/" + kSampleImageFileName);
        }
    }

    // All three paths are required; a working folder that was refused still has a path, so it does
    // not stop creation here.
    if (!scanner->propertyListPath() || !scanner->deviceInfoPath() || !scanner->sampleImageFilePath()) {
        if (!scanner->propertyListPath())
            ktLogError(std::string("no ScannerProperties.plist ") +
                       (diskRoad ? "in the disk's folder QSCAN" : "among the module's resources"));
        if (!scanner->deviceInfoPath())
            ktLogError("no DeviceInfo.plist");
        return nullptr;
    }

    // The properties are read and polling is switched off before the button observers are
    // registered, so callbacks reach only a scanner that is fully set up.
    scanner->readProperties();
    scanner->setDevicePollsForButtonPresses(false);
    scanner->startReceivingButtonPressesFromDevice();
    return scanner;
}

std::shared_ptr<VirtualScanner> VirtualScanner::init()
{
    return initWithDiskBSDNameAndDASession(std::nullopt, nullptr);
}

std::shared_ptr<VirtualScanner> VirtualScanner::initWithLocationID(uint32_t locationID)
{
    // These constructors set only the connection id: they read no properties and register no
    // button observers, so the destructor's stop returns at once on its flag.
    auto scanner = std::make_shared<VirtualScanner>(Key{});
    scanner->setUsbLocationID(locationID);
    return scanner;
}

std::shared_ptr<VirtualScanner> VirtualScanner::initWithGUIDAndIORegPath(uint64_t guid, const char* /*ioRegPath*/)
{
    auto scanner = std::make_shared<VirtualScanner>(Key{});
    scanner->setFirewireGuid(guid);
    return scanner;
}

std::shared_ptr<VirtualScanner> VirtualScanner::initWithParameters(const CFDictionaryRef& params)
{
    auto scanner = std::make_shared<VirtualScanner>(Key{});
    scanner->setNetworkParams(params);
    return scanner;
}

VirtualScanner::~VirtualScanner()
{
    // After this no button callback runs for the object any more.
    stopReceivingButtonPressesFromDevice();
    // The raw image and its cache file are released before the scanned images' files are deleted.
    _rawImageFile.reset();
    _rawCGImageRef.reset();
    deleteRawImageCache();
    removeFilesOfScannedImages();
}

void VirtualScanner::deleteRawImageCache()
{
    if (_rawImageFileCachePath.empty())
        return;
    ::unlink(_rawImageFileCachePath.c_str());
    // Clearing the path makes a repeated call do nothing.
    _rawImageFileCachePath.clear();
}

void VirtualScanner::setDeviceObjectInfo(ScannerObjectInfo* value)
{
    // The same mutex is held by deviceObjectID while it reads through this pointer, so the pointer
    // cannot be swapped during that read; the scanner does not free the record.
    std::lock_guard lock(_deviceRecordMutex);
    _deviceObjectInfo.store(value);
}

std::optional<uint32_t> VirtualScanner::deviceObjectID() const
{
    std::lock_guard lock(_deviceRecordMutex);
    const ScannerObjectInfo* record = _deviceObjectInfo.load();
    // With no device record there is no id, so every device notification is skipped.
    if (record == nullptr)
        return std::nullopt;
    return record->icaObject;
}

bool VirtualScanner::isDocumentUTI_ICA_RAW() const
{
    const auto uti = documentUTI();
    // A scanner with no document UTI is not raw.
    return uti && *uti == CFStringGetString(kICUTTypeRaw);
}
