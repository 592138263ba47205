// The file manager and the install root.
#include "Foundation.h"

#include <cstdlib>
#include <sys/stat.h>

NSFileManager& NSFileManager::defaultManager()
{
    static NSFileManager manager;
    return manager;
}

bool NSFileManager::fileExistsAtPath(const std::string& path) const
{
    return fileExistsAtPath(path, nullptr);
}

bool NSFileManager::fileExistsAtPath(const std::string& path, bool* isDirectory) const
{
    struct stat st{};
    // An empty path is false without calling stat; stat follows links, so a dangling link reports
    // false.
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return false;
    if (isDirectory != nullptr)
        *isDirectory = S_ISDIR(st.st_mode);
    return true;
}

std::string KTInstallRoot()
{
    const char* value = std::getenv(kKTInstallRootVariable);
    // An unset or empty variable means the root "/".
    if (value == nullptr || *value == '\0')
        return "/";
    return value;
}

std::string KTPathUnderInstallRoot(const std::string& absolutePath)
{
    std::string root = KTInstallRoot();
    // Trailing slashes are trimmed but a lone "/" is kept: root "/opt/r/" with "/etc/x" gives
    // "/opt/r/etc/x", and relative "etc" gives "/opt/r/etc".
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root == "/")
        return absolutePath;
    if (absolutePath.empty() || absolutePath.front() != '/')
        return root + "/" + absolutePath;
    return root + absolutePath;
}
