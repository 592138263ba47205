// Dictionaries: shared, mutable maps from keys to values.
//
// A dictionary is a live node: every holder sees the edits of every other.
// CFDictionaryRef and CFMutableDictionaryRef name the same type; every
// dictionary can be changed. Keys are any values, compared with CFEqual (so
// the number keys 1, 1u and 1.0 are one key, and the boolean true is not the
// number 1); string keys can also be given as text. Entries keep the order in
// which their keys were first set. Null keys and values are refused. A key
// must not be changed while it is in a dictionary.
#pragma once

#include "CFBase.h"
#include "CFString.h"

#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class CFDictionary final : public CFObject {
public:
    using Entry = std::pair<CFTypeRef, CFTypeRef>;
    static std::shared_ptr<CFDictionary> make() { return std::shared_ptr<CFDictionary>(new CFDictionary()); }

    // The layer's own access; code above uses the CFDictionary functions.
    const std::vector<Entry>& entries() const { return entries_; }
    const CFTypeRef* find(const CFTypeRef& key) const;
    const CFTypeRef* find(std::string_view key) const;
    // Sets or replaces; false for a null key or value.
    bool set(const CFTypeRef& key, const CFTypeRef& value);
    bool remove(const CFTypeRef& key);
    bool remove(std::string_view key);
    void clear();

private:
    CFDictionary() : CFObject(kCFDictionaryTypeID) {}
    std::ptrdiff_t indexOf(const CFTypeRef& key, CFHashCode hash) const;
    std::ptrdiff_t indexOf(std::string_view key, CFHashCode hash) const;
    void removeAt(std::size_t index);

    std::vector<Entry> entries_;
    std::unordered_multimap<CFHashCode, std::size_t> index_;  // key hash -> entry
};

using CFDictionaryRef = std::shared_ptr<CFDictionary>;
using CFMutableDictionaryRef = CFDictionaryRef;

inline CFTypeID CFDictionaryGetTypeID() { return kCFDictionaryTypeID; }

CFMutableDictionaryRef CFDictionaryCreateMutable();
// A new dictionary holding the same keys and values (the values themselves
// are shared).
CFMutableDictionaryRef CFDictionaryCreateMutableCopy(const CFDictionaryRef& dictionary);

// 0 for a null dictionary.
CFIndex CFDictionaryGetCount(const CFDictionaryRef& dictionary);
// The value under key; null when absent (or for a null dictionary).
CFTypeRef CFDictionaryGetValue(const CFDictionaryRef& dictionary, const CFTypeRef& key);
CFTypeRef CFDictionaryGetValue(const CFDictionaryRef& dictionary, std::string_view key);
bool CFDictionaryContainsKey(const CFDictionaryRef& dictionary, const CFTypeRef& key);
bool CFDictionaryContainsKey(const CFDictionaryRef& dictionary, std::string_view key);

// Sets the value under key, adding the entry or replacing its value. False
// (nothing changes) for a null dictionary, key or value.
bool CFDictionarySetValue(const CFDictionaryRef& dictionary, const CFTypeRef& key, const CFTypeRef& value);
bool CFDictionarySetValue(const CFDictionaryRef& dictionary, std::string_view key, const CFTypeRef& value);
// Adds only when the key is absent; replaces only when it is present.
bool CFDictionaryAddValue(const CFDictionaryRef& dictionary, const CFTypeRef& key, const CFTypeRef& value);
bool CFDictionaryReplaceValue(const CFDictionaryRef& dictionary, const CFTypeRef& key, const CFTypeRef& value);
// True when there was an entry to remove.
bool CFDictionaryRemoveValue(const CFDictionaryRef& dictionary, const CFTypeRef& key);
bool CFDictionaryRemoveValue(const CFDictionaryRef& dictionary, std::string_view key);
void CFDictionaryRemoveAllValues(const CFDictionaryRef& dictionary);

// The entries at this moment, in order; the dictionary may be changed while
// they are walked.
std::vector<CFDictionary::Entry> CFDictionaryCopyEntries(const CFDictionaryRef& dictionary);
// Calls apply(key, value) for each entry of such a snapshot.
void CFDictionaryApplyFunction(const CFDictionaryRef& dictionary,
                               const std::function<void(const CFTypeRef& key, const CFTypeRef& value)>& apply);

// The value as this type, or null when it is of another type.
inline CFDictionaryRef CFDictionaryCast(const CFTypeRef& value)
{
    return CFGetTypeID(value) == kCFDictionaryTypeID ? std::static_pointer_cast<CFDictionary>(value) : nullptr;
}
