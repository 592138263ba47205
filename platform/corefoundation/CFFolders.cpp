// The user's home and temporary folders.
#include "CFFolders.h"

#include "CFBase.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::mutex& folderMutex()
{
    static std::mutex m;
    return m;
}

// A fresh temporary folder that this process made because the usual name
// was taken. The process holds a lock (flock) on it for as long as it lives,
// which tells a live process's folder from one whose process died, and
// removes it, with all it holds, when it ends.
struct MadeFolder {
    std::string base;   // the folder it was made in
    std::string path;
    int lock = -1;      // an open descriptor of the folder, locked
    pid_t maker = 0;
};

// The folders this process made: the one in use last, earlier ones (made
// for another base) before it. Under folderMutex().
class MadeFolders {
public:
    MadeFolders() = default;
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;
    // The process ends: its folders go (not in a child that a fork made,
    // whose folders are its parent's).
    ~MadeFolders()
    {
        for (const MadeFolder& made : folders)
            if (made.maker == ::getpid()) {
                std::error_code error;
                std::filesystem::remove_all(made.path, error);
                ::close(made.lock);
            }
    }
    std::vector<MadeFolder> folders;
};

MadeFolders& madeFolders()
{
    static MadeFolders made;
    return made;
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

std::string usualTemporaryName()
{
    return "kt6581-" + std::to_string(::geteuid());
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the folder at path (never through a link) and locks it without
// waiting: the descriptor, or -1 when the folder is gone, is no longer the
// one at path, or someone holds the lock.
int openLocked(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat held {}, named {};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &held) != 0 || held.st_nlink == 0 ||
        ::lstat(path.c_str(), &named) != 0 || !sameFile(held, named)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A fresh private folder "<usual>-XXXXXX" in base, locked; nullopt with a log
// line when none can be made. Under folderMutex().
std::optional<MadeFolder> makeFreshFolder(const std::string& base)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string pattern = base + "/" + usualTemporaryName() + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            CFLog("temporary folder in " + base + " cannot be made: " + std::strerror(errno));
            return std::nullopt;
        }
        // A cleaner that took the new folder for a dead process's before it
        // was locked removes it: then another one is made.
        const int lock = openLocked(pattern);
        if (lock >= 0)
            return MadeFolder{base, pattern, lock, ::getpid()};
    }
    CFLog("temporary folder in " + base + " cannot be kept: each new one was removed at once");
    return std::nullopt;
}

// "XXXXXX" as mkdtemp fills it.
bool isFreshFolderSuffix(const std::string& text)
{
    if (text.size() != 6)
        return false;
    for (const char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

}  // namespace

void CFSetFileOwnerTestForTesting(CFFileOwnerTest test)
{
    std::lock_guard lock(ownerTestMutex());
    ownerTest() = std::move(test);
}

uid_t CFFileOwner(const std::string& path, uid_t owner)
{
    return ownerOf(path, owner);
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
    auto& made = madeFolders().folders;
    if (!made.empty() && made.back().base == base) {
        if (!CFFolderRefusal(made.back().path, CFFolderUse::Private))
            return made.back().path;
        // Removed since, or no longer private: a new one is made.
        ::close(made.back().lock);
        made.pop_back();
    }
    const std::string folder = base + "/" + usualTemporaryName();
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        CFLog("temporary folder " + folder + " cannot be made: " + std::strerror(errno));
        return std::nullopt;
    }
    const auto refusal = CFFolderRefusal(folder, CFFolderUse::Private);
    if (!refusal)
        return folder;
    CFLog("temporary folder " + folder + " is not used: " + *refusal);
    auto fresh = makeFreshFolder(base);
    if (!fresh)
        return std::nullopt;
    made.push_back(std::move(*fresh));
    return made.back().path;
}

size_t CFRemoveAbandonedTemporaryFolders(const std::function<void(const std::string& folder)>& clean)
{
    const std::string base = temporaryBase();
    const std::string prefix = usualTemporaryName() + "-";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(base.c_str()), &::closedir);
    if (!dir)
        return 0;
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name.rfind(prefix, 0) == 0 && isFreshFolderSuffix(name.substr(prefix.size())))
            found.push_back(base + "/" + name);
    }
    size_t removed = 0;
    for (const std::string& path : found) {
        // Only a folder as a process of this user made it: its own, no
        // link, closed to everyone else; and unlocked, so its process died.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 ||
            ownerOf(path, st.st_uid) != ::geteuid())
            continue;
        const int lock = openLocked(path);
        if (lock < 0)
            continue;
        if (clean)
            clean(path);
        std::error_code error;
        std::filesystem::remove_all(path, error);
        removed += !error;
        ::close(lock);
    }
    return removed;
}

std::string NSTemporaryDirectory()
{
    const auto folder = CFCopyTemporaryDirectoryPath();
    return folder ? *folder + "/" : std::string();
}
