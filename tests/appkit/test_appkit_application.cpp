// The application layer's entry, run headless from bundle fixtures: the
// interface description, the order of launch, terminate, closing windows,
// and performs on the main thread.
#include "AppKit.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// What happened, in order, on the main thread.
std::vector<std::string> gEvents;

// Records the launch and terminate notifications in gEvents. Its static fields let each test
// choose the answer to quitting after the last window and add code that runs once launching is
// done; SetUp resets both.
class TestDelegate : public NSObject, public NSApplicationDelegate {
public:
    static inline bool quitAfterLastWindow = true;
    // Run when the application has finished launching.
    static inline std::function<void()> onLaunch;

    void applicationDidFinishLaunching(const NSNotification& n) override
    {
        gEvents.push_back("did-finish-launching " + n.name);
        if (onLaunch)
            onLaunch();
    }
    void applicationWillTerminate(const NSNotification& n) override
    {
        gEvents.push_back("will-terminate " + n.name);
    }
    bool applicationShouldTerminateAfterLastWindowClosed(NSApplication&) override
    {
        return quitAfterLastWindow;
    }
};
// Registers the class by name, so an interface description can name "TestDelegate" as the
// application delegate. The error cases use names that were never registered.
NS_REGISTER_CLASS(TestDelegate);

class TestViewController : public NSViewController {
public:
    void viewDidLoad() override
    {
        NSViewController::viewDidLoad();
        // Logged after the base call, so the event marks a content controller's view as loaded
        // during launch.
        gEvents.push_back("view-did-load");
    }
};
NS_REGISTER_CLASS(TestViewController);

class ApplicationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gEvents.clear();
        TestDelegate::quitAfterLastWindow = true;
        TestDelegate::onLaunch = nullptr;
        // Captures each log line of the application layer, so the error cases can check that
        // exactly one line was written.
        NSSetLogSink([this](const std::string& line) { log.push_back(line); });
    }
    void TearDown() override
    {
        NSSetLogSink(nullptr);
        TestDelegate::onLaunch = nullptr;
        // Clears the main bundle override, so a later test does not run against this test's
        // temporary bundle.
        NSBundle::setMainBundlePathForTesting(std::nullopt);
    }

    // A bundle with the Info.plist and interface description given, as the
    // main bundle.
    void makeBundle(const std::string& info, const std::optional<std::string>& interface)
    {
        // Each call uses the same Test.app path in the temp folder, so the error test removes it
        // between cases to drop an earlier interface file.
        const std::string bundle = temp.file("Test.app");
        fs::create_directories(bundle + "/Contents/Resources");
        std::ofstream(bundle + "/Contents/Info.plist") << info;
        // Without an interface the bundle holds only Info.plist, and the entry must then report an
        // error.
        if (interface)
            std::ofstream(bundle + "/Contents/Resources/Main.plist") << *interface;
        NSBundle::setMainBundlePathForTesting(bundle);
    }

    static std::string plist(const std::string& body)
    {
        return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>";
    }
    // NSMainStoryboardFile names "Main", which is why makeBundle writes the interface to
    // Resources/Main.plist.
    static std::string info() { return plist("<dict><key>NSMainStoryboardFile</key><string>Main</string></dict>"); }
    static std::string window(const std::string& title, const std::string& controller = "TestViewController")
    {
        return "<dict><key>title</key><string>" + title +
               "</string><key>contentViewController</key><string>" + controller + "</string></dict>";
    }
    static std::string interface(const std::string& windows, const std::string& delegate = "TestDelegate")
    {
        return plist("<dict><key>NSApplicationDelegate</key><string>" + delegate +
                     "</string><key>windows</key><array>" + windows + "</array></dict>");
    }

    // Passes a single argument, the program name. The tests expect 0 after terminate and 1 when
    // the interface cannot be loaded.
    int runMain()
    {
        const char* argv[] = {"Test", nullptr};
        return NSApplicationMain(1, argv);
    }

    TempFolder temp;
    std::vector<std::string> log;
};

