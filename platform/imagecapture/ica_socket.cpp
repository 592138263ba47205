#include "ica_socket.h"

#include "CFFolders.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
bool usableXdg(std::string& out)
{
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg == nullptr || xdg[0] != '/')
        return false;
    struct stat st {};
    if (lstat(xdg, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return false;
    out = xdg;
    return true;
}

// The user's runtime folder: $XDG_RUNTIME_DIR when it is usable, else the
// user's own temporary folder.
std::string runtimeFolder()
{
    std::string folder;
    if (usableXdg(folder))
        return folder;
    // The CoreFoundation layer's folder, or, when it cannot make one, a
    // name that the host then fails to make private (and says so).
    if (const auto temporary = CFCopyTemporaryDirectoryPath())
        return *temporary;
    return "/tmp/imagecapture-" + std::to_string(geteuid());
}

bool makePrivateFolder(const std::string& path, std::string* why)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        setWhy(why, "cannot create " + path + ": " + std::strerror(errno));
        return false;
    }
    return folderIsPrivate(path, true, why);
}

}  // namespace

bool folderIsPrivate(const std::string& path, bool fix, std::string* why)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        setWhy(why, path + ": " + std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        setWhy(why, path + " is not a folder (or is a symbolic link)");
        return false;
    }
    if (st.st_uid != geteuid()) {
        setWhy(why, path + " belongs to another user");
        return false;
    }
    if ((st.st_mode & 077) != 0) {
        if (!fix || chmod(path.c_str(), 0700) != 0) {
            setWhy(why, path + " is open to other users");
            return false;
        }
    }
    return true;
}

std::string socketFolder() { return runtimeFolder() + "/imagecapture"; }

std::string prepareSocketFolder(std::string* why)
{
    const std::string runtime = runtimeFolder();
    // $XDG_RUNTIME_DIR belongs to the session and the temporary folder is
    // made private by its maker; the last fallback is made (and checked) here.
    std::string xdg;
    if (!usableXdg(xdg) && !makePrivateFolder(runtime, why))
        return "";
    const std::string folder = runtime + "/imagecapture";
    if (!makePrivateFolder(folder, why))
        return "";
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
    if (out.empty() || out == "." || out == "..")
        out = "module";
    return out + ".sock";
}

std::string socketPathFor(std::string_view moduleOrPath)
{
    if (moduleOrPath.find('/') != std::string_view::npos)
        return std::string(moduleOrPath);
    return socketFolder() + "/" + socketNameForModule(moduleOrPath);
}

}  // namespace icasocket
