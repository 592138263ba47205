// The device module in a process of its own, for the module benchmarks: the
// simulated module ("KT6581 Simulated Scanner", a simulated KT6581 on its
// USB host) started with a folder of its own for its socket, its working
// folder and its temporary files, a client on its socket in this process,
// and the module process's peak resident memory from /proc.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ICAClient.h"
#include "bench_support.h"

extern char** environ;

namespace bench {

// Which module executable runs, under which name (its socket's), with what
// more in its environment.
struct ModuleKind {
    std::string executable;
    std::string name;
    std::map<std::string, std::string> environment;
};

// The simulated module as it is built for users.
inline ModuleKind simulatedModule() { return {KT_SIMULATED_MODULE, "KT6581 Simulated Scanner", {}}; }

// The scan area of the KT6581 in pixels at its native 2400 dpi.
constexpr uint32_t kNativeDpi = 2400;
constexpr uint32_t kBedWidthPixels = 28752;   // 11.98 inches
constexpr uint32_t kBedHeightPixels = 39600;  // 16.5 inches

// The page height of a module benchmark from its command line: --inches H,
// from lowest to 16.5 inches, fallback when not given. Prints the usage and
// answers nothing for anything else.
inline std::optional<double> pageInches(int argc, char** argv, double lowest, double fallback)
{
    double inches = fallback;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--inches") == 0 && i + 1 < argc) {
            inches = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--inches H]  (page height, %g to 16.5 inches; default %g)\n", argv[0],
                         lowest, fallback);
            return std::nullopt;
        }
    }
    if (!(inches >= lowest && inches <= 16.5)) {
        std::fprintf(stderr, "--inches: %g to 16.5\n", lowest);
        return std::nullopt;
    }
    return inches;
}

