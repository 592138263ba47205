// Property lists: lists written by an independent encoder are read right,
// round trips through XML and binary keep values and kinds, and bad input of
// every sort gives no value and one clear log line.
#include "CoreFoundation.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace {

// The path ends in a slash, so each fixture's file name is simply appended to it.
const std::string kFixtures = std::string(KT_SOURCE_DIR) + "/tests/corefoundation/fixtures/";

struct LogCapture {
    // The handler captures this object's address, so a capture must stay where it was built and
    // outlive all logging it should see; the destructor passes nullptr to remove the handler
    // again.
    LogCapture() { CFSetLogHandler([this](const std::string& line) { lines.push_back(line); }); }
    ~LogCapture() { CFSetLogHandler(nullptr); }
    std::vector<std::string> lines;
};

// Wraps the body in the standard header, DOCTYPE and plist element, with no whitespace between the
// opening plist tag and the body.
std::string xmlDocument(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">" +
           body + "</plist>\n";
}

// The format and error out-parameters are optional, so most cases only look at whether a value
// came back.
CFTypeRef parseText(const std::string& text, CFPropertyListFormat* format = nullptr, std::string* error = nullptr)
{
    return CFPropertyListCreateWithBytes(text.data(), text.size(), format, error);
}

std::vector<uint8_t> readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector rather
    // than an error.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

CFNumberKind kindOf(const CFTypeRef& v)
{
    return CFNumberGetKind(CFNumberCast(v));
}

// The dictionary of the fixtures, checked value by value against what the
// encoder was given.
void expectFixtureValues(const CFDictionaryRef& d)
{
    ASSERT_TRUE(d);
    // The fixtures hold exactly the sixteen keys checked below, so a count of sixteen also shows
    // that no extra key was invented.
    EXPECT_EQ(CFDictionaryGetCount(d), 16);
    EXPECT_EQ(CFNumberGetSInt64(CFDictionaryGetValue(d, "negative")), -1);
    // Kinds are checked as well as values: -1 must stay signed, while 2^64 - 1 can only be held as
    // unsigned.
    EXPECT_EQ(kindOf(CFDictionaryGetValue(d, "negative")), CFNumberKind::SInt64);
    EXPECT_EQ(CFNumberGetSInt64(CFDictionaryGetValue(d, "min")), INT64_MIN);
    EXPECT_EQ(CFNumberGetSInt64(CFDictionaryGetValue(d, "max")), INT64_MAX);
    EXPECT_EQ(CFNumberGetUInt64(CFDictionaryGetValue(d, "big")), UINT64_MAX);
    EXPECT_EQ(kindOf(CFDictionaryGetValue(d, "big")), CFNumberKind::UInt64);
    EXPECT_EQ(CFNumberGetUInt64(CFDictionaryGetValue(d, "top")), uint64_t(1) << 63);
    EXPECT_EQ(CFNumberGetSInt32(CFDictionaryGetValue(d, "small")), 5);
    EXPECT_EQ(CFNumberGetDouble(CFDictionaryGetValue(d, "real")), 120.7);
    EXPECT_EQ(CFNumberGetDouble(CFDictionaryGetValue(d, "whole")), 300.0);
    // 300.0 must come back as a real, not folded into an integer because it has no fraction.
    EXPECT_EQ(kindOf(CFDictionaryGetValue(d, "whole")), CFNumberKind::Double);
    EXPECT_EQ(CFNumberGetDouble(CFDictionaryGetValue(d, "tiny")), 1e-300);
    EXPECT_EQ(CFDictionaryGetValue(d, "yes"), kCFBooleanTrue);
    EXPECT_EQ(CFDictionaryGetValue(d, "no"), kCFBooleanFalse);
    EXPECT_EQ(CFStringGetOptionalValue(CFDictionaryGetValue(d, "text")), "Scanner \u00fcn\u00ef \u2713");
    const auto data = CFDataCast(CFDictionaryGetValue(d, "data"));
    ASSERT_EQ(CFDataGetLength(data), 256);
    // The data entry holds the bytes 0 through 255 in order, so byte i must equal i.
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(CFDataGetBytePtr(data)[i], i);
    // Absolute time is counted in seconds from the reference date at the start of 2001.
    EXPECT_EQ(CFDateGetAbsoluteTime(CFDateCast(CFDictionaryGetValue(d, "date"))), 736672089.0);
    const auto list = CFArrayCast(CFDictionaryGetValue(d, "list"));
    ASSERT_EQ(CFArrayGetCount(list), 5);
    EXPECT_TRUE(CFEqual(CFArrayGetValueAtIndex(list, 1), CFNumberCreate(2.5)));
    EXPECT_EQ(CFArrayGetCount(CFArrayCast(CFArrayGetValueAtIndex(list, 3))), 0);
    EXPECT_EQ(CFDictionaryGetCount(CFDictionaryCast(CFArrayGetValueAtIndex(list, 4))), 0);
    const auto a = CFDictionaryCast(CFDictionaryGetValue(CFDictionaryCast(CFDictionaryGetValue(d, "nested")), "a"));
    EXPECT_EQ(CFNumberGetSInt32(CFArrayGetValueAtIndex(CFArrayCast(CFDictionaryGetValue(a, "b")), 0)), -3);
}

