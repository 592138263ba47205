// The Image Capture device framework, as a device module sees it.
//
// A device module is a process. Its main() fills the callback table
// gICDScannerCallbackFunctions, records its options in gArgc/gArgv and calls
// ICD_ScannerMain(), which runs the framework until the module is to quit:
//
// - The calling thread runs the main run loop (CFRunLoopRun); work that the
//   module performs on the main thread (button presses) runs there.
// - One framework thread makes every callback, one at a time; each callback
//   is answered before the next one starts. A scan runs whole inside the
//   start-scan callback (slot 20).
// - At start-up the framework opens location 0 through slot 0; the module
//   answers by naming the location it serves with ICDConnectUSBDevice, which
//   the framework then opens through slot 0 with a new device record. A
//   successful open of a non-zero location makes a device: the framework
//   gives its record the next object id and asks for its properties
//   (slot 11).
// - Scanning applications (clients) are other processes of the same user.
//   They reach the framework over a Unix-domain socket (see
//   ICAClient.h for where it lives and how a client finds it) and speak to
//   the device that they hold; notifications that the module sends for a
//   device go to the client that holds it, and the client's replies come
//   back to ICDSendNotificationAndWaitForReply.
// - ICD_ScannerMain returns when a client asks the framework to quit, on
//   SIGTERM/SIGINT, or (a module started on demand, ICDHost.h) once no
//   client has been connected for its idle time, after the running callback
//   has finished and every open device has been closed through its close
//   callback (slot 2). A scan that runs then ends at its next band, which
//   counts as cancelled.
// - A client that goes away lets go of its device: the waits for its replies
//   end as cancels, and the framework closes the scanner session that it
//   left open (slot 15) once its scan has ended.
//
// Status codes are 16-bit values (ICAError); 0 means success.
//
// Dictionaries, strings, numbers and data are the property-list values of
// the CoreFoundation layer (shared handles: an empty handle is "none").
#pragma once

#include <CoreFoundation.h>
#include <CoreGraphics.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// ---- Basic types --------------------------------------------------------

// A 16-bit status toward or from the framework; 0 is success.
using ICAError = int16_t;

// A four-character code, first character in the most significant byte:
// ICDFourCharCode("icdv") == 0x69636476.
using OSType = uint32_t;
constexpr OSType ICDFourCharCode(const char (&code)[5])
{
    return (OSType(uint8_t(code[0])) << 24) | (OSType(uint8_t(code[1])) << 16) |
           (OSType(uint8_t(code[2])) << 8) | OSType(uint8_t(code[3]));
}

// ---- Status codes -------------------------------------------------------

// The answers that device modules give.
constexpr ICAError kICDNoErr = 0;
// Bad argument, unrecognised message, no such object, no scanner in the
// record. Also the framework's answer to ICDConnectUSBDevice(0) and to a
// call with a missing record or block.
constexpr ICAError kICDParamErr = -50;
// An image index that is not below the number of scanned images.
constexpr ICAError kICDIndexOutOfRangeErr = -9907;
// The captured image cannot be read.
constexpr ICAError kICDImageUnreadableErr = -9912;
// Opening an open scanner session, or closing one that is not open.
constexpr ICAError kICDSessionStateErr = -9921;
// A set-parameters request without a parameter dictionary.
constexpr ICAError kICDNoParametersErr = -1;

// The framework's own answers (never given by a module).
// The callback slot is empty: the module does not support the request.
constexpr ICAError kICDNotSupportedErr = -9940;
// Another client holds the device.
constexpr ICAError kICDDeviceBusyErr = -9941;
// The client does not hold the device it addresses.
constexpr ICAError kICDNotHolderErr = -9942;
// No device or object has that id.
constexpr ICAError kICDNoSuchObjectErr = -9943;
// No client holds the device that a notification is addressed to, so it
// could not be delivered.
constexpr ICAError kICDNoClientErr = -9944;
// A client's message is malformed, truncated, oversized or wrongly typed.
constexpr ICAError kICDBadMessageErr = -9945;
// The framework is quitting; the request was not run.
constexpr ICAError kICDQuittingErr = -9946;
// Client side: the connection to the framework failed or was lost.
constexpr ICAError kICDConnectionErr = -9947;

// A client's reply to a band notification that means the user cancelled.
constexpr int32_t kICDUserCanceledReply = -128;

