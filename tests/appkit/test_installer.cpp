// The installer against temporary install roots: good packages install,
// hostile ones are refused whole and write nothing anywhere.
#include "Foundation.h"
#include "Installer.h"
#include "package_builder.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Reads the bytes as they are. A missing file gives an empty string.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every path below a folder, with its kind and (for files) its content, so
// that any change anywhere shows.
std::map<std::string, std::string> snapshot(const std::string& folder)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    // Errors go into ec instead of being thrown, so a missing folder gives an empty map.
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::directory_entry& e = *it;
        std::string kind;
        // Links are checked first and not followed, so a link records its target text rather than
        // what it points to.
        if (e.is_symlink())
            kind = "link:" + fs::read_symlink(e.path()).string();
        else if (e.is_directory())
            kind = "dir";
        else
            kind = "file:" + readFile(e.path());
        // Keys are relative to folder, so two trees with the same contents compare equal wherever
        // they lie.
        out[e.path().lexically_relative(folder).string()] = kind;
    }
    return out;
}

// A small, well-formed bundle "X.app" as package members.
std::vector<ArchiveMember> goodMembers()
{
    // The manifest comes first and the executable last. The refusal test replaces or removes
    // front(), and other tests change back().
    return {
        manifestMember({"X.app"}),
        folderMember("Payload/"),
        folderMember("Payload/X.app/"),
        folderMember("Payload/X.app/Contents/"),
        fileMember("Payload/X.app/Contents/Info.plist", "<plist/>\n"),
        folderMember("Payload/X.app/Contents/MacOS/"),
        fileMember("Payload/X.app/Contents/MacOS/X", "#!program\n", 0755),
    };
}

class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An empty temp path would place root and outside relative to the working folder.
        ASSERT_FALSE(temp.path().empty());
        fs::create_directories(root);
        fs::create_directories(outside);
        // A file outside the install root that every refused package must leave as it is.
        std::ofstream(outside + "/keep") << "untouched\n";
    }

    // The folder the bundles are installed into, under the root; kKTDevicesFolder is joined on as
    // a relative path.
    std::string devices() const { return root + "/" + kKTDevicesFolder; }

    TempFolder temp;
    std::string root = temp.file("root");
    std::string outside = temp.file("outside");
    std::string package = temp.file("test.pkg");
};

TEST_F(InstallerTest, RealPackageInstallsTheModuleBundle)
{
    // Installs the real built package, so it can be compared with the bundle it was built from.
    KTInstallResult result = KTInstallPackage(KT_SCANNER_PKG, root);
    ASSERT_TRUE(result.ok) << result.error;
    const std::string installed = devices() + "/KT6581 Scanner.app";
    // Installed paths come back in canonical form, so the expected path canonicalises root first.
    ASSERT_EQ(result.installedBundles, std::vector<std::string>{fs::canonical(root).string() + "/" +
                                                                kKTDevicesFolder + "/KT6581 Scanner.app"});
    // The installed bundle is the bundle that went into the package, file for file.
    EXPECT_EQ(snapshot(installed), snapshot(KT_MODULE_BUNDLE_DIR));
    const std::string executable = installed + "/Contents/MacOS/KT6581 Scanner";
    EXPECT_EQ(access(executable.c_str(), X_OK), 0) << "the executable keeps its mode";
    EXPECT_EQ(snapshot(devices()).count("KT6581 Scanner.app"), 1u);
    // Any leftover name starting with the staging prefix would mean a staging folder was left
    // behind.
    for (const auto& [path, kind] : snapshot(devices()))
        EXPECT_NE(path.rfind(".kt6581-install", 0), 0u) << "staging folder left: " << path;
}

