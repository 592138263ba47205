// Property lists through libplist 2.2: conversion between its nodes and the
// layer's values, memory and file input and output, deep copies.
//
// libplist 2.2 keeps every integer as an unsigned 64-bit value. Whether a
// value above 2^63 - 1 was written negative (-1) or as a large unsigned
// number (18446744073709551615) is known only to the node: its binary form
// uses the 8-byte signed integer for the first and the 16-byte integer for
// the second. The conversion asks libplist for that binary form of such a
// node (rare: only values with the top bit set) and reads the marker byte.
// Writing, a large unsigned number is made the one way libplist 2.2 makes the
// 16-byte form: by reading its decimal text as an XML integer.
#include "CFPropertyList.h"

#include "CFDate.h"
#include "CFNumber.h"
#include "CFString.h"

#include <plist/plist.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Deleter for PlistNode: it frees a libplist node tree and skips null. Calling release() hands a
// child to its parent, and the parent's tree then frees it.
struct PlistFree {
    void operator()(plist_t node) const
    {
        if (node != nullptr)
            plist_free(node);
    }
};
using PlistNode = std::unique_ptr<void, PlistFree>;

// Shared by the binary check, reading, writing and deep copy, so every refusal for depth gives the
// same reason.
std::string depthMessage()
{
    return "containers are nested deeper than " + std::to_string(kCFMaxNestingDepth) + " levels";
}

// ---- checks of binary lists before libplist reads them ------------------------------

// A binary list names each object once and refers to it by number, so one
// array may be referred to many times. libplist 2.2 copies an object for
// every reference, so a list of a few hundred bytes whose arrays refer to
// each other ten times over expands to gigabytes; and it stops the process
// (a failed assertion) on a dictionary key holding a NUL character. Before
// libplist sees a binary list, its object table is walked (the frame, the
// references and the keys only) to refuse both: a list that would expand to
// more nodes than four per reference it holds (plus a small allowance), and
// keys with a NUL. The same walk refuses nesting deeper than
// kCFMaxNestingDepth before libplist's reader, which recurses once per
// level, can run out of stack on it. Lists whose frame does not hold together are left to libplist, which
// refuses them.
uint64_t readBigEndian(const uint8_t* p, unsigned size)
{
    // Reads size bytes big-endian. Sizes up to 8 fit the result: bytes 01 02 with size 2 give 258.
    uint64_t v = 0;
    for (unsigned i = 0; i < size; ++i)
        v = (v << 8) | p[i];
    return v;
}

// Reads the trailer at the end of a binary list (two byte sizes and three 8-byte counts) and
// answers questions about objects without building them. open must succeed before any other member
// is used, because its checks place the offset table inside the bytes.
class BinaryFrame {
public:
    // False when the frame does not hold together.
    bool open(const uint8_t* p, std::size_t n)
    {
        // The trailer is the last 32 bytes. At least 8 bytes must come before it, for the header.
        constexpr std::size_t kTrailer = 32;
        if (n < 8 + kTrailer)
            return false;
        const uint8_t* t = p + n - kTrailer;
        p_ = p;
        offsetSize_ = t[6];
        refSize_ = t[7];
        objects_ = readBigEndian(t + 8, 8);
        top_ = readBigEndian(t + 16, 8);
        table_ = readBigEndian(t + 24, 8);
        const uint64_t end = n - kTrailer;
        // Offsets and references of 1 to 8 bytes fit readBigEndian, and the top object must be one
        // of the objects. The offset table must fit between table_ and the trailer. objects_ <= n
        // and offsetSize_ <= 8 keep the product from overflowing.
        return offsetSize_ >= 1 && offsetSize_ <= 8 && refSize_ >= 1 && refSize_ <= 8 && objects_ != 0 &&
               objects_ <= n && top_ < objects_ && table_ <= end && objects_ * offsetSize_ <= end - table_;
    }

    uint64_t objects() const { return objects_; }
    uint64_t top() const { return top_; }
    unsigned refSize() const { return refSize_; }

