// Arrays: ordered, shared, mutable lists of values.
//
// An array is a live node: every holder sees the edits of every other.
// CFArrayRef and CFMutableArrayRef name the same type; every array can be
// changed. Null values are refused.
#pragma once

#include "CFBase.h"

#include <initializer_list>
#include <vector>

class CFArray final : public CFObject {
public:
    static std::shared_ptr<CFArray> make() { return std::shared_ptr<CFArray>(new CFArray()); }
    // The layer's own access; code above uses the CFArray functions.
    std::vector<CFTypeRef>& values() { return values_; }
    const std::vector<CFTypeRef>& values() const { return values_; }

private:
    CFArray() : CFObject(kCFArrayTypeID) {}
    std::vector<CFTypeRef> values_;
};

using CFArrayRef = std::shared_ptr<CFArray>;
using CFMutableArrayRef = CFArrayRef;

inline CFTypeID CFArrayGetTypeID() { return kCFArrayTypeID; }

CFMutableArrayRef CFArrayCreateMutable();
// An array of the values; null when one of them is null.
CFMutableArrayRef CFArrayCreate(std::initializer_list<CFTypeRef> values);
CFMutableArrayRef CFArrayCreate(const std::vector<CFTypeRef>& values);
// A new array holding the same values (the values themselves are shared).
CFMutableArrayRef CFArrayCreateMutableCopy(const CFArrayRef& array);

// 0 for a null array.
CFIndex CFArrayGetCount(const CFArrayRef& array);
// Null for an index outside 0 ..< count, or a null array.
CFTypeRef CFArrayGetValueAtIndex(const CFArrayRef& array, CFIndex index);
// The values at this moment; the array may be changed while they are walked.
std::vector<CFTypeRef> CFArrayCopyValues(const CFArrayRef& array);
// The first index whose value is CFEqual to value, or kCFNotFound.
CFIndex CFArrayGetFirstIndexOfValue(const CFArrayRef& array, const CFTypeRef& value);
bool CFArrayContainsValue(const CFArrayRef& array, const CFTypeRef& value);

// The changes answer false (and change nothing) for a null array or value
// and for an index outside the array.
bool CFArrayAppendValue(const CFArrayRef& array, const CFTypeRef& value);
// index may equal the count (appends).
bool CFArrayInsertValueAtIndex(const CFArrayRef& array, CFIndex index, const CFTypeRef& value);
// Replaces the value at index; index may equal the count (appends).
bool CFArraySetValueAtIndex(const CFArrayRef& array, CFIndex index, const CFTypeRef& value);
bool CFArrayRemoveValueAtIndex(const CFArrayRef& array, CFIndex index);
void CFArrayRemoveAllValues(const CFArrayRef& array);

// The value as this type, or null when it is of another type.
inline CFArrayRef CFArrayCast(const CFTypeRef& value)
{
    return CFGetTypeID(value) == kCFArrayTypeID ? std::static_pointer_cast<CFArray>(value) : nullptr;
}
