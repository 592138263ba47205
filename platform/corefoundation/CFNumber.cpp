// Booleans and numbers: creation, checked typed reads, exact comparison.
#include "CFNumber.h"

#include "cf_internal.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

// The shape a CFNumberType names. A default Form has valid false, so formOf's fallback refuses any
// type it does not list. bits is the width used by the range checks and by getChecked's size
// match.
struct Form {
    bool valid = false;
    bool isFloat = false;
    bool isSigned = false;
    int bits = 0;
};

// Maps each type to its integer or floating form, its signedness and its width. Long, CFIndex and
// NSInteger take the width of long, so they are 64 bits where long has 8 bytes. Floating types are
// marked signed, but getChecked does not look at that flag for them. A value outside the enum,
// such as 0 or 17, falls out of the switch and gets an invalid Form.
Form formOf(CFNumberType type)
{
    switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType: return {true, false, true, 8};
    case kCFNumberSInt16Type:
    case kCFNumberShortType: return {true, false, true, 16};
    case kCFNumberSInt32Type:
    case kCFNumberIntType: return {true, false, true, 32};
    case kCFNumberSInt64Type:
    case kCFNumberLongLongType: return {true, false, true, 64};
    case kCFNumberLongType:
    case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType: return {true, false, true, int(sizeof(long) * CHAR_BIT)};
    case kCFNumberFloat32Type:
    case kCFNumberFloatType: return {true, true, true, 32};
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType: return {true, true, true, 64};
    case kCFNumberUInt8Type: return {true, false, false, 8};
    case kCFNumberUInt16Type: return {true, false, false, 16};
    case kCFNumberUInt32Type: return {true, false, false, 32};
    case kCFNumberUInt64Type: return {true, false, false, 64};
    }
    return {};
}

// A value of any kind, as the three stored forms.
struct Value {
    // Only the field that kind names is read. valueOf fills all three from the number's accessors.
    CFNumberKind kind;
    int64_t s = 0;
    uint64_t u = 0;
    double d = 0;
};

Value valueOf(const CFNumber& n)
{
    return {n.kind(), n.sint64(), n.uint64(), n.real()};
}

std::optional<int64_t> asSigned(const Value& v, int bits)
{
    // At 64 bits the shift would reach the sign bit, so the limits come from the constants
    // instead.
    const int64_t max = bits == 64 ? INT64_MAX : (int64_t(1) << (bits - 1)) - 1;
    const int64_t min = bits == 64 ? INT64_MIN : -(int64_t(1) << (bits - 1));
    switch (v.kind) {
    case CFNumberKind::SInt64:
        if (v.s < min || v.s > max)
            return std::nullopt;
        return v.s;
    case CFNumberKind::UInt64:
        if (v.u > uint64_t(max))
            return std::nullopt;
        return int64_t(v.u);
    case CFNumberKind::Double: {
        if (!std::isfinite(v.d))
            return std::nullopt;
        const double t = std::trunc(v.d);
        // 2^(bits-1) is a power of two, so the comparison is exact. For 32 bits, 2147483648.0 is
        // refused and -2147483648.0 is kept. For 64 bits, 2^63 is refused before the int64_t cast,
        // where it would not fit.
        const double limit = std::ldexp(1.0, bits - 1);  // exact
        if (t < -limit || t >= limit)
            return std::nullopt;
        return int64_t(t);
    }
    }
    return std::nullopt;
}

// The same scheme as asSigned, with the range 0 to 2^bits - 1. A negative signed value fails at
// once.
std::optional<uint64_t> asUnsigned(const Value& v, int bits)
{
    const uint64_t max = bits == 64 ? UINT64_MAX : (uint64_t(1) << bits) - 1;
    switch (v.kind) {
    case CFNumberKind::SInt64:
        if (v.s < 0 || uint64_t(v.s) > max)
            return std::nullopt;
        return uint64_t(v.s);
    case CFNumberKind::UInt64:
        if (v.u > max)
            return std::nullopt;
        return v.u;
    case CFNumberKind::Double: {
        // The negated comparison also refuses NaN. It refuses -0.5, even though truncating it
        // would give 0. -0.0 compares equal to 0 and passes.
        if (!std::isfinite(v.d) || !(v.d >= 0))
            return std::nullopt;
        const double t = std::trunc(v.d);
        // 2^bits is exact. For 64 bits, 18446744073709551616.0 and above are refused, so the
        // uint64_t cast only sees values that fit.
        if (t >= std::ldexp(1.0, bits))
            return std::nullopt;
        return uint64_t(t);
    }
    }
    return std::nullopt;
}

