// Formatted strings, the log sink, named threads, tasks, the file manager and
// the install root.
#include "Foundation.h"
#include "fake_owner.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <set>
#include <thread>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A missing file gives an empty vector, since getline fails at once on a stream that did not open.
std::vector<std::string> readLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
public:
    // Saves the old value before changing it, so the destructor can put it back. A null value
    // unsets the variable for the scope.
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    // Empty when the variable was unset at construction, which tells the destructor to unset it
    // rather than restore it.
    std::optional<std::string> old_;
};

TEST(NSString, FormatsDescriptionsInOrder)
{
    struct Case {
        std::string got;
        std::string want;
    };
    // An empty optional formats as "(null)", just like a null C string.
    std::optional<std::string> unset;
    // Each %@ takes the next argument in order, and %% gives one percent sign. Any other specifier
    // such as %d is copied as is. Missing arguments print "(null)", extra ones are dropped, and a
    // lone trailing % stays.
    const Case cases[] = {
        {NSStringWithFormat("*** Orvex, AppPath: %@", std::string("/Applications/")),
         "*** Orvex, AppPath: /Applications/"},
        {NSStringWithFormat("*** Orvex, AppPath: %@", unset), "*** Orvex, AppPath: (null)"},
        {NSStringWithFormat("/Library/Image Capture/Devices/%@", "KT6581 Scanner.app"),
         "/Library/Image Capture/Devices/KT6581 Scanner.app"},
        {NSStringWithFormat("%@-%@ 100%% %d", "a", 7), "a-7 100% %d"},
        {NSStringWithFormat("%@ and %@", "only"), "only and (null)"},
        {NSStringWithFormat("no place", "ignored"), "no place"},
        {NSStringWithFormat("%@", static_cast<const char*>(nullptr)), "(null)"},
        {NSStringWithFormat("trailing %"), "trailing %"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(NSLog, SinkReceivesWholeLinesFromEveryThread)
{
    std::mutex mutex;
    std::vector<std::string> lines;
    NSSetLogSink([&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    });
    std::vector<std::thread> writers;
    // Four threads write fifty lines each, 200 in all. Each line is unique by thread and index, so
    // a set of 200 distinct lines shows that no line was lost, merged or split.
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < 50; ++i)
                NSLog("*** Orvex: %@ %@", t, i);
        });
    for (std::thread& w : writers)
        w.join();
    // Once the sink is cleared, NSLog no longer reaches it, so the captured count stays at 200.
    NSSetLogSink(nullptr);
    NSLog("this line goes to the system log, not the sink");
    ASSERT_EQ(lines.size(), 200u);
    std::set<std::string> distinct(lines.begin(), lines.end());
    EXPECT_EQ(distinct.size(), 200u);
    EXPECT_TRUE(distinct.count("*** Orvex: 3 49"));
}

TEST(NSLog, IdentityIsKeptAsSet)
{
    NSSetLogIdentity("KT6581 Setup");
    EXPECT_EQ(NSLogIdentity(), "KT6581 Setup");
    NSLog("identity set");
}

