// The user's folders: the home folder from the password database, the
// caches folder, the private temporary folder that planted links and
// foreign folders cannot take over, and the checks that folders holding the
// user's files must pass.
#include "CFFolders.h"
#include "CFBase.h"
#include "fake_owner.h"
#include "scoped_environment.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Same collector as in the bundle tests: each logged line goes into lines, and the destructor
// replaces the handler before lines is destroyed.
struct LogCapture {
    LogCapture() { CFSetLogHandler([this](const std::string& line) { lines.push_back(line); }); }
    ~LogCapture() { CFSetLogHandler(nullptr); }
    std::vector<std::string> lines;
};

// The home folder of the user as the system's own tool reports it.
std::string homeFromGetent()
{
    // Asks getent for the entry of the effective user id, the same id the folder checks compare
    // owners with.
    const std::string command = "getent passwd " + std::to_string(geteuid());
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {};
    char buffer[1024] = {};
    const bool read = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
    pclose(pipe);
    if (!read)
        return {};
    // Skips five colons to reach the sixth field of name:password:uid:gid:gecos:home:shell. For
    // "user:x:1000:1000::/home/user:/bin/sh", start lands after the fifth colon, and the substring
    // up to the next colon is /home/user. The shell field follows, so the newline fgets keeps is
    // not included.
    std::string line(buffer);
    std::size_t start = 0;
    for (int field = 0; field < 5; ++field)
        start = line.find(':', start) + 1;
    return line.substr(start, line.find(':', start) - start);
}

