// Bundles: a folder "NAME.app" holding
//
//   Contents/Info.plist           CFBundleIdentifier and the other keys
//   Contents/MacOS/               the executable
//   Contents/Resources/           resources, and "<language>.lproj" folders
//                                 with string tables ("Localizable.strings")
//
// The main bundle is the one whose Contents/MacOS folder holds the running
// executable (found through /proc/self/exe); an executable outside such a
// folder has a bundle made of its own folder, without an Info.plist, whose
// resources are the files beside it. Tests may set the main bundle.
//
// Resource look-ups stay inside the bundle: names, types and subfolders with
// ".." components or NUL bytes find nothing. Bundles are safe to use from
// several threads.
#pragma once

#include "CFBase.h"
#include "CFDictionary.h"
#include "CFString.h"
#include "CFURL.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class CFBundle final : public CFObject {
public:
    // A bundle for an existing folder; null when it is not one.
    static std::shared_ptr<CFBundle> open(const std::string& path, bool flat);

    const std::string& path() const { return path_; }
    // Where resources are: path/Contents/Resources, or path itself for the
    // bundle of a bare executable.
    const std::string& resourcesPath() const { return resources_; }
    // The Info.plist's dictionary (empty when there is none or it is
    // unreadable).
    const CFDictionaryRef& info() const { return info_; }

    // The table's text for key in the first of the languages whose table
    // has it; nullopt when none has.
    std::optional<std::string> localized(const std::string& key, const std::string& table,
                                          const std::vector<std::string>& languages);

private:
    CFBundle(std::string path, std::string resources, CFDictionaryRef info);
    const std::unordered_map<std::string, std::string>* table(const std::string& file);

    const std::string path_;
    const std::string resources_;
    const CFDictionaryRef info_;
    std::mutex mutex_;  // guards tables_
    std::map<std::string, std::unordered_map<std::string, std::string>> tables_;  // by file path; loaded once
};

using CFBundleRef = std::shared_ptr<CFBundle>;

inline CFTypeID CFBundleGetTypeID() { return kCFBundleTypeID; }

// The main bundle (see above); never null unless the executable's location
// cannot be read.
CFBundleRef CFBundleGetMainBundle();
// Makes bundle the main bundle (for tests); null returns to the one found
// from the executable.
void CFBundleSetMainBundle(const CFBundleRef& bundle);

// A bundle for the folder at path (a "NAME.app" folder or any folder with a
// Contents folder); null, with a log line, when there is no such folder.
CFBundleRef CFBundleCreate(const std::string& path);
CFBundleRef CFBundleCreate(const CFURLRef& url);

// The bundle's folder ("/Library/Image Capture/Devices/KT6581 Scanner.app").
std::string CFBundleGetBundlePath(const CFBundleRef& bundle);
CFURLRef CFBundleCopyBundleURL(const CFBundleRef& bundle);
std::string CFBundleGetResourcesPath(const CFBundleRef& bundle);
// The Info.plist's "CFBundleIdentifier"; null when there is none.
CFStringRef CFBundleGetIdentifier(const CFBundleRef& bundle);
CFDictionaryRef CFBundleGetInfoDictionary(const CFBundleRef& bundle);
CFTypeRef CFBundleGetValueForInfoDictionaryKey(const CFBundleRef& bundle, std::string_view key);

// The resource name.type (type may be empty, or start with a dot) in the
// subfolder of the resources (may be empty): first among the resources
// themselves, then in "<language>.lproj" for the preferred languages. Null
// when there is no such file or folder.
CFURLRef CFBundleCopyResourceURL(const CFBundleRef& bundle, std::string_view name, std::string_view type,
                                 std::string_view subfolder = {});
// The same as a path; nullopt when there is none.
std::optional<std::string> CFBundleCopyResourcePath(const CFBundleRef& bundle, std::string_view name,
                                                    std::string_view type, std::string_view subfolder = {});

// The user's languages, most preferred first, from LC_ALL, LC_MESSAGES or
// LANG (the first that is set and not empty): "de_DE.UTF-8" gives "de_DE",
// "de-DE", "de"; then "en" and "English" always follow. "C", "POSIX" and
// values holding anything but letters, digits, '_' and '-' before the
// encoding count as not set.
std::vector<std::string> CFBundleCopyPreferredLanguages();

// The text for key in the string table tableName ("Localizable" when empty)
// of the bundle's localized resources, for the user's language: the first
// table among the preferred languages (and then the table among the
// resources themselves) that has the key gives its text. A key that no table
// has answers value, or the key itself when value is empty.
CFStringRef CFBundleCopyLocalizedString(const CFBundleRef& bundle, std::string_view key, std::string_view value,
                                        std::string_view tableName);
CFStringRef CFBundleCopyLocalizedString(const CFBundleRef& bundle, const CFStringRef& key, const CFStringRef& value,
                                        const CFStringRef& tableName);

// The main bundle's text for key, in the default table or a named one.
#define CFCopyLocalizedString(key, comment) \
    CFBundleCopyLocalizedString(CFBundleGetMainBundle(), (key), (key), {})
#define CFCopyLocalizedStringFromTable(key, table, comment) \
    CFBundleCopyLocalizedString(CFBundleGetMainBundle(), (key), (key), (table))

// The value as a bundle, or null when it is of another type.
inline CFBundleRef CFBundleCast(const CFTypeRef& value)
{
    return CFGetTypeID(value) == kCFBundleTypeID ? std::static_pointer_cast<CFBundle>(value) : nullptr;
}