// ---- Four-character codes -----------------------------------------------

// Object types and subtypes (ICAObjectInfo).
constexpr OSType kICAObjectTypeDevice = ICDFourCharCode("icdv");   // a device
constexpr OSType kICAObjectSubtypeScanner = ICDFourCharCode("scan");  // ... that scans
constexpr OSType kICAObjectTypeFile = ICDFourCharCode("file");     // a scanned image
constexpr OSType kICAObjectSubtypeImage = ICDFourCharCode("imag");

// Message types of the send-message block.
constexpr OSType kICDMessageArea = ICDFourCharCode("area");        // overview overlay
constexpr OSType kICDMessageLastButton = ICDFourCharCode("btn?");  // last button pressed

// Button codes.
constexpr OSType kICAButtonScan = ICDFourCharCode("scan");
constexpr OSType kICAButtonCopy = ICDFourCharCode("copy");
constexpr OSType kICAButtonMail = ICDFourCharCode("mail");
constexpr OSType kICAButtonWeb = ICDFourCharCode("web ");

// ---- Records ------------------------------------------------------------

// The type and subtype of an object.
struct ICAObjectInfo {
    OSType objectType;     // kICAObjectTypeDevice or kICAObjectTypeFile
    OSType objectSubtype;  // kICAObjectSubtypeScanner or kICAObjectSubtypeImage
};

// The framework's record of an object (a device or a scanned image).
// A device's record belongs to the framework: it is passed to the open
// callback, stays at the same address until the device's close callback has
// returned, and is passed to every callback for that device.
struct ScannerObjectInfo {
    uint32_t icaObject;         // object id; device ids are given by the
                                // framework at open, image ids by
                                // ICDScannerNewObjectInfoCreated (from 1)
    uint64_t reserved;          // not used
    ICAObjectInfo icaObjectInfo;  // type and subtype
    uint32_t uniqueID;          // not used by this system
    uint64_t uniqueIDFireWire;  // not used by this system
    uint32_t thumbnailSize;     // bytes of the thumbnail (a device: 1)
    uint32_t dataSize;          // bytes of the object's data (an image: its
                                // file's size, low 32 bits)
    uint32_t dataWidth;         // an image: width in pixels
    uint32_t dataHeight;        // an image: height in pixels
    char name[32];              // UTF-8, zero-terminated (at most 31 bytes)
    char creationDate[20];      // "%Y:%m:%d %H:%M:%S" local time, zero-
                                // terminated, or "0000:00:00 00:00:00"
    uint32_t flags;             // 0 in this system
    void* privateData;          // the module's object behind the record
    uint32_t tag;               // not used by this system
};

// The header that every parameter block begins with.
struct ICDHeader {
    ICAError status;   // the module's answer, where a block carries it back
    uint64_t refCon;   // reference constant, not read by modules
};

// The part that the session, parameter and start blocks share after the
// header. The framework fills them; modules do not read them.
//   object:       the device's icaObject
//   objectInfo:   the device's type and subtype
//   connectionID: the number of the client's connection (from 1)
//   sessionID:    the client's session count on this device

// Open a scanner session (slot 14). Not read by modules.
struct ICD_ScannerOpenSessionPB {
    ICDHeader header;
    uint32_t object;
    ICAObjectInfo objectInfo;
    uint32_t connectionID;
    uint32_t sessionID;
};

// Close a scanner session (slot 15). Not read by modules.
struct ICD_ScannerCloseSessionPB {
    ICDHeader header;
    uint32_t object;
    ICAObjectInfo objectInfo;
    uint32_t connectionID;
    uint32_t sessionID;
};

// Get the selected functional unit's parameters (slot 17).
struct ICD_ScannerGetParametersPB {
    ICDHeader header;
    uint32_t object;
    ICAObjectInfo objectInfo;
    uint32_t connectionID;
    uint32_t sessionID;
    // The framework's empty dictionary, which the module fills; its
    // contents go to the client. None: the module answers -50.
    CFMutableDictionaryRef theDict;
};

// Set the selected functional unit's parameters (slot 18).
struct ICD_ScannerSetParametersPB {
    ICDHeader header;
    uint32_t object;
    ICAObjectInfo objectInfo;
    uint32_t connectionID;
    uint32_t sessionID;
    // The client's request dictionary. None: the module answers -1.
    CFDictionaryRef theDict;
};

