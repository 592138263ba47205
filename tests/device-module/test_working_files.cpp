// The working folder and the files of a scan are the user's alone: the
// folder "KT6581" is made with mode 0700, and while a scan runs every file
// in it (the pages, the spool) and the raw cache are of mode 0600 whatever
// the umask, while the document keeps the umask; a working folder that
// another user owns, or that others can write, is refused before the
// scanner is touched.
#include "fake_owner.h"
#include "scan_test_support.h"
#include "scoped_environment.h"

#include <sys/stat.h>

#include <filesystem>

using namespace scantest;

namespace {

namespace fs = std::filesystem;

struct Entry {
    std::string name;
    bool regular = false;
    mode_t mode = 0;
};

std::vector<Entry> entriesOf(const std::string& folder, bool (*keep)(const std::string&) = nullptr)
{
    std::vector<Entry> out;
    for (const auto& name : filesIn(folder)) {
        if (keep && !keep(name))
            continue;
        struct stat st {};
        if (::lstat((folder + "/" + name).c_str(), &st) == 0)
            out.push_back({name, S_ISREG(st.st_mode), mode_t(st.st_mode & 07777)});
    }
    return out;
}

mode_t modeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? mode_t(st.st_mode & 07777) : 0;
}

class WorkingFiles : public ScanFixture {
protected:
    void SetUp() override
    {
        ScanFixture::SetUp();
        attach();
    }
};

TEST_F(WorkingFiles, TheFolderIsMadeForTheUserAlone)
{
    // Made with the scanner object, under the test program's own umask.
    EXPECT_EQ(modeOf(workingFolder()), 0700u);

    // Made again by the next scan when it has gone, whatever the umask.
    fs::remove_all(workingFolder());
    ScopedUmask open(0);
    expectNextScanSucceeds();
    EXPECT_EQ(modeOf(workingFolder()), 0700u);
}

// What is in the working folder and the temporary folder at the first band,
// on each road (the finished page on the file road, the spool on the
// streaming road), under two umasks; the document afterwards.
TEST_F(WorkingFiles, WhileAScanRunsItsFilesAreTheUsersAloneAndTheDocumentKeepsTheUmask)
{
    struct Road {
        const char* name;
        double dpi;
        std::string workingFile;
    };
    const Road roads[] = {{"file road", 300, "ScanImage.jpg"}, {"streaming road", 2400, kSpoolFileName}};
    for (const mode_t mask : {mode_t(0), mode_t(027)}) {
        for (const Road& road : roads) {
            SCOPED_TRACE(std::string(road.name) + ", umask " + std::to_string(mask));
            ScopedUmask umask(mask);
            TempFolder documents;
            ScanSettings s;
            s.xDpi = s.yDpi = road.dpi;
            s.widthInches = 0.2;
            s.heightInches = road.dpi > 1200 ? 0.02 : 0.2;
            s.folder = documents.path();
            s.name = "Page";
            std::vector<Entry> working, caches;
            client().clear();
            client().bandReply = [&](size_t band) {
                if (band == 0) {
                    working = entriesOf(workingFolder());
                    caches = entriesOf(temporaryFolder(),
                                       [](const std::string& n) { return n.rfind("icaRawImage", 0) == 0; });
                }
                return 0;
            };
            ASSERT_EQ(scan(s), kICDNoErr) << output();
            ASSERT_FALSE(client().bands().empty());

            bool seen = false;
            for (const Entry& e : working) {
                seen = seen || e.name == road.workingFile;
                EXPECT_TRUE(e.regular) << e.name;
                EXPECT_EQ(e.mode, 0600u) << e.name;
            }
            EXPECT_TRUE(seen) << road.workingFile << " was in the working folder during the scan";
            ASSERT_EQ(caches.size(), 1u) << "the raw cache during the scan";
            EXPECT_EQ(caches[0].mode, 0600u);
            EXPECT_EQ(modeOf(workingFolder()), 0700u);

            const auto document = entriesOf(documents.path());
            ASSERT_EQ(document.size(), 1u);
            EXPECT_EQ(document[0].name, "Page.tiff");
            EXPECT_EQ(document[0].mode, 0666u & ~mask) << "the document keeps the umask";
        }
    }
}

// Someone else could read or swap the pages in such a folder: the scan
// fails at once with an "ERROR - " line that says why, before the scanner
// is touched, and nothing is written into the folder.
TEST_F(WorkingFiles, AFolderThatAnotherUserOwnsOrOthersCanWriteIsRefused)
{
    struct Case {
        const char* what;
        mode_t mode;
        bool foreign;
        std::string reason;
    };
    const Case cases[] = {
        {"another user's folder", 0700, true, " belongs to user 4242"},
        {"open to everyone", 0777, false, " can be written by other users (mode 0777)"},
        {"open to the group", 0770, false, " can be written by other users (mode 0770)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chmod(workingFolder().c_str(), c.mode), 0);
        std::optional<FakeOwner> owner;
        if (c.foreign)
            owner.emplace(workingFolder(), 4242);
        const std::string line = "    ERROR - the working folder cannot be used: " + workingFolder() + c.reason;
        client().clear();
        const uint32_t opens = dev_->opens();
        const size_t logged = output().size();
        ScanSettings s;
        s.mode = Mode::OverviewData;
        EXPECT_EQ(scan(s), kICDImageUnreadableErr);
        EXPECT_NE(output().find(line, logged), std::string::npos) << output().substr(logged);
        EXPECT_TRUE(client().notifications().empty());
        EXPECT_EQ(dev_->opens(), opens) << "the scanner was not opened";
        EXPECT_TRUE(filesIn(workingFolder()).empty());

        // A scanner object made now says so too.
        quietly([] { return VirtualScanner::init() != nullptr; });
        EXPECT_NE(output().find(line + "; scans will find no image", logged), std::string::npos);

        owner.reset();
        ASSERT_EQ(::chmod(workingFolder().c_str(), 0700), 0);
        expectNextScanSucceeds();
    }
}

}  // namespace
