// The setup launcher in-process, from copies of its bundle, with a recording
// opener: the order of its steps, its log lines, and what it does when a
// resource, the opener or the installed module is missing.
#include "AppDelegate.h"
#include "Installer.h"
#include "ViewController.h"
#include "launcherMain.h"
#include "standin_record.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

// The module bundle's path under the install root; `module` joins it to `root`, and the recording
// opener creates its Contents folder there when a waited package open stands for a finished
// install.
const std::string kModuleTail = "/Library/Image Capture/Devices/KT6581 Scanner.app";

// A missing file gives an empty vector, because the first getline fails at once; tests remove the
// events file between cases.
std::vector<std::string> readLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Opened in append mode on every call, as the opener opens its own, so test lines and opener lines
// land in the file in the order they were written.
void appendLine(const std::string& path, const std::string& line)
{
    std::ofstream(path, std::ios::app) << line << "\n";
}

// True when a thread of this process carries the system name.
bool threadNamed(const std::string& systemName)
{
    // Each entry under /proc/self/task is one thread of this process, and its comm file holds that
    // thread's name.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == systemName)
            return true;
    }
    return false;
}

// What the log sink saw with each line.
struct SeenLine {
    std::string line;
    // Taken from NSThread at the moment the line was logged.
    bool onMainThread = false;
    // Stays false unless the line was logged on the main thread, since window state is read only
    // there.
    bool miniaturised = false;
    // Whether a thread with the truncated setup-thread name existed when the line was logged.
    bool setupThreadRunning = false;
};

// Each test gets a fresh TempFolder: `root` is the install root, `apps` holds the bundle copy, and
// `events` collects, in order, the launcher's log lines, the opener's open and open-end lines, and
// "returned N".
class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The paths below are built from `temp`, so nothing else can run if it has none.
        ASSERT_FALSE(temp.path().empty());
        fs::create_directories(root);
        fs::create_directories(apps);
        // The opener inherits this environment, so the module it creates and the module path the
        // launcher logs both sit under `root`.
        setenv(kKTInstallRootVariable, root.c_str(), 1);
        setenv("KT6581_TEST_EVENTS", events.c_str(), 1);
        // Environment changes outlive a test, so each test starts with the defaults: the install
        // happens and every open exits 0.
        unsetenv("KT6581_TEST_NO_INSTALL");
        unsetenv("KT6581_TEST_OPEN_STATUS");
        unsetenv("KT6581_TEST_APP_STATUS");
        // The launcher runs the opener in the bin/ folder beside the folder
        // of its bundle (Apps/).
        fs::create_directories(temp.file("bin"));
        // Without copy options this throws if the target exists, which a fresh temp folder rules
        // out.
        fs::copy_file(KT_RECORDING_OPENER, opener);
        // The sink captures `this`, so TearDown must clear it before the fixture is destroyed.
        NSSetLogSink([this](const std::string& line) { sawLine(line); });
    }

    void TearDown() override
    {
        NSSetLogSink(nullptr);
        // Clearing the override lets later tests, including ones without this fixture, see the
        // default main bundle.
        NSBundle::setMainBundlePathForTesting(std::nullopt);
        unsetenv(kKTInstallRootVariable);
        unsetenv("KT6581_TEST_EVENTS");
    }

    void sawLine(const std::string& line)
    {
        // Linux keeps at most 15 characters of a thread name, so the setup thread's name can only
        // be matched in this cut form.
        SeenLine seen{line, NSThread::isMainThread(), false, threadNamed("threadName_Setu")};
        // The application's state is the main thread's to read.
        if (seen.onMainThread) {
            // Only the last window's state and pointer are kept; the pointer is weak, so the test
            // never keeps a window alive.
            for (const auto& window : NSApplication::sharedApplication()->windows()) {
                seen.miniaturised = window->isMiniaturized();
                window_ = window;
            }
        }
        // The sink may be called from any thread while the test reads `lines_`; writing the events
        // line under the same lock keeps its order equal to `lines_`.
        std::lock_guard lock(mutex_);
        lines_.push_back(seen);
        appendLine(events, "log\t" + line);
    }

    // A copy of the launcher bundle (without its executable) as the main
    // bundle, under the name given, without the resources named.
    std::string makeBundle(const std::string& name = "KT6581 Setup.app",
                           const std::vector<std::string>& without = {})
    {
        // Only Info.plist and Resources are copied, so the copy has no executable of its own.
        const std::string bundle = apps + "/" + name;
        fs::create_directories(bundle + "/Contents");
        fs::copy_file(std::string(KT_LAUNCHER_BUNDLE) + "/Contents/Info.plist", bundle + "/Contents/Info.plist");
        fs::copy(std::string(KT_LAUNCHER_BUNDLE) + "/Contents/Resources", bundle + "/Contents/Resources",
                 fs::copy_options::recursive);
        // fs::remove returns false for a name that is not there, so a missing resource name does
        // not throw.
        for (const std::string& resource : without)
            fs::remove(bundle + "/Contents/Resources/" + resource);
        // From here on the launcher's main-bundle lookups resolve inside this copy.
        NSBundle::setMainBundlePathForTesting(bundle);
        return bundle;
    }

    int runLauncher()
    {
        // argc is 1 and the array still ends with a null pointer, as a process's argv does.
        const char* argv[] = {"KT6581 Setup", nullptr};
        int rc = launcherMain(1, argv);
        // Written only after launcherMain has returned, so it is the last events line whenever the
        // launcher returns.
        appendLine(events, "returned " + std::to_string(rc));
        return rc;
    }

    std::vector<std::string> logLines()
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const SeenLine& s : lines_)
            out.push_back(s.line);
        return out;
    }

    std::vector<SeenLine> seenLines()
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // Members initialise in declaration order, so `temp` must come before the paths derived from
    // it.
    TempFolder temp;
    std::string root = temp.file("root");
    std::string apps = temp.file("Apps");
    std::string events = temp.file("events");
    // bin/ sits beside Apps/, which is where the launcher looks for its opener.
    std::string opener = temp.file("bin/kt6581-open");
    std::string module = root + kModuleTail;
    // Set by sawLine; it stays empty if no line is logged on the main thread.
    std::weak_ptr<NSWindow> window_;

