// A small device module for the host tests: a callback table that records
// every call it gets, checks the records and blocks the framework hands it,
// and scans a fixed page of bands.
#pragma once

#include "ICADevices.h"

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake {

struct State {
    std::mutex mutex;
    std::vector<std::string> calls;          // in order: "open 0", "open deadbeef", ...
    std::vector<std::string> faults;         // records or blocks that were wrong
    std::vector<std::thread::id> threads;    // the thread of each callback
    ScannerObjectInfo* deviceRecord = nullptr;
    bool inOpen = false;
    bool reentered = false;
    ICAError connectZero = 1;                // ICDConnectUSBDevice(0)
    ICAError connectLocation = 1;            // ICDConnectUSBDevice(kLocation)
    bool sessionOpen = false;
    bool setParametersHadDictionary = false;
    std::vector<ICAError> bandStatuses;      // of each band's send
    std::vector<int32_t> bandReplies;        // the client's reply to each band
    ICAError newObjectStatus = 1;
    uint32_t imageObject = 0;
    bool scanEnded = false;
    uint32_t rowsPerBand = 3;                // rows of each band (the page grows with it)
    uint32_t bands = 4;                      // bands of the page
    std::thread::id buttonThread;            // where the button press was announced
    // Called (on the framework thread, without the lock) as the fake
    // reaches a point: "device open" as the open of its location returns,
    // "open session", "set parameters", "start scan", "band N" before band
    // N is sent, "band N replied", "scan ending" before the scan's callback
    // returns, "close session".
    std::function<void(const std::string& point)> at;
};

State& state();
// Fills gICDScannerCallbackFunctions with the fake's callbacks (and empties
// the slots the module does not support) and clears the state.
void install();

std::vector<std::string> calls();

}  // namespace fake
