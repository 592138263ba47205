#include "disk_arbitration.h"

#include "CFString.h"
#include "CFURL.h"

#include <cstring>

DASessionRef DASessionCreate() { return std::make_shared<DASession>(); }

void DASessionScheduleWithDispatchQueue(const DASessionRef& session, dispatch_queue_t queue) {
  if (session) session->setQueue(queue);
}

DADiskRef DADiskCreateFromBSDName(const DASessionRef& session, const char* name) {
  if (!session || name == nullptr) return nullptr;
  // Never look further than one character past the longest disk name.
  const std::string_view text(name, strnlen(name, 9));
  if (!kt::da::is_valid_bsd_name(text)) return nullptr;
  return std::make_shared<DADisk>(session, std::string(text));
}

const char* DADiskGetBSDName(const DADiskRef& disk) {
  return disk ? disk->bsdName().c_str() : nullptr;
}

CFDictionaryRef DADiskCopyDescription(const DADiskRef& disk) {
  if (!disk) return nullptr;
  CFMutableDictionaryRef description = CFDictionaryCreateMutable();
  CFDictionarySetValue(description, kDADiskDescriptionMediaBSDNameKey,
                       CFStringCreateWithCString(disk->bsdName().c_str()));
  if (const auto path = kt::da::volume_resolver()->volumePath(disk->bsdName())) {
    // A path that is not a usable folder location (relative, not UTF-8) is
    // left out, with the URL layer's log line.
    if (CFURLRef url = CFURLCreateWithFileSystemPath(*path, kCFURLPOSIXPathStyle, true)) {
      CFDictionarySetValue(description, kDADiskDescriptionVolumePathKey, url);
    }
  }
  return description;
}
