// The Darwin notify centre: callbacks for names posted anywhere in the user's
// session (notify.h posts them).
//
// The centre holds its own connection to the session bus and one thread that
// serves it. Each observed name is one match rule on the bus; a signal that
// matches is delivered at once on the centre's thread ("deliver immediately"
// is the only behaviour: the other suspension behaviours are accepted and
// act the same). The callback receives the centre, the observer pointer, the
// posted name, no object and no user information (both null).
//
// Registrations are keyed by (observer, name): adding the same pair again
// replaces its callback and never gives two deliveries of one post. When
// CFNotificationCenterAddObserver returns, the bus filters for the name, so
// any post made after that point reaches the callback.
//
// Removing an observer waits until a callback of the removed registrations
// that is running on the centre's thread has returned; after the call no
// callback of them runs again, so the observer may be destroyed at once.
// Called from inside a callback (on the centre's thread) the removal does not
// wait for that callback itself. All calls are safe from any thread.
#pragma once

#include <memory>
#include <string_view>

class CFNotificationCenter;
using CFNotificationCenterRef = CFNotificationCenter*;

using CFNotificationCallback = void (*)(CFNotificationCenterRef center, void* observer,
                                        const char* name, const void* object,
                                        const void* userInfo);

enum CFNotificationSuspensionBehavior {
  CFNotificationSuspensionBehaviorDrop = 1,
  CFNotificationSuspensionBehaviorCoalesce = 2,
  CFNotificationSuspensionBehaviorHold = 3,
  CFNotificationSuspensionBehaviorDeliverImmediately = 4,
};

// The process's Darwin notify centre, connected to the user's session bus on
// first use; null when no session bus can be reached (a later call tries
// again). Once made, it lives as long as the process (a child made by fork()
// gets a new one). When the bus goes away, the centre delivers nothing more.
CFNotificationCenterRef CFNotificationCenterGetDarwinNotifyCenter();

// Calls callback for every post of name. object is not a filter for Darwin
// notifications and is ignored; a null centre or callback, or a name that
// notify_post would refuse, registers nothing.
void CFNotificationCenterAddObserver(CFNotificationCenterRef center, const void* observer,
                                     CFNotificationCallback callback, const char* name,
                                     const void* object,
                                     CFNotificationSuspensionBehavior suspensionBehavior);

// Removes observer's registration for name, or all of its registrations when
// name is null. object is ignored.
void CFNotificationCenterRemoveObserver(CFNotificationCenterRef center, const void* observer,
                                        const char* name, const void* object);

void CFNotificationCenterRemoveEveryObserver(CFNotificationCenterRef center,
                                             const void* observer);

class CFNotificationCenter {
 public:
  // A centre of its own on the bus at address (a D-Bus address such as
  // "unix:path=/run/user/1000/bus"; empty: the user's session bus). Null
  // when the bus cannot be reached. Must not be destroyed from one of its
  // own callbacks.
  static std::unique_ptr<CFNotificationCenter> connect(std::string_view address);

  ~CFNotificationCenter();
  CFNotificationCenter(const CFNotificationCenter&) = delete;
  CFNotificationCenter& operator=(const CFNotificationCenter&) = delete;

  void addObserver(const void* observer, CFNotificationCallback callback, std::string_view name);
  // name empty: every registration of observer.
  void removeObserver(const void* observer, std::string_view name);

  // True while the centre's connection is up.
  bool connected() const;
  // How many threads are now waiting in a removal for a running callback
  // (for diagnostics and tests).
  int removalsWaiting() const;

  struct Impl;

 private:
  explicit CFNotificationCenter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
