// The strings-file reader: encoding detection, then one pass over the text.
#include "CFStringsFile.h"

#include "CFString.h"

#include <cstdint>
#include <optional>

namespace {

void appendUTF8(std::string& out, uint32_t cp)
{
    // Out-of-range values and lone surrogates are written as U+FFFD, so the bytes this function
    // appends are always well-formed UTF-8. For example, U+00E9 becomes 0xC3 0xA9, which is
    // 0xC0|(0xE9>>6) followed by 0x80|(0xE9&0x3F).
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = 0xFFFD;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string fromUTF16(std::string_view bytes, bool bigEndian)
{
    std::string out;
    out.reserve(bytes.size());
    // An odd trailing byte belongs to no unit. It is not read here and is reported after the loop
    // as one U+FFFD.
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) {
        const auto a = uint8_t(bytes[2 * i]), b = uint8_t(bytes[2 * i + 1]);
        // Builds one 16-bit unit from two bytes in the byte order the caller chose.
        return bigEndian ? uint32_t(a << 8 | b) : uint32_t(b << 8 | a);
    };
    for (std::size_t i = 0; i < units; ++i) {
        const uint32_t u = unit(i);
        // A high surrogate followed by a low one makes one character. For example, D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const uint32_t v = unit(i + 1);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                // Also steps past the low surrogate, which has just been used.
                ++i;
                continue;
            }
        }
        // Any other unit goes through as it is. This includes an unpaired high or low surrogate,
        // which appendUTF8 turns into U+FFFD.
        appendUTF8(out, u);
    }
    if (bytes.size() % 2 != 0)
        appendUTF8(out, 0xFFFD);
    return out;
}

bool bareWordChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == ':' || c == '.' || c == '/' || c == '-';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Holds a cursor over text that is already decoded and fills the table one entry at a time. At the
// first error it records a message through fail and stops, so the entries read before that point
// stay in the table.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    void run(CFStringsTable& table)
    {
        // Each pass reads one entry of the form key, then an optional "= value", then ';'. Spaces
        // and comments may come between any two of these parts.
        for (;;) {
            if (!skipSpaceAndComments(table))
                return;
            // Reaching the end of the text where a key could start ends reading without an error.
            // An empty file gives an empty table.
            if (pos_ == text_.size())
                return;
            std::string key;
            if (!token(key, table, "a key"))
                return;
            if (!skipSpaceAndComments(table))
                return;
            std::string value;
            if (peek() == '=') {
                ++pos_;
                if (!skipSpaceAndComments(table))
                    return;
                if (!token(value, table, "a value"))
                    return;
                if (!skipSpaceAndComments(table))
                    return;
            } else {
                // A key with no '=' stands for itself, as in "SameAsKey";.
                value = key;
            }
            if (peek() != ';') {
                fail(table, "a semicolon is missing");
                return;
            }
            ++pos_;
            // insert_or_assign lets a later entry with the same key replace the earlier one.
            table.entries.insert_or_assign(std::move(key), std::move(value));
        }
    }

