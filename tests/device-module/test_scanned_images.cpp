// Scanned-image objects: their records, the scanner's list, announcements at
// each image's own index, and reads of their files.
#include "scanner_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>


using namespace scannertest;

namespace {

// Each test gets a fresh virtual scanner made from a location ID and given a device record, plus a
// scanner environment and a temporary folder for image files. The fields are built before SetUp
// runs, so SetUp can hand the scanner a pointer to device.
class ScannedImages : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Called before any scanner is made in this fixture.
        keepOffTheSessionBus();
        scanner = VirtualScanner::initWithLocationID(0xDEADBEEF);
        // The scanner keeps a pointer to this record. AnImageTheFrameworkRefusesIsDropped shows
        // that with no device record nothing can be announced, so the other tests depend on this
        // step.
        scanner->setDeviceObjectInfo(&device);
    }

    // Builds an image of a file for the fixture's scanner, 2550 by 3300 pixels by default. The
    // result is null when the file does not exist, as AMissingFileMakesNoImage checks.
    std::unique_ptr<ScannedImage> image(const std::string& path, uint32_t width = 2550, uint32_t height = 3300)
    {
        return ScannedImage::initWithFilePathScannerObjectImageWidthImageHeight(path, scanner.get(), width, height);
    }

    ScannerEnvironment env;
    TempFolder folder;
    ScannerObjectInfo device = deviceRecord(42);
    std::shared_ptr<VirtualScanner> scanner;
};

// The form "%Y:%m:%d %H:%M:%S": digits where the pattern has 9.
bool hasDateForm(const char* text)
{
    // Nineteen characters: a 9 stands for any decimal digit and every other character must match
    // exactly. So "2001:02:03 04:05:06" passes, and a text of any other length fails at once.
    const std::string pattern = "9999:99:99 99:99:99";
    if (std::strlen(text) != pattern.size())
        return false;
    // The cast to unsigned char keeps std::isdigit away from negative char values, for which its
    // behaviour is undefined.
    for (size_t i = 0; i < pattern.size(); ++i)
        if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i])
            return false;
    return true;
}

// Byte i holds the value i, so within the first 128 bytes every position has its own content and a
// read from a wrong offset shows up as a mismatch.
std::string bytes(size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += char(i);
    return text;
}

// Only the file's size and the given width and height reach the record; the identifiers, flags and
// thumbnail size start at zero.
TEST_F(ScannedImages, TheRecordDescribesTheFile)
{
    writeFile(folder.file("0000002a_scan.tiff"), bytes(100));
    const auto img = image(folder.file("0000002a_scan.tiff"), 640, 480);
    ASSERT_TRUE(img);
    // objectInfo returns the record by value, so r is a snapshot taken before setIcaObject below.
    const ScannerObjectInfo r = img->objectInfo();
    EXPECT_EQ(r.icaObject, 0u);
    EXPECT_EQ(r.icaObjectInfo.objectType, ICDFourCharCode("file"));
    EXPECT_EQ(r.icaObjectInfo.objectSubtype, ICDFourCharCode("imag"));
    EXPECT_EQ(r.dataSize, 100u);
    EXPECT_EQ(r.dataWidth, 640u);
    EXPECT_EQ(r.dataHeight, 480u);
    // privateData points back at the scanner the image was made for.
    EXPECT_EQ(r.privateData, scanner.get());
    // The name is the file's last path component, without its folder.
    EXPECT_STREQ(r.name, "0000002a_scan.tiff");
    EXPECT_TRUE(hasDateForm(r.creationDate)) << r.creationDate;
    EXPECT_EQ(r.reserved, 0u);
    EXPECT_EQ(r.uniqueID, 0u);
    EXPECT_EQ(r.thumbnailSize, 0u);
    EXPECT_EQ(r.flags, 0u);
    EXPECT_EQ(r.tag, 0u);
    // After setIcaObject both the accessor and a freshly built record carry the new identifier.
    img->setIcaObject(7);
    EXPECT_EQ(img->icaObject(), 7u);
    EXPECT_EQ(img->objectInfo().icaObject, 7u);
    EXPECT_EQ(img->filePath(), folder.file("0000002a_scan.tiff"));
}