    // The marker's kind (high nibble) of object i, its count and where its
    // contents start; false when they lie outside the objects.
    bool header(uint64_t i, unsigned& kind, uint64_t& count, uint64_t& pos) const
    {
        // An object's offset must lie below the offset table, so its marker byte is always inside
        // the bytes.
        const uint64_t off = readBigEndian(p_ + table_ + i * offsetSize_, offsetSize_);
        if (off >= table_)
            return false;
        kind = p_[off] >> 4;
        count = p_[off] & 0xF;
        pos = off + 1;
        // A low nibble of 0xF means the count follows as its own integer: a byte with high nibble
        // 1 and low nibble k, then 2^k bytes, with k at most 3. For example, low nibble 1 followed
        // by 01 00 gives 256. Kinds 0 to 3 keep the nibble as read.
        if (count == 0xF && kind != 0 && kind != 1 && kind != 2 && kind != 3) {
            if (pos >= table_ || (p_[pos] >> 4) != 1 || (p_[pos] & 0xF) > 3)
                return false;
            const unsigned bytes = 1u << (p_[pos] & 0xF);
            if (pos + 1 + bytes > table_)
                return false;
            count = readBigEndian(p_ + pos + 1, bytes);
            pos += 1 + bytes;
        }
        return true;
    }

    // The references of container i (a dictionary's keys, then its values);
    // none for other objects.
    void refs(uint64_t i, uint64_t& first, uint64_t& count, uint64_t& keys) const
    {
        // count and keys stay 0, and first is left as it was, for anything that is not kind 0xA or
        // 0xD. The same holds when the references would run past the offset table. Callers then
        // loop over nothing.
        count = keys = 0;
        unsigned kind;
        uint64_t c, pos;
        if (!header(i, kind, c, pos) || (kind != 0xA && kind != 0xD))
            return;
        if (kind == 0xD) {
            // Kind 0xD counts pairs: c keys, then c values, so 2c references in all. Checking c
            // against half the room first keeps the doubling from overflowing.
            if (c > (table_ - pos) / 2)
                return;
            keys = c;
            c *= 2;
        }
        // The room check uses division, so c * refSize_ cannot overflow, and every ref() index
        // below count stays before the table.
        if (c > (table_ - pos) / refSize_) {
            keys = 0;
            return;
        }
        first = pos;
        count = c;
    }

    // Valid only for k below the count that refs gave. The reference it returns is not checked
    // against objects here.
    uint64_t ref(uint64_t first, uint64_t k) const { return readBigEndian(p_ + first + k * refSize_, refSize_); }

    // Whether object i is a string holding a NUL character.
    bool stringWithNul(uint64_t i) const
    {
        // i comes straight from the data, so it is checked against objects_. Kind 5 counts single
        // bytes and kind 6 counts two-byte units. A NUL is a zero byte or a zero unit, and each
        // count is bounded by the room before the table.
        unsigned kind;
        uint64_t count, pos;
        if (i >= objects_ || !header(i, kind, count, pos))
            return false;
        if (kind == 0x5 && count <= table_ - pos)
            return std::memchr(p_ + pos, 0, std::size_t(count)) != nullptr;
        if (kind == 0x6 && count <= (table_ - pos) / 2) {
            for (uint64_t u = 0; u < count; ++u)
                if (p_[pos + 2 * u] == 0 && p_[pos + 2 * u + 1] == 0)
                    return true;
        }
        return false;
    }

private:
    const uint8_t* p_ = nullptr;
    unsigned offsetSize_ = 0, refSize_ = 0;
    uint64_t objects_ = 0, top_ = 0, table_ = 0;
};

