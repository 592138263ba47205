// Arrays and dictionaries.
#include "CFArray.h"
#include "CFDictionary.h"

#include "cf_internal.h"

// ---- Arrays --------------------------------------------------------------------

namespace {

// True when index names a slot of the array: below the count, or, with endAllowed, also equal to
// it (the slot an insert or append fills). With 3 values, index 3 passes only with endAllowed; a
// null array or a negative index never passes.
bool inArray(const CFArrayRef& array, CFIndex index, bool endAllowed)
{
    if (!array || index < 0)
        return false;
    // The conversion comes after the sign check, so a negative index cannot become a huge size.
    const auto count = std::size_t(index);
    return endAllowed ? count <= array->values().size() : count < array->values().size();
}

}  // namespace

CFMutableArrayRef CFArrayCreateMutable()
{
    return CFArray::make();
}

CFMutableArrayRef CFArrayCreate(std::initializer_list<CFTypeRef> values)
{
    return CFArrayCreate(std::vector<CFTypeRef>(values));
}

CFMutableArrayRef CFArrayCreate(const std::vector<CFTypeRef>& values)
{
    // One null element refuses the whole array, so arrays never hold null; appending, inserting
    // and setting refuse null values for the same reason.
    for (const auto& v : values)
        if (!v)
            return nullptr;
    auto array = CFArray::make();
    array->values() = values;
    return array;
}

CFMutableArrayRef CFArrayCreateMutableCopy(const CFArrayRef& array)
{
    if (!array)
        return nullptr;
    auto copy = CFArray::make();
    // Only the vector of references is new: both arrays share the element objects.
    copy->values() = array->values();
    return copy;
}

CFIndex CFArrayGetCount(const CFArrayRef& array)
{
    return array ? CFIndex(array->values().size()) : 0;
}

CFTypeRef CFArrayGetValueAtIndex(const CFArrayRef& array, CFIndex index)
{
    return inArray(array, index, false) ? array->values()[std::size_t(index)] : nullptr;
}

std::vector<CFTypeRef> CFArrayCopyValues(const CFArrayRef& array)
{
    return array ? array->values() : std::vector<CFTypeRef>();
}

CFIndex CFArrayGetFirstIndexOfValue(const CFArrayRef& array, const CFTypeRef& value)
{
    if (!array)
        return kCFNotFound;
    const auto& values = array->values();
    // Linear scan with CFEqual, so an equal value that is a different object matches; the first
    // match wins.
    for (std::size_t i = 0; i < values.size(); ++i)
        if (CFEqual(values[i], value))
            return CFIndex(i);
    return kCFNotFound;
}

bool CFArrayContainsValue(const CFArrayRef& array, const CFTypeRef& value)
{
    return CFArrayGetFirstIndexOfValue(array, value) != kCFNotFound;
}

bool CFArrayAppendValue(const CFArrayRef& array, const CFTypeRef& value)
{
    if (!array || !value)
        return false;
    array->values().push_back(value);
    return true;
}

bool CFArrayInsertValueAtIndex(const CFArrayRef& array, CFIndex index, const CFTypeRef& value)
{
    if (!value || !inArray(array, index, true))
        return false;
    auto& values = array->values();
    // index was checked to be at most the count, so the iterator is at most end().
    values.insert(values.begin() + index, value);
    return true;
}

bool CFArraySetValueAtIndex(const CFArrayRef& array, CFIndex index, const CFTypeRef& value)
{
    if (!value || !inArray(array, index, true))
        return false;
    auto& values = array->values();
    // An index equal to the count appends: with 3 values, index 3 makes the array 4 long, while
    // index 4 is refused.
    if (std::size_t(index) == values.size())
        values.push_back(value);
    else
        values[std::size_t(index)] = value;
    return true;
}

bool CFArrayRemoveValueAtIndex(const CFArrayRef& array, CFIndex index)
{
    // Only existing slots can go; the end slot (index equal to the count) is refused.
    if (!inArray(array, index, false))
        return false;
    auto& values = array->values();
    values.erase(values.begin() + index);
    return true;
}

void CFArrayRemoveAllValues(const CFArrayRef& array)
{
    if (array)
        array->values().clear();
}

// ---- Dictionaries ----------------------------------------------------------------

std::ptrdiff_t CFDictionary::indexOf(const CFTypeRef& key, CFHashCode hash) const
{
    // Only entries whose key has the same hash are candidates, and each is confirmed with CFEqual
    // because different keys can share a hash. The result is a position in entries_, or -1.
    const auto [first, last] = index_.equal_range(hash);
    for (auto it = first; it != last; ++it)
        if (CFEqual(entries_[it->second].first, key))
            return std::ptrdiff_t(it->second);
    return -1;
}

std::ptrdiff_t CFDictionary::indexOf(std::string_view key, CFHashCode hash) const
{
    // Text keys match stored keys through CFStringEqualsText, so a string key is found only when
    // hashText of the text equals the CFHash of that string.
    const auto [first, last] = index_.equal_range(hash);
    for (auto it = first; it != last; ++it)
        if (CFStringEqualsText(entries_[it->second].first, key))
            return std::ptrdiff_t(it->second);
    return -1;
}

const CFTypeRef* CFDictionary::find(const CFTypeRef& key) const
{
    // A null key finds nothing and never reaches CFHash.
    if (!key)
        return nullptr;
    const auto i = indexOf(key, CFHash(key));
    // The pointer points into entries_ and holds only until the next change: an append may
    // reallocate the vector, and an erase shifts it.
    return i < 0 ? nullptr : &entries_[std::size_t(i)].second;
}

const CFTypeRef* CFDictionary::find(std::string_view key) const
{
    const auto i = indexOf(key, cfdetail::hashText(key));
    return i < 0 ? nullptr : &entries_[std::size_t(i)].second;
}