// Start a scan (slot 20). Not read by modules.
struct ICD_ScannerStartPB {
    ICDHeader header;
    uint32_t object;
    ICAObjectInfo objectInfo;
    uint32_t connectionID;
    uint32_t sessionID;
};

// A message to the device (part of the send-message block).
struct ICAMessage {
    OSType messageType;  // kICDMessageArea, kICDMessageLastButton, ...
    uint32_t startByte;  // not read by modules (0)
    // The message's data:
    // - 'area' (kICDMessageArea) carries a property-list value: dataPtr
    //   points at a CFTypeRef that holds it (the framework keeps it alive for
    //   the call) and dataSize is kICDMessageValueDataSize. The value is the
    //   client's and may be of any type: the module checks that it is a
    //   dictionary.
    // - every other message type carries bytes: dataPtr points at a buffer
    //   of dataSize bytes (the client's data, zeroed up to the size that the
    //   client asked for), which the module may fill ('btn?': 4 bytes that
    //   receive the button code) and whose contents go back to the client.
    // dataPtr is null (and dataSize 0) when the client sent no data.
    void* dataPtr;
    uint32_t dataSize;
    // Filled by the module with a result of the message ('btn?': the
    // button code); goes back to the client.
    uint32_t dataType;
};

// dataSize of a message whose data is a property-list value.
constexpr uint32_t kICDMessageValueDataSize = sizeof(CFTypeRef);

// The most bytes of data (a band's pixels, an overlay) that one notification
// carries to a client; a client refuses a notification with more.
constexpr uint32_t kICDMaxNotificationDataSize = 512u << 20;

// The send-message block (slot 10).
struct ICD_ScannerSendMessagePB {
    ICDHeader header;          // status: the module's answer
    uint32_t object;           // the device's icaObject
    ICAObjectInfo objectInfo;  // the device's type and subtype
    uint32_t connectionID;     // the client's connection number
    ICAMessage message;        // the message
    uint32_t totalDataSize;    // not read by modules (the data's size)
    int32_t result;            // the module's result: -50 for a message
                               // type that it does not answer
};

// The completion routine of slot 10: the module calls it with the block
// when it answered 0. It runs at once, on the calling thread.
using ICDCompletion = void (*)(ICD_ScannerSendMessagePB* pb);

// A notification request: handed to ICDSendNotification and
// ICDSendNotificationAndWaitForReply. Start from a zeroed request
// (ICDNotificationRequest request{}).
struct ICDNotificationRequest {
    ICDHeader header;                        // zeroed; status unused
    CFMutableDictionaryRef notificationDictionary;  // the notification
    int32_t replyCode;                       // the client's reply (wait
                                             // only; 0 otherwise)
};

// ---- Notification dictionaries ------------------------------------------

// Keys. Every notification carries kICANotificationICAObjectKey (an
// unsigned 32-bit number: the device's icaObject, or the new image's for
// object added) and kICANotificationTypeKey (a string, one of the types
// below); the framework routes it by the object key.
extern const CFStringRef kICANotificationICAObjectKey;
extern const CFStringRef kICANotificationTypeKey;
extern const CFStringRef kICANotificationSubTypeKey;
// Data of a notification (the overview overlay: packed RGB bytes).
extern const CFStringRef kICANotificationDataKey;
extern const CFStringRef kICANotificationScannerButtonTypeKey;   // a number: button code
extern const CFStringRef kICANotificationScannerDocumentNameKey; // a string: a path

// Types.
extern const CFStringRef kICANotificationTypeDeviceStatusInfo;
extern const CFStringRef kICANotificationTypeDeviceStatusError;
extern const CFStringRef kICANotificationTypeScannerButtonPressed;
extern const CFStringRef kICANotificationTypeScannerOverviewOverlayAvailable;
extern const CFStringRef kICANotificationTypeScanProgressStatus;
extern const CFStringRef kICANotificationTypeScannerPageDone;
extern const CFStringRef kICANotificationTypeObjectAdded;
extern const CFStringRef kICANotificationTypeScannerScanDone;
extern const CFStringRef kICANotificationTypeTransactionCanceled;

