// The framework host running the fake module, driven by a client in another
// process (ica_test_client), and the entry points without a host.
#include "ICADevices.h"
#include "ICAClient.h"
#include "ICDHost.h"
#include "ica_socket.h"
#include "fake_module.h"
#include "fake_scan.h"
#include "listed_device.h"
#include "private_session_bus.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Scenario {
    std::string name;                                      // the helper's scenario
    std::chrono::milliseconds replyTimeout{30000};
    bool refuseOtherUsers = false;                         // report every peer as another user
    std::function<void(const std::string& line)> onLine;  // each line the helper prints
    bool killHelperAtEnd = false;
    std::function<void()> beforeRun;
    std::function<void(ICDHostSettings&)> configure;        // the host's settings before the run
};

Scenario named(std::string name, std::chrono::milliseconds replyTimeout = std::chrono::milliseconds(30000))
{
    Scenario s;
    s.name = std::move(name);
    s.replyTimeout = replyTimeout;
    return s;
}

struct Outcome {
    int mainResult = -1;
    int helperExit = -1;
    std::vector<std::string> lines;
    std::vector<std::string> log;
    bool socketRemoved = false;
    std::thread::id mainThread;
};

// The host's log lines of the running test, for a test that waits for one.
class LogWatch {
public:
    void add(const std::string& line)
    {
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        }
        changed_.notify_all();
    }
    // Waits until a line holds text (with a bound of minutes against a hang).
    bool waitFor(const std::string& text)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(2), [&] {
            return std::any_of(lines_.begin(), lines_.end(),
                               [&](const std::string& l) { return l.find(text) != std::string::npos; });
        });
    }
    bool holds(const std::string& text)
    {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

LogWatch& hostLog()
{
    static LogWatch watch;
    return watch;
}

bool contains(const std::vector<std::string>& lines, const std::string& text)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Runs the host with the fake module on this (the main) thread; once it
// serves, the helper is started with the scenario; when the helper has
// ended, the host is asked to quit.
Outcome run(const Scenario& scenario)
{
    TempFolder folder;
    const std::string socketPath = folder.path() + "/module.sock";
    Outcome out;
    out.mainThread = std::this_thread::get_id();
    std::mutex logMutex;
    std::thread watcher;
    std::atomic<pid_t> helper{-1};

    ICDHostSettings settings;
    settings.socketPath = socketPath;
    settings.replyTimeout = scenario.replyTimeout;
    hostLog().clear();
    settings.log = [&](const std::string& line) {
        {
            std::lock_guard lock(logMutex);
            out.log.push_back(line);
        }
        hostLog().add(line);
    };
    if (scenario.refuseOtherUsers)
        settings.peerCredentials = [](int, uid_t& uid) {
            uid = geteuid() + 1000;
            return true;
        };
    settings.onReady = [&] {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const std::string exe = KT_ICA_TEST_CLIENT;
        char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(scenario.name.c_str()),
                        const_cast<char*>(socketPath.c_str()), nullptr};
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (spawned != 0) {
            close(fds[0]);
            ICDRequestQuit();
            return;
        }
        helper = pid;
        watcher = std::thread([&, fd = fds[0], pid] {
            std::string pending;
            char buffer[4096];
            // A helper that says nothing for minutes is stuck: end it.
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 300000) <= 0) {
                    kill(pid, SIGKILL);
                    break;
                }
                const ssize_t n = read(fd, buffer, sizeof(buffer));
                if (n <= 0)
                    break;
                pending.append(buffer, size_t(n));
                for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                    const std::string line = pending.substr(0, nl);
                    pending.erase(0, nl + 1);
                    {
                        std::lock_guard lock(logMutex);
                        out.lines.push_back(line);
                    }
                    if (scenario.onLine)
                        scenario.onLine(line);
                }
            }
            close(fd);
            int status = 0;
            waitpid(pid, &status, 0);
            out.helperExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            ICDRequestQuit();
        });
    };
    if (scenario.configure)
        scenario.configure(settings);
    ICDSetHostSettings(settings);
    fake::install();
    if (scenario.beforeRun)
        scenario.beforeRun();

    char name[] = "fake-module";
    char* argv[] = {name, nullptr};
    out.mainResult = ICD_ScannerMain(1, argv);
    if (scenario.killHelperAtEnd && helper > 0)
        kill(helper, SIGKILL);
    if (watcher.joinable())
        watcher.join();
    struct stat st {};
    out.socketRemoved = lstat(socketPath.c_str(), &st) != 0;
    ICDSetHostSettings(ICDHostSettings{});
    return out;
}

