// Equality, hashing, descriptions and the log of the layer.
#include "CFBase.h"

#include "CFArray.h"
#include "CFData.h"
#include "CFDate.h"
#include "CFDictionary.h"
#include "CFNumber.h"
#include "CFString.h"
#include "CFURL.h"
#include "cf_internal.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

namespace {

// Recursive worker of CFEqual. depth counts container levels, so nesting past kCFMaxNestingDepth
// ends as unequal instead of recursing without end. A container that holds itself ends the same
// way.
bool equalAt(const CFTypeRef& a, const CFTypeRef& b, int depth)
{
    // The same object, or both null, is equal without looking inside. This is the only way two
    // objects of the default branch can be equal.
    if (a == b)
        return true;
    // One side null, or different types, is unequal: a boolean never equals a number, and an array
    // never equals a dictionary.
    if (!a || !b || a->typeID() != b->typeID())
        return false;
    // Past the limit every pair compares unequal, even two equal scalars, unless they are the same
    // object (checked above).
    if (depth > kCFMaxNestingDepth)
        return false;
    switch (a->typeID()) {
    case kCFBooleanTypeID:
        return static_cast<const CFBoolean&>(*a).value() == static_cast<const CFBoolean&>(*b).value();
    case kCFNumberTypeID:
        return cfdetail::numbersEqual(static_cast<const CFNumber&>(*a), static_cast<const CFNumber&>(*b));
    case kCFStringTypeID:
        return static_cast<const CFString&>(*a).value() == static_cast<const CFString&>(*b).value();
    case kCFDataTypeID: {
        const auto& x = static_cast<const CFData&>(*a);
        const auto& y = static_cast<const CFData&>(*b);
        // The zero-length case keeps memcmp from being called with the pointers of empty data.
        return x.length() == y.length() && (x.length() == 0 || std::memcmp(x.bytes(), y.bytes(), x.length()) == 0);
    }
    case kCFDateTypeID:
        return static_cast<const CFDate&>(*a).time() == static_cast<const CFDate&>(*b).time();
    case kCFURLTypeID: {
        const auto& x = static_cast<const CFURL&>(*a);
        const auto& y = static_cast<const CFURL&>(*b);
        // URLs are equal only when both path and directory flag match. CFHash uses only the path,
        // so equal URLs still hash alike.
        return x.path() == y.path() && x.isDirectory() == y.isDirectory();
    }
    case kCFArrayTypeID: {
        const auto& x = static_cast<const CFArray&>(*a).values();
        const auto& y = static_cast<const CFArray&>(*b).values();
        if (x.size() != y.size())
            return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!equalAt(x[i], y[i], depth + 1))
                return false;
        return true;
    }
    case kCFDictionaryTypeID: {
        const auto& x = static_cast<const CFDictionary&>(*a);
        const auto& y = static_cast<const CFDictionary&>(*b);
        // Keys are unique within each dictionary, so equal counts plus every key of x found in y
        // with an equal value means both hold the same entries, whatever their order.
        if (x.entries().size() != y.entries().size())
            return false;
        for (const auto& [key, value] : x.entries()) {
            const CFTypeRef* other = y.find(key);
            if (other == nullptr || !equalAt(value, *other, depth + 1))
                return false;
        }
        return true;
    }
    default:
        return false;  // objects without a value (bundles, run loops): identity only
    }
}

// Each step (xor with a right shift, multiply by an odd constant) is invertible on 64 bits, so two
// different inputs never give the same output here. Only the cast to CFHashCode can merge them,
// where unsigned long is narrower.
CFHashCode mix(uint64_t x)
{
    // splitmix64's finaliser.
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return CFHashCode(x);
}

// Appends the rendering of value to out. Below 8 levels it writes "..." instead, far earlier than
// kCFMaxNestingDepth, so a log line stays short and a self-holding container still ends.
void describe(const CFTypeRef& value, std::string& out, int depth)
{
    if (!value) {
        out += "(null)";
        return;
    }
    if (depth > 8) {
        out += "...";
        return;
    }
    // snprintf cuts its output to this size, so an overlong rendering is truncated rather than
    // written past the buffer.
    char buffer[64];
    switch (value->typeID()) {
    case kCFBooleanTypeID:
        out += static_cast<const CFBoolean&>(*value).value() ? "true" : "false";
        return;
    case kCFNumberTypeID: {
        const auto& n = static_cast<const CFNumber&>(*value);
        // The u suffix keeps an unsigned number apart from a signed one of the same value (5u
        // versus 5). %.17g prints enough digits for the double to be read back exactly.
        switch (n.kind()) {
        case CFNumberKind::SInt64: std::snprintf(buffer, sizeof buffer, "%" PRId64, n.sint64()); break;
        case CFNumberKind::UInt64: std::snprintf(buffer, sizeof buffer, "%" PRIu64 "u", n.uint64()); break;
        case CFNumberKind::Double: std::snprintf(buffer, sizeof buffer, "%.17g", n.real()); break;
        }
        out += buffer;
        return;
    }
    case kCFStringTypeID:
        // The text is quoted as it is, with no escaping of quotes or control bytes inside it.
        out += '"';
        out += static_cast<const CFString&>(*value).value();
        out += '"';
        return;
    case kCFDataTypeID:
        std::snprintf(buffer, sizeof buffer, "<data, %zu bytes>", static_cast<const CFData&>(*value).length());
        out += buffer;
        return;
    case kCFDateTypeID:
        std::snprintf(buffer, sizeof buffer, "<date %.6f>", static_cast<const CFDate&>(*value).time());
        out += buffer;
        return;
    case kCFURLTypeID:
        out += CFURLGetString(std::static_pointer_cast<CFURL>(value));
        return;
    case kCFArrayTypeID: {
        out += '(';
        bool first = true;
        for (const auto& v : static_cast<const CFArray&>(*value).values()) {
            out += first ? "" : ", ";
            first = false;
            describe(v, out, depth + 1);
        }
        out += ')';
        return;
    }
    case kCFDictionaryTypeID: {
        // Every entry, the last included, ends with "; ", so one entry renders as {"a" = 1; }.
        out += '{';
        for (const auto& [k, v] : static_cast<const CFDictionary&>(*value).entries()) {
            describe(k, out, depth + 1);
            out += " = ";
            describe(v, out, depth + 1);
            out += "; ";
        }
        out += '}';
        return;
    }
    default:
        // Objects without a value, such as bundles, show only their numeric type ID.
        std::snprintf(buffer, sizeof buffer, "<object of type %lu>", value->typeID());
        out += buffer;
        return;
    }
}