TEST(NSThread, KeepsWholeNameAndGivesSystemFifteenCharacters)
{
    struct Seen {
        std::string objectName;
        std::string systemName;
        bool isCurrent = false;
        bool onMain = true;
    } seen;
    // The block captures target by value. After the local reset the block holds the only
    // reference, so watch expiring shows that the finished thread released its block.
    auto target = std::make_shared<int>(0);
    std::weak_ptr<int> watch = target;
    std::shared_ptr<NSThread> thread;
    thread = std::make_shared<NSThread>([&seen, target, &thread] {
        char name[64] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen.systemName = name;
        seen.objectName = NSThread::currentThread()->name();
        // thread is captured by reference and read here, and it has been assigned before start()
        // is called.
        seen.isCurrent = NSThread::currentThread() == thread.get();
        seen.onMain = NSThread::isMainThread();
        ++*target;
    });
    target.reset();
    // The name has sixteen characters, one more than the fifteen the system name takes, so the
    // system name is cut to "threadName_Setu".
    thread->setName("threadName_Setup");
    ASSERT_TRUE(thread->start());
    // A second start fails, because the thread has already started.
    EXPECT_FALSE(thread->start()) << "a thread starts once";
    thread->waitUntilFinished();
    EXPECT_TRUE(thread->isFinished());
    EXPECT_FALSE(thread->isExecuting());
    EXPECT_EQ(thread->name(), "threadName_Setup");
    EXPECT_EQ(seen.objectName, "threadName_Setup");
    EXPECT_EQ(seen.systemName, "threadName_Setu");
    EXPECT_TRUE(seen.isCurrent);
    EXPECT_FALSE(seen.onMain);
    EXPECT_TRUE(NSThread::isMainThread());
    // The test's own thread is not an NSThread object, so currentThread gives null there.
    EXPECT_EQ(NSThread::currentThread(), nullptr);
    EXPECT_TRUE(watch.expired()) << "the finished thread let go of its target";
}

TEST(NSThread, SystemNameCutsWithoutSplittingCharacters)
{
    // Names of up to fifteen bytes pass unchanged. Longer names are cut at fifteen bytes, and the
    // cut backs up to the start of a multi-byte UTF-8 character rather than split it.
    EXPECT_EQ(NSThread::systemNameFor("short"), "short");
    EXPECT_EQ(NSThread::systemNameFor("exactly15chars!"), "exactly15chars!");
    EXPECT_EQ(NSThread::systemNameFor("threadName_Setup"), "threadName_Setu");
    // "é" is two bytes at offsets 14 and 15: the cut backs up before it.
    EXPECT_EQ(NSThread::systemNameFor("abcdefghijklmn\xC3\xA9xyz"), "abcdefghijklmn");
}

TEST(NSThread, RunningThreadHoldsItsObject)
{
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::weak_ptr<NSThread> watch;
    {
        // The block keeps the thread running until it is released, so the object must stay alive
        // after the only local shared_ptr leaves this scope.
        auto thread = std::make_shared<NSThread>([&] {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return release; });
        });
        watch = thread;
        ASSERT_TRUE(thread->start());
    }
    EXPECT_FALSE(watch.expired()) << "the running thread holds its object";
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    // Waits for the thread to end before mutex and cv go out of scope.
    if (auto thread = watch.lock())
        thread->waitUntilFinished();
    NSThread unstarted([] {});
    // start needs the object to be owned by a shared_ptr, so that the running thread can hold it.
    // A plain stack object fails.
    EXPECT_FALSE(unstarted.start()) << "not held by a shared_ptr";
}

class TaskTest : public ::testing::Test {
protected:
    TempFolder temp;
    // Initialised after temp because of member order, so the path lies inside the temporary
    // folder.
    std::string record = temp.file("record.txt");
};

TEST_F(TaskTest, ArgumentsReachTheProgramVerbatimWithNoShell)
{
    // Arguments that a shell would expand, split or run. The $(touch ...) argument would create
    // "pwned" if a shell ever saw it.
    const std::vector<std::string> tricky = {"-n", "-W", "/a path/with spaces/KT6581_Scanner.pkg",
                                             "$(touch " + temp.file("pwned") + ")", "*", "a;b|c&",
                                             "'quoted'", ""};
    // task_probe takes the record file, then the exit code, then the arguments it writes one per
    // line.
    std::vector<std::string> args = {record, "0"};
    args.insert(args.end(), tricky.begin(), tricky.end());
    NSTask task;
    task.setLaunchPath(KT_TASK_PROBE);
    task.setArguments(args);
    std::string error;
    ASSERT_TRUE(task.launch(&error)) << error;
    EXPECT_GT(task.processIdentifier(), 0);
    task.waitUntilExit();
    EXPECT_FALSE(task.isRunning());
    EXPECT_EQ(task.terminationReason(), NSTaskTerminationReason::Exit);
    EXPECT_EQ(task.terminationStatus(), 0);
    std::vector<std::string> lines = readLines(record);
    // The two extra lines are the signal-state lines that task_probe writes after the arguments.
    ASSERT_EQ(lines.size(), tricky.size() + 2);
    for (std::size_t i = 0; i < tricky.size(); ++i)
        EXPECT_EQ(lines[i], tricky[i]);
    EXPECT_FALSE(NSFileManager::defaultManager().fileExistsAtPath(temp.file("pwned")));
}

