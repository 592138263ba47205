// The installer: unpacks an installer package into
// "Library/Image Capture/Devices/" under an install root.
//
// A package is a tar archive (plain or gzip-compressed) that holds:
//   PackageInfo                  a property list: "identifier" (string),
//                                "version" (string), "bundles" (array of the
//                                bundle folder names that the payload holds)
//   Payload/NAME.app/...         each bundle of "bundles", whole
//
// The package is checked whole before anything is written, and refused when
// any member would land outside its bundle in the destination folder: an
// absolute name, a ".." component, a symbolic link that is absolute or leads
// out of its bundle (followed through the package's own links), a hard link
// to anything but an earlier file of the payload, a member below a link, a
// device or pipe member, a name that occurs twice, or a member outside
// "Payload/" other than the manifest. The bundles are unpacked into a fresh
// staging folder inside the destination and then moved into place, each
// replacing an earlier install of the same name, so a failed install leaves
// the destination as it was.
#pragma once

#include <string>
#include <vector>

struct KTInstallResult {
    bool ok = false;
    // Why the install failed (empty on success).
    std::string error;
    std::string identifier;
    // The installed bundles' paths.
    std::vector<std::string> installedBundles;
};

// The installer application's bundle identifier.
inline constexpr const char* kKTInstallerBundleIdentifier = "org.kt6581.installer";

// The folder under an install root that receives the bundles.
inline constexpr const char* kKTDevicesFolder = "Library/Image Capture/Devices";

KTInstallResult KTInstallPackage(const std::string& packagePath, const std::string& installRoot);
