// The documents that kt6581-scan writes itself (the bands bring it the
// pixels): made before the scan as a hidden partial document, named only
// once whole with a name that no one else holds at that moment, never
// written into another program's file; a cancel, a failure or a process
// that must end at once leaves nothing under a visible name. Documents are
// decoded with OpenCV (the raw type by its documented layout) and compared
// with the page as pixels.
#include "client_documents.h"
#include "folder_contents.h"
#include "name_race.h"
#include "raw_document.h"
#include "scoped_environment.h"
#include "temp_folder.h"

#include <CFFolders.h>
#include <CoreGraphics.h>
#include <ImageIO.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace ktscan;
namespace fs = std::filesystem;

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

bool isPartial(const std::string& name) { return name.find("kt6581-partial-") != std::string::npos; }

// A page with a pattern in every channel (no two neighbours alike), 8 bits
// per sample, colour or gray.
Page patternPage(uint32_t width, uint32_t height, uint32_t samples)
{
    Page page;
    page.width = width;
    page.height = height;
    page.samplesPerPixel = samples;
    page.bitsPerComponent = 8;
    page.bytesPerRow = width * samples;
    page.pixels.resize(size_t(page.bytesPerRow) * height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < samples; ++c)
                page.pixels[size_t(y) * page.bytesPerRow + x * samples + c] = uint8_t(x * 7 + y * 13 + c * 101);
    page.rowsReceived = height;
    return page;
}

// The page as OpenCV holds a decoded image: BGR for colour.
cv::Mat asDecoded(const Page& page)
{
    cv::Mat m(int(page.height), int(page.width), page.samplesPerPixel == 3 ? CV_8UC3 : CV_8UC1,
              const_cast<uint8_t*>(page.pixels.data()), page.bytesPerRow);
    cv::Mat out;
    if (page.samplesPerPixel == 3)
        cv::cvtColor(m, out, cv::COLOR_RGB2BGR);
    else
        out = m.clone();
    return out;
}

cv::Mat decode(const std::string& path, FileFormat format)
{
    return format == FileFormat::Raw ? readRawDocument(path) : cv::imread(path, cv::IMREAD_UNCHANGED);
}

void expectSamePixels(const cv::Mat& decoded, const Page& page)
{
    ASSERT_FALSE(decoded.empty());
    const cv::Mat truth = asDecoded(page);
    ASSERT_EQ(decoded.size(), truth.size());
    ASSERT_EQ(decoded.type(), truth.type());
    EXPECT_EQ(cv::norm(decoded, truth, cv::NORM_INF), 0) << "the document holds the page";
}

DocumentFormat formatOf(FileFormat format)
{
    CFMutableDictionaryRef metadata = CFDictionaryCreateMutable();
    CFDictionarySetValue(metadata, kCGImagePropertyDPIWidth, CFNumberCreate(300));
    CFDictionarySetValue(metadata, kCGImagePropertyDPIHeight, CFNumberCreate(300));
    return DocumentFormat{format, 300, metadata};
}

// Each test has its own document folder and temporary folder ($TMPDIR, in
// which the user's temporary folder "kt6581-UID" holds the notes).
class ClientDocuments : public ::testing::Test {
protected:
    std::string temporary() const { return tmp.path() + "/kt6581-" + std::to_string(::geteuid()); }
    // Nothing but these names in the document folder, and no note left.
    void expectOnly(const std::vector<std::string>& names)
    {
        EXPECT_EQ(namesIn(documents.path()), names);
        for (const auto& name : namesIn(temporary()))
            EXPECT_FALSE(isPartial(name)) << "a note was left: " << name;
    }

    TempFolder documents, tmp;
    ScopedEnvironment tmpdir{"TMPDIR", tmp.path()};
    const std::atomic<bool> notCancelled{false};
};

// ---- Names taken by another program ------------------------------------------------------

struct RaceCase {
    FileFormat format;
    const char* extension;
    bool symbolic;  // the other program links symbolically (else a hard link)
    uint32_t samples;
};
void PrintTo(const RaceCase& c, std::ostream* os)
{
    *os << formatName(c.format) << (c.symbolic ? " symbolic" : " hard") << " " << c.samples;
}

class NamesTakenMeanwhile : public ClientDocuments, public ::testing::WithParamInterface<RaceCase> {};

