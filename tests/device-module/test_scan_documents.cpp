// The documents of the progress mode without data: their names (taken when
// they are whole, without following links), the raw image file and its
// header, the image objects of documents in the temporary folder, and
// documents that cannot be written (an unknown type, a folder that is not
// one, a full disk) leaving nothing behind.
#include "name_race.h"
#include "scan_test_support.h"

#include <tiffio.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <set>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace scantest;

namespace {

class ScanDocuments : public ScanFixture {
protected:
    void SetUp() override
    {
        ScanFixture::SetUp();
        attach();
        // Documents of earlier runs in the temporary folder would take the
        // names these tests expect.
        removeTemporaryDocuments();
    }
    void TearDown() override
    {
        removeTemporaryDocuments();
        ScanFixture::TearDown();
    }

    void removeTemporaryDocuments()
    {
        for (const auto& name : filesIn(temporaryFolder()))
            if (name.rfind("0000002a_scan", 0) == 0)
                ::unlink((temporaryFolder() + "/" + name).c_str());
    }

    static std::string readAll(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // A scan on a thread of its own that is stopped before each call that
    // takes a file name, while beforeNaming acts as another program would
    // (name_race.h); that thread drives the scan's clock. False (and no
    // scan) when the kernel cannot stop it.
    bool scanStoppingBeforeEachName(const ScanSettings& s, ICAError& result,
                                    const std::function<void(const std::string& path)>& beforeNaming)
    {
        standAside();
        return namerace::runStoppingBeforeEachName(
            [&] {
                VirtualClock::Participant driving(clock_);
                result = scan(s);
            },
            beforeNaming);
    }

    static uint32_t u32At(const std::string& bytes, size_t offset)
    {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i)
            v |= uint32_t(uint8_t(bytes[offset + i])) << (8 * i);
        return v;
    }
};

// ---- Names --------------------------------------------------------------------------------

// The files of a page's document before it has a name: a partial document
// in its folder and a note beside the raw caches in the temporary folder.
std::vector<std::string> partialsIn(const std::string& folder)
{
    std::vector<std::string> out;
    for (const auto& name : filesIn(folder))
        if (name.find("kt6581-partial-") != std::string::npos)
            out.push_back(name);
    return out;
}

mode_t modeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The document takes its name once it is whole: the first free name then,
// in the client's folder (with "~" for the home folder) "Scan.tiff",
// "Scan 1.tiff", ...; in the temporary folder the device's id in eight
// hexadecimal digits. Until then nothing bears the name: the page writes a
// partial document of mode 0600 in the same folder. A file that appeared
// meanwhile is never replaced; a symbolic link takes its name even when it
// leads nowhere, and is never followed. The named document's mode follows
// the umask.
TEST_F(ScanDocuments, DocumentNames)
{
    const std::string scans = env.home() + "/Scans";
    std::filesystem::create_directories(scans);
    writeFile(scans + "/Scan.tiff", "an earlier scan");
    writeFile(scans + "/Scan 1.tiff", "another");

    ScanSettings s;
    s.folder = "~/Scans";
    s.name = "Scan";
    s.extension = "tiff";
    ASSERT_EQ(configure(s), kICDNoErr);
    ASSERT_TRUE(scanner->setOutputFilePath());
    EXPECT_EQ(scanner->documentFilePath(), std::nullopt) << "no name before the document is whole";
    const auto partial = partialsIn(scans);
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial[0][0], '.');
    EXPECT_EQ(modeOf(scans + "/" + partial[0]), 0600u);
    EXPECT_EQ(rawCachesIn(temporaryFolder()).size(), 1u) << "the raw cache";
    EXPECT_EQ(partialsIn(temporaryFolder()).size(), 1u) << "the note";
    writeFile(scans + "/Scan 2.tiff", "appeared meanwhile");
    const mode_t umask = ::umask(027);
    const bool published = scanner->publishDocument();
    ::umask(umask);
    ASSERT_TRUE(published);
    EXPECT_EQ(scanner->documentFilePath(), scans + "/Scan 3.tiff");
    EXPECT_EQ(modeOf(scans + "/Scan 3.tiff"), 0640u);
    EXPECT_EQ(readAll(scans + "/Scan 2.tiff"), "appeared meanwhile");
    scanner->releasePageFiles();
    EXPECT_TRUE(road::fileExists(scans + "/Scan 3.tiff")) << "a published document stays";
    EXPECT_TRUE(partialsIn(scans).empty());
    EXPECT_TRUE(partialsIn(temporaryFolder()).empty());
    EXPECT_TRUE(rawCachesIn(temporaryFolder()).empty());
    EXPECT_EQ(readAll(scans + "/Scan.tiff"), "an earlier scan");