private:
    // Guards `lines_`, which the sink fills from whichever thread logs.
    std::mutex mutex_;
    std::vector<SeenLine> lines_;
};

TEST_F(LauncherTest, StepsRunInOrderEachEndingBeforeTheNext)
{
    const std::string bundle = makeBundle();
    const std::string pkg = bundle + "/Contents/Resources/KT6581_Scanner.pkg";
    ASSERT_EQ(runLauncher(), 0);

    // Each open-end comes before the next log line, so each open finished before the launcher went
    // on. Only the package open is given -n -W; the module is opened without flags.
    const std::vector<std::string> want = {
        "log\t*** Orvex, AppPath: " + apps + "/",
        "log\t*** Orvex: start task, install pkg",
        "log\t*** Orvex: PKG: " + pkg,
        "open\t-n\t-W\t" + pkg,
        "open-end",
        "log\t*** Orvex: task exit status 0",
        "log\t*** Orvex: end task, install pkg",
        "log\t*** Orvex: start call ica.app",
        "log\t*** Orvex: ICA: " + module,
        "log\t*** Orvex: ica.app file exist.",
        "open\t" + module,
        "open-end",
        "log\t*** Orvex: task exit status 0",
        "log\t*** Orvex: end call ica.app",
        "returned 0",
    };
    EXPECT_EQ(readLines(events), want);

    std::vector<SeenLine> seen = seenLines();
    // Ten of the expected events are log lines; the other five are opener lines and the return.
    ASSERT_EQ(seen.size(), 10u);
    for (const SeenLine& s : seen)
        EXPECT_TRUE(s.onMainThread) << "every step runs on the main thread: " << s.line;
    // The first line is the AppPath line, logged before the window is miniaturised.
    EXPECT_FALSE(seen[0].miniaturised) << "the view loads before the window is miniaturised";
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_TRUE(seen[i].miniaturised) << "miniaturised before the install began: " << seen[i].line;
        EXPECT_TRUE(seen[i].setupThreadRunning) << "the setup thread waits through each step: " << seen[i].line;
    }
    std::shared_ptr<NSWindow> window = window_.lock();
    // The window may already be gone when the run ends, so it is checked only if it still exists.
    if (window) {
        EXPECT_EQ(window->miniaturizeCount(), 1);
        EXPECT_EQ(window->lastMiniaturizeSender(), window) << "the window itself is the sender";
        EXPECT_EQ(window->title(), "KT6581 Setup");
    }
    EXPECT_FALSE(NSApplication::sharedApplication()->isRunning());
}

