// Whole scans through the image-capture host: the scanner object behind the
// framework's callbacks (a small stand-in for the module's entry), the host
// on the main thread, and a scanning client on its own thread, connected
// over the host's socket, that sees the notifications, answers the bands and
// fetches the scanned image.
#include "scan_test_support.h"

#include <ICAClient.h>
#include <ICDHost.h>

#include <thread>

using namespace scantest;

namespace {

// The scanner object behind the callbacks, as the module's entry does it.
struct HostedModule {
    // Owned here and created by openDevice; each open replaces the previous scanner, and TearDown
    // resets it.
    std::shared_ptr<VirtualScanner> scanner;
    // The location that openDevice hands to ICDConnectUSBDevice when it is called with location
    // zero.
    static constexpr uint32_t kLocation = 0x00140000;
};
// The callbacks are plain functions, so they reach the scanner through this pointer; it points at
// the fixture's module_ from SetUp until TearDown clears it.
HostedModule* gModule = nullptr;

VirtualScanner* scannerOf(const ScannerObjectInfo* record)
{
    // A record counts only if its privateData is the pointer openDevice stored; a null record, no
    // module, or another object's record gives null, which the callers turn into kICDParamErr.
    return record && gModule && record->privateData == gModule->scanner.get() ? gModule->scanner.get() : nullptr;
}

ICAError openDevice(uint32_t location, ScannerObjectInfo* record)
{
    // With location zero no scanner is made: the callback only asks the host to connect the fixed
    // location.
    if (location == 0)
        return ICDConnectUSBDevice(HostedModule::kLocation);
    gModule->scanner = VirtualScanner::init();
    if (!gModule->scanner)
        return kICDParamErr;
    // Stored so that scannerOf recognises this record in later callbacks.
    record->privateData = gModule->scanner.get();
    record->icaObjectInfo = {kICAObjectTypeDevice, kICAObjectSubtypeScanner};
    record->thumbnailSize = 1;
    ICDSetObjectName(*record, gModule->scanner->name());
    // Paired with closeDevice, which hands the scanner nullptr in its place.
    gModule->scanner->setDeviceObjectInfo(record);
    return kICDNoErr;
}

ICAError closeDevice(ScannerObjectInfo* record)
{
    if (!scannerOf(record))
        return kICDParamErr;
    // Only detaches the record; the scanner object lives on until TearDown or the next open.
    gModule->scanner->setDeviceObjectInfo(nullptr);
    return kICDNoErr;
}

ICAError properties(ScannerObjectInfo* record, CFMutableDictionaryRef dict)
{
    if (VirtualScanner* s = scannerOf(record)) {
        s->addPropertiesToDictionary(dict);
        return kICDNoErr;
    }
    return kICDParamErr;
}

// A callback that hands its parameter block to the record's scanner.
template <auto method, class Block>
ICAError forward(ScannerObjectInfo* record, Block* pb)
{
    // The template argument is a member-function pointer and Block comes from the callback slot it
    // is assigned to, so forward<&VirtualScanner::startScanningWithParams> fills startScan with
    // that method's parameter-block type.
    VirtualScanner* s = scannerOf(record);
    return s ? (s->*method)(pb) : kICDParamErr;
}

ICAError objectInfo(ScannerObjectInfo* record, uint32_t index, ScannerObjectInfo* image)
{
    VirtualScanner* s = scannerOf(record);
    if (!s)
        return kICDParamErr;
    // With one scanned image, index 0 reaches the scanner and index 1 returns
    // kICDIndexOutOfRangeErr.
    if (index >= s->numberOfScannedImages())
        return kICDIndexOutOfRangeErr;
    return s->updateObjectInfoForScannedImageAtIndex(image, index);
}

ICAError readFileData(ScannerObjectInfo* image, uint32_t, void* buffer, uint32_t offset, uint32_t* length)
{
    // Its record is the image's, not the device's, so only the module's scanner is checked; the
    // unnamed second argument is ignored.
    if (!gModule || !gModule->scanner)
        return kICDParamErr;
    return gModule->scanner->readFileDataWithObjectInfoIntoBufferWithOffsetAndLength(image, buffer, offset, length);
}

// Owned copies of the notification fields the tests compare, so they outlive the callback that
// received them.
struct ClientNotification {
    std::string type, subtype;
    uint32_t object = 0;
    std::string documentName;
    uint32_t startRow = 0, rows = 0, bytesPerRow = 0;
    std::vector<uint8_t> data;
};

// Bands arrive as scan-progress-status notifications; every other type is a step of the scan.
bool isBand(const ClientNotification& n) { return n.type == CFStringGetString(kICANotificationTypeScanProgressStatus); }

class ScanThroughHost : public road::RoadFixture {
protected:
    void SetUp() override
    {
        keepOffTheSessionBus();
        keepOpenCVOnTheCallingThread();
        road::RoadFixture::SetUp();
        // The test's thread runs the host's main loop; the framework thread
        // drives the scanner.
        standAside();
        attach();
        bundle_.emplace(scanUnitResources());
        // Empty hooks, so requests reach the host's own handling.
        ICDSetTestHooks({});  // the host itself answers
        ScanServices services;
        // A pause that returns at once, so scans don't wait between steps.
        services.pause = [](std::chrono::microseconds) {};
        VirtualScannerSetScanServices(services);
        gModule = &module_;
        // Saved before any slot is overwritten; TearDown puts the whole table back.
        savedCallbacks_ = gICDScannerCallbackFunctions;
        gICDScannerCallbackFunctions.openUSBDevice = &openDevice;
        gICDScannerCallbackFunctions.closeDevice = &closeDevice;
        gICDScannerCallbackFunctions.addPropertiesToDictionary = &properties;
        gICDScannerCallbackFunctions.openSession = &forward<&VirtualScanner::openSessionWithParams>;
        gICDScannerCallbackFunctions.closeSession = &forward<&VirtualScanner::closeSessionWithParams>;
        gICDScannerCallbackFunctions.getParameters = &forward<&VirtualScanner::getSelectedFunctionalUnitParams>;
        gICDScannerCallbackFunctions.setParameters = &forward<&VirtualScanner::setSelectedFunctionalUnitParams>;
        gICDScannerCallbackFunctions.startScan = &forward<&VirtualScanner::startScanningWithParams>;
        gICDScannerCallbackFunctions.getObjectInfo = &objectInfo;
        gICDScannerCallbackFunctions.readFileData = &readFileData;
    }

