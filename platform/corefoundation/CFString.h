// Strings: immutable UTF-8 text.
#pragma once

#include "CFBase.h"

#include <optional>
#include <string>
#include <string_view>

class CFString final : public CFObject {
public:
    // The text must be valid UTF-8 (CFStringCreate checks it).
    static std::shared_ptr<CFString> make(std::string utf8);
    const std::string& value() const { return value_; }

private:
    explicit CFString(std::string utf8) : CFObject(kCFStringTypeID), value_(std::move(utf8)) {}
    const std::string value_;
};

using CFStringRef = std::shared_ptr<CFString>;

enum CFStringEncoding {
    kCFStringEncodingUTF8,
    kCFStringEncodingASCII,
};

inline CFTypeID CFStringGetTypeID() { return kCFStringTypeID; }

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool CFStringIsValidUTF8(std::string_view bytes);

// A string from text in the encoding; null when the text is not valid in it.
CFStringRef CFStringCreateWithCString(const char* text, CFStringEncoding encoding = kCFStringEncodingUTF8);
// A string from UTF-8 text; null when it is not valid UTF-8.
CFStringRef CFStringCreate(std::string_view utf8);

// A string constant: CFSTR("Scanner Name"). Each use names one shared string,
// made once.
#define CFSTR(literal) ([]() -> const CFStringRef& {              \
    static const CFStringRef cfstr_constant = CFString::make(literal); \
    return cfstr_constant;                                         \
}())

// The text of a string; "" for a null reference.
std::string CFStringGetString(const CFStringRef& string);
// The text of any value that is a string; nullopt otherwise.
std::optional<std::string> CFStringGetOptionalValue(const CFTypeRef& value);
// Length in bytes of the UTF-8 text.
CFIndex CFStringGetLength(const CFStringRef& string);
// True when the value is a string with exactly this text.
bool CFStringEqualsText(const CFTypeRef& value, std::string_view text);

// The value as this type, or null when it is of another type.
inline CFStringRef CFStringCast(const CFTypeRef& value)
{
    return CFGetTypeID(value) == kCFStringTypeID ? std::static_pointer_cast<CFString>(value) : nullptr;
}
