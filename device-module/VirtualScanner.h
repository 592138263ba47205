// The scanner object: the one object that stands for the KT6581 inside the
// device module.
//
// The open-device callback creates one for each device location that the
// framework opens and keeps it in the dictionary of open scanners; the other
// callbacks forward to its methods. It holds:
//   - its configuration: where "ScannerProperties.plist" and
//     "DeviceInfo.plist" were found (the module's resources, or the folder
//     "QSCAN" of a disk's volume), the loaded property list and the table of
//     functional units with localized vendor-feature labels;
//   - the parameter model of the selected functional unit (get and set
//     parameters, typed getters of capabilities and vendor features) and the
//     client's per-scan settings (progress mode, band size, document, colour-
//     sync mode, metadata, scan window);
//   - the scanner session, the status notifications and the buttons;
//   - the list of scanned images;
//   - the scan itself (scan transaction, raw image file and documents, band
//     delivery, overview overlay), whose methods are declared here and
//     defined in their own source files.
//
// Ownership: scanner objects are held by std::shared_ptr (the dictionary of
// open scanners holds one; a button press queued for the main thread holds a
// weak reference and is skipped when the object is gone by then). The
// object owns its dictionaries, its images and its raw file.
//
// Threads: the framework calls the initializers and every request method on
// its callback thread, one call at a time. Button presses arrive on the
// Darwin notify centre's thread and are handed to the main thread, where
// setLastButtonPressed() records and announces them. Every property is read
// and written whole (atomically, or under a lock of its own); the unit table
// and the scan window belong to the framework's thread.
#pragma once

#include "ScannedImage.h"
#include "module_support.h"
#include "partial_document.h"
#include "raw_image_header.h"

#include <CoreFoundation.h>
#include <CoreGraphics.h>
#include <ICADevices.h>
#include <cf_notification_center.h>
#include <disk_arbitration.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ---- Names and limits -------------------------------------------------------

// The working folder in the user's home folder, and the finished scan image
// in it.
inline constexpr const char* kWorkingFolderName = "KT6581";
inline constexpr const char* kSampleImageFileName = "ScanImage.jpg";

// The scanner's name when "ScannerProperties.plist" gives none.
inline constexpr const char* kUnknownScannerName = "Unknown Scanner";

// The longest wait after a functional unit switch; a longer "unitDelay" is
// cut to this.
inline constexpr uint32_t kMaxUnitDelaySeconds = 30;

// The band size when a set request gives none.
inline constexpr uint32_t kDefaultMaxProgressBandSize = 0x80000;

// The Darwin notifications of the scanner: four observed button presses and
// the two posted session states.
#define KT_VIRTUAL_SCANNER_NOTIFICATION_PREFIX "org.kt6581"
inline constexpr const char* kScanButtonPressedNotification =
    KT_VIRTUAL_SCANNER_NOTIFICATION_PREFIX ".VirtualScanner.scanButtonPressed";
inline constexpr const char* kCopyButtonPressedNotification =
    KT_VIRTUAL_SCANNER_NOTIFICATION_PREFIX ".VirtualScanner.copyButtonPressed";
inline constexpr const char* kEmailButtonPressedNotification =
    KT_VIRTUAL_SCANNER_NOTIFICATION_PREFIX ".VirtualScanner.emailButtonPressed";
inline constexpr const char* kWebButtonPressedNotification =
    KT_VIRTUAL_SCANNER_NOTIFICATION_PREFIX ".VirtualScanner.webButtonPressed";
inline constexpr const char* kScannerUnavailableNotification =
    KT_VIRTUAL_SCANNER_NOTIFICATION_PREFIX ".VirtualScanner.scannerUnavailable";
inline constexpr const char* kScannerAvailableNotification =
    KT_VIRTUAL_SCANNER_NOTIFICATION_PREFIX ".VirtualScanner.scannerAvailable";

// The keys of the unit table: a unit's decimal number ("0") holds its
// "unitProperties", the number followed by "-Delay" ("0-Delay") its delay.
// Every key of the table is formed here.
std::string functionalUnitKey(uint64_t unitNumber);
std::string functionalUnitDelayKey(std::string_view unitKey);

