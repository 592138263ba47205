/*
 * Runs the notify centre: one thread owns the sd-bus connection and its match rules, and other
 * threads reach it through a mutex-guarded command queue plus an eventfd that wakes its poll loop.
 * Adding an observer first has the bus thread install a per-name match rule, which is
 * reference-counted across registrations, and waits on a promise for the result. Only then is the
 * (name, observer) registration stored. Signals are parsed into pending while sd_bus_process runs
 * and are delivered afterwards by calling each active registration of the name. The running
 * pointer and a condition variable let remove() wait out a callback that is in progress. The free
 * CF functions wrap a per-process centre that is created lazily and never destroyed.
 */
#include "cf_notification_center.h"

#include "notify.h"
#include "notify_bus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace kt::notify;

namespace {

// Shared between the map and delivery's snapshot; clearing active makes a snapshot copy be skipped
// after removal.
struct Registration {
  Registration(const void* o, std::string n, CFNotificationCallback c)
      : observer(o), name(std::move(n)), callback(c) {}
  // The observer and name are fixed for the registration's life and repeat its map key.
  const void* const observer;
  const std::string name;
  CFNotificationCallback callback;  // guarded by Impl::mutex
  bool active = true;               // guarded by Impl::mutex
};
using RegistrationPtr = std::shared_ptr<Registration>;

// Work for the bus thread, which alone touches the connection.
struct Command {
  enum Kind { AddRule, ReleaseRule };
  Command(Kind k, std::string n) : kind(k), name(std::move(n)) {}
  Kind kind;
  std::string name;
  // Answered by the bus thread. AddRule commands left when the thread ends get false, so
  // add_rule's wait always returns.
  std::promise<bool> done;  // answered for AddRule
};
using CommandPtr = std::shared_ptr<Command>;

// The centre whose bus thread is the running thread, if any.
thread_local const void* t_serving = nullptr;

// Same clock and unit as the absolute deadline that sd_bus_get_timeout reports.
uint64_t monotonic_usec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

// One line on standard error: "notify: WHAT: REASON".
void log_error(const std::string& what, int error) {
  // Accepts sd-bus's negative error codes as well as positive errno values.
  std::fprintf(stderr, "notify: %s: %s\n", what.c_str(), std::strerror(error < 0 ? -error : error));
}

}  // namespace

struct CFNotificationCenter::Impl {
  CFNotificationCenter* owner = nullptr;
  int wake_fd = -1;
  std::thread thread;

  // Bus thread only.
  BusPtr bus;
  // One match slot per observed name; users counts the registrations that hold it.
  struct Rule {
    sd_bus_slot* slot = nullptr;
    int users = 0;
  };
  std::map<std::string, Rule> rules;
  // Filled by on_signal inside sd_bus_process and drained after it returns, so callbacks never run
  // inside sd-bus dispatch.
  std::vector<std::string> pending;  // names received, not yet delivered

  mutable std::mutex mutex;
  std::condition_variable callback_done;
  // Keyed by (name, observer), so that the registrations of one name are
  // neighbours.
  std::map<std::pair<std::string, std::uintptr_t>, RegistrationPtr> registrations;
  RegistrationPtr running;  // whose callback the bus thread is in
  int removals_waiting = 0;
  std::deque<CommandPtr> commands;
  bool stopping = false;
  // Once set, commands are refused, because nothing drains the queue any more.
  bool ended = false;  // the bus thread has finished

  ~Impl() {
    if (wake_fd >= 0) close(wake_fd);
  }

  bool on_bus_thread() const { return t_serving == this; }

  void wake() {
    const uint64_t one = 1;
    // Only fails when the counter is already huge, which wakes the thread too.
    [[maybe_unused]] ssize_t n = write(wake_fd, &one, sizeof one);
  }

  // --- match rules (bus thread) ---