    // A page that ends without its document leaves nothing.
    ASSERT_TRUE(scanner->setOutputFilePath());
    scanner->releasePageFiles();
    EXPECT_EQ(filesIn(scans), (std::vector<std::string>{"Scan 1.tiff", "Scan 2.tiff", "Scan 3.tiff", "Scan.tiff"}));
    EXPECT_TRUE(filesIn(temporaryFolder()).empty());

    // A dangling link and a link to a file elsewhere.
    const std::string elsewhere = env.home() + "/elsewhere.tiff";
    writeFile(elsewhere, "not ours");
    ASSERT_EQ(::symlink("/nonexistent/target.tiff", (scans + "/Shot.tiff").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (scans + "/Shot 1.tiff").c_str()), 0);
    s.name = "Shot";
    ASSERT_EQ(configure(s), kICDNoErr);
    ASSERT_TRUE(scanner->setOutputFilePath());
    ASSERT_TRUE(scanner->publishDocument());
    EXPECT_EQ(scanner->documentFilePath(), scans + "/Shot 2.tiff");
    scanner->releasePageFiles();
    EXPECT_EQ(readAll(elsewhere), "not ours");
    EXPECT_TRUE(std::filesystem::is_symlink(scans + "/Shot.tiff"));
    EXPECT_TRUE(std::filesystem::is_symlink(scans + "/Shot 1.tiff"));

    // The temporary folder, device 42.
    s.folder.reset();
    s.name.reset();
    s.extension = "jpeg";
    ASSERT_EQ(configure(s), kICDNoErr);
    ASSERT_TRUE(scanner->setOutputFilePath());
    ASSERT_TRUE(scanner->publishDocument());
    EXPECT_EQ(scanner->documentFilePath(), temporaryFolder() + "/0000002a_scan.jpeg");
    scanner->releasePageFiles();
    ASSERT_TRUE(scanner->setOutputFilePath());
    ASSERT_TRUE(scanner->publishDocument());
    EXPECT_EQ(scanner->documentFilePath(), temporaryFolder() + "/0000002a_scan 1.jpeg");
    scanner->releasePageFiles();

    // The raw type: the partial document is the raw file, no cache.
    s.format = CFStringGetString(kICUTTypeRaw);
    s.extension = "ica";
    ASSERT_EQ(configure(s), kICDNoErr);
    ASSERT_TRUE(scanner->setOutputFilePath());
    EXPECT_TRUE(rawCachesIn(temporaryFolder()).empty());
    ASSERT_TRUE(scanner->writeRawFileWithBufferOfSize("raw", 3));
    ASSERT_TRUE(scanner->publishDocument());
    EXPECT_EQ(scanner->documentFilePath(), temporaryFolder() + "/0000002a_scan.ica");
    EXPECT_EQ(readAll(temporaryFolder() + "/0000002a_scan.ica"), "raw") << "the raw file, closed whole";
    scanner->releasePageFiles();
}

