// What the fuzz targets of the scanner object and the module share: a quiet
// process, a folder of the run's own (fuzz_run_folder.h), module bundles in
// it, and the check whose failure the fuzzer reports.
#pragma once

#include "fuzz_run_folder.h"

#include <CFBase.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace fuzzsupport {

// No button presses from a session bus, no output flood, no log lines.
inline void quietProcess()
{
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kt6581-fuzz-bus", 1);
    setenv("LANG", "en_US.UTF-8", 1);
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    CFSetLogHandler([](const std::string&) {});
}

// A failed check aborts the run, saying which target and what.
inline void check(bool condition, const char* target, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "%s fuzz check failed: %s\n", target, what);
        std::fflush(stderr);
        __builtin_trap();
    }
}

#ifdef KT_SOURCE_DIR
// "KT6581 Scanner.app" in folder: the properties file as its
// "ScannerProperties.plist", the shipped device information and strings.
// Answers the bundle's path.
inline std::string makeBundle(const std::string& folder, const std::string& properties)
{
    const std::string bundle = folder + "/KT6581 Scanner.app";
    const std::string resources = bundle + "/Contents/Resources/";
    const std::string shipped = std::string(KT_SOURCE_DIR) + "/device-module/resources/";
    const auto copy = [](const std::string& from, const std::string& to) {
        std::filesystem::create_directories(std::filesystem::path(to).parent_path());
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    };
    copy(properties, resources + "ScannerProperties.plist");
    for (const char* file : {"DeviceInfo.plist", "en.lproj/Localizable.strings"})
        copy(shipped + file, resources + file);
    return bundle;
}
#endif

}  // namespace fuzzsupport
