// Bundles: the main bundle, resource look-up, string tables.
#include "CFBundle.h"

#include "CFPropertyList.h"
#include "CFStringsFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives the folder part of a path: "/a/b" gives "/a", "/a" gives "/", and a path with no slash
// gives "".
std::string parentOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// With no slash, rfind answers npos, and npos + 1 wraps to 0, so the whole path is returned.
std::string lastComponent(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

bool isDirectory(const std::string& path)
{
    struct stat st {};
    // stat follows symbolic links, so a link to a folder counts as a folder.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A piece of a resource path that keeps the look-up inside the bundle.
bool safePiece(std::string_view piece, bool slashesAllowed)
{
    if (piece.find('\0') != std::string_view::npos)
        return false;
    if (!slashesAllowed && piece.find('/') != std::string_view::npos)
        return false;
    // Every slash-separated segment is checked. start runs up to size(), so a trailing empty
    // segment is visited too. "a/../b" and ".." are refused, while "a..b" and "" pass.
    std::size_t start = 0;
    while (start <= piece.size()) {
        const auto end = std::min(piece.find('/', start), piece.size());
        if (piece.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    return true;
}

// Builds folder/subfolder/file, leaving out an empty subfolder: ("/R", "en.lproj", "X.strings")
// gives "/R/en.lproj/X.strings".
std::string joined(const std::string& folder, std::string_view subfolder, const std::string& file)
{
    std::string path = folder;
    if (!subfolder.empty()) {
        path += '/';
        path += subfolder;
    }
    path += '/';
    path += file;
    return path;
}

bool readWholeFile(const std::string& path, std::size_t limit, std::string& bytes, std::string& why)
{
    // O_NONBLOCK keeps open from waiting on a FIFO; the regular-file check below then refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    struct stat st {};
    // The size is checked before reading, and again while reading below, because the file can grow
    // between fstat and read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || std::uintmax_t(st.st_size) > limit) {
        why = S_ISREG(st.st_mode) ? "it is larger than " + std::to_string(limit) + " bytes" : "not a regular file";
        ::close(fd);
        return false;
    }
    bytes.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried. Every other exit closes fd first.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        bytes.append(buffer, std::size_t(n));
        if (bytes.size() > limit) {
            why = "it is larger than " + std::to_string(limit) + " bytes";
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

std::mutex& mainMutex()
{
    static std::mutex m;
    return m;
}

// Set by CFBundleSetMainBundle. When non-null, it takes the place of the bundle found from the
// executable.
CFBundleRef& mainOverride()
{
    static CFBundleRef bundle;
    return bundle;
}

CFBundleRef findMainBundle()
{
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink adds no terminating NUL and fills the whole buffer when the path may be cut, so
    // that case is refused too.
    if (n <= 0 || std::size_t(n) >= sizeof buffer) {
        CFLog("main bundle: the executable's location cannot be read");
        return nullptr;
    }
    const std::string exe(buffer, std::size_t(n));
    const std::string macos = parentOf(exe);
    const std::string contents = parentOf(macos);
    // An executable at X/Contents/MacOS/tool opens X as a structured bundle;
    // /Apps/Foo.app/Contents/MacOS/foo gives /Apps/Foo.app. Otherwise, or when that open fails,
    // the executable's own folder is opened flat.
    if (lastComponent(macos) == "MacOS" && lastComponent(contents) == "Contents") {
        if (auto bundle = CFBundle::open(parentOf(contents), false))
            return bundle;
    }
    return CFBundle::open(macos, true);
}

}  // namespace

CFBundle::CFBundle(std::string path, std::string resources, CFDictionaryRef info)
    : CFObject(kCFBundleTypeID), path_(std::move(path)), resources_(std::move(resources)), info_(std::move(info))
{
}

std::shared_ptr<CFBundle> CFBundle::open(const std::string& path, bool flat)
{
    // Only an absolute path to an existing folder is accepted; a relative path answers null.
    if (path.empty() || path.front() != '/' || !isDirectory(path))
        return nullptr;
    // A flat bundle uses its own folder as its resources folder and has an empty info dictionary.
    if (flat)
        return std::shared_ptr<CFBundle>(new CFBundle(path, path, CFDictionaryCreateMutable()));
    if (!isDirectory(path + "/Contents"))
        return nullptr;
    const std::string infoPath = path + "/Contents/Info.plist";
    CFDictionaryRef info;
    struct stat st {};
    // Info.plist is read only when it exists, so a bundle without one logs nothing. An unreadable
    // one falls back to the empty dictionary below.
    if (::stat(infoPath.c_str(), &st) == 0)
        info = CFDictionaryCreateWithContentsOfFile(infoPath);  // logs when unreadable
    if (!info)
        info = CFDictionaryCreateMutable();
    return std::shared_ptr<CFBundle>(new CFBundle(path, path + "/Contents/Resources", info));
}

// Returns the key-to-text map of one strings file, cached by its full path. The pointer stays
// valid because inserting into an unordered_map never moves its elements.
const std::unordered_map<std::string, std::string>* CFBundle::table(const std::string& file)
{
    // Called with mutex_ held.
    if (const auto it = tables_.find(file); it != tables_.end())
        return &it->second;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return nullptr;  // no such table: looked for again next time
    std::string bytes, why;
    CFStringsTable parsed;
    // A file that is too large, unreadable or malformed is still cached, with the entries parsed
    // before the error or none. Its failure is therefore logged once rather than at every look-up.
    if (readWholeFile(file, kCFStringsFileMaxBytes, bytes, why)) {
        parsed = CFStringsFileParse(bytes);
        if (!parsed.error.empty())
            CFLog("string table " + file + ": " + parsed.error + " (" + std::to_string(parsed.entries.size()) +
                  " entries before it kept)");
    } else {
        CFLog("string table " + file + " not read: " + why);
    }
    return &tables_.emplace(file, std::move(parsed.entries)).first->second;
}

std::optional<std::string> CFBundle::localized(const std::string& key, const std::string& tableName,
                                               const std::vector<std::string>& languages)
{
    const std::string file = tableName + ".strings";
    // The lock spans the whole search because table() inserts into tables_.
    std::lock_guard lock(mutex_);
    // Each preferred language's .lproj folder is tried in order, then the resources folder itself.
    // The first table holding the key wins, even when a later one also holds it.
    for (const auto& language : languages) {
        if (const auto* t = table(joined(resources_, language + ".lproj", file))) {
            if (const auto it = t->find(key); it != t->end())
                return it->second;
        }
    }
    if (const auto* t = table(joined(resources_, {}, file))) {
        if (const auto it = t->find(key); it != t->end())
            return it->second;
    }
    return std::nullopt;
}

CFBundleRef CFBundleGetMainBundle()
{
    std::lock_guard lock(mainMutex());
    // An installed override wins over the bundle found from the executable.
    if (mainOverride())
        return mainOverride();
    // The executable's bundle is looked for once, on the first call without an override. A failure
    // stays null for the life of the process.
    static const CFBundleRef found = findMainBundle();
    return found;
}

void CFBundleSetMainBundle(const CFBundleRef& bundle)
{
    std::lock_guard lock(mainMutex());
    // Setting null removes the override, so the bundle found from the executable is answered
    // again.
    mainOverride() = bundle;
}

CFBundleRef CFBundleCreate(const std::string& path)
{
    std::string normal = path;
    // Trailing slashes are dropped, keeping a lone "/": "/a/b//" becomes "/a/b".
    while (normal.size() > 1 && normal.back() == '/')
        normal.pop_back();
    // The bundle is opened as structured, so the folder must hold a Contents folder.
    auto bundle = CFBundle::open(normal, false);
    if (!bundle)
        CFLog("bundle " + path + " not opened: it is not an absolute path to a folder with a Contents folder");
    return bundle;
}

CFBundleRef CFBundleCreate(const CFURLRef& url)
{
    if (!url) {
        CFLog("bundle not opened: no URL");
        return nullptr;
    }
    return CFBundleCreate(url->path());
}

std::string CFBundleGetBundlePath(const CFBundleRef& bundle)
{
    return bundle ? bundle->path() : std::string();
}

CFURLRef CFBundleCopyBundleURL(const CFBundleRef& bundle)
{
    return bundle ? CFURLCreateWithFileSystemPath(bundle->path(), kCFURLPOSIXPathStyle, true) : nullptr;
}

std::string CFBundleGetResourcesPath(const CFBundleRef& bundle)
{
    return bundle ? bundle->resourcesPath() : std::string();
}

CFStringRef CFBundleGetIdentifier(const CFBundleRef& bundle)
{
    // Null when the identifier is absent or is not a string.
    return bundle ? CFStringCast(CFDictionaryGetValue(bundle->info(), "CFBundleIdentifier")) : nullptr;
}

CFDictionaryRef CFBundleGetInfoDictionary(const CFBundleRef& bundle)
{
    return bundle ? bundle->info() : nullptr;
}

CFTypeRef CFBundleGetValueForInfoDictionaryKey(const CFBundleRef& bundle, std::string_view key)
{
    return bundle ? CFDictionaryGetValue(bundle->info(), key) : nullptr;
}

std::optional<std::string> CFBundleCopyResourcePath(const CFBundleRef& bundle, std::string_view name,
                                                    std::string_view type, std::string_view subfolder)
{
    if (!bundle || name.empty())
        return std::nullopt;
    // The type may be given with a leading dot, so ".png" and "png" both find icon.png.
    if (!type.empty() && type.front() == '.')
        type.remove_prefix(1);
    // Name and type must be single segments, and the subfolder may have slashes. None of them may
    // contain a ".." segment, and a name of "." is refused as well.
    if (!safePiece(name, false) || !safePiece(type, false) || !safePiece(subfolder, true) || name == ".")
        return std::nullopt;
    std::string file(name);
    if (!type.empty()) {
        file += '.';
        file += type;
    }
    // Unlike localized(), the plain resources folder is tried before the language folders. For
    // ("icon", "png", "img") the order is <Resources>/img/icon.png, then
    // <Resources>/en.lproj/img/icon.png, and so on.
    std::vector<std::string> folders{bundle->resourcesPath()};
    for (const auto& language : CFBundleCopyPreferredLanguages())
        folders.push_back(bundle->resourcesPath() + "/" + language + ".lproj");
    for (const auto& folder : folders) {
        const std::string path = joined(folder, subfolder, file);
        struct stat st {};
        // Any existing entry counts, folders included.
        if (::stat(path.c_str(), &st) == 0)
            return path;
    }
    return std::nullopt;
}

CFURLRef CFBundleCopyResourceURL(const CFBundleRef& bundle, std::string_view name, std::string_view type,
                                 std::string_view subfolder)
{
    const auto path = CFBundleCopyResourcePath(bundle, name, type, subfolder);
    if (!path)
        return nullptr;
    // The URL's directory flag is taken from the file system at this moment.
    return CFURLCreateWithFileSystemPath(*path, kCFURLPOSIXPathStyle, isDirectory(*path));
}

std::vector<std::string> CFBundleCopyPreferredLanguages()
{
    std::vector<std::string> languages;
    const char* value = nullptr;
    // The first of these variables that is set and non-empty decides; later ones are not
    // consulted.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') {
            value = v;
            break;
        }
    }
    if (value != nullptr) {
        std::string locale(value);
        // The encoding and modifier are removed: "pt_BR.UTF-8" becomes "pt_BR".
        locale = locale.substr(0, locale.find_first_of(".@"));
        // "C", "POSIX", and locales with any other characters give no language from the
        // environment.
        bool plain = !locale.empty() && locale != "C" && locale != "POSIX";
        for (const char c : locale)
            plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '_' || c == '-');
        if (plain) {
            // "pt_BR" yields "pt_BR", "pt-BR" and "pt", in that order.
            languages.push_back(locale);
            std::string dashed = locale;
            for (char& c : dashed)
                c = c == '_' ? '-' : c;
            if (dashed != locale)
                languages.push_back(dashed);
            const std::string base = locale.substr(0, locale.find_first_of("_-"));
            if (base != locale)
                languages.push_back(base);
        }
    }
    // "en" and "English" are appended unless already present, so the list is never empty.
    for (const char* fallback : {"en", "English"}) {
        bool present = false;
        for (const auto& l : languages)
            present = present || l == fallback;
        if (!present)
            languages.emplace_back(fallback);
    }
    return languages;
}

CFStringRef CFBundleCopyLocalizedString(const CFBundleRef& bundle, std::string_view key, std::string_view value,
                                        std::string_view tableName)
{
    // An empty table name means "Localizable". A name with a slash or ".." skips the look-up and
    // falls through to the default text.
    const std::string table = tableName.empty() ? std::string("Localizable") : std::string(tableName);
    const std::string k(key);
    std::optional<std::string> text;
    if (bundle && safePiece(table, false))
        text = bundle->localized(k, table, CFBundleCopyPreferredLanguages());
    // If the found text cannot be made into a string, the default text is used as if nothing were
    // found.
    if (text) {
        if (auto s = CFStringCreate(*text))
            return s;
    }
    // The default is value, or key when value is empty. If neither can be made a string, an empty
    // string is answered, so the result is never null.
    auto fallback = CFStringCreate(value.empty() ? key : value);
    return fallback ? fallback : CFString::make(std::string());
}

CFStringRef CFBundleCopyLocalizedString(const CFBundleRef& bundle, const CFStringRef& key, const CFStringRef& value,
                                        const CFStringRef& tableName)
{
    // A null reference reads as "", so a null tableName selects "Localizable" and a null value
    // falls back to key.
    return CFBundleCopyLocalizedString(bundle, std::string_view(CFStringGetString(key)),
                                       std::string_view(CFStringGetString(value)),
                                       std::string_view(CFStringGetString(tableName)));
}
