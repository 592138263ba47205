// The whole system end to end: the module ("KT6581 Simulated Scanner", a
// simulated KT6581 with the astronaut page on its glass) in a process of its
// own; kt6581-scan, or the client library in this process, as the client.
// Documents are decoded with OpenCV (and the raw type by its documented
// layout) and compared with the page as pixels; their resolution tags are
// read with each codec library's own reader.
//
// Each test has its own runtime folder (the module's socket) and home
// folder (the module's working folder), so tests run side by side.
#include "AppKit.h"
#include "ICAClient.h"
#include "document_resolution.h"
#include "folder_contents.h"
#include "module_process.h"
#include "private_session_bus.h"
#include "raw_document.h"
#include "scoped_environment.h"
#include "standin_record.h"
#include "temp_folder.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/landlock.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

constexpr const char* kModuleName = "KT6581 Simulated Scanner";
constexpr double kPageWidthInches = 6.0;  // the module's default
const std::string kPage = std::string(KT_PAGES_DIR) + "/astronaut.png";

// ---- The world of one test ------------------------------------------------------------

class World {
public:
    World()
    {
        run_ = folder_.file("run");
        home_ = folder_.file("home");
        out_ = folder_.file("out");
        tmp_ = folder_.file("tmp");
        for (const auto& f : {run_, home_, out_, tmp_})
            fs::create_directories(f);
        ::chmod(run_.c_str(), 0700);
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        oldRuntime_ = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("XDG_RUNTIME_DIR", run_.c_str(), 1);
        // No button presses reach the module unless a test gives it a bus.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kt6581-test-bus", 1);
    }
    ~World()
    {
        if (oldRuntime_)
            setenv("XDG_RUNTIME_DIR", oldRuntime_->c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }
    const std::string& folder() const { return folder_.path(); }
    const std::string& home() const { return home_; }
    const std::string& out() const { return out_; }
    std::string socket() const { return run_ + "/imagecapture/" + kModuleName + ".sock"; }
    // The log of the module that a client started.
    std::string moduleLog() const { return run_ + "/imagecapture/" + kModuleName + ".log"; }
    // The module's and the clients' temporary folder (the user's, in the
    // test's own $TMPDIR).
    std::string temporary() const { return tmp_ + "/kt6581-" + std::to_string(::geteuid()); }
    ChildProcess::Environment environment() const { return {{"KT6581_SIM_HOME", home_}, {"TMPDIR", tmp_}}; }

private:
    TempFolder folder_;
    std::string run_, home_, out_, tmp_;
    std::optional<std::string> oldRuntime_;
};

// The module, started by the test.
class Module {
public:
    // Waits until the module serves, and (with expectDevice) until it has
    // opened its scanner.
    explicit Module(const World& world, std::vector<std::string> args = {}, ChildProcess::Environment env = {},
                    bool expectDevice = true)
    {
        args.insert(args.begin(), KT_SIMULATED_MODULE);
        ChildProcess::Environment all = world.environment();
        for (auto& [k, v] : env)
            all[k] = v;
        child_.emplace(args, all);
        // A bounded wait for the process to start serving.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto client = ica::Client::connect(kModuleName)) {
                std::vector<ica::DeviceInfo> devices;
                if (!expectDevice || (client->listDevices(devices) == kICDNoErr && !devices.empty())) {
                    serving_ = true;
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    bool serving() const { return serving_; }
    // Reads the module's log until it holds text.
    bool logs(const std::string& text) { return child_->waitForOutput(text, std::chrono::seconds(30)); }
    // Asks the module to quit; its exit status and whole log.
    int stop(std::string& log)
    {
        if (auto client = ica::Client::connect(kModuleName))
            client->quit();
        const int status = child_->finish(std::chrono::seconds(60));
        log = child_->output();
        if (::testing::Test::HasFailure())
            std::printf("the module's log:\n%s\n", log.c_str());
        return status;
    }
    // Ends the module at once, as a crash would (SIGKILL), and reaps it.
    void kill()
    {
        ::kill(child_->pid(), SIGKILL);
        child_->finish(std::chrono::seconds(60));
    }
    // Asks the module to quit and expects it to exit cleanly; its whole log.
    std::string quit()
    {
        std::string log;
        EXPECT_EQ(stop(log), 0);
        return log;
    }
    pid_t pid() const { return child_->pid(); }

private:
    std::optional<ChildProcess> child_;
    bool serving_ = false;
};

// The command line of kt6581-scan with the simulated module and args.
std::vector<std::string> clientCommand(std::vector<std::string> args)
{
    args.insert(args.begin(), {KT_SCAN_CLIENT, "--module", KT_SIMULATED_MODULE_BUNDLE});
    return args;
}

// Runs kt6581-scan with the simulated module; its exit status, its output
// (standard output and error) in output.
int scan(const World& world, const std::vector<std::string>& args, std::string& output)
{
    ChildProcess client(clientCommand(args), world.environment());
    const int status = client.finish(std::chrono::seconds(300));
    output = client.output();
    return status;
}

std::string lastLine(const std::string& text)
{
    std::string t = text;
    while (!t.empty() && t.back() == '\n')
        t.pop_back();
    const auto nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// ---- The page as the truth ---------------------------------------------------------------

// The part of the page under a window of the glass (inches from its top-left
// corner), as BGR pixels at dpi.
cv::Mat pageWindow(double left, double top, double width, double height, double dpi)
{
    const cv::Mat page = cv::imread(kPage, cv::IMREAD_COLOR);
    const double ppi = page.cols / kPageWidthInches;
    const cv::Rect rect(int(std::lround(left * ppi)), int(std::lround(top * ppi)), int(std::lround(width * ppi)),
                        int(std::lround(height * ppi)));
    cv::Mat out;
    cv::resize(page(rect), out, cv::Size(int(std::lround(width * dpi)), int(std::lround(height * dpi))), 0, 0,
               cv::INTER_LINEAR);
    return out;
}

// How a scan compares with the page. Both are brought to a coarse grid,
// which forgives the sensor's noise and the finishing steps. The engine
// corrects colour and gamma, so the scan's values are not the page's: what
// must hold is the page's structure, as the correlation of the two
// luminances, and for colour the page's chroma, as the correlations of the
// red-blue and green-magenta differences (swapped channels turn them
// negative, a gray page makes them 0). Where the page lies on the glass is
// known to a few hundredths of an inch (the simulated glass begins about
// 0.04 inch below the first line the carriage scans), so the page's window
// is taken at the best of a few small offsets around the asked-for one; a
// window in the wrong place, a mirrored or inverted page miss the bounds.
struct Likeness {
    double luminance = -1;
    double redBlue = -1, greenMagenta = -1;
    double dx = 0, dy = 0;  // the offset of the page's window, inches
};

cv::Mat coarse(const cv::Mat& image)
{
    cv::Mat out;
    cv::resize(image, out, cv::Size(48, 48), 0, 0, cv::INTER_AREA);
    out.convertTo(out, CV_32F);
    return out;
}

double correlation(const cv::Mat& a, const cv::Mat& b)
{
    const cv::Mat da = a - cv::mean(a)[0], db = b - cv::mean(b)[0];
    return da.dot(db) / std::sqrt(da.dot(da) * db.dot(db) + 1e-12);
}

Likeness compare(const cv::Mat& scanned, const cv::Mat& truth)
{
    Likeness l;
    const cv::Mat a = coarse(scanned), b = coarse(truth);
    if (a.channels() == 1) {
        cv::Mat gb;
        cv::cvtColor(b, gb, cv::COLOR_BGR2GRAY);
        l.luminance = correlation(a, gb);
        return l;
    }
    cv::Mat ga, gb;
    cv::cvtColor(a, ga, cv::COLOR_BGR2GRAY);
    cv::cvtColor(b, gb, cv::COLOR_BGR2GRAY);
    l.luminance = correlation(ga, gb);
    std::vector<cv::Mat> ca, cb;
    cv::split(a, ca);
    cv::split(b, cb);
    l.redBlue = correlation(ca[2] - ca[0], cb[2] - cb[0]);
    l.greenMagenta = correlation(2 * ca[1] - ca[0] - ca[2], 2 * cb[1] - cb[0] - cb[2]);
    return l;
}

// The scan of a window (inches) at dpi against the page.
Likeness likeness(const cv::Mat& scanned, double left, double top, double width, double height, double dpi)
{
    Likeness best;
    if (scanned.empty())
        return best;
    const double step = std::min(0.01, width / 20);
    for (double dy = -0.02; dy <= 0.06 + 1e-9; dy += step)
        for (double dx = -0.02; dx <= 0.02 + 1e-9; dx += step) {
            Likeness l = compare(scanned, pageWindow(left + dx, top + dy, width, height, dpi));
            if (l.luminance > best.luminance) {
                l.dx = dx;
                l.dy = dy;
                best = l;
            }
        }
    std::printf("likeness: luminance %.4f red-blue %.4f green-magenta %.4f at (%+.3f, %+.3f) in\n", best.luminance,
                best.redBlue, best.greenMagenta, best.dx, best.dy);
    return best;
}

// Measured on the simulated scanner at 300 dpi: a luminance correlation of
// 0.998 (line art 0.97), chroma correlations of 0.99; a window a tenth of an
// inch out of place gives about 0.93, swapped channels negative chroma.
void expectLikeThePage(const cv::Mat& scanned, double left, double top, double width, double height, double dpi,
                       double minLuminance = 0.98)
{
    ASSERT_FALSE(scanned.empty());
    const Likeness l = likeness(scanned, left, top, width, height, dpi);
    EXPECT_GT(l.luminance, minLuminance);
    if (scanned.channels() == 3) {
        EXPECT_GT(l.redBlue, 0.9);
        EXPECT_GT(l.greenMagenta, 0.9);
    }
}

// The window of most tests: an inch square at (0.2, 0.3) inches (the flag's
// stars and stripes, and the wall), at 300 dpi.
constexpr double kLeft = 0.2, kTop = 0.3, kSide = 1.0;
const std::vector<std::string> kWindow = {"-l", "5.08", "-t", "7.62", "-x", "25.4", "-y", "25.4"};

std::vector<std::string> withWindow(std::vector<std::string> args)
{
    args.insert(args.end(), kWindow.begin(), kWindow.end());
    return args;
}

// A scan whose capture takes a while (two inches at 600 dpi): the module is
// still capturing when the test, once it sees the capture begin, acts.
std::vector<std::string> longCapture(std::vector<std::string> args)
{
    args.insert(args.end(), {"--resolution", "600", "-l", "5.08", "-t", "7.62", "-x", "50.8", "-y", "50.8"});
    return args;
}

// Waits (within a bound) until a scan's capture is under way in the module:
// the engine's spool file is in the working folder while it captures.
bool captureUnderWay(const World& world)
{
    const std::string spool = world.home() + "/KT6581/KT6581.tmp";
    for (int i = 0; i < 60000 && !fs::exists(spool); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return fs::exists(spool);
}

// A document of that window: its size, and the page.
void expectTheWindowLikeThePage(const cv::Mat& image, double minLuminance = 0.98)
{
    ASSERT_EQ(image.size(), cv::Size(300, 300));
    expectLikeThePage(image, kLeft, kTop, kSide, kSide, 300, minLuminance);
}

// ---- Devices and the module's start ------------------------------------------------------

TEST(ModuleEndToEnd, ListsTheDevicesStartingAndStoppingTheModule)
{
    World world;
    std::string output;
    ASSERT_EQ(scan(world, {"-L"}, output), 0) << output;
    EXPECT_TRUE(contains(output, "device `KT6581' is a KT6581 flatbed scanner")) << output;
    EXPECT_TRUE(contains(output, "location 0xdeadbeef")) << output;
    EXPECT_FALSE(fs::exists(world.socket())) << "the client stopped the module it started";

    std::ifstream in(fs::path(world.socket()).replace_extension(".log"));
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* line : {"bundleID=org.kt6581.scanner.simulated\n", "    *** main, _gIsVirtualScanner true\n",
                             "    *** _ICD_ScannerOpenUSBDevice: locationID=0, _gIsVirtualScanner true\n",
                             "    *** _ICD_ScannerOpenUSBDevice: locationID!=0, _gIsVirtualScanner true\n",
                             "    *** _ICD_ScannerCloseDevice: _gIsVirtualScanner true\n"})
        EXPECT_TRUE(contains(log, line)) << line << "in\n" << log;
}

// -d values that name no disk: the framework's open of location 0 is
// answered with the framework's refusal, nothing loops, no device is served
// and the module still quits on request.
class DiskOptionEndToEnd : public ::testing::TestWithParam<std::string> {};

TEST_P(DiskOptionEndToEnd, AValueThatNamesNoDiskServesNoDevice)
{
    World world;
    Module module(world, {"-d", GetParam()}, {}, false);
    ASSERT_TRUE(module.serving());
    // The framework's opens have run and been answered.
    ASSERT_TRUE(module.logs(GetParam() == "2s1" ? "open of location 3240754 answered -50"
                                                : "open of location 0 answered -50"));
    auto client = ica::Client::connect(kModuleName);
    ASSERT_TRUE(client);
    std::vector<ica::DeviceInfo> devices;
    EXPECT_EQ(client->listDevices(devices), kICDNoErr);
    EXPECT_TRUE(devices.empty());
    client.reset();
    const std::string log = module.quit();
    EXPECT_TRUE(contains(log, "    *** _ICD_ScannerOpenUSBDevice: locationID=0, _gIsVirtualScanner true")) << log;
    if (GetParam() == "2s1")  // a disk name, but no such disk is mounted
        EXPECT_TRUE(contains(log, "ERROR - the disk disk2s1 has no mounted volume")) << log;
    else
        EXPECT_FALSE(contains(log, "locationID!=0")) << log;
    size_t opens = 0;
    for (size_t at = 0; (at = log.find("locationID=0,", at)) != std::string::npos; ++at)
        ++opens;
    EXPECT_EQ(opens, 1u) << "location 0 is opened once";
}

INSTANTIATE_TEST_SUITE_P(Values, DiskOptionEndToEnd,
                         ::testing::Values("", "abcde", std::string(31, '7'), "2s1", "../x"),
                         [](const auto& info) {
                             return info.param.empty()           ? std::string("Empty")
                                    : info.param == "abcde"      ? std::string("FiveCharacters")
                                    : info.param.size() == 31    ? std::string("ThirtyOneCharacters")
                                    : info.param == "2s1"        ? std::string("DiskWithoutVolume")
                                                                 : std::string("BadCharacters");
                         });

// ---- Scans into documents --------------------------------------------------------------

struct FormatCase {
    const char* format;
    const char* extension;
};
void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.format;
}

class ColourScan : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ColourScan, At300DpiIntoADocumentLikeThePage)
{
    World world;
    Module module(world);
    ASSERT_TRUE(module.serving());
    std::string output;
    ASSERT_EQ(scan(world, withWindow({"--format", GetParam().format, "-o", world.out() + "/"}), output), 0) << output;
    const std::string path = lastLine(output);
    EXPECT_EQ(path, world.out() + "/scan." + GetParam().extension);
    cv::Mat image;
    uint32_t resolution = 0;
    if (std::string(GetParam().format) == "raw") {
        image = readRawDocument(path, &resolution);
        EXPECT_EQ(resolution, 300u);
    } else {
        image = cv::imread(path, cv::IMREAD_UNCHANGED);
    }
    ASSERT_FALSE(image.empty()) << path;
    ASSERT_EQ(image.channels(), 3);
    expectTheWindowLikeThePage(image);
    module.quit();
}

INSTANTIATE_TEST_SUITE_P(Formats, ColourScan,
                         ::testing::Values(FormatCase{"tiff", "tiff"}, FormatCase{"png", "png"},
                                           FormatCase{"jpeg", "jpg"}, FormatCase{"raw", "ica"}),
                         [](const auto& info) { return std::string(info.param.format); });

// The bands' pixels travel to the client, which writes the document.
class BandsToTheClient : public ::testing::TestWithParam<std::string> {};

TEST_P(BandsToTheClient, MakeTheSameDocument)
{
    World world;
    Module module(world);
    ASSERT_TRUE(module.serving());
    std::string output;
    ASSERT_EQ(scan(world, withWindow({"--progress-mode", GetParam(), "--band-size", "65536", "--format", "png", "-o",
                                      world.out() + "/bands.png"}),
                   output),
              0)
        << output;
    EXPECT_EQ(lastLine(output), world.out() + "/bands.png");
    const cv::Mat image = cv::imread(world.out() + "/bands.png", cv::IMREAD_UNCHANGED);
    ASSERT_EQ(image.channels(), 3);
    expectTheWindowLikeThePage(image);
    module.quit();
}

INSTANTIATE_TEST_SUITE_P(Modes, BandsToTheClient, ::testing::Values("data", "scandata"));

// The document is the user's to share as the umask says, whoever writes it:
// the module (without data) or the client (the pixels in the bands).
TEST(ModuleEndToEnd, TheDocumentKeepsTheUmask)
{
    World world;
    const ScopedUmask mask(002);  // the module and the client, started from here, inherit it
    Module module(world);
    ASSERT_TRUE(module.serving());
    for (const auto& [mode, format] : {std::pair{"nodata", "tiff"}, {"data", "raw"}, {"data", "png"}}) {
        SCOPED_TRACE(std::string(mode) + " " + format);
        const std::string path = world.out() + "/" + mode + "." + format;
        std::string output;
        EXPECT_EQ(scan(world, withWindow({"--progress-mode", mode, "--format", format, "-o", path}), output), 0)
            << output;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << output;
        EXPECT_EQ(st.st_mode & 07777, 0664u);
    }
    module.quit();
}

// Both writers of documents, the module (without band data) and the client
// (the bands' pixels come to it), give a document the scan's resolution in
// the format's own tags. At 200 dpi: no writer's default.
struct ResolutionCase {
    const char* progressMode;
    const char* format;
    const char* unit;  // the unit of the format's tags
};
void PrintTo(const ResolutionCase& c, std::ostream* os)
{
    *os << c.progressMode << " " << c.format;
}

class DocumentResolutionTags : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(DocumentResolutionTags, AreTheScansResolution)
{
    const ResolutionCase& c = GetParam();
    World world;
    Module module(world);
    ASSERT_TRUE(module.serving());
    std::string output;
    ASSERT_EQ(scan(world,
                   withWindow({"--resolution", "200", "--progress-mode", c.progressMode, "--format", c.format, "-o",
                               world.out() + "/"}),
                   output),
              0)
        << output;
    const std::string path = lastLine(output);
    EXPECT_EQ(cv::imread(path, cv::IMREAD_UNCHANGED).size(), cv::Size(200, 200)) << path;
    const std::optional<DocumentResolution> resolution = documentResolution(path);
    ASSERT_TRUE(resolution) << path << " states no resolution";
    EXPECT_EQ(resolution->unit, c.unit);
    // pHYs holds whole pixels per metre: 7874 for 200 dpi.
    EXPECT_NEAR(resolution->xDpi, 200, 0.01);
    EXPECT_NEAR(resolution->yDpi, 200, 0.01);
    module.quit();
}

INSTANTIATE_TEST_SUITE_P(Writers, DocumentResolutionTags,
                         ::testing::Values(ResolutionCase{"nodata", "tiff", "inch"},
                                           ResolutionCase{"nodata", "png", "metre"},
                                           ResolutionCase{"nodata", "jpeg", "inch"},
                                           ResolutionCase{"data", "tiff", "inch"},
                                           ResolutionCase{"data", "png", "metre"},
                                           ResolutionCase{"data", "jpeg", "inch"},
                                           ResolutionCase{"scandata", "tiff", "inch"}),
                         [](const auto& info) {
                             return std::string(info.param.progressMode) + "_" + info.param.format;
                         });

// Without -o the module writes the document into its temporary folder and
// announces it as an image object; the client reads it through the
// framework and writes it to its standard output.
TEST(ModuleEndToEnd, ADocumentOnStandardOutputComesThroughTheImageObject)
{
    World world;
    Module module(world);
    ASSERT_TRUE(module.serving());
    std::vector<std::string> args = clientCommand(withWindow({"--format", "png"}));
    ChildProcess client(args, world.environment(), ChildProcess::Stderr::Drop);
    ASSERT_EQ(client.finish(std::chrono::seconds(120)), 0);
    const std::string& bytes = client.output();
    const cv::Mat image = cv::imdecode(std::vector<uint8_t>(bytes.begin(), bytes.end()), cv::IMREAD_UNCHANGED);
    expectTheWindowLikeThePage(image);
    module.quit();
}

TEST(ModuleEndToEnd, GrayAndLineArtScansFollowThePage)
{
    World world;
    Module module(world);
    ASSERT_TRUE(module.serving());

    std::string output;
    ASSERT_EQ(scan(world, withWindow({"--mode", "Gray", "--format", "png", "-o", world.out() + "/gray.png"}), output),
              0)
        << output;
    const cv::Mat gray = cv::imread(lastLine(output), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(gray.type(), CV_8UC1);
    expectTheWindowLikeThePage(gray);

    ASSERT_EQ(scan(world, withWindow({"--mode", "Lineart", "--format", "tiff", "-o", world.out() + "/lines.tiff"}),
                   output),
              0)
        << output;
    const cv::Mat lines = cv::imread(lastLine(output), cv::IMREAD_GRAYSCALE);
    ASSERT_EQ(lines.size(), cv::Size(300, 300));
    cv::Mat nonBinary = (lines != 0) & (lines != 255);
    EXPECT_EQ(cv::countNonZero(nonBinary), 0) << "line art is black and white";
    // Averaged over the coarse grid, its black and white follow the page.
    expectTheWindowLikeThePage(lines, 0.9);
    module.quit();
}

TEST(ModuleEndToEnd, A2400DpiWindowIsStreamedLikeThePage)
{
    World world;
    Module module(world);
    ASSERT_TRUE(module.serving());
    std::string output;
    // 0.5 x 0.25 inches at (1.5, 4), the edge of the blue patch on the
    // orange suit: 1200 x 600 pixels from the engine's blocks (edges that
    // single precision holds exactly).
    ASSERT_EQ(scan(world, {"--resolution", "2400", "-l", "38.1", "-t", "101.6", "-x", "12.7", "-y", "6.35", "--format",
                           "png", "-o", world.out() + "/fine.png"},
                   output),
              0)
        << output;
    const cv::Mat image = cv::imread(lastLine(output), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(image.size(), cv::Size(1200, 600));
    expectLikeThePage(image, 1.5, 4.0, 0.5, 0.25, 2400, 0.96);
    module.quit();
}

// Finishing steps asked for a page that is streamed, which goes without
// them: the client names them before the scan starts, the module in its
// log, and the scan goes on; at 1200 dpi, scanned to a file, they apply and
// nothing is said.
TEST(ModuleEndToEnd, FinishingStepsThatAStreamedPageGoesWithoutAreNamed)
{
    World world;
    Module module(world);
    ASSERT_TRUE(module.serving());
    const std::vector<std::string> window = {"-l", "38.1", "-t", "101.6", "-x", "12.7", "-y", "6.35",
                                             "--text-enhance", "--unsharp", "2", "-p", "--format", "png"};
    std::string output;
    std::vector<std::string> args = {"--resolution", "2400", "-o", world.out() + "/fine.png"};
    args.insert(args.end(), window.begin(), window.end());
    ASSERT_EQ(scan(world, args, output), 0) << output;
    const std::string warning = "kt6581-scan: --unsharp and --text-enhance are not applied: at 2400 dpi the page is "
                                "streamed, and the finishing steps apply to scans of up to 1200 dpi";
    const auto said = output.find(warning);
    ASSERT_NE(said, std::string::npos) << output;
    EXPECT_LT(said, output.find("Scanning [")) << "said before the scan";
    EXPECT_EQ(lastLine(output), world.out() + "/fine.png");
    EXPECT_TRUE(module.logs("KT_UnsharpMask, KT_TextEnhance not applied: the page is streamed at 2400 x 2400 dpi"));

    args = {"--resolution", "1200", "-o", world.out() + "/finished.png"};
    args.insert(args.end(), window.begin(), window.end());
    ASSERT_EQ(scan(world, args, output), 0) << output;
    EXPECT_FALSE(contains(output, "not applied")) << output;
    const std::string log = module.quit();
    size_t times = 0;
    for (size_t at = log.find("not applied"); at != std::string::npos; at = log.find("not applied", at + 1))
        ++times;
    EXPECT_EQ(times, 1u) << "said for the streamed scan alone:\n" << log;
}

TEST(ModuleEndToEnd, TheProgressBarShowsEveryBand)
{
    World world;
    Module module(world);
    ASSERT_TRUE(module.serving());
    std::string output;
    // Rows of 300 pixels are drawn with 4 bytes a pixel: 8 rows a band.
    ASSERT_EQ(scan(world, withWindow({"-p", "--band-size", "9600", "-o", world.out() + "/"}), output), 0) << output;
    std::vector<int> percents;
    for (size_t at = 0; (at = output.find("] ", at)) != std::string::npos; at += 2)
        percents.push_back(std::atoi(output.c_str() + at + 2));
    ASSERT_EQ(percents.size(), 38u) << "300 rows, 8 a band: 37 full bands and one of 4\n" << output;
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.back(), 100);
    EXPECT_TRUE(contains(output, "Scanning [########################################] 100%\n")) << output;
    module.quit();
}

// ---- Cancels, a vanished client, two clients ---------------------------------------------

// A capability's value as a client sends it.
CFMutableDictionaryRef oneValue(double v)
{
    CFMutableDictionaryRef r = CFDictionaryCreateMutable();
    CFDictionarySetValue(r, "value", CFNumberCreate(v));
    return r;
}

// A scan by the client library in this process: the parameters of
// kt6581-scan's default request in the mode without data, into folder.
CFMutableDictionaryRef scanRequest(const std::string& folder, const std::string& name, uint32_t bandSize = 524288,
                                   bool invert = false, const std::string& format = "public.tiff",
                                   const std::string& extension = "tiff")
{
    CFMutableDictionaryRef p = CFDictionaryCreateMutable();
    CFDictionarySetValue(p, "ICAP_XRESOLUTION", oneValue(300));
    CFDictionarySetValue(p, "ICAP_YRESOLUTION", oneValue(300));
    CFDictionarySetValue(p, "ICAP_PIXELTYPE", oneValue(2));
    CFDictionarySetValue(p, "ICAP_BITDEPTH", oneValue(8));
    CFMutableArrayRef features = CFArrayCreateMutable();
    CFMutableDictionaryRef inversion = CFDictionaryCreateMutable();
    CFDictionarySetValue(inversion, "feature", CFStringCreate("KT_Invert"));
    CFDictionarySetValue(inversion, "value", CFNumberCreate(invert ? 1 : 0));
    CFArrayAppendValue(features, inversion);
    CFDictionarySetValue(p, "vendor features", features);
    CFDictionarySetValue(p, "progressNotificationNoData", CFBooleanCreate(true));
    CFDictionarySetValue(p, "progressNotificationWithScanDataMaxBandSize", CFNumberCreate(bandSize));
    CFDictionarySetValue(p, "document folder", CFStringCreate(folder));
    CFDictionarySetValue(p, "document name", CFStringCreate(name));
    CFDictionarySetValue(p, "document format", CFStringCreate(format));
    CFDictionarySetValue(p, "document extension", CFStringCreate(extension));
    CFDictionarySetValue(p, "width", CFNumberCreate(300));
    CFDictionarySetValue(p, "height", CFNumberCreate(300));
    CFDictionarySetValue(p, "offsetX", CFNumberCreate(uint32_t(kLeft * 2400)));
    CFDictionarySetValue(p, "offsetY", CFNumberCreate(uint32_t(kTop * 2400)));
    CFMutableDictionaryRef request = CFDictionaryCreateMutable();
    CFDictionarySetValue(request, "userScanArea", p);
    return request;
}

struct Held {
    std::unique_ptr<ica::Client> client;
    uint32_t device = 0;
};

Held holdTheScanner()
{
    Held h;
    h.client = ica::Client::connect(kModuleName);
    if (!h.client)
        return h;
    std::vector<ica::DeviceInfo> devices;
    if (h.client->listDevices(devices) != kICDNoErr || devices.empty())
        return {};
    h.device = devices[0].objectID;
    if (h.client->openDevice(h.device) != kICDNoErr)
        return {};
    return h;
}

// The document of a scan by the library, checked against the page.
void expectThePage(const std::string& path)
{
    SCOPED_TRACE(path);
    expectTheWindowLikeThePage(cv::imread(path, cv::IMREAD_COLOR));
}

TEST(ModuleEndToEnd, ACancelFromTheClientEndsTheScanAndTheNextOneSucceeds)
{
    World world;
    Module module(world);
    ASSERT_TRUE(module.serving());
    Held held = holdTheScanner();
    ASSERT_TRUE(held.client);
    ASSERT_EQ(held.client->setParameters(held.device, scanRequest(world.out(), "cancelled", 9600)), kICDNoErr);
    int bands = 0;
    bool pageDone = false, cancelled = false;
    const ICAError status = held.client->startScan(held.device, [&](const ica::Notification& n) -> int32_t {
        if (n.isType(kICANotificationTypeScanProgressStatus))
            return ++bands == 1 ? kICDUserCanceledReply : 0;
        pageDone |= n.isType(kICANotificationTypeScannerPageDone);
        cancelled |= n.isType(kICANotificationTypeTransactionCanceled);
        return 0;
    });
    EXPECT_EQ(status, kICDNoErr) << "the status of the cancelled notification";
    EXPECT_EQ(bands, 1) << "no band after the cancel";
    EXPECT_TRUE(pageDone);
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(fs::exists(world.out() + "/cancelled.tiff")) << "a cancelled page is not converted";

    bool done = false;
    ASSERT_EQ(held.client->setParameters(held.device, scanRequest(world.out(), "next")), kICDNoErr);
    EXPECT_EQ(held.client->startScan(held.device,
                                     [&](const ica::Notification& n) -> int32_t {
                                         done |= n.isType(kICANotificationTypeScannerScanDone);
                                         return 0;
                                     }),
              kICDNoErr);
    EXPECT_TRUE(done);
    expectThePage(world.out() + "/next.tiff");
    held.client.reset();
    const std::string log = module.quit();
    EXPECT_TRUE(contains(log, "----> User Canceled Scan! ")) << log;
}

TEST(ModuleEndToEnd, AClientKilledMidScanCancelsItAndTheNextClientScans)
{
    World world;
    Module module(world);
    ASSERT_TRUE(module.serving());
    {
        ChildProcess client(clientCommand(longCapture({"-p", "-o", world.out() + "/killed.tiff"})),
                            world.environment());
        // The scan is under way, and goes on after the client is gone, until
        // its first band.
        ASSERT_TRUE(captureUnderWay(world)) << client.output();
        ASSERT_EQ(::kill(client.pid(), SIGKILL), 0);
        client.finish();
    }
    std::string output;
    ASSERT_EQ(scan(world, withWindow({"-o", world.out() + "/after.tiff"}), output), 0) << output;
    expectThePage(lastLine(output));
    EXPECT_FALSE(fs::exists(world.out() + "/killed.tiff"));
    const std::string log = module.quit();
    EXPECT_TRUE(contains(log, "----> User Canceled Scan! ")) << log;
}

TEST(ModuleEndToEnd, ASecondClientIsToldTheDeviceIsBusy)
{
    World world;
    Module module(world);
    ASSERT_TRUE(module.serving());
    Held held = holdTheScanner();
    ASSERT_TRUE(held.client);
    ASSERT_EQ(held.client->setParameters(held.device, scanRequest(world.out(), "first")), kICDNoErr);
    int secondStatus = -1;
    std::string secondOutput;
    const ICAError status = held.client->startScan(held.device, [&](const ica::Notification& n) -> int32_t {
        // While the first client's scan waits for its answer to a band.
        if (n.isType(kICANotificationTypeScanProgressStatus) && secondStatus == -1)
            secondStatus = scan(world, withWindow({"-o", world.out() + "/second.tiff"}), secondOutput);
        return 0;
    });
    EXPECT_EQ(status, kICDNoErr);
    EXPECT_EQ(secondStatus, 1);
    EXPECT_TRUE(contains(secondOutput, "device busy")) << secondOutput;
    expectThePage(world.out() + "/first.tiff");
    EXPECT_FALSE(fs::exists(world.out() + "/second.tiff"));
    held.client.reset();
    module.quit();
}

// Reaps the processes that this one adopted (PR_SET_CHILD_SUBREAPER) until
// none is left; false when some still run after the limit (they are
// killed then).
bool adoptedProcessesEnd(std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
        if (pid < 0)
            return errno == ECHILD;
        if (pid > 0)
            continue;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // What is left: this process's children, by their parent in /proc.
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(it->path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == ::getpid())
            ::kill(std::stoi(name), SIGKILL);
    }
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    return false;
}

// A client killed in the middle of the scan of a module that it started:
// the module, left without a client, quits once idle (after the client's
// default idle time).
TEST(ModuleEndToEnd, AModuleWhoseStarterWasKilledQuitsOnceIdle)
{
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    World world;
    ChildProcess::Environment env = world.environment();
    env["ICADEVICES_QUIT_WHEN_IDLE"] = std::nullopt;
    {
        ChildProcess client(clientCommand(longCapture({"-p", "-o", world.out() + "/a.tiff"})), env);
        ASSERT_TRUE(captureUnderWay(world)) << client.output();
        ASSERT_EQ(::kill(client.pid(), SIGKILL), 0);
        client.finish();
    }
    EXPECT_TRUE(adoptedProcessesEnd(std::chrono::seconds(60))) << "the module was left running";
    EXPECT_FALSE(fs::exists(world.socket()));
    EXPECT_FALSE(fs::exists(world.out() + "/a.tiff"));
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Two clients that find no module running, the second started at a gap
// after the first: each scans or is told that the scanner is busy, and once
// both have ended no module is left, whichever started it (the one that did
// asks it to quit when no other client is connected; otherwise it quits
// once idle).
TEST(ModuleEndToEnd, TwoClientsStartingTogetherLeaveNoModuleBehind)
{
    // The modules the clients start run in sessions of their own; when a
    // client ends first, its module becomes this process's child.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const int gapMs : {0, 20, 100, 350, 700, 1000}) {
        SCOPED_TRACE("gap " + std::to_string(gapMs) + " ms");
        World world;
        ChildProcess::Environment env = world.environment();
        env["ICADEVICES_QUIT_WHEN_IDLE"] = "0.2";
        std::optional<ChildProcess> first, second;
        first.emplace(clientCommand(withWindow({"-o", world.out() + "/first.tiff"})), env);
        // The gap is the case under test, not a wait for anything.
        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        second.emplace(clientCommand(withWindow({"-o", world.out() + "/second.tiff"})), env);
        int scanned = 0;
        std::string outputs;
        for (auto* client : {&first, &second}) {
            const int status = (*client)->finish(std::chrono::seconds(300));
            const std::string output = (*client)->output();
            EXPECT_TRUE(status == 0 || (status == 1 && contains(output, "device busy"))) << output;
            scanned += status == 0;
            outputs += output;
        }
        EXPECT_GE(scanned, 1);
        first.reset();
        second.reset();
        // Well inside the 30 s in which a module waits for its first client:
        // a module that no client reached would still be running.
        EXPECT_TRUE(adoptedProcessesEnd(std::chrono::seconds(20))) << "a module was left running";
        EXPECT_FALSE(fs::exists(world.socket()));
        if (::testing::Test::HasFailure()) {
            std::ifstream in(fs::path(world.socket()).replace_extension(".log"));
            std::printf("the clients said:\n%s\nthe module's log:\n%s\n", outputs.c_str(),
                        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()).c_str());
            break;
        }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A client that finds no module starts one, but another module takes the
// socket first (the client's own here never serves, so only the client can
// end it): the client is served by the other one and has ended the module
// it started by the time it is connected, so that it cannot linger.
TEST(ModuleEndToEnd, AClientThatLosesTheStartRaceEndsTheModuleItStarted)
{
    World world;
    const std::string fifo = world.folder() + "/started";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const ScopedEnvironment told("KT_STALLED_MODULE_FIFO", fifo);
    const int started = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(started, 0);
    std::unique_ptr<ktscan::ModuleConnection> connection;
    std::string why;
    std::thread client([&] {
        connection = ktscan::ModuleConnection::open(ktscan::ModuleTarget{kModuleName, KT_STALLED_MODULE}, why);
    });
    // The client's module says it runs; then the other one starts.
    std::string said;
    for (pollfd p{started, POLLIN, 0}; said.find('\n') == std::string::npos && ::poll(&p, 1, 120000) == 1;) {
        char buffer[32];
        const ssize_t n = ::read(started, buffer, sizeof buffer);
        if (n <= 0)
            break;
        said.append(buffer, size_t(n));
    }
    const pid_t loser = said.find('\n') != std::string::npos ? std::stoi(said) : -1;
    EXPECT_GT(loser, 0) << "the client started no module";
    std::optional<Module> winner;
    winner.emplace(world);
    EXPECT_TRUE(winner->serving());
    client.join();
    ASSERT_TRUE(connection) << why;
    EXPECT_FALSE(connection->started());
    EXPECT_EQ(connection->client().serverProcess(), winner->pid());
    std::vector<ica::DeviceInfo> devices;
    EXPECT_EQ(connection->client().listDevices(devices), kICDNoErr);
    // Its end of the FIFO closed: the module the client started is gone.
    pollfd p{started, POLLIN, 0};
    const bool gone = ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
    EXPECT_TRUE(gone) << "the module that lost the race still runs";
    if (!gone && loser > 0) {
        ::kill(loser, SIGKILL);
        ::waitpid(loser, nullptr, 0);
    }
    ::close(started);
    connection.reset();
    winner->quit();
}

// The fresh temporary folders beside the usual one ("kt6581-UID-XXXXXX"),
// which processes make when someone else holds the usual name.
std::vector<std::string> freshTemporaryFolders(const World& world)
{
    const fs::path usual = world.temporary();
    std::vector<std::string> folders;
    for (const std::string& name : namesIn(usual.parent_path().string()))
        if (name.rfind(usual.filename().string() + "-", 0) == 0)
            folders.push_back((usual.parent_path() / name).string());
    return folders;
}

// The module killed in the middle of a page, while a band of a TIFF
// document's page or of a raw document's waits for its reply: no file bears
// the document's name, and once the next module has started nothing of that
// page is left, in the document's folder or in the temporary folder; the
// next scan takes the name. With the temporary folder's usual name taken by
// someone else, the killed module's fresh folder goes too, and the next
// module's goes when it quits.
TEST(ModuleEndToEnd, AModuleKilledMidPageLeavesNothingOnceTheNextStarts)
{
    struct Case {
        const char* format;
        const char* extension;
        int band;  // of 38
        bool temporaryNameTaken;
    };
    const std::string raw = CFStringGetString(kICUTTypeRaw);
    for (const Case& c : {Case{"public.tiff", "tiff", 1, false}, Case{"public.tiff", "tiff", 20, false},
                          Case{"public.tiff", "tiff", 38, false}, Case{raw.c_str(), "ica", 20, false},
                          Case{"public.tiff", "tiff", 20, true}}) {
        SCOPED_TRACE(std::string(c.extension) + ", band " + std::to_string(c.band) +
                     (c.temporaryNameTaken ? ", the temporary folder's name taken" : ""));
        World world;
        if (c.temporaryNameTaken)
            std::ofstream(world.temporary()) << "taken";
        // The module's temporary folder: the usual one, or its fresh one.
        const auto temporaryFolder = [&] {
            if (!c.temporaryNameTaken)
                return world.temporary();
            const auto fresh = freshTemporaryFolders(world);
            EXPECT_EQ(fresh.size(), 1u);
            return fresh.empty() ? std::string() : fresh[0];
        };
        {
            Module module(world);
            ASSERT_TRUE(module.serving());
            Held held = holdTheScanner();
            ASSERT_TRUE(held.client);
            ASSERT_EQ(held.client->setParameters(held.device,
                                                 scanRequest(world.out(), "scan", 9600, false, c.format, c.extension)),
                      kICDNoErr);
            int bands = 0;
            const ICAError status = held.client->startScan(held.device, [&](const ica::Notification& n) -> int32_t {
                if (n.isType(kICANotificationTypeScanProgressStatus) && ++bands == c.band)
                    module.kill();  // while the module waits for this band's reply
                return 0;
            });
            EXPECT_EQ(status, kICDConnectionErr);
            EXPECT_EQ(bands, c.band);
        }
        for (const auto& name : namesIn(world.out()))
            EXPECT_EQ(name.rfind(".kt6581-partial-", 0), 0u) << "only a partial document: " << name;
        const std::string killedFolder = temporaryFolder();
        EXPECT_FALSE(namesIn(killedFolder).empty()) << "the page's files were left";

        Module next(world);
        ASSERT_TRUE(next.serving());
        EXPECT_TRUE(namesIn(temporaryFolder()).empty());
        if (c.temporaryNameTaken) {
            EXPECT_NE(temporaryFolder(), killedFolder) << "the killed module's folder went, the next made its own";
        }
        EXPECT_TRUE(namesIn(world.out()).empty());
        std::string output;
        ASSERT_EQ(scan(world, withWindow({"--format", c.extension == std::string("ica") ? "raw" : "tiff", "-o",
                                          world.out() + "/"}),
                       output),
                  0)
            << output;
        EXPECT_EQ(lastLine(output), world.out() + "/scan." + c.extension);
        next.quit();
        EXPECT_TRUE(freshTemporaryFolders(world).empty()) << "no fresh folder outlives its process";
    }
}

// SIGTERM to the module in the middle of a scan: the scan ends first, the
// band that waits for its reply at the signal being the last (answered as
// a cancel whatever the client replies after), then the module cleans up
// and quits: no document, nothing of the page in the temporary folder, no
// socket.
TEST(ModuleEndToEnd, ASignalToTheModuleMidScanEndsTheScanThenTheModule)
{
    World world;
    Module module(world);
    ASSERT_TRUE(module.serving());
    Held held = holdTheScanner();
    ASSERT_TRUE(held.client);
    ASSERT_EQ(held.client->setParameters(held.device, scanRequest(world.out(), "signalled", 9600)), kICDNoErr);
    int bands = 0;
    bool cancelled = false;
    const ICAError status = held.client->startScan(held.device, [&](const ica::Notification& n) -> int32_t {
        if (n.isType(kICANotificationTypeScanProgressStatus) && ++bands == 10) {
            ::kill(module.pid(), SIGTERM);
            // The module has begun to quit once its socket is gone.
            for (int i = 0; i < 60000 && fs::exists(world.socket()); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        cancelled |= n.isType(kICANotificationTypeTransactionCanceled);
        return 0;
    });
    EXPECT_EQ(status, kICDNoErr) << "the status of the cancelled notification";
    EXPECT_EQ(bands, 10);
    EXPECT_TRUE(cancelled);
    held.client.reset();
    std::string log;
    EXPECT_EQ(module.stop(log), 0);
    EXPECT_TRUE(contains(log, "quitting: signal")) << log;
    EXPECT_TRUE(contains(log, "----> User Canceled Scan! ")) << log;
    EXPECT_LT(log.find("----> User Canceled Scan! "), log.find("_ICD_ScannerCloseDevice")) << log;
    EXPECT_TRUE(namesIn(world.out()).empty());
    EXPECT_TRUE(namesIn(world.temporary()).empty());
    EXPECT_FALSE(fs::exists(world.socket()));
}

// ---- Ctrl-C in the client -------------------------------------------------------------

// The module started by the test, stopped and let go on again by signals:
// while it is stopped, only the client can act.
void pause(pid_t module) { ASSERT_EQ(::kill(module, SIGSTOP), 0); }
void resume(pid_t module) { ASSERT_EQ(::kill(module, SIGCONT), 0); }

size_t countOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        ++n;
    return n;
}

// While the scanner captures the page the progress line counts seconds,
// not a bar at 0 %; a Ctrl-C then is acknowledged at once (the module
// stopped meanwhile), and the scan is cancelled at the first band's reply.
TEST(ModuleEndToEnd, ACtrlCDuringTheCaptureIsAcknowledgedAtOnceAndCancelsAtTheFirstBand)
{
    World world;
    Module module(world);
    ASSERT_TRUE(module.serving());
    ChildProcess client(clientCommand(longCapture({"-p", "--band-size", "65536", "-o", world.out() + "/"})),
                        world.environment());
    ASSERT_TRUE(client.waitForOutput("Capturing the page: 0 s", std::chrono::seconds(120))) << client.output();
    ASSERT_TRUE(captureUnderWay(world));
    pause(module.pid());
    ASSERT_EQ(::kill(client.pid(), SIGINT), 0);
    EXPECT_TRUE(client.waitForOutput("kt6581-scan: cancelling\u2026", std::chrono::seconds(120))) << client.output();
    resume(module.pid());
    EXPECT_EQ(client.finish(std::chrono::seconds(120)), 1);
    const std::string output = client.output();
    EXPECT_TRUE(contains(output, "the scan was cancelled")) << output;
    const std::string afterCancel = output.substr(std::min(output.find("cancelling"), output.size()));
    EXPECT_LE(countOf(afterCancel, "Scanning ["), 1u) << "no band after the first one's reply\n" << output;
    EXPECT_FALSE(contains(output, "]   0%")) << "no bar at 0 % while the page is captured\n" << output;
    EXPECT_TRUE(namesIn(world.out()).empty());
    const std::string log = module.quit();
    EXPECT_TRUE(contains(log, "----> User Canceled Scan! ")) << log;
}

// A second Ctrl-C ends the client at once, while the module is stopped; the
// module then cancels the scan of the client that went away, and the next
// scan succeeds.
TEST(ModuleEndToEnd, ASecondCtrlCEndsTheClientAtOnce)
{
    World world;
    Module module(world);
    ASSERT_TRUE(module.serving());
    {
        ChildProcess client(clientCommand(longCapture({"-p", "-o", world.out() + "/"})), world.environment());
        ASSERT_TRUE(captureUnderWay(world)) << client.output();
        pause(module.pid());
        ASSERT_EQ(::kill(client.pid(), SIGINT), 0);
        ASSERT_TRUE(client.waitForOutput("cancelling", std::chrono::seconds(120))) << client.output();
        ASSERT_EQ(::kill(client.pid(), SIGINT), 0);
        client.finish(std::chrono::seconds(120));
        EXPECT_TRUE(WIFSIGNALED(client.waitStatus()) && WTERMSIG(client.waitStatus()) == SIGINT) << client.output();
        resume(module.pid());
    }
    std::string output;
    ASSERT_EQ(scan(world, withWindow({"-o", world.out() + "/"}), output), 0) << output;
    EXPECT_EQ(lastLine(output), world.out() + "/scan.tiff");
    module.quit();
}

// ---- The documents the client writes, standard output, and what is left --------------------

// Events in a folder (inotify): a test acts at the very moment a program
// creates, writes or names a file there.
class FolderEvents {
public:
    FolderEvents(const std::string& folder, uint32_t mask) : fd_(::inotify_init1(IN_CLOEXEC))
    {
        if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), mask) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FolderEvents()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FolderEvents(const FolderEvents&) = delete;
    FolderEvents& operator=(const FolderEvents&) = delete;

    // The name of the next event whose name matches; nothing when none came
    // (the limit is a safety net only).
    std::optional<std::string> next(const std::function<bool(const std::string&)>& matches,
                                    std::chrono::seconds limit = std::chrono::seconds(300))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (fd_ >= 0) {
            while (at_ < filled_) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer_ + at_);
                at_ += sizeof(inotify_event) + event->len;
                const std::string name = event->len > 0 ? std::string(event->name) : std::string();
                if (matches(name))
                    return name;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
                return std::nullopt;
            const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
            if (n <= 0)
                return std::nullopt;
            at_ = 0;
            filled_ = size_t(n);
        }
        return std::nullopt;
    }

private:
    int fd_ = -1;
    alignas(inotify_event) char buffer_[64 * 1024];
    size_t at_ = 0, filled_ = 0;
};

bool isPartialDocument(const std::string& name) { return name.rfind(".kt6581-partial-", 0) == 0; }
bool isNote(const std::string& name) { return name.rfind("kt6581-partial-", 0) == 0; }

// Stops a process and waits until it is stopped (it is not reaped).
void stopNow(pid_t pid)
{
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
}

// The client's document from the bands' pixels of longCapture's window (two
// inches at 600 dpi, 1200 x 1200 pixels) as PNG: its encoding takes a good
// part of a second, and the test stops the client at its first write.
std::vector<std::string> writtenByTheClient(const World& world)
{
    return longCapture({"--progress-mode", "data", "--format", "png", "-o", world.out() + "/"});
}

void expectTheLongCaptureLikeThePage(const std::string& path)
{
    SCOPED_TRACE(path);
    const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    ASSERT_EQ(image.size(), cv::Size(1200, 1200));
    expectLikeThePage(image, kLeft, kTop, 2 * kSide, 2 * kSide, 600);
}

// What the user does while the client writes its document (stopped at its
// first write into the hidden partial document, when no file has the
// document's name yet).
enum class WhileWriting { CtrlC, TwoCtrlCs, Kill };
struct InterruptCase {
    WhileWriting what;
    const char* name;
};
void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class InterruptedWhileWriting : public ::testing::TestWithParam<InterruptCase> {};

// A Ctrl-C before the document has its name cancels it: no document, the
// status and message of a cancelled scan. A second Ctrl-C ends the client
// at once, and takes the hidden document with it. A client killed outright
// leaves only the hidden document and its note, which the next module
// removes. No file ever has the document's name.
TEST_P(InterruptedWhileWriting, LeavesNoFileUnderAVisibleName)
{
    const WhileWriting what = GetParam().what;
    World world;
    std::optional<Module> module(std::in_place, world);
    ASSERT_TRUE(module->serving());
    FolderEvents written(world.out(), IN_MODIFY);
    ChildProcess client(clientCommand(writtenByTheClient(world)), world.environment());
    ASSERT_TRUE(written.next(isPartialDocument)) << client.output();
    if (what == WhileWriting::Kill) {
        ASSERT_EQ(::kill(client.pid(), SIGKILL), 0);
    } else {
        stopNow(client.pid());
    }
    const auto names = namesIn(world.out());
    ASSERT_EQ(names.size(), 1u);
    ASSERT_TRUE(isPartialDocument(names[0])) << names[0] << ": the document was named before the test acted";

    switch (what) {
    case WhileWriting::CtrlC:
        ASSERT_EQ(::kill(client.pid(), SIGINT), 0);
        ASSERT_EQ(::kill(client.pid(), SIGCONT), 0);
        EXPECT_EQ(client.finish(std::chrono::seconds(120)), 1);
        EXPECT_TRUE(contains(client.output(), "kt6581-scan: the scan was cancelled")) << client.output();
        break;
    case WhileWriting::TwoCtrlCs:
        // Both come before the client runs on: a Ctrl-C and a second one.
        ASSERT_EQ(::kill(client.pid(), SIGINT), 0);
        ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
        ASSERT_EQ(::kill(client.pid(), SIGCONT), 0);
        client.finish(std::chrono::seconds(120));
        EXPECT_TRUE(WIFSIGNALED(client.waitStatus()) &&
                    (WTERMSIG(client.waitStatus()) == SIGINT || WTERMSIG(client.waitStatus()) == SIGTERM))
            << client.output();
        break;
    case WhileWriting::Kill:
        client.finish(std::chrono::seconds(120));
        EXPECT_EQ(namesIn(world.out()), names) << "only the hidden document";
        {
            const auto notes = namesIn(world.temporary());
            EXPECT_EQ(std::count_if(notes.begin(), notes.end(), isNote), 1) << "and its note";
        }
        module->quit();
        module.emplace(world);  // the next module removes both
        ASSERT_TRUE(module->serving());
        break;
    }
    EXPECT_TRUE(namesIn(world.out()).empty());
    for (const auto& name : namesIn(world.temporary()))
        EXPECT_FALSE(isNote(name)) << name;
    std::string output;
    ASSERT_EQ(scan(world, withWindow({"-o", world.out() + "/"}), output), 0) << output;
    EXPECT_EQ(lastLine(output), world.out() + "/scan.tiff");
    module->quit();
}

INSTANTIATE_TEST_SUITE_P(Interruptions, InterruptedWhileWriting,
                         ::testing::Values(InterruptCase{WhileWriting::CtrlC, "CtrlC"},
                                           InterruptCase{WhileWriting::TwoCtrlCs, "TwoCtrlCs"},
                                           InterruptCase{WhileWriting::Kill, "Kill"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Another program links a file of its own at the document's name while the
// client writes: that file stays its own, and the client's document takes
// the next free name, whole.
TEST(ModuleEndToEnd, ANameLinkedWhileTheClientWritesStaysTheOtherProgramsOwn)
{
    World world;
    Module module(world);
    ASSERT_TRUE(module.serving());
    const std::string theirs = world.folder() + "/theirs";
    const std::string content = "another program's file";
    std::ofstream(theirs) << content;
    FolderEvents written(world.out(), IN_MODIFY);
    ChildProcess client(clientCommand(writtenByTheClient(world)), world.environment());
    ASSERT_TRUE(written.next(isPartialDocument)) << client.output();
    stopNow(client.pid());
    ASSERT_EQ(::link(theirs.c_str(), (world.out() + "/scan.png").c_str()), 0) << "the client took the name first";
    ASSERT_EQ(::kill(client.pid(), SIGCONT), 0);
    ASSERT_EQ(client.finish(std::chrono::seconds(120)), 0) << client.output();
    EXPECT_EQ(lastLine(client.output()), world.out() + "/scan 1.png");
    EXPECT_EQ(readFile(theirs), content);
    EXPECT_EQ(readFile(world.out() + "/scan.png"), content);
    expectTheLongCaptureLikeThePage(world.out() + "/scan 1.png");
    EXPECT_EQ(namesIn(world.out()), (std::vector<std::string>{"scan 1.png", "scan.png"}));
    module.quit();
}

// Once the module has named its document, a Ctrl-C cancels nothing: the
// client says the document was already complete, and names it.
TEST(ModuleEndToEnd, ACtrlCOnceTheModuleHasNamedTheDocumentFindsItComplete)
{
    World world;
    Module module(world);
    ASSERT_TRUE(module.serving());
    FolderEvents named(world.out(), IN_MOVED_TO);
    ChildProcess client(clientCommand(withWindow({"-o", world.out() + "/"})), world.environment());
    ASSERT_TRUE(named.next([](const std::string& name) { return name == "scan.tiff"; })) << client.output();
    pause(module.pid());
    ASSERT_EQ(::kill(client.pid(), SIGINT), 0);
    EXPECT_TRUE(client.waitForOutput("kt6581-scan: ", std::chrono::seconds(120))) << client.output();
    resume(module.pid());
    EXPECT_EQ(client.finish(std::chrono::seconds(120)), 0) << client.output();
    EXPECT_EQ(countOf(client.output(), "kt6581-scan: the document was already complete\n"), 1u) << client.output();
    EXPECT_FALSE(contains(client.output(), "cancelled")) << client.output();
    EXPECT_EQ(lastLine(client.output()), world.out() + "/scan.tiff");
    expectThePage(world.out() + "/scan.tiff");
    module.quit();
}

// -o - and -o /dev/stdout mean standard output whatever it is connected to:
// here a file, as "> page" makes it. The file holds the document and nothing
// else is written: no message, no file named after -o (in the working
// folder, in /dev), nothing left in the temporary folder, in every mode.
struct StandardOutputCase {
    const char* output;
    const char* mode;
    const char* format;
};
void PrintTo(const StandardOutputCase& c, std::ostream* os)
{
    *os << c.output << " " << c.mode << " " << c.format;
}

class DocumentToStandardOutput : public ::testing::TestWithParam<StandardOutputCase> {};

TEST_P(DocumentToStandardOutput, FillsTheRedirectedFileAndLeavesNothingBehind)
{
    const StandardOutputCase& c = GetParam();
    World world;
    Module module(world);
    ASSERT_TRUE(module.serving());
    const auto before = namesIn(world.temporary());
    const std::string page = world.folder() + "/page";
    const std::string misnamed = std::string("/dev/stdout.") + c.format;
    const bool misnamedBefore = fs::exists(misnamed);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ChildProcess client(clientCommand(withWindow({"--progress-mode", c.mode, "--format", c.format, "-o", c.output})),
                            world.environment(), ChildProcess::Stderr::Join,
                            ChildProcess::Redirection{page, world.out()});
        EXPECT_EQ(client.finish(std::chrono::seconds(120)), 0) << client.output();
        EXPECT_EQ(client.output(), "") << "nothing but the document";
        expectTheWindowLikeThePage(c.format == std::string("raw") ? readRawDocument(page)
                                                                  : cv::imread(page, cv::IMREAD_COLOR));
        EXPECT_TRUE(namesIn(world.out()).empty()) << "no file named after -o";
        EXPECT_EQ(namesIn(world.temporary()), before);
    }
    if (!misnamedBefore && fs::exists(misnamed)) {
        fs::remove(misnamed);
        ADD_FAILURE() << misnamed << " was written";
    }
    module.quit();
}

INSTANTIATE_TEST_SUITE_P(Modes, DocumentToStandardOutput,
                         ::testing::Values(StandardOutputCase{"-", "nodata", "tiff"},
                                           StandardOutputCase{"/dev/stdout", "nodata", "png"},
                                           StandardOutputCase{"-", "data", "png"},
                                           StandardOutputCase{"/dev/stdout", "data", "tiff"},
                                           StandardOutputCase{"-", "scandata", "raw"},
                                           StandardOutputCase{"/dev/stdout", "scandata", "tiff"}),
                         [](const auto& info) {
                             return std::string(info.param.output == std::string("-") ? "dash" : "devstdout") + "_" +
                                    info.param.mode + "_" + info.param.format;
                         });

// A folder that no new file can go into: as root, an immutable one; for
// anyone else, one without write permission. Undone when the object goes.
class UnwritableFolder {
public:
    explicit UnwritableFolder(const std::string& folder) : folder_(folder) {}
    ~UnwritableFolder() { set(false); }
    UnwritableFolder(const UnwritableFolder&) = delete;
    UnwritableFolder& operator=(const UnwritableFolder&) = delete;

    // False when the folder cannot be made unwritable here.
    bool set(bool locked)
    {
        if (::geteuid() != 0)
            return ::chmod(folder_.c_str(), locked ? 0555 : 0755) == 0;
        const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = locked ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (fd >= 0)
            ::close(fd);
        return ok;
    }
    // What the system says to a new file there.
    static std::string reason() { return std::strerror(::geteuid() == 0 ? EPERM : EACCES); }

private:
    std::string folder_;
};

// A document folder that cannot take the document is reported as such,
// naming the folder and the reason: found before the page is captured (no
// module is even started), whoever writes the document; and when the folder
// changes during the capture, the module's failed document is reported the
// same way, not as an unreadable image.
TEST(ModuleEndToEnd, AFolderThatCannotTakeTheDocumentIsNamedWithTheReason)
{
    World world;
    const std::string folder = world.out() + "/locked";
    fs::create_directory(folder);
    UnwritableFolder locked(folder);
    if (!locked.set(true))
        GTEST_SKIP() << "no folder can be made unwritable here";
    const std::string message = "kt6581-scan: cannot create the document in " + folder + ": " + locked.reason();
    for (const char* mode : {"nodata", "data"}) {
        SCOPED_TRACE(mode);
        std::string output;
        EXPECT_EQ(scan(world, withWindow({"--progress-mode", mode, "-o", folder + "/"}), output), 1);
        EXPECT_TRUE(contains(output, message)) << output;
        EXPECT_FALSE(fs::exists(world.moduleLog())) << "no module was started";
    }

    ASSERT_TRUE(locked.set(false));
    Module module(world);
    ASSERT_TRUE(module.serving());
    ChildProcess client(clientCommand(longCapture({"-o", folder + "/"})), world.environment());
    ASSERT_TRUE(captureUnderWay(world)) << client.output();
    ASSERT_TRUE(locked.set(true));
    EXPECT_EQ(client.finish(std::chrono::seconds(120)), 1);
    EXPECT_TRUE(contains(client.output(), message)) << client.output();
    EXPECT_FALSE(contains(client.output(), "cannot be read")) << client.output();
    ASSERT_TRUE(locked.set(false));
    EXPECT_TRUE(namesIn(folder).empty());
    module.quit();
}

// ---- Buttons and the overview overlay -------------------------------------------------

TEST(ModuleEndToEnd, TheLastButtonIsTheOnePostedOnTheSessionBus)
{
    World world;
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    Module module(world);
    ASSERT_TRUE(module.serving());
    Held held = holdTheScanner();
    ASSERT_TRUE(held.client);
    OSType code = 1;
    ASSERT_EQ(held.client->lastButtonPressed(held.device, code), kICDNoErr);
    EXPECT_EQ(code, 0u);

    uint32_t announced = 0;
    held.client->setNotificationHandler([&](const ica::Notification& n) -> int32_t {
        if (n.isType(kICANotificationTypeScannerButtonPressed))
            announced = n.number(kICANotificationScannerButtonTypeKey).value_or(0);
        return 0;
    });
    ChildProcess post({KT_NOTIFY_TOOL, "post", "org.kt6581.VirtualScanner.copyButtonPressed"});
    ASSERT_EQ(post.finish(), 0) << post.output();
    // The press travels over the bus to the module's main thread, which
    // tells the client that holds the scanner.
    for (int i = 0; i < 100 && announced == 0; ++i)
        held.client->waitForNotification(std::chrono::milliseconds(200));
    EXPECT_EQ(announced, kICAButtonCopy);
    ASSERT_EQ(held.client->lastButtonPressed(held.device, code), kICDNoErr);
    EXPECT_EQ(code, 0x636F7079u);
    held.client.reset();
    module.quit();
}

// An 'area' request: an area of width x height pixels at (x, y) at dpi.
CFDictionaryRef areaRequest(double dpi, double width, double height, double x, double y)
{
    CFMutableDictionaryRef a = CFDictionaryCreateMutable();
    CFDictionarySetValue(a, "ICAP_XRESOLUTION", oneValue(dpi));
    CFDictionarySetValue(a, "ICAP_YRESOLUTION", oneValue(dpi));
    CFDictionarySetValue(a, "width", CFNumberCreate(width));
    CFDictionarySetValue(a, "height", CFNumberCreate(height));
    CFDictionarySetValue(a, "offsetX", CFNumberCreate(x));
    CFDictionarySetValue(a, "offsetY", CFNumberCreate(y));
    return a;
}

TEST(ModuleEndToEnd, AnAreaRequestAfterAFileRoadScanWithTheInversionOn)
{
    World world;
    Module module(world);
    ASSERT_TRUE(module.serving());
    Held held = holdTheScanner();
    ASSERT_TRUE(held.client);
    ASSERT_EQ(held.client->setParameters(held.device, scanRequest(world.out(), "inverted", 524288, true)), kICDNoErr);
    ASSERT_EQ(held.client->startScan(held.device, [](const ica::Notification&) { return 0; }), kICDNoErr);
    expectThePage(world.out() + "/inverted.tiff");

    const CFDictionaryRef area = areaRequest(50, 40, 40, 0, 0);
    ica::MessageResult result;
    int overlays = 0;
    EXPECT_EQ(held.client->requestOverlay(held.device, area, result,
                                          [&](const ica::Notification& n) -> int32_t {
                                              overlays += n.isType(
                                                  kICANotificationTypeScannerOverviewOverlayAvailable);
                                              return 0;
                                          }),
              kICDNoErr);
    // The scan deleted its finished image at its end: no overlay, and the
    // request still succeeds.
    EXPECT_EQ(result.headerStatus, kICDNoErr);
    EXPECT_TRUE(result.completed);
    EXPECT_EQ(overlays, 0);
    EXPECT_FALSE(fs::exists(world.home() + "/KT6581/ScanImage.jpg"));

    // Anything but a dictionary is refused.
    EXPECT_EQ(held.client->requestOverlay(held.device, CFStringCreate("area"), result), kICDParamErr);
    EXPECT_FALSE(result.completed);
    held.client.reset();
    module.quit();
}

// ---- Without a runtime folder ------------------------------------------------------------

// The world without $XDG_RUNTIME_DIR: the client and the module it starts
// meet in the caches folder of the world's own ($XDG_CACHE_HOME), their
// temporary folder is the world's too.
struct WorldWithoutRuntimeFolder {
    World world;
    std::string caches = world.home() + "/.cache";
    std::string sockets = caches + "/imagecapture";
    std::string temporary = world.home() + "/tmp";
    ChildProcess::Environment environment() const
    {
        ChildProcess::Environment env = world.environment();
        env["XDG_RUNTIME_DIR"] = std::nullopt;
        env["XDG_CACHE_HOME"] = caches;
        env["TMPDIR"] = temporary;
        return env;
    }
};

// Another user who takes the temporary folder's usual name first (here a
// file of that name) sent each process to a folder of its own, so the
// client never found the module it started. Those folders go with their
// processes: scan after scan, none is left.
TEST(ModuleEndToEnd, ATakenTemporaryFolderDoesNotKeepTheClientFromTheModule)
{
    WorldWithoutRuntimeFolder w;
    fs::create_directories(w.temporary);
    std::ofstream(w.temporary + "/kt6581-" + std::to_string(geteuid())) << "taken";
    for (const char* document : {"scan.tiff", "scan 1.tiff"}) {
        ChildProcess client(clientCommand(withWindow({"-o", w.world.out() + "/"})), w.environment());
        EXPECT_EQ(client.finish(std::chrono::seconds(300)), 0) << client.output();
        EXPECT_EQ(lastLine(client.output()), w.world.out() + "/" + document);
        EXPECT_TRUE(fs::is_regular_file(w.sockets + "/" + kModuleName + ".log")) << "the module's log";
        // The fresh folders that the module and the client made went with them.
        EXPECT_EQ(namesIn(w.temporary), std::vector<std::string>{"kt6581-" + std::to_string(geteuid())});
    }
}

// A sockets' folder that is not the user's own stops the client at once,
// with the folder and its owner named; no module is started anywhere else.
TEST(ModuleEndToEnd, ATakenSocketsFolderIsAnErrorThatNamesIt)
{
    WorldWithoutRuntimeFolder w;
    fs::create_directories(w.caches);
    ::chmod(w.caches.c_str(), 0700);
    std::string reason;
    if (::geteuid() == 0) {  // as another user would: a folder of theirs, open to all
        fs::create_directory(w.sockets);
        ASSERT_EQ(::chown(w.sockets.c_str(), 65534, 65534), 0);
        ::chmod(w.sockets.c_str(), 0777);
        reason = w.sockets + " belongs to user 65534";
    } else {
        const std::string elsewhere = w.world.home() + "/elsewhere";
        fs::create_directory(elsewhere);
        fs::create_directory_symlink(elsewhere, w.sockets);
        reason = w.sockets + " is a symbolic link";
    }
    ChildProcess client(clientCommand(withWindow({"-o", w.world.out() + "/"})), w.environment());
    EXPECT_EQ(client.finish(std::chrono::seconds(300)), 1);
    EXPECT_TRUE(contains(client.output(), reason)) << client.output();
    EXPECT_TRUE(fs::is_empty(w.sockets)) << "no socket, no log";
    EXPECT_EQ(std::distance(fs::directory_iterator(w.caches), fs::directory_iterator()), 1) << "nothing beside it";
    EXPECT_TRUE(fs::is_empty(w.world.out()));
}

// ---- Requests that the module bounds or refuses -------------------------------------

// The parameter dictionary of a request made by scanRequest().
CFDictionaryRef parametersOf(const CFDictionaryRef& request)
{
    return CFDictionaryCast(CFDictionaryGetValue(request, "userScanArea"));
}

struct HostileScan {
    const char* name;
    double xDpi, yDpi;
    double left, top;         // the window's corner, inches
    uint32_t width, height;   // pixels, as the client asks
    ICAError status;
    const char* reason;       // in the module's log
    cv::Size document;        // the document's size (a pixel either way); empty: none
    // The page under the document, when enough of the page lies under it:
    // left, top, width and height in inches, at the document's resolution.
    std::optional<std::array<double, 4>> page;
};

// Set-parameters requests and scans as a client program sends them through
// the framework: each is answered with its status and the module's reason;
// a window past the glass gives the part of it that lies on the glass, in
// at most as many bands as that part has rows; a refused scan is answered
// at once, before any notification, and leaves no document.
TEST(ModuleEndToEnd, HostileScanRequestsAreAnsweredWithTheirStatusAndReason)
{
    const HostileScan cases[] = {
        {"a 70000 x 70000 window at 300 dpi", 300, 300, 11.5, 16.0, 70000, 70000, kICDNoErr,
         "the scan window of 70000 x 70000 pixels at 11.50, 16.00 in runs past the edge of the glass", {144, 150},
         std::nullopt},
        {"a window twice the glass's width", 300, 300, 0.1, 2.0, 7188, 150, kICDNoErr,
         "the scan window of 7188 x 150 pixels at 0.10, 2.00 in runs past the edge of the glass", {3564, 150},
         std::array<double, 4>{0.1, 2.0, 5.8, 0.5}},
        {"1200 x 2400 dpi", 1200, 2400, 1.5, 4.0, 300, 600, kICDNoErr, nullptr, {300, 600},
         std::array<double, 4>{1.5, 4.0, 0.25, 0.25}},
        {"2400 x 1200 dpi", 2400, 1200, 1.5, 4.0, 600, 300, kICDNoErr, nullptr, {600, 300},
         std::array<double, 4>{1.5, 4.0, 0.25, 0.25}},
        {"a window that starts beyond the glass", 300, 300, 12.0, 2.0, 300, 300, kICDParamErr,
         "ERROR - the scan window starts at 12.00, 2.00 in (offsetX 28800, offsetY 4800 at 2400 x 2400 dpi), "
         "beyond the glass (11.98 x 16.50 in)",
         {}, std::nullopt},
        {"a window below the glass", 300, 300, 1.0, 17.0, 300, 300, kICDParamErr,
         "ERROR - the scan window starts at 1.00, 17.00 in", {}, std::nullopt},
        {"an empty window", 300, 300, 1.0, 2.0, 0, 300, kICDParamErr,
         "ERROR - the scan window is empty: width 0, height 300 pixels", {}, std::nullopt},
    };
    World world;
    Module module(world);
    ASSERT_TRUE(module.serving());
    Held held = holdTheScanner();
    ASSERT_TRUE(held.client);
    for (const HostileScan& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "hostile " + std::to_string(&c - cases);
        const CFDictionaryRef request = scanRequest(world.out(), name);
        const CFDictionaryRef p = parametersOf(request);
        CFDictionarySetValue(p, "ICAP_XRESOLUTION", oneValue(c.xDpi));
        CFDictionarySetValue(p, "ICAP_YRESOLUTION", oneValue(c.yDpi));
        CFDictionarySetValue(p, "offsetX", CFNumberCreate(uint32_t(std::lround(c.left * 2400))));
        CFDictionarySetValue(p, "offsetY", CFNumberCreate(uint32_t(std::lround(c.top * 2400))));
        CFDictionarySetValue(p, "width", CFNumberCreate(c.width));
        CFDictionarySetValue(p, "height", CFNumberCreate(c.height));
        ASSERT_EQ(held.client->setParameters(held.device, request), kICDNoErr);
        int notifications = 0, bands = 0;
        uint32_t rows = 0;
        const ICAError status = held.client->startScan(held.device, [&](const ica::Notification& n) -> int32_t {
            ++notifications;
            if (n.isType(kICANotificationTypeScanProgressStatus)) {
                ++bands;
                rows = n.number(kICANotificationImageHeightKey).value_or(0);
            }
            return 0;
        });
        EXPECT_EQ(status, c.status);
        if (c.reason) {
            EXPECT_TRUE(module.logs(c.reason)) << c.reason;
        }
        const std::string document = world.out() + "/" + name + ".tiff";
        if (c.document.empty()) {
            EXPECT_EQ(notifications, 0) << "answered, not scanned";
            EXPECT_FALSE(fs::exists(document));
            continue;
        }
        const cv::Mat image = cv::imread(document, cv::IMREAD_COLOR);
        ASSERT_FALSE(image.empty()) << document;
        EXPECT_NEAR(image.cols, c.document.width, 1);
        EXPECT_NEAR(image.rows, c.document.height, 1);
        EXPECT_EQ(rows, uint32_t(image.rows));
        EXPECT_GE(bands, 1);
        EXPECT_LE(bands, image.rows) << "no more bands than the page has rows";
        if (c.page) {
            const auto [left, top, width, height] = *c.page;
            const cv::Rect under(0, 0, std::min(image.cols, int(std::lround(width * c.xDpi))),
                                 std::min(image.rows, int(std::lround(height * c.yDpi))));
            expectLikeThePage(image(under), left, top, width, height, c.xDpi, 0.96);
        }
    }
    held.client.reset();
    module.quit();
}

// 'area' requests that cannot give an overlay: answered -50 with the
// module's reason, not completed, before the module looks for an image to
// cut it from (none is drawn, none is sent).
TEST(ModuleEndToEnd, HostileAreaRequestsAreRefusedWithTheirReason)
{
    World world;
    Module module(world);
    ASSERT_TRUE(module.serving());
    Held held = holdTheScanner();
    ASSERT_TRUE(held.client);
    ASSERT_EQ(held.client->setParameters(held.device, scanRequest(world.out(), "inverted", 524288, true)), kICDNoErr);
    const struct {
        const char* name;
        CFDictionaryRef request;
        const char* reason;
    } cases[] = {
        {"a 16000 x 16000 area", areaRequest(300, 16000, 16000, 0, 0),
         "ERROR - refused the overview area: an overlay of 16000 x 16000 pixels (768000000 bytes) is larger than a "
         "notification carries (536870912 bytes)"},
        {"an area without a resolution", areaRequest(0, 40, 40, 0, 0),
         "ERROR - refused the overview area: ICAP_XRESOLUTION"},
        {"an area at a NaN offset", areaRequest(50, 40, 40, std::nan(""), 0),
         "ERROR - refused the overview area: offsetX"},
        {"an area of no width", areaRequest(50, 0, 40, 0, 0), "ERROR - refused the overview area: width 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ica::MessageResult result;
        int overlays = 0;
        EXPECT_EQ(held.client->requestOverlay(held.device, c.request, result,
                                              [&](const ica::Notification&) -> int32_t {
                                                  ++overlays;
                                                  return 0;
                                              }),
                  kICDParamErr);
        EXPECT_EQ(result.headerStatus, kICDParamErr);
        EXPECT_FALSE(result.completed);
        EXPECT_EQ(overlays, 0);
        EXPECT_TRUE(module.logs(c.reason)) << c.reason;
    }
    held.client.reset();
    module.quit();
}

// ---- What kt6581-scan says and where it writes ---------------------------------------

// A copy of the simulated module's bundle in the test's folder, its
// "ScannerProperties.plist" edited: kt6581-scan starts the module from it.
std::string moduleWithProperties(const World& world, const std::function<std::string(std::string)>& edit)
{
    const fs::path bundle = fs::path(world.out()).parent_path() / "module" / fs::path(KT_SIMULATED_MODULE_BUNDLE).filename();
    fs::create_directories(bundle.parent_path());
    fs::copy(KT_SIMULATED_MODULE_BUNDLE, bundle, fs::copy_options::recursive);
    const fs::path plist = bundle / "Contents/Resources/ScannerProperties.plist";
    std::ifstream in(plist);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::ofstream(plist, std::ios::trunc) << edit(text);
    return bundle.string();
}

// A configuration that leaves the scanner without parameters, or that makes
// every scan fail its checks: kt6581-scan names the status and quotes the
// module's reason from its log.
TEST(ModuleEndToEnd, TheClientQuotesTheModulesReasons)
{
    const struct {
        const char* name;
        std::function<std::string(std::string)> edit;
        const char* message;
    } cases[] = {
        {"no Scanner Properties",
         [](std::string text) {
             const auto at = text.find("<key>Scanner Properties</key>");
             return text.replace(at, std::string("<key>Scanner Properties</key>").size(), "<key>Other</key>");
         },
         "the scanner offers no parameters; the module's log "},
        {"a native resolution of 0",
         [](std::string text) {
             const auto key = text.find("<key>ICAP_XNATIVERESOLUTION</key>");
             const auto value = text.find("<integer>2400</integer>", key);
             return text.replace(value, std::string("<integer>2400</integer>").size(), "<integer>0</integer>");
         },
         "the module refused the scan (-50); the module's log "},
    };
    const char* reasons[] = {
        "ScannerProperties.plist has no \"Scanner Properties\" dictionary; the scanner offers no parameters",
        "no resolution for the scan window's offsets: ICAP_XNATIVERESOLUTION is",
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        const std::string bundle = moduleWithProperties(world, c.edit);
        ChildProcess client(withWindow({KT_SCAN_CLIENT, "--module", bundle, "-o", world.out() + "/never.tiff"}),
                            world.environment());
        EXPECT_EQ(client.finish(std::chrono::seconds(120)), 1);
        const std::string output = client.output();
        EXPECT_TRUE(contains(output, c.message)) << output;
        EXPECT_TRUE(contains(output, " says: ")) << output;
        EXPECT_TRUE(contains(output, reasons[&c - cases])) << output;
        EXPECT_FALSE(fs::exists(world.out() + "/never.tiff"));
    }
}

// -o and --format: a file name's extension names the format when --format
// does not, and a --format that names another is refused as a bad command
// line; a file that is no regular file is refused unless it is standard
// output. These are settled before the module is started.
TEST(ModuleEndToEnd, TheDocumentsFormatAndPlaceComeFromTheCommandLine)
{
    World world;
    std::string output;
    EXPECT_EQ(scan(world, withWindow({"--format", "png", "-o", world.out() + "/x.tiff"}), output), 2);
    EXPECT_TRUE(contains(output, "--format png does not match the file name x.tiff (tiff)")) << output;
    EXPECT_EQ(scan(world, withWindow({"-o", "/dev/null"}), output), 1);
    EXPECT_TRUE(contains(output, "-o /dev/null is a character device, not a file for the document")) << output;
    EXPECT_TRUE(fs::is_empty(world.out()));
    EXPECT_FALSE(fs::exists(fs::path(world.socket()).replace_extension(".log"))) << "no module was started";

    Module module(world);
    ASSERT_TRUE(module.serving());
    ASSERT_EQ(scan(world, withWindow({"-o", world.out() + "/x.png"}), output), 0) << output;
    EXPECT_EQ(lastLine(output), world.out() + "/x.png");
    std::ifstream png(world.out() + "/x.png", std::ios::binary);
    char signature[8] = {};
    png.read(signature, sizeof signature);
    EXPECT_EQ(std::string(signature, sizeof signature), "\x89PNG\r\n\x1a\n") << "PNG bytes in x.png";
    expectTheWindowLikeThePage(cv::imread(world.out() + "/x.png", cv::IMREAD_COLOR));

    // Standard output named as a file: the document comes there.
    ChildProcess toOutput(clientCommand(withWindow({"--format", "png", "-o", "/dev/stdout"})), world.environment(),
                          ChildProcess::Stderr::Drop);
    ASSERT_EQ(toOutput.finish(std::chrono::seconds(120)), 0);
    const std::string& bytes = toOutput.output();
    expectTheWindowLikeThePage(cv::imdecode(std::vector<uint8_t>(bytes.begin(), bytes.end()), cv::IMREAD_COLOR));
    module.quit();
}

// ---- The overview overlay of the last scan ---------------------------------------------

// The resolution at which an area's pixel is one pixel of an image that is
// `pixels` wide across a glass of `inches`: the area's scale, inches x
// resolution / pixels, is then exactly 1.
double oneToOneResolution(double inches, double pixels)
{
    double r = pixels / inches;
    for (int i = 0; i < 8 && inches * r / pixels != 1.0; ++i)
        r = std::nextafter(r, inches * r / pixels < 1.0 ? HUGE_VAL : 0.0);
    return r;
}

// The overlay of an area of the last scan, through the client protocol. A
// scan that ends deletes its finished image, and the module answers a
// client's 'area' only between callbacks, so the image is there for an
// 'area' when a module died during a scan: here the module is killed while
// it waits for the reply to the page's last band, and the next module's
// overlay is the area of that scan's finished image, inverted (the image
// decoded here by OpenCV).
TEST(ModuleEndToEnd, AnAreaOfTheLastScanComesInvertedInTheOverlayNotification)
{
    World world;
    int rows = 0, height = 0;
    {
        Module first(world);
        ASSERT_TRUE(first.serving());
        Held held = holdTheScanner();
        ASSERT_TRUE(held.client);
        CFMutableDictionaryRef request = scanRequest(world.out(), "never", 524288, true);
        const CFMutableDictionaryRef p = CFDictionaryCast(CFDictionaryGetValue(request, "userScanArea"));
        CFDictionarySetValue(p, "width", CFNumberCreate(600));
        CFDictionarySetValue(p, "height", CFNumberCreate(330));
        CFDictionarySetValue(p, "progressNotificationNoData", CFBooleanCreate(false));
        CFDictionarySetValue(p, "progressNotificationWithData", CFBooleanCreate(true));
        ASSERT_EQ(held.client->setParameters(held.device, request), kICDNoErr);
        held.client->startScan(held.device, [&](const ica::Notification& n) -> int32_t {
            if (!n.isType(kICANotificationTypeScanProgressStatus))
                return 0;
            rows += int(n.number(kICANotificationImageNumberOfRowsKey).value_or(0));
            height = int(n.number(kICANotificationImageHeightKey).value_or(0));
            if (rows == height)
                first.kill();  // while it waits for the reply to the last band
            return 0;
        });
    }
    ASSERT_GT(rows, 0);
    ASSERT_EQ(rows, height) << "the module died at the page's last band";
    cv::Mat sample = cv::imread(world.home() + "/KT6581/ScanImage.jpg", cv::IMREAD_COLOR);
    ASSERT_FALSE(sample.empty()) << "the finished image of the scan";
    cv::cvtColor(sample, sample, cv::COLOR_BGR2RGB);

    Module second(world);
    ASSERT_TRUE(second.serving());
    Held held = holdTheScanner();
    ASSERT_TRUE(held.client);
    ASSERT_EQ(held.client->setParameters(held.device, scanRequest(world.out(), "unused", 524288, true)), kICDNoErr);
    // The glass as the client sees it: physical size at the native resolution.
    CFDictionaryRef parameters;
    ASSERT_EQ(held.client->getParameters(held.device, parameters), kICDNoErr);
    const CFDictionaryRef unit = CFDictionaryCast(CFDictionaryGetValue(parameters, "device"));
    const auto value = [&](const char* key) {
        return CFNumberGetDouble(CFDictionaryGetValue(CFDictionaryCast(CFDictionaryGetValue(unit, key)), "value"))
            .value_or(0);
    };
    const double glassWidth = value("ICAP_PHYSICALWIDTH") / value("ICAP_XNATIVERESOLUTION");
    const double glassHeight = value("ICAP_PHYSICALHEIGHT") / value("ICAP_YNATIVERESOLUTION");
    ASSERT_GT(glassWidth, 0);
    ASSERT_GT(glassHeight, 0);

    const int x = 100, y = 60, w = 200, h = 150;
    ASSERT_LE(x + w, sample.cols);
    ASSERT_LE(y + h, sample.rows);
    // The offset x + 0.7 is cut toward zero.
    const CFDictionaryRef area = areaRequest(oneToOneResolution(glassWidth, sample.cols), w, h, x + 0.7, y);
    CFDictionarySetValue(area, "ICAP_YRESOLUTION", oneValue(oneToOneResolution(glassHeight, sample.rows)));
    ica::MessageResult result;
    std::vector<std::vector<uint8_t>> overlays;
    uint32_t overlayDevice = 0;
    EXPECT_EQ(held.client->requestOverlay(held.device, area, result,
                                          [&](const ica::Notification& n) -> int32_t {
                                              if (n.isType(kICANotificationTypeScannerOverviewOverlayAvailable)) {
                                                  overlays.emplace_back(n.data, n.data + n.dataSize);
                                                  overlayDevice = n.object;
                                              }
                                              return 0;
                                          }),
              kICDNoErr);
    EXPECT_EQ(result.headerStatus, kICDNoErr);
    EXPECT_TRUE(result.completed);
    ASSERT_EQ(overlays.size(), 1u) << "one overlay notification";
    EXPECT_EQ(overlayDevice, held.device);
    ASSERT_EQ(overlays[0].size(), size_t(3 * w * h));
    const cv::Mat overlay(h, w, CV_8UC3, overlays[0].data());
    const cv::Mat inverted = cv::Scalar::all(255) - sample(cv::Rect(x, y, w, h));
    // Two decoders of one JPEG file differ by a step or two.
    EXPECT_LE(cv::norm(overlay, inverted, cv::NORM_INF), 2) << "the area of the finished image, inverted";
    held.client.reset();
    second.quit();
}

// ---- A KT6581 that cannot be used ----------------------------------------------------

struct CauseCase {
    const char* open;
    const char* cause;
};
void PrintTo(const CauseCase& c, std::ostream* os)
{
    *os << c.open;
}

class UnusableScanner : public ::testing::TestWithParam<CauseCase> {};

TEST_P(UnusableScanner, TheClientNamesTheStatusAndTheModulesReason)
{
    World world;
    std::vector<std::string> args = clientCommand(withWindow({"-o", world.out() + "/never.tiff"}));
    ChildProcess::Environment env = world.environment();
    env["KT6581_SIM_OPEN"] = GetParam().open;
    ChildProcess client(args, env);
    EXPECT_EQ(client.finish(std::chrono::seconds(120)), 1);
    const std::string output = client.output();
    EXPECT_TRUE(contains(output, "the scan failed (-9912)")) << output;
    EXPECT_TRUE(contains(output, GetParam().cause)) << output;
    EXPECT_TRUE(contains(output, "KT6581 Simulated Scanner.log")) << "points to the module's log: " << output;
    EXPECT_FALSE(fs::exists(world.out() + "/never.tiff"));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, UnusableScanner,
    ::testing::Values(CauseCase{"busy", "the KT6581 is busy: another program holds it"},
                      CauseCase{"denied", "the KT6581 cannot be opened: permission denied"},
                      CauseCase{"absent", "no KT6581 (USB 2e5a:d011) was found"}),
    [](const auto& info) { return std::string(info.param.open); });

// ---- The installed system ------------------------------------------------------------------

// This build installed as a user installs it, `cmake --install` with the
// simulated module beside the module, into a staging folder whose tree then
// moves to a prefix of the test's own. The installed programs run confined
// (kt-confined) to the test's folder and the system's own: neither the build
// tree nor the source tree, nor the project's pages, nor the staging folder
// (gone) is within their reach.
class InstalledSystem {
public:
    // Whether this kernel can confine a program (Landlock); without it the
    // proof cannot be made here.
    static bool canConfine()
    {
        return syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 1;
    }

    explicit InstalledSystem(const World& world) : world_(world), prefix_(world.folder() + "/prefix") {}

    void install()
    {
        const std::string stage = world_.folder() + "/stage";
        for (const std::vector<std::string>& component : {std::vector<std::string>{}, {"--component", "simulated"}}) {
            std::vector<std::string> command = {KT_CMAKE, "--install", KT_BINARY_DIR, "--prefix", stage};
            command.insert(command.end(), component.begin(), component.end());
            ChildProcess install(command, {{"DESTDIR", std::nullopt}});
            ASSERT_EQ(install.finish(std::chrono::seconds(300)), 0) << install.output();
        }
        fs::copy(stage, prefix_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::remove_all(stage);
        fs::create_directories(world_.folder() + "/tmp");
    }

    const std::string& prefix() const { return prefix_; }
    std::string devices() const { return prefix_ + "/Library/Image Capture/Devices"; }

    // The command line that runs an installed program confined; with a log,
    // its standard output and error go there.
    std::vector<std::string> command(const std::vector<std::string>& program, const std::string& log = "") const
    {
        std::vector<std::string> command = {KT_CONFINED,  "--allow", world_.folder(), "--hide", KT_SOURCE_DIR,
                                            "--hide",     KT_BINARY_DIR, "--hide",   KT_PAGES_DIR};
        if (!log.empty())
            command.insert(command.end(), {"--log", log});
        command.push_back("--");
        command.insert(command.end(), program.begin(), program.end());
        return command;
    }

    // The test's runtime, home and temporary folders; no window system.
    ChildProcess::Environment environment() const
    {
        ChildProcess::Environment env = world_.environment();
        env["HOME"] = world_.home();
        env["TMPDIR"] = world_.folder() + "/tmp";
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "KT6581_SIM_PAGE", "KT6581_INSTALL_ROOT"})
            env[name] = std::nullopt;
        return env;
    }

private:
    const World& world_;
    std::string prefix_;
};

// What the proof stands on: a confined program cannot read the build tree,
// and can read the test's folder.
TEST(InstalledSystem, TheConfinementHidesTheBuildTree)
{
    if (!InstalledSystem::canConfine())
        GTEST_SKIP() << "this kernel has no Landlock: the installed programs cannot be kept from the build tree";
    World world;
    InstalledSystem installed(world);
    std::ofstream(world.out() + "/note") << "within reach\n";
    ChildProcess hidden(installed.command({"/bin/cat", std::string(KT_BINARY_DIR) + "/CMakeCache.txt"}));
    EXPECT_NE(hidden.finish(), 0);
    EXPECT_TRUE(contains(hidden.output(), "Permission denied")) << hidden.output();
    ChildProcess reached(installed.command({"/bin/cat", world.out() + "/note"}));
    EXPECT_EQ(reached.finish(), 0);
    EXPECT_EQ(reached.output(), "within reach\n");
}

// The launcher installs its package into its target, opens the module it
// installed there, and quits; the installed client reaches that module.
TEST(InstalledSystem, TheLauncherInstallsThePackageAndOpensTheInstalledModule)
{
    if (!InstalledSystem::canConfine())
        GTEST_SKIP() << "this kernel has no Landlock: the installed programs cannot be kept from the build tree";
    World world;
    InstalledSystem installed(world);
    ASSERT_NO_FATAL_FAILURE(installed.install());
    EXPECT_TRUE(fs::is_regular_file(installed.prefix() + "/lib/udev/rules.d/70-kt6581.rules"));
    const std::string target = world.folder() + "/target";
    fs::create_directories(target);
    ChildProcess::Environment env = installed.environment();
    env["KT6581_INSTALL_ROOT"] = target;
    // The module that it opens outlives it, with its output: a log file, so
    // that the launcher's end is seen.
    const std::string log = world.folder() + "/launcher.log";
    ChildProcess launcher(
        installed.command({installed.prefix() + "/Applications/KT6581 Setup.app/Contents/MacOS/KT6581 Setup"}, log),
        env);
    EXPECT_EQ(launcher.finish(std::chrono::seconds(120)), 0) << launcher.output();

    const std::string module = target + "/Library/Image Capture/Devices/KT6581 Scanner.app";
    const std::string executable = "/Contents/MacOS/KT6581 Scanner";
    ASSERT_TRUE(fs::is_regular_file(module + executable)) << readFile(log);
    EXPECT_EQ(readFile(module + executable), readFile(installed.devices() + "/KT6581 Scanner.app" + executable))
        << "the package carries the installed module";
    pid_t pid = 0;
    for (const NSRunningApplication& app : NSWorkspace::sharedWorkspace().runningApplications())
        if (app.bundlePath == fs::canonical(module).string())
            pid = app.processIdentifier;
    ASSERT_GT(pid, 0) << "the launcher opened the module it installed: " << readFile(log);

    // A bounded wait until it serves (it started as the launcher quit).
    std::unique_ptr<ica::Client> client;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(client = ica::Client::connect("KT6581 Scanner")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(client) << readFile(log);
    ChildProcess list(installed.command({installed.prefix() + "/bin/kt6581-scan", "-L"}), env);
    EXPECT_EQ(list.finish(std::chrono::seconds(60)), 0) << list.output();
    EXPECT_TRUE(contains(list.output(), "device `KT6581'")) << list.output();
    client->quit();
    EXPECT_TRUE(waitForExit(pid)) << "the module quits on request";
}

// The README's main job, through the installed client and the installed
// simulated module (its page among its own resources): a TIFF of 300 dpi
// that shows the page.
TEST(InstalledSystem, TheClientScansTheMainJobThroughTheInstalledModule)
{
    if (!InstalledSystem::canConfine())
        GTEST_SKIP() << "this kernel has no Landlock: the installed programs cannot be kept from the build tree";
    World world;
    InstalledSystem installed(world);
    ASSERT_NO_FATAL_FAILURE(installed.install());
    ChildProcess client(installed.command({installed.prefix() + "/bin/kt6581-scan", "--module", kModuleName, "-x",
                                           "152.4", "-y", "152.4", "--text-enhance", "-p", "--format", "tiff", "-o",
                                           world.out() + "/"}),
                        installed.environment());
    ASSERT_EQ(client.finish(std::chrono::seconds(300)), 0)
        << client.output() << "the module's log:\n" << readFile(world.moduleLog());
    const std::string path = lastLine(client.output());
    EXPECT_EQ(path, world.out() + "/scan.tiff");
    const std::optional<DocumentResolution> resolution = documentResolution(path);
    ASSERT_TRUE(resolution) << path << " states no resolution";
    EXPECT_EQ(resolution->unit, "inch");
    EXPECT_EQ(resolution->xDpi, 300);
    EXPECT_EQ(resolution->yDpi, 300);
    const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    ASSERT_EQ(image.size(), cv::Size(1800, 1800));
    // Inside the page's edges, which the comparison's offsets pass.
    expectLikeThePage(image(cv::Rect(300, 300, 1200, 1200)), 1, 1, 4, 4, 300);
}

}  // namespace