// Finite values as a double (integers round to the nearest double).
std::optional<double> asDouble(const Value& v)
{
    switch (v.kind) {
    // Integers beyond 2^53 round here: 9007199254740993 becomes 9007199254740992.0.
    case CFNumberKind::SInt64: return double(v.s);
    case CFNumberKind::UInt64: return double(v.u);
    case CFNumberKind::Double:
        if (!std::isfinite(v.d))
            return std::nullopt;
        return v.d;
    }
    return std::nullopt;
}

// Finite doubles beyond FLT_MAX are refused, so the float conversion always has a target in range.
// Values within range round to the nearest float, and very small ones such as 1e-50 become zero.
std::optional<float> asFloat(const Value& v)
{
    const auto d = asDouble(v);
    if (!d || *d > FLT_MAX || *d < -FLT_MAX)
        return std::nullopt;
    return float(*d);
}

// Checks the value against the type and stores it in one of the three kinds. Integer types store
// SInt64 or UInt64 according to signedness, whatever their width: UInt8 200 is stored as UInt64
// 200. Floating types store a double. The answer is null for an unknown type or a value out of
// range.
CFNumberRef create(CFNumberType type, const Value& v)
{
    const Form f = formOf(type);
    if (!f.valid)
        return nullptr;
    if (f.isFloat) {
        if (f.bits == 64)
            return CFNumberCreateDouble(v.kind == CFNumberKind::Double ? v.d : *asDouble(v));
        if (v.kind == CFNumberKind::Double && !std::isfinite(v.d))
            return CFNumberCreateDouble(v.d);  // NaN and the infinities exist in single precision too
        // Float32 rounds through float and stores the widened result. 0.1 becomes the double
        // nearest the float 0.1, not 0.1 itself, and 1e300 gives null.
        const auto x = asFloat(v);
        return x ? CFNumberCreateDouble(double(*x)) : nullptr;
    }
    if (f.isSigned) {
        const auto x = asSigned(v, f.bits);
        return x ? CFNumberCreateSInt64(*x) : nullptr;
    }
    const auto x = asUnsigned(v, f.bits);
    return x ? CFNumberCreateUInt64(*x) : nullptr;
}

// Exact three-way comparison of an integer with a double (not NaN).
template <class I>
int compareIntegerWithDouble(I i, double d)
{
    // low and high are -2^63 and 2^63 (or 0 and 2^64), all exact in double. A d outside that range
    // lies beyond every I, so the answer comes from its sign, before the cast below, which could
    // not represent d.
    constexpr bool isSigned = std::is_signed_v<I>;
    const double low = isSigned ? -9223372036854775808.0 : 0.0;
    const double high = isSigned ? 9223372036854775808.0 : 18446744073709551616.0;
    if (d < low)
        return 1;
    if (d >= high)
        return -1;
    const double t = std::trunc(d);
    const I ti = I(t);
    if (i != ti)
        return i < ti ? -1 : 1;
    // With equal integer parts the fraction decides. i = 3 with d = 3.5 gives -1. i = -3 with d =
    // -3.5 truncates to -3, leaves d below it, and gives 1.
    if (d > t)
        return -1;
    if (d < t)
        return 1;
    return 0;
}