// Uses lstat rather than stat, so a symbolic link to a folder fails the S_ISDIR check. The
// permission bits must be exactly 0700, and the owner must be the effective user.
void expectPrivateFolder(const std::string& path)
{
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(CFFolders, HomeComesFromThePasswordDatabaseNotFromHOME)
{
    // Needs a password-database entry. With HOME pointed at a path that does not exist, both calls
    // must still return the getent home.
    const std::string expected = homeFromGetent();
    ASSERT_FALSE(expected.empty());
    const char* home = std::getenv("HOME");
    const std::optional<std::string> saved = home ? std::optional<std::string>(home) : std::nullopt;
    setenv("HOME", "/nonexistent/elsewhere", 1);
    EXPECT_EQ(CFCopyHomeDirectoryPath(), expected);
    EXPECT_EQ(NSHomeDirectory(), expected);
    // Restores HOME by hand, unsetting it again if it was unset before.
    if (saved)
        setenv("HOME", saved->c_str(), 1);
    else
        unsetenv("HOME");
}

TEST(CFFolders, TheTemporaryFolderIsMadePrivateAndReused)
{
    TempFolder base;
    // The trailing slash in TMPDIR must not double: the expected name joins base and kt6581-<euid>
    // with one slash, and NSTemporaryDirectory adds exactly one at the end.
    ScopedEnvironment tmpdir("TMPDIR", base.path() + "/");
    const std::string expected = base.path() + "/kt6581-" + std::to_string(geteuid());
    EXPECT_EQ(CFCopyTemporaryDirectoryPath(), expected);
    expectPrivateFolder(expected);
    EXPECT_EQ(NSTemporaryDirectory(), expected + "/");
    // A file left inside shows that the second call reuses the folder instead of replacing it.
    std::ofstream(expected + "/kept") << "x";
    EXPECT_EQ(CFCopyTemporaryDirectoryPath(), expected);
    EXPECT_TRUE(fs::exists(expected + "/kept"));

    // A folder of ours left open to others is closed again.
    chmod(expected.c_str(), 0777);
    // After chmod 0777 on our own folder, the same path comes back, with mode 0700 again.
    EXPECT_EQ(CFCopyTemporaryDirectoryPath(), expected);
    expectPrivateFolder(expected);
}

TEST(CFFolders, ATakenNameGivesAFreshPrivateFolderInstead)
{
    // Three ways the usual name can be taken: a link to another folder, a plain file, and a folder
    // open to all that FakeOwner gives uid 65534.
    enum class Planted { Link, File, ForeignFolder };
    for (const auto planted : {Planted::Link, Planted::File, Planted::ForeignFolder}) {
        SCOPED_TRACE(int(planted));
        LogCapture log;
        TempFolder base;
        // Each pass has its own base folder, TMPDIR and LogCapture, so nothing one planted kind
        // leaves behind reaches the next.
        ScopedEnvironment tmpdir("TMPDIR", base.path());
        const std::string name = base.path() + "/kt6581-" + std::to_string(geteuid());
        const std::string victim = base.path() + "/victim";
        fs::create_directory(victim);
        switch (planted) {
        case Planted::Link: fs::create_directory_symlink(victim, name); break;
        case Planted::File: std::ofstream(name) << "planted"; break;
        case Planted::ForeignFolder:
            fs::create_directory(name);
            chmod(name.c_str(), 0777);
            break;
        }
        std::optional<FakeOwner> owner;
        if (planted == Planted::ForeignFolder)
            owner.emplace(name, 65534);
        // Expects a private folder under another name that starts with the usual name and a
        // hyphen. victim must stay empty, so nothing was made through the link, and one log line
        // must name the taken path.
        const auto folder = CFCopyTemporaryDirectoryPath();
        ASSERT_TRUE(folder);
        EXPECT_NE(*folder, name);
        EXPECT_EQ(folder->rfind(name + "-", 0), 0u) << *folder;
        expectPrivateFolder(*folder);
        EXPECT_TRUE(fs::is_empty(victim));
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_NE(log.lines[0].find(name), std::string::npos);
        // The fresh folder is kept, and made anew when it is removed.
        EXPECT_EQ(CFCopyTemporaryDirectoryPath(), folder);
        // Once the fresh folder is removed, the next call must make a private one again.
        fs::remove(*folder);
        const auto again = CFCopyTemporaryDirectoryPath();
        ASSERT_TRUE(again);
        expectPrivateFolder(*again);
    }
}

// A child process that takes the temporary folder (a fresh one, the usual
// name being taken), puts a file in it, says where it is and then ends as
// it is told: exit, killed, or still running until it is let go.
class FolderChild {
public:
    enum class End { Exit, Killed, Running };
    // Two pipes: report carries the folder path from child to parent, and go lets the parent
    // release a Running child by closing its end. If either pipe fails, no child is forked, pid_
    // stays -1 and folder() is empty.
    explicit FolderChild(End end) : end_(end)
    {
        int report[2], go[2];
        if (::pipe(report) != 0 || ::pipe(go) != 0)
            return;
        pid_ = ::fork();
        // The child closes the ends it does not use. Only the parent then holds go's write end, so
        // the child's read sees end of file when the parent closes it.
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(go[1]);
            const auto folder = CFCopyTemporaryDirectoryPath();
            const std::string path = folder.value_or("");
            if (folder)
                std::ofstream(path + "/icaRawImageAbC123.ica") << "rows";
            // The path goes out without a terminator; the parent reads until end of file instead.
            [[maybe_unused]] const ssize_t n = ::write(report[1], path.data(), path.size());
            ::close(report[1]);
            // SIGKILL ends the process at once, without exit handlers or static destructors, so
            // the folder and its file are left behind.
            if (end == End::Killed)
                ::raise(SIGKILL);
            char byte;
            // A Running child blocks here until the parent closes go's write end, when read
            // returns 0.
            if (end == End::Running)
                [[maybe_unused]] const ssize_t r = ::read(go[0], &byte, 1);
            std::exit(0);  // the process's own end: its static objects go
        }
        ::close(report[1]);
        ::close(go[0]);
        // Keeps go's write end so finish() can release the child later.
        go_ = go[1];
        char buffer[4096];
        ssize_t n;
        // The parent closed its own copy of report's write end first; without that, this loop
        // would never reach end of file. It ends when the child closes report[1] or ends.
        while ((n = ::read(report[0], buffer, sizeof buffer)) > 0)
            folder_.append(buffer, size_t(n));
        ::close(report[0]);
        // Exit and Killed children are waited for here, so when the constructor returns their
        // folders are already removed or left.
        if (end_ != End::Running)
            finish();
    }
    ~FolderChild() { finish(); }
    FolderChild(const FolderChild&) = delete;
    FolderChild& operator=(const FolderChild&) = delete;

    // The path the child reported; empty if the child got no folder.
    const std::string& folder() const { return folder_; }
    // Lets a running child end, and waits for it.
    void finish()
    {
        // std::exchange marks each resource as used, so a second finish() from the destructor does
        // nothing. go must be closed before waitpid: a Running child waits on that pipe and would
        // never end otherwise.
        if (go_ >= 0)
            ::close(std::exchange(go_, -1));
        if (pid_ > 0)
            ::waitpid(std::exchange(pid_, -1), nullptr, 0);
    }

private:
    End end_;
    pid_t pid_ = -1;
    int go_ = -1;
    std::string folder_;
};