// A document in the temporary folder is offered as an image object: page
// done names it, object added carries the new object's id, and the client
// reads the file through the object.
TEST_F(ScanDocuments, DocumentInTheTemporaryFolderBecomesAnImageObject)
{
    ScanSettings s;  // no folder: the temporary folder; TIFF by default
    ASSERT_EQ(scan(s), kICDNoErr) << output();
    const std::string document = temporaryFolder() + "/0000002a_scan.tiff";
    const size_t bands = client().bands().size();
    EXPECT_EQ(client().sequence(), joined({{"warm-up started", "warm-up done"}, bandsOf(bands),
                                           {"page done", "object added", "scan done"}}));
    const auto pageDone = client().ofType(kICANotificationTypeScannerPageDone);
    ASSERT_EQ(pageDone.size(), 1u);
    EXPECT_EQ(pageDone[0].text(kICANotificationScannerDocumentNameKey), document);
    const auto added = client().ofType(kICANotificationTypeObjectAdded);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].number(kICANotificationICAObjectKey), 101u);

    ASSERT_EQ(scanner->numberOfScannedImages(), 1u);
    ScannerObjectInfo info{};
    ASSERT_EQ(scanner->updateObjectInfoForScannedImageAtIndex(&info, 0), kICDNoErr);
    EXPECT_EQ(info.icaObject, 101u);
    EXPECT_EQ(info.dataWidth, 150u);
    EXPECT_EQ(info.dataHeight, 150u);
    const std::string bytes = readAll(document);
    EXPECT_EQ(info.dataSize, bytes.size());
    std::vector<char> read(bytes.size());
    uint32_t length = uint32_t(read.size());
    ASSERT_EQ(scanner->readFileDataWithObjectInfoIntoBufferWithOffsetAndLength(&info, read.data(), 0, &length),
              kICDNoErr);
    EXPECT_EQ(std::string(read.data(), length), bytes);

    cv::Mat rgb;
    cv::cvtColor(cv::imread(document, cv::IMREAD_COLOR), rgb, cv::COLOR_BGR2RGB);
    expectResemblesPage(rgb, 2, s.left, s.top, 300, 300);

    // A framework that refuses the object: no image object, no
    // notification; the document stays for the client.
    client().clear();
    client().refuseNewObjects = true;
    ASSERT_EQ(scan(s), kICDNoErr) << output();
    EXPECT_TRUE(client().ofType(kICANotificationTypeObjectAdded).empty());
    EXPECT_EQ(scanner->numberOfScannedImages(), 1u);
    EXPECT_TRUE(road::fileExists(temporaryFolder() + "/0000002a_scan 1.tiff"));
}

// ---- The raw image file ---------------------------------------------------------------------

struct RawCase {
    const char* name;
    uint32_t pixelType, bitDepth;
    double dpi;
    std::optional<uint32_t> orientation;
    std::optional<std::string> colorSync;
};

// The raw document, header field by field, then the page's rows.
TEST_F(ScanDocuments, RawDocument)
{
    const std::string longMode(70, 'm');
    const RawCase cases[] = {
        {"RGB, orientation 6, a long ColorSync mode", 2, 8, 300, 6, longMode + "tail"},
        {"gray at 300.7 dpi, no metadata, no mode", 1, 8, 300.7, std::nullopt, std::nullopt},
        {"black and white at one bit", 0, 1, 300, 1, "sRGB"},
    };
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.name);
        client().clear();
        TempFolder documents;
        ScanSettings s;
        s.pixelType = c.pixelType;
        s.bitDepth = c.bitDepth;
        s.xDpi = s.yDpi = c.dpi;
        s.folder = documents.path();
        s.name = "Raw";
        s.format = CFStringGetString(kICUTTypeRaw);
        s.extension = "ica";
        s.colorSync = c.colorSync;
        if (c.orientation)
            s.metadata = dict({{"Orientation", integer(*c.orientation)}});
        ASSERT_EQ(scan(s), kICDNoErr) << output();
        EXPECT_TRUE(rawCachesIn(temporaryFolder()).empty()) << "nothing to convert";
        const std::string path = documents.file("Raw.ica");
        const auto pageDone = client().ofType(kICANotificationTypeScannerPageDone);
        ASSERT_EQ(pageDone.size(), 1u);
        EXPECT_EQ(pageDone[0].text(kICANotificationScannerDocumentNameKey), path);

        const std::string raw = readAll(path);
        ASSERT_GE(raw.size(), 112u);
        const uint32_t width = u32At(raw, 8), height = u32At(raw, 12), rowBytes = u32At(raw, 16);
        EXPECT_EQ(u32At(raw, 0), 112u);
        EXPECT_EQ(u32At(raw, 4), 1u);
        EXPECT_EQ(width, 150u);
        EXPECT_EQ(height, 150u);
        const uint32_t samples = c.pixelType == 2 ? 3 : 1;
        EXPECT_EQ(rowBytes, c.bitDepth == 1 ? (width + 7) / 8 : width * samples);
        EXPECT_EQ(u32At(raw, 20), samples);
        EXPECT_EQ(u32At(raw, 24), c.bitDepth == 1 ? 1u : 8u);
        EXPECT_EQ(u32At(raw, 28), c.bitDepth == 1 ? 1u : 8u * samples);
        EXPECT_EQ(u32At(raw, 32), c.pixelType == 2 ? 1u : 0u) << "colour-space model";
        EXPECT_EQ(u32At(raw, 36), 0u);
        EXPECT_EQ(u32At(raw, 40), c.orientation.value_or(1));
        EXPECT_EQ(u32At(raw, 44), 300u);
        std::string mode(64, '\0');
        if (c.colorSync)
            mode.replace(0, std::min<size_t>(c.colorSync->size(), 63), c.colorSync->substr(0, 63));
        EXPECT_EQ(raw.substr(48, 64), mode);
        ASSERT_EQ(raw.size(), 112u + size_t(height) * rowBytes);

        const auto* rows = reinterpret_cast<const uint8_t*>(raw.data() + 112);
        cv::Mat page = c.bitDepth == 1 ? unpackBits(rows, int(width), int(height), rowBytes)
                                       : cv::Mat(int(height), int(width), samples == 3 ? CV_8UC3 : CV_8UC1,
                                                 const_cast<uint8_t*>(rows), rowBytes).clone();
        expectResemblesPage(page, c.pixelType, s.left, s.top, c.dpi, c.dpi);
    }
}