TEST_F(InstallerTest, ReinstallReplacesTheEarlierBundle)
{
    ASSERT_TRUE(writeArchive(package, goodMembers()));
    ASSERT_TRUE(KTInstallPackage(package, root).ok);
    // A file the new package does not contain. The expected map below has no "stale", so a
    // reinstall replaces the bundle instead of merging into it.
    std::ofstream(devices() + "/X.app/Contents/stale") << "from an older version\n";
    std::vector<ArchiveMember> members = goodMembers();
    // back() is the executable member from goodMembers.
    members.back().data = "#!program version 2\n";
    // A link inside the bundle is fine.
    members.push_back(linkMember("Payload/X.app/Contents/Current", "MacOS/X"));
    ASSERT_TRUE(writeArchive(package, members));
    KTInstallResult result = KTInstallPackage(package, root);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.identifier, "test.package");
    const std::map<std::string, std::string> want = {
        {"X.app", "dir"},
        {"X.app/Contents", "dir"},
        {"X.app/Contents/Info.plist", "file:<plist/>\n"},
        {"X.app/Contents/MacOS", "dir"},
        {"X.app/Contents/MacOS/X", "file:#!program version 2\n"},
        {"X.app/Contents/Current", "link:MacOS/X"},
    };
    EXPECT_EQ(snapshot(devices()), want);
}

TEST_F(InstallerTest, HostilePackagesAreRefusedAndWriteNothing)
{
    const std::string abs = outside + "/evil";
    struct Case {
        const char* what;
        std::vector<ArchiveMember> extra;
        std::vector<std::string> bundles = {"X.app"};
        bool withManifest = true;
    };
    // Each case adds members to the good package, changes its bundle list or drops its manifest,
    // and every one must be refused. This covers a '..' that would still resolve inside the
    // bundle, two links that refer to each other, and a second copy of the executable's path.
    const std::vector<Case> cases = {
        {"absolute member", {fileMember(abs, "x")}},
        {"absolute member in the payload", {fileMember("/Payload/X.app/evil", "x")}},
        {"'..' climbing out", {fileMember("Payload/X.app/../../../../outside/evil", "x")}},
        {"'..' at the front", {fileMember("../outside/evil", "x")}},
        {"'..' that stays inside", {fileMember("Payload/X.app/Contents/../evil", "x")}},
        {"link to an absolute path", {linkMember("Payload/X.app/Contents/l", outside)}},
        {"link out of the bundle", {linkMember("Payload/X.app/Contents/l", "../../../../outside")}},
        {"link to a sibling bundle folder", {linkMember("Payload/X.app/Contents/l", "../../Other.app")}},
        {"link out through another link",
         {linkMember("Payload/X.app/a", "."), linkMember("Payload/X.app/b", "a/../outside")}},
        {"link loop", {linkMember("Payload/X.app/a", "b"), linkMember("Payload/X.app/b", "a/x")}},
        {"member written below a link",
         {linkMember("Payload/X.app/Contents/l", "MacOS"), fileMember("Payload/X.app/Contents/l/evil", "x")}},
        {"hard link to an absolute path", {hardLinkMember("Payload/X.app/h", abs)}},
        {"hard link with '..'", {hardLinkMember("Payload/X.app/h", "Payload/X.app/../../outside/keep")}},
        {"hard link to no earlier file", {hardLinkMember("Payload/X.app/h", "Payload/X.app/later")}},
        {"hard link to a folder", {hardLinkMember("Payload/X.app/h", "Payload/X.app/Contents")}},
        {"pipe member", {{ArchiveMember::Fifo, "Payload/X.app/fifo", "", 0644}}},
        {"member outside the payload", {fileMember("evil.txt", "x")}},
        {"member of a bundle not listed", {fileMember("Payload/Y.app/evil", "x")}},
        {"member twice", {fileMember("Payload/X.app/Contents/MacOS/X", "again", 0755)}},
        {"unsafe bundle name", {fileMember("Payload/../outside/evil", "x")}, {"../outside"}},
        {"listed bundle missing", {}, {"X.app", "Z.app"}},
        {"no manifest", {}, {"X.app"}, false},
    };
    // Taken once before the loop. Each case compares against it plus the package file, so anything
    // a case leaves behind also fails the cases after it.
    const std::map<std::string, std::string> before = snapshot(temp.path());
    for (const Case& c : cases) {
        std::vector<ArchiveMember> members = goodMembers();
        // A case with a manifest swaps in one that lists its own bundles; the "no manifest" case
        // removes it instead.
        if (c.withManifest)
            members.front() = manifestMember(c.bundles);
        else
            members.erase(members.begin());
        members.insert(members.end(), c.extra.begin(), c.extra.end());
        ASSERT_TRUE(writeArchive(package, members)) << c.what;
        std::map<std::string, std::string> withPackage = before;
        // The package file itself is the only new file expected in temp.
        withPackage["test.pkg"] = "file:" + readFile(package);

        KTInstallResult result = KTInstallPackage(package, root);
        EXPECT_FALSE(result.ok) << c.what;
        EXPECT_FALSE(result.error.empty()) << c.what;
        // Nothing anywhere changed: not outside, not the good members
        // before the bad one, no staging folder (the destination folder
        // may not even have been made).
        std::map<std::string, std::string> after = snapshot(temp.path());
        // These three folders form the destination chain the installer may create. Dropping them
        // lets a refusal pass whether or not they were made.
        after.erase("root/Library");
        after.erase("root/Library/Image Capture");
        after.erase("root/Library/Image Capture/Devices");
        EXPECT_EQ(after, withPackage) << c.what << ": " << result.error;
    }
}

