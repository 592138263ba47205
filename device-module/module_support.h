// Small pieces that the device module's classes share: log lines, values
// that threads read and write whole, and the process-wide services that
// tests replace (the unit-switch sleeper, the home folder, Darwin posts).
#pragma once

#include <CoreFoundation.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// ---- Log lines ------------------------------------------------------------
//
// The module logs to standard output, one whole line per call:
//   ktLogLine("Scanner Notification Failed.")        the text as given
//   ktLogState("_ICD_ScannerCloseDevice: ...")      "    *** " and the text
//   ktLogError("CGImageCreate failed")             "    ERROR - " and the text
void ktLogLine(std::string_view line);
void ktLogState(std::string_view text);
void ktLogError(std::string_view text);

// ---- Values read and written whole ----------------------------------------

// A value of any copyable type that one thread may write while another reads
// it: every read answers a whole value, the old one or the new one.
template <class T>
class LockedValue {
public:
    LockedValue() = default;
    explicit LockedValue(T value) : value_(std::move(value)) {}
    LockedValue(const LockedValue&) = delete;
    LockedValue& operator=(const LockedValue&) = delete;

    T get() const
    {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value)
    {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

// A string property: none, or a text of its own.
using StringProperty = LockedValue<std::optional<std::string>>;

// A dictionary property that keeps its own copy: the setter stores a deep copy
// of what it is given, and the getter hands out a deep copy, so that no
// holder outside the object can change the stored value.
class DictionaryProperty {
public:
    CFDictionaryRef get() const { return copyOf(value_.get()); }
    void set(const CFDictionaryRef& value) { value_.set(copyOf(value)); }

private:
    static CFDictionaryRef copyOf(const CFDictionaryRef& value)
    {
        return value ? CFDictionaryCast(CFPropertyListCreateDeepCopy(value)) : nullptr;
    }
    LockedValue<CFDictionaryRef> value_;
};

// The standard-I/O file of a unique_ptr; closing it flushes it.
struct StdioFileCloser {
    void operator()(std::FILE* file) const
    {
        if (file != nullptr)
            std::fclose(file);
    }
};
using UniqueStdioFile = std::unique_ptr<std::FILE, StdioFileCloser>;

// ---- Services that tests replace -------------------------------------------

struct VirtualScannerServices {
    // Waits the delay of a functional unit switch (at most
    // kMaxUnitDelaySeconds). Default: sleeps on the calling thread.
    std::function<void(std::chrono::seconds)> sleep;
    // The user's home folder, where the working folder "KT6581" is made.
    // Default: the home folder of the password database; nullopt when there
    // is none.
    std::function<std::optional<std::string>()> homeFolder;
    // Posts a Darwin notification; answers notify_post's status (0: posted).
    // Default: notify_post.
    std::function<uint32_t(const char* name)> notifyPost;
};

// Replaces the services from now on; an empty member restores its default.
// Thread-safe.
void VirtualScannerSetServices(VirtualScannerServices services);
// The services in force, with every member filled.
VirtualScannerServices VirtualScannerGetServices();

// ---- The working folder ----------------------------------------------------

// Makes the working folder ready for the scanner's files: creates it with
// mode 0700 when it does not exist (any missing parents with the usual
// mode), then checks it: a folder that another user owns, or that others
// can write, is refused. Nullopt when it can be used; else why not, naming
// the folder and its owner.
std::optional<std::string> prepareWorkingFolder(const std::string& folder);

// ---- Text for log lines --------------------------------------------------------

// Outside text made safe for a log line: control characters and bytes of
// broken UTF-8 as \xNN escapes, cut to at most maxBytes bytes (with "...").
std::string printableText(std::string_view text, std::size_t maxBytes = 200);