// Subtypes (kICANotificationSubTypeKey) of device-status notifications.
extern const CFStringRef kICANotificationSubTypeWarmUpStarted;
extern const CFStringRef kICANotificationSubTypeWarmUpDone;
extern const CFStringRef kICANotificationSubTypePerformOverviewScan;

// The band entries that ICDAddImageInfoToNotificationDictionary and
// ICDAddBandInfoToNotificationDictionary write (all unsigned 32-bit numbers
// unless said otherwise).
extern const CFStringRef kICANotificationImageWidthKey;
extern const CFStringRef kICANotificationImageHeightKey;
extern const CFStringRef kICANotificationImageBytesPerRowKey;
extern const CFStringRef kICANotificationImageStartRowKey;
extern const CFStringRef kICANotificationImageNumberOfRowsKey;
extern const CFStringRef kICANotificationImageDataSizeKey;
// The band's pixel bytes (data); present only when the band carries pixels.
extern const CFStringRef kICANotificationImageDataKey;
// Band information (ICDAddBandInfoToNotificationDictionary only).
extern const CFStringRef kICANotificationImageBitsPerPixelKey;
extern const CFStringRef kICANotificationImageBitsPerComponentKey;
extern const CFStringRef kICANotificationImageSamplesPerPixelKey;
extern const CFStringRef kICANotificationImageByteOrderKey;   // 0: as stored
extern const CFStringRef kICANotificationImagePixelDataTypeKey; // 1 gray, 2 RGB, 5 CMYK

// ---- Property keys and types --------------------------------------------

// The device's name, in the dictionary of the device-properties callback.
extern const CFStringRef kICAUserAssignedDeviceNameKey;
// A network device's service name, in the parameters of a network open.
extern const CFStringRef kICABonjourServiceNameKey;
// The type identifier of the framework's raw image document.
extern const CFStringRef kICUTTypeRaw;

// ---- The callback table -------------------------------------------------

// Slot 0: open the device at a 32-bit location; the module fills the
// record (which the framework zeroed) and answers 0. Location 0 is the
// framework's first open at start-up.
using ICDScannerOpenUSBDeviceProc = ICAError (*)(uint32_t locationID, ScannerObjectInfo* deviceRecord);
// Slot 1: open a device at a location with its registry path. The
// framework's default passes the location to slot 0.
using ICDScannerOpenUSBDeviceWithPathProc = ICAError (*)(uint32_t locationID, const char* ioRegPath,
                                                          ScannerObjectInfo* deviceRecord);
// Slot 2: close the device. Slot 3: look for a button press. Slot 5:
// clean up before the framework closes the device at exit.
using ICDScannerDeviceProc = ICAError (*)(ScannerObjectInfo* deviceRecord);
// Slot 4: fill the client's record with that of the scanned image at index.
using ICDScannerGetObjectInfoProc = ICAError (*)(ScannerObjectInfo* deviceRecord, uint32_t index,
                                                  ScannerObjectInfo* imageRecord);
// Slot 8: read length bytes of the image's file from offset into buffer.
// dataType is not read (0). The buffer is zeroed by the framework.
using ICDScannerReadFileDataProc = ICAError (*)(ScannerObjectInfo* imageRecord, uint32_t dataType,
                                                 void* buffer, uint32_t offset, uint32_t* length);
// Slot 10: answer a message.
using ICDScannerSendMessageProc = ICAError (*)(ScannerObjectInfo* deviceRecord,
                                                ICD_ScannerSendMessagePB* pb, ICDCompletion completion);
// Slot 11: add the device's properties to the framework's dictionary.
using ICDScannerAddPropertiesProc = ICAError (*)(ScannerObjectInfo* deviceRecord,
                                                  CFMutableDictionaryRef dict);
