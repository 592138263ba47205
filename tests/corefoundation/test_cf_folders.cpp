// The user's folders: the home folder from the password database, and the
// private temporary folder that planted links and foreign folders cannot
// take over.
#include "CFFolders.h"
#include "CFBase.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Sets TMPDIR for one test and puts it back after it.
class TmpdirEnvironment {
public:
    explicit TmpdirEnvironment(const std::string& value)
    {
        if (const char* v = std::getenv("TMPDIR"))
            saved_ = v;
        setenv("TMPDIR", value.c_str(), 1);
    }
    ~TmpdirEnvironment()
    {
        if (saved_)
            setenv("TMPDIR", saved_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> saved_;
};

struct LogCapture {
    LogCapture() { CFSetLogHandler([this](const std::string& line) { lines.push_back(line); }); }
    ~LogCapture() { CFSetLogHandler(nullptr); }
    std::vector<std::string> lines;
};

// The home folder of the user as the system's own tool reports it.
std::string homeFromGetent()
{
    const std::string command = "getent passwd " + std::to_string(geteuid());
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {};
    char buffer[1024] = {};
    const bool read = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
    pclose(pipe);
    if (!read)
        return {};
    std::string line(buffer);
    std::size_t start = 0;
    for (int field = 0; field < 5; ++field)
        start = line.find(':', start) + 1;
    return line.substr(start, line.find(':', start) - start);
}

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
    const std::string expected = homeFromGetent();
    ASSERT_FALSE(expected.empty());
    const char* home = std::getenv("HOME");
    const std::optional<std::string> saved = home ? std::optional<std::string>(home) : std::nullopt;
    setenv("HOME", "/nonexistent/elsewhere", 1);
    EXPECT_EQ(CFCopyHomeDirectoryPath(), expected);
    EXPECT_EQ(NSHomeDirectory(), expected);
    if (saved)
        setenv("HOME", saved->c_str(), 1);
    else
        unsetenv("HOME");
}

TEST(CFFolders, TheTemporaryFolderIsMadePrivateAndReused)
{
    TempFolder base;
    TmpdirEnvironment tmpdir(base.path() + "/");
    const std::string expected = base.path() + "/kt6581-" + std::to_string(geteuid());
    EXPECT_EQ(CFCopyTemporaryDirectoryPath(), expected);
    expectPrivateFolder(expected);
    EXPECT_EQ(NSTemporaryDirectory(), expected + "/");
    std::ofstream(expected + "/kept") << "x";
    EXPECT_EQ(CFCopyTemporaryDirectoryPath(), expected);
    EXPECT_TRUE(fs::exists(expected + "/kept"));

    // A folder of ours left open to others is closed again.
    chmod(expected.c_str(), 0777);
    EXPECT_EQ(CFCopyTemporaryDirectoryPath(), expected);
    expectPrivateFolder(expected);
}

TEST(CFFolders, ATakenNameGivesAFreshPrivateFolderInstead)
{
    enum class Planted { Link, File, ForeignFolder };
    for (const auto planted : {Planted::Link, Planted::File, Planted::ForeignFolder}) {
        if (planted == Planted::ForeignFolder && geteuid() != 0)
            continue;  // only root can make a folder that belongs to someone else
        SCOPED_TRACE(int(planted));
        LogCapture log;
        TempFolder base;
        TmpdirEnvironment tmpdir(base.path());
        const std::string name = base.path() + "/kt6581-" + std::to_string(geteuid());
        const std::string victim = base.path() + "/victim";
        fs::create_directory(victim);
        switch (planted) {
        case Planted::Link: fs::create_directory_symlink(victim, name); break;
        case Planted::File: std::ofstream(name) << "planted"; break;
        case Planted::ForeignFolder:
            fs::create_directory(name);
            ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
            chmod(name.c_str(), 0777);
            break;
        }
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
        fs::remove(*folder);
        const auto again = CFCopyTemporaryDirectoryPath();
        ASSERT_TRUE(again);
        expectPrivateFolder(*again);
    }
}

TEST(CFFolders, NoFolderWhenNoneCanBeMade)
{
    LogCapture log;
    TmpdirEnvironment tmpdir("/nonexistent/base");
    EXPECT_EQ(CFCopyTemporaryDirectoryPath(), std::nullopt);
    EXPECT_EQ(NSTemporaryDirectory(), "");
    EXPECT_EQ(log.lines.size(), 2u);
}

}  // namespace
