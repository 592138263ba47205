// What the scanner-object tests share: a module bundle made in a temporary
// folder, a home folder of the test's own, recorded sleeps, Darwin posts and
// notifications to the client, disks and their volumes.
#pragma once

#include "VirtualScanner.h"
#include "icd_test_hooks.h"
#include "temp_folder.h"

#include <CFBundle.h>
#include <volume_resolver.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace scannertest {

inline std::string shippedResource(const std::string& name)
{
    return std::string(KT_SOURCE_DIR) + "/device-module/resources/" + name;
}

inline std::string fixture(const std::string& name)
{
    return std::string(KT_SOURCE_DIR) + "/tests/device-module/fixtures/" + name;
}

inline void writeFile(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void copyFile(const std::string& from, const std::string& to)
{
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// Resource name (relative to Contents/Resources) -> source file.
using ResourceFiles = std::map<std::string, std::string>;

// The resources that the module ships.
inline ResourceFiles shippedResources()
{
    return {
        {"ScannerProperties.plist", shippedResource("ScannerProperties.plist")},
        {"DeviceInfo.plist", shippedResource("DeviceInfo.plist")},
        {"en.lproj/Localizable.strings", shippedResource("en.lproj/Localizable.strings")},
        {"KT6581 Scanner.icns", shippedResource("KT6581 Scanner.icns")},
    };
}

// "KT6581 Scanner.app" with the given resources in a folder of its own, the
// main bundle while the object lives.
class ModuleBundle {
public:
    explicit ModuleBundle(const ResourceFiles& resources = shippedResources())
    {
        path_ = folder_.path() + "/KT6581 Scanner.app";
        std::filesystem::create_directories(resourcesPath());
        for (const auto& [name, source] : resources)
            copyFile(source, resourcesPath() + "/" + name);
        CFBundleSetMainBundle(CFBundleCreate(path_));
    }
    ~ModuleBundle() { CFBundleSetMainBundle(nullptr); }
    ModuleBundle(const ModuleBundle&) = delete;
    ModuleBundle& operator=(const ModuleBundle&) = delete;

    std::string resourcesPath() const { return path_ + "/Contents/Resources"; }

private:
    TempFolder folder_;
    std::string path_;
};

// One notification to the client as the framework received it.
struct SentNotification {
    CFDictionaryRef dictionary;
    bool waitedForReply;
};

// The services and framework hooks of a test: the home folder is a
// temporary one, sleeps and posts are recorded, notifications are kept, new
// image objects get ids from 101 on. Darwin notifications reach no bus
// unless a test sets one up.
class ScannerEnvironment {
public:
    ScannerEnvironment()
    {
        home_ = homeFolder_.path() + "/home";
        std::filesystem::create_directories(home_);
        VirtualScannerServices services;
        services.sleep = [this](std::chrono::seconds delay) {
            std::lock_guard lock(mutex_);
            sleeps_.push_back(delay);
        };
        services.homeFolder = [this]() -> std::optional<std::string> {
            std::lock_guard lock(mutex_);
            return home_;
        };
        services.notifyPost = [this](const char* name) {
            std::lock_guard lock(mutex_);
            posts_.push_back(name);
            return postStatus_;
        };
        VirtualScannerSetServices(services);

        ICDTestHooks hooks;
        hooks.notification = [this](const CFDictionaryRef& d, bool wait, int32_t& reply) {
            std::lock_guard lock(mutex_);
            sent_.push_back({CFDictionaryCast(CFPropertyListCreateDeepCopy(d)), wait});
            reply = 0;
            return ICAError(kICDNoErr);
        };
        hooks.newObject = [this](const ScannerObjectInfo*, uint32_t index, uint32_t* id) {
            std::lock_guard lock(mutex_);
            announcedIndexes_.push_back(index);
            if (refuseNewObjects_)
                return ICAError(kICDParamErr);
            *id = nextObjectID_++;
            return ICAError(kICDNoErr);
        };
        ICDSetTestHooks(hooks);
    }

    ~ScannerEnvironment()
    {
        VirtualScannerSetServices({});
        ICDSetTestHooks({});
        kt::da::set_volume_resolver(nullptr);
    }

    ScannerEnvironment(const ScannerEnvironment&) = delete;
    ScannerEnvironment& operator=(const ScannerEnvironment&) = delete;

    const std::string& home() const { return home_; }
    void setHome(std::string home)
    {
        std::lock_guard lock(mutex_);
        home_ = std::move(home);
    }
    std::string workingFolder() const { return home_ + "/KT6581"; }

    // Disks by BSD name and the folders of their volumes.
    void setVolumes(std::map<std::string, std::string, std::less<>> volumes)
    {
        kt::da::set_volume_resolver(std::make_shared<kt::da::TableResolver>(std::move(volumes)));
    }

    std::vector<std::chrono::seconds> sleeps() const
    {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    std::vector<std::string> posts() const
    {
        std::lock_guard lock(mutex_);
        return posts_;
    }
    void setPostStatus(uint32_t status)
    {
        std::lock_guard lock(mutex_);
        postStatus_ = status;
    }
    std::vector<SentNotification> sent() const
    {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<uint32_t> announcedIndexes() const
    {
        std::lock_guard lock(mutex_);
        return announcedIndexes_;
    }
    void setRefuseNewObjects(bool refuse)
    {
        std::lock_guard lock(mutex_);
        refuseNewObjects_ = refuse;
    }

private:
    mutable std::mutex mutex_;
    TempFolder homeFolder_;
    std::string home_;
    std::vector<std::chrono::seconds> sleeps_;
    std::vector<std::string> posts_;
    uint32_t postStatus_ = 0;
    std::vector<SentNotification> sent_;
    std::vector<uint32_t> announcedIndexes_;
    bool refuseNewObjects_ = false;
    uint32_t nextObjectID_ = 101;
};

// A device record as the open-device callback fills it.
inline ScannerObjectInfo deviceRecord(uint32_t icaObject = 42)
{
    ScannerObjectInfo record{};
    record.icaObject = icaObject;
    record.icaObjectInfo = {kICAObjectTypeDevice, kICAObjectSubtypeScanner};
    return record;
}

// Darwin notifications reach no bus: the notify centre is not made (tests
// that need a bus set up a private one before their first scanner).
inline void keepOffTheSessionBus()
{
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kt6581-test-bus", 1);
}

// Values for tables of cases.
inline CFNumberRef num(double value) { return CFNumberCreate(value); }
inline CFNumberRef integer(int64_t value) { return CFNumberCreate(value); }
inline CFStringRef str(const std::string& text) { return CFStringCreate(text); }

// A dictionary from key/value pairs.
inline CFMutableDictionaryRef dict(std::initializer_list<std::pair<std::string, CFTypeRef>> entries)
{
    auto d = CFDictionaryCreateMutable();
    for (const auto& [key, value] : entries)
        CFDictionarySetValue(d, key, value);
    return d;
}

// An array of values.
inline CFMutableArrayRef array(std::initializer_list<CFTypeRef> values)
{
    auto a = CFArrayCreateMutable();
    for (const auto& value : values)
        CFArrayAppendValue(a, value);
    return a;
}

// The number in a dictionary under key, as a double (NaN when it is none).
inline double numberAt(const CFDictionaryRef& d, const std::string& key)
{
    const auto value = CFNumberGetDouble(CFDictionaryGetValue(d, key));
    return value ? *value : std::nan("");
}

}  // namespace scannertest

// The fields that only the scan reaches, for tests of what the object does
// with them.
class VirtualScannerTestAccess {
public:
    static CFDictionaryRef unitTable(VirtualScanner& s) { return s._functionalUnitSettings; }
    static CFDictionaryRef scanImageSettings(VirtualScanner& s) { return s._scanImageSettings; }
    static CFDictionaryRef propertyList(VirtualScanner& s) { return s._propertyListDictionary; }
    static std::string& rawImageFileCachePath(VirtualScanner& s) { return s._rawImageFileCachePath; }
    static UniqueStdioFile& rawImageFile(VirtualScanner& s) { return s._rawImageFile; }
    static CGImageRef& rawCGImage(VirtualScanner& s) { return s._rawCGImageRef; }
};