// Function-local statics are built on first use, and thread-safely, so CFLog works even when
// called while other files' statics are being initialised.
std::mutex& logMutex()
{
    static std::mutex m;
    return m;
}

CFLogHandler& logHandler()
{
    static CFLogHandler handler;
    return handler;
}

}  // namespace

namespace cfdetail {

CFHashCode hashText(std::string_view text)
{
    // The xor constant keeps string hashes apart from data hashes of the same bytes, which use
    // another constant. URL hashes further xor 1.
    return mix(std::hash<std::string_view>{}(text) ^ 0x5f3759df);
}

// Kept consistent with numbersEqual across kinds: an integral double in range hashes exactly as
// the integer it equals, so 3.0, 3 and 3u all reach mix(3).
CFHashCode hashNumber(const CFNumber& n)
{
    constexpr double two63 = 9223372036854775808.0;
    switch (n.kind()) {
    case CFNumberKind::SInt64: return mix(uint64_t(n.sint64()));
    case CFNumberKind::UInt64: return mix(n.uint64());
    case CFNumberKind::Double: {
        const double d = n.real();
        // Every NaN hashes alike, since CFEqual counts NaN equal to NaN.
        if (std::isnan(d))
            return mix(0x7ff8000000000000ull);
        // -0.0 passes this test and becomes int64 0, so it hashes as 0 and 0.0 do.
        if (std::trunc(d) == d && d >= -two63 && d < two63)
            return mix(uint64_t(int64_t(d)));
        // Integral doubles in [2^63, 2^64) can only equal an UInt64 value, so they take its hash.
        // For example, 2^63 as a double hashes as UInt64 9223372036854775808.
        if (std::trunc(d) == d && d >= two63 && d < 2 * two63)
            return mix(uint64_t(d));
        // Any other double, fractional or beyond the 64-bit range, equals no integer and is hashed
        // by its bit pattern.
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        return mix(bits);
    }
    }
    // Not reached for the three kinds; it keeps the function from ending without a value.
    return 0;
}

}  // namespace cfdetail

bool CFEqual(const CFTypeRef& a, const CFTypeRef& b)
{
    return equalAt(a, b, 0);
}

CFHashCode CFHash(const CFTypeRef& value)
{
    // Null hashes as 0, matching CFEqual, where only null equals null.
    if (!value)
        return 0;
    switch (value->typeID()) {
    case kCFBooleanTypeID: return mix(0xb001 + static_cast<const CFBoolean&>(*value).value());
    case kCFNumberTypeID: return cfdetail::hashNumber(static_cast<const CFNumber&>(*value));
    case kCFStringTypeID: return cfdetail::hashText(static_cast<const CFString&>(*value).value());
    case kCFDataTypeID: {
        const auto& d = static_cast<const CFData&>(*value);
        return mix(std::hash<std::string_view>{}(
                       std::string_view(reinterpret_cast<const char*>(d.bytes()), d.length())) ^ 0xda7a);
    }
    case kCFDateTypeID: {
        const double t = static_cast<const CFDate&>(*value).time();
        // Both zeros compare equal as dates, and both are hashed as 0.0.
        return mix(std::hash<double>{}(t == 0 ? 0.0 : t) ^ 0xda7e);
    }
    case kCFURLTypeID: return cfdetail::hashText(static_cast<const CFURL&>(*value).path()) ^ 0x1;
    // Containers hash by their count, which their edits rarely change while
    // they are keys (and must not).
    case kCFArrayTypeID: return mix(0xa77a + static_cast<const CFArray&>(*value).values().size());
    case kCFDictionaryTypeID: return mix(0xd1c7 + static_cast<const CFDictionary&>(*value).entries().size());
    // Objects without a value are equal only to themselves, so their address is a hash consistent
    // with CFEqual.
    default: return mix(reinterpret_cast<uintptr_t>(value.get()));
    }
}

std::string CFCopyDescription(const CFTypeRef& value)
{
    std::string out;
    describe(value, out, 0);
    return out;
}

void CFSetLogHandler(CFLogHandler handler)
{
    std::lock_guard lock(logMutex());
    // The handler is replaced under the lock, so a concurrent CFLog sees either the old or the new
    // handler, never a half-assigned one.
    logHandler() = std::move(handler);
}

void CFLog(const std::string& line)
{
    // The handler is called with the lock held, which keeps log lines from interleaving.
    // std::mutex is not recursive, so a handler that calls CFLog would deadlock.
    std::lock_guard lock(logMutex());
    if (logHandler())
        logHandler()(line);
    else
        std::fprintf(stderr, "CoreFoundation: %s\n", line.c_str());
}
