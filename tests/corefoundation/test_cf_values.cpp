// Values of the Core Foundation layer: number kinds and typed reads,
// equality, dictionaries with any keys, shared nodes and copies, data
// without copying, strings and file URLs.
#include "CoreFoundation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// 2^32 is one past UINT32_MAX: the smallest value too large for every 32-bit read.
constexpr uint64_t k2p32 = uint64_t(1) << 32;

// Sends log lines into a vector while the object lives. The destructor clears the handler so that
// the lambda, which captures this, is never called after the vector is gone.
struct LogCapture {
    LogCapture() { CFSetLogHandler([this](const std::string& line) { lines.push_back(line); }); }
    ~LogCapture() { CFSetLogHandler(nullptr); }
    std::vector<std::string> lines;
};

// ---- typed reads -------------------------------------------------------------------

struct ReadCase {
    // One value and the expected result of each typed read; nullopt means that read must refuse.
    const char* name;
    CFTypeRef value;
    std::optional<int32_t> s32;
    std::optional<uint32_t> u32;
    std::optional<uint64_t> u64;
    std::optional<int64_t> s64;
    std::optional<double> real;
};

// Integer reads refuse values outside their range. Doubles truncate toward zero: 120.7 gives 120,
// -0.5 gives 0, and 2^32-0.5 gives UINT32_MAX for the unsigned reads, but SInt32 refuses it. A
// double exactly at a bound is out of range: 2^32 fails UInt32 and 2^63 fails SInt64. NaN and the
// infinities refuse every read, even the double one. UINT64_MAX reads as 2^64 because that is the
// nearest double.
TEST(CFNumberReads, EveryKindAgainstEveryTypedRead)
{
    const std::nullopt_t none = std::nullopt;
    const ReadCase cases[] = {
        {"s 0", CFNumberCreate(0), 0, 0u, 0u, 0, 0.0},
        {"s -1", CFNumberCreate(-1), -1, none, none, -1, -1.0},
        {"s INT32_MAX", CFNumberCreate(INT32_MAX), INT32_MAX, uint32_t(INT32_MAX), uint64_t(INT32_MAX), INT32_MAX,
         double(INT32_MAX)},
        {"s INT32_MIN", CFNumberCreate(int64_t(INT32_MIN)), INT32_MIN, none, none, INT32_MIN, double(INT32_MIN)},
        {"s INT32_MIN-1", CFNumberCreate(int64_t(INT32_MIN) - 1), none, none, none, int64_t(INT32_MIN) - 1,
         double(INT32_MIN) - 1},
        {"s UINT32_MAX", CFNumberCreate(int64_t(UINT32_MAX)), none, UINT32_MAX, UINT32_MAX, int64_t(UINT32_MAX),
         double(UINT32_MAX)},
        {"s 2^32", CFNumberCreate(int64_t(k2p32)), none, none, k2p32, int64_t(k2p32), double(k2p32)},
        {"s INT64_MIN", CFNumberCreate(INT64_MIN), none, none, none, INT64_MIN, -9223372036854775808.0},
        {"u 2^32", CFNumberCreate(k2p32), none, none, k2p32, int64_t(k2p32), double(k2p32)},
        {"u 2^63", CFNumberCreate(uint64_t(1) << 63), none, none, uint64_t(1) << 63, none, 9223372036854775808.0},
        {"u UINT64_MAX", CFNumberCreate(UINT64_MAX), none, none, UINT64_MAX, none, 18446744073709551616.0},
        {"d 120.7", CFNumberCreate(120.7), 120, 120u, 120u, 120, 120.7},
        {"d -0.5", CFNumberCreate(-0.5), 0, none, none, 0, -0.5},
        {"d -0.0", CFNumberCreate(-0.0), 0, 0u, 0u, 0, -0.0},
        {"d -1", CFNumberCreate(-1.0), -1, none, none, -1, -1.0},
        {"d 2^32", CFNumberCreate(double(k2p32)), none, none, k2p32, int64_t(k2p32), double(k2p32)},
        {"d 2^32-0.5", CFNumberCreate(double(k2p32) - 0.5), none, UINT32_MAX, UINT32_MAX, int64_t(UINT32_MAX),
         double(k2p32) - 0.5},
        {"d -2^31-0.5", CFNumberCreate(-2147483648.5), INT32_MIN, none, none, INT32_MIN, -2147483648.5},
        {"d 2^63", CFNumberCreate(9223372036854775808.0), none, none, uint64_t(1) << 63, none,
         9223372036854775808.0},
        {"d 2^64", CFNumberCreate(18446744073709551616.0), none, none, none, none, 18446744073709551616.0},
        {"d 1e300", CFNumberCreate(1e300), none, none, none, none, 1e300},
        {"d -1e300", CFNumberCreate(-1e300), none, none, none, none, -1e300},
        {"d NaN", CFNumberCreate(kNaN), none, none, none, none, none},
        {"d +inf", CFNumberCreate(kInf), none, none, none, none, none},
        {"d -inf", CFNumberCreate(-kInf), none, none, none, none, none},
        // Not numbers at all.
        {"true", kCFBooleanTrue, none, none, none, none, none},
        {"string 1", CFSTR("1"), none, none, none, none, none},
        {"null", nullptr, none, none, none, none, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CFNumberGetSInt32(c.value), c.s32);
        EXPECT_EQ(CFNumberGetUInt32(c.value), c.u32);
        EXPECT_EQ(CFNumberGetUInt64(c.value), c.u64);
        EXPECT_EQ(CFNumberGetSInt64(c.value), c.s64);
        const auto real = CFNumberGetDouble(c.value);
        // Asserted rather than expected, so *c.real is never read when the case holds no value.
        // The exact == below treats -0.0 and 0.0 as equal, so the sign of zero is not checked.
        ASSERT_EQ(real.has_value(), c.real.has_value());
        if (real) {
            EXPECT_EQ(*real, *c.real);
        }
    }
}