// Each file's name is cut so that the record's name holds at most 31 bytes and a terminating zero.
// A multibyte character that would cross the limit is left out whole.
TEST_F(ScannedImages, NamesAreCutToThirtyOneBytesAtACharacterBoundary)
{
    struct Case {
        std::string file;
        std::string name;
    };
    const std::string a30(30, 'a');
    // The second case shows the cut ignores the extension: 40 c's plus ".tiff" become the first 31
    // c's. A name of exactly 31 bytes is kept as it is.
    const Case cases[] = {
        {std::string(31, 'b'), std::string(31, 'b')},
        {std::string(40, 'c') + ".tiff", std::string(31, 'c')},
        // "é" takes bytes 31 and 32: it does not fit and is left out whole.
        {a30 + "\xC3\xA9.tiff", a30},
        // A three-byte character from byte 30 on.
        {std::string(29, 'd') + "\xE2\x82\xAC.tiff", std::string(29, 'd')},
        {"Scan 1.tiff", "Scan 1.tiff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The content does not matter here; only the name is checked.
        writeFile(folder.file(c.file), "x");
        const auto img = image(folder.file(c.file));
        ASSERT_TRUE(img);
        const ScannerObjectInfo r = img->objectInfo();
        EXPECT_EQ(std::string(r.name), c.name);
        // Index 31 is zero in every case, including the 31-byte name, so the terminator fits after
        // the longest kept name.
        EXPECT_EQ(r.name[31], '\0');
    }
}

// A size over 32 bits is reduced to its low word: 2^32 + 5 bytes are reported as 5.
TEST_F(ScannedImages, ALargeFileReportsTheLowThirtyTwoBitsOfItsSize)
{
    const std::string path = folder.file("big.tiff");
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate extends the file without writing data, so no 4 GiB of disk is used where the file
    // system supports sparse files.
    const off_t size = (off_t(1) << 32) + 5;  // sparse: no blocks written
    const bool grown = ::ftruncate(fd, size) == 0;
    ::close(fd);
    // Some file systems cannot hold a file this large; there the test is skipped rather than
    // failed.
    if (!grown)
        GTEST_SKIP() << "the temporary folder cannot hold a file of 4 GiB";
    const auto img = image(path);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->objectInfo().dataSize, 5u);
}

TEST_F(ScannedImages, AMissingFileMakesNoImage)
{
    // A path that does not exist yields no image at all.
    EXPECT_FALSE(image(folder.file("missing.tiff")));
    // A symbolic link is a file of its own, even when it leads nowhere.
    ASSERT_EQ(::symlink("nowhere", folder.file("link.tiff").c_str()), 0);
    // The dangling link is accepted, so the existence check looks at the link itself, not at its
    // target.
    const auto img = image(folder.file("link.tiff"));
    ASSERT_TRUE(img);
    // The reported size is the link's own size, the length of its target text: seven bytes for
    // "nowhere".
    EXPECT_EQ(img->objectInfo().dataSize, std::string("nowhere").size());
}