TEST_F(LauncherTest, MissingPackageOrOpenerEndsOnlyThatStep)
{
    struct Case {
        const char* what;
        bool removePackage;
        bool removeOpener;
        std::vector<std::string> installLines;
    };
    // Built from `apps` because each case makes its bundle anew inside the loop.
    const std::string pkg = apps + "/KT6581 Setup.app/Contents/Resources/KT6581_Scanner.pkg";
    const std::vector<Case> cases = {
        {"package missing",
         true,
         false,
         {"*** Orvex: PKG: (null)", "*** Orvex: can't find pkg file."}},
        // The path it looked for: bin/kt6581-open beside the bundle's folder.
        {"opener missing",
         false,
         true,
         {"*** Orvex: PKG: " + pkg,
          "*** Orvex: can't launch task: launch path '" + opener +
              "' not accessible: No such file or directory"}},
    };
    for (const Case& c : cases) {
        // Each case starts from a new bundle and a new events file; the removed opener stays
        // removed, which the last case does not mind. Neither case runs an install, so the module
        // never exists.
        fs::remove_all(apps);
        fs::remove(events);
        makeBundle("KT6581 Setup.app", c.removePackage ? std::vector<std::string>{"KT6581_Scanner.pkg"}
                                                       : std::vector<std::string>{});
        if (c.removeOpener)
            fs::remove(opener);
        // `lines_` keeps growing across cases, so only lines from this index on belong to this
        // case.
        std::size_t first = logLines().size();
        ASSERT_EQ(runLauncher(), 1) << c.what << ": nothing was installed";

        std::vector<std::string> want = {"*** Orvex, AppPath: " + apps + "/", "*** Orvex: start task, install pkg"};
        want.insert(want.end(), c.installLines.begin(), c.installLines.end());
        const std::vector<std::string> rest = {
            "*** Orvex: end task, install pkg", "*** Orvex: start call ica.app", "*** Orvex: ICA: " + module,
            "*** Orvex: can't find ica.app file.", "*** Orvex: end call ica.app"};
        want.insert(want.end(), rest.begin(), rest.end());
        std::vector<std::string> got = logLines();
        EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(first), got.end()), want) << c.what;
        EXPECT_EQ(readLines(events).back(), "returned 1") << c.what;
    }
}

TEST_F(LauncherTest, ModuleMissingAfterInstallIsLoggedAndTheLauncherQuits)
{
    // Leaves the module uncreated even though the package was opened with -W.
    setenv("KT6581_TEST_NO_INSTALL", "1", 1);
    setenv("KT6581_TEST_OPEN_STATUS", "3", 1); // the installer failed
    const std::string pkg = makeBundle() + "/Contents/Resources/KT6581_Scanner.pkg";
    ASSERT_EQ(runLauncher(), 1);
    const std::vector<std::string> want = {
        "log\t*** Orvex, AppPath: " + apps + "/",
        "log\t*** Orvex: start task, install pkg",
        "log\t*** Orvex: PKG: " + pkg,
        "open\t-n\t-W\t" + pkg,
        "open-end",
        "log\t*** Orvex: task exit status 3",
        "log\t*** Orvex: end task, install pkg",
        "log\t*** Orvex: start call ica.app",
        "log\t*** Orvex: ICA: " + module,
        "log\t*** Orvex: can't find ica.app file.",
        "log\t*** Orvex: end call ica.app",
        "returned 1",
    };
    EXPECT_EQ(readLines(events), want);
}