void expectHelperClean(const Outcome& out)
{
    for (const auto& line : out.lines)
        EXPECT_EQ(line.rfind("FAIL", 0), std::string::npos) << line;
    EXPECT_TRUE(contains(out.lines, "done"));
    EXPECT_EQ(out.helperExit, 0);
    EXPECT_EQ(out.mainResult, 0);
    EXPECT_TRUE(out.socketRemoved);
}

size_t indexOf(const std::vector<std::string>& calls, const std::string& call)
{
    return size_t(std::find(calls.begin(), calls.end(), call) - calls.begin());
}

TEST(ImageCaptureHost, ClientWalksThroughEveryEntry)
{
    const Outcome out = run(named("walk"));
    expectHelperClean(out);

    fake::State& s = fake::state();
    std::lock_guard lock(s.mutex);
    for (const auto& f : s.faults)
        ADD_FAILURE() << f;
    // The start-up open of location 0 asked for the real location; location
    // 0 itself was refused; the real open came afterwards, not inside it.
    EXPECT_EQ(s.connectZero, kICDParamErr);
    EXPECT_EQ(s.connectLocation, kICDNoErr);
    EXPECT_FALSE(s.reentered);
    ASSERT_GE(s.calls.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(s.calls.begin(), s.calls.begin() + 4),
              (std::vector<std::string>{"open 0 begin", "open 0 end", "open deadbeef", "properties"}));
    // Every callback on one framework thread, never the main thread.
    ASSERT_FALSE(s.threads.empty());
    for (const auto& t : s.threads) {
        EXPECT_EQ(t, s.threads.front());
        EXPECT_NE(t, out.mainThread);
    }
    // The button press ran on the main thread, beside the framework thread.
    EXPECT_EQ(s.buttonThread, out.mainThread);
    EXPECT_EQ(s.bandReplies, (std::vector<int32_t>{0, 0, 0, 0}));
    EXPECT_EQ(s.bandStatuses, (std::vector<ICAError>{0, 0, 0, 0}));
    EXPECT_EQ(s.newObjectStatus, kICDNoErr);
    EXPECT_EQ(s.imageObject, 2u);
    EXPECT_TRUE(s.setParametersHadDictionary);
    // The image's data was read in chunks, and the device closed at the end.
    EXPECT_TRUE(contains(s.calls, "read 0 7"));
    EXPECT_TRUE(contains(s.calls, "read 994 6"));
    ASSERT_GE(s.calls.size(), 2u);
    EXPECT_EQ(s.calls[s.calls.size() - 2], "cleanup");
    EXPECT_EQ(s.calls.back(), "close");
}