  static int on_signal(sd_bus_message* message, void* userdata, sd_bus_error*) {
    // The posted name is the signal's first string argument, the same arg0 the match rule filters
    // on; returning 0 lets sd-bus continue.
    auto* self = static_cast<Impl*>(userdata);
    const char* name = nullptr;
    if (sd_bus_message_read(message, "s", &name) >= 0 && name != nullptr) {
      self->pending.emplace_back(name);
    }
    return 0;
  }

  // Two observers of one name share a slot: the first call adds the match with users = 1, and the
  // second only raises users to 2.
  bool install(const std::string& name) {
    auto it = rules.find(name);
    if (it != rules.end()) {
      ++it->second.users;
      return true;
    }
    sd_bus_slot* slot = nullptr;
    // Synchronous: when it returns, the bus delivers the name's posts to us.
    const int r = sd_bus_add_match(bus.get(), &slot, match_rule(name).c_str(), on_signal, this);
    if (r < 0) {
      log_error("cannot observe " + name, r);
      return false;
    }
    rules.emplace(name, Rule{slot, 1});
    return true;
  }

  void uninstall(const std::string& name) {
    auto it = rules.find(name);
    if (it == rules.end()) return;
    // The slot is released only when its last user goes.
    if (--it->second.users == 0) {
      sd_bus_slot_unref(it->second.slot);
      rules.erase(it);
    }
  }

  // --- commands (any thread) ---

  bool add_rule(const std::string& name) {
    if (on_bus_thread()) return install(name);
    auto command = std::make_shared<Command>(Command::AddRule, name);
    std::future<bool> done = command->done.get_future();
    {
      std::lock_guard lock(mutex);
      // Checked under the lock together with the push, so a queued command is always either run or
      // answered false when the thread ends.
      if (stopping || ended) return false;
      commands.push_back(command);
    }
    wake();
    // Blocks until the bus thread has run install, so the rule is in place when add returns.
    return done.get();
  }

  void release_rule(const std::string& name) {
    if (on_bus_thread()) {
      uninstall(name);
      return;
    }
    {
      std::lock_guard lock(mutex);
      if (stopping || ended) return;
      commands.push_back(std::make_shared<Command>(Command::ReleaseRule, name));
    }
    wake();
  }

  // Runs the queued commands; false once the centre is stopping.
  bool run_commands() {
    std::deque<CommandPtr> work;
    {
      std::lock_guard lock(mutex);
      if (stopping) return false;
      // The queue is taken under the lock, but install runs outside it, so other threads are not
      // held up by bus calls.
      work.swap(commands);
    }
    for (auto& command : work) {
      if (command->kind == Command::AddRule) {
        command->done.set_value(install(command->name));
      } else {
        uninstall(command->name);
      }
    }
    return true;
  }

  // --- delivery (bus thread) ---

  void deliver(const std::string& name) {
    // Snapshot under the lock, then callbacks are called without it, so a callback may add or
    // remove observers.
    std::vector<RegistrationPtr> targets;
    {
      std::lock_guard lock(mutex);
      for (auto it = registrations.lower_bound({name, 0});
           it != registrations.end() && it->first.first == name; ++it) {
        targets.push_back(it->second);
      }
    }
    for (auto& reg : targets) {
      CFNotificationCallback callback = nullptr;
      {
        std::lock_guard lock(mutex);
        if (!reg->active) continue;  // removed since the list was taken
        // Set under the lock before the call, so a concurrent remove sees this registration as
        // running.
        running = reg;
        callback = reg->callback;
      }
      callback(owner, const_cast<void*>(reg->observer), name.c_str(), nullptr, nullptr);
      {
        std::lock_guard lock(mutex);
        running.reset();
      }
      // Woken after running is cleared; waiters recheck their predicate.
      callback_done.notify_all();
    }
  }

  void deliver_pending() {
    // The list is swapped out before delivery, and the loop repeats until no names are left in
    // pending.
    while (!pending.empty()) {
      std::vector<std::string> names;
      names.swap(pending);
      for (const auto& name : names) deliver(name);
    }
  }

