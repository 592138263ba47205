// The installer: checks a package whole, then unpacks its bundles with
// libarchive into a staging folder and moves them into place.
#include "Installer.h"

#include "CoreFoundation.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The only member allowed outside the payload folder, matched against the normalised name, so
// "./PackageInfo" counts as the manifest too.
constexpr const char* kManifestName = "PackageInfo";
constexpr const char* kPayloadName = "Payload";
// Larger manifests are refused.
constexpr la_int64_t kManifestLimit = 64 * 1024;
// Links followed while resolving one link's target.
constexpr int kLinkFollowLimit = 40;

using Components = std::vector<std::string>;

// Custom deleters, so the reader and writer are freed on every return path of the two passes.
struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct DiskWriterCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveCloser>;
using DiskWriter = std::unique_ptr<archive, DiskWriterCloser>;

// Joins components with '/', starting at index from, so joined({"Payload","A.app","x"}, 1) gives
// "A.app/x"; an empty range gives "".
std::string joined(const Components& parts, std::size_t from = 0)
{
    std::string out;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (!out.empty())
            out += '/';
        out += parts[i];
    }
    return out;
}

// Splits a member name into components, dropping "." and empty ones. False
// for an absolute name or one with "..".
bool splitMemberName(const std::string& name, Components& parts)
{
    // The result is built from scratch, so a caller may reuse one vector across calls.
    parts.clear();
    if (name.empty() || name.front() == '/')
        return false;
    std::size_t start = 0;
    // Uses <= so the last component is still read when the name has no trailing '/'; e.g.
    // "Payload/./A.app//x" yields {"Payload","A.app","x"}.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        std::string part = name.substr(start, end - start);
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        start = end + 1;
    }
    // A name made only of "." and '/' (such as "./") has no components and is refused too.
    return !parts.empty();
}