// The mode without data with scan data as well: the bands carry their
// pixels and the document is written all the same.
TEST_F(ScanDocuments, ScanDataAndADocument)
{
    TempFolder documents;
    ScanSettings s;
    s.folder = documents.path();
    s.name = "Both";
    s.alsoScanData = true;
    ASSERT_EQ(scan(s), kICDNoErr) << output();
    const auto bands = client().bands();
    ASSERT_FALSE(bands.empty());
    EXPECT_FALSE(bands[0].data.empty());
    EXPECT_EQ(filesIn(documents.path()), std::vector<std::string>{"Both.tiff"});
    cv::Mat rgb;
    cv::cvtColor(cv::imread(documents.file("Both.tiff"), cv::IMREAD_COLOR), rgb, cv::COLOR_BGR2RGB);
    expectResemblesPage(rgb, 2, s.left, s.top, 300, 300);
}

// ---- What other programs do meanwhile --------------------------------------------------------

// A file that another program makes under the document's name at the very
// moment the module takes that name (after any look the module may have
// had at it) stays that program's: it is neither overwritten nor emptied,
// and the document takes the next free name.
TEST_F(ScanDocuments, ANameTakenByAnotherProgramAtTheLastMomentStaysItsOwn)
{
    TempFolder documents;
    const std::set<std::string> contested = {documents.file("Scan.tiff"), documents.file("Scan 1.tiff")};
    std::map<std::string, std::string> theirs;  // path -> what the other program wrote
    ScanSettings s;
    s.folder = documents.path();
    s.name = "Scan";
    s.extension = "tiff";
    ICAError result = kICDParamErr;
    const bool ran = scanStoppingBeforeEachName(s, result, [&](const std::string& path) {
        if (contested.count(path) == 0 || theirs.count(path) != 0)
            return;
        const std::string content = "another program's " + path;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            return;  // the module has it already
        EXPECT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
        ::close(fd);
        theirs[path] = content;
    });
    if (!ran)
        GTEST_SKIP() << "the kernel offers no seccomp user notifications";
    ASSERT_EQ(result, kICDNoErr) << output();
    EXPECT_FALSE(HasFailure()) << "the failures above are in the scan's output:\n" << output();
    EXPECT_EQ(theirs.size(), 2u) << "the module took each contested name at some moment";
    for (const auto& [path, content] : theirs)
        EXPECT_EQ(readAll(path), content) << path;
    const auto pageDone = client().ofType(kICANotificationTypeScannerPageDone);
    ASSERT_EQ(pageDone.size(), 1u);
    const std::string document = documents.file("Scan 2.tiff");
    EXPECT_EQ(pageDone[0].text(kICANotificationScannerDocumentNameKey), document);
    EXPECT_EQ(filesIn(documents.path()), (std::vector<std::string>{"Scan 1.tiff", "Scan 2.tiff", "Scan.tiff"}));
    cv::Mat rgb;
    cv::cvtColor(cv::imread(document, cv::IMREAD_COLOR), rgb, cv::COLOR_BGR2RGB);
    expectResemblesPage(rgb, 2, s.left, s.top, 300, 300);
}