  // --- the bus thread ---

  void run() {
    t_serving = this;
    // Queued commands are served on every pass, before the loop processes or waits.
    while (run_commands()) {
      const int r = sd_bus_process(bus.get(), nullptr);
      if (r < 0) {
        log_error("lost the session bus", r);
        break;
      }
      deliver_pending();
      if (r > 0) continue;  // there may be more to process

      pollfd fds[2] = {};
      fds[0].fd = sd_bus_get_fd(bus.get());
      const int events = sd_bus_get_events(bus.get());
      // Falls back to POLLIN when sd-bus cannot report what it waits for.
      fds[0].events = short(events < 0 ? POLLIN : events);
      fds[1].fd = wake_fd;
      fds[1].events = POLLIN;
      int timeout_ms = -1;
      uint64_t until = 0;
      if (sd_bus_get_timeout(bus.get(), &until) >= 0 && until != UINT64_MAX) {
        const uint64_t now = monotonic_usec();
        // Rounded up so poll never returns before the sd-bus deadline: 1500 µs left gives 2 ms.
        // Capped at one minute.
        timeout_ms = until <= now ? 0 : int(std::min<uint64_t>((until - now + 999) / 1000, 60000));
      }
      // EINTR simply starts the next pass.
      if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR) {
        log_error("cannot wait for the session bus", errno);
        break;
      }
      if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        // Draining the counter lets the next poll block again.
        [[maybe_unused]] ssize_t n = read(wake_fd, &count, sizeof count);
      }
    }
    // Setting ended stops new commands. Leftover AddRules are answered false, and the rules and
    // connection are released here, on the thread that alone uses them.
    std::deque<CommandPtr> left;
    {
      std::lock_guard lock(mutex);
      ended = true;
      left.swap(commands);
    }
    for (auto& command : left) {
      if (command->kind == Command::AddRule) command->done.set_value(false);
    }
    for (auto& [name, rule] : rules) sd_bus_slot_unref(rule.slot);
    rules.clear();
    bus.reset();
  }

  // run_commands sees stopping on its next pass and ends the loop; joining means no callback runs
  // after this returns.
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake();
    if (thread.joinable()) thread.join();
  }

  // --- observers (any thread) ---

  void add(const void* observer, CFNotificationCallback callback, std::string_view name) {
    if (callback == nullptr || !is_valid_name(name)) {
      std::fprintf(stderr, "notify: refused an observer of an invalid name\n");
      return;
    }
    const std::string key(name);
    // The rule comes before the registration, so the bus already filters for the name; if the rule
    // fails, nothing is registered.
    if (!add_rule(key)) return;
    bool again = false;
    {
      std::lock_guard lock(mutex);
      RegistrationPtr& reg = registrations[{key, reinterpret_cast<std::uintptr_t>(observer)}];
      if (reg) {
        reg->callback = callback;
        again = true;
      } else {
        reg = std::make_shared<Registration>(observer, key, callback);
      }
    }
    // add_rule counted this name again for an existing pair. Releasing once keeps one user per
    // registration, so users goes 1, then 2, then back to 1.
    if (again) release_rule(key);  // the registration holds its rule already
  }

  void remove(const void* observer, std::string_view name) {
    std::vector<RegistrationPtr> removed;
    {
      std::unique_lock lock(mutex);
      const auto who = reinterpret_cast<std::uintptr_t>(observer);
      // Keys sort by name first, so finding one observer's entries needs a full scan.
      for (auto it = registrations.begin(); it != registrations.end();) {
        if (it->first.second == who && (name.empty() || it->first.first == name)) {
          it->second->active = false;
          removed.push_back(it->second);
          it = registrations.erase(it);
        } else {
          ++it;
        }
      }
      auto is_removed = [&](const RegistrationPtr& reg) {
        for (const auto& r : removed) {
          if (r == reg) return true;
        }
        return false;
      };
      // A callback of ours running on the bus thread: wait for it, unless
      // this is the bus thread itself (a callback removing observers).
      if (!on_bus_thread() && running && is_removed(running)) {
        ++removals_waiting;
        callback_done.wait(lock, [&] { return !running || !is_removed(running); });
        --removals_waiting;
      }
    }
    // One release per removed registration, made after unlocking because release_rule takes the
    // mutex itself.
    for (const auto& reg : removed) release_rule(reg->name);
  }
};

