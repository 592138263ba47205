// The object model of the Core Foundation layer.
//
// Every value is an object derived from CFObject and is held through a
// std::shared_ptr: CFTypeRef for any value, CFStringRef, CFNumberRef, ... for
// one type. Holding a reference keeps the object alive; letting it go gives
// it up. There are no retain or release calls.
//
// Scalars (booleans, numbers, strings, data, dates, URLs) never change once
// made. Arrays and dictionaries are live, shared nodes: every holder of one
// sees every edit made through any other holder. Copies are explicit
// (CFArrayCreateMutableCopy and CFDictionaryCreateMutableCopy are shallow,
// CFPropertyListCreateDeepCopy is deep).
//
// A null reference stands for "no value": look-ups answer it for an absent
// entry, creators for a value that cannot be made, and the readers accept it
// (a string read gives "", a count gives 0, an equality test is false unless
// both sides are null).
//
// Containers are not locked: like their platform counterparts, one container
// is used by one thread at a time (or by several only for reading).
// Containers must not hold themselves (directly or through other
// containers): such a cycle is never freed, and the recursive operations
// (equality, deep copy, property-list output) refuse it by their depth limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

using CFIndex = long;
using CFTypeID = unsigned long;
using CFHashCode = unsigned long;

// The answer of the index searches when nothing is found.
constexpr CFIndex kCFNotFound = -1;

// Containers nested deeper than this are refused by the recursive
// operations (property-list input and output, deep copy, equality).
constexpr int kCFMaxNestingDepth = 256;

class CFObject {
public:
    virtual ~CFObject() = default;
    CFObject(const CFObject&) = delete;
    CFObject& operator=(const CFObject&) = delete;

    CFTypeID typeID() const { return typeID_; }

protected:
    explicit CFObject(CFTypeID typeID) : typeID_(typeID) {}

private:
    const CFTypeID typeID_;
};

using CFTypeRef = std::shared_ptr<CFObject>;

// Type identifiers; CFGetTypeID of a null reference is kCFNullTypeID.
enum : CFTypeID {
    kCFNullTypeID = 0,
    kCFBooleanTypeID,
    kCFNumberTypeID,
    kCFStringTypeID,
    kCFDataTypeID,
    kCFDateTypeID,
    kCFArrayTypeID,
    kCFDictionaryTypeID,
    kCFURLTypeID,
    kCFBundleTypeID,
    kCFRunLoopTypeID,
};

inline CFTypeID CFGetTypeID(const CFTypeRef& value)
{
    return value ? value->typeID() : kCFNullTypeID;
}

// Equality by value: numbers compare as numbers across kinds (1 == 1.0,
// exactly, without rounding either side; NaN equals NaN so that a NaN key can
// be found again); booleans are not numbers; strings compare byte by byte;
// arrays element by element; dictionaries as sets of entries. Two null
// references are equal; a null and a value are not.
bool CFEqual(const CFTypeRef& a, const CFTypeRef& b);

// A hash consistent with CFEqual (equal values hash alike).
CFHashCode CFHash(const CFTypeRef& value);

// A short human-readable rendering of a value, for log lines.
std::string CFCopyDescription(const CFTypeRef& value);

// Log lines of the layer (a malformed property list, a refused path, ...).
// They go to standard error, prefixed with "CoreFoundation: ", unless a
// handler is installed; an empty handler restores standard error. Thread-safe;
// the handler runs under the log's lock and must not log itself.
using CFLogHandler = std::function<void(const std::string& line)>;
void CFSetLogHandler(CFLogHandler handler);
void CFLog(const std::string& line);