private:
    // Returns '\0' past the end. That matches none of the characters the callers test for ('=',
    // ';', '"').
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

    void fail(CFStringsTable& table, const std::string& why)
    {
        std::size_t line = 1;
        for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i)
            line += text_[i] == '\n';
        table.error = why + " at line " + std::to_string(line);
    }

    bool skipSpaceAndComments(CFStringsTable& table)
    {
        for (;;) {
            while (pos_ < text_.size() &&
                   (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r' ||
                    text_[pos_] == '\f' || text_[pos_] == '\v'))
                ++pos_;
            if (text_.substr(pos_, 2) == "//") {
                const auto end = text_.find('\n', pos_);
                pos_ = end == std::string_view::npos ? text_.size() : end + 1;
            } else if (text_.substr(pos_, 2) == "/*") {
                const auto end = text_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) {
                    fail(table, "a comment is not closed");
                    return false;
                }
                pos_ = end + 2;
            } else {
                return true;
            }
        }
    }

    bool token(std::string& out, CFStringsTable& table, const char* what)
    {
        if (peek() == '"')
            return quoted(out, table);
        const std::size_t start = pos_;
        while (pos_ < text_.size() && bareWordChar(text_[pos_]) &&
               !(text_.substr(pos_, 2) == "//" || text_.substr(pos_, 2) == "/*"))
            ++pos_;
        // A missing token, such as '=' or ';' where a key should be, is reported with the caller's
        // description.
        if (pos_ == start) {
            fail(table, std::string(what) + " is missing");
            return false;
        }
        out.assign(text_.substr(start, pos_ - start));
        return true;
    }

    // A UTF-16 unit from \U or \u, joined with a following low surrogate.
    void escapedUnit(uint32_t unit, std::string& out)
    {
        if (unit >= 0xD800 && unit <= 0xDBFF && pos_ + 6 <= text_.size() && text_[pos_] == '\\' &&
            (text_[pos_ + 1] == 'U' || text_[pos_ + 1] == 'u')) {
            uint32_t low = 0;
            bool ok = true;
            for (int i = 0; i < 4; ++i) {
                // A non-hex digit marks the look-ahead as failed. Zero stands in for it only so
                // the loop can finish.
                const int h = hexValue(text_[pos_ + 2 + std::size_t(i)]);
                ok = ok && h >= 0;
                low = low << 4 | uint32_t(h < 0 ? 0 : h);
            }
            if (ok && low >= 0xDC00 && low <= 0xDFFF) {
                pos_ += 6;
                appendUTF8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                return;
            }
        }
        appendUTF8(out, unit);
    }

    // Called with the cursor on the opening quote. Characters up to the matching quote go into
    // out, with escapes decoded. Plain bytes are copied unchanged, because the whole text is
    // already valid UTF-8.
    bool quoted(std::string& out, CFStringsTable& table)
    {
        ++pos_;  // the opening quote
        for (;;) {
            if (pos_ >= text_.size()) {
                fail(table, "a quoted string is not closed");
                return false;
            }
            const char c = text_[pos_++];
            if (c == '"')
                return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash as the last character leaves the string unclosed.
            if (pos_ >= text_.size()) {
                fail(table, "a quoted string is not closed");
                return false;
            }
            const char e = text_[pos_++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'v': out += '\v'; break;
            case 'U':
            case 'u': {
                uint32_t unit = 0;
                int digits = 0;
                while (digits < 4 && pos_ < text_.size() && hexValue(text_[pos_]) >= 0) {
                    unit = unit << 4 | uint32_t(hexValue(text_[pos_++]));
                    ++digits;
                }
                if (digits == 0) {
                    fail(table, "\\U is not followed by hexadecimal digits");
                    return false;
                }
                escapedUnit(unit, out);
                break;
            }
            default:
                // Takes up to three octal digits, and the value is written as a code point. So
                // \101 gives 'A', and \351 (233) gives U+00E9 as two UTF-8 bytes.
                if (e >= '0' && e <= '7') {
                    uint32_t v = uint32_t(e - '0');
                    for (int i = 0; i < 2 && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '7'; ++i)
                        v = v << 3 | uint32_t(text_[pos_++] - '0');
                    appendUTF8(out, v);  // octal escapes name characters up to \377
                } else {
                    out += e;  // \" \\ \' and any other character stand for themselves
                }
                break;
            }
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

CFStringsTable CFStringsFileParse(std::string_view bytes)
{
    CFStringsTable table;
    // The size limit is checked on the raw bytes before any decoding work is done.
    if (bytes.size() > kCFStringsFileMaxBytes) {
        table.error = "the file is " + std::to_string(bytes.size()) + " bytes, more than the limit of " +
                      std::to_string(kCFStringsFileMaxBytes);
        return table;
    }
    std::string text;
    // The FF FE mark means little-endian UTF-16 and FE FF means big-endian. The two mark bytes are
    // dropped before conversion.
    if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
        text = fromUTF16(bytes.substr(2), false);
    } else if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFE && uint8_t(bytes[1]) == 0xFF) {
        text = fromUTF16(bytes.substr(2), true);
    } else {
        // A UTF-8 mark is removed before validation, so it never becomes part of the first key.
        if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
            bytes.remove_prefix(3);
        if (!CFStringIsValidUTF8(bytes)) {
            table.error = "the file is neither UTF-8 nor UTF-16 with a byte-order mark";
            return table;
        }
        text.assign(bytes);
    }
    // Reader only views text. The text string lives until this function returns, which is after
    // run has finished.
    Reader(text).run(table);
    return table;
}
