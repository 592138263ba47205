// Disk arbitration: disk names valid and invalid against a table of mounted
// volumes, the mount-table naming rule, sessions and queues.
#include "disk_arbitration.h"
#include "temp_folder.h"

#include "CFString.h"
#include "CFURL.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

namespace {

using kt::da::TableResolver;
using Volumes = std::map<std::string, std::string, std::less<>>;

// Installs a resolver for one test and puts the previous one back.
class ScopedResolver {
 public:
  explicit ScopedResolver(std::shared_ptr<const kt::da::VolumeResolver> r)
      : previous_(kt::da::set_volume_resolver(std::move(r))) {}
  ~ScopedResolver() { kt::da::set_volume_resolver(previous_); }

 private:
  std::shared_ptr<const kt::da::VolumeResolver> previous_;
};

// The volume path of a description: nullopt when it has none; "<not a
// folder URL>" when the entry is there but is not a folder URL.
std::optional<std::string> volumePathOf(const CFDictionaryRef& description) {
  CFTypeRef value = CFDictionaryGetValue(description, kDADiskDescriptionVolumePathKey);
  if (!value) return std::nullopt;
  CFURLRef url = CFURLCast(value);
  if (!url || !CFURLHasDirectoryPath(url)) return "<not a folder URL>";
  return CFURLGetFileSystemPath(url);
}

TEST(DiskArbitration, DiskNamesAgainstATableOfVolumes) {
  // The table also holds entries for names that must be refused: the check
  // comes before any look-up.
  ScopedResolver table(std::make_shared<TableResolver>(Volumes{
      {"disk2s1", "/Volumes/KT6581"},
      {"disk10s1", "/media/scan disk"},
      {"disk3", "/mnt/d3"},
      {"diskA0b", "/mnt/letters"},
      {"disk10s12", "/mnt/too-long"},
      {"disk2s1/../../etc", "/etc"},
      {"/dev/disk2s1", "/mnt/dev"},
  }));
  const DASessionRef session = DASessionCreate();

  struct Case {
    std::string name;
    bool disk;                               // a disk object is made
    std::optional<std::string> volumePath;  // its description's volume path
  };
  const Case cases[] = {
      {"disk2s1", true, "/Volumes/KT6581"},
      {"disk10s1", true, "/media/scan disk"},  // four characters after "disk"
      {"disk3", true, "/mnt/d3"},
      {"diskA0b", true, "/mnt/letters"},
      {"disk4", true, std::nullopt},  // no mounted volume
      {"disk9s9", true, std::nullopt},
      {"disk", false, std::nullopt},
      {"disk10s12", false, std::nullopt},  // five characters after "disk"
      {"disk2s1/../../etc", false, std::nullopt},
      {"/dev/disk2s1", false, std::nullopt},
      {"disk2 s1", false, std::nullopt},
      {"disk2\n", false, std::nullopt},
      {"disk-1", false, std::nullopt},
      {"disk\xc3\xa9", false, std::nullopt},
      {"DISK2", false, std::nullopt},
      {"rdisk2", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(kt::da::is_valid_bsd_name(k.name), k.disk);
    DADiskRef disk = DADiskCreateFromBSDName(session, k.name.c_str());
    ASSERT_EQ(disk != nullptr, k.disk);
    if (!disk) continue;
    EXPECT_STREQ(DADiskGetBSDName(disk), k.name.c_str());
    CFDictionaryRef description = DADiskCopyDescription(disk);
    ASSERT_TRUE(description);
    EXPECT_EQ(CFStringGetString(CFStringCast(
                  CFDictionaryGetValue(description, kDADiskDescriptionMediaBSDNameKey))),
              k.name);
    EXPECT_EQ(volumePathOf(description), k.volumePath);
  }

  EXPECT_EQ(DADiskCreateFromBSDName(session, nullptr), nullptr);
  EXPECT_EQ(DADiskCreateFromBSDName(nullptr, "disk2s1"), nullptr);
  EXPECT_EQ(DADiskCopyDescription(nullptr), nullptr);
  EXPECT_EQ(DADiskGetBSDName(nullptr), nullptr);
}

TEST(DiskArbitration, ADescriptionShowsTheVolumesOfItsMoment) {
  const DASessionRef session = DASessionCreate();
  DADiskRef disk = DADiskCreateFromBSDName(session, "disk2s1");
  ASSERT_TRUE(disk);
  {
    ScopedResolver none(std::make_shared<TableResolver>(Volumes{}));
    EXPECT_EQ(volumePathOf(DADiskCopyDescription(disk)), std::nullopt);
  }
  {
    ScopedResolver mounted(std::make_shared<TableResolver>(Volumes{{"disk2s1", "/Volumes/Scan"}}));
    EXPECT_EQ(volumePathOf(DADiskCopyDescription(disk)), "/Volumes/Scan");
  }
  {
    // A mount path that is no folder location is left out.
    ScopedResolver odd(std::make_shared<TableResolver>(Volumes{{"disk2s1", "relative/path"}}));
    EXPECT_EQ(volumePathOf(DADiskCopyDescription(disk)), std::nullopt);
  }
}

// Lines in the form of /proc/self/mountinfo, with the name each one gives.
constexpr const char* kMountInfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "40 22 7:3 /QSCAN /bind/qscan rw - iso9660 /dev/loop3 ro\n"  // part of disk3: not its volume
    "30 22 7:2 / /media/user/KT\\040Scan rw,nosuid shared:5 - vfat /dev/loop2p1 rw\n"
    "31 22 7:3 / /mnt/image rw - iso9660 /dev/loop3 ro\n"
    "32 22 0:50 / /srv/disk5 rw - tmpfs disk5 rw,size=1024k\n"
    "34 22 7:2 / /second/mount rw - vfat /dev/loop2p1 rw\n"  // disk2s1 again: the first stays
    "35 22 259:1 / /data rw - ext4 /dev/nvme0n1p1 rw\n"
    "36 22 7:123 / /x rw - ext4 /dev/loop123p45 rw\n"  // "disk123s45" is too long
    "37 22 0:51 / /y\\134z rw master:3 propagate_from:2 - tmpfs /dev/disk7s1 rw\n"
    "38 22 0:52 / /fuse rw - fuse.sshfs user@host:/disk6 rw\n"  // a share is no disk
    "39 22 7:8 / /loopish rw - ext4 /dev/loop8x rw\n"
    "garbage\n"
    "41 22 7:9 / /z rw - ext4\n"  // cut short: no source
    "42 22 7:10 / /w rw shared:9 ext4 /dev/loop10 rw\n";  // no separator

TEST(DiskArbitration, TheMountTableNamesLoopDevicesAndDiskNamedSources) {
  const Volumes expected = {
      {"disk2s1", "/media/user/KT Scan"},
      {"disk3", "/mnt/image"},
      {"disk5", "/srv/disk5"},
      {"disk7s1", "/y\\z"},
  };
  EXPECT_EQ(kt::da::volumes_in_mountinfo(kMountInfo), expected);

  TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  std::ofstream(folder.file("mountinfo")) << kMountInfo;
  const kt::da::MountInfoResolver fromFile(folder.file("mountinfo"));
  EXPECT_EQ(fromFile.volumePath("disk2s1"), "/media/user/KT Scan");
  EXPECT_EQ(fromFile.volumePath("disk4"), std::nullopt);
  EXPECT_EQ(fromFile.volumePath("/dev/loop3"), std::nullopt);
  const kt::da::MountInfoResolver missing(folder.file("absent"));
  EXPECT_EQ(missing.volumePath("disk2s1"), std::nullopt);

  // Through a session, as the device module asks.
  ScopedResolver installed(std::make_shared<kt::da::MountInfoResolver>(folder.file("mountinfo")));
  DADiskRef disk = DADiskCreateFromBSDName(DASessionCreate(), "disk3");
  EXPECT_EQ(volumePathOf(DADiskCopyDescription(disk)), "/mnt/image");
}

TEST(DiskArbitration, SessionsAreScheduledOnTheGlobalQueueAndReleasedByTheirHolders) {
  dispatch_queue_t queue = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), queue);
  EXPECT_NE(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_HIGH, 0), queue);
  EXPECT_EQ(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 1), nullptr);
  EXPECT_EQ(dispatch_get_global_queue(7, 0), nullptr);

  DASessionRef session = DASessionCreate();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->queue(), nullptr);
  DASessionScheduleWithDispatchQueue(session, queue);
  EXPECT_EQ(session->queue(), queue);
  DASessionScheduleWithDispatchQueue(session, nullptr);
  EXPECT_EQ(session->queue(), nullptr);
  DASessionScheduleWithDispatchQueue(nullptr, queue);  // ignored

  // A disk keeps its session alive; both go with their last holder.
  std::weak_ptr<DASession> watch = session;
  DADiskRef disk = DADiskCreateFromBSDName(session, "disk2s1");
  session.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(disk->session(), watch.lock());
  disk.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
