// The user's folders.
//
// The home folder comes from the password database (not from $HOME). The
// caches folder is $XDG_CACHE_HOME when that is an absolute path, else
// ".cache" in the home folder. The temporary folder is the user's own:
// "kt6581-<uid>" in $TMPDIR (when it is an absolute path) or in /tmp,
// created with mode 0700 and checked, without following links, to be a
// folder owned by the user that no one else can enter. When that name is
// taken by something else (a link, a file, another user's folder), a fresh
// private folder "kt6581-<uid>-XXXXXX" beside it is made instead, kept for
// the life of the process (so it serves only what one process keeps to
// itself) and removed, with all it holds, when the process ends; the process
// holds a lock (flock) on it meanwhile. Never the shared /tmp itself.
// Thread-safe.
//
// Folders that hold the user's files are checked before they are trusted
// (CFFolderRefusal): who owns them and who else may write them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

// The home folder; nullopt when the password database has no usable entry.
std::optional<std::string> CFCopyHomeDirectoryPath();
// The same; "" when there is none.
std::string NSHomeDirectory();

// The caches folder, without a trailing slash (not created); nullopt when
// $XDG_CACHE_HOME is not absolute and there is no home folder.
std::optional<std::string> CFCopyCachesDirectoryPath();

// The temporary folder, without a trailing slash; nullopt, with a log line,
// when no private folder can be made.
std::optional<std::string> CFCopyTemporaryDirectoryPath();
// The same with a trailing "/"; "" when there is none (check before forming
// a path from it).
std::string NSTemporaryDirectory();

// Removes the fresh temporary folders (above) of this user's processes that
// died without removing theirs: those beside the usual name that are the
// user's own, no symbolic link, of mode 0700 and locked by no one. Each is
// handed to clean first, while it is held, then removed with what it still
// holds. The number removed.
size_t CFRemoveAbandonedTemporaryFolders(const std::function<void(const std::string& folder)>& clean);

// What a folder is trusted with.
enum class CFFolderUse {
    // Only this user may enter it: the user's own folder, itself no
    // symbolic link, of mode 0700 (a wider mode is narrowed to 0700).
    Private,
    // The user's files go in it: the user's own folder (a symbolic link to
    // one is followed) that no one else can write.
    Own,
    // It holds a folder of the kinds above, which whoever can write it could
    // replace: the user's or root's, writable by no one else unless its
    // sticky bit keeps others from renaming what is not theirs.
    Holder,
};

// Nullopt when the folder at path can be trusted for the use; otherwise
// why not, naming the folder and, when it is someone else's, its owner
// ("/home/u/.cache/imagecapture belongs to user 1001 (mallory)").
std::optional<std::string> CFFolderRefusal(const std::string& path, CFFolderUse use);

// Creates the folder (its parent must exist) with mode 0700 when it does
// not exist, then checks it as CFFolderRefusal does.
std::optional<std::string> CFMakeFolder(const std::string& path, CFFolderUse use);

// The owner of a file as the checks above see it, from the owner its status
// gives. A second user is seldom at hand, so tests replace it to fake a
// folder that someone else made; nullptr restores the status's owner.
using CFFileOwnerTest = std::function<uid_t(const std::string& path, uid_t owner)>;
void CFSetFileOwnerTestForTesting(CFFileOwnerTest test);
// The owner of the file at path, whose status gives owner, as the checks
// above see it.
uid_t CFFileOwner(const std::string& path, uid_t owner);