// Unlike splitMemberName, keeps ".." components for the walk in linkStaysInBundle and does not
// reject a leading '/'; callers test for an absolute or empty target before calling.
Components splitLinkTarget(const std::string& target)
{
    Components parts;
    std::size_t start = 0;
    while (start <= target.size()) {
        std::size_t end = target.find('/', start);
        if (end == std::string::npos)
            end = target.size();
        std::string part = target.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

// The leading-'.' rule also keeps a bundle name from matching the ".kt6581-install-" staging
// folder or the ".previous" aside name used during the move.
bool isSafeBundleName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.front() != '.' &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Both passes read the package through one open descriptor, so a file put
// in its place after the check is never unpacked.
ArchiveReader openPackage(int fd, const std::string& path, std::string& error)
{
    // Rewinds the shared descriptor, so the second pass starts at the archive's first byte after
    // the first pass has read to its end.
    if (lseek(fd, 0, SEEK_SET) != 0) {
        error = "cannot read the package " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    ArchiveReader reader(archive_read_new());
    if (!reader) {
        error = "out of memory";
        return nullptr;
    }
    // Tar in any of its forms, plain or gzip-compressed; no filter that runs
    // an outside program.
    archive_read_support_format_tar(reader.get());
    archive_read_support_filter_gzip(reader.get());
    // 64 KiB is the read block size handed to libarchive.
    if (archive_read_open_fd(reader.get(), fd, 64 * 1024) != ARCHIVE_OK) {
        error = "cannot read the package " + path + ": " + archive_error_string(reader.get());
        return nullptr;
    }
    return reader;
}

// What a member is, as both passes see it: its kind and what it links to.
std::string memberSignature(archive_entry* entry)
{
    // The file type's numeric value, then the hard-link and symlink targets, each on its own line;
    // two members match only if all three agree.
    std::string signature = std::to_string(archive_entry_filetype(entry));
    if (const char* hardlink = archive_entry_hardlink(entry))
        signature += std::string("\nhard:") + hardlink;
    if (const char* symlink = archive_entry_symlink(entry))
        signature += std::string("\nlink:") + symlink;
    return signature;
}

// What the first pass learns of a package.
struct PackagePlan {
    // Taken from the manifest's "identifier" and returned to the caller.
    std::string identifier;
    // Every member by its normalised name, with its signature.
    std::map<std::string, std::string> signatures;
    // Bundle names in manifest order, which is also the order they are moved into place.
    std::vector<std::string> bundles;
    // Payload members by their path inside the payload.
    std::set<std::string> members;
    // Regular files and accepted hard links, by inner path; a hard link may only point at a path
    // already in this set.
    std::set<std::string> files;
    // Symbolic link inner path to its raw, unresolved target.
    std::map<std::string, std::string> links;
    std::set<std::string> directories;
};

// Reads the whole manifest in one archive_read_data call into a buffer sized from the header, so
// its size is bounded by kManifestLimit before any memory is taken.
bool readManifest(archive* reader, archive_entry* entry, PackagePlan& plan, std::string& error)
{
    if (archive_entry_filetype(entry) != AE_IFREG) {
        error = "the manifest is not a file";
        return false;
    }
    la_int64_t size = archive_entry_size(entry);
    if (size <= 0 || size > kManifestLimit) {
        error = "the manifest is empty or too large";
        return false;
    }
    std::string data(static_cast<std::size_t>(size), '\0');
    la_ssize_t got = archive_read_data(reader, data.data(), data.size());
    // A short read (fewer bytes than the header announced) or a read error both count as failure.
    if (got != size) {
        error = "cannot read the manifest";
        return false;
    }
    std::string why;
    CFDictionaryRef root = CFDictionaryCast(
        CFPropertyListCreateWithBytes(data.data(), data.size(), nullptr, &why, static_cast<std::size_t>(kManifestLimit)));
    if (!root) {
        error = "the manifest is not a property-list dictionary" + (why.empty() ? std::string() : ": " + why);
        return false;
    }
    std::optional<std::string> identifier = CFStringGetOptionalValue(CFDictionaryGetValue(root, "identifier"));
    if (!identifier || identifier->empty()) {
        error = "the manifest names no identifier";
        return false;
    }
    plan.identifier = *identifier;
    CFArrayRef bundles = CFArrayCast(CFDictionaryGetValue(root, "bundles"));
    // An absent or non-array "bundles" value is treated the same as an empty list here and
    // refused.
    if (CFArrayGetCount(bundles) == 0) {
        error = "the manifest lists no bundles";
        return false;
    }
    // Every entry must be a string with a usable name; duplicates are caught later in
    // checkPackage, once the list is complete.
    for (const CFTypeRef& value : CFArrayCopyValues(bundles)) {
        std::optional<std::string> name = CFStringGetOptionalValue(value);
        if (!name || !isSafeBundleName(*name)) {
            error = "the manifest lists a bundle with an unusable name";
            return false;
        }
        plan.bundles.push_back(*name);
    }
    return true;
}

// Follows a link's target through the package's own links; false when it
// leaves the link's bundle, is absolute, or loops.
bool linkStaysInBundle(const std::string& linkPath, const PackagePlan& plan)
{
    // The walk keeps a stack of components from the payload root; e.g. link "A.app/Contents/L"
    // starts with stack {"A.app","Contents"}.
    Components stack;
    splitMemberName(linkPath, stack);
    stack.pop_back(); // the folder that holds the link
    std::deque<std::string> pending;
    const std::string& first = plan.links.at(linkPath);
    if (first.empty() || first.front() == '/')
        return false;
    for (std::string& part : splitLinkTarget(first))
        pending.push_back(std::move(part));
    int followed = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        // Climbing is refused once only the bundle's folder is left: from {"A.app","Contents"},
        // "../Resources/f" ends at {"A.app","Resources","f"} and passes, while "../../B.app"
        // reaches {"A.app"} and fails.
        if (part == "..") {
            if (stack.size() <= 1)
                return false; // above the bundle's own folder
            stack.pop_back();
            continue;
        }
        stack.push_back(part);
        // Each prefix is looked up as a link, so links met part-way through the target are
        // followed too.
        auto link = plan.links.find(joined(stack));
        if (link == plan.links.end())
            continue;
        // The count covers every link followed in one walk; two links pointing at each other are
        // refused after 41 follows.
        if (++followed > kLinkFollowLimit || link->second.empty() || link->second.front() == '/')
            return false;
        // The link's own name is replaced by its target, resolved from the folder that holds it.
        stack.pop_back();
        Components target = splitLinkTarget(link->second);
        for (auto it = target.rbegin(); it != target.rend(); ++it)
            pending.push_front(*it);
    }
    return !stack.empty();
}

// The first pass: every member is looked at before anything is written.
bool checkPackage(int fd, const std::string& packagePath, PackagePlan& plan, std::string& error)
{
    // The first pass; it fills plan and stops at the first refused member.
    ArchiveReader reader = openPackage(fd, packagePath, error);
    if (!reader)
        return false;
    bool haveManifest = false;
    archive_entry* entry = nullptr;
    for (;;) {
        int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF)
            break;
        // ARCHIVE_WARN is tolerated; only worse results count as damage.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
            error = std::string("the package is damaged: ") + archive_error_string(reader.get());
            return false;
        }
        const char* rawName = archive_entry_pathname(entry);
        if (rawName == nullptr) {
            error = "a member of the package has no usable name";
            return false;
        }
        std::string name = rawName;
        Components parts;
        if (!splitMemberName(name, parts)) {
            error = "refused member '" + name + "': an absolute name or one with '..'";
            return false;
        }
        std::string normal = joined(parts);
        // Duplicates are found by normalised name, so "Payload/a" and "Payload/./a" count as the
        // same member.
        if (!plan.signatures.emplace(normal, memberSignature(entry)).second) {
            error = "refused member '" + name + "': it occurs twice";
            return false;
        }
        // Only a top-level manifest is read; "Payload/PackageInfo" is handled as an ordinary
        // payload member.
        if (normal == kManifestName) {
            if (!readManifest(reader.get(), entry, plan, error))
                return false;
            haveManifest = true;
            continue;
        }
        if (parts.front() != kPayloadName) {
            error = "refused member '" + name + "': outside the payload";
            return false;
        }
        // The payload folder is recorded in signatures but not in members.
        if (parts.size() == 1)
            continue; // the payload folder itself
        std::string inner = joined(parts, 1);
        const char* hardlink = archive_entry_hardlink(entry);
        if (hardlink != nullptr) {
            Components targetParts;
            // The target must lie under Payload with at least a bundle component and must already
            // be in files, so links to later members, folders or symbolic links are refused.
            if (!splitMemberName(hardlink, targetParts) || targetParts.size() < 2 ||
                targetParts.front() != kPayloadName || !plan.files.count(joined(targetParts, 1))) {
                error = "refused member '" + name + "': a hard link to '" + hardlink +
                        "', which is not an earlier file of the payload";
                return false;
            }
            plan.files.insert(inner);
        } else {
            switch (archive_entry_filetype(entry)) {
            case AE_IFREG:
                plan.files.insert(inner);
                break;
            case AE_IFDIR:
                plan.directories.insert(inner);
                break;
            case AE_IFLNK: {
                const char* target = archive_entry_symlink(entry);
                if (target == nullptr || *target == '\0' || *target == '/') {
                    error = "refused member '" + name + "': a link to an absolute or empty target";
                    return false;
                }
                // Links are only recorded here; whether they stay in their bundle is judged after
                // the loop, once every link is known.
                plan.links[inner] = target;
                break;
            }
            default:
                error = "refused member '" + name + "': neither a file, a folder nor a link";
                return false;
            }
        }
        // Every accepted payload member, bundle folders included, is checked against the bundle
        // list below.
        plan.members.insert(inner);
    }
    if (!haveManifest) {
        error = "the package has no manifest";
        return false;
    }

    std::set<std::string> bundles(plan.bundles.begin(), plan.bundles.end());
    if (bundles.size() != plan.bundles.size()) {
        error = "the manifest lists a bundle twice";
        return false;
    }
    for (const std::string& member : plan.members) {
        Components parts;
        splitMemberName(member, parts);
        // The first component of an inner path is its bundle folder's name.
        if (!bundles.count(parts.front())) {
            error = "refused member 'Payload/" + member + "': not in a bundle that the manifest lists";
            return false;
        }
        // Nothing may be written below a link.
        for (std::size_t depth = 1; depth < parts.size(); ++depth) {
            Components prefix(parts.begin(), parts.begin() + static_cast<long>(depth));
            if (plan.links.count(joined(prefix))) {
                error = "refused member 'Payload/" + member + "': it lies below a link";
                return false;
            }
        }
    }
    // Each bundle needs a folder member of its own name, so a bundle cannot be a file or a link.
    for (const std::string& bundle : plan.bundles) {
        if (!plan.directories.count(bundle)) {
            error = "the payload has no folder for the bundle '" + bundle + "'";
            return false;
        }
    }
    for (const auto& [path, target] : plan.links) {
        if (!linkStaysInBundle(path, plan)) {
            error = "refused member 'Payload/" + path + "': a link to '" + target +
                    "', which points out of its bundle";
            return false;
        }
    }
    return true;
}

