// kt6581-scan's work: list the module's devices, print their options, or
// scan one page into a document, on the Image Capture client library.
#pragma once

#include "scan_options.h"

#include <ICADevices.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace ktscan {

// Exit statuses.
constexpr int kExitOK = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The text for a status from the framework or the module.
std::string statusText(ICAError status);

// Runs the options; messages go to err, the document's path (or the device
// list, or the options) to out, a document without -o to standard output.
// cancel, when set (by a signal), cancels a scan at its next band, or before
// it starts.
int runScanClient(const ScanOptions& options, std::FILE* out, std::FILE* err, const std::atomic<bool>& cancel);

}  // namespace ktscan
