// Disk arbitration: a session, disks named by BSD name, and their
// descriptions with the path of the mounted volume.
//
// Sessions and disks are held through std::shared_ptr: letting the last
// reference go releases them. A disk keeps its session alive.
//
// A session may be scheduled on a dispatch queue and unscheduled (a null
// queue); it registers nothing on the queue and calls nothing, since no
// callbacks are offered.
//
// Disk names are checked before anything else is done with them: only
// "disk" followed by 1 to 4 characters of [A-Za-z0-9] is a disk ("disk2",
// "disk2s1"). Which volume a name stands for is decided by the process's
// volume resolver (volume_resolver.h: the mount table, or a table that a test
// installs), asked anew for every description.
#pragma once

#include "CFDictionary.h"
#include "dispatch_queue.h"
#include "volume_resolver.h"

#include <atomic>
#include <memory>
#include <string>

class DASession {
 public:
  dispatch_queue_t queue() const { return queue_.load(); }
  void setQueue(dispatch_queue_t queue) { queue_.store(queue); }

 private:
  std::atomic<dispatch_queue_t> queue_{nullptr};
};
using DASessionRef = std::shared_ptr<DASession>;

class DADisk {
 public:
  DADisk(DASessionRef session, std::string bsdName)
      : session_(std::move(session)), bsdName_(std::move(bsdName)) {}
  const DASessionRef& session() const { return session_; }
  const std::string& bsdName() const { return bsdName_; }

 private:
  const DASessionRef session_;
  const std::string bsdName_;
};
using DADiskRef = std::shared_ptr<DADisk>;

// Keys of a disk description.
// The disk's BSD name (a string).
constexpr const char* kDADiskDescriptionMediaBSDNameKey = "DAMediaBSDName";
// The folder of the disk's mounted volume (a folder URL); absent when the
// disk has no mounted volume.
constexpr const char* kDADiskDescriptionVolumePathKey = "DAVolumePath";

DASessionRef DASessionCreate();

// Schedules the session on queue, or unschedules it when queue is null.
// A null session is ignored.
void DASessionScheduleWithDispatchQueue(const DASessionRef& session, dispatch_queue_t queue);

// The disk of a BSD name; null for a null session or name, or a name that is
// not a disk name (see above). A well-formed name gives a disk whether or
// not such a disk is attached: its description tells what there is.
DADiskRef DADiskCreateFromBSDName(const DASessionRef& session, const char* name);

// The disk's BSD name; null for a null disk.
const char* DADiskGetBSDName(const DADiskRef& disk);

// A new dictionary describing the disk as it is now: its BSD name, and the
// volume path when a volume of the disk is mounted. Null for a null disk.
CFDictionaryRef DADiskCopyDescription(const DADiskRef& disk);
