// Bundles, through the CoreFoundation layer.
#include "Foundation.h"

std::vector<std::string> NSStringComponentsSeparatedByString(const std::string& string,
                                                             const std::string& separator)
{
    std::vector<std::string> pieces;
    // An empty separator would be found at every position and never advance, so the whole string
    // is returned as one piece.
    if (separator.empty())
        return {string};
    std::size_t start = 0;
    for (;;) {
        // Empty pieces are kept: "a,,b" split on "," gives "a", "", "b", and a trailing separator
        // yields a final empty piece.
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
    CFBundleRef bundle = CFBundleGetMainBundle();
    // A missing main bundle becomes nullptr, so callers test one pointer.
    return bundle ? std::make_shared<NSBundle>(bundle) : nullptr;
}

std::shared_ptr<NSBundle> NSBundle::bundleWithPath(const std::string& path)
{
    CFBundleRef bundle = CFBundleCreate(path);
    return bundle ? std::make_shared<NSBundle>(bundle) : nullptr;
}

void NSBundle::setMainBundlePathForTesting(const std::optional<std::string>& path)
{
    // nullopt clears the main bundle; a path installs that bundle as the one mainBundle() returns.
    CFBundleSetMainBundle(path ? CFBundleCreate(*path) : nullptr);
}

std::optional<std::string> NSBundle::pathForResource(const std::string& name, const std::string& type) const
{
    return CFBundleCopyResourcePath(bundle_, name, type);
}

std::optional<std::string> NSBundle::objectForInfoDictionaryKey(const std::string& key) const
{
    return CFStringGetOptionalValue(CFBundleGetValueForInfoDictionaryKey(bundle_, key));
}

bool NSObject::performOnMainThread(std::function<void()> work, bool waitUntilDone)
{
    // An empty function returns false without reaching the main thread.
    return work && CFPerformOnMainThread(std::move(work), waitUntilDone);
}