// CFNumberGetValue writes only when it returns true. It refuses a value the requested type cannot
// hold, and it also refuses a pointer whose C++ type differs from that type, even when the value
// would fit.
TEST(CFNumberReads, GetValueChecksTheTypeAndLeavesTheOutputOnRefusal)
{
    const auto n300 = CFNumberCreate(300);
    int8_t s8 = 7;
    // 300 is above the int8_t maximum of 127, so s8 keeps its 7.
    EXPECT_FALSE(CFNumberGetValue(n300, kCFNumberSInt8Type, &s8));
    EXPECT_EQ(s8, 7);
    int16_t s16 = 0;
    EXPECT_TRUE(CFNumberGetValue(n300, kCFNumberSInt16Type, &s16));
    EXPECT_EQ(s16, 300);

    // The output's C++ type must be the type's own.
    int64_t s64 = 9;
    // An int64_t output for kCFNumberSInt32Type is refused although 300 fits in both.
    EXPECT_FALSE(CFNumberGetValue(n300, kCFNumberSInt32Type, &s64));
    EXPECT_EQ(s64, 9);
    double d = 0;
    EXPECT_FALSE(CFNumberGetValue(n300, kCFNumberSInt64Type, &d));
    uint32_t u32 = 5;
    EXPECT_FALSE(CFNumberGetValue(n300, kCFNumberSInt32Type, &u32));
    EXPECT_TRUE(CFNumberGetValue(n300, kCFNumberUInt32Type, &u32));
    EXPECT_EQ(u32, 300u);

    float f = 1;
    // 1e300 is beyond the float range, so the Float32 read is refused and f stays 1.
    EXPECT_FALSE(CFNumberGetValue(CFNumberCreate(1e300), kCFNumberFloat32Type, &f));
    EXPECT_EQ(f, 1.0f);
    EXPECT_TRUE(CFNumberGetValue(CFNumberCreate(0.1), kCFNumberFloat32Type, &f));
    // 0.1 is rounded to the nearest float, which equals the literal 0.1f.
    EXPECT_EQ(f, 0.1f);
    EXPECT_FALSE(CFNumberGetValue(CFNumberCreate(kNaN), kCFNumberDoubleType, &d));
    int32_t s32 = 3;
    EXPECT_FALSE(CFNumberGetValue(CFNumberCreate(kNaN), kCFNumberSInt32Type, &s32));
    // -1 into UInt64 is refused here for the wrong pointer type, and on the next read for the
    // negative value.
    EXPECT_FALSE(CFNumberGetValue(CFNumberCreate(-1), kCFNumberUInt64Type, &s64));
    uint64_t u64 = 0;
    EXPECT_FALSE(CFNumberGetValue(CFNumberCreate(-1), kCFNumberUInt64Type, &u64));
    EXPECT_FALSE(CFNumberGetValue(CFNumberRef(), kCFNumberUInt64Type, &u64));
    // Still 3 after the NaN refusal at the SInt32 read above.
    EXPECT_EQ(s32, 3);
    long l = 0;
    // Expects long to be wide enough to hold UINT32_MAX.
    EXPECT_TRUE(CFNumberGetValue(CFNumberCreate(UINT32_MAX), kCFNumberLongType, &l));
    EXPECT_EQ(l, long(UINT32_MAX));
}

