// Darwin-style notifications through a private session bus: posts and
// observers in this process and across processes, names, the case without a
// bus, and observer removal against running deliveries.
#include "cf_notification_center.h"
#include "notify.h"
#include "private_session_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Limit of every wait: a safety net, never reached when things work.
constexpr auto kLimit = 20s;

// Paths to the notification tool and to notify_peer, both given by the build as macros.
constexpr const char* kTool = KT_NOTIFY_TOOL;
constexpr const char* kPeer = KT_NOTIFY_PEER;

// Waits, yielding, until cond holds; false when the limit passed first.
bool eventually(const std::function<bool()>& cond) {
  // steady_clock, so a change to the wall clock cannot stretch or cut the wait.
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Polls with yield rather than sleeping, so the loop sees cond change at once while keeping a
    // core busy.
    std::this_thread::yield();
  }
  return true;
}

// An observer that records what its callback receives.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> names;
  CFNotificationCenterRef center = nullptr;
  // Starts true and drops to false when any delivery carries a non-null object or userInfo. A true
  // value after deliveries means every delivery passed both as null.
  bool extrasNull = true;

  // Runs on the centre's delivery thread and casts the registered observer pointer back to the
  // Recorder. The Recorder must therefore outlive its registration.
  static void callback(CFNotificationCenterRef center, void* observer, const char* name,
                       const void* object, const void* userInfo) {
    auto* self = static_cast<Recorder*>(observer);
    std::lock_guard lock(self->mutex);
    self->names.emplace_back(name);
    // Keeps the centre of the latest delivery, so a test can check that the callback gets the
    // centre it registered with.
    self->center = center;
    if (object != nullptr || userInfo != nullptr) self->extrasNull = false;
    self->changed.notify_all();
  }

  // Blocks under the mutex until count names have arrived. It returns false only when kLimit
  // passes, which lets callers ASSERT on it.
  bool waitFor(size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kLimit, [&] { return names.size() >= count; });
  }
  // Returns a copy taken under the lock, so the caller can compare it while deliveries go on.
  std::vector<std::string> got() {
    std::lock_guard lock(mutex);
    return names;
  }
};

void observe(CFNotificationCenterRef center, void* observer, CFNotificationCallback callback,
             const char* name) {
  CFNotificationCenterAddObserver(center, observer, callback, name, nullptr,
                                  CFNotificationSuspensionBehaviorDeliverImmediately);
}

class NotifyTest : public ::testing::Test {
 protected:
  // Exports the private bus address so notify_post and the child processes see the same bus as
  // center_.
  void SetUp() override {
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    center_ = CFNotificationCenter::connect(bus_.address());
    ASSERT_TRUE(center_);
  }

  // Members are destroyed in reverse order, so center_ goes before bus_ stops.
  PrivateSessionBus bus_;
  std::unique_ptr<CFNotificationCenter> center_;
};

TEST_F(NotifyTest, APostReachesEveryObserverOfItsNameOnceAndNoOther) {
  Recorder a, b, c;
  observe(center_.get(), &a, Recorder::callback, "org.kt6581.test.one");
  observe(center_.get(), &b, Recorder::callback, "org.kt6581.test.one");
  observe(center_.get(), &c, Recorder::callback, "org.kt6581.test.two");
  // The same observer and name again replace the registration.
  observe(center_.get(), &a, Recorder::callback, "org.kt6581.test.one");

  ASSERT_EQ(notify_post("org.kt6581.test.one"), NOTIFY_STATUS_OK);
  ASSERT_TRUE(a.waitFor(1));
  ASSERT_TRUE(b.waitFor(1));
  // One thread delivers in order: once "two" is in, "one" is done.
  ASSERT_EQ(notify_post("org.kt6581.test.two"), NOTIFY_STATUS_OK);
  ASSERT_TRUE(c.waitFor(1));

  // One entry each: registering a twice did not double its delivery, and c never saw "one".
  EXPECT_EQ(a.got(), std::vector<std::string>{"org.kt6581.test.one"});
  EXPECT_EQ(b.got(), std::vector<std::string>{"org.kt6581.test.one"});
  EXPECT_EQ(c.got(), std::vector<std::string>{"org.kt6581.test.two"});
  EXPECT_EQ(a.center, center_.get());
  EXPECT_TRUE(a.extrasNull && b.extrasNull && c.extrasNull);

  // After removal, the others still hear the name.
  CFNotificationCenterRemoveObserver(center_.get(), &a, "org.kt6581.test.one", nullptr);
  ASSERT_EQ(notify_post("org.kt6581.test.one"), NOTIFY_STATUS_OK);
  ASSERT_TRUE(b.waitFor(2));
  ASSERT_EQ(notify_post("org.kt6581.test.two"), NOTIFY_STATUS_OK);
  ASSERT_TRUE(c.waitFor(2));
  // c's second "two" arrived after the second "one" was posted, and deliveries run in order. So a
  // removed observer would already have been called if removal had failed.
  EXPECT_EQ(a.got().size(), 1u);
}