TEST(CFPropertyListRead, ListsFromAnIndependentEncoderInBothFormats)
{
    for (const char* name : {"values.bplist", "values.xml.plist"}) {
        SCOPED_TRACE(name);
        CFPropertyListFormat format{};
        const auto value = CFPropertyListCreateWithContentsOfFile(kFixtures + name, &format);
        // The format out-parameter must report the encoding that was actually found, chosen here
        // by the fixture's file name.
        EXPECT_EQ(format, std::string(name).ends_with("bplist") ? kCFPropertyListBinaryFormat_v1_0
                                                                : kCFPropertyListXMLFormat_v1_0);
        expectFixtureValues(CFDictionaryCast(value));
        // Loaded containers are mutable.
        EXPECT_TRUE(CFDictionarySetValue(CFDictionaryCast(value), "added", kCFBooleanTrue));
    }
}

TEST(CFPropertyListRead, NegativeXMLIntegersComeBackNegative)
{
    // For each text, the two expected getter answers; nullopt means the value does not fit that
    // type. So -1 has no unsigned reading, 2^63 has no signed one, and 0 fits both.
    struct Case {
        const char* text;
        std::optional<int64_t> s64;
        std::optional<uint64_t> u64;
    };
    const Case cases[] = {
        {"-1", -1, std::nullopt},
        {"-2147483648", INT32_MIN, std::nullopt},
        {"-9223372036854775808", INT64_MIN, std::nullopt},
        {"9223372036854775807", INT64_MAX, uint64_t(INT64_MAX)},
        {"9223372036854775808", std::nullopt, uint64_t(1) << 63},
        {"18446744073709551615", std::nullopt, UINT64_MAX},
        {"0", 0, 0u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each integer is parsed inside a one-element array, because a bare integer is not the
        // case under test.
        const auto v = parseText(xmlDocument(std::string("<array><integer>") + c.text + "</integer></array>"));
        const auto n = CFArrayGetValueAtIndex(CFArrayCast(v), 0);
        ASSERT_TRUE(CFNumberCast(n));
        EXPECT_EQ(CFNumberGetSInt64(n), c.s64);
        EXPECT_EQ(CFNumberGetUInt64(n), c.u64);
    }
}

TEST(CFPropertyListRoundTrip, ValuesAndKindsSurviveXMLAndBinary)
{
    const auto root = CFDictionaryCreateMutable();
    CFDictionarySetValue(root, "minus one", CFNumberCreate(-1));
    CFDictionarySetValue(root, "min", CFNumberCreate(INT64_MIN));
    CFDictionarySetValue(root, "u max", CFNumberCreate(UINT64_MAX));
    CFDictionarySetValue(root, "u 2^63", CFNumberCreate(uint64_t(1) << 63));
    CFDictionarySetValue(root, "whole real", CFNumberCreate(300.0));
    CFDictionarySetValue(root, "third", CFNumberCreate(1.0 / 3));
    CFDictionarySetValue(root, "huge", CFNumberCreate(1e300));
    CFDictionarySetValue(root, "nan", CFNumberCreate(std::numeric_limits<double>::quiet_NaN()));
    CFDictionarySetValue(root, "inf", CFNumberCreate(-std::numeric_limits<double>::infinity()));
    CFDictionarySetValue(root, "flag", kCFBooleanFalse);
    CFDictionarySetValue(root, "markup", CFSTR("a <b> & \"c\" \xe2\x9c\x93"));
    CFDictionarySetValue(root, "empty", CFSTR(""));
    const uint8_t bytes[] = {0, 1, 2, 0xFF, 0x80};
    CFDictionarySetValue(root, "data", CFDataCreate(bytes, sizeof bytes));
    CFDictionarySetValue(root, "date", CFDateCreate(736672089.0));
    // A negative absolute time lies before the reference date, which exercises the signed handling
    // of dates in both encodings.
    CFDictionarySetValue(root, "before 2001", CFDateCreate(-31622401.0));
    // Empty mutable containers and an unsigned integer sit in one array, so kinds are compared
    // inside nested containers too.
    const auto units = CFArrayCreate({CFDictionaryCreateMutable(), CFArrayCreateMutable(), CFNumberCreate(7u)});
    CFDictionarySetValue(root, "units", units);

    for (const auto format : {kCFPropertyListXMLFormat_v1_0, kCFPropertyListBinaryFormat_v1_0}) {
        SCOPED_TRACE(format == kCFPropertyListXMLFormat_v1_0 ? "XML" : "binary");
        // The same root is written in each format and read back. The read must report that format
        // and compare equal with CFEqual.
        const auto data = CFPropertyListCreateData(root, format);
        ASSERT_TRUE(data);
        CFPropertyListFormat read{};
        const auto back = CFDictionaryCast(CFPropertyListCreateWithData(data, &read));
        ASSERT_TRUE(back);
        EXPECT_EQ(read, format);
        // On failure, the description of what came back is printed to show which entry differed.
        EXPECT_TRUE(CFEqual(back, root)) << CFCopyDescription(back);
        // Entry order is kept.
        const auto a = CFDictionaryCopyEntries(root), b = CFDictionaryCopyEntries(back);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i)
            EXPECT_TRUE(CFEqual(a[i].first, b[i].first));
        // CFEqual alone could accept a value of another kind, so three kinds are checked by hand
        // after the round trip.
        EXPECT_EQ(kindOf(CFDictionaryGetValue(back, "minus one")), CFNumberKind::SInt64);
        EXPECT_EQ(kindOf(CFDictionaryGetValue(back, "u max")), CFNumberKind::UInt64);
        EXPECT_EQ(kindOf(CFDictionaryGetValue(back, "whole real")), CFNumberKind::Double);
    }

    // Binary dates keep microseconds, before 2001 too.
    for (const double t : {-4.5, -1706913.673828, 0.25, 736672089.123456}) {
        SCOPED_TRACE(t);
        const auto back = CFPropertyListCreateWithData(
            CFPropertyListCreateData(CFArrayCreate({CFDateCreate(t)}), kCFPropertyListBinaryFormat_v1_0));
        // A tolerance of 1e-9 seconds is far finer than a microsecond, so any loss of the fraction
        // fails the check.
        EXPECT_NEAR(CFDateGetAbsoluteTime(CFDateCast(CFArrayGetValueAtIndex(CFArrayCast(back), 0))), t, 1e-9);
    }

    // The binary form holds -1 as the format's 8-byte signed integer and
    // 2^64 - 1 as its 16-byte integer.
    const auto pair = CFArrayCreate({CFNumberCreate(-1), CFNumberCreate(UINT64_MAX)});
    const auto bin = CFPropertyListCreateData(pair, kCFPropertyListBinaryFormat_v1_0);
    ASSERT_TRUE(bin);
    // The encoded bytes are copied into a string so that find can search for the exact byte
    // patterns.
    const std::string text(reinterpret_cast<const char*>(CFDataGetBytePtr(bin)), std::size_t(CFDataGetLength(bin)));
    // Traced example: -1 is marker 0x13 followed by eight 0xFF bytes. 2^64 - 1 is marker 0x14
    // followed by eight zero bytes, then eight 0xFF bytes, big-endian.
    EXPECT_NE(text.find(std::string("\x13") + std::string(8, '\xff')), std::string::npos);
    EXPECT_NE(text.find(std::string("\x14") + std::string(8, '\0') + std::string(8, '\xff')), std::string::npos);
    const auto xml = CFPropertyListCreateData(pair, kCFPropertyListXMLFormat_v1_0);
    const std::string xmlText(reinterpret_cast<const char*>(CFDataGetBytePtr(xml)), std::size_t(CFDataGetLength(xml)));
    // XML writes both numbers as plain decimal text, with no sign trick for the unsigned value.
    EXPECT_NE(xmlText.find("<integer>-1</integer>"), std::string::npos);
    EXPECT_NE(xmlText.find("<integer>18446744073709551615</integer>"), std::string::npos);
}

