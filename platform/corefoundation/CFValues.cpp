// Strings, data and dates.
#include "CFData.h"
#include "CFDate.h"
#include "CFString.h"

#include <chrono>
#include <cstring>

// ---- Strings -------------------------------------------------------------------

std::shared_ptr<CFString> CFString::make(std::string utf8)
{
    return std::shared_ptr<CFString>(new CFString(std::move(utf8)));
}

// Checks one sequence at a time. The lead byte gives the number of continuation bytes and the
// first bits. Bytes C0, C1 and F5 to FF are never accepted as leads, which rules out two-byte
// overlong forms and most values that are too large.
bool CFStringIsValidUTF8(std::string_view bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const unsigned c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int more;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The lead byte needs more continuation bytes after it. So fewer than more+1 bytes left
        // means a truncated sequence.
        if (end - p <= more)
            return false;
        for (int i = 1; i <= more; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Rejects overlong three- and four-byte forms, values above U+10FFFF and surrogates. For
        // example, E0 80 80 decodes to 0, which is below 0x800, and F4 90 80 80 decodes to
        // 0x110000.
        if ((more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += more + 1;
    }
    return true;
}

CFStringRef CFStringCreateWithCString(const char* text, CFStringEncoding encoding)
{
    if (text == nullptr)
        return nullptr;
    const std::string_view view(text);
    // ASCII accepts only bytes below 0x80. Every other encoding value is handled as UTF-8 and
    // validated.
    if (encoding == kCFStringEncodingASCII) {
        for (const char c : view)
            if (static_cast<unsigned char>(c) >= 0x80)
                return nullptr;
        return CFString::make(std::string(view));
    }
    return CFStringCreate(view);
}

CFStringRef CFStringCreate(std::string_view utf8)
{
    if (!CFStringIsValidUTF8(utf8))
        return nullptr;
    return CFString::make(std::string(utf8));
}

std::string CFStringGetString(const CFStringRef& string)
{
    return string ? string->value() : std::string();
}

std::optional<std::string> CFStringGetOptionalValue(const CFTypeRef& value)
{
    if (const auto s = CFStringCast(value))
        return s->value();
    return std::nullopt;
}

CFIndex CFStringGetLength(const CFStringRef& string)
{
    return string ? CFIndex(string->value().size()) : 0;
}

bool CFStringEqualsText(const CFTypeRef& value, std::string_view text)
{
    const auto s = CFStringCast(value);
    return s && s->value() == text;
}

// ---- Data ----------------------------------------------------------------------

std::shared_ptr<CFData> CFData::copy(const void* bytes, std::size_t length)
{
    // The bytes are copied into storage_, and bytes_ points into that copy.
    std::shared_ptr<CFData> d(new CFData());
    d->storage_.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length);
    d->bytes_ = d->storage_.data();
    d->length_ = length;
    return d;
}

// The vector is moved in, so its buffer becomes the object's storage and bytes_ points at it.
std::shared_ptr<CFData> CFData::adopt(std::vector<uint8_t>&& bytes)
{
    std::shared_ptr<CFData> d(new CFData());
    d->storage_ = std::move(bytes);
    d->bytes_ = d->storage_.data();
    d->length_ = d->storage_.size();
    return d;
}

std::shared_ptr<CFData> CFData::adopt(uint8_t* bytes, std::size_t length, Deallocator deallocator)
{
    std::shared_ptr<CFData> d;
    try {
        d.reset(new CFData());
    } catch (...) {
        if (deallocator)
            deallocator(bytes);
        throw;
    }
    d->adopted_ = bytes;
    d->deallocator_ = std::move(deallocator);
    d->bytes_ = bytes;
    d->length_ = length;
    return d;
}

CFData::~CFData()
{
    // Only an adopted buffer is passed to its deallocator. The storage_ vector frees itself.
    if (adopted_ != nullptr && deallocator_)
        deallocator_(adopted_);
}

CFDataRef CFDataCreate(const void* bytes, CFIndex length)
{
    // A negative length, or null bytes with a positive length, is refused. Null with length 0
    // gives empty data.
    if (length < 0 || (bytes == nullptr && length > 0))
        return nullptr;
    return CFData::copy(bytes, std::size_t(length));
}

CFDataRef CFDataCreateWithVector(std::vector<uint8_t>&& bytes)
{
    return CFData::adopt(std::move(bytes));
}

CFDataRef CFDataCreateWithBytesNoCopy(uint8_t* bytes, CFIndex length, CFData::Deallocator deallocator)
{
    if (length < 0 || (bytes == nullptr && length > 0)) {
        // The buffer is freed even when it is refused, so ownership passes to this call in every
        // case.
        if (bytes != nullptr && deallocator)
            deallocator(bytes);
        return nullptr;
    }
    return CFData::adopt(bytes, std::size_t(length), std::move(deallocator));
}

const uint8_t* CFDataGetBytePtr(const CFDataRef& data)
{
    return data ? data->bytes() : nullptr;
}

CFIndex CFDataGetLength(const CFDataRef& data)
{
    return data ? CFIndex(data->length()) : 0;
}

// ---- Dates ---------------------------------------------------------------------

std::shared_ptr<CFDate> CFDate::make(CFAbsoluteTime time)
{
    return std::shared_ptr<CFDate>(new CFDate(time));
}

CFAbsoluteTime CFAbsoluteTimeGetCurrent()
{
    const auto since1970 = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
    // Seconds since the Unix epoch, as a double, minus the constant offset to the reference date.
    return since1970.count() - kCFAbsoluteTimeIntervalSince1970;
}

CFDateRef CFDateCreate(CFAbsoluteTime time)
{
    return CFDate::make(time);
}

CFDateRef CFDateGetCurrent()
{
    return CFDate::make(CFAbsoluteTimeGetCurrent());
}

CFAbsoluteTime CFDateGetAbsoluteTime(const CFDateRef& date)
{
    // A null date reads as time 0.
    return date ? date->time() : 0;
}
