// Scanner sessions and their Darwin posts, the status notifications, and the
// buttons: names to codes through the notify centre and the main thread, and
// presses racing the object's close. Everything travels over a private
// session bus of the program's own.
#include "scanner_test_support.h"

#include "private_session_bus.h"

#include <CFRunLoop.h>
#include <cf_notification_center.h>
#include <notify.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

using namespace scannertest;
using namespace std::chrono_literals;

// The process's notify centre is never destroyed (observers may be removed
// from static destructors at exit); once the program's bus stops, its thread
// ends and is never joined. ThreadSanitizer would report that one thread as
// leaked at exit; nothing else is suppressed.
extern "C" const char* __tsan_default_suppressions()
{
    return "thread:CFNotificationCenterGetDarwinNotifyCenter\n";
}

namespace {

// Limit of every wait: a safety net, never reached when things work.
constexpr auto kLimit = 20s;

// One bus for the whole program: the process's notify centre is made once,
// on the bus of its first use.
PrivateSessionBus* bus = nullptr;

class BusEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        bus = new PrivateSessionBus;
        if (!bus->address().empty())
            setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    }
    void TearDown() override
    {
        delete bus;
        bus = nullptr;
    }
};
const auto* const busEnvironment = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

// Runs the main loop on this thread until done() holds; false when the limit
// passed first.
bool runMainLoopUntil(const std::function<bool()>& done)
{
    std::atomic<bool> expired{false};
    std::mutex mutex;
    std::condition_variable finished;
    bool over = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!finished.wait_for(lock, kLimit, [&] { return over; })) {
            expired = true;
            CFRunLoopPerformBlock(CFRunLoopGetMain(), [] {});  // wakes the loop to look again
        }
    });
    CFRunLoopRunUntil(CFRunLoopGetMain(), [&] { return expired.load() || done(); });
    {
        std::lock_guard lock(mutex);
        over = true;
    }
    finished.notify_all();
    watchdog.join();
    return !expired;
}

// Runs what is queued on the main loop now.
void drainMainLoop()
{
    while (CFRunLoopRunOne(CFRunLoopGetMain())) {
    }
}

// The names posted on the bus, as a second process would see them.
class BusListener {
public:
    explicit BusListener(const std::vector<const char*>& names) : center_(CFNotificationCenter::connect(bus->address()))
    {
        for (const char* name : names)
            center_->addObserver(this, &BusListener::callback, name);
    }
    ~BusListener() { center_->removeObserver(this, {}); }

    bool waitFor(size_t count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kLimit, [&] { return names_.size() >= count; });
    }
    std::vector<std::string> names()
    {
        std::lock_guard lock(mutex_);
        return names_;
    }

private:
    static void callback(CFNotificationCenterRef, void* observer, const char* name, const void*, const void*)
    {
        auto* self = static_cast<BusListener*>(observer);
        std::lock_guard lock(self->mutex_);
        self->names_.emplace_back(name);
        self->changed_.notify_all();
    }

    std::unique_ptr<CFNotificationCenter> center_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> names_;
};

class SessionsButtons : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus && !bus->address().empty()) << "dbus-daemon did not start";
        // Posts go to the bus for real, and are recorded on their way.
        VirtualScannerServices services = VirtualScannerGetServices();
        auto record = services.notifyPost;
        services.notifyPost = [record](const char* name) {
            record(name);
            return notify_post(name);
        };
        VirtualScannerSetServices(services);
    }

    std::shared_ptr<VirtualScanner> makeScanner()
    {
        auto scanner = VirtualScanner::init();
        if (scanner)
            scanner->setDeviceObjectInfo(&record_);
        return scanner;
    }

    // The button-pressed notifications that the client received, by code.
    std::vector<uint32_t> buttonNotifications()
    {
        std::vector<uint32_t> codes;
        for (const SentNotification& n : env.sent())
            if (CFEqual(CFDictionaryGetValue(n.dictionary, kICANotificationTypeKey),
                        kICANotificationTypeScannerButtonPressed)) {
                EXPECT_EQ(numberAt(n.dictionary, CFStringGetString(kICANotificationICAObjectKey)), 42);
                EXPECT_FALSE(n.waitedForReply);
                codes.push_back(uint32_t(numberAt(n.dictionary, CFStringGetString(kICANotificationScannerButtonTypeKey))));
            }
        return codes;
    }

    ScannerEnvironment env;
    ModuleBundle bundle;
    ScannerObjectInfo record_ = deviceRecord(42);
};

