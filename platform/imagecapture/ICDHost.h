// Settings of the framework host (ICD_ScannerMain) and seams for tests.
//
// Programs that run a module set the host's settings before they call the
// module's main(); a module never needs this header.
#pragma once

#include "ICADevices.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

struct ICDHostSettings {
    // The socket to listen on; empty: the module's socket for argv[0] in the
    // user's runtime folder (ica_socket.h).
    std::string socketPath;
    // How long ICDSendNotificationAndWaitForReply waits for a client's
    // reply before it counts as a cancel.
    std::chrono::milliseconds replyTimeout = std::chrono::minutes(10);
    // Install handlers for SIGTERM and SIGINT that make the host quit.
    bool handleSignals = true;
    // Reads a connected peer's user id; the default asks the socket
    // (SO_PEERCRED). False: the peer is refused.
    std::function<bool(int fd, uid_t& uid)> peerCredentials;
    // Receives the host's log lines; the default writes them to standard
    // error, prefixed with "ICADevices: ".
    std::function<void(const std::string& line)> log;
    // Called once the socket accepts clients, on a thread of the host's
    // (not the main thread); for programs that start their clients then.
    std::function<void()> onReady;
    // The longest that a client's open of a device waits while the scan of
    // a client that went away is still ending (the longest unwind of a scan
    // and a margin); after that the device is busy.
    std::chrono::milliseconds unwindLimit = std::chrono::seconds(60);
    // Quit once no client has been connected for this long: a module
    // started on demand. None: from the environment variable
    // ICADEVICES_QUIT_WHEN_IDLE (icasocket::kQuitWhenIdleVariable, in
    // seconds), which a program that starts a module on demand sets; without
    // it the module keeps running (started by hand or by the system).
    std::optional<std::chrono::milliseconds> quitWhenIdle;
    // Called on the waiting thread, without the host's lock, once a
    // notification's wait has ended and before its reply is taken (tests
    // hold a wait there to see what a reply that comes later does).
    std::function<void()> notificationWaitEnded;
    // Called on the starting thread once the socket is bound, before it
    // listens (tests act there: another module starts, a signal comes).
    std::function<void()> socketBound;
    // Called on the I/O thread, without the host's lock, each time before
    // it waits for its sockets (tests hold it there, so that what happens
    // meanwhile reaches the host in one turn).
    std::function<void()> socketWaitBegins;
};

// The idle time of ICADEVICES_QUIT_WHEN_IDLE: a number of seconds (a
// fraction allowed, up to a day); none when it is unset or not such a
// number.
std::optional<std::chrono::milliseconds> ICDQuitWhenIdleFromEnvironment();

// Applies to the next ICD_ScannerMain.
void ICDSetHostSettings(ICDHostSettings settings);
ICDHostSettings ICDGetHostSettings();

// Only the same user, or root, is served.
bool ICDPeerIsAllowed(uid_t peer, uid_t self);

// Asks the running host to quit, as a client's quit request does. False
// when no host runs.
bool ICDRequestQuit();

// True while ICD_ScannerMain is accepting clients (its socket exists).
bool ICDHostIsServing();

// ---- Seams for module tests -------------------------------------------------
//
// With a hook set, the entry points answer through it instead of a running
// host, so a module's callbacks can be tested without ICD_ScannerMain.
struct ICDTestHooks {
    // ICDConnectUSBDevice(location) answers this.
    std::function<ICAError(uint32_t location)> connect;
    // Every notification: the dictionary (band pixels included, valid for the
    // call) and whether a reply is awaited. Answers the status and, for a
    // wait, sets the reply.
    std::function<ICAError(const CFDictionaryRef& notification, bool waitsForReply, int32_t& reply)>
        notification;
    // ICDScannerNewObjectInfoCreated.
    std::function<ICAError(const ScannerObjectInfo* parent, uint32_t index, uint32_t* newICAObject)> newObject;
};
void ICDSetTestHooks(ICDTestHooks hooks);

// Makes ICDLookUpAddBandInfoFunction answer this from now on (null: "the
// framework has no band-information function").
void ICDOverrideAddBandInfoFunctionForTesting(ICDAddBandInfoProc proc);

// Hands the profile path of every ICDCreateColorSpace call to observer from
// now on (null: to none); the colour spaces are made as without it.
void ICDObserveColorSpaceProfilePathsForTesting(std::function<void(const std::string& profilePath)> observer);