std::unique_ptr<CFNotificationCenter> CFNotificationCenter::connect(std::string_view address) {
  int error = 0;
  BusPtr bus = open_bus(address, &error);
  if (!bus) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->bus = std::move(bus);
  // Non-blocking, so wake's write and run's read never stall.
  impl->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) {
    log_error("cannot make the notify centre's wake-up counter", errno);
    // Returning here destroys impl and its connection, and no thread is started.
    return nullptr;
  }
  std::unique_ptr<CFNotificationCenter> center(new CFNotificationCenter(std::move(impl)));
  Impl* p = center->impl_.get();
  // owner is set before the thread starts, so callbacks receive the public pointer.
  p->owner = center.get();
  p->thread = std::thread([p] { p->run(); });
  return center;
}

CFNotificationCenter::CFNotificationCenter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// stop() joins the bus thread, so this must not run on that thread, i.e. from a callback.
CFNotificationCenter::~CFNotificationCenter() { impl_->stop(); }

void CFNotificationCenter::addObserver(const void* observer, CFNotificationCallback callback,
                                       std::string_view name) {
  impl_->add(observer, callback, name);
}

void CFNotificationCenter::removeObserver(const void* observer, std::string_view name) {
  impl_->remove(observer, name);
}

bool CFNotificationCenter::connected() const {
  std::lock_guard lock(impl_->mutex);
  return !impl_->ended;
}

int CFNotificationCenter::removalsWaiting() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->removals_waiting;
}

CFNotificationCenterRef CFNotificationCenterGetDarwinNotifyCenter() {
  static std::mutex mutex;
  // Deliberately never destroyed, like the system's own centre: observers
  // may still be removed from static destructors at exit.
  static CFNotificationCenter* center = nullptr;
  // A child made by fork() has no bus thread: it gets a centre of its own.
  static pid_t owner = 0;
  std::lock_guard lock(mutex);
  // After fork() the old pointer is dropped without being destroyed, because its thread does not
  // exist in the child.
  if (center != nullptr && owner != getpid()) center = nullptr;
  if (center == nullptr) {
    // The empty address selects the user's session bus; on failure center stays null and the next
    // call tries again.
    center = CFNotificationCenter::connect({}).release();
    owner = getpid();
  }
  return center;
}

void CFNotificationCenterAddObserver(CFNotificationCenterRef center, const void* observer,
                                     CFNotificationCallback callback, const char* name,
                                     const void* /*object*/,
                                     CFNotificationSuspensionBehavior /*suspensionBehavior*/) {
  if (center == nullptr || name == nullptr) return;
  // The length stops at kNotifyNameMaxLength + 1, which is_valid_name rejects, so a long name is
  // never scanned past that point.
  center->addObserver(observer, callback, {name, strnlen(name, kNotifyNameMaxLength + 1)});
}

void CFNotificationCenterRemoveObserver(CFNotificationCenterRef center, const void* observer,
                                        const char* name, const void* /*object*/) {
  if (center == nullptr) return;
  if (name == nullptr) {
    center->removeObserver(observer, {});
  } else if (*name != '\0') {  // an empty name matches no registration
    center->removeObserver(observer, {name, strnlen(name, kNotifyNameMaxLength + 1)});
  }
}

void CFNotificationCenterRemoveEveryObserver(CFNotificationCenterRef center,
                                             const void* observer) {
  if (center == nullptr) return;
  // An empty name removes every registration of the observer.
  center->removeObserver(observer, {});
}