// Another program links a file of its own at each free name exactly when the
// writer is about to take it (after any look the writer may have had at
// it): its file is neither written nor emptied, nor is its link removed, and
// the document takes the next free name, whole.
TEST_P(NamesTakenMeanwhile, StayTheirsAndTheDocumentTakesTheNextFreeName)
{
    const RaceCase& c = GetParam();
    const std::string dot = std::string(".") + c.extension;
    const std::string theirs = documents.file("theirs");
    const std::string content = "another program's file";
    writeFile(theirs, content);
    const std::set<std::string> contested = {documents.file("scan" + dot), documents.file("scan 1" + dot)};
    std::set<std::string> linked;
    std::string why;
    auto document = FolderDocument::create(documents.path(), "scan", c.extension, why);
    ASSERT_TRUE(document) << why;
    const Page page = patternPage(61, 37, c.samples);
    DocumentOutcome outcome = DocumentOutcome::Failed;
    std::string result;
    const bool ran = namerace::runStoppingBeforeEachName(
        [&] { outcome = document->save(page, formatOf(c.format), notCancelled, result); },
        [&](const std::string& path) {
            if (contested.count(path) == 0 || linked.count(path) != 0)
                return;
            const int r = c.symbolic ? ::symlink(theirs.c_str(), path.c_str()) : ::link(theirs.c_str(), path.c_str());
            if (r == 0)
                linked.insert(path);
        });
    if (!ran)
        GTEST_SKIP() << "the kernel offers no seccomp user notifications";
    ASSERT_EQ(outcome, DocumentOutcome::Written) << result;
    EXPECT_EQ(linked, contested) << "the writer was about to take each contested name";
    EXPECT_EQ(result, documents.file("scan 2" + dot));
    EXPECT_EQ(readFile(theirs), content);
    for (const auto& path : contested) {
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(c.symbolic ? S_ISLNK(st.st_mode) : S_ISREG(st.st_mode), true) << path << " is still their link";
        EXPECT_EQ(readFile(path), content) << path;
    }
    document.reset();
    expectOnly({"scan 1" + dot, "scan 2" + dot, "scan" + dot, "theirs"});
    expectSamePixels(decode(result, c.format), page);
}

INSTANTIATE_TEST_SUITE_P(Writers, NamesTakenMeanwhile,
                         ::testing::Values(RaceCase{FileFormat::Tiff, "tiff", false, 3},
                                           RaceCase{FileFormat::Tiff, "tiff", true, 1},
                                           RaceCase{FileFormat::Png, "png", false, 3},
                                           RaceCase{FileFormat::Bmp, "bmp", true, 3},
                                           RaceCase{FileFormat::Raw, "ica", false, 3},
                                           RaceCase{FileFormat::Raw, "ica", true, 1}),
                         [](const auto& info) {
                             return std::string(formatName(info.param.format)) +
                                    (info.param.symbolic ? "_symbolic" : "_hard") +
                                    (info.param.samples == 3 ? "_colour" : "_gray");
                         });

// ---- Until the document has its name -----------------------------------------------------