// True, with why set, only for a list whose frame holds together and that has a key with a NUL,
// would expand past limit, or nests too deep. False both for lists that pass and for lists with a
// broken frame, which libplist then refuses itself.
bool binaryListRefused(const uint8_t* p, std::size_t n, std::string& why)
{
    BinaryFrame frame;
    if (!frame.open(p, n))
        return false;
    const uint64_t objects = frame.objects();
    // limit allows four nodes per possible reference, plus 65536. It is capped so that the
    // uint32_t sizes below can hold limit + 1. A 1000-byte list with 1-byte references allows 4 *
    // 1000 + 65536 = 69536 nodes.
    const uint64_t limit = std::min<uint64_t>(4 * (n / frame.refSize()) + 65536, UINT32_MAX - 1);

    // Dictionary keys with a NUL.
    for (uint64_t i = 0; i < objects; ++i) {
        uint64_t first = 0, count, keys;
        frame.refs(i, first, count, keys);
        for (uint64_t k = 0; k < keys; ++k) {
            if (frame.stringWithNul(frame.ref(first, k))) {
                why = "a dictionary key holds a NUL character";
                return true;
            }
        }
    }

    // The expansion and the nesting, counted depth first from the top
    // object, with each object's count of nodes and height remembered.
    std::vector<uint32_t> size(std::size_t(objects), 0);  // 0: not yet counted
    std::vector<uint16_t> height(std::size_t(objects), 0);
    std::vector<uint8_t> open(std::size_t(objects), 0);
    struct Frame {
        uint64_t object, first, count, next, total, height;
    };
    std::vector<Frame> stack;
    auto push = [&](uint64_t object) {
        Frame f{object, 0, 0, 0, 1, 0};
        uint64_t keys;
        frame.refs(object, f.first, f.count, keys);
        open[std::size_t(object)] = 1;
        stack.push_back(f);
    };
    auto tooLarge = [&] {
        why = "its shared references would expand to more than " + std::to_string(limit) + " values";
        return true;
    };
    auto tooDeep = [&] {
        why = depthMessage();
        return true;
    };
    push(frame.top());
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.count) {
            // A finished object's total is clamped to limit + 1, so it fits uint32_t and still
            // reads as too large. Each total counts the object itself and so is at least 1, which
            // keeps 0 free to mean "not yet counted".
            const uint64_t total = std::min<uint64_t>(f.total, limit + 1);
            size[std::size_t(f.object)] = uint32_t(total);
            height[std::size_t(f.object)] = uint16_t(f.height);
            open[std::size_t(f.object)] = 0;
            const uint64_t h = f.height;
            stack.pop_back();
            // The top object is finished, and its expanded size decides.
            if (stack.empty())
                return total > limit && tooLarge();
            // The child's total and height go to its parent, and the parent moves on to its next
            // reference.
            stack.back().total += total;
            stack.back().height = std::max<uint64_t>(stack.back().height, h + 1);
            ++stack.back().next;
            continue;
        }
        const uint64_t child = frame.ref(f.first, f.next);
        // open marks the objects on the current path, so meeting one of them again means a cycle.
        if (child >= objects || open[std::size_t(child)])
            return false;  // a broken reference or a cycle: libplist refuses it
        // The stack holds the path from the top object, so its size is the depth of child.
        const uint64_t depth = stack.size();  // the child's
        // An object already counted is shared. Its remembered size and height are reused instead
        // of walking it again, which keeps the walk linear in the references. The total still
        // counts every copy libplist would make, and depth plus height checks the nesting at this
        // place as well.
        if (size[std::size_t(child)] != 0) {
            if (depth + height[std::size_t(child)] > uint64_t(kCFMaxNestingDepth))
                return tooDeep();
            f.total += size[std::size_t(child)];
            f.height = std::max<uint64_t>(f.height, height[std::size_t(child)] + 1u);
            ++f.next;
            if (f.total > limit)
                return tooLarge();
            continue;
        }
        if (depth > uint64_t(kCFMaxNestingDepth))
            return tooDeep();  // before libplist's reader, which recurses, goes that deep
        push(child);
    }
    return false;
}

// ---- libplist nodes to values -------------------------------------------------------

bool storedNegative(plist_t node)
{
    // Writes just this node as a binary list to see which integer form libplist chose. A missing
    // or short output counts as negative, so the value is then read as SInt64.
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bin, &length);
    // "bplist00", then the first object's marker: 0x13 is the 8-byte signed
    // integer, 0x14 the 16-byte one that holds unsigned values.
    const bool negative = bin == nullptr || length < 9 || static_cast<unsigned char>(bin[8]) != 0x14;
    if (bin != nullptr)
        plist_to_bin_free(bin);
    return negative;
}

// libplist 2.2 keeps a date as seconds in a double, but its reader for them
// rounds negative values the wrong way (-4.5 comes out as -4 and +0.5) and
// casts large ones to 32 bits unchecked. The double is taken instead from
// the node's binary form: the marker 0x33 and eight bytes, big-endian.
std::optional<double> storedDate(plist_t node)
{
    // Nullopt unless the output has at least 17 bytes with the date marker at offset 8. The eight
    // bytes after the marker are gathered into a uint64_t and copied bit for bit into the double.
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bin, &length);
    std::optional<double> seconds;
    if (bin != nullptr && length >= 17 && static_cast<unsigned char>(bin[8]) == 0x33) {
        uint64_t bits = 0;
        for (int i = 9; i < 17; ++i)
            bits = (bits << 8) | static_cast<unsigned char>(bin[i]);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        seconds = d;
    }
    if (bin != nullptr)
        plist_to_bin_free(bin);
    return seconds;
}

