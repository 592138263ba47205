// Where a device module's socket lives, for the host that serves it and the
// clients that look for it.
//
// The folder: "imagecapture" in $XDG_RUNTIME_DIR when that is set to an
// absolute path of a folder that belongs to the user, else "imagecapture"
// in the user's caches folder ($XDG_CACHE_HOME, normally "~/.cache", with
// the home folder from the password database). Both come from what only
// the user controls, so the host and its clients always meet in the same
// folder and no other user can take it first. The host creates the folder
// (and a missing caches folder) with mode 0700. A folder that is a symbolic
// link or someone else's, or a caches folder that others can write, is an
// error that names the folder and its owner, for the host and the client
// alike: neither then looks elsewhere.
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

// The environment variable that makes a module quit once no client has been
// connected for its value in seconds: set by programs that start a module on
// demand (ICDHost.h).
constexpr const char* kQuitWhenIdleVariable = "ICADEVICES_QUIT_WHEN_IDLE";

// The folder for module sockets (not created or checked); "" with why when
// there is none (no $XDG_RUNTIME_DIR of the user's and no home folder).
std::string socketFolder(std::string* why = nullptr);

// The folder, created 0700 when missing; "" with why when it cannot be made
// or is not safe to use.
std::string prepareSocketFolder(std::string* why);

// The socket name for a module name or executable path.
std::string socketNameForModule(std::string_view moduleOrExecutable);

// The socket path: a path (containing '/') as it is, else the module's
// socket in socketFolder(); "" with why when there is no folder, or when it
// exists and is not safe to use (a missing folder is no error here: the
// module is then not running).
std::string socketPathFor(std::string_view moduleOrPath, std::string* why = nullptr);

}  // namespace icasocket