TEST(ImageCaptureHost, BandWaitsEndOnReplyTimeoutOrDisconnect)
{
    // Only the waits that the scenario means to run out meet a short limit:
    // a one-band page for the late reply.
    struct Case {
        const char* scenario;
        std::chrono::milliseconds limit;
        uint32_t bands;
        std::vector<int32_t> replies;
        const char* logged;
    };
    const Case cases[] = {
        {"cancel", std::chrono::milliseconds(30000), 4, {0, kICDUserCanceledReply}, nullptr},
        {"late", std::chrono::milliseconds(100), 1, {kICDUserCanceledReply}, "no reply to a notification"},
        {"vanish", std::chrono::milliseconds(30000), 4, {0, kICDUserCanceledReply}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        Scenario scenario = named(c.scenario, c.limit);
        scenario.beforeRun = [bands = c.bands] {
            std::lock_guard lock(fake::state().mutex);
            fake::state().bands = bands;
        };
        const Outcome out = run(scenario);
        expectHelperClean(out);
        fake::State& s = fake::state();
        std::lock_guard lock(s.mutex);
        EXPECT_EQ(s.bandReplies, c.replies);
        EXPECT_EQ(s.bandStatuses, std::vector<ICAError>(c.replies.size(), kICDNoErr));
        EXPECT_TRUE(s.scanEnded);
        EXPECT_EQ(s.imageObject, 0u);  // a cancelled scan makes no image
        if (c.logged != nullptr) {
            EXPECT_TRUE(contains(out.log, c.logged));
        }
        EXPECT_TRUE(s.faults.empty());
    }
}

TEST(ImageCaptureHost, BandCutShortByItsLimitStillArrivesWhole)
{
    Scenario scenario = named("stall", std::chrono::milliseconds(100));
    scenario.beforeRun = [] {
        std::lock_guard lock(fake::state().mutex);
        fake::state().rowsPerBand = 40000;  // 1.9 MB: more than the socket holds
        fake::state().bands = 1;
    };
    const Outcome out = run(scenario);
    expectHelperClean(out);
    std::lock_guard lock(fake::state().mutex);
    EXPECT_EQ(fake::state().bandReplies, (std::vector<int32_t>{kICDUserCanceledReply}));
}

TEST(ImageCaptureHost, SecondClientIsBusyDuringAScan)
{
    const Outcome out = run(named("busy"));
    expectHelperClean(out);
    std::lock_guard lock(fake::state().mutex);
    EXPECT_EQ(fake::state().bandReplies, (std::vector<int32_t>{0, 0, 0, 0}));
}

TEST(ImageCaptureHost, MalformedMessagesNeverStopTheHost)
{
    const Outcome out = run(named("malformed"));
    expectHelperClean(out);
    // The framing faults closed their connections, with the reason logged.
    EXPECT_TRUE(contains(out.log, "empty message"));
    EXPECT_TRUE(contains(out.log, "exceeds the limit"));
    // None of it reached the module.
    EXPECT_FALSE(contains(fake::calls(), "open session"));
}

TEST(ImageCaptureHost, PeerOfAnotherUserIsRefused)
{
    Scenario scenario = named("refused");
    scenario.refuseOtherUsers = true;
    const Outcome out = run(scenario);
    expectHelperClean(out);
    EXPECT_TRUE(contains(out.log, "refused a client of user"));

    const uid_t self = 1000;
    EXPECT_TRUE(ICDPeerIsAllowed(self, self));
    EXPECT_TRUE(ICDPeerIsAllowed(0, self));
    EXPECT_FALSE(ICDPeerIsAllowed(1001, self));
    EXPECT_FALSE(ICDPeerIsAllowed(self, 0));  // root's module serves root only
}

// SIGTERM or SIGINT at many moments of a client's session: a scan that runs
// ends first, every band from the signal on answered with the cancel reply;
// then the device is cleaned up and closed, and the socket removed. A
// moment inside a callback raises the signal there and goes on once the
// host has begun to quit; the others are a band's wait for the client.
struct SignalMoment {
    const char* name;
    std::string point;      // the fake module's point, or "" for a band's wait
    int stallBand = -1;     // the band whose reply the client never sends
    bool scanRuns = true;   // false: the signal comes before the scan's request
    int cancelledBand = -1; // the band answered with the cancel reply; -1: none
    bool lateReply = false; // the client answers the stalled band once the host quits
};

// What the host logs of a reply that comes after its wait ended.
const char* const kLateReply = "a reply came after its notification's wait ended";

TEST(ImageCaptureHost, SignalAtAnyMomentLetsTheRunningScanFinishThenCleansUp)
{
    const SignalMoment moments[] = {
        {"as the session opens", "open session", -1, false, -1},
        {"while the parameters are set", "set parameters", -1, false, -1},
        {"as the scan starts", "start scan", -1, true, 0},
        {"before band 0 is sent", "band 0", -1, true, 0},
        {"before band 2 is sent", "band 2", -1, true, 2},
        {"while band 0 waits for its reply", "", 0, true, 0},
        {"while the last band waits for its reply", "", 3, true, 3},
        {"while band 1 waits, answered after the signal", "", 1, true, 1, true},
        {"after band 1's reply", "band 1 replied", -1, true, 2},
        {"after the last band's reply", "band 3 replied", -1, true, -1},
        {"as the scan's callback ends", "scan ending", -1, true, -1},
        {"after the scan, as the session closes", "close session", -1, true, -1},
    };
    int n = 0;
    for (const SignalMoment& m : moments) {
        const int signal = n++ % 2 == 0 ? SIGTERM : SIGINT;
        SCOPED_TRACE(std::string(m.name) + (signal == SIGTERM ? ", SIGTERM" : ", SIGINT"));
        Scenario scenario = named((m.lateReply ? "late-reply:" : "signalled:") + std::to_string(m.stallBand));
        scenario.killHelperAtEnd = true;
        if (m.stallBand >= 0) {
            scenario.onLine = [signal, line = "band " + std::to_string(m.stallBand) + " waits"](const std::string& l) {
                if (l == line)
                    kill(getpid(), signal);
            };
            // The wait that the quit ended holds until the client's late
            // reply has come, so that the reply finds the wait still there.
            if (m.lateReply)
                scenario.configure = [](ICDHostSettings& s) {
                    s.notificationWaitEnded = [] {
                        if (hostLog().holds("quitting: signal"))
                            hostLog().waitFor(kLateReply);
                    };
                };
        } else {
            scenario.beforeRun = [signal, point = m.point] {
                auto raised = std::make_shared<std::atomic<bool>>(false);
                std::lock_guard lock(fake::state().mutex);
                fake::state().at = [signal, point, raised](const std::string& p) {
                    if (p != point || raised->exchange(true))
                        return;
                    kill(getpid(), signal);
                    hostLog().waitFor("quitting: signal");
                };
            };
        }
        const Outcome out = run(scenario);
        EXPECT_EQ(out.mainResult, 0);
        EXPECT_TRUE(out.socketRemoved);
        EXPECT_TRUE(contains(out.log, "quitting: signal"));
        if (m.lateReply) {
            EXPECT_TRUE(contains(out.log, kLateReply));
        }
        const auto calls = fake::calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "cleanup"), 1);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "close"), 1);
        EXPECT_LT(indexOf(calls, "cleanup"), indexOf(calls, "close"));
        EXPECT_LT(indexOf(calls, "close"), calls.size());
        std::vector<int32_t> replies;
        if (m.scanRuns) {
            // The scan ended before the device was cleaned up.
            EXPECT_LT(indexOf(calls, "scan ended"), indexOf(calls, "cleanup"));
            const int last = m.cancelledBand >= 0 ? m.cancelledBand : 3;
            for (int b = 0; b <= last; ++b)
                replies.push_back(b == m.cancelledBand ? kICDUserCanceledReply : 0);
        } else {
            EXPECT_EQ(indexOf(calls, "start scan"), calls.size()) << "no scan after the signal";
        }
        std::lock_guard lock(fake::state().mutex);
        EXPECT_EQ(fake::state().bandReplies, replies);
        EXPECT_TRUE(fake::state().faults.empty());
    }
    // The process's own handlers are back.
    struct sigaction now {};
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// A scenario with a killed client whose scan unwinds (its callback does
// not return) until the host's log holds until.
Scenario killedClient(std::string name, std::string until)
{
    Scenario scenario = named(std::move(name));
    scenario.beforeRun = [until] {
        auto first = std::make_shared<std::atomic<bool>>(true);
        std::lock_guard lock(fake::state().mutex);
        fake::state().at = [first, until](const std::string& point) {
            if (point == "scan ending" && first->exchange(false))
                hostLog().waitFor(until);
        };
    };
    return scenario;
}