TEST_F(NotifyTest, TheToolPostsToAnObserverInThisProcess) {
  Recorder button;
  observe(center_.get(), &button, Recorder::callback, "org.kt6581.VirtualScanner.copyButtonPressed");

  ChildProcess tool({kTool, "post", "org.kt6581.VirtualScanner.copyButtonPressed"});
  ASSERT_TRUE(tool.started());
  EXPECT_EQ(tool.finish(), 0) << tool.output();
  ASSERT_TRUE(button.waitFor(1));
  EXPECT_EQ(button.got()[0], "org.kt6581.VirtualScanner.copyButtonPressed");

  // Refused before anything is sent.
  struct Case {
    std::vector<std::string> args;
    int exit;
  };
  // Each bad invocation must exit 2: a name with a space, a missing name, and an unknown verb.
  for (const Case& k : {Case{{kTool, "post", "no spaces"}, 2}, Case{{kTool, "post"}, 2},
                        Case{{kTool, "send", "org.kt6581.x"}, 2}}) {
    ChildProcess bad(k.args);
    EXPECT_EQ(bad.finish(), k.exit) << k.args.back();
  }
}

TEST_F(NotifyTest, APostReachesAnObserverInAnotherProcess) {
  // COUNT is 2, so the peer exits 0 only after two deliveries of its name.
  ChildProcess peer({kPeer, "observe", "org.kt6581.test.peer", "2"});
  ASSERT_TRUE(peer.started());
  // Posts start only after "ready", which the peer prints once its observer is registered.
  ASSERT_EQ(peer.readLine(), "ready") << peer.output();

  // If the unrelated name reached the peer, it would print a line for it and the next readLine
  // would not match.
  EXPECT_EQ(notify_post("org.kt6581.test.unrelated"), NOTIFY_STATUS_OK);
  EXPECT_EQ(notify_post("org.kt6581.test.peer"), NOTIFY_STATUS_OK);
  EXPECT_EQ(notify_post("org.kt6581.test.peer"), NOTIFY_STATUS_OK);
  EXPECT_EQ(peer.readLine(), "got org.kt6581.test.peer");
  EXPECT_EQ(peer.readLine(), "got org.kt6581.test.peer");
  EXPECT_EQ(peer.finish(), 0) << peer.output();
}

TEST_F(NotifyTest, NamesAreCheckedBeforeTheyReachTheBus) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Accepted names use letters, digits, '.', '-' and '_', with lengths from 1 to 255. Spaces,
  // quotes, commas, slashes, backslashes, newlines and non-ASCII bytes are refused.
  const Case cases[] = {
      {"org.kt6581.VirtualScanner.scanButtonPressed", true},
      {"a", true},
      {"A-b_c.9", true},
      {std::string(255, 'x'), true},
      {std::string(256, 'x'), false},
      {"", false},
      {"with space", false},
      {"x',arg0='y", false},  // would change the observer's match rule
      {"back\\slash", false},
      {"comma,name", false},
      {"slash/name", false},
      {"new\nline", false},
      {"caf\xc3\xa9", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(kt::notify::is_valid_name(k.name), k.valid);
    // is_valid_name and notify_post must agree on every name.
    EXPECT_EQ(notify_post(k.name.c_str()),
              k.valid ? NOTIFY_STATUS_OK : NOTIFY_STATUS_INVALID_NAME);
  }
  EXPECT_EQ(notify_post(nullptr), NOTIFY_STATUS_INVALID_NAME);

  // A refused name registers nothing, and the centre carries on.
  Recorder refused, fine;
  // Neither a refused name nor a null name may leave a registration behind. Registration reports
  // nothing, so only the absence of deliveries shows it.
  observe(center_.get(), &refused, Recorder::callback, "x',arg0='y");
  observe(center_.get(), &refused, Recorder::callback, nullptr);
  observe(center_.get(), &fine, Recorder::callback, "org.kt6581.test.fine");
  ASSERT_EQ(notify_post("org.kt6581.test.fine"), NOTIFY_STATUS_OK);
  ASSERT_TRUE(fine.waitFor(1));
  EXPECT_TRUE(refused.got().empty());
}

