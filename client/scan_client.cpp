/*
 * Runs one command of the scanner client: list the devices, print every option, or scan a page to
 * a file, a folder or standard output. Everything that needs no module is checked first (the depth
 * and mode, the destination, the file or folder that takes the document), so a bad option fails
 * before a module is started. Then ModuleConnection reaches the module, the device list is polled
 * while the module is still opening its scanner, and the options are checked against the unit's
 * capability records. The order of calls matters: openDevice before getParameters, openSession and
 * mark() before setParameters, then startScan, whose callback gathers the bands or the document's
 * name. Afterwards either the module's document is read back or reported, or this program writes
 * the pixels that the bands brought.
 */
#include "scan_client.h"

#include "client_documents.h"
#include "interrupts.h"
#include "module_process.h"

#include <ImageIO.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace ktscan {

namespace {

namespace fs = std::filesystem;

// Converts millimetres to inches for the pixel counts and offsets: 215.9 mm / 25.4 = 8.5 in, which
// at 300 dpi is 2550 pixels.
constexpr double kMillimetresPerInch = 25.4;
// The largest resolution that the module scans to a file, on which the
// finishing steps run; above it the page is streamed as the scanner reads
// it, without them.
constexpr uint32_t kLargestFinishedResolution = 1200;
// The most a module may take to open its scanner once it serves.
constexpr auto kDeviceOpenLimit = std::chrono::seconds(30);

// ---- Reading the unit's records ---------------------------------------------------

struct Capability {
    // The record's "type" string; "" when it has none, which every reader here treats as a single
    // value.
    std::string type;
    std::vector<double> values;  // an enumeration's choices
    double min = 0, max = 0;     // a range
    // For an enumeration, the choice at the record's "current" index; for a range, its "current"
    // number; otherwise its "value" number. Empty when missing or when the index is past the
    // choices.
    std::optional<double> current;
};

// Reads one capability record. Example: an enumeration with values [300, 600, 1200] and current 1
// gives current 600; a current index of 5 leaves current empty.
Capability readCapability(const CFDictionaryRef& record)
{
    Capability c;
    c.type = CFStringGetOptionalValue(CFDictionaryGetValue(record, "type")).value_or("");
    const CFTypeRef value = CFDictionaryGetValue(record, "value");
    if (c.type == "TWON_ENUMERATION") {
        const CFArrayRef list = CFArrayCast(value);
        for (CFIndex i = 0; list && i < CFArrayGetCount(list); ++i)
            if (const auto v = CFNumberGetDouble(CFArrayGetValueAtIndex(list, i)))
                c.values.push_back(*v);
        // A missing "current" counts as index 0, so the first choice becomes current when there is
        // one.
        const uint32_t at = CFNumberGetUInt32(CFDictionaryGetValue(record, "current")).value_or(0);
        if (at < c.values.size())
            c.current = c.values[at];
    } else if (c.type == "TWON_RANGE") {
        c.min = CFNumberGetDouble(CFDictionaryGetValue(record, "min")).value_or(0);
        c.max = CFNumberGetDouble(CFDictionaryGetValue(record, "max")).value_or(0);
        c.current = CFNumberGetDouble(CFDictionaryGetValue(record, "current"));
    } else {
        c.current = CFNumberGetDouble(value);
    }
    return c;
}

bool allows(const Capability& c, double value)
{
    if (c.type == "TWON_ENUMERATION")
        return std::find(c.values.begin(), c.values.end(), value) != c.values.end();
    if (c.type == "TWON_RANGE")
        return value >= c.min && value <= c.max;
    return true;  // one value: the client's record replaces it
}

// Default stream formatting, six significant digits: 1200 gives "1200", 0.5 gives "0.5", 1234567
// gives "1.23457e+06".
std::string numberText(double v)
{
    std::ostringstream s;
    s << v;
    return s.str();
}

// The allowed values for messages and the option list: "300|600|1200" for an enumeration,
// "50..2400" for a range, the current value otherwise, or "" when there is none.
std::string allowedText(const Capability& c)
{
    std::string text;
    if (c.type == "TWON_ENUMERATION") {
        for (size_t i = 0; i < c.values.size(); ++i)
            text += (i ? "|" : "") + numberText(c.values[i]);
    } else if (c.type == "TWON_RANGE") {
        text = numberText(c.min) + ".." + numberText(c.max);
    } else if (c.current) {
        text = numberText(*c.current);
    }
    return text;
}

// Null when the unit has no record under the key; callers treat that as a capability the unit does
// not describe.
CFDictionaryRef capabilityRecord(const CFDictionaryRef& unit, const char* key)
{
    return CFDictionaryCast(CFDictionaryGetValue(unit, key));
}

// A vendor feature as the unit offers it: its choices (with labels) and its
// current value.
struct Feature {
    std::string key, label, type;
    // Each choice's value with its label; a choice without a label is labelled with its number
    // text.
    std::vector<std::pair<double, std::string>> choices;
    double min = 0, max = 0;
    std::optional<double> current;
};

// Array entries that are not dictionaries are skipped. A missing label falls back to the key, and
// a value that is not a number reads as 0.
std::vector<Feature> readFeatures(const CFDictionaryRef& unit)
{
    std::vector<Feature> out;
    const CFArrayRef list = CFArrayCast(CFDictionaryGetValue(unit, "vendor features"));
    for (CFIndex i = 0; list && i < CFArrayGetCount(list); ++i) {
        const CFDictionaryRef record = CFDictionaryCast(CFArrayGetValueAtIndex(list, i));
        if (!record)
            continue;
        Feature f;
        f.key = CFStringGetOptionalValue(CFDictionaryGetValue(record, "feature")).value_or("");
        f.label = CFStringGetOptionalValue(CFDictionaryGetValue(record, "label")).value_or(f.key);
        f.type = CFStringGetOptionalValue(CFDictionaryGetValue(record, "type")).value_or("");
        if (f.type == "TWON_ENUMERATION") {
            const CFArrayRef labels = CFArrayCast(CFDictionaryGetValue(record, "labels"));
            // With a "labels" array the choices come from "values", otherwise from "value".
            const CFArrayRef values = CFArrayCast(CFDictionaryGetValue(record, labels ? "values" : "value"));
            for (CFIndex k = 0; values && k < CFArrayGetCount(values); ++k) {
                const double v = CFNumberGetDouble(CFArrayGetValueAtIndex(values, k)).value_or(0);
                std::string name = numberText(v);
                if (labels && k < CFArrayGetCount(labels))
                    name = CFStringGetOptionalValue(CFArrayGetValueAtIndex(labels, k)).value_or(name);
                f.choices.emplace_back(v, name);
            }
            // The current index works as in readCapability: missing means the first choice, and
            // out of range leaves current empty.
            const uint32_t at = CFNumberGetUInt32(CFDictionaryGetValue(record, "current")).value_or(0);
            if (at < f.choices.size())
                f.current = f.choices[at].first;
        } else if (f.type == "TWON_RANGE") {
            f.min = CFNumberGetDouble(CFDictionaryGetValue(record, "min")).value_or(0);
            f.max = CFNumberGetDouble(CFDictionaryGetValue(record, "max")).value_or(0);
            f.current = CFNumberGetDouble(CFDictionaryGetValue(record, "current"));
        } else {
            f.current = CFNumberGetDouble(CFDictionaryGetValue(record, "value"));
        }
        out.push_back(std::move(f));
    }
    return out;
}

// The option of this program that sets a vendor feature; "" for one that no option sets, and
// printAllOptions prints an option only when the text is not empty.
const char* optionForFeature(const std::string& key)
{
    if (key == "KT_Descreen") return "--descreen";
    if (key == "KT_UnsharpMask") return "--unsharp";
    if (key == "KT_TextEnhance") return "--text-enhance";
    if (key == "KT_Invert") return "--invert";
    return "";
}

// Both resolution axes map to the one --resolution option, since the request sets both from it.
const char* optionForCapability(const std::string& key)
{
    if (key == "ICAP_XRESOLUTION" || key == "ICAP_YRESOLUTION") return "--resolution";
    if (key == "ICAP_PIXELTYPE") return "--mode (0 Lineart, 1 Gray, 2 Color)";
    if (key == "ICAP_BITDEPTH") return "--depth";
    return "";
}

// The finishing steps asked for that a scan at the options' resolution goes
// without ("--unsharp and --text-enhance"); "" when none.
std::string finishingStepsNotApplied(const ScanOptions& o)
{
    // At or below 1200 dpi every step applies, so nothing is reported. At 2400 dpi with --descreen
    // and --unsharp 3, the result is "--descreen and --unsharp".
    if (o.resolution <= kLargestFinishedResolution)
        return "";
    std::vector<const char*> steps;
    if (o.descreen)
        steps.push_back("--descreen");
    // The unsharp setting is a level: any non-zero level counts as asked for.
    if (o.unsharp != 0)
        steps.push_back("--unsharp");
    if (o.textEnhance)
        steps.push_back("--text-enhance");
    std::string text;
    for (size_t i = 0; i < steps.size(); ++i)
        text += std::string(i == 0 ? "" : i + 1 == steps.size() ? " and " : ", ") + steps[i];
    return text;
}

// ---- Documents ----------------------------------------------------------------------

// Where the document goes, from -o, and in which format.
struct Destination {
    // When set, folder and name stay empty and the document goes to descriptor 1.
    bool toStandardOutput = false;
    std::string folder;     // absolute
    std::string name;       // without extension
    // Without the dot: from the format, unless the file name brings its own extension.
    std::string extension;
    // The --format option, or TIFF; an extension that names a format overrides it.
    FileFormat format = FileFormat::Tiff;
};

// What kind of file a status describes, for a message.
const char* fileKind(mode_t mode)
{
    // The mode comes from stat on an existing path that is not a regular file; it only names the
    // kind for the refusal message.
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISFIFO(mode))
        return "a pipe";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

// The names of this program's standard output, whatever it is connected
// to (a pipe, a file, a terminal): never taken for a file name.
bool namesStandardOutput(const std::string& output)
{
    // Exact text comparisons; any other path that reaches standard output is recognised in
    // destinationFor by device and inode.
    return output == "-" || output == "/dev/stdout" || output == "/dev/fd/1" || output == "/proc/self/fd/1";
}

// Why standard output cannot take the document; nothing when it can.
std::optional<std::string> standardOutputRefusal()
{
    // F_GETFL fails when descriptor 1 is closed; a descriptor open write-only or read-write
    // passes.
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (flags < 0)
        return std::string("standard output is closed");
    if ((flags & O_ACCMODE) == O_RDONLY)
        return std::string("standard output is not open for writing");
    return std::nullopt;
}

// runScanClient maps Usage to kExitUsage and Failed to kExitFailed.
enum class DestinationProblem { None, Usage, Failed };

// The decision runs in order: a missing -o (terminal or not), the names of standard output, a
// folder, an existing non-regular file, and finally a file in an existing folder, whose extension
// may set the format.
DestinationProblem destinationFor(const ScanOptions& o, Destination& d, std::string& why)
{
    // Resets every field, so nothing from an earlier destination lingers.
    d = {};
    d.format = o.format.value_or(FileFormat::Tiff);
    d.extension = formatExtension(d.format);
    // A missing -o while standard output is a terminal is refused, which keeps image bytes off the
    // terminal.
    if (o.output.empty() && ::isatty(STDOUT_FILENO)) {
        why = "no -o FILE or FOLDER given, and standard output is a terminal";
        return DestinationProblem::Failed;
    }
    // A missing -o with a pipe or file on standard output sends the document there.
    if (o.output.empty() || namesStandardOutput(o.output)) {
        d.toStandardOutput = true;
        if (const auto refusal = standardOutputRefusal()) {
            why = *refusal;
            return DestinationProblem::Failed;
        }
        return DestinationProblem::None;
    }
    std::error_code error;
    // Errors are gathered in error and not checked here; the directory and parent checks that
    // follow decide.
    const fs::path given = fs::absolute(o.output, error);
    // A trailing slash or an existing directory means a folder: "scans/" is made if it is missing.
    const bool folderWanted = o.output.back() == '/' || fs::is_directory(given, error);
    if (folderWanted) {
        // A folder that does not exist yet is made, with its parents.
        fs::create_directories(given, error);
        // Checked again, which catches both a failed creation and an existing path that is not a
        // directory.
        if (!fs::is_directory(given, error)) {
            why = "cannot create the folder " + given.string();
            return DestinationProblem::Failed;
        }
        // Canonical, so the folder handed to the module has no symbolic links or "..".
        d.folder = fs::canonical(given, error).string();
        d.name = "scan";
        return DestinationProblem::None;
    }
    // An existing file that is no regular file (a device, a pipe) takes no
    // document, unless it is this program's standard output.
    struct stat st {};
    // A path that does not exist fails stat and passes on to become a new file; stat follows
    // symbolic links.
    if (::stat(given.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        struct stat out {};
        // The same device and inode as descriptor 1, for example a path naming the pipe or file
        // that standard output is already connected to.
        if (::fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino) {
            d.toStandardOutput = true;
            return DestinationProblem::None;
        }
        why = "-o " + o.output + " is " + fileKind(st.st_mode) + ", not a file for the document";
        return DestinationProblem::Failed;
    }
    // Unlike a folder destination, a file's parent folder is not created.
    const fs::path parent = given.parent_path();
    if (!fs::is_directory(parent, error)) {
        why = "the folder " + parent.string() + " does not exist";
        return DestinationProblem::Failed;
    }
    d.folder = fs::canonical(parent, error).string();
    // The stem drops the last extension: "page.tif" gives the name "page".
    d.name = given.stem().string();
    if (d.name.empty()) {
        why = "no file name in " + o.output;
        return DestinationProblem::Failed;
    }
    if (given.has_extension()) {
        // Drops the leading dot: ".png" becomes "png".
        d.extension = given.extension().string().substr(1);
        // The format follows the extension, which names one or no format.
        if (const auto named = formatNamed(d.extension)) {
            // An extension that names no format keeps --format (or TIFF) under that extension;
            // "scan.dat", for example, gets TIFF bytes.
            if (o.format && *o.format != *named) {
                why = std::string("--format ") + formatName(*o.format) + " does not match the file name " +
                      given.filename().string() + " (" + formatName(*named) + ")";
                // A conflict between options is a usage error, not a failed scan.
                return DestinationProblem::Usage;
            }
            d.format = *named;
        }
    }
    return DestinationProblem::None;
}

// The document's properties, which the module writes as the document's own
// tags (and this program too, when the bands bring it the pixels): the
// scan's resolution and the upright orientation.
CFDictionaryRef documentMetadata(uint32_t resolution)
{
    // Orientation 1 is the TIFF/EXIF upright (top-left) value; both DPI keys get the one scan
    // resolution.
    CFMutableDictionaryRef metadata = CFDictionaryCreateMutable();
    CFDictionarySetValue(metadata, kCGImagePropertyDPIWidth, CFNumberCreate(resolution));
    CFDictionarySetValue(metadata, kCGImagePropertyDPIHeight, CFNumberCreate(resolution));
    CFDictionarySetValue(metadata, kCGImagePropertyOrientation, CFNumberCreate(1));
    return metadata;
}

// ---- Progress ---------------------------------------------------------------------------

// The progress line on standard error: while the scanner captures the page
// (until the first band), the seconds since the scan started, once a
// second; from the first band on, a bar that moves a step per band.
class ProgressLine {
public:
    // The first "0 s" is drawn before the ticker thread exists, so no lock is needed for it.
    explicit ProgressLine(std::FILE* err) : err_(err), start_(std::chrono::steady_clock::now())
    {
        drawCapture(0);
        // Ctrl-C always reaches the main thread, never the ticker.
        const interrupts::HeldBack held;
        ticker_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            // Each wait has an absolute deadline, start_ plus n seconds, so the ticks do not drift
            // with drawing time; the predicate ends a wait early once stopCapture clears
            // capturing_.
            for (long seconds = 1; capturing_; ++seconds) {
                changed_.wait_until(lock, start_ + std::chrono::seconds(seconds), [&] { return !capturing_; });
                // Checked again, because the wait may have ended through stopCapture instead of
                // the deadline.
                if (capturing_)
                    drawCapture(seconds);
            }
        });
    }
    // stopCapture lets the ticker leave its loop even when no band ever came; the join comes
    // before the closing newline, so no tick is drawn after it.
    ~ProgressLine()
    {
        stopCapture();
        ticker_.join();
        std::fprintf(err_, "\n");
    }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Every band calls stopCapture, and repeated calls only clear a flag that is already clear.
    // Example: done 300 of 1200 gives fraction 0.25, 10 filled marks, and "25%"; a total of 0
    // shows 0%.
    void band(uint64_t done, uint64_t total)
    {
        stopCapture();
        std::lock_guard lock(mutex_);
        constexpr int kWidth = 40;
        const double fraction = total ? std::min(1.0, double(done) / double(total)) : 0.0;
        // The fraction is clamped to 1, so filled stays within 0..40.
        const int filled = int(fraction * kWidth + 0.5);
        // The precision prints the first filled characters of the 40 '#' and the remaining count
        // of the 40 '-'.
        std::fprintf(err_, "\rScanning [%.*s%.*s] %3d%%", filled, "########################################",
                     kWidth - filled, "----------------------------------------", int(fraction * 100 + 0.5));
        std::fflush(err_);
    }

private:
    // Under mutex_ (or before the ticker starts).
    void drawCapture(long seconds)
    {
        std::fprintf(err_, "\rCapturing the page: %ld s", seconds);
        std::fflush(err_);
    }
    // notify_all is called after the lock is released; a ticker still waiting then sees capturing_
    // false and ends.
    void stopCapture()
    {
        {
            std::lock_guard lock(mutex_);
            capturing_ = false;
        }
        changed_.notify_all();
    }