bool CFDictionary::set(const CFTypeRef& key, const CFTypeRef& value)
{
    if (!key || !value)
        return false;
    const CFHashCode hash = CFHash(key);
    const auto i = indexOf(key, hash);
    // A present key changes only its value: the entry keeps its position and the key object first
    // stored.
    if (i >= 0) {
        entries_[std::size_t(i)].second = value;
        return true;
    }
    // A new key goes last, which keeps first-set order, and index_ maps its hash to that last
    // position.
    entries_.emplace_back(key, value);
    index_.emplace(hash, entries_.size() - 1);
    return true;
}

void CFDictionary::removeAt(std::size_t index)
{
    entries_.erase(entries_.begin() + std::ptrdiff_t(index));
    // Entries after the removed one moved down by one: renumber them.
    index_.clear();
    // Every remaining key is hashed again, so a removal costs time in proportion to the size.
    // Removing entry 0 of 3 gives the former entries 1 and 2 the positions 0 and 1.
    for (std::size_t i = 0; i < entries_.size(); ++i)
        index_.emplace(CFHash(entries_[i].first), i);
}

bool CFDictionary::remove(const CFTypeRef& key)
{
    if (!key)
        return false;
    const auto i = indexOf(key, CFHash(key));
    if (i < 0)
        return false;
    removeAt(std::size_t(i));
    return true;
}

bool CFDictionary::remove(std::string_view key)
{
    const auto i = indexOf(key, cfdetail::hashText(key));
    if (i < 0)
        return false;
    removeAt(std::size_t(i));
    return true;
}

void CFDictionary::clear()
{
    entries_.clear();
    index_.clear();
}

CFMutableDictionaryRef CFDictionaryCreateMutable()
{
    return CFDictionary::make();
}

CFMutableDictionaryRef CFDictionaryCreateMutableCopy(const CFDictionaryRef& dictionary)
{
    if (!dictionary)
        return nullptr;
    auto copy = CFDictionary::make();
    // Setting in entry order gives the copy the same order. The keys and values are shared, not
    // copied.
    for (const auto& [key, value] : dictionary->entries())
        copy->set(key, value);
    return copy;
}

CFIndex CFDictionaryGetCount(const CFDictionaryRef& dictionary)
{
    return dictionary ? CFIndex(dictionary->entries().size()) : 0;
}

CFTypeRef CFDictionaryGetValue(const CFDictionaryRef& dictionary, const CFTypeRef& key)
{
    if (!dictionary)
        return nullptr;
    const CFTypeRef* value = dictionary->find(key);
    return value ? *value : nullptr;
}

CFTypeRef CFDictionaryGetValue(const CFDictionaryRef& dictionary, std::string_view key)
{
    if (!dictionary)
        return nullptr;
    const CFTypeRef* value = dictionary->find(key);
    return value ? *value : nullptr;
}

bool CFDictionaryContainsKey(const CFDictionaryRef& dictionary, const CFTypeRef& key)
{
    return dictionary && dictionary->find(key) != nullptr;
}

bool CFDictionaryContainsKey(const CFDictionaryRef& dictionary, std::string_view key)
{
    return dictionary && dictionary->find(key) != nullptr;
}

bool CFDictionarySetValue(const CFDictionaryRef& dictionary, const CFTypeRef& key, const CFTypeRef& value)
{
    return dictionary && dictionary->set(key, value);
}

bool CFDictionarySetValue(const CFDictionaryRef& dictionary, std::string_view key, const CFTypeRef& value)
{
    if (!dictionary || !value)
        return false;
    // The key is already present, so set finds that entry by CFEqual and replaces only its value;
    // the new string made for the look-up is not stored.
    if (dictionary->find(key) != nullptr)
        return dictionary->set(CFString::make(std::string(key)), value);  // replaces under the same key
    const auto k = CFStringCreate(key);
    // A key string that cannot be made refuses the value, and nothing changes.
    return k && dictionary->set(k, value);
}

bool CFDictionaryAddValue(const CFDictionaryRef& dictionary, const CFTypeRef& key, const CFTypeRef& value)
{
    // The find comes first so that a present key keeps its value; the call then answers false.
    return dictionary && key && !dictionary->find(key) && dictionary->set(key, value);
}

bool CFDictionaryReplaceValue(const CFDictionaryRef& dictionary, const CFTypeRef& key, const CFTypeRef& value)
{
    // An absent key answers false and is not added.
    return dictionary && key && dictionary->find(key) && dictionary->set(key, value);
}

bool CFDictionaryRemoveValue(const CFDictionaryRef& dictionary, const CFTypeRef& key)
{
    return dictionary && dictionary->remove(key);
}

bool CFDictionaryRemoveValue(const CFDictionaryRef& dictionary, std::string_view key)
{
    return dictionary && dictionary->remove(key);
}

void CFDictionaryRemoveAllValues(const CFDictionaryRef& dictionary)
{
    if (dictionary)
        dictionary->clear();
}

std::vector<CFDictionary::Entry> CFDictionaryCopyEntries(const CFDictionaryRef& dictionary)
{
    // The vector is returned by value, so later edits to the dictionary do not reach it.
    return dictionary ? dictionary->entries() : std::vector<CFDictionary::Entry>();
}

void CFDictionaryApplyFunction(const CFDictionaryRef& dictionary,
                               const std::function<void(const CFTypeRef& key, const CFTypeRef& value)>& apply)
{
    // The loop walks a snapshot, so apply may change the dictionary without breaking the walk, but
    // entries it adds or removes are not seen in this walk.
    for (const auto& [key, value] : CFDictionaryCopyEntries(dictionary))
        apply(key, value);
}