// 0 only when the package installed and the installed module opened; each
// failure logged where it happened, and the steps after it still run.
TEST_F(LauncherTest, TheExitStatusSaysWhetherTheStepsSucceeded)
{
    struct Case {
        const char* what;
        const char* installStatus;
        const char* openStatus;
        int result;
    };
    const Case cases[] = {
        {"installed and opened", "0", "0", 0},
        {"the install failed, an earlier module opened", "3", "0", 1},
        {"installed, the module did not open", "0", "4", 1},
        {"the installer was killed", "kill", "0", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        fs::remove_all(apps);
        // The module exists before the run, so the open step finds it even when the install step
        // fails.
        fs::create_directories(module);  // an earlier install, or this one
        fs::remove(events);
        // Applies to the package open; KT6581_TEST_APP_STATUS overrides it for the module open.
        // For example, "3" with "0" logs exit status 3 for the install and 0 for the module, and
        // the launcher still returns 1.
        setenv("KT6581_TEST_OPEN_STATUS", c.installStatus, 1);
        setenv("KT6581_TEST_APP_STATUS", c.openStatus, 1);
        makeBundle();
        EXPECT_EQ(runLauncher(), c.result);
        const std::vector<std::string> lines = readLines(events);
        // The module open's exit status must be logged even after a failed or killed install.
        EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("log\t*** Orvex: task exit status ") + c.openStatus),
                  lines.end());
        EXPECT_EQ(lines.back(), "returned " + std::to_string(c.result));
    }
}

TEST_F(LauncherTest, AppPathFromTheSettingsResource)
{
    struct Case {
        std::string bundleName;
        std::vector<std::string> without;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"KT6581 Setup.app", {}, "*** Orvex, AppPath: " + apps + "/"},
        // Not named "KT6581 Setup.app": the whole path of the resource.
        {"Scanner Setup.app", {}, "*** Orvex, AppPath: " + apps + "/Scanner Setup.app/Contents/Resources/Settings.plist"},
        // No "Settings" resource: unset, and logged as such; the steps still run.
        {"KT6581 Setup.app", {"Settings.plist"}, "*** Orvex, AppPath: (null)"},
    };
    for (const Case& c : cases) {
        fs::remove_all(apps);
        // Starting with no module lets the last check show that this run's install created it.
        fs::remove_all(root);
        fs::create_directories(root);
        fs::remove(events);
        makeBundle(c.bundleName, c.without);
        std::size_t first = logLines().size();
        ASSERT_EQ(runLauncher(), 0);
        std::vector<std::string> got = logLines();
        // At least two lines must follow `first`, so that `got[first]` and the last line are
        // different lines.
        ASSERT_GT(got.size(), first + 1);
        EXPECT_EQ(got[first], c.want) << c.bundleName;
        EXPECT_EQ(got.back(), "*** Orvex: end call ica.app") << c.bundleName;
        EXPECT_TRUE(fs::exists(module)) << "the install step ran: " << c.bundleName;
    }
}

// A view controller for an interface whose window is closed as soon as the
// application runs.
class ClosingViewController : public NSViewController {
public:
    void viewDidLoad() override
    {
        // The block holds a strong reference, so the controller lives until the block has run.
        auto self = std::static_pointer_cast<ClosingViewController>(weak_from_this().lock());
        // The final false queues the block without waiting, so the close happens once the
        // application's loop runs.
        performOnMainThread(
            [self] {
                if (auto window = self->view()->window())
                    window->close();
            },
            false);
    }
};
// Registered by name so Main.plist can name it as a string.
NS_REGISTER_CLASS(ClosingViewController);