TEST(CFPropertyListWrite, ValuesWithoutAPlaceInAListAreRefused)
{
    LogCapture log;
    struct Case {
        const char* name;
        CFTypeRef value;
    };
    const auto numberKey = CFDictionaryCreateMutable();
    // The key is a number, not a string, which a property list cannot hold.
    CFDictionarySetValue(numberKey, CFNumberCreate(0xDEADBEEFu), CFSTR("scanner"));
    const auto withURL = CFArrayCreate({CFURLCreateWithFileSystemPath("/a", kCFURLPOSIXPathStyle, false)});
    const auto farDate = CFArrayCreate({CFDateCreate(3e9)});
    // Starts from one empty array and wraps it kCFMaxNestingDepth + 1 more times, giving
    // kCFMaxNestingDepth + 2 nested arrays.
    CFTypeRef deep = CFArrayCreateMutable();
    for (int i = 0; i < kCFMaxNestingDepth + 1; ++i)
        deep = CFArrayCreate({deep});
    const Case cases[] = {
        {"number key", numberKey},
        {"URL", withURL},
        {"date after 2069", farDate},
        {"nesting too deep", deep},
        {"null", nullptr},
        {"string with NUL", CFString::make(std::string("a\0b", 3))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One capture serves every case, so it is emptied first; each refusal must log exactly one
        // line.
        log.lines.clear();
        std::string error;
        EXPECT_EQ(CFPropertyListCreateData(c.value, kCFPropertyListBinaryFormat_v1_0, &error), nullptr);
        EXPECT_FALSE(error.empty());
        ASSERT_EQ(log.lines.size(), 1u);
        // The log line must contain the error text handed back to the caller.
        EXPECT_NE(log.lines[0].find(error), std::string::npos);
        // The same values must also fail the validity check for XML, so the refusal does not
        // depend on the binary format.
        EXPECT_FALSE(CFPropertyListIsValid(c.value, kCFPropertyListXMLFormat_v1_0));
    }
    // Even a plain string root gives no data when the format value is not one of the named
    // formats.
    EXPECT_EQ(CFPropertyListCreateData(CFSTR("x"), CFPropertyListFormat(0)), nullptr);
}

// ---- bad input ---------------------------------------------------------------------------

void appendBigEndian(std::string& out, uint64_t v, int bytes)
{
    // Writes the low `bytes` bytes of v, most significant first. For v = 0x0102 and bytes = 4,
    // shift runs 24, 16, 8, 0 and gives 00 00 01 02.
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        out += char((v >> shift) & 0xFF);
}

// A binary list of the given objects (object 0 at the top), with 4-byte
// offsets and references.
std::string binaryList(const std::vector<std::string>& objects)
{
    std::string body = "bplist00";
    std::vector<std::size_t> offsets;
    for (const auto& o : objects) {
        // Each object's offset is where it starts in the body, counted from the first byte of the
        // header.
        offsets.push_back(body.size());
        body += o;
    }
    const std::size_t table = body.size();
    for (const auto off : offsets)
        appendBigEndian(body, off, 4);
    // Binary trailer: six unused bytes, an offset size of 4 and a reference size of 4, then the
    // object count, the top object 0 and the table's start, each in 8 bytes. For example, two
    // one-byte objects give offsets 8 and 9 and a table at 10.
    body += std::string(6, '\0') + '\x04' + '\x04';
    appendBigEndian(body, objects.size(), 8);
    appendBigEndian(body, 0, 8);
    appendBigEndian(body, table, 8);
    return body;
}

// An array object referring refs times to object next.
std::string arrayOf(uint32_t next, int refs)
{
    // The element count sits in the marker's low four bits, so refs must stay below 15 for this
    // one-byte form.
    std::string a(1, char(0xA0 | refs));
    for (int i = 0; i < refs; ++i)
        appendBigEndian(a, next, 4);
    return a;
}

// depth + 1 arrays, each of the first depth referring fanOut times to the
// next one: a few hundred bytes that name fanOut^depth arrays.
std::string sharedReferences(int depth, int fanOut)
{
    std::vector<std::string> objects;
    for (int i = 0; i < depth; ++i)
        objects.push_back(arrayOf(uint32_t(i + 1), fanOut));
    // The last array is empty and ends every path.
    objects.push_back(arrayOf(0, 0));
    return binaryList(objects);
}

// depth + 1 arrays nested in one another.
std::string binaryChain(int depth)
{
    // With a fan-out of 1, each array holds a single reference to the next one.
    return sharedReferences(depth, 1);
}

std::string nested(int depth)
{
    // Gives depth nested XML arrays, all opened first and then all closed.
    std::string s;
    for (int i = 0; i < depth; ++i)
        s += "<array>";
    for (int i = 0; i < depth; ++i)
        s += "</array>";
    return xmlDocument(s);
}

TEST(CFPropertyListRead, MalformedInputGivesNoValueAndOneLogLine)
{
    const std::string good = xmlDocument("<dict><key>Scanner Name</key><string>KT6581</string></dict>");
    const auto uid = readBytes(kFixtures + "uid.bplist");
    // A binary list whose one string is not UTF-8: "bplist00", the ASCII
    // string "ab\xff", offset table, trailer.
    std::string badString("bplist00\x53" "ab\xff" "\x08", 13);
    // Trailer with offset and reference sizes of 1, one object, top object 0, and the offset table
    // at byte 12.
    badString += std::string(6, '\0') + std::string("\x01\x01", 2) + std::string(7, '\0') + '\x01' +
                 std::string(7, '\0') + '\0' + std::string(7, '\0') + '\x0c';
    ASSERT_EQ(badString.size(), 13u + 32u);
    // The same frame with "abc" in place of the bad string must parse, so the later refusal can
    // only come from the string's bytes.
    ASSERT_TRUE(parseText(std::string("bplist00\x53" "abc" "\x08", 13) + badString.substr(13)))
        << "the hand-made binary frame itself must be valid";
    // This frame has the same layout as dateIn3000 but a different 8-byte value, so that case's
    // refusal comes from the value and not from the frame.
    ASSERT_TRUE(CFDateCast(parseText(std::string("bplist00\x33\x41\xc5\xf4\x5c\xac\x80\x00\x00\x08", 18) +
                                     std::string(6, '\0') + std::string("\x01\x01", 2) + std::string(7, '\0') +
                                     '\x01' + std::string(7, '\0') + '\0' + std::string(7, '\0') + '\x11')))
        << "the hand-made date frame itself must be valid";

    // A binary dictionary whose one key is "a\0b" (libplist 2.2 would stop
    // the process on it).
    std::string keyWithNul("bplist00\xD1\x01\x02\x53" "a\0b" "\x51x" "\x08\x0b\x0f", 20);
    keyWithNul += std::string(6, '\0') + std::string("\x01\x01", 2) + std::string(7, '\0') + '\x03' +
                  std::string(7, '\0') + '\0' + std::string(7, '\0') + '\x11';

    // A binary date 31 billion seconds after 2001 (libplist 2.2 would keep
    // it in a 32-bit count).
    std::string dateIn3000("bplist00\x33\x42\x1c\xde\xf9\xd8\x00\x00\x00\x08", 18);
    dateIn3000 += std::string(6, '\0') + std::string("\x01\x01", 2) + std::string(7, '\0') + '\x01' +
                  std::string(7, '\0') + '\0' + std::string(7, '\0') + '\x11';

    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;  // a piece of the log line
    };
    const Case cases[] = {
        {"empty", "", "empty"},
        {"one byte", "<", "not a well-formed"},
        {"text", "Scanner Name = KT6581", "not a well-formed"},
        {"truncated XML", good.substr(0, good.size() / 2), "not a well-formed"},
        {"unclosed array", xmlDocument("<array><integer>1</integer>"), "not a well-formed"},
        {"binary header only", "bplist00", "binary"},
        {"binary with a broken trailer", std::string("bplist00\x08", 9) + std::string(32, '\xff'), "binary"},
        {"keyed-archive UID", std::string(uid.begin(), uid.end()), "UID"},
        {"string not UTF-8", badString, "UTF-8"},
        {"nested too deep", nested(kCFMaxNestingDepth + 2), "nested deeper"},
        {"binary nested too deep", binaryChain(kCFMaxNestingDepth + 1), "nested deeper"},
        {"binary nested 300000 deep", binaryChain(300000), "nested deeper"},
        {"shared references expanding to 10^12 arrays", sharedReferences(12, 10), "expand"},
        {"binary key with a NUL", keyWithNul, "key holds a NUL"},
        {"binary date in the year 3000", dateIn3000, "date lies outside"},
        {"XML date in the year 9999", xmlDocument("<date>9999-12-31T23:59:59Z</date>"), "date lies outside"},
        {"XML with a NUL byte", xmlDocument(std::string("<dict><key>a\0b</key><string>x</string></dict>", 46)),
         "NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case, so every case must log exactly one line of its own.
        LogCapture log;
        std::string error;
        EXPECT_EQ(parseText(c.bytes, nullptr, &error), nullptr);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_NE(log.lines[0].find(c.reason), std::string::npos) << log.lines[0];
        EXPECT_NE(log.lines[0].find("property list"), std::string::npos);
        // The text handed back in the error out-parameter must also appear in the logged line.
        EXPECT_NE(log.lines[0].find(error), std::string::npos);
    }
    // Nesting up to the limit is fine, and so is modest sharing.
    EXPECT_TRUE(parseText(nested(kCFMaxNestingDepth)));
    // binaryChain(n) makes n + 1 arrays; the test expects kCFMaxNestingDepth to be accepted and
    // kCFMaxNestingDepth + 1 to be refused.
    EXPECT_TRUE(parseText(binaryChain(kCFMaxNestingDepth)));
    const auto shared = CFArrayCast(parseText(sharedReferences(3, 10)));
    ASSERT_TRUE(shared);
    // Traced: array 0 holds ten references to array 1, array 1 holds ten to array 2, and array 2
    // holds ten to the empty array 3. So element 9 of element 9 is array 2, with a count of 10.
    EXPECT_EQ(CFArrayGetCount(CFArrayCast(CFArrayGetValueAtIndex(CFArrayCast(CFArrayGetValueAtIndex(shared, 9)), 9))),
              10);
}

TEST(CFPropertyListRead, EveryTruncationOfABinaryListIsRefusedWithoutHarm)
{
    LogCapture log;
    const auto bytes = readBytes(kFixtures + "values.bplist");
    ASSERT_GT(bytes.size(), 100u);
    // Every prefix is tried, from zero bytes up to one byte short of the whole file.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        const auto v = CFPropertyListCreateWithBytes(bytes.data(), n);
        // A cut list may still parse only if it is whole in its own right;
        // it never crashes, and the whole list is the only full answer.
        if (v) {
            // A prefix that does parse must not equal the full list.
            EXPECT_FALSE(CFEqual(v, CFPropertyListCreateWithBytes(bytes.data(), bytes.size())));
        }
    }
    EXPECT_TRUE(CFPropertyListCreateWithBytes(bytes.data(), bytes.size()));
}