    std::FILE* err_;
    // The base both for the ticker's deadlines and for the seconds it shows.
    const std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool capturing_ = true;  // under mutex_
    std::thread ticker_;
};

// ---- Devices -------------------------------------------------------------------------------

const ica::DeviceInfo* chooseDevice(const std::vector<ica::DeviceInfo>& devices, const std::string& wanted)
{
    // Returns the first device whose name or decimal object ID equals wanted, or simply the first
    // device when wanted is empty; null when none matches or the list is empty.
    for (const auto& d : devices)
        if (wanted.empty() || d.name == wanted || std::to_string(d.objectID) == wanted)
            return &d;
    return nullptr;
}

// Only keys starting with "ICAP_" whose value is a dictionary are listed as capabilities; the
// vendor features follow, then this program's own options.
void printAllOptions(std::FILE* out, const ica::DeviceInfo& device, const CFDictionaryRef& unit)
{
    std::fprintf(out, "All options of device `%s' (object %u):\n", device.name.c_str(), device.objectID);
    std::fprintf(out, "  Capabilities:\n");
    for (const auto& [key, value] : CFDictionaryCopyEntries(unit)) {
        const std::string name = CFStringGetOptionalValue(key).value_or("");
        const CFDictionaryRef record = CFDictionaryCast(value);
        // rfind from position 0 is a prefix test.
        if (name.rfind("ICAP_", 0) != 0 || !record)
            continue;
        const Capability c = readCapability(record);
        std::fprintf(out, "    %-24s %s [%s]", name.c_str(), allowedText(c).c_str(),
                     c.current ? numberText(*c.current).c_str() : "none");
        if (const char* option = optionForCapability(name); *option)
            std::fprintf(out, "  %s", option);
        std::fprintf(out, "\n");
    }
    std::fprintf(out, "  Vendor features:\n");
    for (const Feature& f : readFeatures(unit)) {
        std::string allowed;
        // Enumeration choices are shown as "value label" joined by "|"; a range as min..max; a
        // single value shows only its current value.
        if (!f.choices.empty()) {
            for (size_t i = 0; i < f.choices.size(); ++i)
                allowed += (i ? "|" : "") + numberText(f.choices[i].first) + " " + f.choices[i].second;
        } else if (f.type == "TWON_RANGE") {
            allowed = numberText(f.min) + ".." + numberText(f.max);
        }
        std::fprintf(out, "    %-24s %s: %s [%s]", f.key.c_str(), f.label.c_str(), allowed.c_str(),
                     f.current ? numberText(*f.current).c_str() : "none");
        if (const char* option = optionForFeature(f.key); *option)
            std::fprintf(out, "  %s", option);
        std::fprintf(out, "\n");
    }
    std::fprintf(out, "  Scan options of this program:\n"
                      "    -l -t -x -y (mm), --format tiff|png|jpeg|bmp|raw, -o FILE|FOLDER, -p,\n"
                      "    --progress-mode nodata|data|scandata, --band-size BYTES\n");
}