TEST_F(TaskTest, ExitStatusAndSignals)
{
    struct Case {
        const char* code;
        NSTaskTerminationReason reason;
        int status;
    };
    // For "kill", task_probe raises SIGKILL, so the reason is an uncaught signal and the status is
    // the signal number.
    const Case cases[] = {
        {"0", NSTaskTerminationReason::Exit, 0},
        {"3", NSTaskTerminationReason::Exit, 3},
        {"255", NSTaskTerminationReason::Exit, 255},
        {"kill", NSTaskTerminationReason::UncaughtSignal, SIGKILL},
    };
    for (const Case& c : cases) {
        NSTask task;
        task.setLaunchPath(KT_TASK_PROBE);
        task.setArguments({record, c.code});
        ASSERT_TRUE(task.launch());
        task.waitUntilExit();
        task.waitUntilExit(); // a second wait returns at once
        EXPECT_EQ(task.terminationReason(), c.reason) << c.code;
        EXPECT_EQ(task.terminationStatus(), c.status) << c.code;
    }
}

TEST_F(TaskTest, ChildStartsWithDefaultSignalsWhateverTheParentSet)
{
    sigset_t block;
    sigset_t old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    // Blocks and ignores SIGTERM in the parent. The child's record must still show SIGTERM
    // unblocked and at its default, so launch has to reset both in the child.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    struct sigaction ignore{};
    struct sigaction previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ignore, &previous);
    NSTask task;
    task.setLaunchPath(KT_TASK_PROBE);
    task.setArguments({record, "0"});
    bool launched = task.launch();
    task.waitUntilExit();
    // Restored before any assertion, so a failed check cannot leave SIGTERM ignored for later
    // tests.
    sigaction(SIGTERM, &previous, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(launched);
    // No arguments follow the code, so the record holds only the two signal lines.
    EXPECT_EQ(readLines(record), (std::vector<std::string>{"sigterm-unblocked", "sigterm-default"}));
}

TEST_F(TaskTest, UnlaunchableTaskIsAnErrorResult)
{
    // A missing program, an empty path, a folder, and a text file that is not a program. Each must
    // fail at launch with an error message.
    const std::string paths[] = {"/usr/bin/kt6581-no-such-tool", "", temp.path(), temp.file("record.txt")};
    // The record file is turned into plain text here, so the last path names an existing file that
    // is not a program.
    std::ofstream(record) << "not a program\n";
    for (const std::string& path : paths) {
        NSTask task;
        task.setLaunchPath(path);
        task.setArguments({"-n", "-W", "x.pkg"});
        std::string error;
        bool launched = true;
        EXPECT_NO_THROW(launched = task.launch(&error));
        EXPECT_FALSE(launched) << path;
        EXPECT_FALSE(error.empty()) << path;
        task.waitUntilExit(); // returns at once
        EXPECT_FALSE(task.isRunning());
        // A task that never launched reports a status of -1.
        EXPECT_EQ(task.terminationStatus(), -1);
    }
    NSTask twice;
    twice.setLaunchPath(KT_TASK_PROBE);
    twice.setArguments({record, "0"});
    ASSERT_TRUE(twice.launch());
    // A task that has launched cannot launch again.
    EXPECT_FALSE(twice.launch()) << "a task launches once";
    twice.waitUntilExit();
}