// The raw cache lies in the temporary folder: the module works on the file
// it created, never on whatever bears its name later. Another program that
// swaps a link to a file of its own in for the cache, at every band and
// just before the cache's name is opened or created anew, neither changes
// its own file nor the document.
TEST_F(ScanDocuments, TheRawCacheIsTheFileTheModuleCreated)
{
    TempFolder documents;
    const std::string victim = env.home() + "/victim";
    const std::string untouched = "another program's file";
    writeFile(victim, untouched);
    const auto swapTheCache = [&](const std::string& cache) {
        const std::string link = cache + ".swap";
        ::unlink(link.c_str());
        ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
        ASSERT_EQ(::rename(link.c_str(), cache.c_str()), 0);
    };
    int swaps = 0;
    // The band replies run on the scan's thread: their own renames are
    // stopped too, and must not be swapped again.
    std::atomic<bool> replying{false};
    client().bandReply = [&](size_t) {
        replying = true;
        for (const auto& name : rawCachesIn(temporaryFolder())) {
            swapTheCache(temporaryFolder() + "/" + name);
            ++swaps;
        }
        replying = false;
        return 0;
    };
    ScanSettings s;
    s.folder = documents.path();
    s.name = "Scan";
    s.bandSize = 9000;  // drawing rows of 600 bytes: 15 rows a band, 10 bands
    ICAError result = kICDParamErr;
    const std::string temporary = temporaryFolder() + "/";
    const bool ran = scanStoppingBeforeEachName(s, result, [&](const std::string& path) {
        const bool cache = path.rfind(temporary, 0) == 0 &&
                           path.compare(temporary.size(), 11, "icaRawImage") == 0 && !path.ends_with(".swap");
        struct stat st {};
        if (cache && !replying && ::lstat(path.c_str(), &st) == 0)
            swapTheCache(path);
    });
    if (!ran)
        GTEST_SKIP() << "the kernel offers no seccomp user notifications";
    ASSERT_EQ(result, kICDNoErr) << output();
    EXPECT_FALSE(HasFailure()) << "the failures above are in the scan's output:\n" << output();
    EXPECT_EQ(swaps, 10) << "a cache to swap at each band";
    EXPECT_EQ(readAll(victim), untouched);
    cv::Mat rgb;
    cv::cvtColor(cv::imread(documents.file("Scan.tiff"), cv::IMREAD_COLOR), rgb, cv::COLOR_BGR2RGB);
    expectResemblesPage(rgb, 2, s.left, s.top, 300, 300);
}

// ---- The raw file at the last band -------------------------------------------------------------

struct LastBandCase {
    const char* name;
    bool streaming;
    bool rawDocument;
};

// The page's raw file is complete on disk when its last band is announced,
// on both roads: the raw document (the only file in its folder) holds what
// the finished document holds, and the raw cache holds the header and
// every row of the converted document.
TEST_F(ScanDocuments, TheRawFileIsCompleteWhenTheLastBandIsAnnounced)
{
    const LastBandCase cases[] = {
        {"file road, raw document", false, true},
        {"file road, TIFF document", false, false},
        {"streaming road, raw document", true, true},
        {"streaming road, TIFF document", true, false},
    };
    for (const LastBandCase& c : cases) {
        SCOPED_TRACE(c.name);
        client().clear();
        TempFolder documents;
        ScanSettings s;
        s.folder = documents.path();
        s.name = "Scan";
        if (c.rawDocument) {
            s.format = CFStringGetString(kICUTTypeRaw);
            s.extension = "ica";
        }
        if (c.streaming) {
            s.xDpi = s.yDpi = 2400;
            s.widthInches = 0.1;
            s.heightInches = 0.05;
        }
        // The raw file as it is on disk at each band.
        std::vector<std::string> atBand;
        client().bandReply = [&](size_t) {
            std::vector<std::string> files;
            if (c.rawDocument)
                for (const auto& name : filesIn(documents.path()))
                    files.push_back(documents.file(name));
            else
                for (const auto& name : rawCachesIn(temporaryFolder()))
                    files.push_back(temporaryFolder() + "/" + name);
            atBand.push_back(files.size() == 1 ? readAll(files[0]) : "not one file: " + std::to_string(files.size()));
            return 0;
        };
        ASSERT_EQ(scan(s), kICDNoErr) << output();
        client().bandReply = nullptr;
        ASSERT_FALSE(atBand.empty());
        const std::string& last = atBand.back();
        const std::string document = documents.file(c.rawDocument ? "Scan.ica" : "Scan.tiff");
        if (c.rawDocument) {
            EXPECT_EQ(last.size(), readAll(document).size());
            EXPECT_TRUE(last == readAll(document)) << "the raw document at the last band is the document";
            continue;
        }
        cv::Mat bgr = cv::imread(document, cv::IMREAD_COLOR), rgb;
        ASSERT_FALSE(bgr.empty());
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        const size_t rows = rgb.total() * 3;
        ASSERT_EQ(last.size(), kRawImageFileHeaderSize + rows) << "the header and every row";
        const cv::Mat cached(rgb.rows, rgb.cols, CV_8UC3, const_cast<char*>(last.data() + kRawImageFileHeaderSize));
        EXPECT_EQ(cv::norm(cached, rgb, cv::NORM_INF), 0) << "the rows of the converted document";
    }
}