// A request record carrying only "value", the form the request uses for each capability it sets.
CFDictionaryRef valueRecord(double value)
{
    CFMutableDictionaryRef r = CFDictionaryCreateMutable();
    CFDictionarySetValue(r, "value", CFNumberCreate(value));
    return r;
}

CFDictionaryRef featureRecord(const char* key, uint32_t value)
{
    CFMutableDictionaryRef r = CFDictionaryCreateMutable();
    CFDictionarySetValue(r, "feature", CFStringCreate(key));
    CFDictionarySetValue(r, "value", CFNumberCreate(value));
    return r;
}

// Holds the device and session opened for one scan; the destructor closes the session before the
// device, and only what was opened successfully.
class Session {
public:
    Session(ica::Client& client, uint32_t device) : client_(client), device_(device) {}
    ~Session()
    {
        if (sessionOpen_)
            client_.closeSession(device_);
        if (deviceOpen_)
            client_.closeDevice(device_);
    }
    ICAError openDevice() { return mark(client_.openDevice(device_), deviceOpen_); }
    // The framework closes the session that a client leaves open when it
    // lets go of the device or goes away.
    ICAError openSession() { return mark(client_.openSession(device_), sessionOpen_); }

private:
    // The flag is true only after kICDNoErr, so a failed open is never closed.
    static ICAError mark(ICAError status, bool& flag)
    {
        flag = status == kICDNoErr;
        return status;
    }
    ica::Client& client_;
    uint32_t device_;
    bool deviceOpen_ = false;
    bool sessionOpen_ = false;
};

}  // namespace

