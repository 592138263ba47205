// Which mounted volume, if any, a BSD-style disk name stands for.
//
// BSD names: "disk" followed by 1 to 4 characters of [A-Za-z0-9], such as
// "disk2" or "disk2s1". Nothing else is ever looked up.
//
// On this system the names come from the mount table (/proc/self/mountinfo),
// by one rule on each volume's mount source (the device or name it was
// mounted from):
//   - a loop device, the analogue of an attached disk image: /dev/loopN is
//     "diskN" and its partition /dev/loopNpP is "diskNsP" (as made by
//     `losetup --partscan --find --show IMAGE` and mounting a partition);
//   - a device node /dev/NAME, or a bare NAME given to a virtual file system
//     (`mount -t tmpfs disk2s1 FOLDER`), where NAME is itself a BSD name,
//     has that name;
//   - any other source (/dev/sda1, /dev/nvme0n1p2, network shares) has no
//     BSD name.
// When several volumes answer to one name, the first mounted (first in the
// table) is the one.
//
// Tests replace the mount table by a table of their own (TableResolver).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kt::da {

// True for "disk" followed by 1 to 4 characters of [A-Za-z0-9].
bool is_valid_bsd_name(std::string_view name);

class VolumeResolver {
 public:
  virtual ~VolumeResolver() = default;
  // The mount path of the volume of a valid BSD name; nullopt when the disk
  // has no mounted volume.
  virtual std::optional<std::string> volumePath(std::string_view bsdName) const = 0;
};

// A fixed table: BSD name to mount path.
class TableResolver final : public VolumeResolver {
 public:
  explicit TableResolver(std::map<std::string, std::string, std::less<>> volumes)
      : volumes_(std::move(volumes)) {}
  std::optional<std::string> volumePath(std::string_view bsdName) const override;

 private:
  std::map<std::string, std::string, std::less<>> volumes_;
};

// The mount table of a file in the form of /proc/self/mountinfo, read anew on
// every look-up (volumes come and go).
class MountInfoResolver final : public VolumeResolver {
 public:
  explicit MountInfoResolver(std::string path = "/proc/self/mountinfo") : path_(std::move(path)) {}
  std::optional<std::string> volumePath(std::string_view bsdName) const override;

 private:
  std::string path_;
};

// The BSD name of a mount source under the rule above; nullopt when it has
// none.
std::optional<std::string> bsd_name_of_mount_source(std::string_view source);

// The volumes of mountinfo text that have a BSD name, first mount first.
std::map<std::string, std::string, std::less<>> volumes_in_mountinfo(std::string_view text);

// The resolver that disk descriptions use, consulted at each description;
// the mount table of this process unless replaced. Returns the one it
// replaces; a null resolver puts the mount table back.
std::shared_ptr<const VolumeResolver> set_volume_resolver(std::shared_ptr<const VolumeResolver> r);
std::shared_ptr<const VolumeResolver> volume_resolver();

}  // namespace kt::da
