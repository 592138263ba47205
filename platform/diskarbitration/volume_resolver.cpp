/*
 * Finds the mount path behind a BSD-style disk name, and every look-up first checks the name with
 * is_valid_bsd_name. TableResolver answers from its map. MountInfoResolver re-reads its mountinfo
 * file on each call and passes the text to volumes_in_mountinfo. That function splits each line
 * into fields, unescapes the source and mount point, and keeps root mounts whose source
 * bsd_name_of_mount_source maps to a name. The process-wide resolver is guarded by resolver_mutex
 * and is created on first use as a MountInfoResolver when none is installed.
 */
#include "volume_resolver.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace kt::da {

namespace {

bool is_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// mountinfo writes a space, tab, newline and backslash in a path as \ooo.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  // Only a backslash followed by three octal digits, the first 0-3 so the value fits in a byte, is
  // decoded: "a\040b" becomes "a b". Any other backslash is copied as is.
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += char((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// Splits on spaces only and skips runs of them, so an empty or all-space line gives no fields.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::mutex resolver_mutex;
// A function-local static, so the slot exists before its first use; every access to it holds
// resolver_mutex.
std::shared_ptr<const VolumeResolver>& installed() {
  static std::shared_ptr<const VolumeResolver> resolver;
  return resolver;
}

}  // namespace

bool is_valid_bsd_name(std::string_view name) {
  constexpr std::string_view prefix = "disk";
  // Accepts lengths 5 through 8: "disk" plus 1 to 4 suffix characters.
  if (name.size() <= prefix.size() || name.size() > prefix.size() + 4) return false;
  if (name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size())) {
    if (!is_alnum(c)) return false;
  }
  return true;
}

std::optional<std::string> TableResolver::volumePath(std::string_view bsdName) const {
  if (!is_valid_bsd_name(bsdName)) return std::nullopt;
  auto it = volumes_.find(bsdName);
  if (it == volumes_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> bsd_name_of_mount_source(std::string_view source) {
  constexpr std::string_view loop = "/dev/loop";
  if (source.substr(0, loop.size()) == loop) {
    const std::string_view rest = source.substr(loop.size());
    const size_t p = rest.find('p');
    const std::string_view disk = rest.substr(0, p);
    std::string name;
    // /dev/loop3 becomes disk3 and /dev/loop0p1 becomes disk0s1. /dev/loop12p34 forms disk12s34,
    // which is too long, so the answer is nullopt. A source that matches neither form leaves name
    // empty, which also fails the check.
    if (p == std::string_view::npos && all_digits(disk)) {
      name = "disk" + std::string(disk);
    } else if (p != std::string_view::npos && all_digits(disk) && all_digits(rest.substr(p + 1))) {
      name = "disk" + std::string(disk) + "s" + std::string(rest.substr(p + 1));
    }
    if (is_valid_bsd_name(name)) return name;
    return std::nullopt;
  }
  constexpr std::string_view dev = "/dev/";
  const std::string_view name =
      source.substr(0, dev.size()) == dev ? source.substr(dev.size()) : source;
  if (is_valid_bsd_name(name)) return std::string(name);  // no slash in a valid name
  return std::nullopt;
}

std::map<std::string, std::string, std::less<>> volumes_in_mountinfo(std::string_view text) {
  std::map<std::string, std::string, std::less<>> volumes;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto fields = split_fields(text.substr(start, end - start));
    start = end + 1;
    // ID, parent ID, major:minor, root, mount point, options, optional
    // fields..., "-", file-system type, mount source, super options.
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    // Fields 0-5 are fixed and the optional fields start at 6, so the source sits two past the
    // "-". In "36 35 98:0 / /mnt rw - tmpfs disk2s1 rw", dash is 6 and the source is field 8.
    if (fields.size() < 7 || dash + 2 >= fields.size()) continue;  // not a mount line
    // A bind mount of a folder inside a volume is not the volume.
    if (fields[3] != "/") continue;
    const auto name = bsd_name_of_mount_source(unescape(fields[dash + 2]));
    if (!name) continue;
    volumes.try_emplace(*name, unescape(fields[4]));  // the first mount wins
  }
  return volumes;
}

std::optional<std::string> MountInfoResolver::volumePath(std::string_view bsdName) const {
  if (!is_valid_bsd_name(bsdName)) return std::nullopt;
  std::ifstream in(path_);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  const auto volumes = volumes_in_mountinfo(text.str());
  auto it = volumes.find(bsdName);
  if (it == volumes.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<const VolumeResolver> set_volume_resolver(std::shared_ptr<const VolumeResolver> r) {
  std::lock_guard lock(resolver_mutex);
  // The slot is moved out first. A null replacement leaves it empty, and the next volume_resolver
  // call installs a fresh MountInfoResolver.
  std::shared_ptr<const VolumeResolver> previous = std::move(installed());
  installed() = std::move(r);
  return previous;
}

// Answers a copy of the shared pointer, so a caller keeps its resolver alive even after another
// one is installed.
std::shared_ptr<const VolumeResolver> volume_resolver() {
  std::lock_guard lock(resolver_mutex);
  if (!installed()) installed() = std::make_shared<MountInfoResolver>();
  return installed();
}

}  // namespace kt::da
