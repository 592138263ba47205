// End to end: the launcher bundle's own executable, run headless with the
// real opener and installer against a temporary install root, installs the
// module bundle from its package and opens it; the module starts and quits
// on request. Whatever module the package carries, it is found among the
// running applications by its installed bundle.
#include "AppKit.h"
#include "standin_record.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sys/prctl.h>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> snapshot(const std::string& folder)
{
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        std::string kind = "dir";
        if (!e.is_directory()) {
            std::ifstream in(e.path(), std::ios::binary);
            kind = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        out[e.path().lexically_relative(folder).string()] = kind;
    }
    return out;
}

TEST(LauncherEndToEnd, InstallsTheModuleFromItsPackageAndOpensIt)
{
    TempFolder temp;
    const std::string root = temp.file("root");
    fs::create_directories(root);
    // The opened module outlives the opener; as the subreaper of what this
    // test starts, the test can reap it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    setenv(kKTInstallRootVariable, root.c_str(), 1);
    // The opened module's socket goes in a folder of this test's own, away
    // from any module that the user, or another test, runs meanwhile.
    const std::string runtime = temp.file("run");
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");

    NSTask launcher;
    launcher.setLaunchPath(std::string(KT_LAUNCHER_BUNDLE) + "/Contents/MacOS/KT6581 Setup");
    ASSERT_TRUE(launcher.launch());
    launcher.waitUntilExit();
    unsetenv(kKTInstallRootVariable);
    EXPECT_EQ(launcher.terminationReason(), NSTaskTerminationReason::Exit);
    EXPECT_EQ(launcher.terminationStatus(), 0);

    const std::string module = root + "/Library/Image Capture/Devices/KT6581 Scanner.app";
    ASSERT_TRUE(fs::is_directory(module));
    EXPECT_EQ(snapshot(module), snapshot(KT_MODULE_BUNDLE_DIR)) << "the package's bundle, file for file";

    // The launcher quit once the module was handed over (the opener starts
    // it and returns, with no -W); the module runs from its installed bundle.
    pid_t pid = 0;
    for (const NSRunningApplication& app : NSWorkspace::sharedWorkspace().runningApplications()) {
        if (app.bundlePath == fs::canonical(module).string())
            pid = app.processIdentifier;
    }
    ASSERT_GT(pid, 0) << "the module was opened";
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(waitForExit(pid)) << "the module quits on request";
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
}

} // namespace
