#include "notify_bus.h"

#include "notify.h"

#include <cstring>

namespace kt::notify {

BusPtr open_bus(std::string_view address, int* error) {
  sd_bus* raw = nullptr;
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_user(&raw);
  } else {
    r = sd_bus_new(&raw);
    if (r >= 0) r = sd_bus_set_address(raw, std::string(address).c_str());
    if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
    if (r >= 0) r = sd_bus_start(raw);
  }
  BusPtr bus(raw);
  // The unique name arrives with the answer to the bus's Hello: asking for
  // it waits until the connection is really up (or has failed).
  const char* unique = nullptr;
  if (r >= 0) r = sd_bus_get_unique_name(bus.get(), &unique);
  if (r < 0) {
    if (error) *error = r;
    return nullptr;
  }
  if (error) *error = 0;
  return bus;
}

std::string match_rule(std::string_view name) {
  std::string rule = "type='signal',path='";
  rule += kSignalPath;
  rule += "',interface='";
  rule += kSignalInterface;
  rule += "',member='";
  rule += kSignalMember;
  rule += "',arg0='";
  rule += name;
  rule += "'";
  return rule;
}

bool is_valid_name(std::string_view name) {
  if (name.empty() || name.size() > kNotifyNameMaxLength) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

const char* status_text(uint32_t status) {
  switch (status) {
    case NOTIFY_STATUS_OK: return "ok";
    case NOTIFY_STATUS_INVALID_NAME: return "invalid name";
    case NOTIFY_STATUS_NO_BUS: return "no session bus";
    case NOTIFY_STATUS_FAILED: return "the bus did not take the post";
    default: return "unknown status";
  }
}

}  // namespace kt::notify

uint32_t notify_post(const char* name) {
  using namespace kt::notify;
  if (name == nullptr) return NOTIFY_STATUS_INVALID_NAME;
  // Never scan further than one character past the longest valid name.
  if (!is_valid_name({name, strnlen(name, kNotifyNameMaxLength + 1)})) {
    return NOTIFY_STATUS_INVALID_NAME;
  }
  // A connection of its own for each post: sd-bus connections belong to one
  // thread, and posts are rare (session changes, button presses).
  BusPtr bus = open_bus({}, nullptr);
  if (!bus) return NOTIFY_STATUS_NO_BUS;
  int r = sd_bus_emit_signal(bus.get(), kSignalPath, kSignalInterface, kSignalMember, "s", name);
  if (r >= 0) r = sd_bus_flush(bus.get());
  return r >= 0 ? NOTIFY_STATUS_OK : NOTIFY_STATUS_FAILED;
}