TEST_F(LauncherTest, ClosingTheLastWindowQuitsTheLauncher)
{
    const std::string bundle = makeBundle();
    // Replaces the copied interface with one window whose controller closes it, while keeping the
    // launcher's AppDelegate.
    std::ofstream(bundle + "/Contents/Resources/Main.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
           "<key>NSApplicationDelegate</key><string>AppDelegate</string>"
           "<key>windows</key><array><dict><key>title</key><string>KT6581 Setup</string>"
           "<key>contentViewController</key><string>ClosingViewController</string></dict></array>"
           "</dict></plist>";
    EXPECT_EQ(runLauncher(), 1) << "the launcher's delegate answers YES, so the application quits, and "
                                    "nothing was installed";
    // No log lines and no opener lines: the setup steps never began before the application quit.
    EXPECT_EQ(readLines(events), std::vector<std::string>{"returned 1"});
}

// Records the delegate calls of an application run in a test.
class RecordingDelegate : public NSObject, public NSApplicationDelegate {
public:
    std::function<void()> onLaunch;
    int terminations = 0;
    void applicationDidFinishLaunching(const NSNotification&) override
    {
        if (onLaunch)
            onLaunch();
    }
    void applicationWillTerminate(const NSNotification&) override { ++terminations; }
};

TEST_F(LauncherTest, ClosedThreadTerminatesTheApplicationFromAnotherThread)
{
    auto controller = std::make_shared<ViewController>();
    auto delegate = std::make_shared<RecordingDelegate>();
    std::thread closer;
    // The thread starts from the launch callback, so the run loop is already running when the
    // close is requested; `closer` is joined only after run() returns.
    delegate->onLaunch = [&] { closer = std::thread([controller] { controller->threadFunc_Closed(); }); };
    std::shared_ptr<NSApplication> app = NSApplication::sharedApplication();
    app->setDelegate(delegate);
    app->run();
    closer.join();
    EXPECT_EQ(delegate->terminations, 1);
    // Resets the shared application so later tests do not inherit this delegate or its state.
    app->reset();
}

// An application counts as running by the identifier of its bundle. Other
// tests (and other programs) may run installers of their own at any time:
// the test's own identifier is the one it can see come and go; the
// installer's own is seen while the test's installer runs.
TEST_F(LauncherTest, InstallerRunningByItsBundleIdentifier)
{
    StandinRecord record(temp.file("record"));
    ASSERT_TRUE(record.ok());
    // A program in a bundle with the identifier given.
    const auto bundleWithIdentifier = [&](const std::string& name, const std::string& identifier) {
        const std::string bundle = temp.file(name + ".app");
        fs::create_directories(bundle + "/Contents/MacOS");
        fs::copy_file(std::string(KT_STANDIN_BUNDLE_DIR) + "/Contents/MacOS/KT6581 Scanner",
                      bundle + "/Contents/MacOS/" + name);
        std::ofstream(bundle + "/Contents/Info.plist")
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>"
            << identifier << "</string></dict></plist>";
        return bundle + "/Contents/MacOS/" + name;
    };
    // The pid makes this identifier unique to the test process, so no other program can make the
    // check true before or after.
    const std::string own = std::string(kKTInstallerBundleIdentifier) + ".test-" + std::to_string(getpid());
    auto controller = std::make_shared<ViewController>();
    for (const auto& program : {std::pair<std::string, std::string>{"Own Installer", own},
                                {"Installer", kKTInstallerBundleIdentifier}}) {
        const std::string& name = program.first;
        const std::string& identifier = program.second;
        SCOPED_TRACE(identifier);
        const bool installers = identifier == kKTInstallerBundleIdentifier;
        const auto running = [&] {
            return installers ? controller->checkInstallerRunning() : controller->checkInstallerRunning(identifier);
        };
        // Other programs may run a real installer at any time, so the absence of one is checked
        // only for the test's own identifier.
        if (!installers) {
            EXPECT_FALSE(running());
        }
        NSTask task;
        task.setLaunchPath(bundleWithIdentifier(name, identifier));
        ASSERT_TRUE(task.launch());
        // Ended whatever the checks say.
        const std::unique_ptr<NSTask, void (*)(NSTask*)> ends(&task, [](NSTask* t) {
            if (t->isRunning()) {
                kill(t->processIdentifier(), SIGKILL);
                t->waitUntilExit();
            }
        });
        ASSERT_EQ(record.nextStarted(), task.processIdentifier());
        EXPECT_TRUE(running());
        kill(task.processIdentifier(), SIGTERM);
        EXPECT_EQ(record.nextLine(), "quit " + std::to_string(task.processIdentifier()));
        task.waitUntilExit();
        if (!installers) {
            EXPECT_FALSE(running());
        }
    }
}

// Needs no fixture: it only asks the delegate two questions about the shared application.
TEST(AppDelegate, QuitsAfterTheLastWindowAndRestoresSecurely)
{
    AppDelegate delegate;
    std::shared_ptr<NSApplication> app = NSApplication::sharedApplication();
    EXPECT_TRUE(delegate.applicationShouldTerminateAfterLastWindowClosed(*app));
    EXPECT_TRUE(delegate.applicationSupportsSecureRestorableState(*app));
}

} // namespace
