/*
 * Writes the module's log lines to standard output, each as one write followed by a flush. Keeps
 * the services that tests replace in a locked value and fills any empty member with its default on
 * every read. Makes a working folder's parents before handing the folder itself to CFMakeFolder.
 * Turns outside text into printable text with \xNN escapes and a cut that never ends inside a
 * multi-byte character.
 */
#include "module_support.h"

#include <CFFolders.h>
#include <notify.h>

#include <filesystem>
#include <system_error>
#include <thread>

void ktLogLine(std::string_view line)
{
    // One write per line, so that lines of two threads never interleave.
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void ktLogState(std::string_view text)
{
    ktLogLine(std::string("    *** ").append(text));
}

void ktLogError(std::string_view text)
{
    ktLogLine(std::string("    ERROR - ").append(text));
}

namespace {

// Stored as given, empty members included; defaults are added only on read, so an empty member set
// later falls back to its default again.
LockedValue<VirtualScannerServices> installedServices;

VirtualScannerServices withDefaults(VirtualScannerServices s)
{
    if (!s.sleep)
        s.sleep = [](std::chrono::seconds delay) { std::this_thread::sleep_for(delay); };
    if (!s.homeFolder)
        s.homeFolder = [] { return CFCopyHomeDirectoryPath(); };
    if (!s.notifyPost)
        s.notifyPost = [](const char* name) { return notify_post(name); };
    return s;
}

}  // namespace

void VirtualScannerSetServices(VirtualScannerServices services) { installedServices.set(std::move(services)); }

VirtualScannerServices VirtualScannerGetServices() { return withDefaults(installedServices.get()); }

std::optional<std::string> prepareWorkingFolder(const std::string& folder)
{
    const std::filesystem::path parent = std::filesystem::path(folder).parent_path();
    std::error_code ignored;  // a parent that cannot be made fails the folder below
    if (!parent.empty())
        std::filesystem::create_directories(parent, ignored);
    return CFMakeFolder(folder, CFFolderUse::Own);
}

std::string printableText(std::string_view text, std::size_t maxBytes)
{
    std::string out;
    const bool valid = CFStringIsValidUTF8(text);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Once out holds maxBytes bytes while text remains, trailing continuation bytes (10xxxxxx)
        // are dropped, then the lead byte (0xC0 and up) that began them, then "..." is added.
        if (out.size() >= maxBytes) {
            // Never end inside a multi-byte character.
            while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80)
                out.pop_back();
            if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0)
                out.pop_back();
            out += "...";
            break;
        }
        // When the whole text is not valid UTF-8, every byte from 0x80 up is escaped, not only the
        // broken ones; byte 0x1B becomes "\x1b".
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && !valid)) {
            static const char digits[] = "0123456789abcdef";
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}