TEST(CFPropertyListRead, OversizedInputIsRefusedBeforeParsing)
{
    LogCapture log;
    const std::string good = xmlDocument("<dict/>");
    std::string error;
    // The last argument is a byte limit. One byte under the document's size is refused, while
    // exactly its size is accepted on the next line, so the limit is inclusive.
    EXPECT_EQ(CFPropertyListCreateWithBytes(good.data(), good.size(), nullptr, &error, good.size() - 1), nullptr);
    EXPECT_NE(error.find("more than the limit"), std::string::npos);
    EXPECT_TRUE(CFPropertyListCreateWithBytes(good.data(), good.size(), nullptr, nullptr, good.size()));

    // A sparse file just over the default limit: refused from its size.
    TempFolder folder;
    const std::string path = folder.file("huge.plist");
    {
        std::ofstream out(path);
        out << good;
    }
    // resize_file extends the file past the default limit with zeros, and the test expects the
    // read to be refused from the file's size alone.
    std::filesystem::resize_file(path, kCFPropertyListDefaultMaxBytes + 1);
    log.lines.clear();
    EXPECT_EQ(CFDictionaryCreateWithContentsOfFile(path, &error), nullptr);
    EXPECT_NE(error.find("more than the limit"), std::string::npos);
    ASSERT_EQ(log.lines.size(), 1u);
    // File-level refusals name the path in their log line.
    EXPECT_NE(log.lines[0].find(path), std::string::npos);
}

