// Where a device module's socket lives, for the host that serves it and the
// clients that look for it.
//
// The folder: "imagecapture" inside the user's runtime folder, which is
// $XDG_RUNTIME_DIR when that is set to an absolute path of a folder that
// belongs to the user, else the user's own temporary folder (the
// CoreFoundation layer's, normally "/tmp/kt6581-<uid>"; never the shared
// temporary folder itself). The host creates it with mode 0700 and refuses
// one that is a symbolic link or belongs to someone else. (When another
// file holds the temporary folder's name, that layer makes a private folder
// of a random name instead, which clients cannot find: the host then logs
// where it listens, as it always does at start.)
//
// The socket: "<module>.sock" in that folder, where <module> is the file name
// of the module's executable (argv[0] without its folders), with every
// character other than letters, digits, blank, '.', '_' and '-' replaced by
// '_'. The KT6581 module, ".../KT6581 Scanner.app/Contents/MacOS/KT6581
// Scanner", listens on "$XDG_RUNTIME_DIR/imagecapture/KT6581 Scanner.sock".
//
// A client names the module (or gives a socket path, anything with a '/').
#pragma once

#include <string>
#include <string_view>

namespace icasocket {

// The folder for module sockets (not created).
std::string socketFolder();

// The folder, created 0700 when missing; "" (with why) when it cannot be
// made or is not safe to use.
std::string prepareSocketFolder(std::string* why);

// The socket name for a module name or executable path.
std::string socketNameForModule(std::string_view moduleOrExecutable);

// The socket path: a path (containing '/') as it is, else the module's
// socket in socketFolder().
std::string socketPathFor(std::string_view moduleOrPath);

// True when a folder exists as a real folder (not a link) of this user, of
// mode 0700 or stricter; with fix, a wider mode is narrowed to 0700.
bool folderIsPrivate(const std::string& path, bool fix, std::string* why);

}  // namespace icasocket