TEST_F(ApplicationTest, LaunchLoadsTheViewThenRunsUntilTerminate)
{
    makeBundle(info(), interface(window("One")));
    std::shared_ptr<NSWindow> seen;
    // Runs inside launching. The block queued below without waiting runs only after launching
    // returns, which puts loop-running after did-finish-launching.
    TestDelegate::onLaunch = [&] {
        auto app = NSApplication::sharedApplication();
        // An ASSERT here returns only from the lambda, so seen stays empty and the later
        // ASSERT_TRUE(seen) fails the test.
        ASSERT_EQ(app->windows().size(), 1u);
        seen = app->windows().front();
        EXPECT_TRUE(app->isRunning());
        // Work queued for the main run loop runs once the loop runs.
        NSObject::performOnMainThread(
            [app] {
                gEvents.push_back("loop-running");
                app->terminate(nullptr);
                app->terminate(nullptr); // once only
            },
            false);
    };
    EXPECT_EQ(runMain(), 0);
    // The view loads before the delegate hears of the launch, and will-terminate appears once even
    // though terminate was called twice.
    const std::vector<std::string> want = {
        "view-did-load",
        "did-finish-launching NSApplicationDidFinishLaunchingNotification",
        "loop-running",
        "will-terminate NSApplicationWillTerminateNotification",
    };
    EXPECT_EQ(gEvents, want);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->title(), "One");
    EXPECT_TRUE(seen->isVisible());
    ASSERT_TRUE(seen->contentViewController());
    EXPECT_TRUE(seen->contentViewController()->isViewLoaded());
    EXPECT_EQ(seen->contentViewController()->view()->window(), seen);
    // Once NSApplicationMain has returned, the shared application is no longer running and holds
    // no windows.
    EXPECT_FALSE(NSApplication::sharedApplication()->isRunning());
    EXPECT_TRUE(NSApplication::sharedApplication()->windows().empty());
}

TEST_F(ApplicationTest, ClosingTheLastWindowQuitsWhenTheDelegateSaysSo)
{
    // Runs both answers in one test. When the delegate says quit, closing the second window
    // terminates before the lambda logs "closed two"; otherwise the lambda has to terminate itself
    // afterwards.
    for (bool quits : {true, false}) {
        gEvents.clear();
        TestDelegate::quitAfterLastWindow = quits;
        makeBundle(info(), interface(window("One") + window("Two")));
        TestDelegate::onLaunch = [quits] {
            auto app = NSApplication::sharedApplication();
            std::vector<std::shared_ptr<NSWindow>> windows = app->windows();
            windows[0]->close();
            gEvents.push_back("closed one, " + std::to_string(app->windows().size()) + " left");
            windows[1]->close();
            gEvents.push_back("closed two, " + std::to_string(app->windows().size()) + " left");
            EXPECT_FALSE(windows[1]->isVisible());
            if (!quits)
                app->terminate(nullptr);
        };
        EXPECT_EQ(runMain(), 0);
        std::vector<std::string> want = {"view-did-load", "view-did-load",
                                         "did-finish-launching NSApplicationDidFinishLaunchingNotification",
                                         "closed one, 1 left"};
        // "will-terminate" comes before "closed two" here because closing the last window
        // terminates inside the close call.
        if (quits) {
            want.push_back("will-terminate NSApplicationWillTerminateNotification");
            want.push_back("closed two, 0 left");
        } else {
            want.push_back("closed two, 0 left");
            want.push_back("will-terminate NSApplicationWillTerminateNotification");
        }
        EXPECT_EQ(gEvents, want) << (quits ? "quits" : "stays");
    }
}