// A client killed in the middle of its scan: the scan is cancelled at once
// (its band's wait ends with the cancel reply) and its scanner session
// closed; another client's open waits until that scan has ended, however
// long it unwinds within the limit (here: until that open waits), and then
// scans.
TEST(ImageCaptureHost, AClientKilledMidScanLetsTheNextClientOpenOnceItsScanEnds)
{
    const Outcome out = run(killedClient("killed", "waits for the scan of client"));
    expectHelperClean(out);
    EXPECT_TRUE(contains(out.log, "closed the scanner session that client"));
    const auto calls = fake::calls();
    // The killed client's scan, its session's close, then the next session.
    const auto firstEnd = indexOf(calls, "scan ended");
    ASSERT_LT(firstEnd, calls.size());
    const auto closed = size_t(std::find(calls.begin() + long(firstEnd), calls.end(), "close session") - calls.begin());
    EXPECT_LT(closed, calls.size());
    EXPECT_LT(closed, size_t(std::find(calls.begin() + long(closed), calls.end(), "open session") - calls.begin()));
    std::lock_guard lock(fake::state().mutex);
    EXPECT_EQ(fake::state().bandReplies, (std::vector<int32_t>{kICDUserCanceledReply, 0, 0, 0, 0}));
    EXPECT_TRUE(fake::state().faults.empty());
}

// A scan of a killed client that unwinds beyond the limit: the next client
// is told the device is busy, and gets it once the scan has ended.
TEST(ImageCaptureHost, AnOpenWaitsForAVanishedClientsScanOnlyUpToTheLimit)
{
    Scenario scenario = killedClient("killed-too-long", "has not ended within 50 ms");
    scenario.configure = [](ICDHostSettings& s) { s.unwindLimit = std::chrono::milliseconds(50); };
    const Outcome out = run(scenario);
    expectHelperClean(out);
    EXPECT_TRUE(contains(out.lines, "busy while the scan unwinds"));
    std::lock_guard lock(fake::state().mutex);
    EXPECT_EQ(fake::state().bandReplies, (std::vector<int32_t>{kICDUserCanceledReply, 0, 0, 0, 0}));
}

TEST(ImageCaptureHost, EmptiedSlotsAreNotSupported)
{
    Scenario scenario = named("unsupported");
    scenario.beforeRun = [] {
        gICDScannerCallbackFunctions.acquireButtonPress = nullptr;
        gICDScannerCallbackFunctions.getParameters = nullptr;
    };
    const Outcome out = run(scenario);
    expectHelperClean(out);
    EXPECT_FALSE(contains(fake::calls(), "acquire"));
}

// ---- Without a client process ----------------------------------------------