// The format of one page as band delivery computes it (after the warm-up
// notifications, from the colour space of the current parameters).
struct ScanPageFormat {
    CGColorSpaceRef colorSpace;                  // owned for the page
    uint32_t bitsPerComponent = 0;               // k
    uint32_t bitsPerPixel = 0;                   // p
    uint32_t samplesPerPixel = 0;                // s = p / k
    CGColorSpaceModel colorModel = kCGColorSpaceModelUnknown;
    uint32_t width = 0;                          // W
    uint32_t height = 0;                         // H
    uint64_t unpackedRowBytes = 0;               // n = W * s * (k / 8)
    uint32_t bitDepth = 0;
    uint32_t declaredBitsPerComponent = 0;       // 1 at bit depth 1, else k
    uint32_t declaredBitsPerPixel = 0;           // 1 at bit depth 1, else p
    uint64_t rowBytes = 0;                       // packed rows at bit depth 1, else n
    uint32_t pixelDataType = 0;                  // 1 monochrome, 5 CMYK, 2 other
};

// The raw image file's header for a page of this format at this resolution
// (orientation 1, no ColorSync mode).
RawImageFileHeaderFields rawImageFileHeaderFields(const ScanPageFormat& format, uint32_t resolution);

// How the bands of a page went: all delivered, cancelled by the client
// (a reply of -128), or stopped by a failure (the engine's lines, the raw
// file, a buffer); with the number of band notifications sent.
enum class BandOutcome { Delivered, Cancelled, Failed };
struct BandDeliveryResult {
    BandOutcome outcome = BandOutcome::Delivered;
    uint64_t bandsSent = 0;
};

class VirtualScanner : public std::enable_shared_from_this<VirtualScanner> {
    struct Key {
        explicit Key() = default;
    };

public:
    // ---- Creation and destruction --------------------------------------------

    // The designated initializer. With a disk name and a session, the disk's
    // volume holds the configuration in its folder "QSCAN" (the disk road);
    // without either, or when the disk or its description cannot be had, the
    // module's resources hold it (the bundle road). Creates the working
    // folder, loads "ScannerProperties.plist" and starts receiving button
    // presses. Null when a configuration file is missing or the disk has no
    // mounted volume.
    static std::shared_ptr<VirtualScanner> initWithDiskBSDNameAndDASession(
        const std::optional<std::string>& diskBSDName, const DASessionRef& session);
    // The bundle road: no disk name, no session.
    static std::shared_ptr<VirtualScanner> init();
    // Bare objects (not used by the module): the given value and the empty
    // list of scanned images; no configuration, no units, no button
    // observers.
    static std::shared_ptr<VirtualScanner> initWithLocationID(uint32_t locationID);
    static std::shared_ptr<VirtualScanner> initWithGUIDAndIORegPath(uint64_t guid, const char* ioRegPath);
    static std::shared_ptr<VirtualScanner> initWithParameters(const CFDictionaryRef& params);

    // Stops receiving button presses, closes a raw file that is still open,
    // lets the raw image go and deletes the raw cache.
    ~VirtualScanner();

    explicit VirtualScanner(Key);
    VirtualScanner(const VirtualScanner&) = delete;
    VirtualScanner& operator=(const VirtualScanner&) = delete;

    // ---- Configuration ---------------------------------------------------------

    // Loads "ScannerProperties.plist" into the unit table (the designated
    // initializer calls it once).
    void readProperties();

    // "Scanner Name" of the property list, or "Unknown Scanner".
    std::string name() const;

    // Adds the device properties to the framework's dictionary: "Buttons"
    // (from "DeviceInfo.plist"), "deviceIconPath" (disk road only), the
    // user-assigned device name and "supportsICARawFileFormat" 0.
    void addPropertiesToDictionary(const CFMutableDictionaryRef& dict);

    // The working folder ("KT6581" in the home folder), set on the
    // designated initializer's roads; none on the bare ones.
    std::optional<std::string> workingFolderPath() const { return _workingFolderPath.get(); }

    // Deletes the raw cache file, when there is one, and forgets its path
    // (so that a later deletion can never hit another object's new cache).
    void deleteRawImageCache();

    // ---- Properties --------------------------------------------------------------