// The processes of this user: this one and a child of its own, each with
// the file it runs; a process that belongs to someone else (faked, as a
// second user is seldom at hand) is not among them.
TEST(UserProcesses, AnotherUsersProcessNeverCounts)
{
    // The child blocks reading the pipe until the parent closes its write end, so it stays alive
    // while the checks run.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    // The child closes its copy of the write end, so its read ends only when the parent closes its
    // own. It leaves through _exit, which skips the test framework's cleanup in the forked copy.
    if (child == 0) {
        ::close(go[1]);
        char byte;
        // Waits for one byte or end of file. The result is unused; only the blocking matters.
        [[maybe_unused]] const ssize_t n = ::read(go[0], &byte, 1);
        ::_exit(0);
    }
    ::close(go[0]);
    // The forked child runs the same executable, so both processes should show this path.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto find = [](pid_t pid) -> std::optional<std::string> {
        const auto all = NSCopyProcessesOfThisUser();
        const auto it = std::find_if(all.begin(), all.end(),
                                     [&](const NSUserProcess& p) { return p.processIdentifier == pid; });
        return it == all.end() ? std::nullopt : std::optional<std::string>(it->executablePath);
    };
    EXPECT_EQ(find(::getpid()), self);
    EXPECT_EQ(find(child), self);
    {
        // For this scope the child's /proc entry appears to belong to another user id. The child
        // must then drop out of the list, while this process stays in it.
        FakeOwner someoneElse("/proc/" + std::to_string(child), 65534);
        EXPECT_EQ(find(child), std::nullopt) << "another user's process";
        EXPECT_EQ(find(::getpid()), self);
    }
    ::close(go[1]);
    ::waitpid(child, nullptr, 0);
}

TEST(NSFileManager, ExistenceFollowsLinks)
{
    TempFolder temp;
    std::ofstream(temp.file("file")) << "x";
    ASSERT_EQ(symlink("file", temp.file("good-link").c_str()), 0);
    ASSERT_EQ(symlink("missing", temp.file("dangling").c_str()), 0);
    NSFileManager& fm = NSFileManager::defaultManager();
    // Set to true first, so the next check shows that the call writes false for a plain file.
    bool isDirectory = true;
    EXPECT_TRUE(fm.fileExistsAtPath(temp.file("file"), &isDirectory));
    EXPECT_FALSE(isDirectory);
    EXPECT_TRUE(fm.fileExistsAtPath(temp.path(), &isDirectory));
    EXPECT_TRUE(isDirectory);
    EXPECT_TRUE(fm.fileExistsAtPath(temp.file("good-link")));
    // Existence follows the link, so a link to a missing file counts as not existing.
    EXPECT_FALSE(fm.fileExistsAtPath(temp.file("dangling")));
    EXPECT_FALSE(fm.fileExistsAtPath(temp.file("missing")));
    EXPECT_FALSE(fm.fileExistsAtPath(""));
}

TEST(InstallRoot, PlacesAbsolutePathsUnderTheRoot)
{
    const std::string bundle = "/Library/Image Capture/Devices/KT6581 Scanner.app";
    struct Case {
        const char* root;
        std::string want;
    };
    // Unset, empty and "/" all mean the real root. Repeated trailing slashes on a root are dropped
    // before the path is joined.
    const Case cases[] = {
        {nullptr, bundle},
        {"", bundle},
        {"/", bundle},
        {"/tmp/r", "/tmp/r" + bundle},
        {"/tmp/r//", "/tmp/r" + bundle},
    };
    for (const Case& c : cases) {
        ScopedEnv env(kKTInstallRootVariable, c.root);
        EXPECT_EQ(KTPathUnderInstallRoot(bundle), c.want) << (c.root ? c.root : "(unset)");
        // An unset or empty variable reports "/" as the root. Otherwise the value is reported as
        // given, trailing slashes included.
        EXPECT_EQ(KTInstallRoot(), (c.root && *c.root) ? std::string(c.root) : std::string("/"));
    }
}

} // namespace