TEST_F(ScannedImages, EachImageIsAnnouncedAtItsOwnIndex)
{
    // Three images of 10, 11 and 12 bytes, with widths 100 to 102, are added one after another.
    for (int i = 0; i < 3; ++i) {
        const std::string file = folder.file("scan " + std::to_string(i) + ".tiff");
        writeFile(file, bytes(10 + size_t(i)));
        uint32_t id = 0;
        // The identifier handed back is 101 for the first image, then 102 and 103.
        ASSERT_EQ(scanner->addScannedImageAndAnnounce(image(file, 100 + uint32_t(i), 200), &id), kICDNoErr);
        EXPECT_EQ(id, 101u + uint32_t(i));
    }
    // The environment records the index each announcement used, and these match the images'
    // positions in the list.
    EXPECT_EQ(env.announcedIndexes(), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(scanner->numberOfScannedImages(), 3u);
    // The framework's follow-up question for each index answers that image.
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ScannerObjectInfo r{};
        // The lookup by index returns that image's record, carrying the identifier assigned when
        // it was announced.
        ASSERT_EQ(scanner->updateObjectInfoForScannedImageAtIndex(&r, i), kICDNoErr);
        EXPECT_EQ(r.icaObject, 101u + i);
        EXPECT_EQ(std::string(r.name), "scan " + std::to_string(i) + ".tiff");
        EXPECT_EQ(r.dataSize, 10u + i);
        EXPECT_EQ(r.dataWidth, 100u + i);
    }
    ScannerObjectInfo r{};
    r.icaObject = 99;
    // Index 3 is one past the last image. The call fails and leaves the caller's record untouched,
    // as the 99 shows.
    EXPECT_EQ(scanner->updateObjectInfoForScannedImageAtIndex(&r, 3), kICDParamErr);
    EXPECT_EQ(r.icaObject, 99u);
    // A null record pointer is refused even for a valid index.
    EXPECT_EQ(scanner->updateObjectInfoForScannedImageAtIndex(nullptr, 0), kICDParamErr);
    // Their files all remain.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(std::filesystem::exists(folder.file("scan " + std::to_string(i) + ".tiff")));
}