    uint32_t usbLocationID() const { return _usbLocationID.load(); }
    void setUsbLocationID(uint32_t value) { _usbLocationID.store(value); }
    uint64_t firewireGuid() const { return _firewireGuid.load(); }
    void setFirewireGuid(uint64_t value) { _firewireGuid.store(value); }
    CFDictionaryRef networkParams() const { return _networkParams.get(); }
    void setNetworkParams(const CFDictionaryRef& value) { _networkParams.set(value); }

    // The framework's device record (not owned). The close-device callback
    // clears it before the framework lets the record go, so that a button
    // press that still holds the object sends nothing for a closed device.
    ScannerObjectInfo* deviceObjectInfo() const { return _deviceObjectInfo.load(); }
    void setDeviceObjectInfo(ScannerObjectInfo* value);
    // The device record's object id, read under the record's lock; nullopt
    // while there is no record.
    std::optional<uint32_t> deviceObjectID() const;

    bool createdForDiskImage() const { return _createdForDiskImage.load(); }
    void setCreatedForDiskImage(bool value) { _createdForDiskImage.store(value); }
    std::optional<std::string> bsdName() const { return _bsdName.get(); }
    void setBsdName(std::optional<std::string> value) { _bsdName.set(std::move(value)); }
    std::optional<std::string> volumePath() const { return _volumePath.get(); }
    void setVolumePath(std::optional<std::string> value) { _volumePath.set(std::move(value)); }
    std::optional<std::string> sampleImageFilePath() const { return _sampleImageFilePath.get(); }
    void setSampleImageFilePath(std::optional<std::string> value) { _sampleImageFilePath.set(std::move(value)); }
    std::optional<std::string> propertyListPath() const { return _propertyListPath.get(); }
    void setPropertyListPath(std::optional<std::string> value) { _propertyListPath.set(std::move(value)); }
    std::optional<std::string> deviceInfoPath() const { return _deviceInfoPath.get(); }
    void setDeviceInfoPath(std::optional<std::string> value) { _deviceInfoPath.set(std::move(value)); }
    bool scannerSessionOpened() const { return _scannerSessionOpened.load(); }
    void setScannerSessionOpened(bool value) { _scannerSessionOpened.store(value); }
    bool devicePollsForButtonPresses() const { return _devicePollsForButtonPresses.load(); }
    void setDevicePollsForButtonPresses(bool value) { _devicePollsForButtonPresses.store(value); }
    // The code of the last button pressed (0 before any press).
    uint32_t lastButtonPressed() const { return _lastButtonPressed.load(); }
    // Records the code, then tells the client (when there is a device
    // record).
    void setLastButtonPressed(uint32_t code);
    std::optional<std::string> selectedFunctionalUnitTypeString() const
    {
        return _selectedFunctionalUnitTypeString.get();
    }
    void setSelectedFunctionalUnitTypeString(std::optional<std::string> value)
    {
        _selectedFunctionalUnitTypeString.set(std::move(value));
    }
    std::optional<std::string> documentFolderPath() const { return _documentFolderPath.get(); }
    void setDocumentFolderPath(std::optional<std::string> value) { _documentFolderPath.set(std::move(value)); }
    std::optional<std::string> documentName() const { return _documentName.get(); }
    void setDocumentName(std::optional<std::string> value) { _documentName.set(std::move(value)); }
    std::optional<std::string> documentUTI() const { return _documentUTI.get(); }
    void setDocumentUTI(std::optional<std::string> value) { _documentUTI.set(std::move(value)); }
    std::optional<std::string> documentExtension() const { return _documentExtension.get(); }
    void setDocumentExtension(std::optional<std::string> value) { _documentExtension.set(std::move(value)); }
    std::optional<std::string> documentFilePath() const { return _documentFilePath.get(); }
    void setDocumentFilePath(std::optional<std::string> value) { _documentFilePath.set(std::move(value)); }
    std::optional<std::string> colorSyncMode() const { return _colorSyncMode.get(); }
    void setColorSyncMode(std::optional<std::string> value) { _colorSyncMode.set(std::move(value)); }
    CFDictionaryRef scannedImageMetadata() const { return _scannedImageMetadata.get(); }
    void setScannedImageMetadata(const CFDictionaryRef& value) { _scannedImageMetadata.set(value); }
    // True when documentUTI is the framework's raw type (kICUTTypeRaw).
    bool isDocumentUTI_ICA_RAW() const;
    bool sendProgressNotificationsWithOverviewData() const { return _sendProgressNotificationsWithOverviewData.load(); }
    void setSendProgressNotificationsWithOverviewData(bool value)
    {
        _sendProgressNotificationsWithOverviewData.store(value);
    }
    bool sendProgressNotificationsWithScanData() const { return _sendProgressNotificationsWithScanData.load(); }
    void setSendProgressNotificationsWithScanData(bool value) { _sendProgressNotificationsWithScanData.store(value); }
    bool sendProgressNotificationsWithoutData() const { return _sendProgressNotificationsWithoutData.load(); }
    void setSendProgressNotificationsWithoutData(bool value) { _sendProgressNotificationsWithoutData.store(value); }
    uint32_t maxProgressBandSize() const { return _maxProgressBandSize.load(); }
    void setMaxProgressBandSize(uint32_t value) { _maxProgressBandSize.store(value); }
    // The number of images in the list.
    uint64_t numberOfScannedImages() const { return _scannedImages.size(); }

