// The folder of a fuzz program's run: "<prefix>-XXXXXX", new, in $TMPDIR
// (when that is an absolute path) or in /tmp, removed with everything in it
// when the process exits, as a replay ends and as libFuzzer ends a run at
// its time limit (-max_total_time). A run that ends without exit handlers
// (killed, a libFuzzer -timeout, a crash) leaves it: a caller that may stop
// a run so gives it a $TMPDIR of its own (tests/run.sh does).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace fuzzsupport {

// Called once a process.
inline std::string runFolder(const std::string& prefix)
{
    static std::string folder;
    const char* tmpdir = std::getenv("TMPDIR");
    std::string pattern = std::string(tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp") + "/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    folder = pattern;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    });
    return folder;
}

}  // namespace fuzzsupport