    void TearDown() override
    {
        // Callbacks are restored before the scanner and gModule are cleared.
        gICDScannerCallbackFunctions = savedCallbacks_;
        module_.scanner.reset();
        gModule = nullptr;
        VirtualScannerSetScanServices({});
        // serve stored settings whose onReady captures serve's locals by reference; resetting
        // drops them.
        ICDSetHostSettings(ICDHostSettings{});
        road::RoadFixture::TearDown();
    }

    // Runs the host on this thread and the client's session on another;
    // answers the host's exit status.
    int serve(const std::function<void(ica::Client&)>& session)
    {
        // A per-fixture folder keeps each test's socket apart.
        const std::string socketPath = socketFolder_.file("module.sock");
        std::thread client;
        ICDHostSettings settings;
        settings.socketPath = socketPath;
        settings.handleSignals = false;
        // A long reply timeout, so a slow client is not dropped in the middle of a session.
        settings.replyTimeout = std::chrono::seconds(60);
        settings.log = [](const std::string&) {};
        // The client thread starts only once the host is ready to accept, so its connect is made
        // while the host is serving; session and client are captured by reference and stay valid
        // because serve joins before returning.
        settings.onReady = [&] {
            client = std::thread([&, socketPath] {
                ICAError status = 0;
                std::string why;
                auto connection = ica::Client::connect(socketPath, &status, &why);
                EXPECT_TRUE(connection) << why;
                if (connection) {
                    session(*connection);
                    // Ending the session makes the host leave ICD_ScannerMain.
                    connection->quit();
                } else {
                    // Without a connection nothing would end the host, so the client asks it to
                    // quit.
                    ICDRequestQuit();
                }
            });
        };
        ICDSetHostSettings(settings);
        char name[] = "KT6581 Scanner";
        char* argv[] = {name, nullptr};
        // Blocks this thread in the host's main loop until a quit.
        const int result = quietly([&] { return ICD_ScannerMain(1, argv); });
        // Joinable only if onReady ran and started the thread.
        if (client.joinable())
            client.join();
        return result;
    }

