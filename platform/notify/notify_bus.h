// What posts and observers agree on: the signal that carries a Darwin-style
// notification on the session bus, and how a connection is opened.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <string>
#include <string_view>

namespace kt::notify {

// A post is the broadcast signal kSignalInterface.kSignalMember from
// kSignalPath, with the notification's name as its one string argument.
inline constexpr const char* kSignalPath = "/org/kt6581/DarwinNotification";
inline constexpr const char* kSignalInterface = "org.kt6581.DarwinNotification";
inline constexpr const char* kSignalMember = "Posted";

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

// A started connection to the bus at address (empty: the user's session
// bus), with its handshake done; null and a negative errno in *error when
// the bus cannot be reached.
BusPtr open_bus(std::string_view address, int* error);

// The match rule that selects the posts of name (a valid name: it needs no
// quoting inside the rule).
std::string match_rule(std::string_view name);

}  // namespace kt::notify
