// Strings files: syntax, comments, escapes, encodings, and what a broken
// file keeps.
#include "CFStringsFile.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Copies the entries into an ordered map so the comparison ignores the order the parser kept them
// in. The map's range constructor keeps the first of any duplicate keys, so the "later entry wins"
// case passes only if the parser itself has already replaced the earlier value.
std::map<std::string, std::string> sorted(const CFStringsTable& t)
{
    return {t.entries.begin(), t.entries.end()};
}

// Writes the byte-order mark first: FE FF for big-endian, FF FE for little-endian. Each char16_t
// unit then becomes two bytes, for example 0x0041 becomes 00 41 big-endian or 41 00 little-endian.
// A character outside the basic plane is already two surrogate units in the u16string, so it comes
// out as four bytes.
std::string utf16(const std::u16string& text, bool bigEndian)
{
    std::string out = bigEndian ? std::string("\xFE\xFF") : std::string("\xFF\xFE");
    for (const char16_t c : text) {
        const char hi = char(c >> 8), lo = char(c & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    }
    return out;
}

// Every case must parse with an empty error and give exactly the expected map, no more and no
// fewer entries.
TEST(CFStringsFile, SyntaxCommentsAndEscapes)
{
    using M = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        std::string text;
        M expected;
    };
    const Case cases[] = {
        {"plain", "\"KT_STR_NONE\" = \"None\";", M{{"KT_STR_NONE", "None"}}},
        {"spacing and lines", "\n\t\"a\"\n=\n\"b\"\n;\r\n\"c\"=\"d\";", M{{"a", "b"}, {"c", "d"}}},
        {"block and line comments",
         "/* header\n * \"not\" = \"this\"; */\n\"a\" = \"b\"; // \"nor\" = \"this\";\n// last\n\"c\" = /*x*/ \"d\";",
         M{{"a", "b"}, {"c", "d"}}},
        {"comment markers inside strings", "\"a//b\" = \"/* c */\";", M{{"a//b", "/* c */"}}},
        {"escapes", R"("q\"uote" = "back\\slash\nnew\ttab\rret\'s";)",
         M{{"q\"uote", "back\\slash\nnew\ttab\rret's"}}},
        {"\\U escapes", R"("e" = "caf\U00e9 \u2713";)", M{{"e", "caf\xc3\xa9 \xe2\x9c\x93"}}},
        {"surrogate pair", R"("fax" = "\UD83D\UDCE0";)", M{{"fax", "\xf0\x9f\x93\xa0"}}},
        {"lone surrogate", R"("x" = "\UD83Dz";)", M{{"x", "\xef\xbf\xbdz"}}},
        {"octal", R"("o" = "\101\102\351";)", M{{"o", "AB\xc3\xa9"}}},
        {"raw UTF-8", "\"\xc3\xa9t\xc3\xa9\" = \"summer \xe2\x98\x80\";",
         M{{"\xc3\xa9t\xc3\xa9", "summer \xe2\x98\x80"}}},
        {"key alone", "\"SameAsKey\";", M{{"SameAsKey", "SameAsKey"}}},
        {"bare words", "KT_STR_LOW = Low; path = /a/b.c;", M{{"KT_STR_LOW", "Low"}, {"path", "/a/b.c"}}},
        {"later entry wins", "\"a\" = \"1\"; \"a\" = \"2\";", M{{"a", "2"}}},
        {"empty strings", "\"\" = \"\";", M{{"", ""}}},
        {"UTF-8 mark", "\xEF\xBB\xBF\"a\" = \"b\";", M{{"a", "b"}}},
        {"UTF-16LE", utf16(u"/* c */ \"KT_STR_DESCREEN\" = \"Entrastern \u00fc\";", false),
         M{{"KT_STR_DESCREEN", "Entrastern \xc3\xbc"}}},
        {"UTF-16BE with a pair", utf16(u"\"fax\" = \"\U0001F4E0\";", true), M{{"fax", "\xf0\x9f\x93\xa0"}}},
        {"empty file", "", M{}},
        {"only a comment", "// nothing\n", M{}},
    };
    for (const auto& c : cases) {
        // Labels any failure below with the case name, since all cases share one set of
        // expectations.
        SCOPED_TRACE(c.name);
        const auto table = CFStringsFileParse(c.text);
        EXPECT_EQ(table.error, "");
        EXPECT_EQ(sorted(table), c.expected);
    }
}

TEST(CFStringsFile, BrokenFilesKeepWhatCameBeforeAndSayWhere)
{
    using M = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        std::string text;
        M kept;
        const char* error;
    };
    const Case cases[] = {
        {"missing semicolon", "\"a\" = \"b\";\n\"c\" = \"d\"\n\"e\" = \"f\";", M{{"a", "b"}},
         "a semicolon is missing at line 3"},
        {"unclosed string", "\"a\" = \"b\";\n\"c\" = \"d;\n", M{{"a", "b"}}, "a quoted string is not closed at line 3"},
        {"unclosed comment", "\"a\" = \"b\";\n/* forever", M{{"a", "b"}}, "a comment is not closed at line 2"},
        {"missing value", "\"a\" = ;", M{}, "a value is missing at line 1"},
        {"stray character", "\"a\" = \"b\"; ! ", M{{"a", "b"}}, "a key is missing at line 1"},
        {"bad \\U", R"("a" = "\Uzz";)", M{}, "\\U is not followed by hexadecimal digits at line 1"},
        {"not UTF-8, no mark", "\"a\" = \"\xff\";", M{}, "the file is neither UTF-8 nor UTF-16 with a byte-order mark"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto table = CFStringsFileParse(c.text);
        EXPECT_EQ(table.error, c.error);
        EXPECT_EQ(sorted(table), c.kept);
    }
    // One byte over kCFStringsFileMaxBytes is refused. Only that some error is set is checked, not
    // its wording.
    EXPECT_NE(CFStringsFileParse(std::string(kCFStringsFileMaxBytes + 1, ' ')).error, "");
}

}  // namespace
