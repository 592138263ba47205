// The user's home and temporary folders.
#include "CFFolders.h"

#include "CFBase.h"

#include <cerrno>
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

// Whether path is, without following links, a folder of ours closed to
// everyone else; a folder of ours with another mode is set to 0700 first.
bool privateFolder(const std::string& path, std::string& why)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        why = "it is a symbolic link";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = "it is not a folder";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        why = "it belongs to user " + std::to_string(st.st_uid);
        return false;
    }
    if ((st.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
        why = "its mode cannot be set to 0700";
        return false;
    }
    return true;
}

std::string temporaryBase()
{
    const char* tmpdir = std::getenv("TMPDIR");
    std::string base = tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base;
}

}  // namespace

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
        std::string home(entry.pw_dir);
        while (home.size() > 1 && home.back() == '/')
            home.pop_back();
        return home;
    }
}

std::string NSHomeDirectory()
{
    return CFCopyHomeDirectoryPath().value_or(std::string());
}

std::optional<std::string> CFCopyTemporaryDirectoryPath()
{
    std::lock_guard lock(folderMutex());
    std::string why;
    const std::string base = temporaryBase();
    Fallback& fallback = fallbackFolder();
    if (!fallback.folder.empty()) {
        if (fallback.base == base && privateFolder(fallback.folder, why))
            return fallback.folder;
        fallback = {};  // removed since (by a cleaner of old files), or another base: make a new one
    }
    const std::string folder = base + "/kt6581-" + std::to_string(::geteuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        CFLog("temporary folder " + folder + " cannot be made: " + std::strerror(errno));
        return std::nullopt;
    }
    if (privateFolder(folder, why))
        return folder;
    CFLog("temporary folder " + folder + " is not used: " + why);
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
