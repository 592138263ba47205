// The device module's process entry and the framework's callbacks.
//
// KTModuleMain is the module's main(): it reads the one option -d (the part
// of a disk's BSD name after "disk"), fills the callback table, prepares the
// dictionary of open scanner objects and the disk-arbitration session, and
// hands control to ICD_ScannerMain until the module is to quit. The module's
// executables call it from their main() (the simulated one attaches its
// simulated KT6581 first).
//
// Locations. The framework names a device by a 32-bit location:
//   0           the framework's first open; the module answers by naming
//               the location it serves with ICDConnectUSBDevice;
//   0xDEADBEEF  the scanner without a disk (configuration from the module's
//               own resources);
//   any other   a disk, "disk" followed by the location's bytes read as
//               characters, lowest byte first, up to the first zero byte
//               (the -d value 2s1 packs to '2' | 's' << 8 | '1' << 16).
//
// Open scanner objects live in one dictionary, keyed by the location they
// were opened at and guarded by one mutex. Every callback finds its scanner
// object through that dictionary, never through a pointer alone: a record
// whose object is gone (or was never there) answers -50.
//
// Threads: the framework makes every callback on its own thread, one at a
// time; button presses reach the scanner objects on the main thread. The
// dictionary's mutex is held only around its look-ups, insertions and
// removals (with the destruction a removal causes) and never across a call
// into the framework.
#pragma once

#include "VirtualScanner.h"

#include <ICADevices.h>
#include <disk_arbitration.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// ---- Module-wide state ----------------------------------------------------------

// The scanner without a disk.
inline constexpr uint32_t kVirtualScannerLocation = 0xDEADBEEF;
// The longest -d value kept (a longer one is cut), and the longest that
// names a disk.
inline constexpr size_t kMaxDiskOptionLength = 30;
inline constexpr size_t kMaxDiskSuffixLength = 4;

// The key of an open scanner object: a USB location (a number; a 64-bit
// device GUID shares these keys) or a network device's service name.
using OpenScannerKey = std::variant<uint64_t, std::string>;

// The disk-arbitration session of the module; null outside KTModuleMain.
extern DASessionRef gDASession;

// ---- The process entry ----------------------------------------------------------

// The module's main(): answers the status of ICD_ScannerMain.
int KTModuleMain(int argc, char* argv[]);

// The steps of KTModuleMain, for tests that drive the callbacks without the
// framework host:
//   - reads the options ("d:") into gArgc and gArgv;
void KTModuleReadOptions(int argc, char* argv[]);
//   - fills gICDScannerCallbackFunctions;
void KTModuleFillCallbackTable();
//   - creates the dictionary of open scanner objects (when there is none)
//     and the disk-arbitration session, and removes what a module or a
//     client of this user that died left of its documents
//     (partial_document.h);
void KTModuleStart();
//   - releases the session and the dictionary, destroying the scanner
//     objects still open (observers removed, raw files closed, caches
//     deleted).
void KTModuleStop();

// ---- Locations --------------------------------------------------------------------

// The location of a disk suffix ("2s1"): its characters packed from the
// lowest byte. Null for a suffix that names no disk: empty, longer than
// four characters, or with a character outside [A-Za-z0-9].
std::optional<uint32_t> KTLocationForDiskSuffix(std::string_view suffix);
// The characters of a disk location, lowest byte first up to the first zero
// byte (at most four).
std::string KTDiskSuffixOfLocation(uint32_t location);

// The keys of the open scanner objects, in key order (for tests and tools).
std::vector<OpenScannerKey> KTOpenScannerKeys();

// ---- The callbacks ----------------------------------------------------------------
//
// Each answers the framework's 16-bit status. "No scanner" (a missing
// record, or one whose privateData names no open scanner object) answers
// -50.

ICAError _ICD_ScannerOpenUSBDevice(uint32_t locationID, ScannerObjectInfo* deviceRecord);
ICAError _ICD_ScannerCloseDevice(ScannerObjectInfo* deviceRecord);
ICAError _ICD_ScannerAcquireButtonPress(ScannerObjectInfo* deviceRecord);
ICAError _ICD_ScannerGetImageObjectInfo(ScannerObjectInfo* deviceRecord, uint32_t index,
                                        ScannerObjectInfo* imageRecord);
ICAError _ICD_ScannerSlot5Stub(ScannerObjectInfo* record);
ICAError _ICD_ScannerReadImageFileData(ScannerObjectInfo* imageRecord, uint32_t dataType, void* buffer,
                                       uint32_t offset, uint32_t* length);
ICAError _ICD_ScannerHandleMessage(ScannerObjectInfo* deviceRecord, ICD_ScannerSendMessagePB* pb,
                                   ICDCompletion completion);
ICAError _ICD_ScannerAddDeviceProperties(ScannerObjectInfo* deviceRecord, CFMutableDictionaryRef dict);
ICAError _ICD_ScannerBeginSession(ScannerObjectInfo* deviceRecord, ICD_ScannerOpenSessionPB* pb);
ICAError _ICD_ScannerEndSession(ScannerObjectInfo* deviceRecord, ICD_ScannerCloseSessionPB* pb);
ICAError _ICD_ScannerGetUnitParams(ScannerObjectInfo* deviceRecord, ICD_ScannerGetParametersPB* pb);
ICAError _ICD_ScannerSetUnitParams(ScannerObjectInfo* deviceRecord, ICD_ScannerSetParametersPB* pb);
ICAError _ICD_ScannerSlot19Stub(ScannerObjectInfo* record, void* pb);
ICAError _ICD_ScannerStartScan(ScannerObjectInfo* deviceRecord, ICD_ScannerStartPB* pb);

// ---- Routines that nothing in the system calls ------------------------------------

// Opens a device named by a 64-bit GUID (the dictionary key) and a registry
// path (not read), with a bare scanner object; fills the record as the USB
// open does. -50 for a GUID that is open already or a missing record.
ICAError _ICD_ScannerOpenGUIDDevice(uint64_t guid, const char* ioRegPath, ScannerObjectInfo* deviceRecord);
// Opens a network device whose parameters name it by
// kICABonjourServiceNameKey (the dictionary key), with a bare scanner
// object; fills the record as the USB open does. -50 without a name, for a
// name that is open already, or a missing record.
ICAError _ICD_ScannerOpenTCPIPDevice(const CFDictionaryRef& params, ScannerObjectInfo* deviceRecord);
// The location of the first attached KT6581 (vendor 0x2E5A, product
// 0xD011) on the USB host; 0 when there is none.
uint32_t findScannerLocationID();