// The document is made before the scan, hidden (mode 0600) with its note in
// the temporary folder, and stays so until it is whole: then it has its
// name, the umask's mode, and the note is gone.
TEST_F(ClientDocuments, TheDocumentIsHiddenUntilItIsWhole)
{
    const ScopedUmask mask(002);
    std::string why;
    auto document = FolderDocument::create(documents.path(), "scan", "png", why);
    ASSERT_TRUE(document) << why;
    const auto hidden = namesIn(documents.path());
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(hidden[0].rfind(".kt6581-partial-", 0), 0u) << hidden[0];
    struct stat st {};
    ASSERT_EQ(::lstat(documents.file(hidden[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(namesIn(temporary()), std::vector<std::string>{hidden[0].substr(1)}) << "its note";

    const Page page = patternPage(40, 30, 3);
    std::string result;
    ASSERT_EQ(document->save(page, formatOf(FileFormat::Png), notCancelled, result), DocumentOutcome::Written)
        << result;
    EXPECT_EQ(result, documents.file("scan.png"));
    ASSERT_EQ(::lstat(result.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    document.reset();
    expectOnly({"scan.png"});
    expectSamePixels(decode(result, FileFormat::Png), page);
}

// A cancel before the name is taken, and one while the page is encoded,
// leave nothing: not the document, not its hidden file, not its note.
TEST_F(ClientDocuments, ACancelBeforeTheNameLeavesNothing)
{
    const Page page = patternPage(64, 48, 3);
    for (const FileFormat format : {FileFormat::Tiff, FileFormat::Png, FileFormat::Raw}) {
        SCOPED_TRACE(formatName(format));
        std::string why;
        auto document = FolderDocument::create(documents.path(), "scan", formatExtension(format), why);
        ASSERT_TRUE(document) << why;
        const std::atomic<bool> cancelled{true};
        std::string result;
        EXPECT_EQ(document->save(page, formatOf(format), cancelled, result), DocumentOutcome::Cancelled);
        document.reset();
        expectOnly({});
    }
    // The encoder reads no row of a cancelled page.
    std::string why;
    const auto encoding = UnnamedFile::create(why);
    ASSERT_TRUE(encoding) << why;
    const std::atomic<bool> cancelled{true};
    EXPECT_FALSE(writeImageDocument(encoding->fd(), page, formatOf(FileFormat::Png), cancelled, why));
    EXPECT_EQ(why, "cancelled");
}

// A disk that fills up while the page is written: the writer fails with a
// message that names the folder, and leaves nothing.
TEST_F(ClientDocuments, AFullDiskLeavesNothingAndNamesTheFolder)
{
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
    const Page page = patternPage(300, 200, 3);  // 180,000 bytes of pixels
    for (const FileFormat format : {FileFormat::Tiff, FileFormat::Raw}) {
        SCOPED_TRACE(formatName(format));
        std::string why;
        auto document = FolderDocument::create(documents.path(), "scan", formatExtension(format), why);
        ASSERT_TRUE(document) << why;
        rlimit small = original;
        small.rlim_cur = 4096;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        std::string result;
        const DocumentOutcome outcome = document->save(page, formatOf(format), notCancelled, result);
        ::setrlimit(RLIMIT_FSIZE, &original);
        EXPECT_EQ(outcome, DocumentOutcome::Failed);
        EXPECT_EQ(result.rfind("cannot write the document in " + documents.path() + ": ", 0), 0u) << result;
        document.reset();
        expectOnly({});
    }
    std::signal(SIGXFSZ, previous);
}

// A folder that cannot take a new file is found before the scan, with the
// folder and the system's reason.
TEST_F(ClientDocuments, AFolderThatCannotTakeTheDocumentIsNamedWithTheReason)
{
    writeFile(documents.file("a file"), "not a folder");
    struct Case {
        std::string folder;
        const char* reason;
    };
    for (const Case& c : {Case{documents.file("a file"), "Not a directory"},
                          Case{documents.file("missing"), "No such file or directory"}}) {
        SCOPED_TRACE(c.folder);
        std::string why;
        EXPECT_FALSE(FolderDocument::create(c.folder, "scan", "tiff", why));
        EXPECT_EQ(why, "cannot open the document folder " + c.folder + ": " + c.reason);
        EXPECT_EQ(folderRefusesDocuments(c.folder), why) << "the module's document, probed the same way";
    }
    EXPECT_EQ(folderRefusesDocuments(documents.path()), std::nullopt);
    expectOnly({"a file"});
}

// What a signal handler removes when the program must end at once while it
// writes: the hidden document and its note, but never a file that has
// taken the hidden name since.
TEST_F(ClientDocuments, TheRemoverTakesOnlyItsOwnPartialDocument)
{
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "its own");
        std::string why;
        auto partial = PartialDocument::create(documents.path(), "scan", ".tiff",
                                               CFCopyTemporaryDirectoryPath().value_or(""), why);
        ASSERT_TRUE(partial) << why;
        const PartialDocumentRemover remover = partial->remover();
        const std::string hidden = documents.file(remover.partialName);
        if (replaced) {
            ASSERT_EQ(::unlink(hidden.c_str()), 0);
            writeFile(hidden, "someone else's");
        }
        remover.remove();
        EXPECT_EQ(fs::exists(hidden), replaced);
        EXPECT_FALSE(fs::exists(remover.notePath) || fs::is_symlink(remover.notePath));
        partial.reset();
        EXPECT_EQ(fs::exists(hidden), replaced);
        ::unlink(hidden.c_str());
    }
    expectOnly({});
}

// ---- To standard output --------------------------------------------------------------------

// The document for standard output is encoded in a file that never has a
// name, and goes out whole; nothing is left in the temporary folder.
TEST_F(ClientDocuments, StandardOutputGetsTheWholeDocumentAndNothingIsLeft)
{
    const Page page = patternPage(50, 20, 1);
    for (const FileFormat format : {FileFormat::Tiff, FileFormat::Png, FileFormat::Raw}) {
        SCOPED_TRACE(formatName(format));
        const std::string out = documents.file("out");
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::string why;
        std::optional<UnnamedFile> encoding;
        if (format != FileFormat::Raw) {
            encoding = UnnamedFile::create(why);
            ASSERT_TRUE(encoding) << why;
        }
        EXPECT_EQ(writeToStandardOutput(fd, page, formatOf(format), encoding ? &*encoding : nullptr, notCancelled,
                                        why),
                  DocumentOutcome::Written)
            << why;
        ::close(fd);
        expectSamePixels(decode(out, format), page);
        EXPECT_TRUE(namesIn(temporary()).empty());
        ::unlink(out.c_str());
    }
}

}  // namespace