// Known codes become words followed by the number, e.g. " (n)"; an unknown code gives "status
// (n)".
std::string statusText(ICAError status)
{
    const std::string code = " (" + std::to_string(status) + ")";
    switch (status) {
    case kICDNoErr: return "success";
    case kICDParamErr: return "bad argument or no such object" + code;
    case kICDIndexOutOfRangeErr: return "image index out of range" + code;
    case kICDImageUnreadableErr: return "the scan failed" + code + ": the captured image cannot be read";
    case kICDSessionStateErr: return "the scanner session is already open, or not open" + code;
    case kICDNoParametersErr: return "no parameters" + code;
    case kICDNotSupportedErr: return "not supported by the module" + code;
    case kICDDeviceBusyErr: return "device busy" + code + ": another client holds the scanner";
    case kICDNotHolderErr: return "this client does not hold the device" + code;
    case kICDNoSuchObjectErr: return "no such device or object" + code;
    case kICDNoClientErr: return "no client holds the device" + code;
    case kICDBadMessageErr: return "the module refused a malformed message" + code;
    case kICDQuittingErr: return "the module is quitting" + code;
    case kICDConnectionErr: return "the connection to the module failed" + code;
    default: return "status" + code;
    }
}

// Returns kExitOK, kExitUsage or kExitFailed; the scan's messages go to err, while the device
// list, the option list and the document's path go to out.
int runScanClient(const ScanOptions& o, std::FILE* out, std::FILE* err, const std::atomic<bool>& cancel)
{
    // Every failure is printed with the program's prefix and gives kExitFailed.
    auto fail = [&](const std::string& message) {
        std::fprintf(err, "kt6581-scan: %s\n", message.c_str());
        return kExitFailed;
    };

    // Check what needs no module first.
    Destination destination;
    std::string why;
    // -L and --all-options need neither a destination nor a scan.
    const bool scanning = !o.listDevices && !o.allOptions;
    if (scanning) {
        // Lineart and depth 1 go together in both directions: Lineart at depth 8 fails, and so
        // does Gray at depth 1.
        if (o.mode == ColourMode::Lineart && o.effectiveDepth() != 1)
            return fail("--mode Lineart scans at --depth 1");
        if (o.mode != ColourMode::Lineart && o.effectiveDepth() == 1)
            return fail("--depth 1 goes with --mode Lineart");
        switch (destinationFor(o, destination, why)) {
        case DestinationProblem::None:
            break;
        case DestinationProblem::Usage:
            std::fprintf(err, "kt6581-scan: %s\n", why.c_str());
            return kExitUsage;
        case DestinationProblem::Failed:
            return fail(why);
        }
    }
    // Where the document will go must take it before the page is captured:
    // the folder a new file (the document this program writes is made there
    // now), or the temporary folder the file that an image format for
    // standard output is encoded in.
    const bool clientWrites = o.progressMode != ProgressMode::NoData;
    std::optional<FolderDocument> folderDocument;
    std::optional<UnnamedFile> encoding;
    // With a file destination, the document this program will write is created now; when the
    // module writes it, only the folder's readiness is checked.
    if (scanning && !destination.toStandardOutput) {
        if (clientWrites) {
            folderDocument = FolderDocument::create(destination.folder, destination.name, destination.extension, why);
            if (!folderDocument)
                return fail(why);
        } else if (const auto refusal = folderRefusesDocuments(destination.folder)) {
            return fail(*refusal);
        }
    } else if (scanning && clientWrites && destination.format != FileFormat::Raw) {
        encoding = UnnamedFile::create(why);
        if (!encoding)
            return fail(why);
    }

    ModuleTarget target;
    if (!resolveModule(o.module, target, why))
        return fail(why);
    // The connection lives until this function returns, across the whole scan.
    auto connection = ModuleConnection::open(target, why);
    if (!connection)
        return fail(why);
    ica::Client& client = connection->client();

    // A module that has just started (here or by another client) serves its
    // socket a moment before its scanner is open: it says so, and is asked
    // again until it has (within a bound).
    std::vector<ica::DeviceInfo> devices;
    // Set by the module while its scanner is still opening.
    bool opening = false;
    if (const ICAError s = client.listDevices(devices, &opening); s != kICDNoErr)
        return fail("cannot list the devices: " + statusText(s));
    const auto openLimit = std::chrono::steady_clock::now() + kDeviceOpenLimit;
    for (int step = 1; devices.empty() && opening && std::chrono::steady_clock::now() < openLimit; ++step) {
        // The pauses grow by 5 ms a step up to 100 ms (from step 20 on). The loop ends once
        // devices appear, the module stops opening, or 30 s have passed.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(step * 5, 100)));
        if (const ICAError s = client.listDevices(devices, &opening); s != kICDNoErr)
            return fail("cannot list the devices: " + statusText(s));
    }
    // The list prints whatever was found, even nothing, and ends the command without opening any
    // device.
    if (o.listDevices) {
        if (devices.empty())
            std::fprintf(out, "No scanners were identified.\n");
        for (const auto& d : devices)
            std::fprintf(out, "device `%s' is a %s flatbed scanner (object %u, location 0x%08x)%s\n",
                         d.name.c_str(), d.name.c_str(), d.objectID, d.locationID, d.held ? ", in use" : "");
        return kExitOK;
    }
    const ica::DeviceInfo* chosen = chooseDevice(devices, o.device);
    // The log is named only for a module that this program started.
    if (chosen == nullptr)
        return fail(devices.empty() ? "the module serves no scanner (see its log" +
                                          (connection->logPath().empty() ? std::string(")")
                                                                          : " " + connection->logPath() + ")")
                                    : "no scanner named " + o.device);
    const uint32_t device = chosen->objectID;
    // A message with the module's reasons: the "ERROR - " lines of its log
    // since the last mark (for a module that this program started, its log
    // from the start until the first mark).
    const auto withReasons = [&](std::string message) {
        if (connection->logPath().empty())
            return message + "; the module's log (its standard output) tells why";
        const std::string errors = connection->errorsSinceMark();
        return message + "; the module's log " + connection->logPath() +
               (errors.empty() ? " tells why" : " says: " + errors);
    };

    // The device must be open before its parameters can be read; the Session closes it on every
    // return below.
    Session session(client, device);
    if (const ICAError s = session.openDevice(); s != kICDNoErr)
        return fail(statusText(s));
    CFDictionaryRef parameters;
    if (const ICAError s = client.getParameters(device, parameters); s != kICDNoErr)
        return fail("cannot read the scanner's parameters: " + statusText(s));
    // The unit's capability records sit under "device"; a missing or non-dictionary value is
    // reported with the module's reasons.
    const CFDictionaryRef unit = CFDictionaryCast(CFDictionaryGetValue(parameters, "device"));
    if (!unit)
        return fail(withReasons("the scanner offers no parameters"));
    if (o.allOptions) {
        printAllOptions(out, *chosen, unit);
        return kExitOK;
    }

    // The options against what the unit allows.
    struct Check {
        const char* key;
        double value;
        const char* option;
    };
    // Each option is checked only when the unit has a record for it; a single-value record allows
    // anything, since the request replaces it.
    for (const Check& c : {Check{"ICAP_XRESOLUTION", double(o.resolution), "--resolution"},
                           Check{"ICAP_YRESOLUTION", double(o.resolution), "--resolution"},
                           Check{"ICAP_PIXELTYPE", double(pixelTypeOf(o.mode)), "--mode"},
                           Check{"ICAP_BITDEPTH", double(o.effectiveDepth()), "--depth"}}) {
        const CFDictionaryRef record = capabilityRecord(unit, c.key);
        if (record && !allows(readCapability(record), c.value))
            return fail(std::string(c.option) + ": the scanner offers " + allowedText(readCapability(record)) +
                        " for " + c.key);
    }
    // A warning, not a failure: the scan goes ahead without the finishing steps. One step has no
    // space in its text, hence "is"; more take "are".
    if (const std::string steps = finishingStepsNotApplied(o); !steps.empty())
        std::fprintf(err, "kt6581-scan: %s %s not applied: at %u dpi the page is streamed, and the finishing steps "
                          "apply to scans of up to %u dpi\n",
                     steps.c_str(), steps.find(' ') == std::string::npos ? "is" : "are", o.resolution,
                     kLargestFinishedResolution);
    // The capability's current value when it is positive, else the fallback.
    const auto number = [&](const char* key, double fallback) {
        const CFDictionaryRef record = capabilityRecord(unit, key);
        const auto value = record ? readCapability(record).current : std::nullopt;
        return value && *value > 0 ? *value : fallback;
    };
    const double nativeX = number("ICAP_XNATIVERESOLUTION", 2400);
    const double nativeY = number("ICAP_YNATIVERESOLUTION", 2400);
    // Native pixels divided by native dpi give inches: 28752 / 2400 = 11.98 in, i.e. 304.292 mm;
    // the height fallback 39600 / 2400 = 16.5 in is 419.1 mm.
    const double areaWidthMm = number("ICAP_PHYSICALWIDTH", 28752) / nativeX * kMillimetresPerInch;
    const double areaHeightMm = number("ICAP_PHYSICALHEIGHT", 39600) / nativeY * kMillimetresPerInch;
    // Without -x or -y the window runs from -l or -t to the far edge of the area.
    const double widthMm = o.width.value_or(areaWidthMm - o.left);
    const double heightMm = o.height.value_or(areaHeightMm - o.top);
    // Lets a window that ends exactly at the area's edge pass despite rounding in the conversions.
    constexpr double kSlackMm = 1e-6;
    // With a 304.292 mm area, -l 300 -x 10 fails (310 mm), while -l 300 alone gives a 4.292 mm
    // width.
    if (o.left >= areaWidthMm || o.left + widthMm > areaWidthMm + kSlackMm || widthMm <= 0)
        return fail("-l and -x: the scan area is " + numberText(areaWidthMm) + " mm wide");
    if (o.top >= areaHeightMm || o.top + heightMm > areaHeightMm + kSlackMm || heightMm <= 0)
        return fail("-t and -y: the scan area is " + numberText(areaHeightMm) + " mm high");
    // The pixel counts are at the scan resolution: 215.9 mm at 300 dpi is 8.5 in × 300 = 2550.
    const uint32_t pixelsWide = uint32_t(std::lround(widthMm / kMillimetresPerInch * o.resolution));
    const uint32_t pixelsHigh = uint32_t(std::lround(heightMm / kMillimetresPerInch * o.resolution));
    if (pixelsWide == 0 || pixelsHigh == 0)
        return fail("the scan window is less than a pixel");

    // The request.
    CFMutableDictionaryRef p = CFDictionaryCreateMutable();
    // Both axes get the one resolution, matching the capability checks above.
    CFDictionarySetValue(p, "ICAP_XRESOLUTION", valueRecord(o.resolution));
    CFDictionarySetValue(p, "ICAP_YRESOLUTION", valueRecord(o.resolution));
    CFDictionarySetValue(p, "ICAP_PIXELTYPE", valueRecord(pixelTypeOf(o.mode)));
    CFDictionarySetValue(p, "ICAP_BITDEPTH", valueRecord(o.effectiveDepth()));
    // All four features are always sent, each with 0 when its option is not given.
    CFMutableArrayRef features = CFArrayCreateMutable();
    CFArrayAppendValue(features, featureRecord("KT_Descreen", o.descreen ? 1 : 0));
    CFArrayAppendValue(features, featureRecord("KT_UnsharpMask", o.unsharp));
    CFArrayAppendValue(features, featureRecord("KT_TextEnhance", o.textEnhance ? 1 : 0));
    CFArrayAppendValue(features, featureRecord("KT_Invert", o.invert ? 1 : 0));
    CFDictionarySetValue(p, "vendor features", features);
    // Exactly one of the three progress flags is true.
    const bool noData = o.progressMode == ProgressMode::NoData;
    CFDictionarySetValue(p, "progressNotificationNoData", CFBooleanCreate(noData));
    CFDictionarySetValue(p, "progressNotificationWithData", CFBooleanCreate(o.progressMode == ProgressMode::Data));
    CFDictionarySetValue(p, "progressNotificationWithScanData",
                         CFBooleanCreate(o.progressMode == ProgressMode::ScanData));
    CFDictionarySetValue(p, "progressNotificationWithScanDataMaxBandSize", CFNumberCreate(o.bandSize));
    // The document fields go only to a module that writes the document; without a folder and a
    // name, the module's document is read back for standard output.
    if (noData) {
        CFDictionarySetValue(p, "document format", CFStringCreate(formatTypeIdentifier(destination.format)));
        CFDictionarySetValue(p, "document extension", CFStringCreate(destination.extension));
        if (!destination.toStandardOutput) {
            CFDictionarySetValue(p, "document folder", CFStringCreate(destination.folder));
            CFDictionarySetValue(p, "document name", CFStringCreate(destination.name));
        }
    }
    // Kept, so that the document this program writes carries the same properties.
    const CFDictionaryRef metadata = documentMetadata(o.resolution);
    CFDictionarySetValue(p, "metadata", metadata);
    CFDictionarySetValue(p, "width", CFNumberCreate(pixelsWide));
    CFDictionarySetValue(p, "height", CFNumberCreate(pixelsHigh));
    // The offsets are in native-resolution pixels, unlike width and height: -l 10 at 2400 native
    // dpi is 10 / 25.4 × 2400 = 944.9, rounded to 945.
    CFDictionarySetValue(p, "offsetX", CFNumberCreate(uint32_t(std::lround(o.left / kMillimetresPerInch * nativeX))));
    CFDictionarySetValue(p, "offsetY", CFNumberCreate(uint32_t(std::lround(o.top / kMillimetresPerInch * nativeY))));
    // The scan parameters are nested under "userScanArea" in the request.
    CFMutableDictionaryRef request = CFDictionaryCreateMutable();
    CFDictionarySetValue(request, "userScanArea", p);

    // The session opens only after every option has passed, so a refused option never opens one.
    if (const ICAError s = session.openSession(); s != kICDNoErr)
        return fail("cannot open the scanner session: " + statusText(s));
    // The reasons of a failure from here on are those of this scan's request.
    connection->mark();
    if (const ICAError s = client.setParameters(device, request); s != kICDNoErr)
        return fail(withReasons("the scanner refused the parameters: " + statusText(s)));

    // The scan.
    Page page;
    // Three samples for Color, one for Gray and Lineart; the depth comes from the same option that
    // the request sent.
    page.samplesPerPixel = o.mode == ColourMode::Color ? 3 : 1;
    page.bitsPerComponent = o.effectiveDepth();
    std::string documentPath;
    uint32_t imageObject = 0;
    bool cancelled = false;
    bool pageDone = false;
    // A Ctrl-C before the scan: it never starts.
    if (cancel.load())
        return fail("the scan was cancelled");
    // Only with -p; it is made just before startScan, so the capture timer counts from the start
    // of the scan.
    std::optional<ProgressLine> progress;
    if (o.progress)
        progress.emplace(err);
    // The framework lets the client cancel at a band's reply, the first
    // moment after a Ctrl-C.
    const ICAError status = client.startScan(device, [&](const ica::Notification& n) -> int32_t {
        // A band: where it starts, how many rows it has, and the page's full height.
        if (n.isType(kICANotificationTypeScanProgressStatus)) {
            const uint32_t height = n.number(kICANotificationImageHeightKey).value_or(0);
            const uint32_t start = n.number(kICANotificationImageStartRowKey).value_or(0);
            const uint32_t rows = n.number(kICANotificationImageNumberOfRowsKey).value_or(0);
            if (!noData && n.data != nullptr) {
                // The first band with data sizes the page: height × bytes per row, filled with
                // zeros, e.g. 3508 rows × 7650 bytes.
                if (page.pixels.empty()) {
                    page.width = n.number(kICANotificationImageWidthKey).value_or(0);
                    page.height = height;
                    page.bytesPerRow = n.number(kICANotificationImageBytesPerRowKey).value_or(0);
                    page.pixels.assign(uint64_t(page.height) * page.bytesPerRow, 0);
                }
                // A band starting past the buffer is dropped and its rows are not counted; one
                // that runs past the end is cut at it.
                const uint64_t offset = uint64_t(start) * page.bytesPerRow;
                if (offset < page.pixels.size()) {
                    const size_t n_ = std::min<uint64_t>(n.dataSize, page.pixels.size() - offset);
                    std::memcpy(page.pixels.data() + offset, n.data, n_);
                    // Counted rows let a short scan be detected after the scan.
                    page.rowsReceived += rows;
                }
            }
            // The bar's fraction is the band's last row over the page height.
            if (progress)
                progress->band(uint64_t(start) + rows, height);
            // Cancel is checked after the band has been stored; the reply stops the scan at this
            // band.
            if (cancel.load()) {
                cancelled = true;
                return kICDUserCanceledReply;
            }
        } else if (n.isType(kICANotificationTypeScannerPageDone)) {
            // The module's document name; for a folder destination this marks the document as
            // complete, so a later Ctrl-C no longer discards it.
            pageDone = true;
            if (const auto path =
                    CFStringGetOptionalValue(CFDictionaryGetValue(n.dictionary, kICANotificationScannerDocumentNameKey))) {
                documentPath = *path;
                // The module has named the document in its folder.
                if (!destination.toStandardOutput)
                    interrupts::documentComplete();
            }
        } else if (n.isType(kICANotificationTypeObjectAdded)) {
            // The image object whose file readImageFile fetches for standard output.
            imageObject = n.object;
        } else if (n.isType(kICANotificationTypeTransactionCanceled)) {
            // The framework's own report of a cancelled transaction is treated like a Ctrl-C.
            cancelled = true;
        }
        // 0 lets the scan go on.
        return 0;
    });
    // Ends the progress line (stopping its ticker and closing the line) before any message is
    // printed.
    progress.reset();

    // A refused scan is explained by the module's log lines since mark().
    if (status == kICDParamErr)
        return fail(withReasons("the module refused the scan (" + std::to_string(status) + ")"));
    // Only when the module was to write into a folder: the folder is checked first, and a finished
    // page then points at the document.
    if (status == kICDImageUnreadableErr && noData && !destination.toStandardOutput) {
        // The module's document: a folder that can no longer take it (since
        // the check before the scan) says why; a page that ended without its
        // document is the document's failure, not the capture's.
        if (const auto refusal = folderRefusesDocuments(destination.folder))
            return fail(*refusal);
        if (pageDone)
            return fail(withReasons("cannot write the document in " + destination.folder));
    }
    if (status == kICDImageUnreadableErr)
        return fail(withReasons(statusText(status)));
    if (status != kICDNoErr)
        return fail(statusText(status));
    // Checked only after a success status, so a failing status reports its own reason.
    if (cancelled)
        return fail("the scan was cancelled");

    // A Ctrl-C that arrives after the document is done does not undo it; the user is only told.
    const auto alreadyComplete = [&] {
        if (cancel.load())
            std::fprintf(err, "kt6581-scan: the document was already complete\n");
    };
    if (noData) {
        if (destination.toStandardOutput) {
            std::vector<uint8_t> bytes;
            // Without an image object there is nothing to read back.
            if (imageObject == 0)
                return fail("the module announced no document");
            if (const ICAError s = client.readImageFile(imageObject, bytes); s != kICDNoErr)
                return fail("cannot read the document from the module: " + statusText(s));
            // From its first byte on, the document goes out whole.
            if (interrupts::completeDocument(cancel) == interrupts::Completion::Cancelled)
                return fail("the scan was cancelled");
            // All the bytes are written; errno is read for the message straight after a failure.
            if (!writeAll(STDOUT_FILENO, bytes.data(), bytes.size()))
                return fail(std::string("cannot write to standard output: ") + std::strerror(errno));
            return kExitOK;
        }
        struct stat st {};
        // The reported path must name a regular file that exists.
        if (documentPath.empty() || ::stat(documentPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return fail("the module wrote no document" +
                        (connection->logPath().empty() ? std::string() : "; see its log " + connection->logPath()));
        alreadyComplete();
        // The document's path goes to out, for scripts to pick up.
        std::fprintf(out, "%s\n", documentPath.c_str());
        return kExitOK;
    }

    // The bands' pixels came here: write the document.
    if (page.pixels.empty() || page.rowsReceived < page.height)
        return fail("the scan delivered " + std::to_string(page.rowsReceived) + " of " +
                    std::to_string(page.height) + " rows");
    // Format, resolution and the metadata that the request also sent.
    const DocumentFormat format{destination.format, o.resolution, metadata};
    std::string result;
    // Standard output encodes through the file made before the scan, or through none for raw; a
    // folder destination saves the document created before the scan.
    const DocumentOutcome outcome =
        destination.toStandardOutput
            ? writeToStandardOutput(STDOUT_FILENO, page, format, encoding ? &*encoding : nullptr, cancel, result)
            : folderDocument->save(page, format, cancel, result);
    switch (outcome) {
    case DocumentOutcome::Cancelled:
        return fail("the scan was cancelled");
    case DocumentOutcome::Failed:
        return fail(result);
    case DocumentOutcome::Written:
        break;
    }
    // Standard output carries the document itself, so a path is printed only for a file.
    if (!destination.toStandardOutput)
        std::fprintf(out, "%s\n", result.c_str());
    return kExitOK;
}

}  // namespace ktscan