// Nullopt if either side is a NaN. Otherwise each pair of kinds is compared without losing
// precision. A negative signed value is below every unsigned one. Mixed integer and double pairs
// go to compareIntegerWithDouble, with the sign flipped when the double is on the left.
std::optional<int> compare(const CFNumber& a, const CFNumber& b)
{
    using K = CFNumberKind;
    const K ka = a.kind(), kb = b.kind();
    if ((ka == K::Double && std::isnan(a.real())) || (kb == K::Double && std::isnan(b.real())))
        return std::nullopt;
    auto three = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
    if (ka == K::SInt64 && kb == K::SInt64) return three(a.sint64(), b.sint64());
    if (ka == K::UInt64 && kb == K::UInt64) return three(a.uint64(), b.uint64());
    if (ka == K::Double && kb == K::Double) return three(a.real(), b.real());
    if (ka == K::SInt64 && kb == K::UInt64)
        return a.sint64() < 0 ? -1 : three(uint64_t(a.sint64()), b.uint64());
    if (ka == K::UInt64 && kb == K::SInt64)
        return b.sint64() < 0 ? 1 : three(a.uint64(), uint64_t(b.sint64()));
    if (ka == K::SInt64) return compareIntegerWithDouble(a.sint64(), b.real());
    if (ka == K::UInt64) return compareIntegerWithDouble(a.uint64(), b.real());
    if (kb == K::SInt64) return -compareIntegerWithDouble(b.sint64(), a.real());
    return -compareIntegerWithDouble(b.uint64(), a.real());
}

}  // namespace

// The two booleans are function-local statics, made once even with concurrent first callers. Every
// true is therefore the same object, and so is every false.
const std::shared_ptr<CFBoolean>& CFBoolean::get(bool value)
{
    static const std::shared_ptr<CFBoolean> yes(new CFBoolean(true));
    static const std::shared_ptr<CFBoolean> no(new CFBoolean(false));
    return value ? yes : no;
}

std::optional<bool> CFBooleanGetOptionalValue(const CFTypeRef& value)
{
    if (const auto b = CFBooleanCast(value))
        return b->value();
    return std::nullopt;
}

// The constructor is private, so std::make_shared cannot reach it; the object is made with new.
// The unused fields are stored as zero.
std::shared_ptr<CFNumber> CFNumber::makeSInt64(int64_t value)
{
    return std::shared_ptr<CFNumber>(new CFNumber(CFNumberKind::SInt64, value, 0, 0));
}

std::shared_ptr<CFNumber> CFNumber::makeUInt64(uint64_t value)
{
    return std::shared_ptr<CFNumber>(new CFNumber(CFNumberKind::UInt64, 0, value, 0));
}

std::shared_ptr<CFNumber> CFNumber::makeDouble(double value)
{
    return std::shared_ptr<CFNumber>(new CFNumber(CFNumberKind::Double, 0, 0, value));
}

CFNumberRef CFNumberCreateSInt64(int64_t value) { return CFNumber::makeSInt64(value); }
CFNumberRef CFNumberCreateUInt64(uint64_t value) { return CFNumber::makeUInt64(value); }
CFNumberRef CFNumberCreateDouble(double value) { return CFNumber::makeDouble(value); }