TEST_F(ApplicationTest, PerformsWithWaitingRunOnTheMainThreadInOrder)
{
    makeBundle(info(), interface(window("One")));
    std::vector<std::string> order;
    std::thread worker;
    std::weak_ptr<NSObject> target;
    // After onLaunch returns, the worker holds the only strong reference to object, and target
    // watches it to show that the reference is dropped.
    TestDelegate::onLaunch = [&] {
        auto object = std::make_shared<NSObject>();
        target = object;
        worker = std::thread([&order, object]() mutable {
            for (int i = 0; i < 3; ++i) {
                // Each waiting perform blocks the worker until the main thread has run the block,
                // so "after i" always follows "main i" and its nested entry.
                NSObject::performOnMainThread(
                    [&order, i] {
                        order.push_back(std::string(NSThread::isMainThread() ? "main " : "other ") +
                                        std::to_string(i));
                        // A wait from the main thread itself runs at once.
                        NSObject::performOnMainThread([&order] { order.push_back("nested"); }, true);
                    },
                    true);
                order.push_back("after " + std::to_string(i));
            }
            // Released before the final perform, so the object is gone before the application
            // terminates.
            object.reset();
            // Terminating through a waiting perform keeps the worker blocked until terminate has
            // run on the main thread.
            NSObject::performOnMainThread([] { NSApplication::sharedApplication()->terminate(nullptr); }, true);
        });
    };
    EXPECT_EQ(runMain(), 0);
    // Joined after runMain, because the worker's last perform can only finish once the main loop
    // has run it.
    worker.join();
    const std::vector<std::string> want = {"main 0", "nested", "after 0", "main 1", "nested",
                                           "after 1", "main 2", "nested", "after 2"};
    EXPECT_EQ(order, want);
    EXPECT_TRUE(target.expired());
}

// Holds itself only through the queued perform.
class Target : public NSObject {
public:
    // Static, so the count survives the target's destruction. It is reset before runMain.
    static inline int runs = 0;
    void step() { ++runs; }
};

TEST_F(ApplicationTest, QueuedPerformHoldsItsTarget)
{
    makeBundle(info(), interface(window("One")));
    std::weak_ptr<Target> watch;
    TestDelegate::onLaunch = [&watch] {
        auto target = std::make_shared<Target>();
        watch = target;
        // The queued perform keeps its own strong reference, so resetting target on the next line
        // does not drop the step.
        EXPECT_TRUE(target->performSelectorOnMainThread(&Target::step, false));
        target.reset();
        // Queued after the step, so terminate runs only once step has run, which gives runs == 1.
        NSObject::performOnMainThread([] { NSApplication::sharedApplication()->terminate(nullptr); }, false);
    };
    Target::runs = 0;
    EXPECT_EQ(runMain(), 0);
    EXPECT_EQ(Target::runs, 1);
    EXPECT_TRUE(watch.expired());
    Target unheld;
    // A stack object has no shared_ptr owner, so the perform is refused instead of queued.
    EXPECT_FALSE(unheld.performSelectorOnMainThread(&Target::step, true)) << "not held by a shared_ptr";
}

TEST_F(ApplicationTest, UnloadableInterfaceEndsTheEntryWithAnError)
{
    struct Case {
        const char* what;
        std::optional<std::string> info;
        std::optional<std::string> interface;
    };
    // Each case fails at a different stage of loading: finding Info.plist, the interface name, the
    // interface file, parsing it, or looking up the registered delegate and controller classes.
    const std::vector<Case> cases = {
        {"the program's own folder, without Info.plist", std::nullopt, std::nullopt},
        {"no interface named", plist("<dict/>"), interface(window("One"))},
        {"no interface file", info(), std::nullopt},
        {"interface not a dictionary", info(), plist("<array/>")},
        {"interface not a property list", info(), std::string("<<<")},
        {"unknown delegate class", info(), interface(window("One"), "NoSuchDelegate")},
        {"delegate of the wrong class", info(), interface(window("One"), "TestViewController")},
        {"unknown controller class", info(), interface(window("One", "NoSuchController"))},
        {"windows not an array", info(), plist("<dict><key>windows</key><string>x</string></dict>")},
    };
    for (const Case& c : cases) {
        log.clear();
        // Removes the previous case's bundle, so a stale Main.plist cannot be found.
        fs::remove_all(temp.file("Test.app"));
        if (c.info)
            makeBundle(*c.info, c.interface);
        else
            NSBundle::setMainBundlePathForTesting(std::nullopt);
        EXPECT_EQ(runMain(), 1) << c.what;
        ASSERT_EQ(log.size(), 1u) << c.what;
        // rfind starting at position 0 checks that the line begins with the prefix.
        EXPECT_EQ(log[0].rfind("NSApplicationMain: ", 0), 0u) << c.what << ": " << log[0];
        // After a failed entry, no window or delegate is left over from a partly loaded interface.
        EXPECT_TRUE(NSApplication::sharedApplication()->windows().empty()) << c.what;
        EXPECT_FALSE(NSApplication::sharedApplication()->delegate()) << c.what;
    }
}

} // namespace