    // ---- Parameter model ---------------------------------------------------------

    // Puts a copy of the selected unit's dictionary under "device" in the
    // block's dictionary (nothing when no unit is selected or the selected
    // unit has no parameters) and answers 0; -50 without a dictionary.
    ICAError getSelectedFunctionalUnitParams(ICD_ScannerGetParametersPB* pb);
    // Applies the client's "userScanArea": a unit switch (waiting the unit's
    // delay), or the capability and vendor-feature values and the per-scan
    // settings. 0; -1 without a dictionary.
    ICAError setSelectedFunctionalUnitParams(ICD_ScannerSetParametersPB* pb);
    void updateScanParamsUsingValuesInDictionary(const CFDictionaryRef& params);
    void setValueForKeyFromDictionary(std::string_view key, const CFDictionaryRef& params);
    void setValuesForVendorFeaturesFromDictionary(const CFDictionaryRef& params);
    // The current value of a capability or vendor feature of the selected
    // unit: a number, or null when there is none.
    CFNumberRef getValueForKey(std::string_view key) const;
    CFNumberRef getValueForVendorFeature(std::string_view key) const;

    // The typed getters, read afresh from the selected unit on every call.
    // bitDepth and pixelType: the unsigned 32-bit value, 0 when there is
    // none. The other six: a finite value above 0 and below 2^32, or 0.
    uint32_t bitDepth() const;
    uint32_t pixelType() const;
    double xResolution() const;
    double yResolution() const;
    double xNativeResolution() const;
    double yNativeResolution() const;
    double physicalWidth() const;
    double physicalHeight() const;

    // A vendor feature's value as an unsigned 32-bit number; 0 when the
    // selected unit lacks the feature or its value is not one.
    uint32_t vendorFeatureValue(std::string_view key) const;
    // A capability record of the selected unit as a log line shows it:
    // "ICAP_XRESOLUTION is {...}", "... is absent", or that the unit has no
    // parameters.
    std::string capabilityText(std::string_view key) const;
    // An entry of the scan window ("scanImageWidth", "scanImageHeight",
    // "offsetX", "offsetY") as an unsigned 32-bit number; 0 when it is
    // absent or not one.
    uint32_t scanImageSettingValue(std::string_view key) const;

    // ---- Sessions, status notifications and buttons ---------------------------

    // 0, or -9921 when the session is already open (resp. not open).
    // Closing the session deletes the files of the scanned images.
    ICAError openSessionWithParams(ICD_ScannerOpenSessionPB* pb);
    ICAError closeSessionWithParams(ICD_ScannerCloseSessionPB* pb);
    void showWarmUpMsg();
    void doneWarmUpMsg();
    void requestOverviewScanMsg();
    void feederNoPaperMsg();
    void startReceivingButtonPressesFromDevice();
    void stopReceivingButtonPressesFromDevice();
    // The Darwin notify centre's callback for the four button names; hands
    // the press to the main thread without waiting.
    static void buttonNotificationCallback(CFNotificationCenterRef center, void* observer, const char* name,
                                           const void* object, const void* userInfo);
    // On the main thread: records and announces the press.
    void buttonPressed(const CFNumberRef& code);
    // Reads devicePollsForButtonPresses and does nothing else.
    void acquireButtonPress();