// Converts the tree recursively, one level per container, and refuses depths past
// kCFMaxNestingDepth. On any refusal why holds the reason, and null returns all the way up,
// dropping the containers built so far.
CFTypeRef fromNode(plist_t node, int depth, std::string& why)
{
    if (depth > kCFMaxNestingDepth) {
        why = depthMessage();
        return nullptr;
    }
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return CFBooleanCreate(b != 0);
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        // Values up to INT64_MAX read the same either way; only values with the top bit set need
        // storedNegative. Stored all-ones bits read as SInt64 -1 when written signed, and as
        // UInt64 18446744073709551615 otherwise.
        if (v <= uint64_t(INT64_MAX))
            return CFNumberCreateSInt64(int64_t(v));
        if (storedNegative(node)) {
            int64_t s;
            std::memcpy(&s, &v, sizeof s);  // two's complement, as stored
            return CFNumberCreateSInt64(s);
        }
        return CFNumberCreateUInt64(v);
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return CFNumberCreateDouble(d);
    }
    case PLIST_STRING: {
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        // A null text pointer reads as empty. The length comes from libplist, so a NUL inside the
        // text is seen and refused.
        const std::string_view view(text != nullptr ? text : "", text != nullptr ? std::size_t(length) : 0);
        if (view.find('\0') != std::string_view::npos) {
            why = "a string holds a NUL character";  // which no property list can be written with
            return nullptr;
        }
        auto s = CFStringCreate(view);
        // A null from CFStringCreate is reported as text that is not UTF-8.
        if (!s)
            why = "a string is not valid UTF-8";
        return s;
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        // A null data pointer makes empty data.
        return CFDataCreate(bytes, bytes != nullptr ? CFIndex(length) : 0);
    }
    case PLIST_DATE: {
        const auto t = storedDate(node);
        // Only seconds in [INT32_MIN, INT32_MAX) are kept, a range toNode can write back. NaN
        // fails the comparison, so it is refused too.
        if (!t || !(*t >= double(INT32_MIN) && *t < double(INT32_MAX))) {
            why = "a date lies outside the years 1932 to 2069 that the format holds here";
            return nullptr;
        }
        return CFDateCreate(*t);
    }
    case PLIST_ARRAY: {
        auto array = CFArrayCreateMutable();
        plist_array_iter it = nullptr;
        // The iterator libplist allocates is released with std::free on every way out. The loop
        // ends when next_item gives a null item.
        plist_array_new_iter(node, &it);
        for (;;) {
            plist_t item = nullptr;
            plist_array_next_item(node, it, &item);
            if (item == nullptr)
                break;
            auto value = fromNode(item, depth + 1, why);
            if (!value) {
                std::free(it);
                return nullptr;
            }
            array->values().push_back(std::move(value));
        }
        std::free(it);
        return array;
    }
    case PLIST_DICT: {
        auto dictionary = CFDictionaryCreateMutable();
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, it, &key, &item);
            if (item == nullptr) {
                // The key from the final, empty step is freed as well.
                std::free(key);
                break;
            }
            // A null key becomes the empty string.
            auto k = CFStringCreate(key != nullptr ? key : "");
            std::free(key);
            if (!k) {
                why = "a dictionary key is not valid UTF-8";
                std::free(it);
                return nullptr;
            }
            auto value = fromNode(item, depth + 1, why);
            if (!value) {
                std::free(it);
                return nullptr;
            }
            dictionary->set(k, value);
        }
        std::free(it);
        return dictionary;
    }
    case PLIST_UID:
        why = "it holds a keyed-archive UID, which is not a property-list value";
        return nullptr;
    default:
        why = "it holds a node of no property-list type";
        return nullptr;
    }
}