TEST_F(InstallerTest, DamagedPackagesAndRootsAreRefused)
{
    ASSERT_TRUE(writeArchive(package, goodMembers()));
    std::string whole = readFile(package);
    // A prefix of the good archive, cut off before its end.
    std::ofstream(temp.file("truncated.pkg"), std::ios::binary) << whole.substr(0, 1536);
    std::ofstream(temp.file("text.pkg")) << "not an archive\n";
    std::vector<ArchiveMember> badManifest = goodMembers();
    // A property list whose top level is an array rather than a dictionary.
    badManifest.front() = fileMember("PackageInfo", "<plist><array/></plist>");
    ASSERT_TRUE(writeArchive(temp.file("manifest.pkg"), badManifest));

    for (const char* name : {"truncated.pkg", "text.pkg", "manifest.pkg", "missing.pkg"}) {
        KTInstallResult result = KTInstallPackage(temp.file(name), root);
        EXPECT_FALSE(result.ok) << name;
        EXPECT_FALSE(result.error.empty()) << name;
        // None of these failures may install the bundle.
        EXPECT_FALSE(fs::exists(devices() + "/X.app")) << name;
    }
    KTInstallResult noRoot = KTInstallPackage(package, temp.file("no-such-root"));
    EXPECT_FALSE(noRoot.ok);
    // The error must mention the install root, which tells this failure apart from a package
    // failure.
    EXPECT_NE(noRoot.error.find("install root"), std::string::npos) << noRoot.error;
}

TEST_F(InstallerTest, ProgramExitsZeroOnSuccessAndNonZeroOtherwise)
{
    ASSERT_TRUE(writeArchive(package, goodMembers()));
    std::vector<ArchiveMember> hostile = goodMembers();
    hostile.push_back(linkMember("Payload/X.app/l", outside));
    ASSERT_TRUE(writeArchive(temp.file("hostile.pkg"), hostile));
    // Runs the installer tool and returns its exit status, or -1 when it cannot be launched.
    auto run = [](const std::vector<std::string>& args) {
        NSTask task;
        task.setLaunchPath(KT_INSTALLER_TOOL);
        task.setArguments(args);
        if (!task.launch())
            return -1;
        task.waitUntilExit();
        return task.terminationStatus();
    };
    // The tool exits with 1 for a refused package, 0 for success and 2 for bad usage, as the
    // checks below show.
    EXPECT_EQ(run({"-pkg", temp.file("hostile.pkg"), "-target", root}), 1);
    EXPECT_FALSE(fs::exists(devices() + "/X.app"));
    EXPECT_EQ(run({"-pkg", package, "-target", root}), 0);
    EXPECT_TRUE(fs::exists(devices() + "/X.app/Contents/MacOS/X"));
    EXPECT_EQ(run({"-target", root}), 2) << "no package";
    EXPECT_EQ(run({"-pkg"}), 2);

    // Without -target the install-root setting decides.
    const std::string other = temp.file("other-root");
    fs::create_directories(other);
    // Set just before the run and removed right after, so later tests see no install-root setting.
    setenv(kKTInstallRootVariable, other.c_str(), 1);
    int status = run({"-pkg", package});
    unsetenv(kKTInstallRootVariable);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(fs::exists(other + "/" + kKTDevicesFolder + "/X.app/Contents/MacOS/X"));
}

} // namespace