// Typed creation checks the value against the named type and returns null when it does not fit.
// The kind it stores is wider than the type: UInt32 stores UInt64, SInt16 stores SInt64, and the
// Double type stores Double even for the integer 7. An unknown type number such as 999 is refused.
// The kind member is only read for numbers that were made.
TEST(CFNumberCreation, TypedCreationRefusesWhatTheTypeCannotHold)
{
    struct Case {
        const char* name;
        CFNumberRef made;
        bool made_expected;
        CFNumberKind kind;
    };
    const Case cases[] = {
        {"-1 as UInt32", CFNumberCreate(kCFNumberUInt32Type, -1), false, {}},
        {"2^32 as UInt32", CFNumberCreate(kCFNumberUInt32Type, k2p32), false, {}},
        {"2^32-1 as UInt32", CFNumberCreate(kCFNumberUInt32Type, k2p32 - 1), true, CFNumberKind::UInt64},
        {"2^40 as SInt32", CFNumberCreate(kCFNumberSInt32Type, int64_t(1) << 40), false, {}},
        {"-5 as SInt16", CFNumberCreate(kCFNumberSInt16Type, -5), true, CFNumberKind::SInt64},
        {"NaN as SInt32", CFNumberCreate(kCFNumberSInt32Type, kNaN), false, {}},
        {"1e300 as Float32", CFNumberCreate(kCFNumberFloat32Type, 1e300), false, {}},
        {"1e300 as Double", CFNumberCreate(kCFNumberDoubleType, 1e300), true, CFNumberKind::Double},
        {"7 as Double", CFNumberCreate(kCFNumberDoubleType, 7), true, CFNumberKind::Double},
        {"UINT64_MAX as SInt64", CFNumberCreate(kCFNumberSInt64Type, UINT64_MAX), false, {}},
        {"unknown type", CFNumberCreate(CFNumberType(999), 1), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Asserted so that a refused number is never passed to CFNumberGetKind.
        ASSERT_EQ(c.made != nullptr, c.made_expected);
        if (c.made) {
            EXPECT_EQ(CFNumberGetKind(c.made), c.kind);
        }
    }
    // Float32 rounds to single precision.
    EXPECT_EQ(CFNumberGetDouble(CFNumberCreate(kCFNumberFloat32Type, 0.1)), double(0.1f));
    // The SInt16 number holds -5 as SInt64, and it reads back unchanged through the SInt32 read.
    EXPECT_EQ(CFNumberGetSInt32(CFNumberCreate(kCFNumberSInt16Type, -5)), -5);
}

// ---- equality -----------------------------------------------------------------------

TEST(CFEquality, RulesAcrossKindsAndTypes)
{
    // dictA and dictB differ only in whether their value is the integer 1 or the double 1.0. dictC
    // holds a different value, so equality must look inside the entries.
    const auto dictA = CFDictionaryCreateMutable();
    CFDictionarySetValue(dictA, "k", CFNumberCreate(1));
    const auto dictB = CFDictionaryCreateMutable();
    CFDictionarySetValue(dictB, "k", CFNumberCreate(1.0));
    const auto dictC = CFDictionaryCreateMutable();
    CFDictionarySetValue(dictC, "k", CFNumberCreate(2));

    struct Case {
        const char* name;
        CFTypeRef a, b;
        bool equal;
    };
    // Numbers compare by exact mathematical value across kinds, never by first converting to
    // double. 2^53+1 would round to 2^53 as a double, yet the two are unequal. INT64_MAX is
    // 2^63-1, so it differs from 2^63. NaN equals NaN here, unlike IEEE comparison. Booleans never
    // equal numbers. URLs compare by their normalised path and their directory flag.
    const Case cases[] = {
        {"1 == 1.0", CFNumberCreate(1), CFNumberCreate(1.0), true},
        {"1 == 1u", CFNumberCreate(1), CFNumberCreate(1u), true},
        {"1u == 1.0", CFNumberCreate(uint64_t(1)), CFNumberCreate(1.0), true},
        {"-1 != UINT64_MAX", CFNumberCreate(-1), CFNumberCreate(UINT64_MAX), false},
        {"-1 == -1.0", CFNumberCreate(-1), CFNumberCreate(-1.0), true},
        {"1 != 1.5", CFNumberCreate(1), CFNumberCreate(1.5), false},
        {"2^53+1 != 2^53 as double (no rounding)", CFNumberCreate((int64_t(1) << 53) + 1),
         CFNumberCreate(9007199254740992.0), false},
        {"INT64_MAX != 2^63 as double", CFNumberCreate(INT64_MAX), CFNumberCreate(9223372036854775808.0), false},
        {"2^63 u == 2^63 as double", CFNumberCreate(uint64_t(1) << 63), CFNumberCreate(9223372036854775808.0),
         true},
        {"UINT64_MAX != 2^64 as double", CFNumberCreate(UINT64_MAX), CFNumberCreate(18446744073709551616.0),
         false},
        {"0 == -0.0", CFNumberCreate(0), CFNumberCreate(-0.0), true},
        {"NaN == NaN", CFNumberCreate(kNaN), CFNumberCreate(kNaN), true},
        {"NaN != 0", CFNumberCreate(kNaN), CFNumberCreate(0), false},
        {"true != 1", kCFBooleanTrue, CFNumberCreate(1), false},
        {"false != 0", kCFBooleanFalse, CFNumberCreate(0), false},
        {"true == true", kCFBooleanTrue, CFBooleanCreate(true), true},
        {"string 1 != 1", CFSTR("1"), CFNumberCreate(1), false},
        {"strings by bytes", CFStringCreate("ab"), CFStringCreate("ab"), true},
        {"strings differ", CFStringCreate("ab"), CFStringCreate("aB"), false},
        {"data", CFDataCreate("xy", 2), CFDataCreate("xy", 2), true},
        {"data differ", CFDataCreate("xy", 2), CFDataCreate("xz", 2), false},
        {"empty data", CFDataCreate(nullptr, 0), CFDataCreate("", 0), true},
        {"dates", CFDateCreate(5.5), CFDateCreate(5.5), true},
        {"arrays 1 vs 1.0", CFArrayCreate({CFNumberCreate(1), CFSTR("x")}),
         CFArrayCreate({CFNumberCreate(1.0), CFSTR("x")}), true},
        {"arrays order", CFArrayCreate({CFNumberCreate(1), CFSTR("x")}),
         CFArrayCreate({CFSTR("x"), CFNumberCreate(1)}), false},
        {"dictionaries 1 vs 1.0", dictA, dictB, true},
        {"dictionaries differ", dictA, dictC, false},
        {"null == null", nullptr, nullptr, true},
        {"null != value", nullptr, CFNumberCreate(0), false},
        {"urls", CFURLCreateWithFileSystemPath("/a/b", kCFURLPOSIXPathStyle, false),
         CFURLCreateWithFileSystemPath("/a//b/", kCFURLPOSIXPathStyle, false), true},
        {"url folder flag", CFURLCreateWithFileSystemPath("/a", kCFURLPOSIXPathStyle, false),
         CFURLCreateWithFileSystemPath("/a", kCFURLPOSIXPathStyle, true), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CFEqual(c.a, c.b), c.equal);
        // Both orders are checked so the rule stays symmetric. Each equal pair must also hash the
        // same, including 1 with 1.0, 0 with -0.0, and NaN with NaN.
        EXPECT_EQ(CFEqual(c.b, c.a), c.equal);
        if (c.equal) {
            EXPECT_EQ(CFHash(c.a), CFHash(c.b));
        }
    }
    // Returns -1, 0 or 1 by true value. -1 is below UINT64_MAX even though its bits read as
    // unsigned would equal it. A NaN gives nullopt because it has no order.
    EXPECT_EQ(CFNumberCompareValues(CFNumberCreate(-1), CFNumberCreate(UINT64_MAX)), -1);
    EXPECT_EQ(CFNumberCompareValues(CFNumberCreate(2.5), CFNumberCreate(2)), 1);
    EXPECT_EQ(CFNumberCompareValues(CFNumberCreate(kNaN), CFNumberCreate(2)), std::nullopt);
}

// ---- dictionaries -------------------------------------------------------------------

TEST(CFDictionaryKeys, NumberKeysAreOneKeyAcrossKindsAndBooleansAreNotNumbers)
{
    const auto d = CFDictionaryCreateMutable();
    // The key 0xDEADBEEF stored as uint32 is found again through int64 and double keys of the same
    // value.
    EXPECT_TRUE(CFDictionarySetValue(d, CFNumberCreate(uint32_t(0xDEADBEEF)), CFSTR("virtual")));
    EXPECT_TRUE(CFStringEqualsText(CFDictionaryGetValue(d, CFNumberCreate(int64_t(0xDEADBEEF))), "virtual"));
    EXPECT_TRUE(CFStringEqualsText(CFDictionaryGetValue(d, CFNumberCreate(double(0xDEADBEEF))), "virtual"));

    CFDictionarySetValue(d, CFNumberCreate(1), CFSTR("one"));
    CFDictionarySetValue(d, kCFBooleanTrue, CFSTR("true"));
    CFDictionarySetValue(d, CFNumberCreate(1.0), CFSTR("uno"));  // replaces "one"
    // Three keys: 0xDEADBEEF, 1 (whose value 1.0 replaced) and true, which stays apart from 1.
    EXPECT_EQ(CFDictionaryGetCount(d), 3);
    EXPECT_TRUE(CFEqual(CFDictionaryGetValue(d, CFNumberCreate(1u)), CFSTR("uno")));
    EXPECT_TRUE(CFEqual(CFDictionaryGetValue(d, kCFBooleanTrue), CFSTR("true")));
    EXPECT_EQ(CFDictionaryGetValue(d, kCFBooleanFalse), nullptr);
    EXPECT_EQ(CFDictionaryGetValue(d, CFNumberCreate(2)), nullptr);

    // String keys given as text or as strings are the same key.
    CFDictionarySetValue(d, "name", CFSTR("KT6581"));
    EXPECT_TRUE(CFEqual(CFDictionaryGetValue(d, CFSTR("name")), CFSTR("KT6581")));
    // The CFString key replaces the value stored under the text key, so the count rises by one
    // only, to 4.
    CFDictionarySetValue(d, CFStringCreate("name"), CFSTR("Scanner"));
    EXPECT_TRUE(CFEqual(CFDictionaryGetValue(d, std::string("name")), CFSTR("Scanner")));
    EXPECT_EQ(CFDictionaryGetCount(d), 4);

    // Refusals change nothing.
    EXPECT_FALSE(CFDictionarySetValue(d, "x", CFTypeRef()));
    // A null key is refused, as is a null value on the line above.
    EXPECT_FALSE(CFDictionarySetValue(d, CFTypeRef(), CFSTR("v")));
    // Text that is not valid UTF-8 cannot become a key, so the set is refused.
    EXPECT_FALSE(CFDictionarySetValue(d, std::string_view("\xff"), CFSTR("v")));
    // AddValue refuses a key that is present, and ReplaceValue on the next line refuses one that
    // is absent.
    EXPECT_FALSE(CFDictionaryAddValue(d, CFSTR("name"), CFSTR("other")));
    EXPECT_FALSE(CFDictionaryReplaceValue(d, CFSTR("absent"), CFSTR("other")));
    EXPECT_EQ(CFDictionaryGetCount(d), 4);
    // Reading from a null dictionary gives null.
    EXPECT_EQ(CFDictionaryGetValue(CFDictionaryRef(), "name"), nullptr);
}

TEST(CFDictionaryKeys, OrderSurvivesRemovalAndWalksAreSnapshots)
{
    // Keys 0 to 99 are inserted in order, each with ten times its value.
    const auto d = CFDictionaryCreateMutable();
    for (int i = 0; i < 100; ++i)
        CFDictionarySetValue(d, CFNumberCreate(i), CFNumberCreate(i * 10));
    // The double 10.0 finds and removes the integer key 10, so the second removal finds nothing.
    EXPECT_TRUE(CFDictionaryRemoveValue(d, CFNumberCreate(10.0)));
    EXPECT_FALSE(CFDictionaryRemoveValue(d, CFNumberCreate(10)));
    EXPECT_EQ(CFDictionaryGetCount(d), 99);
    // Every other entry is still found after the renumbering, in order.
    int expected = 0;
    // CopyEntries gives the entries in insertion order, with the removed key 10 skipped by the
    // check below.
    for (const auto& [key, value] : CFDictionaryCopyEntries(d)) {
        if (expected == 10)
            ++expected;
        EXPECT_EQ(CFNumberGetSInt32(key), expected);
        EXPECT_EQ(CFNumberGetSInt32(CFDictionaryGetValue(d, key)), expected * 10);
        ++expected;
    }
    // 100 means all 99 remaining keys were visited: 0 to 99 without 10.
    EXPECT_EQ(expected, 100);
    // Removing while walking a snapshot is safe.
    CFDictionaryApplyFunction(d, [&](const CFTypeRef& key, const CFTypeRef&) { CFDictionaryRemoveValue(d, key); });
    EXPECT_EQ(CFDictionaryGetCount(d), 0);
}

// ---- shared nodes and copies --------------------------------------------------------

TEST(CFSharedNodes, AnEditThroughOneHolderIsSeenByEveryOther)
{
    // A loaded tree, and a table that holds one of its inner dictionaries
    // itself: the shape of a unit table over a loaded property list.
    const auto unitProperties = CFDictionaryCreateMutable();
    // The tree is loaded, then a "units" array, then entry, then unitProperties, which holds a
    // resolution and a "vendor features" array.
    CFDictionarySetValue(unitProperties, "ICAP_XRESOLUTION", CFNumberCreate(300));
    const auto features = CFArrayCreateMutable();
    CFDictionarySetValue(unitProperties, "vendor features", features);
    const auto entry = CFDictionaryCreateMutable();
    CFDictionarySetValue(entry, "unitProperties", unitProperties);
    const auto loaded = CFDictionaryCreateMutable();
    CFDictionarySetValue(loaded, "units", CFArrayCreate({entry}));

    const auto table = CFDictionaryCreateMutable();
    // table and answer store the very node found in entry, not copies of it, so all three reach
    // the same dictionary.
    CFDictionarySetValue(table, "0", CFDictionaryGetValue(entry, "unitProperties"));
    const auto answer = CFDictionaryCreateMutable();
    CFDictionarySetValue(answer, "device", CFDictionaryGetValue(table, "0"));

    // The mutable copy duplicates only the top level and shares every inner node. The deep copy
    // duplicates every node, so it keeps 300 and an empty features array.
    const auto shallow = CFDictionaryCreateMutableCopy(loaded);
    const auto deep = CFPropertyListCreateDeepCopy(loaded);
    ASSERT_TRUE(deep);

    // Edit through the table.
    const auto unit = CFDictionaryCast(CFDictionaryGetValue(table, "0"));
    // The cast gives the shared mutable node, so the edits below land in the loaded tree as well.
    ASSERT_TRUE(unit);
    CFDictionarySetValue(unit, "ICAP_XRESOLUTION", CFNumberCreate(600));
    CFArrayAppendValue(CFArrayCast(CFDictionaryGetValue(unit, "vendor features")), CFSTR("KT_Invert"));

    // Follows root, then units[0], then unitProperties, and returns the resolution with the
    // feature count, so one call shows whether a tree saw the edit.
    auto resolutionIn = [](const CFTypeRef& root) {
        const auto units = CFArrayCast(CFDictionaryGetValue(CFDictionaryCast(root), "units"));
        const auto e = CFDictionaryCast(CFArrayGetValueAtIndex(units, 0));
        const auto props = CFDictionaryCast(CFDictionaryGetValue(e, "unitProperties"));
        return std::make_pair(CFNumberGetUInt32(CFDictionaryGetValue(props, "ICAP_XRESOLUTION")),
                              CFArrayGetCount(CFArrayCast(CFDictionaryGetValue(props, "vendor features"))));
    };
    // The loaded tree and the shallow copy both see 600 and one feature. The deep copy still has
    // 300 and none.
    EXPECT_EQ(resolutionIn(loaded), std::make_pair(std::optional<uint32_t>(600), CFIndex(1)));
    EXPECT_EQ(resolutionIn(shallow), std::make_pair(std::optional<uint32_t>(600), CFIndex(1)));
    EXPECT_EQ(resolutionIn(deep), std::make_pair(std::optional<uint32_t>(300), CFIndex(0)));
    const auto device = CFDictionaryCast(CFDictionaryGetValue(answer, "device"));
    // answer reaches the same node through table, so it sees the edit too.
    EXPECT_EQ(CFNumberGetUInt32(CFDictionaryGetValue(device, "ICAP_XRESOLUTION")), 600u);

    // A shallow copy is a new node of its own.
    CFDictionarySetValue(shallow, "extra", kCFBooleanTrue);
    // A key set on the shallow copy's own top node does not appear in loaded.
    EXPECT_FALSE(CFDictionaryContainsKey(loaded, "extra"));
}

TEST(CFSharedNodes, CopiesRefuseCyclesByTheirDepthLimit)
{
    LogCapture log;
    const auto d = CFDictionaryCreateMutable();
    // d now contains itself, so any walk that follows its values never reaches a leaf.
    CFDictionarySetValue(d, "self", d);
    // The deep copy stops at its depth limit, returns null, and logs exactly one line.
    EXPECT_EQ(CFPropertyListCreateDeepCopy(d), nullptr);
    EXPECT_EQ(log.lines.size(), 1u);
    // The same cycle makes the dictionary invalid as an XML property list.
    EXPECT_FALSE(CFPropertyListIsValid(d, kCFPropertyListXMLFormat_v1_0));
    // A node that contains itself still compares equal to itself.
    EXPECT_TRUE(CFEqual(d, d));
    CFDictionaryRemoveAllValues(d);  // breaks the cycle, so the node is freed
}

// ---- arrays ---------------------------------------------------------------------------

TEST(CFArrays, IndicesOutsideTheArrayAnswerNothing)
{
    const auto a = CFArrayCreate({CFSTR("KT_STR_NONE"), CFSTR("low"), CFSTR("middle")});
    ASSERT_TRUE(a);
    // Index -1, index 3 (one past the last of three) and a null array all read as null.
    EXPECT_EQ(CFArrayGetValueAtIndex(a, -1), nullptr);
    EXPECT_EQ(CFArrayGetValueAtIndex(a, 3), nullptr);
    EXPECT_EQ(CFArrayGetValueAtIndex(CFArrayRef(), 0), nullptr);
    EXPECT_TRUE(CFArraySetValueAtIndex(a, 3, CFSTR("high")));  // at the count: appends
    // Index 5 is beyond the count of 4 and is refused. Only the write at the count appends.
    EXPECT_FALSE(CFArraySetValueAtIndex(a, 5, CFSTR("x")));
    EXPECT_FALSE(CFArrayInsertValueAtIndex(a, -1, CFSTR("x")));
    EXPECT_FALSE(CFArrayAppendValue(a, nullptr));
    EXPECT_FALSE(CFArrayRemoveValueAtIndex(a, 4));
    // Of all the calls above, only the append of "high" changed the count.
    EXPECT_EQ(CFArrayGetCount(a), 4);
    EXPECT_EQ(CFArrayGetFirstIndexOfValue(a, CFSTR("high")), 3);
    EXPECT_EQ(CFArrayGetFirstIndexOfValue(a, CFSTR("none")), kCFNotFound);
    // One null element makes the whole creation fail.
    EXPECT_EQ(CFArrayCreate({CFSTR("x"), nullptr}), nullptr);
    const auto values = CFArrayCreate({CFNumberCreate(150), CFNumberCreate(300), CFNumberCreate(600)});
    // The search uses value equality, so 300.0 finds the integer 300 at index 1.
    EXPECT_EQ(CFArrayGetFirstIndexOfValue(values, CFNumberCreate(300.0)), 1);
}

// ---- strings, data, URLs -----------------------------------------------------------------

TEST(CFStrings, OnlyValidUTF8MakesAString)
{
    struct Case {
        const char* bytes;
        bool valid;
    };
    // Each byte string either becomes a string or is refused. The empty string is valid.
    const Case cases[] = {
        {"plain", true},          {"caf\xc3\xa9", true},       {"\xe2\x9c\x93", true},
        {"\xf0\x9f\x93\xa0", true}, {"\xff", false},            {"\xc3", false},
        {"\xc0\xaf", false},      {"\xed\xa0\x80", false},     {"\xf4\x90\x80\x80", false},
        {"\xe2\x9c", false},      {"", true},
    };
    for (const auto& c : cases) {
        // The bytes are printed as the trace label, since these cases have no names.
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        const auto s = CFStringCreateWithCString(c.bytes);
        EXPECT_EQ(s != nullptr, c.valid);
        if (s) {
            // An accepted string returns exactly the bytes it was given.
            EXPECT_EQ(CFStringGetString(s), c.bytes);
        }
    }
    // With the ASCII encoding, bytes above 0x7F are refused even though they are valid UTF-8.
    EXPECT_EQ(CFStringCreateWithCString("caf\xc3\xa9", kCFStringEncodingASCII), nullptr);
    // A null string reads as empty text. The optional read below tells a value that is not a
    // string apart from an empty one by giving nullopt.
    EXPECT_EQ(CFStringGetString(CFStringRef()), "");
    EXPECT_EQ(CFStringGetOptionalValue(CFNumberCreate(1)), std::nullopt);
    // One CFSTR names one shared string.
    auto name = [] { return CFSTR("Scanner Name"); };
    // get() compares the node addresses, not the text.
    EXPECT_EQ(name().get(), name().get());
}

TEST(CFDataBuffers, AdoptedBuffersAreNotCopiedAndFreedOnce)
{
    // The deleter counts how many times it runs and frees the array. The buffer holds 400 bytes
    // but the data claims only 300.
    int frees = 0;
    auto* buffer = new uint8_t[4 * 100];
    const uint8_t* seen = nullptr;
    {
        const auto data = CFDataCreateWithBytesNoCopy(buffer, 3 * 100, [&](uint8_t* p) {
            ++frees;
            delete[] p;
        });
        ASSERT_TRUE(data);
        // The data's pointer is the adopted buffer itself, not a copy of it.
        seen = CFDataGetBytePtr(data);
        EXPECT_EQ(CFDataGetLength(data), 300);
        // A second holder: the deleter must wait until both are gone at the end of the block, and
        // then run once.
        const CFTypeRef other = data;  // a second holder
        (void)other;
    }
    EXPECT_EQ(seen, buffer);
    EXPECT_EQ(frees, 1);

    std::vector<uint8_t> pixels(1000, 7);
    const uint8_t* before = pixels.data();
    // The vector's heap storage is moved in, so the data points at the same bytes as before the
    // move.
    const auto adopted = CFDataCreateWithVector(std::move(pixels));
    EXPECT_EQ(CFDataGetBytePtr(adopted), before);
    EXPECT_EQ(CFDataGetLength(adopted), 1000);

    // A negative length is refused. Null bytes with a non-zero length are refused next, while null
    // with length 0 makes empty data, as the equality cases show.
    EXPECT_EQ(CFDataCreate("x", -1), nullptr);
    EXPECT_EQ(CFDataCreate(nullptr, 5), nullptr);
}

TEST(CFURLs, OnlyAbsolutePathsMakeFileURLs)
{
    // Each refused path must log exactly one line. The loop checks this by comparing the running
    // refusal count with the number of captured lines.
    LogCapture log;
    struct Case {
        std::string path;
        bool isDirectory;
        const char* expectedPath;  // null: refused
        const char* expectedString;
    };
    // Repeated slashes are merged, and a trailing slash is dropped from the path but kept in the
    // string when the URL is a directory. Spaces and bytes above 0x7F are percent-encoded in the
    // string. Relative paths, "./", "~", the empty path, an embedded NUL and invalid UTF-8 are
    // refused.
    const Case cases[] = {
        {"/Users/Shared/ScanImage.jpg", false, "/Users/Shared/ScanImage.jpg", "file:///Users/Shared/ScanImage.jpg"},
        {"/tmp//a///b/", true, "/tmp/a/b", "file:///tmp/a/b/"},
        {"/", true, "/", "file:///"},
        {"/KT6581 Scanner.app/\xc3\xa9", false, "/KT6581 Scanner.app/\xc3\xa9",
         "file:///KT6581%20Scanner.app/%C3%A9"},
        {"relative/path.jpg", false, nullptr, nullptr},
        {"./x", false, nullptr, nullptr},
        {"~/x", false, nullptr, nullptr},
        {"", false, nullptr, nullptr},
        {std::string("/a\0b", 4), false, nullptr, nullptr},
        {"/\xff", false, nullptr, nullptr},
    };
    std::size_t refusals = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.path));
        const auto url = CFURLCreateWithFileSystemPath(c.path, kCFURLPOSIXPathStyle, c.isDirectory);
        // Asserted so a refused URL is never read below.
        ASSERT_EQ(url != nullptr, c.expectedPath != nullptr);
        if (!url) {
            ++refusals;
            EXPECT_EQ(log.lines.size(), refusals);
            continue;
        }
        EXPECT_EQ(CFURLGetFileSystemPath(url), c.expectedPath);
        EXPECT_EQ(CFURLHasDirectoryPath(url), c.isDirectory);
        EXPECT_EQ(CFURLGetString(url), c.expectedString);
    }
    // A CFString path is accepted as well as text.
    const auto url = CFURLCreateWithFileSystemPath(CFSTR("/Volumes/disk2s1/QSCAN/KT6581 Scanner.icns"),
                                                   kCFURLPOSIXPathStyle, false);
    EXPECT_EQ(CFURLCopyLastPathComponent(url), "KT6581 Scanner.icns");
    // The extension is the text after the last dot of the last component.
    EXPECT_EQ(CFURLCopyPathExtension(url), "icns");
    const auto folder = CFURLCreateWithFileSystemPath("/Volumes", kCFURLPOSIXPathStyle, true);
    // Appending to the folder joins one component with a single slash.
    EXPECT_EQ(CFURLGetFileSystemPath(CFURLCreateCopyAppendingPathComponent(folder, "QSCAN", true)),
              "/Volumes/QSCAN");
    // ".." and a component containing a slash are refused, so an appended name can only go one
    // level down.
    EXPECT_EQ(CFURLCreateCopyAppendingPathComponent(folder, "..", true), nullptr);
    EXPECT_EQ(CFURLCreateCopyAppendingPathComponent(folder, "a/b", false), nullptr);
}

}  // namespace
