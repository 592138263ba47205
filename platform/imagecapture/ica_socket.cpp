/*
 * Works out where module sockets live, creates that folder for the host, and turns a module name
 * or path into a socket path for clients. socketFolder takes the runtime folder from usableXdg or
 * else the caches folder. prepareSocketFolder makes and checks it. socketPathFor checks a folder
 * that already exists before joining it with socketNameForModule's name. A failure returns "" and,
 * when why is non-null, a message in *why.
 */
#include "ica_socket.h"

#include "CFFolders.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace icasocket {

namespace {

void setWhy(std::string* why, std::string text)
{
    if (why != nullptr)
        *why = std::move(text);
}

// $XDG_RUNTIME_DIR when it is set to a folder of this user.
std::optional<std::string> usableXdg()
{
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    // An unset or relative value is refused, so the folder never depends on the current directory.
    if (xdg == nullptr || xdg[0] != '/')
        return std::nullopt;
    struct stat st {};
    // lstat does not follow links, so a symbolic link named by the variable fails S_ISDIR and is
    // refused.
    if (lstat(xdg, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return std::nullopt;
    return std::string(xdg);
}

constexpr const char* kFolderName = "/imagecapture";

}  // namespace

std::string socketFolder(std::string* why)
{
    if (const auto xdg = usableXdg())
        return *xdg + kFolderName;
    if (const auto caches = CFCopyCachesDirectoryPath())
        return *caches + kFolderName;
    setWhy(why, "there is no folder for module sockets: no $XDG_RUNTIME_DIR of this user and no home folder");
    return "";
}

std::string prepareSocketFolder(std::string* why)
{
    const bool runtime = usableXdg().has_value();
    const std::string folder = socketFolder(why);
    if (folder.empty())
        return "";
    // $XDG_RUNTIME_DIR belongs to the session; the caches folder is made
    // here when it is missing, and checked.
    std::optional<std::string> refusal;
    // Only the caches route makes the parent, which is the folder with kFolderName cut from its
    // end. The runtime folder is left as the session made it.
    if (!runtime)
        refusal = CFMakeFolder(folder.substr(0, folder.size() - std::string_view(kFolderName).size()),
                               CFFolderUse::Holder);
    if (!refusal)
        refusal = CFMakeFolder(folder, CFFolderUse::Private);
    if (refusal) {
        setWhy(why, *refusal);
        return "";
    }
    return folder;
}

std::string socketNameForModule(std::string_view moduleOrExecutable)
{
    std::string_view name = moduleOrExecutable;
    if (const size_t slash = name.find_last_of('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    std::string out;
    for (const char c : name) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == ' ' || c == '.' || c == '_' || c == '-';
        out.push_back(keep ? c : '_');
    }
    // Input ending in '/' leaves an empty name, and "." or ".." would name the folder itself or
    // its parent; all three become "module.sock".
    if (out.empty() || out == "." || out == "..")
        out = "module";
    return out + ".sock";
}

std::string socketPathFor(std::string_view moduleOrPath, std::string* why)
{
    if (moduleOrPath.find('/') != std::string_view::npos)
        return std::string(moduleOrPath);
    const std::string folder = socketFolder(why);
    if (folder.empty())
        return "";
    struct stat st {};
    // The check is skipped only when lstat reports the folder absent, since no module can be
    // listening there. Any other lstat failure still goes to the check.
    if (lstat(folder.c_str(), &st) == 0 || errno != ENOENT) {
        if (const auto refusal = CFFolderRefusal(folder, CFFolderUse::Private)) {
            setWhy(why, *refusal);
            return "";
        }
    }
    return folder + "/" + socketNameForModule(moduleOrPath);
}

}  // namespace icasocket