// The checks run in order: emptiness and size, then the structural walk for binary input or the
// NUL check for XML. Only after that does libplist parse and fromNode convert. format is written
// only on success.
CFTypeRef parse(const void* bytes, std::size_t length, CFPropertyListFormat* format, std::size_t maxBytes,
                std::string& why)
{
    // libplist takes a uint32_t length, so the cap is at most UINT32_MAX whatever maxBytes is, and
    // the casts below do not truncate.
    const std::size_t limit = std::min<std::size_t>(maxBytes, UINT32_MAX);
    if (length == 0 || bytes == nullptr) {
        why = "it is empty";
        return nullptr;
    }
    if (length > limit) {
        why = "it is " + std::to_string(length) + " bytes, more than the limit of " + std::to_string(limit);
        return nullptr;
    }
    const auto* text = static_cast<const char*>(bytes);
    const bool binary = plist_is_binary(text, uint32_t(length)) != 0;
    if (binary && binaryListRefused(static_cast<const uint8_t*>(bytes), length, why))
        return nullptr;
    if (!binary && std::memchr(text, 0, length) != nullptr) {
        why = "it holds a NUL byte, which XML cannot carry";
        return nullptr;
    }
    plist_t raw = nullptr;
    plist_from_memory(text, uint32_t(length), &raw);
    PlistNode root(raw);
    if (!root) {
        why = binary ? "it is a malformed or truncated binary property list"
                     : "it is not a well-formed XML or binary property list";
        return nullptr;
    }
    auto value = fromNode(root.get(), 0, why);
    if (value && format != nullptr)
        *format = binary ? kCFPropertyListBinaryFormat_v1_0 : kCFPropertyListXMLFormat_v1_0;
    return value;
}

// ---- values to libplist nodes -------------------------------------------------------

// Strings and data together above this many bytes are refused: the writers
// of libplist 2.2 count their output in 32 bits.
constexpr std::size_t kMaxPayloadBytes = std::size_t(1) << 30;

// Parses a small XML document holding the number in decimal. 160 bytes hold the fixed text and the
// 20 digits of the largest value, so n is the whole length. The answer is null when libplist gives
// no node.
PlistNode largeUnsigned(uint64_t value)
{
    char xml[160];
    const int n = std::snprintf(xml, sizeof xml,
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">"
                                "<integer>%" PRIu64 "</integer></plist>",
                                value);
    plist_t node = nullptr;
    plist_from_xml(xml, uint32_t(n), &node);
    return PlistNode(node);
}

