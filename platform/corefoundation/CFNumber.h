// Booleans and numbers.
//
// A number keeps its kind: a signed 64-bit integer, an unsigned 64-bit
// integer or a double. Typed reads never convert out of range: they answer
// "no value" (false, or std::nullopt) for NaN, infinities, a negative value
// read as unsigned, a value beyond the width read, and for anything that is
// not a number (booleans included). An integer read of a double drops the
// fraction (120.7 reads as 120; -0.5 is negative and has no unsigned value).
#pragma once

#include "CFBase.h"

#include <cstdint>
#include <optional>
#include <type_traits>

// ---- Booleans ----------------------------------------------------------------

class CFBoolean final : public CFObject {
public:
    bool value() const { return value_; }

    // The two booleans; CFBooleanCreate answers one of them.
    static const std::shared_ptr<CFBoolean>& get(bool value);

private:
    explicit CFBoolean(bool value) : CFObject(kCFBooleanTypeID), value_(value) {}
    const bool value_;
};

using CFBooleanRef = std::shared_ptr<CFBoolean>;

#define kCFBooleanTrue (CFBoolean::get(true))
#define kCFBooleanFalse (CFBoolean::get(false))

inline CFTypeID CFBooleanGetTypeID() { return kCFBooleanTypeID; }
inline CFBooleanRef CFBooleanCreate(bool value) { return CFBoolean::get(value); }
// False for a null reference.
inline bool CFBooleanGetValue(const CFBooleanRef& boolean) { return boolean && boolean->value(); }
// The value of a boolean; nullopt for anything else (numbers included).
std::optional<bool> CFBooleanGetOptionalValue(const CFTypeRef& value);

// ---- Numbers -----------------------------------------------------------------

// The width and form a number is made with or read as. The last four are
// this layer's own unsigned forms.
enum CFNumberType : CFIndex {
    kCFNumberSInt8Type = 1,
    kCFNumberSInt16Type,
    kCFNumberSInt32Type,
    kCFNumberSInt64Type,
    kCFNumberFloat32Type,
    kCFNumberFloat64Type,
    kCFNumberCharType,
    kCFNumberShortType,
    kCFNumberIntType,
    kCFNumberLongType,
    kCFNumberLongLongType,
    kCFNumberFloatType,
    kCFNumberDoubleType,
    kCFNumberCFIndexType,
    kCFNumberNSIntegerType,
    kCFNumberCGFloatType,
    kCFNumberUInt8Type = 101,
    kCFNumberUInt16Type,
    kCFNumberUInt32Type,
    kCFNumberUInt64Type,
};

// How a number stores its value.
enum class CFNumberKind { SInt64, UInt64, Double };

class CFNumber final : public CFObject {
public:
    static std::shared_ptr<CFNumber> makeSInt64(int64_t value);
    static std::shared_ptr<CFNumber> makeUInt64(uint64_t value);
    static std::shared_ptr<CFNumber> makeDouble(double value);

    CFNumberKind kind() const { return kind_; }
    int64_t sint64() const { return s_; }   // meaningful for SInt64
    uint64_t uint64() const { return u_; }  // meaningful for UInt64
    double real() const { return d_; }      // meaningful for Double

private:
    CFNumber(CFNumberKind kind, int64_t s, uint64_t u, double d)
        : CFObject(kCFNumberTypeID), kind_(kind), s_(s), u_(u), d_(d) {}
    const CFNumberKind kind_;
    const int64_t s_;
    const uint64_t u_;
    const double d_;
};

using CFNumberRef = std::shared_ptr<CFNumber>;

inline CFTypeID CFNumberGetTypeID() { return kCFNumberTypeID; }

// A number from a signed 64-bit, an unsigned 64-bit or a double value; the
// kind follows the argument's type (signed integers, unsigned integers,
// floating point).
CFNumberRef CFNumberCreateSInt64(int64_t value);
CFNumberRef CFNumberCreateUInt64(uint64_t value);
CFNumberRef CFNumberCreateDouble(double value);

