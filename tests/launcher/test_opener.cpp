// The opener, run as a program: packages open in the installer, application
// bundles by starting their executable, with "-n" and "-W".
#include "Foundation.h"
#include "Installer.h"
#include "private_session_bus.h"
#include "standin_record.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class OpenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(record.ok());
        fs::create_directories(root);
        // A copy of the stand-in module bundle, so that its executable's
        // path belongs to this test alone.
        fs::copy(KT_STANDIN_BUNDLE_DIR, bundle, fs::copy_options::recursive);
    }

    // Starts the opener with the arguments; the task is waited for by the
    // caller.
    std::unique_ptr<NSTask> startOpener(const std::vector<std::string>& args)
    {
        auto task = std::make_unique<NSTask>();
        task->setLaunchPath(KT_OPEN_TOOL);
        task->setArguments(args);
        EXPECT_TRUE(task->launch());
        return task;
    }

    int runOpener(const std::vector<std::string>& args)
    {
        std::unique_ptr<NSTask> task = startOpener(args);
        task->waitUntilExit();
        return task->terminationStatus();
    }

    TempFolder temp;
    StandinRecord record{temp.file("record")};
    std::string root = temp.file("root");
    std::string bundle = temp.file("KT6581 Scanner.app");
};

TEST_F(OpenerTest, PackageOpensInTheInstallerAndWaits)
{
    setenv(kKTInstallRootVariable, root.c_str(), 1);
    int status = runOpener({"-n", "-W", KT_SCANNER_PKG});
    unsetenv(kKTInstallRootVariable);
    EXPECT_EQ(status, 0);
    // -W returned only once the installer had finished its work.
    EXPECT_TRUE(fs::exists(root + "/" + kKTDevicesFolder + "/KT6581 Scanner.app/Contents/MacOS/KT6581 Scanner"));
}

// The installer is the one of the installation that holds the opener
// (PREFIX/bin/kt6581-open runs PREFIX/libexec/kt6581/Installer.app),
// wherever that installation lies; without one there, the opener names the
// path it looked for.
TEST_F(OpenerTest, PackageOpensInTheInstallerBesideTheOpener)
{
    const std::string prefix = temp.file("prefix");
    const std::string opener = prefix + "/bin/kt6581-open";
    const std::string installer = prefix + "/libexec/kt6581/Installer.app/Contents/MacOS/kt6581-installer";
    fs::create_directories(prefix + "/bin");
    fs::copy_file(KT_OPEN_TOOL, opener);
    setenv(kKTInstallRootVariable, root.c_str(), 1);

    ChildProcess missing({opener, "-n", "-W", KT_SCANNER_PKG});
    EXPECT_EQ(missing.finish(), 1);
    EXPECT_NE(missing.output().find("launch path '" + installer + "' not accessible"), std::string::npos)
        << missing.output();

    // A stand-in in the installer's place is what starts, and -W waits for it.
    fs::create_directories(fs::path(installer).parent_path());
    fs::copy_file(bundle + "/Contents/MacOS/KT6581 Scanner", installer);
    NSTask task;
    task.setLaunchPath(opener);
    task.setArguments({"-n", "-W", KT_SCANNER_PKG});
    ASSERT_TRUE(task.launch());
    const pid_t pid = record.nextStarted();
    ASSERT_GT(pid, 0);
    char exe[4096] = {};
    ASSERT_GT(readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1), 0);
    EXPECT_EQ(std::string(exe), installer);
    EXPECT_TRUE(task.isRunning());
    ASSERT_TRUE(quitStandin(pid));
    task.waitUntilExit();
    unsetenv(kKTInstallRootVariable);
    EXPECT_EQ(task.terminationStatus(), 0);
}

TEST_F(OpenerTest, FailedInstallShowsInTheExitStatusWithW)
{
    // Not a package at all: the installer refuses it and exits 1.
    std::ofstream(temp.file("broken.pkg")) << "not an archive\n";
    setenv(kKTInstallRootVariable, root.c_str(), 1);
    int status = runOpener({"-n", "-W", temp.file("broken.pkg")});
    unsetenv(kKTInstallRootVariable);
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(fs::exists(root + "/Library"));
}