// Builds a node tree, recursing one level per container. payload sums string, data and key bytes
// over the whole tree, so the cap applies to the total. On any refusal the partial tree is freed
// through PlistNode and why holds the reason.
PlistNode toNode(const CFTypeRef& value, CFPropertyListFormat format, int depth, std::size_t& payload,
                 std::string& why)
{
    if (!value) {
        why = "it holds a null value";
        return nullptr;
    }
    if (depth > kCFMaxNestingDepth) {
        why = depthMessage();
        return nullptr;
    }
    switch (value->typeID()) {
    case kCFBooleanTypeID:
        return PlistNode(plist_new_bool(static_cast<const CFBoolean&>(*value).value() ? 1 : 0));
    case kCFNumberTypeID: {
        const auto& n = static_cast<const CFNumber&>(*value);
        switch (n.kind()) {
        case CFNumberKind::SInt64: {
            // A signed value goes in as its two's-complement bits, so -1 becomes all ones;
            // fromNode reads it back as -1 through storedNegative.
            uint64_t bits;
            const int64_t s = n.sint64();
            std::memcpy(&bits, &s, sizeof bits);
            return PlistNode(plist_new_uint(bits));
        }
        case CFNumberKind::UInt64:
            // Up to INT64_MAX, a plain node reads back the same either way.
            if (n.uint64() <= uint64_t(INT64_MAX))
                return PlistNode(plist_new_uint(n.uint64()));
            if (auto node = largeUnsigned(n.uint64()))
                return node;
            why = "libplist could not make an unsigned integer";
            return nullptr;
        case CFNumberKind::Double:
            return PlistNode(plist_new_real(n.real()));
        }
        return nullptr;
    }
    case kCFStringTypeID: {
        const std::string& s = static_cast<const CFString&>(*value).value();
        if (s.find('\0') != std::string::npos) {
            why = "a string holds a NUL character";
            return nullptr;
        }
        payload += s.size();
        if (payload > kMaxPayloadBytes) {
            why = "its strings and data exceed " + std::to_string(kMaxPayloadBytes) + " bytes";
            return nullptr;
        }
        return PlistNode(plist_new_string(s.c_str()));
    }
    case kCFDataTypeID: {
        const auto& d = static_cast<const CFData&>(*value);
        payload += d.length();
        if (payload > kMaxPayloadBytes) {
            why = "its strings and data exceed " + std::to_string(kMaxPayloadBytes) + " bytes";
            return nullptr;
        }
        return PlistNode(plist_new_data(reinterpret_cast<const char*>(d.bytes()), d.length()));
    }
    case kCFDateTypeID: {
        const double t = static_cast<const CFDate&>(*value).time();
        // Splits the seconds into whole seconds, by floor, and rounded microseconds; -4.5 becomes
        // -5 and 500000. A fraction that rounds to 1000000 carries into the next second: 2.9999999
        // becomes 3 and 0.
        double whole = std::floor(t);
        double usec = std::round((t - whole) * 1e6);
        if (usec >= 1e6) {
            whole += 1;
            usec = 0;
        }
        // NaN makes whole NaN as well. The isfinite test refuses it, together with the infinities,
        // before the int32_t casts.
        if (!std::isfinite(t) || whole < double(INT32_MIN) || whole > double(INT32_MAX)) {
            why = "a date lies outside the years 1932 to 2069 that the format holds here";
            return nullptr;
        }
        return PlistNode(plist_new_date(int32_t(whole), int32_t(usec)));
    }
    case kCFArrayTypeID: {
        PlistNode node(plist_new_array());
        for (const auto& item : static_cast<const CFArray&>(*value).values()) {
            auto child = toNode(item, format, depth + 1, payload, why);
            if (!child)
                return nullptr;
            // release passes the child to the array node, which then owns and frees it.
            plist_array_append_item(node.get(), child.release());
        }
        return node;
    }
    case kCFDictionaryTypeID: {
        PlistNode node(plist_new_dict());
        for (const auto& [key, item] : static_cast<const CFDictionary&>(*value).entries()) {
            const auto k = CFStringCast(key);
            if (!k) {
                why = "a dictionary key is not a string (" + CFCopyDescription(key) + ")";
                return nullptr;
            }
            if (k->value().find('\0') != std::string::npos) {
                why = "a dictionary key holds a NUL character";
                return nullptr;
            }
            // Keys count toward payload along with strings and data.
            payload += k->value().size();
            auto child = toNode(item, format, depth + 1, payload, why);
            if (!child)
                return nullptr;
            plist_dict_set_item(node.get(), k->value().c_str(), child.release());
        }
        return node;
    }
    case kCFURLTypeID:
        why = "it holds a URL, which is not a property-list value";
        return nullptr;
    default:
        why = "it holds an object that is not a property-list value";
        return nullptr;
    }
}

// Only XML and binary are written. libplist's output buffer goes to CFData without a copy, with
// the free function of the writer that made it as its deallocator.
CFDataRef serialise(const CFTypeRef& plist, CFPropertyListFormat format, std::string& why)
{
    if (format != kCFPropertyListXMLFormat_v1_0 && format != kCFPropertyListBinaryFormat_v1_0) {
        why = "the format is not XML or binary";
        return nullptr;
    }
    std::size_t payload = 0;
    const PlistNode root = toNode(plist, format, 0, payload, why);
    if (!root)
        return nullptr;
    char* out = nullptr;
    uint32_t length = 0;
    const bool xml = format == kCFPropertyListXMLFormat_v1_0;
    if (xml)
        plist_to_xml(root.get(), &out, &length);
    else
        plist_to_bin(root.get(), &out, &length);
    // A missing or empty output is refused, and any buffer that was given is freed.
    if (out == nullptr || length == 0) {
        if (out != nullptr)
            xml ? plist_to_xml_free(out) : plist_to_bin_free(out);
        why = "libplist could not write it";
        return nullptr;
    }
    CFData::Deallocator release;
    if (xml)
        release = [](uint8_t* p) { plist_to_xml_free(reinterpret_cast<char*>(p)); };
    else
        release = [](uint8_t* p) { plist_to_bin_free(reinterpret_cast<char*>(p)); };
    return CFDataCreateWithBytesNoCopy(reinterpret_cast<uint8_t*>(out), CFIndex(length), std::move(release));
}