// Slot 12: open a device named by a 64-bit GUID. Framework default: not
// supported.
using ICDScannerOpenGUIDDeviceProc = ICAError (*)(uint64_t guid, ScannerObjectInfo* deviceRecord);
// Slots 14, 15, 17, 18, 20.
using ICDScannerOpenSessionProc = ICAError (*)(ScannerObjectInfo* deviceRecord, ICD_ScannerOpenSessionPB* pb);
using ICDScannerCloseSessionProc = ICAError (*)(ScannerObjectInfo* deviceRecord, ICD_ScannerCloseSessionPB* pb);
using ICDScannerGetParametersProc = ICAError (*)(ScannerObjectInfo* deviceRecord, ICD_ScannerGetParametersPB* pb);
using ICDScannerSetParametersProc = ICAError (*)(ScannerObjectInfo* deviceRecord, ICD_ScannerSetParametersPB* pb);
using ICDScannerStartProc = ICAError (*)(ScannerObjectInfo* deviceRecord, ICD_ScannerStartPB* pb);
// Slot 21: open a network device described by a parameter dictionary.
// Framework default: not supported.
using ICDScannerOpenNetworkDeviceProc = ICAError (*)(CFDictionaryRef params, ScannerObjectInfo* deviceRecord);
// Slots the framework never calls (6, 7, 9, 13, 16, 19, 22, 23); a module
// may put a stub there or empty them.
using ICDScannerReservedProc = ICAError (*)(ScannerObjectInfo* record, void* pb);

// When the framework calls each slot:
//   0  at start-up (location 0) and for each ICDConnectUSBDevice
//   2  for each open device, when the framework quits (after slot 5)
//   3  a client's acquire-button-press request
//   4  a client's image-object-info request (and before each file read)
//   5  for each open device, when the framework quits
//   8  a client's file-data request
//   10 a client's message ('area', 'btn?', ...)
//   11 after a device opened, and for a client's device-properties request
//   14, 15, 17, 18, 20  a client's session, parameter and scan requests
//   1, 12, 21  never by this framework (their defaults are for modules that
//              chain to them)
//
// The table: 24 function pointers; slot n is the n-th, counted from 0. The
// framework starts it with its defaults in slots 1, 12 and 21 and every
// other slot empty; main() writes the slots that it supports and may empty
// others. A slot that is empty when the framework needs it makes the
// request answer kICDNotSupportedErr.
struct ICD_ScannerCallbackFunctions {
    ICDScannerOpenUSBDeviceProc openUSBDevice;                 // 0
    ICDScannerOpenUSBDeviceWithPathProc openUSBDeviceWithPath; // 1  default
    ICDScannerDeviceProc closeDevice;                          // 2
    ICDScannerDeviceProc acquireButtonPress;                   // 3
    ICDScannerGetObjectInfoProc getObjectInfo;                 // 4
    ICDScannerDeviceProc cleanup;                              // 5
    ICDScannerReservedProc reserved6;                          // 6
    ICDScannerReservedProc reserved7;                          // 7
    ICDScannerReadFileDataProc readFileData;                   // 8
    ICDScannerReservedProc reserved9;                          // 9
    ICDScannerSendMessageProc sendMessage;                     // 10
    ICDScannerAddPropertiesProc addPropertiesToDictionary;     // 11
    ICDScannerOpenGUIDDeviceProc openGUIDDevice;               // 12 default
    ICDScannerReservedProc reserved13;                         // 13
    ICDScannerOpenSessionProc openSession;                     // 14
    ICDScannerCloseSessionProc closeSession;                   // 15
    ICDScannerReservedProc reserved16;                         // 16
    ICDScannerGetParametersProc getParameters;                 // 17
    ICDScannerSetParametersProc setParameters;                 // 18
    ICDScannerReservedProc reserved19;                         // 19
    ICDScannerStartProc startScan;                             // 20
    ICDScannerOpenNetworkDeviceProc openNetworkDevice;         // 21 default
    ICDScannerReservedProc reserved22;                         // 22
    ICDScannerReservedProc reserved23;                         // 23
};
constexpr size_t kICDScannerCallbackSlots = 24;
static_assert(sizeof(ICD_ScannerCallbackFunctions) == kICDScannerCallbackSlots * sizeof(void (*)()));

extern ICD_ScannerCallbackFunctions gICDScannerCallbackFunctions;

// The module's own argument list for the open callback: gArgc entries of
// gArgv (the module sets 2: the program name and a copy of its -d value).
// Empty (0) until the module sets them.
extern int gArgc;
extern std::vector<std::string> gArgv;

// ---- Entry points -------------------------------------------------------

// Runs the framework on the calling thread with the module's callback
// table, until a client asks it to quit or SIGTERM/SIGINT arrives. The
// arguments are the process's own (argv[0] names the module's socket, see
// ICAClient.h). Answers the process's exit status: 0 after an orderly end,
// 1 when the framework could not start (no socket).
int ICD_ScannerMain(int argc, char* argv[]);

