// Reaching a device module: connect to the running one, or start it first,
// as the framework launches device modules, and stop it again afterwards.
//
// A module is named by its executable's file name ("KT6581 Scanner"), which
// is also the name of its socket (ICAClient.h). Given as a name, its bundle
// "<name>.app" is looked for beside this program, under
// "../Library/Image Capture/Devices/" from this program's folder, and under
// "/Library/Image Capture/Devices/". Given as a path (anything with a '/'),
// it is a bundle folder or the executable itself.
//
// A module that this program starts writes its standard output and error
// (its log) to "<module>.log" in the folder of the module sockets, runs in
// a session of its own (a Ctrl-C on the terminal reaches this program, which
// cancels the scan, not the module) and quits once no client has been
// connected for a few seconds (ICADEVICES_QUIT_WHEN_IDLE, default 5), so
// that no race between clients that start it, nor a client that dies,
// leaves it behind; stop() asks it to quit at once when no other client is
// connected.
#pragma once

#include "ICAClient.h"

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace ktscan {

struct ModuleTarget {
    std::string name;                       // the module's name (its socket)
    std::optional<std::string> executable;  // where to start it from, when known
};

// Resolves a --module value; false with why when a given path is no module.
bool resolveModule(const std::string& moduleOrPath, ModuleTarget& target, std::string& why);

class ModuleConnection {
public:
    // Connects to the module, starting it when none runs (and it can be
    // found). Null with why on failure.
    static std::unique_ptr<ModuleConnection> open(const ModuleTarget& target, std::string& why);
    ~ModuleConnection();

    ica::Client& client() { return *client_; }
    // True when this program started the module.
    bool started() const { return pid_ > 0; }
    // The log of a module that this program started; "" otherwise.
    const std::string& logPath() const { return logPath_; }
    // The "ERROR - " lines that the module wrote to its log since mark()
    // (only for a module that this program started).
    void mark();
    std::string errorsSinceMark() const;

    // Asks a module that this program started to quit and waits for it
    // (unless another client is connected: then it stays, and quits once
    // idle).
    void stop();

private:
    ModuleConnection() = default;
    // One attempt; again is set when the module reached was quitting.
    static std::unique_ptr<ModuleConnection> attemptOpen(const ModuleTarget& target, std::string& why, bool& again);
    // Waits (a bounded time, then kills it) for a module started here to
    // end; with terminate, asks it to with SIGTERM first.
    static void endModule(pid_t pid, bool terminate);
    std::unique_ptr<ica::Client> client_;
    pid_t pid_ = -1;
    std::string logPath_;
    off_t mark_ = 0;
};

}  // namespace ktscan