// The folders of one module: its socket's runtime folder, its home (the
// working folder "KT6581" goes there), its temporary folder (raw caches)
// and a folder for documents; all removed afterwards. This process's
// XDG_RUNTIME_DIR points at the runtime folder, so that the client finds
// the module's socket.
struct ModuleFolders {
    ModuleFolders()
    {
        run = root.path + "/run";
        home = root.path + "/home";
        tmp = root.path + "/tmp";
        out = root.path + "/out";
        for (const std::string* f : {&run, &home, &tmp, &out})
            ::mkdir(f->c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    }
    WorkFolder root;
    std::string run, home, tmp, out;
};

// A module process started from its executable, its output in a log file.
class ModuleProcess {
public:
    // page: the page on the simulated glass; pageWidth its width in inches.
    ModuleProcess(const ModuleFolders& folders, const std::string& page, double pageWidth,
                  const ModuleKind& kind = simulatedModule())
        : name_(kind.name)
    {
        logPath_ = folders.root.path + "/module.log";
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string kv(*e);
            const auto eq = kv.find('=');
            if (eq != std::string::npos)
                env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        env["XDG_RUNTIME_DIR"] = folders.run;
        env["TMPDIR"] = folders.tmp;
        env["KT6581_SIM_HOME"] = folders.home;
        env["KT6581_SIM_PAGE"] = page;
        char width[32];
        std::snprintf(width, sizeof width, "%.2f", pageWidth);
        env["KT6581_SIM_PAGE_WIDTH"] = width;
        // No session bus: no button presses reach the module.
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/kt6581-bench-bus";
        for (const auto& [k, v] : kind.environment)
            env[k] = v;
        std::vector<std::string> envText;
        for (const auto& [k, v] : env)
            envText.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (std::string& s : envText)
            envp.push_back(s.data());
        envp.push_back(nullptr);

        const int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (log >= 0) {
            posix_spawn_file_actions_adddup2(&actions, log, 1);
            posix_spawn_file_actions_adddup2(&actions, log, 2);
        }
        std::string exe = kind.executable;
        char* argv[] = {exe.data(), nullptr};
        if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (log >= 0)
            ::close(log);
    }
    ~ModuleProcess() { stop(); }
    ModuleProcess(const ModuleProcess&) = delete;
    ModuleProcess& operator=(const ModuleProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& logPath() const { return logPath_; }

    // A client once the module serves its scanner (null after a bounded
    // wait), with the device's object id.
    std::unique_ptr<ica::Client> connect(uint32_t& device)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            if (auto client = ica::Client::connect(name_)) {
                std::vector<ica::DeviceInfo> devices;
                if (client->listDevices(devices) == kICDNoErr && !devices.empty()) {
                    device = devices[0].objectID;
                    return client;
                }
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::fprintf(stderr, "the module did not serve a scanner; its log: %s\n", logPath_.c_str());
        return nullptr;
    }

    // A line of the module's /proc status, in bytes ("VmHWM", "VmRSS"); 0
    // when it cannot be read.
    uint64_t statusBytes(const char* key) const
    {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        const std::string prefix = std::string(key) + ":";
        while (std::getline(in, line))
            if (line.compare(0, prefix.size(), prefix) == 0)
                return uint64_t(std::strtoull(line.c_str() + prefix.size(), nullptr, 10)) * 1024;
        return 0;
    }
    // The peak resident memory of the module process so far.
    uint64_t peakResident() const { return statusBytes("VmHWM"); }

    // Asks the module to quit through client and waits for it (killed after
    // a bounded wait); its exit status, or -1.
    int stop(ica::Client* client = nullptr)
    {
        if (pid_ <= 0)
            return -1;
        if (client)
            client->quit();
        else
            ::kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    std::string name_;
    pid_t pid_ = -1;
    std::string logPath_;
};

// What the client asks for: a colour scan of a window (pixels at dpi, the
// origin in native pixels) in one progress mode.
struct ScanRequest {
    uint32_t dpi = 300;
    uint32_t pixelType = 2;  // RGB
    uint32_t bitDepth = 8;
    uint32_t width = 0, height = 0;    // pixels at dpi
    uint32_t offsetX = 0, offsetY = 0;  // native pixels
    enum class Mode { NoData, ScanData } mode = Mode::NoData;
    uint32_t bandSize = 524288;
    // The mode without data: the document.
    std::string typeIdentifier = "public.tiff", extension = "tiff", folder, name = "scan";
};

inline CFDictionaryRef valueRecord(double value)
{
    CFMutableDictionaryRef r = CFDictionaryCreateMutable();
    CFDictionarySetValue(r, "value", CFNumberCreate(value));
    return r;
}

inline CFDictionaryRef featureRecord(const char* key, uint32_t value)
{
    CFMutableDictionaryRef r = CFDictionaryCreateMutable();
    CFDictionarySetValue(r, "feature", CFStringCreate(key));
    CFDictionarySetValue(r, "value", CFNumberCreate(value));
    return r;
}

inline CFMutableDictionaryRef parametersFor(const ScanRequest& s)
{
    CFMutableDictionaryRef p = CFDictionaryCreateMutable();
    CFDictionarySetValue(p, "ICAP_XRESOLUTION", valueRecord(s.dpi));
    CFDictionarySetValue(p, "ICAP_YRESOLUTION", valueRecord(s.dpi));
    CFDictionarySetValue(p, "ICAP_PIXELTYPE", valueRecord(s.pixelType));
    CFDictionarySetValue(p, "ICAP_BITDEPTH", valueRecord(s.bitDepth));
    CFMutableArrayRef features = CFArrayCreateMutable();
    for (const char* key : {"KT_Descreen", "KT_UnsharpMask", "KT_TextEnhance", "KT_Invert"})
        CFArrayAppendValue(features, featureRecord(key, 0));
    CFDictionarySetValue(p, "vendor features", features);
    const bool noData = s.mode == ScanRequest::Mode::NoData;
    CFDictionarySetValue(p, "progressNotificationNoData", CFBooleanCreate(noData));
    CFDictionarySetValue(p, "progressNotificationWithData", CFBooleanCreate(false));
    CFDictionarySetValue(p, "progressNotificationWithScanData", CFBooleanCreate(!noData));
    CFDictionarySetValue(p, "progressNotificationWithScanDataMaxBandSize", CFNumberCreate(s.bandSize));
    if (noData) {
        CFDictionarySetValue(p, "document format", CFStringCreate(s.typeIdentifier));
        CFDictionarySetValue(p, "document extension", CFStringCreate(s.extension));
        CFDictionarySetValue(p, "document folder", CFStringCreate(s.folder));
        CFDictionarySetValue(p, "document name", CFStringCreate(s.name));
    }
    CFDictionarySetValue(p, "width", CFNumberCreate(s.width));
    CFDictionarySetValue(p, "height", CFNumberCreate(s.height));
    CFDictionarySetValue(p, "offsetX", CFNumberCreate(s.offsetX));
    CFDictionarySetValue(p, "offsetY", CFNumberCreate(s.offsetY));
    CFMutableDictionaryRef request = CFDictionaryCreateMutable();
    CFDictionarySetValue(request, "userScanArea", p);
    return request;
}

// What one scan brought: when each kind of notification first and last
// came (seconds on this process's steady clock), the bands and their bytes,
// the document the page-done notification named.
struct ScanRecord {
    ICAError status = kICDConnectionErr;
    bool cancelled = false;
    uint64_t bands = 0, bandBytes = 0, bandRows = 0;
    uint32_t pageWidth = 0, pageHeight = 0;
    double firstBand = 0, lastBand = 0, pageDone = 0, scanDone = 0;
    double warmUpStarted = 0, warmUpDone = 0;
    std::string document;
};

// Opens the device and a session, sets the parameters and scans; bands'
// pixels (scan-data mode) are read into one reused buffer. seen, when
// given, sees every notification as it comes, after it has been recorded.
inline ScanRecord scanThroughModule(ica::Client& client, uint32_t device, const ScanRequest& request,
                                    const std::function<void(const ica::Notification&, const ScanRecord&)>& seen = {})
{
    ScanRecord r;
    if (client.openDevice(device) != kICDNoErr || client.openSession(device) != kICDNoErr) {
        std::fprintf(stderr, "cannot open the scanner\n");
        return r;
    }
    if (client.setParameters(device, parametersFor(request)) != kICDNoErr) {
        std::fprintf(stderr, "the module refused the parameters\n");
        client.closeSession(device);
        client.closeDevice(device);
        return r;
    }
    std::vector<uint8_t> buffer;
    client.setDataBufferProvider([&](const ica::Notification&, size_t size) {
        if (buffer.size() < size)
            buffer.resize(size);
        return buffer.data();
    });
    r.status = client.startScan(device, [&](const ica::Notification& n) -> int32_t {
        const double now = nowSeconds();
        if (n.isType(kICANotificationTypeScanProgressStatus)) {
            if (r.bands == 0)
                r.firstBand = now;
            r.lastBand = now;
            ++r.bands;
            r.bandBytes += n.dataSize;
            r.bandRows += n.number(kICANotificationImageNumberOfRowsKey).value_or(0);
            r.pageWidth = n.number(kICANotificationImageWidthKey).value_or(0);
            r.pageHeight = n.number(kICANotificationImageHeightKey).value_or(0);
        } else if (n.isType(kICANotificationTypeScannerPageDone)) {
            r.pageDone = now;
            r.document = CFStringGetOptionalValue(
                             CFDictionaryGetValue(n.dictionary, kICANotificationScannerDocumentNameKey))
                             .value_or("");
        } else if (n.isType(kICANotificationTypeScannerScanDone)) {
            r.scanDone = now;
        } else if (n.isType(kICANotificationTypeTransactionCanceled)) {
            r.cancelled = true;
        } else if (n.subtype == CFStringGetString(kICANotificationSubTypeWarmUpStarted)) {
            r.warmUpStarted = now;
        } else if (n.subtype == CFStringGetString(kICANotificationSubTypeWarmUpDone)) {
            r.warmUpDone = now;
        }
        if (seen)
            seen(n, r);
        return 0;
    });
    client.setDataBufferProvider({});
    client.closeSession(device);
    client.closeDevice(device);
    return r;
}

inline double fileBytes(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? double(st.st_size) : 0;
}

} // namespace bench