    // ---- Scanned images ------------------------------------------------------------

    // Copies the record of the image at index; -50 when there is none.
    ICAError updateObjectInfoForScannedImageAtIndex(ScannerObjectInfo* objectInfo, uint64_t index) const;
    // Reads up to *length bytes of the file of the image whose icaObject the
    // record names, from offset; *length becomes the number of bytes
    // delivered (0 past the end of the file). 0, or -50.
    ICAError readFileDataWithObjectInfoIntoBufferWithOffsetAndLength(const ScannerObjectInfo* objectInfo,
                                                                    void* buffer, uint32_t offset,
                                                                    uint32_t* length) const;
    // Deletes the image's file and drops it from the list. 0, or -50.
    ICAError removeObject(const ScannerObjectInfo* objectInfo);
    // Deletes the files of the images (the documents that scans left in the
    // temporary folder for their clients to fetch); the images stay in the
    // list, and reading one answers -50 from then on. When a session closes
    // its client has fetched what it wanted, and when the scanner object
    // goes no one can fetch anything: so no scan leaves a document in the
    // temporary folder.
    void removeFilesOfScannedImages();
    // Appends the image to the list and announces it to the framework at its
    // own index; on success the image has its object id (*newICAObject),
    // otherwise it is dropped again. The framework's status.
    ICAError addScannedImageAndAnnounce(std::unique_ptr<ScannedImage> image, uint32_t* newICAObject);

    // ---- The scan ----------------------------------------------------------------
    //
    // Declared here; defined in their own source files (scan transaction,
    // raw file and documents, band delivery, overview overlay).

    // The whole scan, inside the start-scan callback: 0; -50 for settings
    // that cannot be scanned (refused before the engine is touched); -9912
    // when the engine fails or the page or its document cannot be made; after
    // a cancel, the status of the transaction-cancelled notification.
    ICAError startScanningWithParams(ICD_ScannerStartPB* pb);

    // Colour space of the current pixel type and bit depth, with its bits
    // per component and per pixel; null for a pixel type without one.
    CGColorSpaceRef newColorspaceForCurrentFunctionalUnitSettingsAndBitsPerPixel(uint32_t* bitsPerComponent,
                                                                                 uint32_t* bitsPerPixel);
    // Starts the page's document: its folder and name (in the client's
    // folder "NAME.EXT", in the temporary folder the device's id in eight
    // hexadecimal digits and "_scan.EXT") and a partial document in that
    // folder (partial_document.h), and, unless the document is of the raw
    // type, the raw cache. The raw file (the cache, or the raw document
    // itself) is then open. documentFilePath stays none until the document
    // is published. False, with nothing left behind, when either cannot be
    // made.
    bool setOutputFilePath();
    // Gives the page's whole document its name: the first of "NAME.EXT",
    // "NAME 1.EXT"... free at this moment (documentFilePath from then on);
    // a raw document's file is closed first. False when it cannot be named
    // (the partial document is removed with the page's files).
    bool publishDocument();
    // Empties the page's raw file (opened by setOutputFilePath, never again
    // by name) for writing; false when there is none.
    bool openRawFileForWriting();
    // Appends to the raw file; false when not every byte was written.
    bool writeRawFileWithBufferOfSize(const void* bytes, uint64_t size);
    // Flushes the raw file; false when it is not open or a write failed.
    bool flushRawFile();
    // Flushes and closes the raw file; false when a write failed.
    bool closeRawFile();
    // Positions the raw cache at its first row for reading; false when it
    // is not open.
    bool openRawFileForReading();
    uint64_t readRawFileWithBufferOfSize(void* buffer, uint64_t size);
    void rewindRawFile();
    // Converts the raw cache into the document, deletes the cache and
    // publishes the document; true only when the whole document was written
    // and named.
    bool saveImageWithWidthAndHeight(uint32_t width, uint32_t height);
    // The page conversion of the mode without data: an image over the raw
    // cache saved as the document. True when the document was written.
    bool convertRawFileToDocument(const ScanPageFormat& format);
    // The end of a page's files: closes the raw file, lets the image over it
    // go, deletes the raw cache and removes the partial document unless it
    // was published.
    void releasePageFiles();
    // The sequential data provider's four callbacks forward to these.
    size_t getBytesOfSize(void* buffer, size_t size);
    int64_t skipBytes(int64_t count);
    void rewind();
    void releaseProvider();
    // Band delivery of one page: its format (false when the page has no
    // colour space or a format that cannot be delivered), then each band
    // filled, announced and awaited.
    bool computePageFormat(uint32_t pageWidth, uint32_t pageHeight, ScanPageFormat* format);
    BandDeliveryResult deliverBandsFromImage(const ScanPageFormat& format, const CGImageRef& pageImage);
    BandDeliveryResult deliverBandsFromEngine(const ScanPageFormat& format, uint64_t bytesPerLine,
                                              uint64_t linesPerBlock);

