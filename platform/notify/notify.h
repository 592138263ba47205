// Darwin-style notifications: posting a name.
//
// A post is a broadcast signal on the user's D-Bus session bus (the bus that
// DBUS_SESSION_BUS_ADDRESS names, else $XDG_RUNTIME_DIR/bus), so it reaches
// every observer of that name in every process of the same user session,
// this process included. Observers are registered through the Darwin notify
// centre (cf_notification_center.h).
//
// Names: 1 to kNotifyNameMaxLength characters from [A-Za-z0-9._-], such as
// "org.kt6581.VirtualScanner.scanButtonPressed". Any other name is refused
// before the bus is reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr uint32_t NOTIFY_STATUS_OK = 0;
// The name is missing, empty, too long or holds a character outside the set.
constexpr uint32_t NOTIFY_STATUS_INVALID_NAME = 1;
// No session bus could be reached (none configured, or it refused us).
constexpr uint32_t NOTIFY_STATUS_NO_BUS = 2;
// The bus was reached but the signal could not be sent.
constexpr uint32_t NOTIFY_STATUS_FAILED = 3;

// Posts name to every observer of it. Blocks until the signal has been handed
// to the bus (a connection, its handshake and one write: well under a
// millisecond on a local bus). Safe from any thread.
uint32_t notify_post(const char* name);

namespace kt::notify {

constexpr std::size_t kNotifyNameMaxLength = 255;

// True when name may be posted and observed (see above).
bool is_valid_name(std::string_view name);

// A readable word for a status, for log lines: "ok", "invalid name", ...
const char* status_text(uint32_t status);

}  // namespace kt::notify
