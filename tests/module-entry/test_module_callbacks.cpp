// The module's options, its callbacks and the dictionary of open scanner
// objects, driven in-process through the framework's test hooks.
#include "module_entry.h"
#include "scanner_test_support.h"
#include "scoped_environment.h"

#include <engine_clock.h>
#include <kt6581_sim.h>
#include <usb_sim_bus.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>

namespace {

using namespace scannertest;

// Packs up to four characters into a location, lowest byte first, stopping at the first zero byte:
// "2s1" gives 0x32 | 0x73<<8 | 0x31<<16 = 0x00317332, the same value that KTLocationForDiskSuffix
// answers below.
constexpr uint32_t pack(const char* s)
{
    uint32_t v = 0;
    for (int i = 0; i < 4 && s[i] != 0; ++i)
        v |= uint32_t(uint8_t(s[i])) << (8 * i);
    return v;
}

// Gtest builds every member before SetUp runs, so the temporary folder and its TMPDIR are in place
// when SetUp starts the module, and they are torn down only after TearDown has stopped it.
class ModuleCallbacks : public ::testing::Test {
protected:
    void SetUp() override
    {
        keepOffTheSessionBus();
        // gArgc and gArgv are globals that the module's option reading fills; clearing them keeps
        // one test's -d value out of the next, and the "None" disk case depends on gArgc starting
        // at 0.
        gArgc = 0;
        gArgv.clear();
        // The hooks are handed to the framework before the callback table is filled and the module
        // started, so every connect, notification and new object from the start on goes through
        // them.
        ICDTestHooks hooks;
        // As the framework answers: location 0 is refused.
        hooks.connect = [this](uint32_t location) {
            // The hooks may run on a thread other than the test's, so the recorded locations and
            // the count are read only under mutex_, through connects() and notifications().
            std::lock_guard lock(mutex_);
            connects_.push_back(location);
            // Location 0 is refused, so every -d value the module rejects makes the open of
            // location 0 connect 0 and answer kICDParamErr, as the DiskOption cases expect.
            return location == 0 ? kICDParamErr : kICDNoErr;
        };
        // Counts notifications and acknowledges each with a zero reply; several tests expect the
        // count to stay 0.
        hooks.notification = [this](const CFDictionaryRef&, bool, int32_t& reply) {
            std::lock_guard lock(mutex_);
            ++notifications_;
            reply = 0;
            return ICAError(kICDNoErr);
        };
        // Each new object gets id 77, which ImageObjectInfoChecksTheRecordAndTheIndex finds again
        // as the image's icaObject.
        hooks.newObject = [](const ScannerObjectInfo*, uint32_t, uint32_t* id) {
            *id = 77;
            return ICAError(kICDNoErr);
        };
        ICDSetTestHooks(hooks);
        KTModuleFillCallbackTable();
        KTModuleStart();
    }
    void TearDown() override
    {
        // Stops the module first, then removes the hooks and clears the arguments, in the reverse
        // order of SetUp.
        KTModuleStop();
        ICDSetTestHooks({});
        gArgc = 0;
        gArgv.clear();
    }

    // args is taken by value so the strings whose buffers argv points into live until
    // KTModuleReadOptions returns; the program name goes in front as argv[0], and a null pointer
    // follows the last entry without being counted in argc.
    static void readOptions(std::vector<std::string> args)
    {
        args.insert(args.begin(), "KT6581 Scanner");
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        KTModuleReadOptions(int(args.size()), argv.data());
    }

    // Hands back a copy taken under the lock, so the caller never reads the list while a hook
    // appends to it.
    std::vector<uint32_t> connects()
    {
        std::lock_guard lock(mutex_);
        return connects_;
    }
    int notifications()
    {
        std::lock_guard lock(mutex_);
        return notifications_;
    }
    // Keeps only the numeric keys of the open-object dictionary, USB and disk locations as well as
    // FireWire GUIDs; keys that are service-name strings are skipped.
    static std::vector<uint64_t> usbKeys()
    {
        std::vector<uint64_t> keys;
        for (const auto& key : KTOpenScannerKeys())
            if (const auto* n = std::get_if<uint64_t>(&key))
                keys.push_back(*n);
        return keys;
    }
    // privateData holds the open scanner object only while the record is open; the close sets it
    // back to null.
    static VirtualScanner* scannerOf(const ScannerObjectInfo& record)
    {
        return static_cast<VirtualScanner*>(record.privateData);
    }