// Copies arrays and dictionaries, keys included, into new mutable containers down to
// kCFMaxNestingDepth. A null anywhere, or too great a depth, makes the whole copy null.
CFTypeRef deepCopy(const CFTypeRef& value, int depth)
{
    if (!value)
        return nullptr;
    if (depth > kCFMaxNestingDepth)
        return nullptr;
    if (const auto array = CFArrayCast(value)) {
        auto copy = CFArrayCreateMutable();
        copy->values().reserve(array->values().size());
        for (const auto& item : array->values()) {
            auto c = deepCopy(item, depth + 1);
            if (!c)
                return nullptr;
            copy->values().push_back(std::move(c));
        }
        return copy;
    }
    if (const auto dictionary = CFDictionaryCast(value)) {
        auto copy = CFDictionaryCreateMutable();
        for (const auto& [key, item] : dictionary->entries()) {
            auto k = deepCopy(key, depth + 1);
            auto c = deepCopy(item, depth + 1);
            if (!k || !c)
                return nullptr;
            copy->set(k, c);
        }
        return copy;
    }
    return value;  // scalars never change: shared
}

// ---- files ---------------------------------------------------------------------------

bool readFile(const std::string& path, std::size_t maxBytes, std::vector<uint8_t>& bytes, std::string& why)
{
    // A path holding a NUL would be cut short as a C string, so it is refused.
    if (path.empty() || path.find('\0') != std::string::npos) {
        why = "the path is empty or holds a NUL byte";
        return false;
    }
    // O_NONBLOCK: opening a FIFO planted at the path must not wait.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        why = std::string("it cannot be opened: ") + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Only regular files are read. Directories, devices and FIFOs are refused after the
    // non-blocking open.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
        ::close(fd);
        return false;
    }
    const std::size_t limit = std::min<std::size_t>(maxBytes, UINT32_MAX);
    if (std::uintmax_t(st.st_size) > limit) {
        why = "it is " + std::to_string(st.st_size) + " bytes, more than the limit of " + std::to_string(limit);
        ::close(fd);
        return false;
    }
    // The read runs to end of file rather than trusting st_size. The buffer starts one byte
    // larger, so a file that grew fills it and forces a check against limit. Growth doubles up to
    // limit + 1, and filling that many bytes refuses the file.
    bytes.resize(std::size_t(st.st_size) + 1);  // one more, to see a file that grew
    std::size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (bytes.size() > limit) {
                why = "it is larger than the limit of " + std::to_string(limit) + " bytes";
                ::close(fd);
                return false;
            }
            bytes.resize(std::min(bytes.size() * 2, limit + 1));
        }
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        // An interrupted read is retried; any other error stops with its reason.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = std::string("it cannot be read: ") + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    ::close(fd);
    bytes.resize(got);
    return true;
}

// Loops over short writes. A zero return counts as failure, so the loop always ends.
bool writeAll(int fd, const uint8_t* bytes, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        length -= std::size_t(n);
    }
    return true;
}

// Logs the subject and reason together, and gives only the reason to the caller's error string
// when there is one.
void fail(std::string* error, const std::string& subject, const std::string& why)
{
    CFLog(subject + ": " + why);
    if (error != nullptr)
        *error = why;
}

}  // namespace

CFTypeRef CFPropertyListCreateWithBytes(const void* bytes, std::size_t length, CFPropertyListFormat* format,
                                        std::string* error, std::size_t maxBytes)
{
    std::string why;
    auto value = parse(bytes, length, format, maxBytes, why);
    if (!value)
        fail(error, "property list (" + std::to_string(length) + " bytes) not read", why);
    return value;
}

CFTypeRef CFPropertyListCreateWithData(const CFDataRef& data, CFPropertyListFormat* format, std::string* error,
                                       std::size_t maxBytes)
{
    return CFPropertyListCreateWithBytes(CFDataGetBytePtr(data), std::size_t(CFDataGetLength(data)), format, error,
                                         maxBytes);
}

CFDataRef CFPropertyListCreateData(const CFTypeRef& plist, CFPropertyListFormat format, std::string* error)
{
    std::string why;
    auto data = serialise(plist, format, why);
    if (!data)
        fail(error, "property list not written", why);
    return data;
}