    // The scanner's object id, with the device held and a session open.
    static uint32_t openScanner(ica::Client& client)
    {
        // The host opens the device on its framework thread after it begins
        // to serve: it is listed a moment later.
        std::vector<ica::DeviceInfo> devices;
        // Up to 1000 listings 2 ms apart, about two seconds, stopping at the first non-empty list.
        for (int attempt = 0; attempt < 1000 && devices.empty(); ++attempt) {
            if (attempt > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            EXPECT_EQ(client.listDevices(devices), kICDNoErr);
        }
        EXPECT_EQ(devices.size(), 1u);
        if (devices.empty())
            return 0;
        const uint32_t scanner = devices[0].objectID;
        EXPECT_EQ(client.openDevice(scanner), kICDNoErr);
        EXPECT_EQ(client.openSession(scanner), kICDNoErr);
        return scanner;
    }

    // A scan with the settings; every notification recorded, bands answered
    // with reply(band index).
    static ICAError scan(ica::Client& client, uint32_t scanner, const ScanSettings& settings,
                         std::vector<ClientNotification>& seen, const std::function<int32_t(size_t)>& reply)
    {
        // Sent before every scan, so each scan uses its own settings.
        EXPECT_EQ(client.setParameters(scanner, dict({{"userScanArea", scanParameters(settings)}})), kICDNoErr);
        // Counts only notifications that want a reply, so reply sees 0, 1, 2 for the first three
        // bands.
        size_t bands = 0;
        return client.startScan(scanner, [&](const ica::Notification& n) {
            ClientNotification c;
            c.type = n.type;
            c.subtype = n.subtype;
            c.object = n.object;
            c.documentName =
                CFStringGetOptionalValue(CFDictionaryGetValue(n.dictionary, kICANotificationScannerDocumentNameKey))
                    .value_or("");
            c.startRow = n.number(kICANotificationImageStartRowKey).value_or(0);
            c.rows = n.number(kICANotificationImageNumberOfRowsKey).value_or(0);
            c.bytesPerRow = n.number(kICANotificationImageBytesPerRowKey).value_or(0);
            if (n.data != nullptr)
                c.data.assign(n.data, n.data + n.dataSize);
            seen.push_back(std::move(c));
            // Notifications that want no reply are answered with 0.
            return n.wantsReply ? reply(bands++) : 0;
        });
    }

    static std::vector<std::string> sequence(const std::vector<ClientNotification>& seen)
    {
        std::vector<std::string> out;
        for (const auto& n : seen)
            out.push_back(stepName(isBand(n), n.type, n.subtype));
        return out;
    }

    PrivateTemporaryFolder temporary_;
    ScannerEnvironment env;
    // Its address becomes gModule during SetUp.
    HostedModule module_;
    std::optional<ModuleBundle> bundle_;
    TempFolder socketFolder_;
    ICD_ScannerCallbackFunctions savedCallbacks_{};
};

// The file road into the temporary folder: the client follows the scan
// and fetches the document through its image object.
TEST_F(ScanThroughHost, ScanAndFetchTheDocument)
{
    // Leftover "_scan" files in the temporary folder are removed first, so a file from an earlier
    // run can't be taken for this scan's document.
    for (const auto& name : filesIn(CFCopyTemporaryDirectoryPath().value_or("")))
        if (name.find("_scan") != std::string::npos)
            ::unlink((*CFCopyTemporaryDirectoryPath() + "/" + name).c_str());
    std::vector<ClientNotification> seen;
    ICAError status = -1;
    std::vector<uint8_t> file;
    const int result = serve([&](ica::Client& client) {
        const uint32_t scanner = openScanner(client);
        // Default settings, per the note, give the file road with output in the temporary folder.
        ScanSettings s;  // mode without data, no folder: the temporary folder
        status = scan(client, scanner, s, seen, [](size_t) { return 0; });
        for (const auto& n : seen) {
            if (n.type == CFStringGetString(kICANotificationTypeObjectAdded)) {
                // Each added object is fetched into the same buffer, so the last one read is kept.
                EXPECT_EQ(client.readImageFile(n.object, file), kICDNoErr);
            }
        }
        EXPECT_EQ(client.closeSession(scanner), kICDNoErr);
        EXPECT_EQ(client.closeDevice(scanner), kICDNoErr);
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(status, kICDNoErr) << printed_;
    const auto steps = sequence(seen);
    // The band count depends on the scanner, so it is taken from the steps and only required to be
    // positive.
    const size_t bands = size_t(std::count(steps.begin(), steps.end(), "band"));
    EXPECT_GT(bands, 0u);
    EXPECT_EQ(steps, joined({{"warm-up started", "warm-up done"}, bandsOf(bands),
                             {"page done", "object added", "scan done"}}));
    ASSERT_FALSE(file.empty());
    const cv::Mat decoded = cv::imdecode(file, cv::IMREAD_COLOR);
    ASSERT_FALSE(decoded.empty());
    cv::Mat rgb;
    // OpenCV decodes to BGR order; the page check expects RGB.
    cv::cvtColor(decoded, rgb, cv::COLOR_BGR2RGB);
    expectResemblesPage(rgb, 2, 1.0, 2.0, 300, 300);
    for (const auto& n : seen) {
        if (n.type == CFStringGetString(kICANotificationTypeScannerPageDone))
            ::unlink(n.documentName.c_str());
    }
}

// The streaming road with the bands' pixels, cancelled by the client at
// the third band; the engine's session is released and a second scan over
// the same connection runs to its end.
TEST_F(ScanThroughHost, StreamedBandsAndACancel)
{
    std::vector<ClientNotification> cancelled, whole;
    ICAError first = -1, second = -1;
    const int result = serve([&](ica::Client& client) {
        const uint32_t scanner = openScanner(client);
        ScanSettings s;
        // At 2400 dpi, 0.25 inch across is 600 pixels, and 0.03 inch down is 72 rows.
        s.xDpi = s.yDpi = 2400;
        s.mode = Mode::OverviewData;
        s.widthInches = 0.25;
        s.heightInches = 0.03;
        // Reply index 2 is the third band, so the cancel comes there; the expected steps then
        // still end with page done and scan done, followed by transaction cancelled, and the
        // status stays kICDNoErr.
        first = scan(client, scanner, s, cancelled, [](size_t band) { return band == 2 ? kICDUserCanceledReply : 0; });
        // Same connection and session, right after the cancel.
        second = scan(client, scanner, s, whole, [](size_t) { return 0; });
        EXPECT_EQ(client.closeSession(scanner), kICDNoErr);
        EXPECT_EQ(client.closeDevice(scanner), kICDNoErr);
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(first, kICDNoErr) << printed_;
    EXPECT_EQ(sequence(cancelled), joined({{"warm-up started", "warm-up done"}, bandsOf(3),
                                           {"page done", "scan done", "transaction cancelled"}}));
    EXPECT_EQ(second, kICDNoErr) << printed_;
    const auto steps = sequence(whole);
    const size_t bands = size_t(std::count(steps.begin(), steps.end(), "band"));
    EXPECT_EQ(steps, joined({{"warm-up started", "warm-up done"}, bandsOf(bands), {"page done", "scan done"}}));
    std::vector<BandRows> streamed;
    for (const auto& n : whole)
        if (isBand(n))
            streamed.push_back({n.startRow, n.rows, n.bytesPerRow, &n.data});
    size_t rowBytes = 0;
    // Stitches the bands by their start rows and reports the bytes per row.
    std::vector<uint8_t> page = assembledRows(streamed, &rowBytes);
    // 600 pixels times 3 bytes per pixel gives 1800.
    ASSERT_EQ(rowBytes, 600u * 3);
    // Wraps page's buffer without copying, with page.size() / 1800 rows.
    const cv::Mat rgb(int(page.size() / rowBytes), 600, CV_8UC3, page.data());
    expectResemblesPage(rgb, 2, 1.0, 2.0, 2400, 2400);
    // The spool file in the working folder is checked to show the engine went idle after both
    // scans.
    road::expectEngineIdle(env.workingFolder() + "/" + kSpoolFileName);
}

}  // namespace