namespace cfdetail {

// Each overload wraps its argument as a Value of the kind its C++ type gives, for create to
// range-check against type.
CFNumberRef createChecked(CFNumberType type, int64_t s)
{
    return create(type, {CFNumberKind::SInt64, s, 0, 0});
}

CFNumberRef createChecked(CFNumberType type, uint64_t u)
{
    return create(type, {CFNumberKind::UInt64, 0, u, 0});
}

CFNumberRef createChecked(CFNumberType type, double d)
{
    return create(type, {CFNumberKind::Double, 0, 0, d});
}

// The C++ type of out must match the type exactly in size, in floating form and, for integers, in
// signedness. Reading kCFNumberSInt32Type into an int64_t or a uint32_t fails before the value is
// looked at. out is written only after the range check passes.
bool getChecked(const CFNumber& number, CFNumberType type, void* out, std::size_t size, bool isFloat,
                bool isSigned)
{
    const Form f = formOf(type);
    if (!f.valid || size * CHAR_BIT != std::size_t(f.bits) || isFloat != f.isFloat ||
        (!isFloat && isSigned != f.isSigned))
        return false;
    const Value v = valueOf(number);
    if (f.isFloat) {
        if (f.bits == 64) {
            const auto x = asDouble(v);
            if (!x)
                return false;
            std::memcpy(out, &*x, sizeof(double));
        } else {
            const auto x = asFloat(v);
            if (!x)
                return false;
            std::memcpy(out, &*x, sizeof(float));
        }
        return true;
    }
    if (f.isSigned) {
        const auto x = asSigned(v, f.bits);
        if (!x)
            return false;
        // The value was checked in range, so narrowing to the width keeps it intact. memcpy stores
        // the bytes through the void pointer.
        switch (f.bits) {
        case 8: { const int8_t y = int8_t(*x); std::memcpy(out, &y, 1); break; }
        case 16: { const int16_t y = int16_t(*x); std::memcpy(out, &y, 2); break; }
        case 32: { const int32_t y = int32_t(*x); std::memcpy(out, &y, 4); break; }
        default: std::memcpy(out, &*x, 8); break;
        }
        return true;
    }
    const auto x = asUnsigned(v, f.bits);
    if (!x)
        return false;
    switch (f.bits) {
    case 8: { const uint8_t y = uint8_t(*x); std::memcpy(out, &y, 1); break; }
    case 16: { const uint16_t y = uint16_t(*x); std::memcpy(out, &y, 2); break; }
    case 32: { const uint32_t y = uint32_t(*x); std::memcpy(out, &y, 4); break; }
    default: std::memcpy(out, &*x, 8); break;
    }
    return true;
}

// Two NaN doubles count as equal here, although compare answers nullopt for them. Any other pair
// is equal only when the exact comparison gives 0: SInt64 5, UInt64 5 and Double 5.0 are all
// equal, while 5 and 5.000001 are not.
bool numbersEqual(const CFNumber& a, const CFNumber& b)
{
    if (a.kind() == CFNumberKind::Double && b.kind() == CFNumberKind::Double && std::isnan(a.real()) &&
        std::isnan(b.real()))
        return true;
    const auto c = compare(a, b);
    return c && *c == 0;
}

}  // namespace cfdetail

// A null number reads as kCFNumberSInt64Type, by way of CFNumberGetKind.
CFNumberType CFNumberGetType(const CFNumberRef& number)
{
    switch (CFNumberGetKind(number)) {
    case CFNumberKind::SInt64: return kCFNumberSInt64Type;
    case CFNumberKind::UInt64: return kCFNumberUInt64Type;
    case CFNumberKind::Double: return kCFNumberFloat64Type;
    }
    return kCFNumberSInt64Type;
}

CFNumberKind CFNumberGetKind(const CFNumberRef& number)
{
    // A null number reports SInt64.
    return number ? number->kind() : CFNumberKind::SInt64;
}

bool CFNumberIsFloatType(const CFNumberRef& number)
{
    return number && number->kind() == CFNumberKind::Double;
}

// A non-number, booleans included, gives nullopt through CFNumberCast. A double of 3e9 is outside
// 32 bits and also gives nullopt.
std::optional<int32_t> CFNumberGetSInt32(const CFTypeRef& value)
{
    const auto n = CFNumberCast(value);
    if (!n)
        return std::nullopt;
    const auto x = asSigned(valueOf(*n), 32);
    return x ? std::optional<int32_t>(int32_t(*x)) : std::nullopt;
}

std::optional<int64_t> CFNumberGetSInt64(const CFTypeRef& value)
{
    const auto n = CFNumberCast(value);
    return n ? asSigned(valueOf(*n), 64) : std::nullopt;
}

std::optional<uint32_t> CFNumberGetUInt32(const CFTypeRef& value)
{
    const auto n = CFNumberCast(value);
    if (!n)
        return std::nullopt;
    const auto x = asUnsigned(valueOf(*n), 32);
    return x ? std::optional<uint32_t>(uint32_t(*x)) : std::nullopt;
}

std::optional<uint64_t> CFNumberGetUInt64(const CFTypeRef& value)
{
    const auto n = CFNumberCast(value);
    return n ? asUnsigned(valueOf(*n), 64) : std::nullopt;
}

std::optional<double> CFNumberGetDouble(const CFTypeRef& value)
{
    const auto n = CFNumberCast(value);
    return n ? asDouble(valueOf(*n)) : std::nullopt;
}

// Nullopt when either side is not a number; otherwise compare's answer, NaN rule included.
std::optional<int> CFNumberCompareValues(const CFTypeRef& a, const CFTypeRef& b)
{
    const auto x = CFNumberCast(a);
    const auto y = CFNumberCast(b);
    if (!x || !y)
        return std::nullopt;
    return compare(*x, *y);
}
