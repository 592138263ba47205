// kt6581-installer: installs a package, standing in for the system's
// installer.
//
//   kt6581-installer -pkg PACKAGE [-target ROOT]
//
// ROOT is the install root; without -target it is the install-root setting
// (KT6581_INSTALL_ROOT, "/" when unset). Exits 0 when the install succeeded,
// 1 with a message on standard error otherwise, 2 for a wrong command line.
#include "Foundation.h"
#include "Installer.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: kt6581-installer -pkg PACKAGE [-target ROOT]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string package;
    std::string target = KTInstallRoot();
    for (int i = 1; i < argc; ++i) {
        if ((std::strcmp(argv[i], "-pkg") == 0 || std::strcmp(argv[i], "-package") == 0) && i + 1 < argc)
            package = argv[++i];
        else if (std::strcmp(argv[i], "-target") == 0 && i + 1 < argc)
            target = argv[++i];
        else
            return usage();
    }
    if (package.empty())
        return usage();

    KTInstallResult result = KTInstallPackage(package, target);
    if (!result.ok) {
        std::fprintf(stderr, "installer: Error - %s\n", result.error.c_str());
        std::fprintf(stderr, "installer: The install failed.\n");
        return 1;
    }
    std::printf("installer: Package name is %s\n", result.identifier.c_str());
    std::printf("installer: Installing at base path %s\n", target.c_str());
    for (const std::string& bundle : result.installedBundles)
        std::printf("installer: Installed %s\n", bundle.c_str());
    std::printf("installer: The install was successful.\n");
    return 0;
}