// An image the framework does not accept is not kept in the list, and no identifier is reported
// for it.
TEST_F(ScannedImages, AnImageTheFrameworkRefusesIsDropped)
{
    writeFile(folder.file("a.tiff"), "a");
    writeFile(folder.file("b.tiff"), "b");
    // Makes the environment reject announcements until it is switched back.
    env.setRefuseNewObjects(true);
    uint32_t id = 5;
    EXPECT_EQ(scanner->addScannedImageAndAnnounce(image(folder.file("a.tiff")), &id), kICDParamErr);
    // On failure the output identifier keeps the caller's 5.
    EXPECT_EQ(id, 5u);
    EXPECT_EQ(scanner->numberOfScannedImages(), 0u);
    env.setRefuseNewObjects(false);
    EXPECT_EQ(scanner->addScannedImageAndAnnounce(image(folder.file("b.tiff")), &id), kICDNoErr);
    // Both announcements used index 0: the refused image was removed, so the accepted one took the
    // first place again.
    EXPECT_EQ(env.announcedIndexes(), (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(scanner->numberOfScannedImages(), 1u);
    // No image, or no device record: nothing to announce.
    EXPECT_EQ(scanner->addScannedImageAndAnnounce(nullptr, &id), kICDParamErr);
    // Clearing the device record makes the next add fail even though the image is valid, and the
    // list keeps its one image.
    scanner->setDeviceObjectInfo(nullptr);
    EXPECT_EQ(scanner->addScannedImageAndAnnounce(image(folder.file("b.tiff")), &id), kICDParamErr);
    EXPECT_EQ(scanner->numberOfScannedImages(), 1u);
}

// Each read passes in a requested length and gets back, in the same variable, how many bytes were
// copied from the file at the offset.
TEST_F(ScannedImages, ReadsReportTheBytesDelivered)
{
    const std::string content = bytes(100);
    writeFile(folder.file("doc.tiff"), content);
    uint32_t id = 0;
    ASSERT_EQ(scanner->addScannedImageAndAnnounce(image(folder.file("doc.tiff")), &id), kICDNoErr);
    ScannerObjectInfo record{};
    record.icaObject = id;

    struct Case {
        const char* name;
        uint32_t offset, length;
        uint32_t delivered;
    };
    // For a 100-byte file, offset 95 with length 10 delivers bytes 95 to 99, five in all. Offsets
    // at or past the end deliver nothing but still succeed.
    const Case cases[] = {
        {"the start", 0, 10, 10},
        {"the whole file", 0, 100, 100},
        {"the middle", 40, 20, 20},
        {"running past the end", 95, 10, 5},
        {"at the end", 100, 10, 0},
        {"far past the end", 4000000000u, 10, 0},
        {"nothing asked", 50, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer is 64 bytes longer than requested and filled with 0x7F, a value bytes(100)
        // never contains. Any stray write past the delivered part is therefore visible.
        std::string buffer(64 + c.length, '\x7F');
        // length goes in as the request and comes back as the count delivered.
        uint32_t length = c.length;
        EXPECT_EQ(scanner->readFileDataWithObjectInfoIntoBufferWithOffsetAndLength(&record, buffer.data(), c.offset,
                                                                                   &length),
                  kICDNoErr);
        EXPECT_EQ(length, c.delivered);
        // std::min keeps the offset at most 100, so substr does not throw for the offsets past the
        // end.
        EXPECT_EQ(buffer.substr(0, c.delivered), content.substr(std::min<size_t>(c.offset, 100), c.delivered));
        // Nothing is written beyond what was delivered.
        EXPECT_EQ(buffer.find_first_not_of('\x7F', c.delivered), std::string::npos);
    }
}

// Every case answers kICDParamErr: an identifier the scanner does not know; a null record, length
// or buffer; and a file replaced or removed after the image was added.
TEST_F(ScannedImages, ReadsThatCannotBeServed)
{
    writeFile(folder.file("doc.tiff"), "content");
    uint32_t id = 0;
    ASSERT_EQ(scanner->addScannedImageAndAnnounce(image(folder.file("doc.tiff")), &id), kICDNoErr);
    ScannerObjectInfo record{};
    record.icaObject = id;
    char buffer[16];
    uint32_t length = sizeof buffer;

    ScannerObjectInfo other{};
    // id + 1 names no image, since only one was added.
    other.icaObject = id + 1;
    EXPECT_EQ(scanner->readFileDataWithObjectInfoIntoBufferWithOffsetAndLength(&other, buffer, 0, &length),
              kICDParamErr);
    EXPECT_EQ(scanner->readFileDataWithObjectInfoIntoBufferWithOffsetAndLength(nullptr, buffer, 0, &length),
              kICDParamErr);
    EXPECT_EQ(scanner->readFileDataWithObjectInfoIntoBufferWithOffsetAndLength(&record, buffer, 0, nullptr),
              kICDParamErr);
    EXPECT_EQ(scanner->readFileDataWithObjectInfoIntoBufferWithOffsetAndLength(&record, nullptr, 0, &length),
              kICDParamErr);
    // The file replaced by something that is not a regular file.
    std::filesystem::remove(folder.file("doc.tiff"));
    // A FIFO now stands at the image's path, so the path exists but is not a regular file.
    ASSERT_EQ(::mkfifo(folder.file("doc.tiff").c_str(), 0600), 0);
    EXPECT_EQ(scanner->readFileDataWithObjectInfoIntoBufferWithOffsetAndLength(&record, buffer, 0, &length),
              kICDParamErr);
    // The file gone.
    std::filesystem::remove(folder.file("doc.tiff"));
    // With the path gone, the read fails instead of delivering nothing.
    EXPECT_EQ(scanner->readFileDataWithObjectInfoIntoBufferWithOffsetAndLength(&record, buffer, 0, &length),
              kICDParamErr);
}

// Removing an image by identifier deletes its file and takes it out of the list; the other image
// and its file stay.
TEST_F(ScannedImages, RemovingAnObjectDeletesItsFile)
{
    writeFile(folder.file("a.tiff"), "a");
    writeFile(folder.file("b.tiff"), "b");
    uint32_t a = 0, b = 0;
    ASSERT_EQ(scanner->addScannedImageAndAnnounce(image(folder.file("a.tiff")), &a), kICDNoErr);
    ASSERT_EQ(scanner->addScannedImageAndAnnounce(image(folder.file("b.tiff")), &b), kICDNoErr);
    ScannerObjectInfo record{};
    record.icaObject = a;
    EXPECT_EQ(scanner->removeObject(&record), kICDNoErr);
    EXPECT_FALSE(std::filesystem::exists(folder.file("a.tiff")));
    EXPECT_TRUE(std::filesystem::exists(folder.file("b.tiff")));
    EXPECT_EQ(scanner->numberOfScannedImages(), 1u);
    // The second removal finds no image with that identifier any more.
    EXPECT_EQ(scanner->removeObject(&record), kICDParamErr);
    EXPECT_EQ(scanner->removeObject(nullptr), kICDParamErr);
    ScannerObjectInfo first{};
    // The remaining image has moved up to index 0.
    ASSERT_EQ(scanner->updateObjectInfoForScannedImageAtIndex(&first, 0), kICDNoErr);
    EXPECT_EQ(first.icaObject, b);
}

// The documents that scans left for their clients to fetch go when the
// session closes (its client has fetched them) and when the scanner object
// goes: the images stay in the list, their reads answer -50, and a file
// that takes an image's name afterwards is neither read as the image nor
// removed with it.
TEST_F(ScannedImages, TheirFilesGoWhenTheSessionClosesOrTheScannerGoes)
{
    const std::string a = folder.file("0000002a_scan.tiff"), b = folder.file("0000002a_scan 1.tiff");
    writeFile(a, "a");
    writeFile(b, "b");
    ICD_ScannerOpenSessionPB opening{};
    ICD_ScannerCloseSessionPB closing{};
    // The images are added while a session is open, and closing that session deletes both files.
    ASSERT_EQ(scanner->openSessionWithParams(&opening), kICDNoErr);
    uint32_t ids[2] = {};
    ASSERT_EQ(scanner->addScannedImageAndAnnounce(image(a), &ids[0]), kICDNoErr);
    ASSERT_EQ(scanner->addScannedImageAndAnnounce(image(b), &ids[1]), kICDNoErr);
    ASSERT_EQ(scanner->closeSessionWithParams(&closing), kICDNoErr);
    EXPECT_FALSE(std::filesystem::exists(a));
    EXPECT_FALSE(std::filesystem::exists(b));
    // The list still holds both images after their files are gone.
    EXPECT_EQ(scanner->numberOfScannedImages(), 2u);

    // A new document under the first name, as the next scan makes it.
    writeFile(a, "the next scan's");
    ScannerObjectInfo record{};
    record.icaObject = ids[0];
    char buffer[32];
    uint32_t length = sizeof buffer;
    // The old image's identifier does not read the new file at its path; the read fails with
    // kICDParamErr.
    EXPECT_EQ(scanner->readFileDataWithObjectInfoIntoBufferWithOffsetAndLength(&record, buffer, 0, &length),
              kICDParamErr);
    // A second session with no new images leaves the new file at the first name alone.
    ASSERT_EQ(scanner->openSessionWithParams(&opening), kICDNoErr);
    ASSERT_EQ(scanner->closeSessionWithParams(&closing), kICDNoErr);
    EXPECT_TRUE(std::filesystem::exists(a)) << "not the old image's file";

    // The scanner object's end takes the files of images still there.
    writeFile(b, "b");
    // b is added again with no session open; its file then goes when the scanner is destroyed.
    ASSERT_EQ(scanner->addScannedImageAndAnnounce(image(b), &ids[1]), kICDNoErr);
    // Dropping the last reference destroys the scanner. Its destruction deletes b's file, while
    // the new file at a's name, which belongs to no image, stays.
    scanner.reset();
    EXPECT_FALSE(std::filesystem::exists(b));
    EXPECT_TRUE(std::filesystem::exists(a));
}

}  // namespace