TEST(CFPropertyListFiles, FileFaultsAndWrongRootsGiveNoDictionary)
{
    TempFolder folder;
    const std::string arrayRoot = folder.file("array.plist");
    const std::string stringRoot = folder.file("string.plist");
    const std::string fifo = folder.file("fifo.plist");
    const std::string unreadable = folder.file("unreadable.plist");
    {
        std::ofstream(arrayRoot) << xmlDocument("<array><string>x</string></array>");
        std::ofstream(stringRoot) << xmlDocument("<string>x</string>");
        std::ofstream(unreadable) << xmlDocument("<dict/>");
    }
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Removing every permission makes the file unopenable, except for root, which reads it anyway.
    chmod(unreadable.c_str(), 0);
    const bool root = geteuid() == 0;  // root reads any file

    struct Case {
        std::string path;
        const char* reason;
    };
    std::vector<Case> cases = {
        {folder.file("missing.plist"), "cannot be opened"},
        {folder.path(), "not a regular file"},
        {fifo, "not a regular file"},
        {arrayRoot, "root is an array"},
        {stringRoot, "root is not a container"},
        {"", "path is empty"},
    };
    // The unreadable case is only added when the test does not run as root, since root would open
    // the file.
    if (!root)
        cases.push_back({unreadable, "cannot be opened"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        LogCapture log;
        std::string error;
        EXPECT_EQ(CFDictionaryCreateWithContentsOfFile(c.path, &error), nullptr);
        // The error text must give the specific reason, not just report a failure.
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_NE(log.lines[0].find(c.path), std::string::npos);
    }
    // A file the dictionary reader refuses because of its array root still loads through the array
    // reader.
    EXPECT_TRUE(CFArrayCreateWithContentsOfFile(arrayRoot));
}

TEST(CFPropertyListFiles, WritesReplaceTheFileWholeAndLeaveNothingBehind)
{
    TempFolder folder;
    const std::string path = folder.file("DeviceInfo.plist");
    const auto devices = CFDictionaryCreateMutable();
    CFDictionarySetValue(devices, "ButtonTypes", CFArrayCreate({CFSTR("scan"), CFSTR("copy")}));
    const auto root = CFDictionaryCreateMutable();
    CFDictionarySetValue(root, "devices", devices);

    for (const auto format : {kCFPropertyListBinaryFormat_v1_0, kCFPropertyListXMLFormat_v1_0}) {
        // Writing the same root over the same path in each format checks that each write replaces
        // the previous file whole.
        ASSERT_TRUE(CFDictionaryWriteToFile(root, path, format));
        CFPropertyListFormat read{};
        EXPECT_TRUE(CFEqual(CFPropertyListCreateWithContentsOfFile(path, &read), root));
        EXPECT_EQ(read, format);
    }
    // A write that fails leaves the old file as it was.
    LogCapture log;
    const auto bad = CFDictionaryCreateMutable();
    CFDictionarySetValue(bad, CFNumberCreate(1), CFSTR("x"));
    // A numeric key cannot be written, so the write fails before touching the existing file.
    EXPECT_FALSE(CFDictionaryWriteToFile(bad, path));
    // The file still holds the last good write.
    EXPECT_TRUE(CFEqual(CFDictionaryCreateWithContentsOfFile(path), root));
    EXPECT_FALSE(CFDictionaryWriteToFile(root, folder.file("no/such/folder/x.plist")));
    // One log line for each of the two failed writes.
    EXPECT_EQ(log.lines.size(), 2u);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder.path()))
        ++files;
    // Only the written file remains in the folder; no partial or temporary file is left behind.
    EXPECT_EQ(files, 1u);
}

}  // namespace