// A fresh temporary folder lives as long as its process: gone when the
// process ends, left when it is killed, and then removed by the next
// cleaner, which hands it over first. A live process's folder, this
// process's own, and folders that only look like one (a link, one open to
// others, someone else's, another name) stay.
TEST(CFFolders, AFreshFolderGoesWithItsProcessOrWithTheNextCleaner)
{
    TempFolder base;
    ScopedEnvironment tmpdir("TMPDIR", base.path());
    // The usual name is taken by a plain file, so the children and this process each get a fresh
    // folder: the usual name, a hyphen and a suffix.
    const std::string usual = base.file("kt6581-" + std::to_string(geteuid()));
    std::ofstream(usual) << "taken";

    {
        // The Exit child is scoped so that its folder's removal is checked right after it ends.
        FolderChild child(FolderChild::End::Exit);
        ASSERT_EQ(child.folder().rfind(usual + "-", 0), 0u) << child.folder();
        EXPECT_FALSE(fs::exists(child.folder())) << "removed when its process ended";
    }

    FolderChild killed(FolderChild::End::Killed);
    ASSERT_EQ(killed.folder().rfind(usual + "-", 0), 0u) << killed.folder();
    ASSERT_TRUE(fs::exists(killed.folder() + "/icaRawImageAbC123.ica")) << "left by the killed process";
    FolderChild running(FolderChild::End::Running);
    ASSERT_EQ(running.folder().rfind(usual + "-", 0), 0u) << running.folder();
    // This process's own fresh folder, taken while the Running child still holds its own.
    const auto own = CFCopyTemporaryDirectoryPath();
    ASSERT_TRUE(own);
    ASSERT_EQ(own->rfind(usual + "-", 0), 0u) << *own;

    const std::string victim = base.file("victim");
    fs::create_directory(victim);
    std::ofstream(victim + "/kept") << "kept";
    // Decoys named like fresh folders: a link to victim, a folder of ours at 0750, one FakeOwner
    // gives uid 65534, and one whose suffix, unlike Link01, Open01 and Other1, is not six
    // characters long.
    const std::string link = usual + "-Link01", open = usual + "-Open01", foreign = usual + "-Other1",
                      otherName = usual + "-Abc";
    fs::create_directory_symlink(victim, link);
    for (const std::string& folder : {open, foreign, otherName}) {
        fs::create_directory(folder);
        ::chmod(folder.c_str(), 0700);
    }
    ::chmod(open.c_str(), 0750);
    FakeOwner someoneElse(foreign, 65534);

    std::vector<std::string> cleaned;
    // The callback sees each folder while its files are still there. Only the killed child's
    // folder may be handed over and removed, so the count must be 1.
    const size_t removed = CFRemoveAbandonedTemporaryFolders([&](const std::string& folder) {
        EXPECT_TRUE(fs::exists(folder + "/icaRawImageAbC123.ica")) << "handed over before it goes";
        cleaned.push_back(folder);
    });
    EXPECT_EQ(removed, 1u);
    EXPECT_EQ(cleaned, std::vector<std::string>{killed.folder()});
    EXPECT_FALSE(fs::exists(killed.folder()));
    // symlink_status checks the link itself, not its target. victim/kept must also stay, so the
    // cleaner did not follow the link.
    for (const std::string& kept : {running.folder(), *own, link, open, foreign, otherName})
        EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
    EXPECT_TRUE(fs::exists(victim + "/kept"));
    EXPECT_EQ(CFCopyTemporaryDirectoryPath(), own) << "this process's own folder is still its own";

    // The Running child removes its folder when it ends. Nothing is then left for a second
    // cleaner, which is called without a callback.
    running.finish();
    EXPECT_FALSE(fs::exists(running.folder())) << "removed when its process ended";
    EXPECT_EQ(CFRemoveAbandonedTemporaryFolders(nullptr), 0u);
}