// Runs the host until onReady's work is done, then quits.
int runHost(const ICDHostSettings& base, const char* program, const std::function<void()>& whileServing)
{
    ICDHostSettings settings = base;
    settings.log = [](const std::string&) {};
    settings.onReady = [whileServing] {
        whileServing();
        ICDRequestQuit();
    };
    ICDSetHostSettings(settings);
    fake::install();
    char* argv[] = {const_cast<char*>(program), nullptr};
    const int result = ICD_ScannerMain(1, argv);
    ICDSetHostSettings(ICDHostSettings{});
    return result;
}

int listenOn(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(ImageCaptureHost, SocketInTheRuntimeFolderStaleReplacedLiveOrForeignKept)
{
    TempFolder folder;
    const char* oldXdg = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = oldXdg ? oldXdg : "";
    setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
    const std::string expected = folder.path() + "/imagecapture/KT6581 Scanner.sock";

    // The default place, named after the executable, in a folder of 0700.
    bool seen = false;
    mode_t mode = 0;
    EXPECT_EQ(runHost({}, "/opt/x/KT6581 Scanner.app/Contents/MacOS/KT6581 Scanner",
                      [&] {
                          struct stat st {};
                          seen = lstat(expected.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
                          struct stat dir {};
                          lstat((folder.path() + "/imagecapture").c_str(), &dir);
                          mode = dir.st_mode & 0777;
                      }),
              0);
    EXPECT_TRUE(seen);
    EXPECT_EQ(mode, 0700u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(expected)));

    // A stale socket (nobody listens) is replaced.
    const int stale = listenOn(expected);
    ASSERT_GE(stale, 0);
    close(stale);
    EXPECT_EQ(runHost({}, "KT6581 Scanner", [] {}), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(expected)));

    // A live one belongs to a running module: the host does not start.
    const int live = listenOn(expected);
    ASSERT_GE(live, 0);
    EXPECT_EQ(runHost({}, "KT6581 Scanner", [] {}), 1);
    EXPECT_TRUE(fs::exists(fs::symlink_status(expected)));
    close(live);
    unlink(expected.c_str());

    // Anything else under that name is left alone.
    { FILE* f = std::fopen(expected.c_str(), "w"); std::fclose(f); }
    EXPECT_EQ(runHost({}, "KT6581 Scanner", [] {}), 1);
    EXPECT_TRUE(fs::is_regular_file(expected));

    if (oldXdg)
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    // Nothing the module saw opened a device twice or on the wrong thread.
    std::lock_guard lock(fake::state().mutex);
    EXPECT_TRUE(fake::state().faults.empty());
}

// A host that quits when idle (a module started on demand) serves the
// client that connects after it started, however late, and quits by itself
// once that client has gone; a request to quit when idle is refused while
// another client is connected.
TEST(ImageCaptureHost, QuitsByItselfOnceNoClientIsConnected)
{
    TempFolder folder;
    std::vector<std::string> log;
    std::mutex logMutex;
    ICDHostSettings settings;
    settings.socketPath = folder.path() + "/module.sock";
    settings.quitWhenIdle = std::chrono::milliseconds(0);
    settings.log = [&](const std::string& line) {
        std::lock_guard lock(logMutex);
        log.push_back(line);
    };
    std::thread clients;
    ICAError refused = 1, servedMeanwhile = 1, accepted = 1;
    settings.onReady = [&] {
        clients = std::thread([&] {
            auto first = ica::Client::connect(settings.socketPath);
            auto second = ica::Client::connect(settings.socketPath);
            if (!first || !second)
                return;
            refused = first->quitWhenIdle();
            std::vector<ica::DeviceInfo> devices;
            servedMeanwhile = second->listDevices(devices);
            second.reset();
            // Refused until the host has read the second one's end.
            do
                accepted = first->quitWhenIdle();
            while (accepted == kICDDeviceBusyErr);
        });
    };
    ICDSetHostSettings(settings);
    fake::install();
    char name[] = "fake-module";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(ICD_ScannerMain(1, argv), 0);
    clients.join();
    ICDSetHostSettings(ICDHostSettings{});
    EXPECT_EQ(refused, kICDDeviceBusyErr);
    EXPECT_EQ(servedMeanwhile, kICDNoErr);
    EXPECT_EQ(accepted, kICDNoErr);
    EXPECT_TRUE(contains(log, "quitting: the last client asked"));

    // No request at all: the host quits once its one client has gone.
    log.clear();
    settings.onReady = [&] {
        clients = std::thread([&] {
            if (auto c = ica::Client::connect(settings.socketPath)) {
                std::vector<ica::DeviceInfo> devices;
                servedMeanwhile = c->listDevices(devices);
            }
        });
    };
    servedMeanwhile = 1;
    ICDSetHostSettings(settings);
    EXPECT_EQ(ICD_ScannerMain(1, argv), 0);
    clients.join();
    ICDSetHostSettings(ICDHostSettings{});
    EXPECT_EQ(servedMeanwhile, kICDNoErr) << "served, though idle from its start";
    EXPECT_TRUE(contains(log, "quitting: no client for a while"));
    EXPECT_FALSE(fs::exists(settings.socketPath));
}

