// Prints what the running program knows of its main bundle; the bundle
// tests copy it into a bundle's Contents/MacOS folder and run it there.
#include "CoreFoundation.h"

#include <cstdio>

int main()
{
    const auto bundle = CFBundleGetMainBundle();
    const auto identifier = CFBundleGetIdentifier(bundle);
    std::printf("identifier=%s\n", identifier ? CFStringGetString(identifier).c_str() : "(none)");
    std::printf("bundle=%s\n", CFBundleGetBundlePath(bundle).c_str());
    std::printf("label=%s\n", CFStringGetString(CFCopyLocalizedString("KT_STR_DESCREEN", "")).c_str());
    const auto resource = CFBundleCopyResourcePath(bundle, "ScannerProperties", "plist");
    std::printf("resource=%s\n", resource ? resource->c_str() : "(none)");
    return 0;
}
