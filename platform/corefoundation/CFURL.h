// File locations.
//
// A URL here is a file location made from an absolute POSIX path; relative
// paths are refused (nothing below may resolve against a working folder it
// does not know).
#pragma once

#include "CFBase.h"
#include "CFString.h"

#include <string>
#include <string_view>

class CFURL final : public CFObject {
public:
    static std::shared_ptr<CFURL> make(std::string path, bool isDirectory);
    const std::string& path() const { return path_; }
    bool isDirectory() const { return isDirectory_; }

private:
    CFURL(std::string path, bool isDirectory)
        : CFObject(kCFURLTypeID), path_(std::move(path)), isDirectory_(isDirectory) {}
    const std::string path_;
    const bool isDirectory_;
};

using CFURLRef = std::shared_ptr<CFURL>;

enum CFURLPathStyle { kCFURLPOSIXPathStyle = 0 };

inline CFTypeID CFURLGetTypeID() { return kCFURLTypeID; }

// A file URL for an absolute POSIX path. Repeated and trailing slashes are
// dropped ("/" stays "/"). Null, with a log line, for an empty or relative
// path, one holding a NUL byte or one that is not valid UTF-8.
CFURLRef CFURLCreateWithFileSystemPath(std::string_view path, CFURLPathStyle style, bool isDirectory);
CFURLRef CFURLCreateWithFileSystemPath(const CFStringRef& path, CFURLPathStyle style, bool isDirectory);

// The path, without a trailing slash (except "/"); "" for a null URL.
std::string CFURLGetFileSystemPath(const CFURLRef& url);
CFStringRef CFURLCopyFileSystemPath(const CFURLRef& url, CFURLPathStyle style = kCFURLPOSIXPathStyle);
// Whether the URL names a folder.
bool CFURLHasDirectoryPath(const CFURLRef& url);
// "file://" and the percent-encoded path, with a trailing slash for a folder.
std::string CFURLGetString(const CFURLRef& url);
// The last path component ("" for "/"), and its extension after the last dot
// ("" when none).
std::string CFURLCopyLastPathComponent(const CFURLRef& url);
std::string CFURLCopyPathExtension(const CFURLRef& url);
// The URL with one more component; null when the component is empty, holds a
// slash or NUL, or is "." or "..".
CFURLRef CFURLCreateCopyAppendingPathComponent(const CFURLRef& url, std::string_view component, bool isDirectory);

// The value as this type, or null when it is of another type.
inline CFURLRef CFURLCast(const CFTypeRef& value)
{
    return CFGetTypeID(value) == kCFURLTypeID ? std::static_pointer_cast<CFURL>(value) : nullptr;
}