// Asks the framework to open a location through slot 0. The open runs
// later, on the framework thread, after the running callback. Answers 0
// when the open is queued; kICDParamErr for location 0 (which would make
// the framework open location 0 again, for ever); kICDQuittingErr when the
// framework is not running or is quitting.
ICAError ICDConnectUSBDevice(uint32_t locationID);

// Sends a notification to the client that holds the addressed device.
// Answers 0 when it is on its way; kICDParamErr without a request, a
// dictionary or a valid object key; kICDNoSuchObjectErr for an object the
// framework does not know; kICDNoClientErr when no client holds the device.
// The request's replyCode is set to 0.
ICAError ICDSendNotification(ICDNotificationRequest* pb);

// The same, then waits for the client's reply and stores it in replyCode.
// A client that disconnects, releases the device, never replies within the
// framework's reply limit (minutes), or the framework quitting, counts as
// the reply kICDUserCanceledReply with status 0, so that a scan never hangs
// for a vanished client. No client holding the device: the same.
// Band pixels named by the dictionary are sent before it returns or are
// copied, so the caller may reuse its buffer at once.
ICAError ICDSendNotificationAndWaitForReply(ICDNotificationRequest* pb);

// Announces a new image object of the device at the index of the module's
// list that slot 4 answers for it; the framework gives it the next object
// id (counted from 1, shared with devices) and stores it in *newICAObject.
// kICDParamErr for a record that is not one of the framework's open devices
// or a null id pointer.
ICAError ICDScannerNewObjectInfoCreated(const ScannerObjectInfo* parentRecord, uint32_t index,
                                        uint32_t* newICAObject);

// The colour space for a page: 1 sample gray, 3 RGB, 4 CMYK; none for any
// other count or for bits per pixel that are not a multiple of the samples.
// The object id, ColorSync mode, abstract profile and profile path are
// accepted and not used: the device colour spaces carry no profile, and no
// profile file is written. The caller owns the answer.
CGColorSpaceRef ICDCreateColorSpace(uint32_t bitsPerPixel, uint32_t samplesPerPixel, uint32_t icaObject,
                                    CFStringRef colorSyncMode, CFDataRef abstractProfile,
                                    const char* profilePath);

// Adds a band to a notification dictionary: width, height, bytes per row,
// start row, number of rows and data size, and, when dataBuffer is given
// and dataSize is not 0, the band's pixels as its data entry. The pixels
// are referred to, not copied: the buffer must stay valid until the
// notification has been sent. kICDParamErr without a dictionary.
ICAError ICDAddImageInfoToNotificationDictionary(CFMutableDictionaryRef dict, uint32_t width, uint32_t height,
                                                 uint32_t bytesPerRow, uint32_t dataStartRow,
                                                 uint32_t dataNumberOfRows, uint32_t dataSize,
                                                 void* dataBuffer);

// The same with the band's pixel format: bits per pixel and per component,
// samples per pixel, byte order (0), pixel data type.
ICAError ICDAddBandInfoToNotificationDictionary(CFMutableDictionaryRef dict, uint32_t width, uint32_t height,
                                                uint32_t bitsPerPixel, uint32_t bitsPerComponent,
                                                uint32_t numComponents, uint32_t byteOrder,
                                                uint32_t pixelDataType, uint32_t bytesPerRow,
                                                uint32_t dataStartRow, uint32_t dataNumberOfRows,
                                                uint32_t dataSize, void* dataBuffer);

// The band-information function, found at run time: a module looks it up
// instead of linking it. Answers the framework's function, or null when the
// framework has none (then the band goes without band information). It is
// resolved once per process; a caller may keep the answer.
using ICDAddBandInfoProc = decltype(&ICDAddBandInfoToNotificationDictionary);
ICDAddBandInfoProc ICDLookUpAddBandInfoFunction();

// ---- Record helpers -----------------------------------------------------

// Stores name in record.name as UTF-8, cut to at most 31 bytes at a
// character boundary, and zero-terminated.
void ICDSetObjectName(ScannerObjectInfo& record, std::string_view name);

// Stores the local time of t in record.creationDate ("%Y:%m:%d %H:%M:%S"),
// or "0000:00:00 00:00:00" when no date can be formed.
void ICDSetCreationDate(ScannerObjectInfo& record, std::time_t t);