// ---- The client's metadata ---------------------------------------------------------------------

// The document carries the client's metadata: each axis's resolution and
// the orientation, as libtiff reads the document's tags.
TEST_F(ScanDocuments, TheDocumentCarriesTheClientsMetadata)
{
    TempFolder documents;
    ScanSettings s;
    s.folder = documents.path();
    s.name = "Scan";
    s.metadata = dict({{"DPIWidth", num(300.0)}, {"DPIHeight", num(600.0)}, {"Orientation", integer(8)}});
    ASSERT_EQ(scan(s), kICDNoErr) << output();
    TIFF* tif = TIFFOpen(documents.file("Scan.tiff").c_str(), "r");
    ASSERT_TRUE(tif);
    float x = 0, y = 0;
    uint16_t orientation = 0;
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x));
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y));
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation));
    TIFFClose(tif);
    EXPECT_EQ(x, 300.0f);
    EXPECT_EQ(y, 600.0f);
    EXPECT_EQ(orientation, 8);
}

// ---- The colour space ---------------------------------------------------------------------------

// The colour space of a page names its profile as a file of this process
// inside the temporary folder: "vs-" and the process id.
TEST_F(ScanDocuments, TheColourSpaceProfileIsAFileInTheTemporaryFolder)
{
    std::mutex mutex;
    std::vector<std::string> paths;
    ICDObserveColorSpaceProfilePathsForTesting([&](const std::string& path) {
        std::lock_guard lock(mutex);
        paths.push_back(path);
    });
    const std::unique_ptr<void, void (*)(void*)> observing(&paths, [](void*) {
        ICDObserveColorSpaceProfilePathsForTesting(nullptr);
    });
    for (const uint32_t pixelType : {2u, 1u}) {
        ScanSettings s;
        s.pixelType = pixelType;
        s.mode = Mode::OverviewData;
        ASSERT_EQ(scan(s), kICDNoErr) << output();
    }
    std::lock_guard lock(mutex);
    ASSERT_FALSE(paths.empty());
    for (const std::string& path : paths)
        EXPECT_EQ(path, temporaryFolder() + "/vs-" + std::to_string(::getpid()));
}

// ---- Documents that cannot be written -----------------------------------------------------------

// After bands were sent: page done without a document, scan done, -9912.
void expectNoDocument(const RecordingClient& client, const std::string& folder, bool bandsSent)
{
    const auto sequence = client.sequence();
    if (bandsSent) {
        const size_t bands = client.bands().size();
        EXPECT_GT(bands, 0u);
        EXPECT_EQ(sequence, joined({{"warm-up started", "warm-up done"}, bandsOf(bands), {"page done", "scan done"}}));
        const auto pageDone = client.ofType(kICANotificationTypeScannerPageDone);
        ASSERT_EQ(pageDone.size(), 1u);
        EXPECT_FALSE(pageDone[0].has(kICANotificationScannerDocumentNameKey));
    } else {
        EXPECT_TRUE(sequence.empty());
    }
    if (!folder.empty()) {
        EXPECT_TRUE(filesIn(folder).empty()) << "no document, not even a part of one";
    }
    EXPECT_TRUE(rawCachesIn(CFCopyTemporaryDirectoryPath().value_or("")).empty());
}