// is_directory confirms the final path is a folder even when create_directories made nothing
// because it already existed.
bool makeFolders(const std::string& path, std::string& error)
{
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec || !std::filesystem::is_directory(path, ec)) {
        error = "cannot create the folder " + path + (ec ? ": " + ec.message() : std::string());
        return false;
    }
    return true;
}

// Removes a staging folder and all it holds, never following a link.
void removeTree(const std::string& path)
{
    // Errors are ignored: cleanup is best effort and runs on paths that may already be gone.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// The second pass: the payload into the staging folder.
bool unpackPayload(int fd, const std::string& packagePath, const PackagePlan& plan, const std::string& staging,
                   std::string& error)
{
    // The second pass reads the same descriptor again, rewound by openPackage.
    ArchiveReader reader = openPackage(fd, packagePath, error);
    if (!reader)
        return false;
    DiskWriter writer(archive_write_disk_new());
    if (!writer) {
        error = "out of memory";
        return false;
    }
    // The names are already checked; libarchive is told to refuse anything
    // that would still pass through a link or climb with "..".
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    archive_entry* entry = nullptr;
    // Counts every member the second pass meets, manifest and payload folder included, to compare
    // with the first pass's total.
    std::size_t unpacked = 0;
    for (;;) {
        int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF)
            break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
            error = std::string("the package is damaged: ") + archive_error_string(reader.get());
            return false;
        }
        // Only the members that the check saw, as it saw them.
        const char* rawName = archive_entry_pathname(entry);
        Components parts;
        // A name that cannot be split maps to end() and is treated as an unchecked member.
        auto checked = rawName != nullptr && splitMemberName(rawName, parts)
                           ? plan.signatures.find(joined(parts))
                           : plan.signatures.end();
        if (checked == plan.signatures.end() || checked->second != memberSignature(entry) ||
            ++unpacked > plan.signatures.size()) {
            error = "the package changed while it was being installed";
            return false;
        }
        // The manifest and the payload folder were checked but are not written.
        if (parts.front() != kPayloadName || parts.size() == 1)
            continue;
        // Rewrites the name into the staging folder, e.g. "Payload/A.app/x" becomes
        // "<staging>/A.app/x".
        archive_entry_set_pathname(entry, (staging + "/" + joined(parts, 1)).c_str());
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            Components target;
            splitMemberName(hardlink, target);
            // The hard-link target is rewritten the same way; the first pass made sure it starts
            // with Payload and has a bundle component.
            archive_entry_set_hardlink(entry, (staging + "/" + joined(target, 1)).c_str());
        }
        rc = archive_write_header(writer.get(), entry);
        // Data is copied only for members with a positive size whose header was written.
        if (rc == ARCHIVE_OK && archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            while ((rc = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                    rc = ARCHIVE_FATAL;
                    break;
                }
            }
            // ARCHIVE_EOF from the read loop means the member's data ended normally.
            if (rc == ARCHIVE_EOF)
                rc = ARCHIVE_OK;
        }
        if (rc == ARCHIVE_OK)
            rc = archive_write_finish_entry(writer.get());
        if (rc != ARCHIVE_OK) {
            // The writer's error is preferred; the reader's is used when the writer has none.
            const char* why = archive_error_string(writer.get());
            if (why == nullptr)
                why = archive_error_string(reader.get());
            error = "cannot unpack '" + std::string(archive_entry_pathname(entry)) +
                    "': " + (why != nullptr ? why : "unknown error");
            return false;
        }
    }
    // Fewer members than the first pass saw also counts as a changed package.
    if (unpacked != plan.signatures.size()) {
        error = "the package changed while it was being installed";
        return false;
    }
    // Closing the disk writer is where libarchive finishes deferred work such as folder times, so
    // its failure fails the install.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        error = std::string("cannot finish unpacking: ") + archive_error_string(writer.get());
        return false;
    }
    return true;
}

