// A second process for the notification tests.
//
// notify_peer observe NAME COUNT: observes NAME through the process's Darwin
// notify centre, prints "ready" once the observer is in place, then "got X"
// for each notification X delivered, and exits 0 after COUNT of them. It
// prints "no centre" and exits 3 when there is no centre; it exits 4 when
// the notifications do not come within a generous limit.
#include "cf_notification_center.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex mutex;
std::condition_variable arrived;
int received = 0;

void on_notification(CFNotificationCenterRef, void*, const char* name, const void*, const void*) {
  std::printf("got %s\n", name);
  std::fflush(stdout);
  std::lock_guard lock(mutex);
  ++received;
  arrived.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], "observe") != 0) {
    std::fprintf(stderr, "usage: notify_peer observe NAME COUNT\n");
    return 2;
  }
  const char* name = argv[2];
  const int count = std::atoi(argv[3]);
  CFNotificationCenterRef center = CFNotificationCenterGetDarwinNotifyCenter();
  if (center == nullptr) {
    std::printf("no centre\n");
    return 3;
  }
  static int observer;
  CFNotificationCenterAddObserver(center, &observer, on_notification, name, nullptr,
                                  CFNotificationSuspensionBehaviorDeliverImmediately);
  std::printf("ready\n");
  std::fflush(stdout);
  std::unique_lock lock(mutex);
  const bool all = arrived.wait_for(lock, std::chrono::seconds(30), [&] { return received >= count; });
  lock.unlock();
  CFNotificationCenterRemoveEveryObserver(center, &observer);
  return all ? 0 : 4;
}