// ---- Sessions -----------------------------------------------------------------------

TEST_F(SessionsButtons, SessionSequencesAndTheirPosts)
{
    enum Step { Open, Close };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<ICAError> answers;
        std::vector<const char*> posts;
        bool openAfter;
    };
    const char* unavailable = kScannerUnavailableNotification;
    const char* available = kScannerAvailableNotification;
    const Case cases[] = {
        {"open", {Open}, {0}, {unavailable}, true},
        {"open twice", {Open, Open}, {0, kICDSessionStateErr}, {unavailable}, true},
        {"close without open", {Close}, {kICDSessionStateErr}, {}, false},
        {"open, close, open", {Open, Close, Open}, {0, 0, 0}, {unavailable, available, unavailable}, true},
        {"open, close, close", {Open, Close, Close}, {0, 0, kICDSessionStateErr}, {unavailable, available}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BusListener listener({unavailable, available});
        const size_t postsBefore = env.posts().size();
        const auto scanner = makeScanner();
        ASSERT_TRUE(scanner);
        std::vector<ICAError> answers;
        for (Step step : c.steps) {
            if (step == Open) {
                ICD_ScannerOpenSessionPB pb{};
                answers.push_back(scanner->openSessionWithParams(&pb));
            } else {
                ICD_ScannerCloseSessionPB pb{};
                answers.push_back(scanner->closeSessionWithParams(&pb));
            }
        }
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(scanner->scannerSessionOpened(), c.openAfter);
        const std::vector<std::string> expected(c.posts.begin(), c.posts.end());
        const auto posts = env.posts();
        EXPECT_EQ(std::vector<std::string>(posts.begin() + long(postsBefore), posts.end()), expected);
        // The same names reached the bus.
        ASSERT_TRUE(listener.waitFor(expected.size()));
        auto heard = listener.names();
        auto sortedExpected = expected;
        std::sort(heard.begin(), heard.end());
        std::sort(sortedExpected.begin(), sortedExpected.end());
        EXPECT_EQ(heard, sortedExpected);
        // The session gates nothing else, and tells the client nothing.
        EXPECT_TRUE(env.sent().empty());
    }
}

