// What the application layer takes from the CoreFoundation layer: the main
// run loop and bundles. Kept in one place so the rest of the layer reads in
// its own terms.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kt_cf {

// Runs the main run loop on the calling thread until stopMainRunLoop; a stop
// made while it is not running ends the next run at once.
void runMainRunLoop();
void stopMainRunLoop();
// Has work run on the main run loop; with wait, blocks until it has run (at
// once on the main thread itself).
void performOnMainThread(std::function<void()> work, bool wait);

// The main bundle's folder; nothing when the program lies in no bundle.
std::optional<std::string> mainBundlePath();
void setMainBundlePath(const std::optional<std::string>& path);
// A resource of a bundle by name and type ("Settings", "plist").
std::optional<std::string> bundleResourcePath(const std::string& bundle, const std::string& name,
                                              const std::string& type);
// A string value of a bundle's Info.plist.
std::optional<std::string> bundleInfoString(const std::string& bundle, const std::string& key);

} // namespace kt_cf