// Waits until the peer of one end has gone and another end has bytes to
// read; false when that has not happened within minutes (stuck).
bool hungUpAndAsked(int hungUp, int asking)
{
    bool gone = false, asked = false;
    while (!gone || !asked) {
        pollfd fds[2];
        nfds_t count = 0;
        if (!gone)
            fds[count++] = {hungUp, POLLRDHUP, 0};
        if (!asked)
            fds[count++] = {asking, POLLIN, 0};
        if (poll(fds, count, 120000) <= 0)
            return false;
        for (nfds_t i = 0; i < count; ++i) {
            gone |= fds[i].fd == hungUp && (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
            asked |= fds[i].fd == asking && (fds[i].revents & POLLIN) != 0;
        }
    }
    return true;
}

// The holder of the device dies (its connection ends without a word) and
// the next client's open comes before the host has read that end: the
// host's I/O thread is held before a turn until both have come, so that
// they meet in one turn, the open first (its client connected first). The
// open finds the device free, not busy.
TEST(ImageCaptureHost, AnOpenThatComesWithTheDeadHoldersEndFindsTheDeviceFree)
{
    TempFolder folder;
    const std::string socket = folder.path() + "/module.sock";
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> accepted;  // the host's end of each connection, in order
    bool armed = false, holding = false;
    bool met = false;

    ICDHostSettings settings;
    settings.socketPath = socket;
    settings.handleSignals = false;
    settings.log = [](const std::string&) {};
    settings.peerCredentials = [&](int fd, uid_t& uid) {
        std::lock_guard lock(mutex);
        accepted.push_back(fd);
        uid = geteuid();
        return true;
    };
    settings.socketWaitBegins = [&] {
        int next = -1, holder = -1;
        {
            std::lock_guard lock(mutex);
            if (!armed)
                return;
            armed = false;
            holding = true;
            next = accepted.at(0);
            holder = accepted.at(1);
        }
        changed.notify_all();
        met = hungUpAndAsked(holder, next);
    };
    std::thread clients;
    ICAError holderOpen = 1, nextOpen = 1;
    bool nextHolds = false;
    settings.onReady = [&] {
        clients = std::thread([&] {
            auto next = ica::Client::connect(socket);
            auto holder = ica::Client::connect(socket);
            const uint32_t device = next && holder ? listedDevice(*next) : 0;
            if (device == 0) {
                ICDRequestQuit();
                return;
            }
            holderOpen = holder->openDevice(device);
            {
                std::lock_guard lock(mutex);
                armed = true;
            }
            // A connection gives the I/O thread a turn, which it begins held.
            const auto waker = ica::Client::connect(socket);
            bool held = false;
            {
                std::unique_lock lock(mutex);
                held = changed.wait_for(lock, std::chrono::minutes(2), [&] { return holding; });
            }
            if (held) {
                holder.reset();  // killed
                nextOpen = next->openDevice(device);
                std::vector<ica::DeviceInfo> devices;
                nextHolds = next->listDevices(devices) == kICDNoErr && devices.size() == 1 && devices[0].heldByMe;
            }
            ICDRequestQuit();
        });
    };
    ICDSetHostSettings(settings);
    fake::install();
    char name[] = "fake-module";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(ICD_ScannerMain(1, argv), 0);
    if (clients.joinable())
        clients.join();
    ICDSetHostSettings(ICDHostSettings{});
    EXPECT_TRUE(met) << "the holder's end and the next open never met in one turn";
    EXPECT_EQ(holderOpen, kICDNoErr);
    EXPECT_EQ(nextOpen, kICDNoErr) << "the dead holder still counted";
    EXPECT_TRUE(nextHolds);
}

TEST(ImageCaptureHost, TheIdleTimeComesFromTheEnvironment)
{
    const char* saved = std::getenv(icasocket::kQuitWhenIdleVariable);
    const std::string previous = saved ? saved : "";
    struct Case {
        const char* value;
        std::optional<std::chrono::milliseconds> idle;
    };
    const Case cases[] = {
        {"5", std::chrono::milliseconds(5000)}, {"0.25", std::chrono::milliseconds(250)},
        {"0", std::chrono::milliseconds(0)},    {"", std::nullopt},
        {"x", std::nullopt},                    {"5s", std::nullopt},
        {"-1", std::nullopt},                   {"1e9", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        setenv(icasocket::kQuitWhenIdleVariable, c.value, 1);
        EXPECT_EQ(ICDQuitWhenIdleFromEnvironment(), c.idle);
    }
    unsetenv(icasocket::kQuitWhenIdleVariable);
    EXPECT_EQ(ICDQuitWhenIdleFromEnvironment(), std::nullopt) << "started by hand: it keeps running";
    if (saved)
        setenv(icasocket::kQuitWhenIdleVariable, previous.c_str(), 1);
}

TEST(ImageCaptureHost, EntryPointsWithoutAHost)
{
    fake::install();
    EXPECT_EQ(ICDConnectUSBDevice(0), kICDParamErr);
    EXPECT_EQ(ICDConnectUSBDevice(7), kICDQuittingErr);
    EXPECT_EQ(ICDSendNotification(nullptr), kICDParamErr);
    ICDNotificationRequest request{};
    EXPECT_EQ(ICDSendNotification(&request), kICDParamErr);  // no dictionary
    request.notificationDictionary = CFDictionaryCreateMutable();
    CFDictionarySetValue(request.notificationDictionary, kICANotificationICAObjectKey, CFNumberCreate(1));
    EXPECT_EQ(ICDSendNotification(&request), kICDQuittingErr);
    // A wait with nobody to answer never hangs: it is a cancel.
    EXPECT_EQ(ICDSendNotificationAndWaitForReply(&request), kICDNoErr);
    EXPECT_EQ(request.replyCode, kICDUserCanceledReply);
    uint32_t id = 0;
    ScannerObjectInfo record{};
    EXPECT_EQ(ICDScannerNewObjectInfoCreated(&record, 0, &id), kICDParamErr);
    EXPECT_FALSE(ICDRequestQuit());
    EXPECT_FALSE(ICDHostIsServing());

    // Slot 1's default opens the location through slot 0.
    record.icaObject = 9;
    EXPECT_EQ(gICDScannerCallbackFunctions.openUSBDeviceWithPath(0x1234, "/reg/path", &record), kICDNoErr);
    EXPECT_EQ(fake::calls(), (std::vector<std::string>{"open 1234"}));
}

TEST(ImageCaptureHost, TestHooksSeeNotificationsWithTheirPixels)
{
    std::vector<uint8_t> band(12);
    for (size_t i = 0; i < band.size(); ++i)
        band[i] = uint8_t(i * 3);
    std::vector<uint8_t> seen;
    bool waited = false;
    ICDTestHooks hooks;
    hooks.notification = [&](const CFDictionaryRef& d, bool wait, int32_t& reply) {
        const CFDataRef data = CFDataCast(CFDictionaryGetValue(d, kICANotificationImageDataKey));
        seen.assign(CFDataGetBytePtr(data), CFDataGetBytePtr(data) + CFDataGetLength(data));
        waited = wait;
        reply = kICDUserCanceledReply;
        return kICDNoErr;
    };
    hooks.connect = [](uint32_t location) { return ICAError(location == 5 ? 0 : -1); };
    ICDSetTestHooks(hooks);
    CFMutableDictionaryRef d = CFDictionaryCreateMutable();
    ASSERT_EQ(ICDAddImageInfoToNotificationDictionary(d, 4, 8, 3, 0, 4, 12, band.data()), kICDNoErr);
    ICDNotificationRequest request{};
    request.notificationDictionary = d;
    EXPECT_EQ(ICDSendNotificationAndWaitForReply(&request), kICDNoErr);
    EXPECT_EQ(request.replyCode, kICDUserCanceledReply);
    EXPECT_TRUE(waited);
    EXPECT_EQ(seen, band);
    EXPECT_EQ(ICDConnectUSBDevice(5), 0);
    EXPECT_EQ(ICDConnectUSBDevice(0), -1);  // the hook sees what the module asks
    ICDSetTestHooks({});
}


// ---- The fake module in a process of its own -------------------------------

// The command line of ica_test_module with args.
std::vector<std::string> testModule(std::vector<std::string> args)
{
    args.insert(args.begin(), KT_ICA_TEST_MODULE);
    return args;
}

// The lines of its report that begin with prefix, without it.
std::vector<std::string> reported(const ChildProcess& module, const std::string& prefix)
{
    std::vector<std::string> out;
    const std::string& text = module.output();
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        if (text.compare(at, prefix.size(), prefix) == 0)
            out.push_back(text.substr(at + prefix.size(), nl - at - prefix.size()));
    return out;
}

std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    return names;
}

// SIGTERM or SIGINT before any client has asked anything: as the socket is
// bound (before it listens), from the host's ready hook, as the module
// opens its device. The module ends in order, as after a signal at any
// later moment: nothing is left in the sockets' folder, every device the
// module opened is cleaned up and closed, and the process exits by itself.
TEST(ImageCaptureHost, ASignalBeforeAnyRequestEndsTheModuleInOrder)
{
    struct Moment {
        const char* moment;
        const char* signal;
        bool deviceOpen;  // the module has certainly opened its device by then
    };
    const Moment moments[] = {
        {"bind", "TERM", false},
        {"bind", "INT", false},
        {"ready", "TERM", false},
        {"open", "INT", true},
    };
    for (const Moment& m : moments) {
        SCOPED_TRACE(std::string("at the ") + m.moment + ", SIG" + m.signal);
        TempFolder folder;
        ChildProcess module(testModule({folder.path() + "/module.sock", "signal", m.moment, m.signal}));
        const int exit = module.finish(std::chrono::seconds(60));
        if (WIFSIGNALED(module.waitStatus())) {
            ADD_FAILURE() << "ended by signal " << WTERMSIG(module.waitStatus());
            continue;
        }
        EXPECT_EQ(exit, 0);
        EXPECT_EQ(reported(module, "main: "), std::vector<std::string>{"0"});
        EXPECT_TRUE(contains(reported(module, "log: "), "quitting: signal"));
        EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{}) << "the socket is removed";
        const auto calls = reported(module, "call: ");
        const auto opened = std::count(calls.begin(), calls.end(), "open deadbeef");
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "close"), opened);
        if (m.deviceOpen) {
            EXPECT_EQ(opened, 1);
        }
        if (opened > 0) {
            EXPECT_LT(indexOf(calls, "cleanup"), indexOf(calls, "close"));
        }
    }
}

