// Partial documents, raw caches and what a process that died left of them
// (partial_document.h).
#include "partial_document.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kPartialPrefix = "kt6581-partial-";  // the note; the document has a "." before it
constexpr const char* kCachePrefix = "icaRawImage";
constexpr const char* kCacheSuffix = ".ica";
constexpr size_t kRandomLength = 6;

bool isRandomPart(std::string_view text)
{
    if (text.size() != kRandomLength)
        return false;
    for (const char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

std::string randomPart()
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[kRandomLength] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
        // Without the kernel's randomness, the clock and the process id:
        // the name is taken exclusively all the same.
        const uint64_t seed = uint64_t(::getpid()) * 0x9E3779B97F4A7C15ull ^ uint64_t(std::time(nullptr)) ^
                              uint64_t(reinterpret_cast<uintptr_t>(&bytes));
        for (size_t i = 0; i < kRandomLength; ++i)
            bytes[i] = uint8_t(seed >> (8 * i));
    }
    std::string out;
    for (const unsigned char b : bytes)
        out += kAlphabet[b % (sizeof kAlphabet - 1)];
    return out;
}

bool sameFile(const struct stat& a, const struct stat& b) noexcept { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether name in the folder is still the open file fd (not removed or
// replaced since it was opened). Safe in a signal handler.
bool stillNamed(int folderFd, const char* name, int fd) noexcept
{
    struct stat byName {}, open {};
    return ::fstatat(folderFd, name, &byName, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
           sameFile(byName, open);
}

enum class Holding {
    Free,    // a regular file of this user that no one holds locked
    Locked,  // a regular file of this user that a live module holds
    Other,   // missing, not a regular file, or another user's
};

// What path (never followed through a final symbolic link) is. Free: fd is
// open and locked, st its status.
Holding holdingOf(int folderFd, const char* path, int& fd, struct stat& st)
{
    fd = ::openat(folderFd, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return Holding::Other;
    Holding h = Holding::Free;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        h = Holding::Other;
    else if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        h = errno == EWOULDBLOCK ? Holding::Locked : Holding::Other;
    if (h != Holding::Free) {
        ::close(fd);
        fd = -1;
    }
    return h;
}

// Removes name in the folder when it is still the open file fd (whose
// status is st); closes fd.
bool removeIfStill(int folderFd, const char* name, int fd, const struct stat& st)
{
    struct stat byName {};
    const bool removed = ::fstatat(folderFd, name, &byName, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(byName, st) &&
                         ::unlinkat(folderFd, name, 0) == 0;
    ::close(fd);
    return removed;
}

}  // namespace

mode_t currentUmask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0)
            return mode_t(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
    // Without /proc: asked and put back at once.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// ---- The partial document -----------------------------------------------------------

std::optional<PartialDocument> PartialDocument::create(const std::string& folder, const std::string& name,
                                                       const std::string& dotExtension,
                                                       const std::string& temporaryFolder, std::string& why)
{
    PartialDocument d;
    d.folder_ = folder;
    d.name_ = name;
    d.dotExtension_ = dotExtension;
    d.folderFd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.folderFd_ < 0) {
        why = "cannot open the document folder " + folder + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // The folder's own path, with no link in it, for the note.
    char real[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(d.folderFd_);
    const ssize_t n = ::readlink(self.c_str(), real, sizeof real - 1);
    const std::string folderPath = n > 0 ? std::string(real, size_t(n)) : folder;
    if (folderPath.empty() || folderPath[0] != '/') {
        why = "the document folder " + folder + " has no absolute path";
        return std::nullopt;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string random = randomPart();
        d.partialName_ = std::string(".") + kPartialPrefix + random;
        d.fd_ = ::openat(d.folderFd_, d.partialName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0600);
        if (d.fd_ < 0) {
            if (errno == EEXIST)
                continue;
            why = "cannot create the document in " + folder + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (::flock(d.fd_, LOCK_EX) != 0 || !stillNamed(d.folderFd_, d.partialName_.c_str(), d.fd_)) {
            ::close(d.fd_);
            d.fd_ = -1;
            continue;
        }
        // The note comes once the document is locked, so a module that
        // starts now never takes this document for a dead process's.
        d.notePath_ = temporaryFolder + "/" + kPartialPrefix + random;
        const std::string target =
            (folderPath == "/" ? std::string() : folderPath) + "/" + d.partialName_;
        int e = ENAMETOOLONG;  // the remover holds the note's path
        if (d.notePath_.size() < sizeof PartialDocumentRemover::notePath) {
            if (::symlink(target.c_str(), d.notePath_.c_str()) == 0)
                return d;
            e = errno;
        }
        d.notePath_.clear();
        ::unlinkat(d.folderFd_, d.partialName_.c_str(), 0);
        ::close(d.fd_);
        d.fd_ = -1;
        if (e != EEXIST) {
            why = "cannot note the document in the temporary folder " + temporaryFolder + ": " + std::strerror(e);
            return std::nullopt;
        }
    }
    why = "no free name for the document in " + folder;
    return std::nullopt;
}

PartialDocument::PartialDocument(PartialDocument&& other) noexcept { *this = std::move(other); }

PartialDocument& PartialDocument::operator=(PartialDocument&& other) noexcept
{
    if (this != &other) {
        release();
        folderFd_ = std::exchange(other.folderFd_, -1);
        fd_ = std::exchange(other.fd_, -1);
        folder_ = std::move(other.folder_);
        name_ = std::move(other.name_);
        dotExtension_ = std::move(other.dotExtension_);
        partialName_ = std::move(other.partialName_);
        notePath_ = std::exchange(other.notePath_, std::string());
        completed_ = other.completed_;
        published_ = other.published_;
    }
    return *this;
}

PartialDocument::~PartialDocument() { release(); }

void PartialDocument::release()
{
    if (fd_ >= 0 && !published_ && stillNamed(folderFd_, partialName_.c_str(), fd_))
        ::unlinkat(folderFd_, partialName_.c_str(), 0);
    if (!notePath_.empty())
        ::unlink(notePath_.c_str());
    // The lock goes with the last descriptor.
    if (fd_ >= 0)
        ::close(fd_);
    if (folderFd_ >= 0)
        ::close(folderFd_);
    fd_ = folderFd_ = -1;
    notePath_.clear();
}

PartialDocumentRemover PartialDocument::remover() const
{
    PartialDocumentRemover r;
    if (fd_ < 0 || published_)
        return r;
    r.folderFd = folderFd_;
    r.fd = fd_;
    // Both fit: the partial name has a fixed length, and create() refuses a
    // note path that does not fit.
    partialName_.copy(r.partialName, sizeof r.partialName - 1);
    notePath_.copy(r.notePath, sizeof r.notePath - 1);
    return r;
}

void PartialDocumentRemover::remove() const noexcept
{
    if (fd >= 0 && partialName[0] != '\0' && stillNamed(folderFd, partialName, fd))
        ::unlinkat(folderFd, partialName, 0);
    if (notePath[0] != '\0')
        ::unlink(notePath);
}

bool PartialDocument::complete(std::string& why)
{
    if (fd_ < 0 || published_) {
        why = "the document in " + folder_ + " is not being written";
        return false;
    }
    if (completed_)
        return true;
    if (::fchmod(fd_, 0666 & ~currentUmask()) != 0 || ::fsync(fd_) != 0) {
        why = "the document in " + folder_ + " cannot be completed: " + std::strerror(errno);
        return false;
    }
    completed_ = true;
    return true;
}

std::optional<std::string> PartialDocument::publish(std::string& why)
{
    if (!complete(why))
        return std::nullopt;
    // The first free name, taken without replacing a file that appeared
    // meanwhile: renamed where the file system can refuse to replace,
    // else linked (which never replaces) and the partial name removed.
    bool link = false;
    for (uint64_t counter = 0;; ++counter) {
        const std::string candidate =
            name_ + (counter == 0 ? std::string() : " " + std::to_string(counter)) + dotExtension_;
        int r = -1;
        if (!link) {
            r = ::renameat2(folderFd_, partialName_.c_str(), folderFd_, candidate.c_str(), RENAME_NOREPLACE);
            if (r != 0 && (errno == EINVAL || errno == ENOSYS))
                link = true;
        }
        if (link) {
            r = ::linkat(folderFd_, partialName_.c_str(), folderFd_, candidate.c_str(), 0);
            if (r == 0)
                ::unlinkat(folderFd_, partialName_.c_str(), 0);
        }
        if (r == 0) {
            published_ = true;
            ::fsync(folderFd_);
            if (!notePath_.empty())
                ::unlink(notePath_.c_str());
            notePath_.clear();
            return folder_ + "/" + candidate;
        }
        if (errno != EEXIST || counter == UINT64_MAX) {
            why = "the document cannot be named " + folder_ + "/" + candidate + ": " + std::strerror(errno);
            return std::nullopt;
        }
    }
}

// ---- Raw caches -----------------------------------------------------------------------

std::optional<std::pair<int, std::string>> createRawImageCache(const std::string& temporaryFolder, std::string& why)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = temporaryFolder + "/" + kCachePrefix + "XXXXXX" + kCacheSuffix;
        if (path.size() > 511) {
            why = "no raw image cache can be made in the temporary folder " + temporaryFolder + ": its path is too long";
            return std::nullopt;
        }
        const int fd = ::mkostemps(path.data(), 4, O_CLOEXEC);
        if (fd < 0) {
            why = "cannot create the raw image cache in " + temporaryFolder + ": " + std::strerror(errno);
            return std::nullopt;
        }
        // A module starting at this moment may have taken it for a dead
        // one's and removed it: then another.
        struct stat byName {}, open {};
        if (::flock(fd, LOCK_EX) == 0 && ::lstat(path.c_str(), &byName) == 0 && ::fstat(fd, &open) == 0 &&
            sameFile(byName, open))
            return std::make_pair(fd, path);
        ::close(fd);
    }
    why = "no raw image cache could be kept in " + temporaryFolder;
    return std::nullopt;
}

// ---- What a process that died left ------------------------------------------------------

std::size_t removeFilesOfDeadModules(const std::string& temporaryFolder)
{
    const int folderFd = ::open(temporaryFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        return 0;
    DIR* dir = ::fdopendir(::dup(folderFd));
    if (dir == nullptr) {
        ::close(folderFd);
        return 0;
    }
    const std::string cachePrefix = kCachePrefix, cacheSuffix = kCacheSuffix, notePrefix = kPartialPrefix;
    size_t removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() == cachePrefix.size() + kRandomLength + cacheSuffix.size() &&
            name.rfind(cachePrefix, 0) == 0 && name.compare(name.size() - cacheSuffix.size(), std::string::npos,
                                                            cacheSuffix) == 0 &&
            isRandomPart(std::string_view(name).substr(cachePrefix.size(), kRandomLength))) {
            int fd = -1;
            struct stat st {};
            if (holdingOf(folderFd, name.c_str(), fd, st) == Holding::Free)
                removed += removeIfStill(folderFd, name.c_str(), fd, st);
            continue;
        }
        if (name.size() != notePrefix.size() + kRandomLength || name.rfind(notePrefix, 0) != 0 ||
            !isRandomPart(std::string_view(name).substr(notePrefix.size())))
            continue;
        struct stat note {};
        if (::fstatat(folderFd, name.c_str(), &note, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(note.st_mode) ||
            note.st_uid != ::geteuid())
            continue;
        char buffer[4096];
        const ssize_t n = ::readlinkat(folderFd, name.c_str(), buffer, sizeof buffer - 1);
        const std::string target = n > 0 ? std::string(buffer, size_t(n)) : std::string();
        const std::string partialName = "." + name;
        const bool named = target.size() > partialName.size() && target[0] == '/' &&
                           target.compare(target.size() - partialName.size() - 1, std::string::npos,
                                          "/" + partialName) == 0;
        if (named) {
            int fd = -1;
            struct stat st {};
            const Holding h = holdingOf(AT_FDCWD, target.c_str(), fd, st);
            if (h == Holding::Locked)
                continue;  // a live process's document
            if (h == Holding::Free)
                removed += removeIfStill(AT_FDCWD, target.c_str(), fd, st);
        }
        // The note of a dead process, or one that names nothing of ours.
        ::unlinkat(folderFd, name.c_str(), 0);
    }
    ::closedir(dir);
    ::close(folderFd);
    return removed;
}