TEST(CFFolders, CachesFolderFromXdgCacheHomeElseInTheHomeFolder)
{
    // The fallback is .cache under the home from the password database, not under HOME.
    const std::string inHome = homeFromGetent() + "/.cache";
    const struct {
        std::optional<std::string> xdg;
        std::string want;
    } cases[] = {
        {"/var/cache/someone//", "/var/cache/someone"},
        {std::nullopt, inHome},
        {"", inHome},
        {"relative/cache", inHome},  // only an absolute path counts
    };
    // Each row sets XDG_CACHE_HOME for its scope (the nullopt row is traced as unset). Trailing
    // slashes are dropped from an absolute value; an empty or relative value falls back to the
    // home folder.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg.value_or("(unset)"));
        ScopedEnvironment xdg("XDG_CACHE_HOME", c.xdg);
        EXPECT_EQ(CFCopyCachesDirectoryPath(), c.want);
    }
}

TEST(CFFolders, AFolderIsTrustedOnlyWhenOthersCannotTakeOrChangeIt)
{
    // Private folders of ours are repaired to 0700, and refused if they are links or someone
    // else's. Own folders may be readable by others or reached through a link, but not writable by
    // the group or others. Holder folders may belong to root, and may be writable by all only with
    // the sticky bit.
    enum class Kind { Folder, LinkToFolder, File, Missing };
    using Use = CFFolderUse;
    constexpr uid_t kOther = 4242;
    struct Case {
        const char* what;
        Kind kind;
        mode_t mode;                       // of the folder
        std::optional<uid_t> owner;        // as the owner test reports it
        Use use;
        std::optional<std::string> refusal;  // a part of the reason; nullopt: trusted
        mode_t modeAfter;                  // of the folder, after the check
    };
    // modeAfter shows that the check changes a mode only for the user's own Private folders;
    // refused folders keep theirs.
    const Case cases[] = {
        {"private folder", Kind::Folder, 0700, {}, Use::Private, {}, 0700},
        {"private folder left open is closed", Kind::Folder, 0777, {}, Use::Private, {}, 0700},
        {"private folder open to its group is closed", Kind::Folder, 0750, {}, Use::Private, {}, 0700},
        {"private folder writable by its group is closed", Kind::Folder, 0770, {}, Use::Private, {}, 0700},
        {"private folder open to others only is closed", Kind::Folder, 0705, {}, Use::Private, {}, 0700},
        {"private folder behind a link", Kind::LinkToFolder, 0700, {}, Use::Private, "is a symbolic link", 0700},
        {"private folder of another user", Kind::Folder, 0777, kOther, Use::Private, "belongs to user 4242", 0777},
        {"private folder of another user, open to its group", Kind::Folder, 0750, kOther, Use::Private,
         "belongs to user 4242", 0750},
        {"private folder of another user, writable by its group", Kind::Folder, 0770, kOther, Use::Private,
         "belongs to user 4242", 0770},
        {"own folder readable by others", Kind::Folder, 0755, {}, Use::Own, {}, 0755},
        {"own folder behind the user's link", Kind::LinkToFolder, 0700, {}, Use::Own, {}, 0700},
        {"own folder writable by the group", Kind::Folder, 0770, {}, Use::Own,
         "can be written by other users (mode 0770)", 0770},
        {"own folder writable by all", Kind::Folder, 0777, {}, Use::Own, "can be written by other users (mode 0777)",
         0777},
        {"own folder, sticky, writable by all", Kind::Folder, 01777, {}, Use::Own, "mode 1777", 01777},
        {"own folder of another user", Kind::Folder, 0700, kOther, Use::Own, "belongs to user 4242", 0700},
        {"holder of the user's", Kind::Folder, 0755, {}, Use::Holder, {}, 0755},
        {"holder of root's", Kind::Folder, 0755, 0, Use::Holder, {}, 0755},
        {"holder writable by all, sticky", Kind::Folder, 01777, 0, Use::Holder, {}, 01777},
        {"holder writable by all", Kind::Folder, 0777, {}, Use::Holder, "can be written by other users", 0777},
        {"holder of another user", Kind::Folder, 0755, kOther, Use::Holder, "belongs to user 4242", 0755},
        {"a file", Kind::File, 0600, {}, Use::Own, "is not a folder", 0600},
        {"nothing", Kind::Missing, 0, {}, Use::Holder, "No such file or directory", 0},
    };
    // Each case builds in a fresh base: a folder, a file or nothing at real, with path a link to
    // it for LinkToFolder.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder base;
        const std::string real = base.file("real");
        const std::string path = c.kind == Kind::LinkToFolder ? base.file("link") : real;
        if (c.kind == Kind::File)
            std::ofstream(real) << "x";
        else if (c.kind != Kind::Missing)
            fs::create_directory(real);
        if (c.kind != Kind::Missing) {
            ASSERT_EQ(chmod(real.c_str(), c.mode), 0);
        }
        if (c.kind == Kind::LinkToFolder)
            fs::create_directory_symlink(real, path);
        std::optional<FakeOwner> owner;
        // FakeOwner is set up on the base folder with the row's uid, only when the row names an
        // owner.
        if (c.owner)
            owner.emplace(base.path(), *c.owner);

        // A refusal must begin with the path it checked and contain the row's fragment; no refusal
        // means the folder is accepted.
        const auto refusal = CFFolderRefusal(path, c.use);
        if (c.refusal) {
            ASSERT_TRUE(refusal);
            EXPECT_EQ(refusal->rfind(path, 0), 0u) << "names the folder: " << *refusal;
            EXPECT_NE(refusal->find(*c.refusal), std::string::npos) << *refusal;
        } else {
            EXPECT_EQ(refusal, std::nullopt) << refusal.value_or("");
        }
        struct stat st {};
        // The 07777 mask includes the sticky bit, so the 01777 rows check that it is kept.
        if (c.kind != Kind::Missing && lstat(real.c_str(), &st) == 0) {
            EXPECT_EQ(st.st_mode & 07777, c.modeAfter);
        }
    }
}

