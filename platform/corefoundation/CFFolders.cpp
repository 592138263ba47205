// The user's home and temporary folders.
#include "CFFolders.h"

#include "CFBase.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::mutex& folderMutex()
{
    static std::mutex m;
    return m;
}

// The fresh folder made when the usual name was taken (empty until then),
// and the base folder it was made in.
struct Fallback {
    std::string base;
    std::string folder;
};

Fallback& fallbackFolder()
{
    static Fallback fallback;
    return fallback;
}

std::mutex& ownerTestMutex()
{
    static std::mutex m;
    return m;
}

CFFileOwnerTest& ownerTest()
{
    static CFFileOwnerTest test;
    return test;
}

uid_t ownerOf(const std::string& path, uid_t owner)
{
    CFFileOwnerTest test;
    {
        std::lock_guard lock(ownerTestMutex());
        test = ownerTest();
    }
    return test ? test(path, owner) : owner;
}

// "user 1001 (mallory)", or "user 1001" when the password database has no
// name for it.
std::string userText(uid_t uid)
{
    std::string text = "user " + std::to_string(uid);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? std::size_t(size) : 4096);
    struct passwd entry {};
    struct passwd* result = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        entry.pw_name != nullptr && entry.pw_name[0] != '\0')
        text += std::string(" (") + entry.pw_name + ")";
    return text;
}

std::string modeText(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string temporaryBase()
{
    const char* tmpdir = std::getenv("TMPDIR");
    return withoutTrailingSlashes(tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp");
}

}  // namespace

void CFSetFileOwnerTestForTesting(CFFileOwnerTest test)
{
    std::lock_guard lock(ownerTestMutex());
    ownerTest() = std::move(test);
}

std::optional<std::string> CFFolderRefusal(const std::string& path, CFFolderUse use)
{
    struct stat st {};
    const bool followLink = use != CFFolderUse::Private;
    if ((followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
        return path + ": " + std::strerror(errno);
    if (S_ISLNK(st.st_mode))
        return path + " is a symbolic link";
    if (!S_ISDIR(st.st_mode))
        return path + " is not a folder";
    const uid_t owner = ownerOf(path, st.st_uid);
    if (owner != ::geteuid() && !(use == CFFolderUse::Holder && owner == 0))
        return path + " belongs to " + userText(owner);
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    switch (use) {
    case CFFolderUse::Private:
        if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
            return path + " is open to other users (mode " + modeText(st.st_mode) + ") and cannot be closed: " +
                   std::strerror(errno);
        break;
    case CFFolderUse::Own:
    case CFFolderUse::Holder:
        if (othersWrite && !(use == CFFolderUse::Holder && (st.st_mode & S_ISVTX) != 0))
            return path + " can be written by other users (mode " + modeText(st.st_mode) + ")";
        break;
    }
    return std::nullopt;
}

std::optional<std::string> CFMakeFolder(const std::string& path, CFFolderUse use)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return "cannot create " + path + ": " + std::strerror(errno);
    return CFFolderRefusal(path, use);
}

std::optional<std::string> CFCopyHomeDirectoryPath()
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? std::size_t(size) : 4096);
    for (;;) {
        struct passwd entry {};
        struct passwd* result = nullptr;
        const int e = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result);
        if (e == ERANGE && buffer.size() < (std::size_t(1) << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (e != 0 || result == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/') {
            CFLog("home folder: the password database has no usable entry for user " + std::to_string(::geteuid()));
            return std::nullopt;
        }
        return withoutTrailingSlashes(entry.pw_dir);
    }
}

std::string NSHomeDirectory()
{
    return CFCopyHomeDirectoryPath().value_or(std::string());
}

std::optional<std::string> CFCopyCachesDirectoryPath()
{
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        return withoutTrailingSlashes(xdg);
    const auto home = CFCopyHomeDirectoryPath();
    if (!home)
        return std::nullopt;
    return (*home == "/" ? std::string() : *home) + "/.cache";
}

std::optional<std::string> CFCopyTemporaryDirectoryPath()
{
    std::lock_guard lock(folderMutex());
    const std::string base = temporaryBase();
    Fallback& fallback = fallbackFolder();
    if (!fallback.folder.empty()) {
        if (fallback.base == base && !CFFolderRefusal(fallback.folder, CFFolderUse::Private))
            return fallback.folder;
        fallback = {};  // removed since (by a cleaner of old files), or another base: make a new one
    }
    const std::string folder = base + "/kt6581-" + std::to_string(::geteuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        CFLog("temporary folder " + folder + " cannot be made: " + std::strerror(errno));
        return std::nullopt;
    }
    const auto refusal = CFFolderRefusal(folder, CFFolderUse::Private);
    if (!refusal)
        return folder;
    CFLog("temporary folder " + folder + " is not used: " + *refusal);
    std::string pattern = folder + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        CFLog("temporary folder in " + base + " cannot be made: " + std::strerror(errno));
        return std::nullopt;
    }
    fallback = {base, pattern};
    return pattern;
}

std::string NSTemporaryDirectory()
{
    const auto folder = CFCopyTemporaryDirectoryPath();
    return folder ? *folder + "/" : std::string();
}