    // The overview overlay of the 'area' message: packed inverted RGB bytes of
    // the request's width x height pixels, or null. With null, *status (when
    // given) says why: 0 when there is no overlay to give (the inversion is
    // off, or there is no readable finished scan image), -50 for a request
    // that cannot give one (the reason in the log).
    CFDataRef newInvertedRect(const CFDictionaryRef& request, ICAError* status = nullptr);

private:
    friend class VirtualScannerTestAccess;  // tests reach the raw-file fields

    // The selected unit's dictionary; null when no unit is selected or the
    // selected unit has none.
    CFDictionaryRef selectedUnitDictionary() const;
    // The unit switch of a set request; answers 0.
    ICAError switchFunctionalUnit(const CFTypeRef& unitType);
    // The per-scan settings of a set request that is not a unit switch.
    void applyScanSettingsFromDictionary(const CFDictionaryRef& params);

    // ---- Fields, in declaration order -------------------------------------------
    //
    // Every property is read and written whole; the string and dictionary
    // properties keep copies of their own.

    std::atomic<uint32_t> _usbLocationID{0};
    std::atomic<uint64_t> _firewireGuid{0};
    DictionaryProperty _networkParams;
    std::atomic<ScannerObjectInfo*> _deviceObjectInfo{nullptr};
    std::atomic<bool> _createdForDiskImage{false};
    DADiskRef _diskRef;
    StringProperty _bsdName;
    StringProperty _volumePath;
    StringProperty _sampleImageFilePath;
    StringProperty _propertyListPath;
    StringProperty _deviceInfoPath;
    std::atomic<bool> _scannerSessionOpened{false};
    CFMutableDictionaryRef _propertyListDictionary;   // as loaded; null when unreadable
    CFMutableDictionaryRef _functionalUnitSettings;   // the unit table; never null
    StringProperty _selectedFunctionalUnitTypeString;
    CFMutableDictionaryRef _scanImageSettings;        // the scan window; never null
    std::atomic<bool> _devicePollsForButtonPresses{false};
    std::atomic<uint32_t> _lastButtonPressed{0};
    std::atomic<bool> _sendProgressNotificationsWithOverviewData{false};
    std::atomic<bool> _sendProgressNotificationsWithScanData{false};
    std::atomic<bool> _sendProgressNotificationsWithoutData{false};
    std::atomic<uint32_t> _maxProgressBandSize{kDefaultMaxProgressBandSize};
    StringProperty _colorSyncMode;
    DictionaryProperty _scannedImageMetadata;
    StringProperty _documentFolderPath;
    StringProperty _documentName;
    StringProperty _documentUTI;
    StringProperty _documentExtension;
    StringProperty _documentFilePath;
    std::vector<std::unique_ptr<ScannedImage>> _scannedImages;
    std::string _rawImageFileCachePath;   // at most 511 bytes; empty: no cache
    UniqueStdioFile _rawImageFile;        // the open raw file, or none
    CGImageRef _rawCGImageRef;            // the image over the raw cache, or none

    // ---- Implementation state ------------------------------------------------------

    StringProperty _workingFolderPath;
    mutable std::mutex _deviceRecordMutex;   // guards reads of the device record
    // The current page's document until it is published (and removed with
    // the page's files unless it was).
    std::optional<PartialDocument> _partialDocument;
    std::atomic<bool> _receivingButtonPresses{false};
};