    ModuleBundle bundle_;
    ScannerEnvironment environment_;
    // The module's start clears the temporary folder of what a killed
    // module left there: a folder of the test's own.
    TempFolder temporary_;
    // Declared after temporary_, so it is built after the folder it names and undone before that
    // folder goes away.
    ScopedEnvironment tmpdir_{"TMPDIR", temporary_.path()};
    std::mutex mutex_;
    std::vector<uint32_t> connects_;
    int notifications_ = 0;
};

// ---- The -d option and the open of location 0 --------------------------------------

struct DiskOptionCase {
    // Used both by PrintTo and as the instance's test name.
    const char* name;
    std::vector<std::string> args;
    uint32_t connected;     // the location that the open of 0 asks for
    ICAError answer;        // what the open of 0 answers
    std::string kept;       // gArgv[1] ("" with no -d)
};

void PrintTo(const DiskOptionCase& c, std::ostream* os)
{
    *os << c.name;
}

class DiskOption : public ModuleCallbacks, public ::testing::WithParamInterface<DiskOptionCase> {};

TEST_P(DiskOption, NamesTheLocationThatTheOpenOfZeroConnects)
{
    // Only the options are read; the open of location 0 then decides, from the kept -d value,
    // which location it asks the connect hook for.
    const DiskOptionCase& c = GetParam();
    readOptions(c.args);
    ScannerObjectInfo scratch{};
    EXPECT_EQ(_ICD_ScannerOpenUSBDevice(0, &scratch), c.answer);
    // Exactly one connect per open, whatever the option, so a refused location is never retried.
    EXPECT_EQ(connects(), std::vector<uint32_t>{c.connected}) << "one connect, never a loop";
    // Only a run with no arguments at all leaves gArgc at 0; the "Empty" case has arguments, so it
    // must keep an empty string as gArgv[1].
    if (c.kept.empty() && c.args.empty()) {
        EXPECT_EQ(gArgc, 0);
    } else {
        ASSERT_EQ(gArgc, 2);
        ASSERT_EQ(gArgv.size(), 2u);
        EXPECT_EQ(gArgv[0], "KT6581 Scanner");
        EXPECT_EQ(gArgv[1], c.kept);
    }
    // The open of location 0 only forwards to a connect and never stores an object under any key.
    EXPECT_TRUE(usbKeys().empty()) << "the open of location 0 creates nothing";
}

// A 31-character value, of which the module keeps only the first 30 in gArgv[1] (the case expects
// 30 'a's), and which it still refuses as a location.
const std::string k31(31, 'a');
INSTANTIATE_TEST_SUITE_P(
    Cases, DiskOption,
    ::testing::Values(DiskOptionCase{"None", {}, kVirtualScannerLocation, kICDNoErr, ""},
                      DiskOptionCase{"TwoS1", {"-d", "2s1"}, pack("2s1"), kICDNoErr, "2s1"},
                      DiskOptionCase{"TenS1", {"-d10s1"}, pack("10s1"), kICDNoErr, "10s1"},
                      DiskOptionCase{"Empty", {"-d", ""}, 0, kICDParamErr, ""},
                      DiskOptionCase{"FiveCharacters", {"-d", "10s1x"}, 0, kICDParamErr, "10s1x"},
                      DiskOptionCase{"ThirtyOneCharacters", {"-d", k31}, 0, kICDParamErr, std::string(30, 'a')},
                      DiskOptionCase{"Slash", {"-d", "2/1"}, 0, kICDParamErr, "2/1"},
                      DiskOptionCase{"Dots", {"-d", ".."}, 0, kICDParamErr, ".."},
                      DiskOptionCase{"NonAscii", {"-d", "\xC3\xA9"}, 0, kICDParamErr, "\xC3\xA9"},
                      DiskOptionCase{"LaterReplacesEarlier", {"-d", "5", "-x", "-d", "3"}, pack("3"), kICDNoErr, "3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiskLocations, PackAndUnpackLowestByteFirst)
{
    // Traced through pack: '1','0','s','1' give 0x31 | 0x30<<8 | 0x73<<16 | 0x31<<24 = 0x31733031.
    EXPECT_EQ(KTLocationForDiskSuffix("2s1"), 0x00317332u);
    EXPECT_EQ(KTLocationForDiskSuffix("10s1"), 0x31733031u);
    EXPECT_EQ(KTDiskSuffixOfLocation(0x00317332u), "2s1");
    EXPECT_EQ(KTDiskSuffixOfLocation(0x31733031u), "10s1");
    // The unpacking reads the bytes from the lowest up and stops at the first zero byte, so the
    // 0x31 above it is dropped.
    EXPECT_EQ(KTDiskSuffixOfLocation(0x00310032u), "2") << "ends at the first zero byte";
    // No location for an empty suffix, for five characters (more than four bytes hold), or for
    // "a-b".
    EXPECT_FALSE(KTLocationForDiskSuffix(""));
    EXPECT_FALSE(KTLocationForDiskSuffix("12345"));
    EXPECT_FALSE(KTLocationForDiskSuffix("a-b"));
}

// ---- Opens and closes: the key each close removes ------------------------------------

TEST_F(ModuleCallbacks, TheVirtualScannerIsStoredAndRemovedUnderDeadbeef)
{
    ScannerObjectInfo record{};
    // Set before the open so that the test can check that the module fills its own fields and
    // leaves the framework's alone.
    record.icaObject = 5;
    ASSERT_EQ(_ICD_ScannerOpenUSBDevice(kVirtualScannerLocation, &record), kICDNoErr);
    EXPECT_EQ(usbKeys(), std::vector<uint64_t>{kVirtualScannerLocation});
    EXPECT_EQ(record.icaObjectInfo.objectType, kICAObjectTypeDevice);
    EXPECT_EQ(record.icaObjectInfo.objectSubtype, kICAObjectSubtypeScanner);
    EXPECT_EQ(record.thumbnailSize, 1u);
    EXPECT_EQ(record.dataSize, 0u);
    EXPECT_EQ(record.flags, 0u);
    EXPECT_STREQ(record.name, "KT6581");
    EXPECT_EQ(std::strlen(record.creationDate), 19u);
    EXPECT_EQ(record.icaObject, 5u) << "the framework's fields stay";
    ASSERT_NE(record.privateData, nullptr);
    // The scanner object keeps a pointer to this very record, and the virtual scanner has no disk
    // name.
    EXPECT_EQ(scannerOf(record)->deviceObjectInfo(), &record);
    EXPECT_FALSE(scannerOf(record)->bsdName());

    // The close removes the object's key and clears privateData in the record.
    EXPECT_EQ(_ICD_ScannerCloseDevice(&record), kICDNoErr);
    EXPECT_TRUE(usbKeys().empty());
    EXPECT_EQ(record.privateData, nullptr);
}

TEST_F(ModuleCallbacks, DiskScannersAreStoredAndRemovedUnderTheirDiskLocations)
{
    TempFolder volumes;
    // Each volume holds the shipped property list under QSCAN, and the environment maps each BSD
    // disk name to its volume folder.
    for (const char* disk : {"disk2s1", "disk10s1"})
        copyFile(shippedResource("ScannerProperties.plist"),
                 volumes.path() + "/" + disk + "/QSCAN/ScannerProperties.plist");
    environment_.setVolumes({{"disk2s1", volumes.path() + "/disk2s1"}, {"disk10s1", volumes.path() + "/disk10s1"}});

    ScannerObjectInfo a{}, b{};
    // pack("2s1") is the location that "-d 2s1" makes; the object's disk name is "disk" followed
    // by that suffix.
    ASSERT_EQ(_ICD_ScannerOpenUSBDevice(pack("2s1"), &a), kICDNoErr);
    ASSERT_EQ(_ICD_ScannerOpenUSBDevice(pack("10s1"), &b), kICDNoErr);
    EXPECT_EQ(scannerOf(a)->bsdName(), "disk2s1");
    EXPECT_EQ(scannerOf(b)->bsdName(), "disk10s1");
    EXPECT_TRUE(scannerOf(b)->createdForDiskImage());
    EXPECT_EQ(scannerOf(b)->propertyListPath(), volumes.path() + "/disk10s1/QSCAN/ScannerProperties.plist");

    // Closing the second object removes only its own location; the first key stays until its own
    // close.
    EXPECT_EQ(_ICD_ScannerCloseDevice(&b), kICDNoErr);
    EXPECT_EQ(usbKeys(), std::vector<uint64_t>{pack("2s1")});
    EXPECT_EQ(_ICD_ScannerCloseDevice(&a), kICDNoErr);
    EXPECT_TRUE(usbKeys().empty());
}

// A disk location whose object came from the module's own configuration
// (here: no disk session) has no disk name to form a key from: its close
// removes it by the location it was stored under, and the scanner without a
// disk stays open.
TEST_F(ModuleCallbacks, AnObjectOnTheBundleRoadForADiskIsRemovedByItsOwnLocation)
{
    ScannerObjectInfo virtualRecord{}, diskRecord{};
    ASSERT_EQ(_ICD_ScannerOpenUSBDevice(kVirtualScannerLocation, &virtualRecord), kICDNoErr);
    // With no disk-arbitration session the open of a disk location takes the bundle road; the
    // session is put back before any close, so both closes and TearDown run with it.
    const DASessionRef session = gDASession;
    gDASession.reset();
    ASSERT_EQ(_ICD_ScannerOpenUSBDevice(pack("2s1"), &diskRecord), kICDNoErr);
    gDASession = session;
    ASSERT_FALSE(scannerOf(diskRecord)->bsdName()) << "the bundle road sets no disk name";
    ASSERT_FALSE(scannerOf(diskRecord)->createdForDiskImage());

    // The open object is held by a shared pointer in the dictionary, so a weak pointer that has
    // expired after the close proves the object was destroyed, not just unlisted.
    std::weak_ptr<VirtualScanner> diskObject = scannerOf(diskRecord)->weak_from_this();
    EXPECT_EQ(_ICD_ScannerCloseDevice(&diskRecord), kICDNoErr);
    EXPECT_TRUE(diskObject.expired()) << "the closed object is destroyed";
    EXPECT_EQ(usbKeys(), std::vector<uint64_t>{kVirtualScannerLocation});
    ICD_ScannerOpenSessionPB open{};
    // Beginning a session on the virtual record still works, so closing the disk object did not
    // take the virtual one's key.
    EXPECT_EQ(_ICD_ScannerBeginSession(&virtualRecord, &open), kICDNoErr) << "the other object is untouched";
    EXPECT_EQ(_ICD_ScannerCloseDevice(&virtualRecord), kICDNoErr);
    EXPECT_TRUE(usbKeys().empty());
}

TEST_F(ModuleCallbacks, ASecondOpenOfALocationAndAFailedCreationStoreNothing)
{
    ScannerObjectInfo first{}, second{};
    ASSERT_EQ(_ICD_ScannerOpenUSBDevice(kVirtualScannerLocation, &first), kICDNoErr);
    void* const object = first.privateData;
    // A second open of a location already held is refused and leaves the first record, its object
    // and the object's link back to it as they were.
    EXPECT_EQ(_ICD_ScannerOpenUSBDevice(kVirtualScannerLocation, &second), kICDParamErr);
    EXPECT_EQ(second.privateData, nullptr);
    EXPECT_EQ(first.privateData, object);
    EXPECT_EQ(scannerOf(first)->deviceObjectInfo(), &first);

    // A disk without a mounted volume: no object.
    ScannerObjectInfo disk{};
    // With no volumes mapped, the disk suffix "7" is a valid location but has no volume to read.
    environment_.setVolumes({});
    EXPECT_EQ(_ICD_ScannerOpenUSBDevice(pack("7"), &disk), kICDParamErr);
    // A location that no -d value makes.
    EXPECT_EQ(_ICD_ScannerOpenUSBDevice(0x00002F2E, &disk), kICDParamErr);
    EXPECT_EQ(_ICD_ScannerOpenUSBDevice(0x31003200, &disk), kICDParamErr);
    // A null record is refused before anything is stored; only the virtual scanner's key remains
    // afterwards.
    EXPECT_EQ(_ICD_ScannerOpenUSBDevice(kVirtualScannerLocation, nullptr), kICDParamErr);
    EXPECT_EQ(usbKeys(), std::vector<uint64_t>{kVirtualScannerLocation});
}

// Uses no fixture: the bundle has only DeviceInfo.plist, and without the rest of the configuration
// the scanner cannot be built, so the open answers kICDParamErr and leaves the dictionary empty.
TEST(ModuleCallbacksWithoutConfiguration, AScannerThatCannotBeCreatedAnswersMinus50)
{
    keepOffTheSessionBus();
    ModuleBundle bundle({{"DeviceInfo.plist", shippedResource("DeviceInfo.plist")}});
    ScannerEnvironment environment;
    TempFolder temporary;
    const ScopedEnvironment tmpdir("TMPDIR", temporary.path());
    KTModuleStart();
    ScannerObjectInfo record{};
    EXPECT_EQ(_ICD_ScannerOpenUSBDevice(kVirtualScannerLocation, &record), kICDParamErr);
    EXPECT_EQ(record.privateData, nullptr);
    EXPECT_TRUE(KTOpenScannerKeys().empty());
    KTModuleStop();
}

// After its close, a record's late callbacks answer -50; so does a record
// whose privateData names no open object (it is never followed).
TEST_F(ModuleCallbacks, RecordsWithoutAnOpenScannerAnswerMinus50)
{
    ScannerObjectInfo closed{};
    ASSERT_EQ(_ICD_ScannerOpenUSBDevice(kVirtualScannerLocation, &closed), kICDNoErr);
    ASSERT_EQ(_ICD_ScannerCloseDevice(&closed), kICDNoErr);
    // A record that looks like a device but whose privateData points at a static buffer that is no
    // scanner; the buffer is real memory, yet the test expects it never to be read.
    ScannerObjectInfo stale = deviceRecord();
    alignas(16) static char notAScanner[512];
    stale.privateData = notAScanner;

    // Each callback is tried with the closed record, the stale one and a null pointer.
    for (ScannerObjectInfo* record : {&closed, &stale, static_cast<ScannerObjectInfo*>(nullptr)}) {
        SCOPED_TRACE(record == &closed ? "closed" : record == &stale ? "stale" : "null");
        ScannerObjectInfo image{};
        uint8_t buffer[16];
        uint32_t length = sizeof(buffer);
        ICD_ScannerOpenSessionPB open{};
        ICD_ScannerCloseSessionPB close{};
        ICD_ScannerGetParametersPB get{};
        // Every parameter block is well formed (dictionaries present, a four-byte buffer for the
        // message), so the kICDParamErr expected below comes from the record alone.
        get.theDict = CFDictionaryCreateMutable();
        ICD_ScannerSetParametersPB set{};
        set.theDict = CFDictionaryCreateMutable();
        ICD_ScannerStartPB start{};
        ICD_ScannerSendMessagePB message{};
        message.message.messageType = kICDMessageLastButton;
        message.message.dataPtr = buffer;
        message.message.dataSize = 4;
        EXPECT_EQ(_ICD_ScannerCloseDevice(record), kICDParamErr);
        EXPECT_EQ(_ICD_ScannerAcquireButtonPress(record), kICDParamErr);
        EXPECT_EQ(_ICD_ScannerGetImageObjectInfo(record, 0, &image), kICDParamErr);
        EXPECT_EQ(_ICD_ScannerReadImageFileData(record, 0, buffer, 0, &length), kICDParamErr);
        EXPECT_EQ(_ICD_ScannerHandleMessage(record, &message, nullptr), kICDParamErr);
        // A refused message also carries kICDParamErr in its header's status.
        EXPECT_EQ(message.header.status, kICDParamErr);
        EXPECT_EQ(_ICD_ScannerAddDeviceProperties(record, CFDictionaryCreateMutable()), kICDParamErr);
        EXPECT_EQ(_ICD_ScannerBeginSession(record, &open), kICDParamErr);
        EXPECT_EQ(_ICD_ScannerEndSession(record, &close), kICDParamErr);
        EXPECT_EQ(_ICD_ScannerGetUnitParams(record, &get), kICDParamErr);
        EXPECT_EQ(_ICD_ScannerSetUnitParams(record, &set), kICDParamErr);
        EXPECT_EQ(_ICD_ScannerStartScan(record, &start), kICDParamErr);
    }
    // None of the refused calls reached the framework's notification hook.
    EXPECT_EQ(notifications(), 0);
}

// ---- Messages -----------------------------------------------------------------------

int gCompletions = 0;
// Counts how often the module calls the completion; each test sets gCompletions to 0 before
// sending.
void countCompletion(ICD_ScannerSendMessagePB*)
{
    ++gCompletions;
}

struct AreaCase {
    const char* name;
    std::function<CFTypeRef()> value;  // none: no data pointer
    bool withPointer;
    uint32_t size;
    ICAError answer;
};

void PrintTo(const AreaCase& c, std::ostream* os)
{
    *os << c.name;
}

class AreaMessage : public ModuleCallbacks, public ::testing::WithParamInterface<AreaCase> {};

TEST_P(AreaMessage, OnlyADictionaryIsARequest)
{
    const AreaCase& c = GetParam();
    ScannerObjectInfo record{};
    ASSERT_EQ(_ICD_ScannerOpenUSBDevice(kVirtualScannerLocation, &record), kICDNoErr);
    // A case with no value factory leaves value null; the message then points at a null reference.
    CFTypeRef value = c.value ? c.value() : CFTypeRef();
    ICD_ScannerSendMessagePB pb{};
    pb.message.messageType = kICDMessageArea;
    // The message data is a pointer to the reference, not the object itself, and its size must be
    // exactly kICDMessageValueDataSize: the "BytesNotAValue" case sends a dictionary with size 4
    // and is refused.
    pb.message.dataPtr = c.withPointer ? &value : nullptr;
    pb.message.dataSize = c.size;
    gCompletions = 0;
    EXPECT_EQ(_ICD_ScannerHandleMessage(&record, &pb, &countCompletion), c.answer);
    EXPECT_EQ(pb.header.status, c.answer);
    // The completion runs only for an accepted message, and pb.result stays 0 even when the area
    // is refused.
    EXPECT_EQ(gCompletions, c.answer == kICDNoErr ? 1 : 0);
    EXPECT_EQ(pb.result, 0);
    EXPECT_EQ(notifications(), 0) << "the inversion is off: no overlay";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AreaMessage,
    ::testing::Values(
        AreaCase{"Dictionary", [] { return CFTypeRef(dict({{"width", integer(10)}, {"height", integer(10)}})); }, true,
                 kICDMessageValueDataSize, kICDNoErr},
        AreaCase{"String", [] { return CFTypeRef(str("area")); }, true, kICDMessageValueDataSize, kICDParamErr},
        AreaCase{"Number", [] { return CFTypeRef(integer(3)); }, true, kICDMessageValueDataSize, kICDParamErr},
        AreaCase{"Array", [] { return CFTypeRef(CFArrayCreateMutable()); }, true, kICDMessageValueDataSize,
                 kICDParamErr},
        AreaCase{"NoValue", nullptr, true, kICDMessageValueDataSize, kICDParamErr},
        AreaCase{"NoPointer", nullptr, false, 0, kICDParamErr},
        AreaCase{"BytesNotAValue", [] { return CFTypeRef(dict({})); }, true, 4, kICDParamErr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModuleCallbacks, TheLastButtonMessageAnswersTheRecordedCode)
{
    ScannerObjectInfo record{};
    ASSERT_EQ(_ICD_ScannerOpenUSBDevice(kVirtualScannerLocation, &record), kICDNoErr);
    auto ask = [&](ScannerObjectInfo* r, uint32_t size, uint32_t& code, ICD_ScannerSendMessagePB& pb) {
        // The sentinel pattern and the cleared block let a refusal be seen as a code left
        // untouched and no completion.
        code = 0xA5A5A5A5;
        pb = {};
        pb.message.messageType = kICDMessageLastButton;
        pb.message.dataPtr = &code;
        pb.message.dataSize = size;
        gCompletions = 0;
        return _ICD_ScannerHandleMessage(r, &pb, &countCompletion);
    };
    uint32_t code = 0;
    ICD_ScannerSendMessagePB pb{};
    EXPECT_EQ(ask(&record, 4, code, pb), kICDNoErr);
    // Before any button press the answer is 0 and the completion still runs once.
    EXPECT_EQ(code, 0u) << "no button pressed yet";
    EXPECT_EQ(gCompletions, 1);

    scannerOf(record)->setLastButtonPressed(kICAButtonCopy);
    // After setLastButtonPressed the value of kICAButtonCopy comes back both in the buffer and as
    // the message's dataType.
    EXPECT_EQ(ask(&record, 4, code, pb), kICDNoErr);
    EXPECT_EQ(code, 0x636F7079u);
    EXPECT_EQ(pb.message.dataType, 0x636F7079u);
    EXPECT_EQ(pb.header.status, kICDNoErr);

    // A three-byte buffer is too small for the four-byte code and is refused without writing to
    // it.
    EXPECT_EQ(ask(&record, 3, code, pb), kICDParamErr);
    EXPECT_EQ(code, 0xA5A5A5A5u) << "the buffer stays untouched";
    EXPECT_EQ(gCompletions, 0);
    // A copy of the open record with the file object type is refused, so the object type in the
    // record is checked as well as privateData.
    ScannerObjectInfo notADevice = record;
    notADevice.icaObjectInfo.objectType = kICAObjectTypeFile;
    EXPECT_EQ(ask(&notADevice, 4, code, pb), kICDParamErr);
    EXPECT_EQ(code, 0xA5A5A5A5u);

    pb = {};
    pb.message.messageType = ICDFourCharCode("xyz?");
    // An unknown message type sets kICDParamErr in both the status and pb.result, unlike a refused
    // area message, which leaves pb.result at 0.
    EXPECT_EQ(_ICD_ScannerHandleMessage(&record, &pb, &countCompletion), kICDParamErr);
    EXPECT_EQ(pb.header.status, kICDParamErr);
    EXPECT_EQ(pb.result, kICDParamErr);
    EXPECT_EQ(gCompletions, 0);
    EXPECT_EQ(_ICD_ScannerHandleMessage(&record, nullptr, &countCompletion), kICDParamErr);
}

// ---- Images, properties, stubs ---------------------------------------------------------

TEST_F(ModuleCallbacks, ImageObjectInfoChecksTheRecordAndTheIndex)
{
    ScannerObjectInfo record{};
    ASSERT_EQ(_ICD_ScannerOpenUSBDevice(kVirtualScannerLocation, &record), kICDNoErr);
    ScannerObjectInfo image{};
    // A new scanner has no images, so index 0 is out of range, not a parameter error.
    EXPECT_EQ(_ICD_ScannerGetImageObjectInfo(&record, 0, &image), kICDIndexOutOfRangeErr);

    const std::string file = environment_.home() + "/page.tiff";
    writeFile(file, "0123456789");
    // A 10-byte file announced as a 3 by 2 image; the framework's new-object hook gives it id 77.
    auto scanned = ScannedImage::initWithFilePathScannerObjectImageWidthImageHeight(file, scannerOf(record), 3, 2);
    ASSERT_TRUE(scanned);
    uint32_t id = 0;
    ASSERT_EQ(scannerOf(record)->addScannedImageAndAnnounce(std::move(scanned), &id), kICDNoErr);
    EXPECT_EQ(_ICD_ScannerGetImageObjectInfo(&record, 0, &image), kICDNoErr);
    EXPECT_EQ(image.icaObject, 77u);
    // The image's dataSize is the file's byte count, 10, not a value derived from width and
    // height.
    EXPECT_EQ(image.dataSize, 10u);
    EXPECT_EQ(_ICD_ScannerGetImageObjectInfo(&record, 1, &image), kICDIndexOutOfRangeErr);
    ScannerObjectInfo notADevice = record;
    notADevice.icaObjectInfo.objectType = kICAObjectTypeFile;
    EXPECT_EQ(_ICD_ScannerGetImageObjectInfo(&notADevice, 0, &image), kICDParamErr);
    EXPECT_EQ(_ICD_ScannerGetImageObjectInfo(&record, 0, nullptr), kICDParamErr);

    // The image's own record reaches its file.
    char bytes[4] = {};
    uint32_t length = 4;
    // The record filled in for the image reaches its file: 4 bytes from offset 3 of "0123456789"
    // are "3456".
    EXPECT_EQ(_ICD_ScannerReadImageFileData(&image, 0, bytes, 3, &length), kICDNoErr);
    EXPECT_EQ(std::string(bytes, 4), "3456");

    CFMutableDictionaryRef properties = CFDictionaryCreateMutable();
    // The properties get the device's user-assigned name; a record of the file type is refused
    // here too.
    EXPECT_EQ(_ICD_ScannerAddDeviceProperties(&record, properties), kICDNoErr);
    EXPECT_EQ(CFStringGetOptionalValue(CFDictionaryGetValue(properties, kICAUserAssignedDeviceNameKey)), "KT6581");
    EXPECT_EQ(_ICD_ScannerAddDeviceProperties(&notADevice, properties), kICDParamErr);
}

TEST_F(ModuleCallbacks, TheCallbackTableHoldsTheModulesSlots)
{
    const ICD_ScannerCallbackFunctions& t = gICDScannerCallbackFunctions;
    EXPECT_EQ(t.openUSBDevice, &_ICD_ScannerOpenUSBDevice);
    // Slots 1, 12 and 21 keep what the framework had put there, and only non-null is checked; the
    // reserved slots below must be null.
    EXPECT_NE(t.openUSBDeviceWithPath, nullptr) << "slot 1 keeps the framework's";
    EXPECT_EQ(t.closeDevice, &_ICD_ScannerCloseDevice);
    EXPECT_EQ(t.acquireButtonPress, &_ICD_ScannerAcquireButtonPress);
    EXPECT_EQ(t.getObjectInfo, &_ICD_ScannerGetImageObjectInfo);
    EXPECT_EQ(t.cleanup, &_ICD_ScannerSlot5Stub);
    EXPECT_EQ(t.readFileData, &_ICD_ScannerReadImageFileData);
    EXPECT_EQ(t.sendMessage, &_ICD_ScannerHandleMessage);
    EXPECT_EQ(t.addPropertiesToDictionary, &_ICD_ScannerAddDeviceProperties);
    EXPECT_NE(t.openGUIDDevice, nullptr) << "slot 12 keeps the framework's";
    EXPECT_EQ(t.openSession, &_ICD_ScannerBeginSession);
    EXPECT_EQ(t.closeSession, &_ICD_ScannerEndSession);
    EXPECT_EQ(t.getParameters, &_ICD_ScannerGetUnitParams);
    EXPECT_EQ(t.setParameters, &_ICD_ScannerSetUnitParams);
    EXPECT_EQ(t.reserved19, &_ICD_ScannerSlot19Stub);
    EXPECT_EQ(t.startScan, &_ICD_ScannerStartScan);
    EXPECT_NE(t.openNetworkDevice, nullptr) << "slot 21 keeps the framework's";
    for (auto slot : {t.reserved6, t.reserved7, t.reserved9, t.reserved13, t.reserved16, t.reserved22, t.reserved23})
        EXPECT_EQ(slot, nullptr);
    // Both stubs answer kICDNoErr even for null arguments.
    EXPECT_EQ(_ICD_ScannerSlot5Stub(nullptr), kICDNoErr);
    EXPECT_EQ(_ICD_ScannerSlot19Stub(nullptr, nullptr), kICDNoErr);
}

// ---- The end of the module ---------------------------------------------------------

TEST_F(ModuleCallbacks, ObjectsStillOpenAtTheEndAreDestroyedInOrder)
{
    ScannerObjectInfo record{};
    ASSERT_EQ(_ICD_ScannerOpenUSBDevice(kVirtualScannerLocation, &record), kICDNoErr);
    VirtualScanner& scanner = *scannerOf(record);
    const std::string cache = environment_.home() + "/icaRawImage123456.ica";
    writeFile(cache, "rows");
    // Gives the open scanner a raw cache file that is both named and open, so stopping the module
    // has to close and delete it.
    VirtualScannerTestAccess::rawImageFileCachePath(scanner) = cache;
    VirtualScannerTestAccess::rawImageFile(scanner).reset(std::fopen(cache.c_str(), "r"));
    std::weak_ptr<VirtualScanner> object = scanner.weak_from_this();

    // Stopping the module destroys every object still open, deletes its raw cache, empties the
    // dictionary and drops the disk-arbitration session.
    KTModuleStop();
    EXPECT_TRUE(object.expired());
    EXPECT_FALSE(std::filesystem::exists(cache)) << "the raw cache is deleted";
    EXPECT_TRUE(KTOpenScannerKeys().empty());
    EXPECT_FALSE(gDASession);
    // TearDown calls KTModuleStop again, so the module is started once more for it.
    KTModuleStart();  // for TearDown
}

// ---- The routines that nothing calls ---------------------------------------------------

TEST_F(ModuleCallbacks, GuidAndNetworkOpensKeepTheirOwnKeys)
{
    ScannerObjectInfo guid{}, network{}, again{};
    // A GUID open is stored under the 64-bit GUID, which is the numeric key kind that USB
    // locations use too.
    EXPECT_EQ(_ICD_ScannerOpenGUIDDevice(0x0011223344556677ull, "IOService:/x", &guid), kICDNoErr);
    EXPECT_EQ(scannerOf(guid)->firewireGuid(), 0x0011223344556677ull);
    EXPECT_EQ(guid.icaObjectInfo.objectType, kICAObjectTypeDevice);
    // A second open of the same GUID is refused even with a different path.
    EXPECT_EQ(_ICD_ScannerOpenGUIDDevice(0x0011223344556677ull, "", &again), kICDParamErr);

    // A network open needs the service name in its dictionary and is stored under that name as a
    // string key.
    EXPECT_EQ(_ICD_ScannerOpenTCPIPDevice(dict({}), &network), kICDParamErr) << "no service name";
    CFMutableDictionaryRef params = dict({{CFStringGetString(kICABonjourServiceNameKey), str("KT6581 on the desk")}});
    EXPECT_EQ(_ICD_ScannerOpenTCPIPDevice(params, &network), kICDNoErr);
    EXPECT_EQ(_ICD_ScannerOpenTCPIPDevice(params, &again), kICDParamErr);
    // Compares the whole list, so the expectation also fixes the order in which KTOpenScannerKeys
    // lists the GUID and the name.
    EXPECT_EQ(KTOpenScannerKeys(),
              (std::vector<OpenScannerKey>{uint64_t(0x0011223344556677ull), std::string("KT6581 on the desk")}));

    EXPECT_EQ(_ICD_ScannerCloseDevice(&network), kICDNoErr);
    EXPECT_EQ(_ICD_ScannerCloseDevice(&guid), kICDNoErr);
    EXPECT_TRUE(KTOpenScannerKeys().empty());
}

TEST(FindScannerLocation, AnswersTheFirstKT6581OnTheHost)
{
    VirtualClock clock;
    ktsim::Kt6581Options other;
    // A KT6581 simulation with another vendor id, which the lookup does not take for the scanner.
    other.vendorId = 0x1234;
    usbsim::ScopedSimDevice notAScanner(ktsim::makeKt6581(clock, other));
    EXPECT_EQ(findScannerLocationID(), 0u) << "only another device on the bus";
    usbsim::ScopedSimDevice scanner(ktsim::makeKt6581(clock));
    // With a real KT6581 on the simulated bus the lookup answers a non-zero location.
    const uint32_t location = findScannerLocationID();
    EXPECT_NE(location, 0u);
    EXPECT_EQ(location & 0xFF000000u, 0x20000000u) << "the simulated bus";
    // Clears the process-wide simulated bus so later tests do not see these devices.
    usbsim::SimBus::instance().clear();
}

}  // namespace
