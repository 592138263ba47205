// Where the host and its clients meet without $XDG_RUNTIME_DIR: in the
// user's caches folder, the same folder for both, whatever holds the
// temporary folder's name; and a sockets' folder that someone else has
// taken is an error for both that names it and its owner, never a reason
// to look elsewhere. The module is the fake one, the client this process.
#include "CFFolders.h"
#include "ICAClient.h"
#include "ICDHost.h"
#include "fake_module.h"
#include "fake_owner.h"
#include "scoped_environment.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* kModule = "KT6581 Scanner";

std::vector<std::string> entriesOf(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& e : fs::directory_iterator(folder, error))
        names.push_back(e.path().filename().string());
    return names;
}

mode_t modeOf(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class Meeting : public ::testing::Test {
protected:
    // Runs the host of the fake module until whileServing has run (on a
    // thread of the test's, once the host serves); its result.
    int runHost(const std::function<void()>& whileServing)
    {
        std::thread client;
        ICDHostSettings settings;
        settings.handleSignals = false;
        settings.log = [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            log_.push_back(line);
        };
        settings.onReady = [&client, whileServing] {
            client = std::thread([whileServing] {
                whileServing();
                ICDRequestQuit();
            });
        };
        ICDSetHostSettings(settings);
        fake::install();
        char program[] = "/opt/KT6581 Scanner.app/Contents/MacOS/KT6581 Scanner";
        char* argv[] = {program, nullptr};
        const int result = ICD_ScannerMain(1, argv);
        if (client.joinable())
            client.join();
        ICDSetHostSettings(ICDHostSettings{});
        return result;
    }

    std::vector<std::string> log()
    {
        std::lock_guard lock(mutex_);
        return log_;
    }

    TempFolder base_;
    const std::string caches_ = base_.file("cache");
    const std::string temporary_ = base_.file("tmp");
    const std::string folder_ = caches_ + "/imagecapture";
    ScopedEnvironment runtime_{"XDG_RUNTIME_DIR", std::nullopt};
    ScopedEnvironment cacheHome_{"XDG_CACHE_HOME", caches_};
    ScopedEnvironment tmpdir_{"TMPDIR", temporary_};

private:
    std::mutex mutex_;
    std::vector<std::string> log_;
};

// The temporary folder's usual name taken by someone else (it would send
// each process to a folder of its own) does not move the meeting place.
TEST_F(Meeting, HostAndClientMeetInTheCachesFolderWhateverHoldsTheTemporaryName)
{
    fs::create_directory(temporary_);
    const std::string taken = temporary_ + "/kt6581-" + std::to_string(geteuid());
    fs::create_directory(taken);
    chmod(taken.c_str(), 0777);
    FakeOwner squatter(taken, 4242);

    bool met = false;
    std::string why;
    std::vector<std::string> inFolder;
    EXPECT_EQ(runHost([&] {
                  ICAError status = kICDConnectionErr;
                  const auto client = ica::Client::connect(kModule, &status, &why);
                  std::vector<ica::DeviceInfo> devices;
                  met = client && client->listDevices(devices) == kICDNoErr;
                  inFolder = entriesOf(folder_);
              }),
              0);
    EXPECT_TRUE(met) << why;
    EXPECT_EQ(inFolder, std::vector<std::string>{"KT6581 Scanner.sock"});
    EXPECT_EQ(modeOf(caches_), 0700u);
    EXPECT_EQ(modeOf(folder_), 0700u);
    EXPECT_TRUE(fs::is_empty(taken));
}

TEST_F(Meeting, ASquattedSocketsFolderIsAnErrorForBothThatNamesItsOwner)
{
    struct Squat {
        const char* what;
        std::function<void()> make;
        std::string reason;
    };
    const std::string elsewhere = base_.file("elsewhere");
    const Squat squats[] = {
        {"another user's folder",
         [&] {
             fs::create_directory(folder_);
             chmod(folder_.c_str(), 0777);
         },
         folder_ + " belongs to user 4242"},
        {"a link to another folder",
         [&] {
             fs::create_directory(elsewhere);
             chmod(elsewhere.c_str(), 0700);
             fs::create_directory_symlink(elsewhere, folder_);
         },
         folder_ + " is a symbolic link"},
    };
    for (const Squat& squat : squats) {
        SCOPED_TRACE(squat.what);
        fs::remove_all(caches_);
        fs::remove_all(elsewhere);
        fs::create_directory(caches_);
        chmod(caches_.c_str(), 0700);
        squat.make();
        FakeOwner squatter(folder_, 4242);

        std::string why;
        ICAError status = kICDNoErr;
        EXPECT_EQ(ica::Client::connect(kModule, &status, &why), nullptr);
        EXPECT_EQ(status, kICDConnectionErr);
        EXPECT_EQ(why.rfind(squat.reason, 0), 0u) << why;

        bool served = false;
        EXPECT_EQ(runHost([&] { served = true; }), 1);
        EXPECT_FALSE(served);
        const auto lines = log();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind(squat.reason, 0), 0u) << lines.back();

        // Nowhere else: no socket in the squatted folder, no folder of a
        // random name, nothing in the temporary folder.
        EXPECT_EQ(entriesOf(caches_), std::vector<std::string>{"imagecapture"});
        EXPECT_TRUE(entriesOf(folder_).empty());
        EXPECT_FALSE(fs::exists(temporary_));
    }
}

}  // namespace