TEST_F(SessionsButtons, AFailedPostIsLoggedAndTheSessionChangesAllTheSame)
{
    const auto scanner = makeScanner();
    ASSERT_TRUE(scanner);
    VirtualScannerServices services = VirtualScannerGetServices();
    services.notifyPost = [](const char*) { return NOTIFY_STATUS_NO_BUS; };
    VirtualScannerSetServices(services);

    ICD_ScannerOpenSessionPB open{};
    ICD_ScannerCloseSessionPB close{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(scanner->openSessionWithParams(&open), kICDNoErr);
    EXPECT_TRUE(scanner->scannerSessionOpened());
    EXPECT_EQ(scanner->closeSessionWithParams(&close), kICDNoErr);
    EXPECT_FALSE(scanner->scannerSessionOpened());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Scanner Notification Failed.\nScanner Notification Failed.\n");
}

// ---- Status notifications -------------------------------------------------------------

TEST_F(SessionsButtons, StatusNotifications)
{
    struct Case {
        const char* name;
        void (VirtualScanner::*method)();
        CFStringRef type;
        CFStringRef subtype;
    };
    const Case cases[] = {
        {"warm-up started", &VirtualScanner::showWarmUpMsg, kICANotificationTypeDeviceStatusInfo,
         kICANotificationSubTypeWarmUpStarted},
        {"warm-up done", &VirtualScanner::doneWarmUpMsg, kICANotificationTypeDeviceStatusInfo,
         kICANotificationSubTypeWarmUpDone},
        {"overview scan", &VirtualScanner::requestOverviewScanMsg, kICANotificationTypeDeviceStatusInfo,
         kICANotificationSubTypePerformOverviewScan},
        {"feeder empty", &VirtualScanner::feederNoPaperMsg, kICANotificationTypeDeviceStatusError,
         CFSTR("kICAErrStrDFEmptyErr")},
    };
    const auto scanner = makeScanner();
    ASSERT_TRUE(scanner);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = env.sent().size();
        ((*scanner).*c.method)();
        const auto sent = env.sent();
        ASSERT_EQ(sent.size(), before + 1);
        const CFDictionaryRef expected = dict({{CFStringGetString(kICANotificationICAObjectKey), integer(42)},
                                               {CFStringGetString(kICANotificationTypeKey), c.type},
                                               {CFStringGetString(kICANotificationSubTypeKey), c.subtype}});
        EXPECT_TRUE(CFEqual(sent.back().dictionary, expected)) << CFCopyDescription(sent.back().dictionary);
        EXPECT_FALSE(sent.back().waitedForReply);
    }
    // Without a device record nothing can be addressed, so nothing is sent.
    scanner->setDeviceObjectInfo(nullptr);
    const size_t before = env.sent().size();
    for (const Case& c : cases)
        ((*scanner).*c.method)();
    EXPECT_EQ(env.sent().size(), before);
}

// ---- Buttons --------------------------------------------------------------------------

TEST_F(SessionsButtons, ButtonNamesBecomeCodesThroughTheNotifyCentre)
{
    struct Case {
        const char* notification;
        uint32_t code;
    };
    const Case cases[] = {
        {"org.kt6581.VirtualScanner.scanButtonPressed", 0x7363616E},
        {"org.kt6581.VirtualScanner.copyButtonPressed", 0x636F7079},
        {"org.kt6581.VirtualScanner.emailButtonPressed", 0x6D61696C},
        {"org.kt6581.VirtualScanner.webButtonPressed", 0x77656220},  // 'web ' with its blank
    };
    const auto scanner = makeScanner();
    ASSERT_TRUE(scanner);
    ASSERT_NE(CFNotificationCenterGetDarwinNotifyCenter(), nullptr);
    EXPECT_EQ(scanner->lastButtonPressed(), 0u);
    std::vector<uint32_t> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notification);
        // As another program of the session posts it.
        ASSERT_EQ(notify_post(c.notification), NOTIFY_STATUS_OK);
        expected.push_back(c.code);
        ASSERT_TRUE(runMainLoopUntil([&] { return buttonNotifications().size() == expected.size(); }));
        EXPECT_EQ(scanner->lastButtonPressed(), c.code);
    }
    EXPECT_EQ(buttonNotifications(), expected);
    // Nothing else was announced.
    EXPECT_EQ(env.sent().size(), expected.size());
}

TEST_F(SessionsButtons, PressesAreRecordedInTheOrderTheyCame)
{
    const auto scanner = makeScanner();
    ASSERT_TRUE(scanner);
    // The centre's callback hands each press to the main thread and returns.
    VirtualScanner::buttonNotificationCallback(nullptr, scanner.get(), kScanButtonPressedNotification, nullptr, nullptr);
    VirtualScanner::buttonNotificationCallback(nullptr, scanner.get(), kCopyButtonPressedNotification, nullptr, nullptr);
    VirtualScanner::buttonNotificationCallback(nullptr, scanner.get(), "org.kt6581.VirtualScanner.other", nullptr, nullptr);
    EXPECT_EQ(scanner->lastButtonPressed(), 0u);
    EXPECT_TRUE(env.sent().empty());
    drainMainLoop();
    EXPECT_EQ(buttonNotifications(), (std::vector<uint32_t>{kICAButtonScan, kICAButtonCopy}));
    EXPECT_EQ(scanner->lastButtonPressed(), kICAButtonCopy);
}