TEST(NotifyWithoutBus, NoCentreAndPostsFail) {
  // A bus is started and stopped at once to get a well-formed address that no daemon serves any
  // more.
  PrivateSessionBus gone;
  const std::string goneAddress = gone.address();
  gone.stop();
  ASSERT_FALSE(goneAddress.empty());

  struct Case {
    const char* what;
    ChildProcess::Environment env;
  };
  const Case cases[] = {
      {"missing socket", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kt6581/bus"}}},
      {"bus that has gone", {{"DBUS_SESSION_BUS_ADDRESS", goneAddress}}},
      {"garbage address", {{"DBUS_SESSION_BUS_ADDRESS", "not an address"}}},
      {"nothing configured",
       {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", "/nonexistent/kt6581"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Applies the case to this process's environment, where nullopt unsets a variable. The same
    // list goes to the child processes below.
    for (const auto& [name, value] : k.env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    EXPECT_EQ(CFNotificationCenterGetDarwinNotifyCenter(), nullptr);
    EXPECT_EQ(notify_post("org.kt6581.VirtualScanner.scannerAvailable"), NOTIFY_STATUS_NO_BUS);
    // connect is tried only when an address is set; the unset case has none to pass.
    if (const char* address = getenv("DBUS_SESSION_BUS_ADDRESS")) {
      EXPECT_EQ(CFNotificationCenter::connect(address), nullptr);
    }

    ChildProcess peer({kPeer, "observe", "org.kt6581.test.peer", "1"}, k.env);
    EXPECT_EQ(peer.finish(), 3);
    EXPECT_EQ(peer.output(), "no centre\n");
    ChildProcess tool({kTool, "post", "org.kt6581.test.peer"}, k.env);
    // The tool exits 1 when there is no bus, apart from the 2 it gives for bad arguments.
    EXPECT_EQ(tool.finish(), 1) << tool.output();
  }

  // A null centre takes every call and does nothing.
  Recorder r;
  // Each call with a null centre must return without calling r.
  observe(nullptr, &r, Recorder::callback, "org.kt6581.test.x");
  CFNotificationCenterRemoveObserver(nullptr, &r, "org.kt6581.test.x", nullptr);
  CFNotificationCenterRemoveEveryObserver(nullptr, &r);
}

TEST_F(NotifyTest, ACentreWhoseBusGoesAwayNeitherHangsNorDelivers) {
  Recorder r;
  observe(center_.get(), &r, Recorder::callback, "org.kt6581.test.lost");
  EXPECT_TRUE(center_->connected());
  bus_.stop();
  // The centre sees the bus go away on its own schedule, so connected() is polled until it turns
  // false.
  ASSERT_TRUE(eventually([&] { return !center_->connected(); }));
  // Registering and removing after the loss must return rather than block.
  observe(center_.get(), &r, Recorder::callback, "org.kt6581.test.after");
  CFNotificationCenterRemoveEveryObserver(center_.get(), &r);
  EXPECT_EQ(notify_post("org.kt6581.test.lost"), NOTIFY_STATUS_NO_BUS);
  EXPECT_TRUE(r.got().empty());
}

// --- removal against deliveries ---

// A callback that stays inside until it is let go.
struct Blocker {
  // Atomics, because the test thread reads these while the callback runs on the delivery thread.
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  std::atomic<bool> returned{false};

  static void callback(CFNotificationCenterRef, void* observer, const char*, const void*,
                       const void*) {
    auto* self = static_cast<Blocker*>(observer);
    self->calls.fetch_add(1);
    // Holds the delivery thread inside the callback until the test sets release, capped at kLimit
    // by eventually.
    eventually([&] { return self->release.load(); });
    // Set only once the hold ends, so the remover can tell whether removal returned before the
    // callback finished.
    self->returned = true;
  }
};

TEST_F(NotifyTest, RemovalWaitsForTheRunningCallback) {
  Blocker blocker;
  Recorder sentinel;
  observe(center_.get(), &blocker, Blocker::callback, "org.kt6581.test.block");
  ASSERT_EQ(notify_post("org.kt6581.test.block"), NOTIFY_STATUS_OK);
  // Waits until the callback is running, so the removal below meets a delivery still in progress.
  ASSERT_TRUE(eventually([&] { return blocker.calls.load() == 1; }));

  std::atomic<bool> removed{false};
  bool returnedFirst = false;
  std::thread remover([&] {
    CFNotificationCenterRemoveObserver(center_.get(), &blocker, "org.kt6581.test.block", nullptr);
    // Read right after removal returns; true shows that removal waited for the callback to finish.
    returnedFirst = blocker.returned.load();
    removed = true;
  });
  // removalsWaiting reaching 1 shows the remover is blocked inside the removal, not merely
  // unscheduled, before the callback is released.
  ASSERT_TRUE(eventually([&] { return center_->removalsWaiting() == 1; }));
  EXPECT_FALSE(removed.load());
  blocker.release = true;
  remover.join();
  EXPECT_TRUE(returnedFirst);

  // Never called again.
  observe(center_.get(), &sentinel, Recorder::callback, "org.kt6581.test.block");
  ASSERT_EQ(notify_post("org.kt6581.test.block"), NOTIFY_STATUS_OK);
  ASSERT_TRUE(sentinel.waitFor(1));
  EXPECT_EQ(blocker.calls.load(), 1);
}

// Removes itself from inside its callback and observes another name there.
struct SelfRemover {
  CFNotificationCenterRef center = nullptr;
  Recorder* next = nullptr;
  std::atomic<int> calls{0};

  static void callback(CFNotificationCenterRef center, void* observer, const char* name,
                       const void*, const void*) {
    auto* self = static_cast<SelfRemover*>(observer);
    self->calls.fetch_add(1);
    // Removal and a new registration made from the observer's own delivery must go through without
    // blocking the delivery thread.
    CFNotificationCenterRemoveObserver(center, self, name, nullptr);
    observe(center, self->next, Recorder::callback, "org.kt6581.test.next");
  }
};

TEST_F(NotifyTest, ACallbackMayRemoveAndAddObservers) {
  Recorder sentinel, next;
  SelfRemover self;
  self.center = center_.get();
  self.next = &next;
  observe(center_.get(), &self, SelfRemover::callback, "org.kt6581.test.self");
  observe(center_.get(), &sentinel, Recorder::callback, "org.kt6581.test.self");

  ASSERT_EQ(notify_post("org.kt6581.test.self"), NOTIFY_STATUS_OK);
  ASSERT_TRUE(sentinel.waitFor(1));
  ASSERT_TRUE(eventually([&] { return self.calls.load() == 1; }));
  // The observer added inside the callback is in place.
  ASSERT_EQ(notify_post("org.kt6581.test.next"), NOTIFY_STATUS_OK);
  ASSERT_TRUE(next.waitFor(1));

  // A second post to the same name reaches the sentinel while self.calls stays at 1, so the
  // removal inside the callback took effect.
  ASSERT_EQ(notify_post("org.kt6581.test.self"), NOTIFY_STATUS_OK);
  ASSERT_TRUE(sentinel.waitFor(2));
  EXPECT_EQ(self.calls.load(), 1);
}

// Writes into itself on every call: a call after its removal would touch
// freed memory or race with the test's read (ASan, ThreadSanitizer).
struct Scribbler {
  std::atomic<int> calls{0};
  std::string last;

  static void callback(CFNotificationCenterRef, void* observer, const char* name, const void*,
                       const void*) {
    auto* self = static_cast<Scribbler*>(observer);
    self->last = name;
    self->calls.fetch_add(1);
  }
};

TEST_F(NotifyTest, ObserversRemovedDuringAStreamOfPostsAreNeverCalledAgain) {
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  // Posts as fast as it can, so a delivery is likely in flight at each removal.
  std::thread poster([&] {
    while (!stop) {
      if (notify_post("org.kt6581.test.stream") != NOTIFY_STATUS_OK) failures.fetch_add(1);
    }
  });
  for (int i = 0; i < 40; ++i) {
    // The Scribbler is freed at the end of each iteration, so any call after its removal would
    // touch freed memory.
    auto observer = std::make_unique<Scribbler>();
    observe(center_.get(), observer.get(), Scribbler::callback, "org.kt6581.test.stream");
    ASSERT_TRUE(eventually([&] { return observer->calls.load() >= 1 || failures.load() > 0; }));
    ASSERT_EQ(failures.load(), 0);
    // Even rounds remove by name and odd rounds remove every registration of the observer, so both
    // removal paths meet a live stream.
    if (i % 2 == 0) {
      CFNotificationCenterRemoveObserver(center_.get(), observer.get(), "org.kt6581.test.stream",
                                         nullptr);
    } else {
      CFNotificationCenterRemoveEveryObserver(center_.get(), observer.get());
    }
    // Read with no lock after removal, which relies on removal having waited for any callback
    // still running on this observer.
    EXPECT_EQ(observer->last, "org.kt6581.test.stream");
  }
  stop = true;
  poster.join();
}

}  // namespace