// Two modules start on one socket at the same moment: the second binds
// while the first is bound but not yet listening. The first lets the
// second serve and ends at once, serving no one; both clients reach the
// second, which ends as soon as the last of them asks it to, so that no
// module is left.
TEST(ImageCaptureHost, OfTwoModulesStartingTogetherOneServesBothClientsAndNoneIsLeft)
{
    TempFolder folder;
    const std::string socket = folder.path() + "/module.sock";
    std::optional<ChildProcess> second;
    bool secondServes = false, firstServed = false;
    std::vector<std::string> firstLog;
    std::mutex logMutex;

    ICDHostSettings settings;
    settings.socketPath = socket;
    settings.handleSignals = false;
    settings.log = [&](const std::string& line) {
        std::lock_guard lock(logMutex);
        firstLog.push_back(line);
    };
    settings.socketBound = [&] {
        second.emplace(testModule({socket, "serve"}));
        secondServes = second->waitForOutput("serving\n", std::chrono::minutes(2));
    };
    // A module that serves here serves a socket that is no longer its own:
    // it is stopped at once, not left to its grace time.
    settings.onReady = [&] {
        firstServed = true;
        ICDRequestQuit();
    };
    ICDSetHostSettings(settings);
    fake::install();
    char name[] = "fake-module";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(ICD_ScannerMain(1, argv), 1) << "the first module ends";
    ICDSetHostSettings(ICDHostSettings{});
    EXPECT_FALSE(firstServed) << "the first module served an unreachable socket";
    EXPECT_TRUE(contains(firstLog, "another module already serves " + socket));
    ASSERT_TRUE(second);
    ASSERT_TRUE(secondServes);

    // Each client reaches the second module, and is served.
    bool reached = true;
    std::vector<std::unique_ptr<ica::Client>> clients;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("client " + std::to_string(i + 1));
        std::string why;
        auto client = ica::Client::connect(socket, nullptr, &why);
        std::vector<ica::DeviceInfo> devices;
        const bool served = client && client->serverProcess() == second->pid() &&
                            client->listDevices(devices) == kICDNoErr;
        EXPECT_TRUE(served) << why;
        reached = reached && served;
        clients.push_back(std::move(client));
    }
    if (reached) {
        clients[0].reset();
        // Refused until the module has read the other client's end.
        ICAError quit = kICDDeviceBusyErr;
        while (quit == kICDDeviceBusyErr)
            quit = clients[1]->quitWhenIdle();
        EXPECT_EQ(quit, kICDNoErr);
    } else {
        kill(second->pid(), SIGTERM);
    }
    clients.clear();
    EXPECT_EQ(second->finish(std::chrono::minutes(2)), 0);
    EXPECT_EQ(reported(*second, "main: "), std::vector<std::string>{"0"});
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{}) << "no socket is left";
}

}  // namespace