TEST_F(ScanDocuments, AnUnknownTypeWritesNothing)
{
    TempFolder documents;
    ScanSettings s;
    s.folder = documents.path();
    s.name = "Scan";
    s.format = "com.example.unknown-image";
    s.extension = "unknown";
    EXPECT_EQ(scan(s), kICDImageUnreadableErr);
    EXPECT_NE(output().find("    ERROR - CGImageDestinationCreateWithURL failed\n"), std::string::npos) << output();
    expectNoDocument(client(), documents.path(), true);
    EXPECT_EQ(scanner->numberOfScannedImages(), 0u);
    expectNextScanSucceeds();
}

TEST_F(ScanDocuments, AFolderThatCannotHoldTheDocument)
{
    TempFolder documents;
    writeFile(documents.file("a file"), "not a folder");
    for (const std::string& folder : {documents.file("a file"), documents.file("missing/folder")}) {
        SCOPED_TRACE(folder);
        client().clear();
        ScanSettings s;
        s.folder = folder;
        s.name = "Scan";
        EXPECT_EQ(scan(s), kICDImageUnreadableErr);
        expectNoDocument(client(), "", false);
        EXPECT_EQ(filesIn(documents.path()), std::vector<std::string>{"a file"});
    }
    expectNextScanSucceeds();
}

// "Scan" in folder, three rows a band (50 bands), TIFF or the raw type.
ScanSettings pageOfFiftyBands(const TempFolder& folder, bool raw)
{
    ScanSettings s;
    s.folder = folder.path();
    s.name = "Scan";
    s.bandSize = 2000;
    if (raw) {
        s.format = CFStringGetString(kICUTTypeRaw);
        s.extension = "ica";
    }
    return s;
}

// A full disk, while the raw document is written and while the document is
// encoded: the write or the encoder fails, the part written is removed.
TEST_F(ScanDocuments, AFullDiskLeavesNoDocument)
{
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
    const auto fillTheDisk = [&] {
        rlimit small = original;
        small.rlim_cur = 1024;
        ::setrlimit(RLIMIT_FSIZE, &small);
    };
    for (const bool raw : {true, false}) {
        SCOPED_TRACE(raw ? "raw document" : "TIFF document");
        client().clear();
        TempFolder documents;
        const ScanSettings s = pageOfFiftyBands(documents, raw);
        const size_t bands = 50;
        // The raw file fills up after the first band; the TIFF encoder
        // finds the disk full after the last.
        client().bandReply = [&](size_t band) {
            if (raw ? band == 0 : band + 1 == bands)
                fillTheDisk();
            return 0;
        };
        const ICAError result = scan(s);
        ::setrlimit(RLIMIT_FSIZE, &original);
        EXPECT_EQ(result, kICDImageUnreadableErr);
        expectNoDocument(client(), documents.path(), true);
        EXPECT_EQ(scanner->numberOfScannedImages(), 0u);
        if (!raw) {
            EXPECT_EQ(client().bands().size(), bands) << "every band was sent";
        }
    }
    std::signal(SIGXFSZ, previous);
    expectNextScanSucceeds();
}

// Until the document is whole no file bears its name: the bands go into the
// partial document (the raw type) or the raw cache, and only the finished
// document takes the name. A cancelled page leaves nothing, in the folder
// or in the temporary folder.
TEST_F(ScanDocuments, NoFileBearsTheNameUntilTheDocumentIsWhole)
{
    for (const bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "raw document" : "TIFF document");
        client().clear();
        TempFolder documents;
        const ScanSettings s = pageOfFiftyBands(documents, raw);
        const std::string name = raw ? "Scan.ica" : "Scan.tiff";
        std::vector<std::vector<std::string>> seen;
        client().bandReply = [&](size_t) {
            seen.push_back(filesIn(documents.path()));
            return 0;
        };
        ASSERT_EQ(scan(s), kICDNoErr) << output();
        ASSERT_EQ(seen.size(), 50u);
        for (const auto& files : seen) {
            ASSERT_EQ(files.size(), 1u);
            EXPECT_EQ(files[0].rfind(".kt6581-partial-", 0), 0u) << files[0];
        }
        EXPECT_EQ(filesIn(documents.path()), std::vector<std::string>{name});

        client().clear();
        client().bandReply = [](size_t band) { return band == 20 ? kICDUserCanceledReply : 0; };
        EXPECT_EQ(scan(s), kICDNoErr) << output();
        EXPECT_EQ(filesIn(documents.path()), std::vector<std::string>{name}) << "the cancelled page left nothing";
        EXPECT_TRUE(filesIn(temporaryFolder()).empty());
    }
}