template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
CFNumberRef CFNumberCreate(T value)
{
    if constexpr (std::is_floating_point_v<T>)
        return CFNumberCreateDouble(double(value));
    else if constexpr (std::is_signed_v<T>)
        return CFNumberCreateSInt64(int64_t(value));
    else
        return CFNumberCreateUInt64(uint64_t(value));
}

namespace cfdetail {
CFNumberRef createChecked(CFNumberType type, int64_t s);
CFNumberRef createChecked(CFNumberType type, uint64_t u);
CFNumberRef createChecked(CFNumberType type, double d);
bool getChecked(const CFNumber& number, CFNumberType type, void* out, std::size_t size, bool isFloat,
                bool isSigned);
}  // namespace cfdetail

// A number of the given type from a value, as the platform makes one with
// kCFNumberSInt32Type and the like: signed types make a signed number,
// unsigned types an unsigned one, the floating types a double (Float32
// rounded to single precision). A value that the type cannot hold (-1 as
// UInt32, 2^40 as SInt32, NaN as an integer, 1e300 as Float32) makes no
// number: the answer is null.
template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
CFNumberRef CFNumberCreate(CFNumberType type, T value)
{
    if constexpr (std::is_floating_point_v<T>)
        return cfdetail::createChecked(type, double(value));
    else if constexpr (std::is_signed_v<T>)
        return cfdetail::createChecked(type, int64_t(value));
    else
        return cfdetail::createChecked(type, uint64_t(value));
}

// Reads the number as the given type into *out, which must be the type's own
// C++ type (int32_t for kCFNumberSInt32Type, double for kCFNumberDoubleType,
// ...). Answers false, leaving *out untouched, when the value cannot be
// represented in that type, when out's type does not match, or for a null
// number. Never undefined behaviour.
template <class T>
    requires std::is_arithmetic_v<T>
bool CFNumberGetValue(const CFNumberRef& number, CFNumberType type, T* out)
{
    if (!number || out == nullptr)
        return false;
    return cfdetail::getChecked(*number, type, out, sizeof(T), std::is_floating_point_v<T>,
                                std::is_signed_v<T>);
}

// The type that best describes the stored kind: kCFNumberSInt64Type,
// kCFNumberUInt64Type or kCFNumberFloat64Type.
CFNumberType CFNumberGetType(const CFNumberRef& number);
CFNumberKind CFNumberGetKind(const CFNumberRef& number);
bool CFNumberIsFloatType(const CFNumberRef& number);

// Typed reads of any value: nullopt when it is not a number or the number
// cannot be represented as asked.
std::optional<int32_t> CFNumberGetSInt32(const CFTypeRef& value);
std::optional<int64_t> CFNumberGetSInt64(const CFTypeRef& value);
std::optional<uint32_t> CFNumberGetUInt32(const CFTypeRef& value);
std::optional<uint64_t> CFNumberGetUInt64(const CFTypeRef& value);
// Finite values only: NaN and the infinities have no value.
std::optional<double> CFNumberGetDouble(const CFTypeRef& value);

// Three-way numeric comparison across kinds, exact: -1, 0 or 1; nullopt when
// either side is not a number or a NaN is involved.
std::optional<int> CFNumberCompareValues(const CFTypeRef& a, const CFTypeRef& b);

// The value as this type, or null when it is of another type.
inline CFBooleanRef CFBooleanCast(const CFTypeRef& value)
{
    return CFGetTypeID(value) == kCFBooleanTypeID ? std::static_pointer_cast<CFBoolean>(value) : nullptr;
}
inline CFNumberRef CFNumberCast(const CFTypeRef& value)
{
    return CFGetTypeID(value) == kCFNumberTypeID ? std::static_pointer_cast<CFNumber>(value) : nullptr;
}
