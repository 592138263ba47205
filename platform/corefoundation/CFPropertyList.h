// Property lists, read and written with libplist: XML and binary.
//
// A property list is a tree of booleans, numbers, strings, data, dates,
// arrays and dictionaries with string keys. What is read comes back as new,
// mutable containers.
//
// Numbers: an integer comes back signed when it fits a signed 64-bit integer
// or was stored negative, and unsigned when it was stored as an unsigned
// value above 2^63 - 1; a real comes back as a double. Written, a signed
// number is an integer (negative values stay negative), an unsigned number an
// integer (values above 2^63 - 1 in the format's unsigned form), a double a
// real. Dates keep whole microseconds in binary and whole seconds in XML;
// they are read and written from 1932 to 2069 (32-bit seconds from 2001).
//
// Bad input never crashes: a malformed or truncated list, an input larger
// than the limit, containers nested deeper than kCFMaxNestingDepth, shared
// references in a binary list that would expand beyond reason, a string that
// is not UTF-8 or holds a NUL character, or a value that has no place in a
// property list gives no value, one log line saying why and, when asked for,
// the same text in *error. What is read can always be written back.
#pragma once

#include "CFArray.h"
#include "CFBase.h"
#include "CFData.h"
#include "CFDictionary.h"

#include <cstdint>
#include <string>

enum CFPropertyListFormat {
    kCFPropertyListXMLFormat_v1_0 = 100,
    kCFPropertyListBinaryFormat_v1_0 = 200,
};

// The default limit on the size of a property list read: files of the
// layer's users are a few kilobytes, messages a few megabytes.
constexpr std::size_t kCFPropertyListDefaultMaxBytes = 64u << 20;

// Parses XML or binary (told apart by the first bytes). *format, when given,
// receives the format read. Null on failure.
CFTypeRef CFPropertyListCreateWithBytes(const void* bytes, std::size_t length,
                                        CFPropertyListFormat* format = nullptr, std::string* error = nullptr,
                                        std::size_t maxBytes = kCFPropertyListDefaultMaxBytes);
CFTypeRef CFPropertyListCreateWithData(const CFDataRef& data, CFPropertyListFormat* format = nullptr,
                                       std::string* error = nullptr,
                                       std::size_t maxBytes = kCFPropertyListDefaultMaxBytes);

// The list in the format; null when the value cannot be written (a null
// value inside, a key that is not a string, a URL, a date beyond what the
// format holds, nesting too deep).
CFDataRef CFPropertyListCreateData(const CFTypeRef& plist, CFPropertyListFormat format,
                                   std::string* error = nullptr);

// True when CFPropertyListCreateData would write the value.
bool CFPropertyListIsValid(const CFTypeRef& plist, CFPropertyListFormat format);

// A copy in which every array and dictionary is new (scalars, which never
// change, are shared). Null for nesting deeper than kCFMaxNestingDepth.
CFTypeRef CFPropertyListCreateDeepCopy(const CFTypeRef& plist);

// Reads a regular file holding a property list; null, with a log line naming
// the path, when the file is missing, unreadable, not a regular file, larger
// than maxBytes, or not a valid property list.
CFTypeRef CFPropertyListCreateWithContentsOfFile(const std::string& path, CFPropertyListFormat* format = nullptr,
                                                 std::string* error = nullptr,
                                                 std::size_t maxBytes = kCFPropertyListDefaultMaxBytes);
// The same for a list whose root must be a dictionary (a wrong root type is
// refused with its log line).
CFMutableDictionaryRef CFDictionaryCreateWithContentsOfFile(const std::string& path, std::string* error = nullptr,
                                                            std::size_t maxBytes = kCFPropertyListDefaultMaxBytes);
CFMutableArrayRef CFArrayCreateWithContentsOfFile(const std::string& path, std::string* error = nullptr,
                                                  std::size_t maxBytes = kCFPropertyListDefaultMaxBytes);

// Writes the list to path atomically: into a new file beside it, then
// renamed over it, so a reader sees the old file or the whole new one. False,
// with a log line, when it cannot be written.
bool CFPropertyListWriteToFile(const CFTypeRef& plist, const std::string& path,
                               CFPropertyListFormat format = kCFPropertyListXMLFormat_v1_0,
                               std::string* error = nullptr);
inline bool CFDictionaryWriteToFile(const CFDictionaryRef& dictionary, const std::string& path,
                                    CFPropertyListFormat format = kCFPropertyListXMLFormat_v1_0,
                                    std::string* error = nullptr)
{
    return CFPropertyListWriteToFile(dictionary, path, format, error);
}