TEST_F(SessionsButtons, APressWithoutADeviceRecordIsRecordedButNotAnnounced)
{
    auto scanner = VirtualScanner::init();
    ASSERT_TRUE(scanner);
    VirtualScanner::buttonNotificationCallback(nullptr, scanner.get(), kWebButtonPressedNotification, nullptr, nullptr);
    drainMainLoop();
    EXPECT_EQ(scanner->lastButtonPressed(), kICAButtonWeb);
    EXPECT_TRUE(env.sent().empty());
    // The acquire request changes nothing and sends nothing.
    scanner->acquireButtonPress();
    EXPECT_EQ(scanner->lastButtonPressed(), kICAButtonWeb);
    EXPECT_FALSE(scanner->devicePollsForButtonPresses());
    EXPECT_TRUE(env.sent().empty());
}

TEST_F(SessionsButtons, AQueuedPressThatOutlivesItsObjectIsSkipped)
{
    auto scanner = makeScanner();
    ASSERT_TRUE(scanner);
    const std::weak_ptr<VirtualScanner> weak = scanner;
    VirtualScanner::buttonNotificationCallback(nullptr, scanner.get(), kScanButtonPressedNotification, nullptr, nullptr);
    ASSERT_EQ(CFRunLoopGetPendingCount(CFRunLoopGetMain()), 1u);
    scanner.reset();  // the close: the last reference goes
    EXPECT_TRUE(weak.expired());
    drainMainLoop();
    EXPECT_TRUE(env.sent().empty());
}

TEST_F(SessionsButtons, AClosedObjectHearsNoMorePresses)
{
    auto scanner = makeScanner();
    ASSERT_TRUE(scanner);
    scanner->setDeviceObjectInfo(nullptr);
    scanner.reset();
    // An observer of our own shows when the post has been delivered.
    BusListener listener({kScanButtonPressedNotification});
    ASSERT_EQ(notify_post(kScanButtonPressedNotification), NOTIFY_STATUS_OK);
    ASSERT_TRUE(listener.waitFor(1));
    drainMainLoop();
    EXPECT_EQ(CFRunLoopGetPendingCount(CFRunLoopGetMain()), 0u);
    EXPECT_TRUE(env.sent().empty());
}

TEST_F(SessionsButtons, PressesRacingTheClose)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // The framework's record, freed after the close as the framework does.
        auto* record = new ScannerObjectInfo(deviceRecord(42));
        auto scanner = VirtualScanner::init();
        ASSERT_TRUE(scanner);
        scanner->setDeviceObjectInfo(record);
        const std::weak_ptr<VirtualScanner> weak = scanner;

        std::atomic<bool> closed{false};
        std::thread presses([] {
            for (int i = 0; i < 5; ++i)
                notify_post(i % 2 ? kCopyButtonPressedNotification : kScanButtonPressedNotification);
        });
        std::thread direct([raw = scanner.get(), keep = scanner] {
            for (int i = 0; i < 5; ++i)
                VirtualScanner::buttonNotificationCallback(nullptr, raw, kEmailButtonPressedNotification, nullptr,
                                                           nullptr);
        });
        std::thread framework([&, scanner = std::move(scanner)]() mutable {
            // The close callback: the record goes, then the last reference.
            scanner->setDeviceObjectInfo(nullptr);
            delete record;
            scanner.reset();
            closed = true;
            CFRunLoopPerformBlock(CFRunLoopGetMain(), [] {});
        });
        direct.join();
        ASSERT_TRUE(runMainLoopUntil([&] { return closed.load() && weak.expired(); }));
        framework.join();
        presses.join();
        drainMainLoop();
        for (uint32_t code : buttonNotifications())
            EXPECT_TRUE(code == kICAButtonScan || code == kICAButtonCopy || code == kICAButtonMail) << code;
    }
}

}  // namespace
