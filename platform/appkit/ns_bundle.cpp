// Bundles, through the CoreFoundation layer.
#include "Foundation.h"
#include "cf_bridge.h"

std::vector<std::string> NSStringComponentsSeparatedByString(const std::string& string,
                                                             const std::string& separator)
{
    std::vector<std::string> pieces;
    if (separator.empty())
        return {string};
    std::size_t start = 0;
    for (;;) {
        std::size_t at = string.find(separator, start);
        if (at == std::string::npos) {
            pieces.push_back(string.substr(start));
            return pieces;
        }
        pieces.push_back(string.substr(start, at - start));
        start = at + separator.size();
    }
}

std::shared_ptr<NSBundle> NSBundle::mainBundle()
{
    std::optional<std::string> path = kt_cf::mainBundlePath();
    return path ? std::make_shared<NSBundle>(*path) : nullptr;
}

void NSBundle::setMainBundlePathForTesting(const std::optional<std::string>& path)
{
    kt_cf::setMainBundlePath(path);
}

std::optional<std::string> NSBundle::pathForResource(const std::string& name, const std::string& type) const
{
    return kt_cf::bundleResourcePath(path_, name, type);
}

std::optional<std::string> NSBundle::objectForInfoDictionaryKey(const std::string& key) const
{
    return kt_cf::bundleInfoString(path_, key);
}

bool NSObject::performOnMainThread(std::function<void()> work, bool waitUntilDone)
{
    if (!work)
        return false;
    kt_cf::performOnMainThread(std::move(work), waitUntilDone);
    return true;
}