TEST(CFFolders, MakeFolderCreatesItPrivateAndChecksWhatIsThere)
{
    TempFolder base;
    const std::string fresh = base.file("fresh");
    {
        // With umask 0, a folder that took its mode from the umask would be 0777; it must still be
        // 0700.
        const ScopedUmask open(0);  // the mode is the folder's own, not the umask's
        EXPECT_EQ(CFMakeFolder(fresh, CFFolderUse::Own), std::nullopt);
    }
    expectPrivateFolder(fresh);

    const std::string open = base.file("open");
    fs::create_directory(open);
    chmod(open.c_str(), 0777);
    // An existing folder open to all is refused for Own use rather than repaired, and the message
    // says why.
    const auto refused = CFMakeFolder(open, CFFolderUse::Own);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("can be written by other users"), std::string::npos);

    // Missing parents are not created; the message names the path that could not be made.
    const auto unmade = CFMakeFolder(base.file("no/such/parent"), CFFolderUse::Own);
    ASSERT_TRUE(unmade);
    EXPECT_NE(unmade->find("cannot create " + base.file("no/such/parent")), std::string::npos) << *unmade;
}

TEST(CFFolders, NoFolderWhenNoneCanBeMade)
{
    LogCapture log;
    // TMPDIR points under a path that does not exist, so no folder can be made. The path call
    // gives nullopt, NSTemporaryDirectory gives an empty string, and two lines are logged over the
    // two calls.
    ScopedEnvironment tmpdir("TMPDIR", "/nonexistent/base");
    EXPECT_EQ(CFCopyTemporaryDirectoryPath(), std::nullopt);
    EXPECT_EQ(NSTemporaryDirectory(), "");
    EXPECT_EQ(log.lines.size(), 2u);
}

}  // namespace
