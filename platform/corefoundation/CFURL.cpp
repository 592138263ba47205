// File URLs from absolute POSIX paths.
#include "CFURL.h"

namespace {

// The path with repeated and trailing slashes dropped; "" when it is not an
// absolute, NUL-free, UTF-8 path (why says which).
std::string normalise(std::string_view path, const char*& why)
{
    // The checks run in this order, and the first one that fails sets why. Each message is a
    // string literal, so the caller can keep the pointer.
    if (path.empty()) {
        why = "is empty";
        return {};
    }
    if (path.front() != '/') {
        why = "is not absolute";
        return {};
    }
    if (path.find('\0') != std::string_view::npos) {
        why = "holds a NUL byte";
        return {};
    }
    if (!CFStringIsValidUTF8(path)) {
        why = "is not valid UTF-8";
        return {};
    }
    std::string out;
    out.reserve(path.size());
    // A slash is kept only when the previous output character is not also a slash. Then trailing
    // slashes are dropped, but the size check keeps a lone "/". For example, "/a//b///" becomes
    // "/a/b", and "///" becomes "/".
    for (const char c : path)
        if (c != '/' || out.empty() || out.back() != '/')
            out += c;
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

// Letters, digits, "-._~", '/' and the sub-delimiters plus ':' and '@' stay as they are. Every
// other byte is percent-encoded.
bool keptInURL(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' ||
           c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' || c == ':' || c == '@';
}

}  // namespace

std::shared_ptr<CFURL> CFURL::make(std::string path, bool isDirectory)
{
    return std::shared_ptr<CFURL>(new CFURL(std::move(path), isDirectory));
}

CFURLRef CFURLCreateWithFileSystemPath(std::string_view path, CFURLPathStyle style, bool isDirectory)
{
    const char* why = "";
    if (style != kCFURLPOSIXPathStyle) {
        CFLog("file URL refused: only POSIX paths are known");
        return nullptr;
    }
    std::string normal = normalise(path, why);
    // A path that passes normalise keeps at least "/", so an empty result can only mean a refused
    // path, with why set.
    if (normal.empty()) {
        // The logged path is cut at its first NUL, so the log line never contains an embedded NUL.
        CFLog("file URL refused: the path \"" + std::string(path.substr(0, path.find('\0'))) + "\" " + why);
        return nullptr;
    }
    return CFURL::make(std::move(normal), isDirectory);
}

CFURLRef CFURLCreateWithFileSystemPath(const CFStringRef& path, CFURLPathStyle style, bool isDirectory)
{
    if (!path) {
        CFLog("file URL refused: no path");
        return nullptr;
    }
    // A string's text goes through the same checks as raw text.
    return CFURLCreateWithFileSystemPath(std::string_view(path->value()), style, isDirectory);
}

std::string CFURLGetFileSystemPath(const CFURLRef& url)
{
    return url ? url->path() : std::string();
}

CFStringRef CFURLCopyFileSystemPath(const CFURLRef& url, CFURLPathStyle)
{
    return url ? CFString::make(url->path()) : nullptr;
}

bool CFURLHasDirectoryPath(const CFURLRef& url)
{
    return url && url->isDirectory();
}

std::string CFURLGetString(const CFURLRef& url)
{
    if (!url)
        return {};
    // Each byte that is not kept becomes '%' and two upper-case hex digits. For example, a space
    // gives %20 and é gives %C3%A9.
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (const char ch : url->path()) {
        const auto c = static_cast<unsigned char>(ch);
        if (keptInURL(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    // A stored path ends in '/' only when it is "/". So only the root folder does not get an extra
    // slash.
    if (url->isDirectory() && out.back() != '/')
        out += '/';
    return out;
}

std::string CFURLCopyLastPathComponent(const CFURLRef& url)
{
    if (!url)
        return {};
    const std::string& p = url->path();
    // The path is absolute, so rfind always finds at least the leading slash. For "/" this returns
    // "".
    return p.substr(p.rfind('/') + 1);
}

std::string CFURLCopyPathExtension(const CFURLRef& url)
{
    const std::string last = CFURLCopyLastPathComponent(url);
    const auto dot = last.rfind('.');
    // A leading dot ("/.profile") or a trailing dot ("a.") gives no extension. "a.tar.gz" gives
    // "gz".
    if (dot == std::string::npos || dot == 0 || dot + 1 == last.size())
        return {};
    return last.substr(dot + 1);
}

CFURLRef CFURLCreateCopyAppendingPathComponent(const CFURLRef& url, std::string_view component, bool isDirectory)
{
    // Refuses components that would change the folder structure, and applies the same NUL and
    // UTF-8 rules as normalise.
    if (!url || component.empty() || component == "." || component == ".." ||
        component.find('/') != std::string_view::npos || component.find('\0') != std::string_view::npos ||
        !CFStringIsValidUTF8(component))
        return nullptr;
    std::string path = url->path();
    // The root already ends in a slash, so nothing is added and "//" is avoided.
    if (path != "/")
        path += '/';
    path += component;
    return CFURL::make(std::move(path), isDirectory);
}
