// Strings files: the string tables of a bundle's localized resources
// ("Localizable.strings" in "<language>.lproj").
//
//   /* A comment */
//   "KT_STR_DESCREEN" = "Descreen";   // another comment
//   "KT_STR_NONE" = "None";
//   "Quoted \"text\"\n" = "Tab\there \U00e9";
//   "SameAsKey";
//
// Keys and values are quoted strings (or bare words of letters, digits and
// _$:./-); each entry ends with a semicolon; a key alone stands for itself.
// Escapes: \" \\ \' \n \t \r \a \b \f \v, \0 to \377 in octal and \U or \u
// with four hexadecimal digits (UTF-16 units; a surrogate pair makes one
// character). The file is UTF-8, or UTF-16 in either byte order with its
// byte-order mark (a UTF-8 mark is skipped too). A later entry replaces an
// earlier one with the same key.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

struct CFStringsTable {
    std::unordered_map<std::string, std::string> entries;
    // Empty when the whole file was read; otherwise why and where reading
    // stopped (the entries before that point are kept).
    std::string error;
};

// Strings files larger than this are not read.
constexpr std::size_t kCFStringsFileMaxBytes = 16u << 20;

CFStringsTable CFStringsFileParse(std::string_view bytes);