bool CFPropertyListIsValid(const CFTypeRef& plist, CFPropertyListFormat format)
{
    if (format != kCFPropertyListXMLFormat_v1_0 && format != kCFPropertyListBinaryFormat_v1_0)
        return false;
    std::string why;
    std::size_t payload = 0;
    // Validity means toNode can build the tree; the tree is built in full and then freed.
    return toNode(plist, format, 0, payload, why) != nullptr;
}

CFTypeRef CFPropertyListCreateDeepCopy(const CFTypeRef& plist)
{
    auto copy = deepCopy(plist, 0);
    // A null input gives null with no log line.
    if (plist && !copy)
        CFLog("deep copy refused: " + depthMessage());
    return copy;
}

CFTypeRef CFPropertyListCreateWithContentsOfFile(const std::string& path, CFPropertyListFormat* format,
                                                 std::string* error, std::size_t maxBytes)
{
    std::vector<uint8_t> bytes;
    std::string why;
    // value stays null when readFile fails, so both kinds of failure reach the same log line with
    // why.
    CFTypeRef value;
    if (readFile(path, maxBytes, bytes, why))
        value = parse(bytes.data(), bytes.size(), format, maxBytes, why);
    if (!value)
        fail(error, "property list " + path + " not read", why);
    return value;
}

CFMutableDictionaryRef CFDictionaryCreateWithContentsOfFile(const std::string& path, std::string* error,
                                                            std::size_t maxBytes)
{
    std::string why;
    // The inner call already logged any failure, so here the reason is only copied out.
    const auto value = CFPropertyListCreateWithContentsOfFile(path, nullptr, &why, maxBytes);
    if (!value) {
        if (error != nullptr)
            *error = why;
        return nullptr;
    }
    auto dictionary = CFDictionaryCast(value);
    // A root that is not a dictionary is refused, and the reason says whether it was an array.
    if (!dictionary)
        fail(error, "property list " + path + " not read",
             "its root is " + std::string(CFArrayCast(value) ? "an array" : "not a container") +
                 ", not a dictionary");
    return dictionary;
}

CFMutableArrayRef CFArrayCreateWithContentsOfFile(const std::string& path, std::string* error, std::size_t maxBytes)
{
    std::string why;
    const auto value = CFPropertyListCreateWithContentsOfFile(path, nullptr, &why, maxBytes);
    if (!value) {
        if (error != nullptr)
            *error = why;
        return nullptr;
    }
    auto array = CFArrayCast(value);
    if (!array)
        fail(error, "property list " + path + " not read", "its root is not an array");
    return array;
}

bool CFPropertyListWriteToFile(const CFTypeRef& plist, const std::string& path, CFPropertyListFormat format,
                               std::string* error)
{
    const std::string subject = "property list " + path + " not written";
    if (path.empty() || path.find('\0') != std::string::npos) {
        fail(error, subject, "the path is empty or holds a NUL byte");
        return false;
    }
    std::string why;
    const auto data = serialise(plist, format, why);
    if (!data) {
        fail(error, subject, why);
        return false;
    }
    // Temporary names combine the process ID with a counter shared across threads, so writers in
    // one process or in several get distinct names. O_EXCL refuses any existing file or link at
    // the name. Only EEXIST leads to another try, up to 100 in all.
    static std::atomic<unsigned> counter{0};
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        fail(error, subject, std::string("its new file cannot be created: ") + std::strerror(errno));
        return false;
    }
    // fsync comes before the rename, so the content is on disk before the name points to it.
    // writeErrno keeps the write's errno from being overwritten by close.
    const bool written = writeAll(fd, data->bytes(), data->length()) && ::fsync(fd) == 0;
    const int writeErrno = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(temporary.c_str());
        // If the writing succeeded, the failure was close, so its errno is reported; otherwise the
        // saved one is.
        fail(error, subject, std::string("it cannot be written: ") + std::strerror(written ? errno : writeErrno));
        return false;
    }
    // rename replaces path in one step, so readers see either the old file or the new one. If the
    // rename fails, the temporary file is removed.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(temporary.c_str());
        fail(error, subject, std::string("it cannot be put in place: ") + std::strerror(e));
        return false;
    }
    return true;
}