// Returns an empty string when the path cannot be resolved; callers test for that.
std::string canonical(const std::string& path)
{
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr)
        return {};
    return resolved;
}

} // namespace

KTInstallResult KTInstallPackage(const std::string& packagePath, const std::string& installRoot)
{
    KTInstallResult result;
    // An empty install root means "/"; resolving it gives a real folder path without links.
    std::string root = canonical(installRoot.empty() ? "/" : installRoot);
    struct stat st{};
    if (root.empty() || stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        result.error = "the install root " + installRoot + " is not a folder";
        return result;
    }

    // O_CLOEXEC keeps the descriptor from passing to programs this process executes.
    int fd = open(packagePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.error = "cannot read the package " + packagePath + ": " + std::strerror(errno);
        return result;
    }
    // Closes the descriptor on every return below.
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
    PackagePlan plan;
    if (!checkPackage(fd, packagePath, plan, result.error))
        return result;
    result.identifier = plan.identifier;

    // Avoids a doubled slash for root "/"; root "/tmp/r" gives "/tmp/r/Library/Image
    // Capture/Devices".
    std::string destination = (root == "/" ? std::string() : root) + "/" + kKTDevicesFolder;
    if (!makeFolders(destination, result.error))
        return result;
    // mkdtemp fills in the X's in place; the staging folder lies inside the destination, so the
    // later renames stay within one folder tree.
    std::string pattern = destination + "/.kt6581-install-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        result.error = "cannot create a staging folder in " + destination + ": " + std::strerror(errno);
        return result;
    }
    // The resolved path is the prefix given to every unpacked member name.
    std::string staging = canonical(pattern);
    if (staging.empty()) {
        removeTree(pattern);
        result.error = "cannot resolve the staging folder " + pattern;
        return result;
    }
    if (!unpackPayload(fd, packagePath, plan, staging, result.error)) {
        removeTree(staging);
        return result;
    }

    // Each bundle replaces an earlier install of the same name; the earlier
    // one is kept aside until the new one is in place.
    for (const std::string& bundle : plan.bundles) {
        std::string target = destination + "/" + bundle;
        // The same aside name is reused for each bundle, which works because it is removed at the
        // end of every round.
        std::string aside = staging + "/.previous";
        struct stat existing{};
        // lstat, so an existing link at the target is moved aside itself rather than followed.
        bool hadPrevious = lstat(target.c_str(), &existing) == 0;
        if (hadPrevious && rename(target.c_str(), aside.c_str()) != 0) {
            result.error = "cannot move the earlier " + target + " aside: " + std::strerror(errno);
            removeTree(staging);
            return result;
        }
        // If the new bundle cannot be moved in, the earlier install is put back before the staging
        // folder is removed.
        if (rename((staging + "/" + bundle).c_str(), target.c_str()) != 0) {
            result.error = "cannot move " + bundle + " into " + destination + ": " + std::strerror(errno);
            if (hadPrevious)
                rename(aside.c_str(), target.c_str());
            removeTree(staging);
            return result;
        }
        if (hadPrevious)
            removeTree(aside);
        result.installedBundles.push_back(target);
    }
    // Removes the staging folder, by now emptied of its bundles.
    removeTree(staging);
    result.ok = true;
    return result;
}