TEST_F(OpenerTest, BundleStartsWithoutWaitingByDefault)
{
    EXPECT_EQ(runOpener({bundle}), 0) << "the opener returns once the bundle is handed over";
    pid_t pid = record.nextStarted();
    ASSERT_GT(pid, 0) << "the bundle's executable started";
    EXPECT_EQ(kill(pid, 0), 0) << "and is still running";
    char exe[4096] = {};
    ASSERT_GT(readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1), 0);
    EXPECT_EQ(std::string(exe), fs::canonical(bundle + "/Contents/MacOS/KT6581 Scanner").string());
    ASSERT_TRUE(quitStandin(pid));
    EXPECT_EQ(record.nextLine(), "quit " + std::to_string(pid));
}

TEST_F(OpenerTest, WaitOptionWaitsUntilTheApplicationQuits)
{
    std::unique_ptr<NSTask> opener = startOpener({"-W", bundle});
    pid_t pid = record.nextStarted();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(opener->isRunning()) << "-W waits while the application runs";
    ASSERT_TRUE(quitStandin(pid));
    opener->waitUntilExit();
    EXPECT_EQ(opener->terminationStatus(), 0);
}

TEST_F(OpenerTest, NewInstanceOnlyWithN)
{
    ASSERT_EQ(runOpener({bundle}), 0);
    pid_t first = record.nextStarted();
    ASSERT_GT(first, 0);

    // Without -n the running instance is kept, and -W waits for it to quit.
    std::unique_ptr<NSTask> again = startOpener({"-W", bundle});
    EXPECT_FALSE(record.nextLine(200)) << "no second instance";
    EXPECT_TRUE(again->isRunning());
    ASSERT_TRUE(quitStandin(first));
    ASSERT_TRUE(waitForExit(again->processIdentifier())) << "the opener ended with the instance it waited for";
    again->waitUntilExit();
    EXPECT_EQ(again->terminationStatus(), 0);
    EXPECT_EQ(record.nextLine(), "quit " + std::to_string(first));

    // With -n a second instance starts beside the first.
    ASSERT_EQ(runOpener({bundle}), 0);
    first = record.nextStarted();
    ASSERT_GT(first, 0);
    ASSERT_EQ(runOpener({"-n", bundle}), 0);
    pid_t second = record.nextStarted();
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(quitStandin(first));
    EXPECT_TRUE(quitStandin(second));
}

TEST_F(OpenerTest, BundleExecutableComesFromInfoPlist)
{
    // A bundle under another name whose Info.plist names the executable;
    // and one without Info.plist, opened by its own name.
    const std::string renamed = temp.file("Other.app");
    fs::create_directories(renamed + "/Contents/MacOS");
    fs::copy_file(bundle + "/Contents/MacOS/KT6581 Scanner", renamed + "/Contents/MacOS/KT6581 Scanner");
    fs::copy_file(bundle + "/Contents/Info.plist", renamed + "/Contents/Info.plist");
    const std::string bare = temp.file("Bare.app");
    fs::create_directories(bare + "/Contents/MacOS");
    fs::copy_file(bundle + "/Contents/MacOS/KT6581 Scanner", bare + "/Contents/MacOS/Bare");
    for (const std::string& b : {renamed, bare + "/"}) {
        ASSERT_EQ(runOpener({"-n", b}), 0) << b;
        pid_t pid = record.nextStarted();
        ASSERT_GT(pid, 0) << b;
        EXPECT_TRUE(quitStandin(pid));
        record.nextLine();
    }
}

TEST_F(OpenerTest, RefusesWhatItCannotOpen)
{
    std::ofstream(temp.file("notes.txt")) << "x\n";
    const std::string evil = temp.file("Evil.app");
    fs::create_directories(evil + "/Contents");
    std::ofstream(evil + "/Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
           "<string>../../../notes.txt</string></dict></plist>";
    const std::string noExecutable = temp.file("Empty.app");
    fs::create_directories(noExecutable + "/Contents/MacOS");
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{temp.file("missing.app")}, 1},
        {{temp.file("missing.pkg")}, 1},
        {{temp.file("notes.txt")}, 1},
        {{evil}, 1},
        {{noExecutable}, 1},
        {{}, 2},
        {{"-x", bundle}, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(runOpener(c.args), c.status) << (c.args.empty() ? "(none)" : c.args.back());
}

} // namespace