// What modules that died in the middle of a page left goes when the next
// one starts: unlocked raw caches, and the partial documents that unlocked
// notes name, with the notes. A live module's page (locked), files that
// only look alike, and a file that a note names wrongly stay.
TEST_F(ScanDocuments, AStartingModuleRemovesWhatADeadOneLeft)
{
    const std::string temporary = temporaryFolder();
    TempFolder documents;
    // A dead module's page: its raw cache, its partial document, its note.
    writeFile(temporary + "/icaRawImageAbC123.ica", "rows");
    writeFile(documents.file(".kt6581-partial-Dead01"), "part");
    ASSERT_EQ(::symlink(documents.file(".kt6581-partial-Dead01").c_str(), (temporary + "/kt6581-partial-Dead01").c_str()),
              0);
    // A note whose document is gone, and one that names another file.
    ASSERT_EQ(::symlink(documents.file(".kt6581-partial-Gone01").c_str(), (temporary + "/kt6581-partial-Gone01").c_str()),
              0);
    writeFile(documents.file("kept.tiff"), "kept");
    ASSERT_EQ(::symlink(documents.file("kept.tiff").c_str(), (temporary + "/kt6581-partial-Wrong1").c_str()), 0);
    // Look-alikes: other names, and a link under a cache's name.
    writeFile(temporary + "/icaRawImage.ica", "other");
    writeFile(temporary + "/icaRawImageAbC123.ica.old", "other");
    ASSERT_EQ(::symlink(documents.file("kept.tiff").c_str(), (temporary + "/icaRawImageLink01.ica").c_str()), 0);
    // A live page of this module.
    ScanSettings s;
    s.folder = documents.path();
    s.name = "Live";
    ASSERT_EQ(configure(s), kICDNoErr);
    ASSERT_TRUE(scanner->setOutputFilePath());
    ASSERT_EQ(rawCachesIn(temporary).size(), 5u) << "its own, the dead one's and the three look-alikes";

    removeFilesOfDeadModules(temporary);

    std::vector<std::string> left = filesIn(temporary);
    EXPECT_EQ(std::count(left.begin(), left.end(), "icaRawImageAbC123.ica"), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), "kt6581-partial-Dead01"), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), "kt6581-partial-Gone01"), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), "kt6581-partial-Wrong1"), 0);
    for (const char* kept : {"icaRawImage.ica", "icaRawImageAbC123.ica.old", "icaRawImageLink01.ica"})
        EXPECT_EQ(std::count(left.begin(), left.end(), kept), 1) << kept;
    EXPECT_EQ(rawCachesIn(temporary).size(), 4u) << "the live cache and the three look-alikes";
    EXPECT_EQ(partialsIn(temporary).size(), 1u) << "the live page's note";
    const auto inDocuments = filesIn(documents.path());
    EXPECT_EQ(std::count(inDocuments.begin(), inDocuments.end(), ".kt6581-partial-Dead01"), 0);
    EXPECT_EQ(std::count(inDocuments.begin(), inDocuments.end(), "kept.tiff"), 1);
    EXPECT_EQ(partialsIn(documents.path()).size(), 1u) << "the live page's document";
    EXPECT_EQ(readAll(documents.file("kept.tiff")), "kept");

    // The live page goes on to its document.
    ASSERT_TRUE(scanner->publishDocument());
    EXPECT_EQ(scanner->documentFilePath(), documents.file("Live.tiff"));
    scanner->releasePageFiles();
    for (const char* name : {"icaRawImage.ica", "icaRawImageAbC123.ica.old", "icaRawImageLink01.ica"})
        ::unlink((temporary + "/" + name).c_str());
    EXPECT_TRUE(filesIn(temporary).empty());
}

}  // namespace
