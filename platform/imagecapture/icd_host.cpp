// The framework host: ICD_ScannerMain and the entry points that a module
// calls.
//
// Threads:
// - the calling (main) thread runs the main run loop until the host quits,
//   then winds the others down;
// - the framework thread runs jobs one at a time: every module callback is
//   made there (opens, client requests that reach the module, closes);
// - the I/O thread owns the sockets: it accepts clients, checks their
//   credentials, cuts their byte streams into messages, answers what needs
//   no callback (device list, hold and release, notification replies, quit)
//   at once, queues the rest for the framework thread, and writes every
//   connection's outgoing frames.
//
// A client that goes away (its connection ends) lets go of its device at
// once: its waits for replies count as cancels, so its scan ends at the next
// band, and its scanner session is closed after that scan. While the scan
// still unwinds, another client's open of the device waits for it (at most
// the unwind limit); a device held by a live client is refused at once.
//
// State shared by the threads lives in Host under one mutex (mutex_); each
// connection's outgoing queue has its own mutex (outMutex); the two are never
// held together. Module callbacks run without any host lock held.
#include "ICADevices.h"
#include "ICDHost.h"
#include "ica_socket.h"
#include "ica_wire.h"
#include "icd_main_loop.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using icawire::Request;
using icawire::RequestKind;
using Clock = std::chrono::steady_clock;

// ---- Settings and hooks -----------------------------------------------------

std::mutex gSettingsMutex;
ICDHostSettings gSettings;
ICDTestHooks gHooks;

ICDTestHooks hooks()
{
    std::lock_guard lock(gSettingsMutex);
    return gHooks;
}

// ---- Outgoing frames --------------------------------------------------------

// One frame waiting to be written: header and property list, then a payload
// that is either the frame's own or borrowed from a caller (band pixels in
// the module's buffer), in which case `keep` holds the data value over it.
struct OutFrame {
    std::vector<uint8_t> head;
    const uint8_t* payload = nullptr;
    size_t payloadLength = 0;
    std::vector<uint8_t> ownedPayload;
    CFTypeRef keep;
    bool borrowed = false;
    bool dropped = false;
    size_t written = 0;
    size_t accounted = 0;  // bytes counted in the connection's queuedBytes

    size_t total() const { return head.size() + payloadLength; }
};

// The most bytes a connection may have queued (owned) before it is closed:
// a client that stops reading cannot make the host grow without bound.
constexpr size_t kMaxQueuedBytes = 64u << 20;
// The kernel's send buffer of a client's connection.
constexpr int kSendBufferBytes = 4 << 20;
// The most clients served at once, and the most requests one client may
// have waiting for the framework thread.
constexpr size_t kMaxConnections = 64;
constexpr int kMaxQueuedRequests = 64;
// How long a module that quits when idle waits for its first client.
constexpr auto kFirstClientGrace = std::chrono::seconds(30);

struct Connection {
    uint32_t id = 0;
    int fd = -1;
    icawire::FrameReader reader{icawire::kHostReceiveLimits};
    std::mutex outMutex;
    std::deque<std::shared_ptr<OutFrame>> out;  // under outMutex
    size_t queuedBytes = 0;                     // under outMutex
    std::atomic<bool> alive{true};
    std::atomic<bool> broken{false};  // to be closed by the I/O thread
    std::atomic<int> queuedRequests{0};
};

struct Device {
    uint32_t id = 0;
    uint32_t location = 0;
    std::unique_ptr<ScannerObjectInfo> record;
    std::string name;
    CFDictionaryRef properties;  // the host's own deep copy
    uint32_t holder = 0;         // connection id, 0: none
    uint32_t activeClient = 0;   // connection whose request runs on it
    uint32_t sessionHolder = 0;  // connection whose scanner session is open
};

// An open of a device that waits for the scan of a client that went away.
struct OpenWait {
    uint32_t connection = 0;
    uint32_t device = 0;
    std::string name;
    uint64_t id = 0;
    Clock::time_point deadline;
};

struct ImageObject {
    uint32_t device = 0;
    uint32_t index = 0;
};

struct PendingReply {
    uint64_t replyID = 0;
    uint32_t connection = 0;
    uint32_t device = 0;
    bool done = false;
    int32_t code = 0;
};

struct Job {
    std::function<void()> run;
    uint32_t connection = 0;  // a client's request: who to tell at a quit
    std::string name;
    uint64_t id = 0;
};

// ---- The host ---------------------------------------------------------------

class Host : public std::enable_shared_from_this<Host> {
public:
    explicit Host(ICDHostSettings settings) : settings_(std::move(settings)) {}
    ~Host();

    // The wake pipe (the signal handlers write to it), then the socket.
    bool prepare();
    bool start(const std::string& socketPath);
    void runUntilQuit();

    ICAError connect(uint32_t location);
    ICAError send(ICDNotificationRequest* pb, bool wait);
    ICAError newObject(const ScannerObjectInfo* parent, uint32_t index, uint32_t* id);
    // Starts the end: no new jobs, waits answered as cancels, devices closed
    // after the running callback; stops the main loop unless it has ended.
    void beginQuit(const char* why, bool stopLoop = true);
    bool serving() const { return serving_.load(); }

    void log(const std::string& line) const;
    // Written by the signal handler.
    int wakeWriteFd() const { return wakePipe_[1]; }
    static std::atomic<int> signalFd;
    static std::atomic<bool> signalled;

private:
    // Framework thread.
    void frameworkLoop();
    bool post(Job job);
    void openLocation(uint32_t location);
    void refreshProperties(Device& device);
    void runClientRequest(uint32_t connection, const Request& rq);
    void closeAllDevices();
    ICAError invoke(const char* what, const std::function<ICAError()>& call);

    // I/O thread.
    void ioLoop();
    void acceptClients();
    void readFrom(const std::shared_ptr<Connection>& c);
    void handleFrame(const std::shared_ptr<Connection>& c, const icawire::Frame& frame);
    void flush(const std::shared_ptr<Connection>& c);
    void closeConnection(const std::shared_ptr<Connection>& c);
    void answerAtOnce(const std::shared_ptr<Connection>& c, const Request& rq);
    void openDevice(const std::shared_ptr<Connection>& c, const Request& rq);
    // Closes the connection of a holder whose peer has hung up but whose
    // end this thread has not read yet.
    void noticeHangUp(uint32_t connection);
    // The earliest time the I/O thread must wake for (a waiting open's
    // limit, the idle limit), and the work due by now.
    std::optional<Clock::time_point> nextDeadline();
    void expireDeadlines();
    void quitWhenIdle(const std::shared_ptr<Connection>& c, const Request& rq);

    // Any thread.
    void wake();
    bool enqueue(const std::shared_ptr<Connection>& c, const std::shared_ptr<OutFrame>& frame);
    void reply(const std::shared_ptr<Connection>& c, const CFDictionaryRef& message,
               std::vector<uint8_t> payload = {});
    void replyStatus(const std::shared_ptr<Connection>& c, const std::string& name, uint64_t id,
                     ICAError status, const std::string& error = "");
    void detach(const std::shared_ptr<Connection>& c, const std::shared_ptr<OutFrame>& frame);
    // Gives a device whose request has ended to the first open that waits
    // for it; the others are busy then.
    void settleWaitingOpens(uint32_t device);
    // Closes, on the framework thread, the scanner session that a client
    // left open when it let go of the device or went away.
    void closeLeftSession(uint32_t device, uint32_t connection);
    // Counts an open (queued with opening_ raised) as done when it goes.
    struct OpenDone {
        Host& host;
        ~OpenDone()
        {
            std::lock_guard lock(host.mutex_);
            --host.opening_;
        }
    };
    void removeSocket();
    // Under mutex_.
    Device* findDevice(uint32_t id);
    std::shared_ptr<Connection> findConnection(uint32_t id);
    std::shared_ptr<Connection> routeLocked(uint32_t object, ICAError& status, uint32_t& device);
    void cancelWaitsLocked(uint32_t connection, uint32_t device);

    ICDHostSettings settings_;
    std::string socketPath_;
    int listenFd_ = -1;
    dev_t socketDev_ = 0;
    ino_t socketIno_ = 0;
    int wakePipe_[2] = {-1, -1};
    std::thread frameworkThread_;
    std::thread ioThread_;
    std::atomic<bool> serving_{false};
    std::atomic<bool> ioStop_{false};
    std::atomic<bool> frameworkDone_{false};

    mutable std::mutex mutex_;
    std::condition_variable jobsChanged_;
    std::condition_variable repliesChanged_;
    std::deque<Job> jobs_;
    bool frameworkStop_ = false;
    bool quitting_ = false;
    std::vector<std::unique_ptr<Device>> devices_;
    std::map<uint32_t, ImageObject> images_;
    uint32_t nextObjectID_ = 1;
    uint32_t nextSessionID_ = 1;
    std::map<uint32_t, std::shared_ptr<Connection>> connections_;
    uint32_t nextConnectionID_ = 1;
    std::map<uint64_t, PendingReply*> pending_;
    uint64_t nextReplyID_ = 1;
    std::vector<OpenWait> openWaits_;
    int opening_ = 0;  // opens queued or running
    // When connections_ last became empty; at the start it counts from a
    // grace time ahead, so that the client that started the module on
    // demand has time to connect however busy the machine is.
    Clock::time_point lastClientGone_ = Clock::now() + kFirstClientGrace;
};

std::atomic<int> Host::signalFd{-1};
std::atomic<bool> Host::signalled{false};

std::mutex gHostMutex;
std::shared_ptr<Host> gHost;

std::shared_ptr<Host> currentHost()
{
    std::lock_guard lock(gHostMutex);
    return gHost;
}

void onSignal(int)
{
    Host::signalled.store(true);
    const int fd = Host::signalFd.load();
    if (fd >= 0) {
        const char byte = 'S';
        [[maybe_unused]] const ssize_t n = write(fd, &byte, 1);
    }
}

bool defaultPeerCredentials(int fd, uid_t& uid)
{
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred))
        return false;
    uid = cred.uid;
    return true;
}

std::string statusText(ICAError status) { return std::to_string(status); }

// ---- Start and stop ---------------------------------------------------------

Host::~Host()
{
    for (int& fd : wakePipe_)
        if (fd >= 0)
            close(fd);
    if (listenFd_ >= 0)
        close(listenFd_);
}

void Host::log(const std::string& line) const
{
    if (settings_.log)
        settings_.log(line);
    else
        std::fprintf(stderr, "ICADevices: %s\n", line.c_str());
}

bool Host::prepare()
{
    if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        log(std::string("cannot make a wake pipe: ") + std::strerror(errno));
        return false;
    }
    return true;
}

namespace {

bool socketAddress(const std::string& path, sockaddr_un& addr)
{
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path))
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Gives the file at from the name to, unless to exists (never replaced).
bool renameWithoutReplacing(const std::string& from, const std::string& to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    if (link(from.c_str(), to.c_str()) != 0)
        return false;
    unlink(from.c_str());
    return true;
}

}  // namespace

bool Host::start(const std::string& socketPath)
{
    socketPath_ = socketPath;
    sockaddr_un addr{};
    if (!socketAddress(socketPath_, addr)) {
        log("socket path too long or empty: \"" + socketPath_ + "\"");
        return false;
    }
    // The socket listens under a name of its own before it takes the
    // module's name, which it never takes from a file that is there: a
    // module that starts at the same moment finds no socket, or one that
    // answers, never one that does not answer yet (and so looks left over).
    const auto slash = socketPath_.rfind('/');
    const std::string staging = (slash == std::string::npos ? std::string() : socketPath_.substr(0, slash + 1)) +
                                "." + std::to_string(getpid()) + ".listening";
    sockaddr_un stagingAddr{};
    const bool staged = socketAddress(staging, stagingAddr);
    const std::string& bound = staged ? staging : socketPath_;
    // A socket left by a module that ended without removing it is replaced;
    // one that still answers belongs to a running module; anything else
    // under that name is left alone.
    const auto takeOver = [&](std::string& why) {
        struct stat there {};
        if (lstat(socketPath_.c_str(), &there) != 0)
            return errno == ENOENT;  // gone meanwhile
        if (!S_ISSOCK(there.st_mode)) {
            why = socketPath_ + " exists and is not a socket";
            return false;
        }
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        if (probe >= 0)
            close(probe);
        if (live) {
            why = "another module already serves " + socketPath_;
            return false;
        }
        unlink(socketPath_.c_str());
        return true;
    };
    std::string why;
    if (staged) {
        unlink(staging.c_str());  // left by a process of this id that was killed
    } else if (!takeOver(why)) {
        log(why.empty() ? socketPath_ + " cannot be replaced" : why);
        return false;
    }
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct stat st {};
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(staged ? &stagingAddr : &addr),
                              sizeof(sockaddr_un)) != 0) {
        log("cannot listen on " + socketPath_ + ": " + std::strerror(errno));
        return false;
    }
    if (settings_.socketBound)
        settings_.socketBound();
    if (chmod(bound.c_str(), 0600) != 0 || listen(listenFd_, 16) != 0 || lstat(bound.c_str(), &st) != 0) {
        log("cannot listen on " + socketPath_ + ": " + std::strerror(errno));
        unlink(bound.c_str());
        return false;
    }
    socketDev_ = st.st_dev;
    socketIno_ = st.st_ino;
    for (int attempt = 0; staged && !renameWithoutReplacing(staging, socketPath_); ++attempt) {
        const int e = errno;
        if (e != EEXIST || attempt == 2 || !takeOver(why)) {
            log(!why.empty() ? why : "cannot listen on " + socketPath_ + ": " + std::strerror(e));
            unlink(staging.c_str());
            return false;
        }
    }
    log("serving clients on " + socketPath_);
    return true;
}

void Host::runUntilQuit()
{
    {
        std::lock_guard lock(mutex_);
        // The framework's first open: location 0 names no device; the
        // module answers by connecting the location it serves.
        ++opening_;
        jobs_.push_back(Job{[this] {
                                const OpenDone done{*this};
                                ScannerObjectInfo scratch{};
                                const auto open = gICDScannerCallbackFunctions.openUSBDevice;
                                if (!open) {
                                    log("the module has no open callback");
                                    return;
                                }
                                const ICAError status =
                                    invoke("open of location 0", [&] { return open(0, &scratch); });
                                if (status != kICDNoErr)
                                    log("open of location 0 answered " + statusText(status));
                            },
                            0, "", 0});
    }
    frameworkThread_ = std::thread([this] { frameworkLoop(); });
    serving_ = true;
    ioThread_ = std::thread([this] {
        if (settings_.onReady)
            settings_.onReady();
        ioLoop();
    });

    icdhost::runMainLoop();

    // Quitting (also when something else stopped the main loop): the
    // framework thread finishes the running callback, closes the devices and
    // ends; then the sockets go.
    beginQuit(nullptr, false);
    // A last callback may hand work to the main thread and wait for it.
    icdhost::runMainLoopUntil([this] { return frameworkDone_.load(); });
    frameworkThread_.join();
    serving_ = false;
    ioStop_ = true;
    wake();
    ioThread_.join();
    removeSocket();
}

// The socket goes as soon as the end begins: a client that looks for the
// module from then on finds none (and may start a new one) instead of a
// module that refuses it. Only this host's own socket is removed.
void Host::removeSocket()
{
    struct stat st {};
    if (lstat(socketPath_.c_str(), &st) == 0 && st.st_dev == socketDev_ && st.st_ino == socketIno_)
        unlink(socketPath_.c_str());
}

void Host::beginQuit(const char* why, bool stopLoop)
{
    std::vector<Job> dropped;
    std::vector<OpenWait> waits;
    {
        std::lock_guard lock(mutex_);
        if (quitting_)
            return;
        quitting_ = true;
        if (why != nullptr)
            log(std::string("quitting: ") + why);
        removeSocket();
        for (auto& job : jobs_)
            if (job.connection != 0)
                dropped.push_back(std::move(job));
        jobs_.clear();
        waits = std::exchange(openWaits_, {});
        jobs_.push_back(Job{[this] { closeAllDevices(); }, 0, "", 0});
        frameworkStop_ = true;
        for (auto& [id, p] : pending_) {
            p->done = true;
            p->code = kICDUserCanceledReply;
        }
    }
    jobsChanged_.notify_all();
    repliesChanged_.notify_all();
    const auto refuse = [&](uint32_t connection, const std::string& name, uint64_t id) {
        std::shared_ptr<Connection> c;
        {
            std::lock_guard lock(mutex_);
            c = findConnection(connection);
        }
        if (c)
            replyStatus(c, name, id, kICDQuittingErr);
    };
    for (const auto& job : dropped)
        refuse(job.connection, job.name, job.id);
    for (const auto& wait : waits)
        refuse(wait.connection, wait.name, wait.id);
    if (stopLoop)
        icdhost::stopMainLoop();
}

// ---- Framework thread -------------------------------------------------------

bool Host::post(Job job)
{
    {
        std::lock_guard lock(mutex_);
        if (frameworkStop_)
            return false;
        jobs_.push_back(std::move(job));
    }
    jobsChanged_.notify_all();
    return true;
}

void Host::frameworkLoop()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            jobsChanged_.wait(lock, [&] { return !jobs_.empty() || frameworkStop_; });
            if (jobs_.empty()) {
                frameworkDone_ = true;
                lock.unlock();
                icdhost::wakeMainLoop();
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job.run();
    }
}

ICAError Host::invoke(const char* what, const std::function<ICAError()>& call)
{
    try {
        return call();
    } catch (const std::exception& e) {
        log(std::string(what) + " threw: " + e.what());
    } catch (...) {
        log(std::string(what) + " threw");
    }
    return kICDParamErr;
}

void Host::openLocation(uint32_t location)
{
    const auto open = gICDScannerCallbackFunctions.openUSBDevice;
    auto record = std::make_unique<ScannerObjectInfo>();
    *record = ScannerObjectInfo{};
    {
        std::lock_guard lock(mutex_);
        for (const auto& d : devices_)
            if (d->location == location) {
                log("location " + std::to_string(location) + " is already open");
                return;
            }
        record->icaObject = nextObjectID_++;
    }
    if (!open) {
        log("the module has no open callback");
        return;
    }
    const ICAError status = invoke("open", [&] { return open(location, record.get()); });
    if (status != kICDNoErr) {
        log("open of location " + std::to_string(location) + " answered " + statusText(status));
        return;
    }
    auto device = std::make_unique<Device>();
    device->id = record->icaObject;
    device->location = location;
    device->name = icawire::textOfField(record->name, sizeof(record->name));
    device->record = std::move(record);
    Device& d = *device;
    {
        std::lock_guard lock(mutex_);
        devices_.push_back(std::move(device));
    }
    refreshProperties(d);
}

void Host::refreshProperties(Device& device)
{
    const auto add = gICDScannerCallbackFunctions.addPropertiesToDictionary;
    if (!add)
        return;
    CFMutableDictionaryRef dict = CFDictionaryCreateMutable();
    const ICAError status = invoke("device properties", [&] { return add(device.record.get(), dict); });
    if (status != kICDNoErr)
        return;
    // The host's own copy: the module may keep and change what it added.
    CFDictionaryRef copy = CFDictionaryCast(CFPropertyListCreateDeepCopy(dict));
    std::lock_guard lock(mutex_);
    device.properties = copy;
    device.name = icawire::textOfField(device.record->name, sizeof(device.record->name));
}

void Host::closeAllDevices()
{
    std::vector<Device*> devices;
    {
        std::lock_guard lock(mutex_);
        for (auto& d : devices_)
            devices.push_back(d.get());
    }
    const auto cleanup = gICDScannerCallbackFunctions.cleanup;
    const auto closeDevice = gICDScannerCallbackFunctions.closeDevice;
    for (Device* d : devices) {
        if (cleanup)
            invoke("clean-up", [&] { return cleanup(d->record.get()); });
        if (closeDevice)
            invoke("close", [&] { return closeDevice(d->record.get()); });
    }
    std::lock_guard lock(mutex_);
    devices_.clear();
    images_.clear();
}

// Runs a client's request that reaches the module, on the framework thread.
void Host::runClientRequest(uint32_t connection, const Request& rq)
{
    std::shared_ptr<Connection> c;
    Device* device = nullptr;
    ICAError refusal = kICDNoErr;
    uint32_t imageIndex = rq.index;
    {
        std::lock_guard lock(mutex_);
        c = findConnection(connection);
        if (!c)
            return;
        uint32_t deviceID = rq.device;
        if (rq.hasObject) {
            const auto it = images_.find(rq.object);
            if (it == images_.end())
                refusal = kICDNoSuchObjectErr;
            else {
                deviceID = it->second.device;
                imageIndex = it->second.index;
            }
        }
        if (refusal == kICDNoErr) {
            device = findDevice(deviceID);
            if (!device)
                refusal = kICDNoSuchObjectErr;
            else if (device->holder != connection)
                refusal = kICDNotHolderErr;
            else
                device->activeClient = connection;
        }
    }
    if (refusal != kICDNoErr) {
        replyStatus(c, rq.name, rq.id, refusal);
        return;
    }

    const ICD_ScannerCallbackFunctions& t = gICDScannerCallbackFunctions;
    ScannerObjectInfo* record = device->record.get();
    CFMutableDictionaryRef answer = icawire::makeReply(rq.name, rq.id, kICDNoErr);
    std::vector<uint8_t> payload;
    ICAError status = kICDNotSupportedErr;

    auto header = [&](auto& pb) {
        pb.object = record->icaObject;
        pb.objectInfo = record->icaObjectInfo;
        pb.connectionID = connection;
    };

    switch (rq.kind) {
    case RequestKind::DeviceProperties:
        if (t.addPropertiesToDictionary) {
            refreshProperties(*device);
            std::lock_guard lock(mutex_);
            status = device->properties ? kICDNoErr : kICDParamErr;
            if (device->properties)
                CFDictionarySetValue(answer, "properties", device->properties);
        }
        break;
    case RequestKind::OpenSession:
        if (t.openSession) {
            ICD_ScannerOpenSessionPB pb{};
            header(pb);
            {
                std::lock_guard lock(mutex_);
                pb.sessionID = nextSessionID_++;
            }
            status = invoke("open session", [&] { return t.openSession(record, &pb); });
            if (status == kICDNoErr) {
                std::lock_guard lock(mutex_);
                device->sessionHolder = connection;
            }
        }
        break;
    case RequestKind::CloseSession:
        if (t.closeSession) {
            ICD_ScannerCloseSessionPB pb{};
            header(pb);
            status = invoke("close session", [&] { return t.closeSession(record, &pb); });
            if (status == kICDNoErr) {
                std::lock_guard lock(mutex_);
                device->sessionHolder = 0;
            }
        }
        break;
    case RequestKind::GetParameters:
        if (t.getParameters) {
            ICD_ScannerGetParametersPB pb{};
            header(pb);
            pb.theDict = CFDictionaryCreateMutable();
            status = invoke("get parameters", [&] { return t.getParameters(record, &pb); });
            if (pb.theDict)
                CFDictionarySetValue(answer, "parameters", pb.theDict);
        }
        break;
    case RequestKind::SetParameters:
        if (t.setParameters) {
            ICD_ScannerSetParametersPB pb{};
            header(pb);
            pb.theDict = rq.parameters;
            status = invoke("set parameters", [&] { return t.setParameters(record, &pb); });
        }
        break;
    case RequestKind::StartScan:
        if (t.startScan) {
            ICD_ScannerStartPB pb{};
            header(pb);
            status = invoke("start scan", [&] { return t.startScan(record, &pb); });
        }
        break;
    case RequestKind::AcquireButtonPress:
        if (t.acquireButtonPress)
            status = invoke("acquire button press", [&] { return t.acquireButtonPress(record); });
        break;
    case RequestKind::SendMessage:
        if (t.sendMessage) {
            ICD_ScannerSendMessagePB pb{};
            header(pb);
            pb.message.messageType = rq.messageType;
            CFTypeRef value;
            std::vector<uint8_t> buffer;
            if (rq.messageType == kICDMessageArea) {
                value = rq.messageValue;
                if (!value && !rq.messageData.empty())
                    value = CFDataCreate(rq.messageData.data(), CFIndex(rq.messageData.size()));
                if (value) {
                    pb.message.dataPtr = &value;
                    pb.message.dataSize = kICDMessageValueDataSize;
                }
            } else {
                buffer = rq.messageData;
                buffer.resize(rq.messageDataSize, 0);
                if (!buffer.empty()) {
                    pb.message.dataPtr = buffer.data();
                    pb.message.dataSize = uint32_t(buffer.size());
                }
            }
            pb.totalDataSize = pb.message.dataSize;
            // The completion routine only marks that it ran for this block.
            static thread_local ICD_ScannerSendMessagePB* current = nullptr;
            static thread_local bool completed = false;
            current = &pb;
            completed = false;
            const ICDCompletion completion = [](ICD_ScannerSendMessagePB* done) {
                if (done == current)
                    completed = true;
            };
            status = invoke("message", [&] { return t.sendMessage(record, &pb, completion); });
            current = nullptr;
            CFDictionarySetValue(answer, "result", CFNumberCreate(int64_t(pb.result)));
            CFDictionarySetValue(answer, "dataType", CFNumberCreate(pb.message.dataType));
            CFDictionarySetValue(answer, "headerStatus", CFNumberCreate(int64_t(pb.header.status)));
            CFDictionarySetValue(answer, "completed", CFBooleanCreate(completed));
            if (!buffer.empty())
                CFDictionarySetValue(answer, "messageData", CFDataCreateWithVector(std::move(buffer)));
        }
        break;
    case RequestKind::ImageObjectInfo:
        if (t.getObjectInfo) {
            ScannerObjectInfo info{};
            status = invoke("object info", [&] { return t.getObjectInfo(record, imageIndex, &info); });
            if (status == kICDNoErr)
                CFDictionarySetValue(answer, "info", icawire::objectInfoToDictionary(info));
        }
        break;
    case RequestKind::ReadImageFileData:
        if (t.readFileData) {
            // The image's own record, as the module describes it, with the
            // id the framework gave it.
            ScannerObjectInfo info{};
            if (!t.getObjectInfo ||
                invoke("object info", [&] { return t.getObjectInfo(record, imageIndex, &info); }) != kICDNoErr) {
                info = ScannerObjectInfo{};
                info.icaObjectInfo = {kICAObjectTypeFile, kICAObjectSubtypeImage};
                info.privateData = record->privateData;
            }
            info.icaObject = rq.object;
            std::vector<uint8_t> buffer(rq.length, 0);
            uint32_t length = rq.length;
            status = invoke("read file data",
                            [&] { return t.readFileData(&info, 0, buffer.data(), rq.offset, &length); });
            CFDictionarySetValue(answer, "length", CFNumberCreate(length));
            if (status == kICDNoErr) {
                buffer.resize(std::min<size_t>(length, buffer.size()));
                payload = std::move(buffer);
            }
        }
        break;
    default:
        status = kICDBadMessageErr;
        break;
    }

    {
        std::lock_guard lock(mutex_);
        if (device->activeClient == connection)
            device->activeClient = 0;
    }
    CFDictionarySetValue(answer, "status", CFNumberCreate(int64_t(status)));
    // Written here, on the framework thread, before the module can change
    // any value that the answer shares with it.
    reply(c, answer, std::move(payload));
    settleWaitingOpens(device->id);
}

void Host::closeLeftSession(uint32_t deviceID, uint32_t connection)
{
    const auto job = [this, deviceID, connection] {
        Device* device = nullptr;
        {
            std::lock_guard lock(mutex_);
            device = findDevice(deviceID);
            if (!device || device->sessionHolder != connection)
                return;
            device->sessionHolder = 0;
        }
        const auto closeSession = gICDScannerCallbackFunctions.closeSession;
        if (!closeSession)
            return;
        ICD_ScannerCloseSessionPB pb{};
        pb.object = device->record->icaObject;
        pb.objectInfo = device->record->icaObjectInfo;
        pb.connectionID = connection;
        const ICAError status = invoke("close session", [&] { return closeSession(device->record.get(), &pb); });
        log("closed the scanner session that client " + std::to_string(connection) + " left open: " +
            statusText(status));
    };
    post(Job{job, 0, "", 0});
}

void Host::settleWaitingOpens(uint32_t deviceID)
{
    std::vector<std::pair<OpenWait, ICAError>> answers;
    {
        std::lock_guard lock(mutex_);
        Device* d = findDevice(deviceID);
        if (!d || d->activeClient != 0)
            return;
        for (auto it = openWaits_.begin(); it != openWaits_.end();) {
            if (it->device != deviceID) {
                ++it;
                continue;
            }
            ICAError status = kICDNoErr;
            if (d->holder != 0 && d->holder != it->connection)
                status = kICDDeviceBusyErr;
            else
                d->holder = it->connection;
            answers.emplace_back(std::move(*it), status);
            it = openWaits_.erase(it);
        }
    }
    for (const auto& [wait, status] : answers) {
        std::shared_ptr<Connection> c;
        {
            std::lock_guard lock(mutex_);
            c = findConnection(wait.connection);
        }
        if (c)
            replyStatus(c, wait.name, wait.id, status);
    }
}

// ---- Entry points -----------------------------------------------------------

ICAError Host::connect(uint32_t location)
{
    if (location == 0) {
        log("refused to open location 0");
        return kICDParamErr;
    }
    {
        std::lock_guard lock(mutex_);
        if (frameworkStop_)
            return kICDQuittingErr;
    }
    {
        std::lock_guard lock(mutex_);
        ++opening_;
    }
    const auto job = [this, location] {
        const OpenDone done{*this};
        openLocation(location);
    };
    if (post(Job{job, 0, "", 0}))
        return kICDNoErr;
    std::lock_guard lock(mutex_);
    --opening_;
    return kICDQuittingErr;
}

ICAError Host::newObject(const ScannerObjectInfo* parent, uint32_t index, uint32_t* id)
{
    if (parent == nullptr || id == nullptr)
        return kICDParamErr;
    std::lock_guard lock(mutex_);
    for (const auto& d : devices_) {
        if (d->record.get() == parent) {
            const uint32_t object = nextObjectID_++;
            images_[object] = ImageObject{d->id, index};
            *id = object;
            return kICDNoErr;
        }
    }
    return kICDParamErr;
}

std::shared_ptr<Connection> Host::routeLocked(uint32_t object, ICAError& status, uint32_t& device)
{
    uint32_t deviceID = object;
    if (const auto it = images_.find(object); it != images_.end())
        deviceID = it->second.device;
    Device* d = findDevice(deviceID);
    if (!d) {
        status = kICDNoSuchObjectErr;
        return nullptr;
    }
    device = d->id;
    // While a client's request runs on the device, its notifications are
    // that client's, even if it has let go; otherwise the holder's.
    const uint32_t to = d->activeClient != 0 ? d->activeClient : d->holder;
    std::shared_ptr<Connection> c = to != 0 && d->holder == to ? findConnection(to) : nullptr;
    status = c ? kICDNoErr : kICDNoClientErr;
    return c;
}

ICAError Host::send(ICDNotificationRequest* pb, bool wait)
{
    const CFDictionaryRef dict = pb->notificationDictionary;
    const auto object = icawire::getUInt32(dict, CFStringGetString(kICANotificationICAObjectKey));
    if (!object)
        return kICDParamErr;

    // The band's pixels (or another data entry) travel as the payload.
    CFDictionaryRef body = dict;
    CFDataRef data;
    CFStringRef dataKey;
    for (const CFStringRef& key : {kICANotificationImageDataKey, kICANotificationDataKey}) {
        if (CFDataRef d = CFDataCast(CFDictionaryGetValue(dict, key))) {
            data = d;
            dataKey = key;
            body = CFDictionaryCreateMutableCopy(dict);
            CFDictionaryRemoveValue(body, key);
            break;
        }
    }
    CFMutableDictionaryRef message = CFDictionaryCreateMutable();
    CFDictionarySetValue(message, "event", CFSTR("notification"));
    CFDictionarySetValue(message, "notification", body);
    if (dataKey)
        CFDictionarySetValue(message, "dataKey", dataKey);

    PendingReply pending;
    std::shared_ptr<Connection> c;
    {
        std::lock_guard lock(mutex_);
        ICAError status = kICDNoErr;
        uint32_t device = 0;
        c = routeLocked(*object, status, device);
        if (status == kICDNoSuchObjectErr)
            return status;
        // Nobody to answer (or the framework quitting): a wait counts as a
        // cancel at once; a plain notification is not delivered.
        if (!c || (wait && quitting_)) {
            if (!wait)
                return status;
            pb->replyCode = kICDUserCanceledReply;
            return kICDNoErr;
        }
        if (wait) {
            pending.replyID = nextReplyID_++;
            pending.connection = c->id;
            pending.device = device;
            pending_[pending.replyID] = &pending;
            CFDictionarySetValue(message, "replyID", CFNumberCreate(pending.replyID));
        }
    }

    auto frame = std::make_shared<OutFrame>();
    const size_t dataLength = data ? size_t(CFDataGetLength(data)) : 0;
    std::string why;
    if (dataLength > UINT32_MAX || !icawire::encodeFrame(message, uint32_t(dataLength), frame->head, &why)) {
        log("notification not sent: " + (why.empty() ? std::string("data too large") : why));
        std::lock_guard lock(mutex_);
        pending_.erase(pending.replyID);
        return kICDParamErr;
    }
    if (data) {
        frame->payload = CFDataGetBytePtr(data);
        frame->payloadLength = dataLength;
        frame->keep = data;
        frame->borrowed = true;
    }
    if (!enqueue(c, frame)) {
        std::lock_guard lock(mutex_);
        pending_.erase(pending.replyID);
        if (wait) {
            pb->replyCode = kICDUserCanceledReply;
            return kICDNoErr;
        }
        return kICDNoClientErr;
    }
    if (!wait) {
        // The caller may free or reuse its buffer once this returns.
        detach(c, frame);
        pb->replyCode = 0;
        return kICDNoErr;
    }

    {
        std::unique_lock lock(mutex_);
        const auto deadline = Clock::now() + settings_.replyTimeout;
        while (!pending.done) {
            if (repliesChanged_.wait_until(lock, deadline) == std::cv_status::timeout && !pending.done) {
                log("no reply to a notification within " + std::to_string(settings_.replyTimeout.count()) +
                    " ms: counted as a cancel");
                pending.done = true;
                pending.code = kICDUserCanceledReply;
            }
        }
        if (settings_.notificationWaitEnded) {
            lock.unlock();
            settings_.notificationWaitEnded();
            lock.lock();
        }
        pending_.erase(pending.replyID);
    }
    detach(c, frame);
    pb->replyCode = pending.code;
    return kICDNoErr;
}

// ---- Connections ------------------------------------------------------------

void Host::wake()
{
    const char byte = 'W';
    [[maybe_unused]] const ssize_t n = write(wakePipe_[1], &byte, 1);
}

bool Host::enqueue(const std::shared_ptr<Connection>& c, const std::shared_ptr<OutFrame>& frame)
{
    {
        std::lock_guard lock(c->outMutex);
        if (!c->alive || c->broken)
            return false;
        frame->accounted = frame->borrowed ? frame->head.size() : frame->total();
        if (c->queuedBytes + frame->accounted > kMaxQueuedBytes) {
            log("connection " + std::to_string(c->id) + " does not read its messages: closed");
            c->broken = true;
        } else {
            c->queuedBytes += frame->accounted;
            c->out.push_back(frame);
        }
    }
    wake();
    return !c->broken;
}

void Host::detach(const std::shared_ptr<Connection>& c, const std::shared_ptr<OutFrame>& frame)
{
    std::lock_guard lock(c->outMutex);
    if (!frame->borrowed)
        return;
    if (!frame->dropped && frame->written < frame->total()) {
        frame->ownedPayload.assign(frame->payload, frame->payload + frame->payloadLength);
        frame->payload = frame->ownedPayload.data();
    }
    frame->borrowed = false;
    frame->keep.reset();
}

void Host::reply(const std::shared_ptr<Connection>& c, const CFDictionaryRef& message, std::vector<uint8_t> payload)
{
    auto frame = std::make_shared<OutFrame>();
    std::string why;
    if (payload.size() > UINT32_MAX || !icawire::encodeFrame(message, uint32_t(payload.size()), frame->head, &why)) {
        log("reply not sent: " + why);
        replyStatus(c, icawire::getString(message, "reply").value_or(""),
                    icawire::getUInt64(message, "id").value_or(0), kICDBadMessageErr,
                    "the module's answer cannot be sent: " + why);
        return;
    }
    frame->ownedPayload = std::move(payload);
    frame->payload = frame->ownedPayload.data();
    frame->payloadLength = frame->ownedPayload.size();
    enqueue(c, frame);
}

void Host::replyStatus(const std::shared_ptr<Connection>& c, const std::string& name, uint64_t id, ICAError status,
                       const std::string& error)
{
    CFMutableDictionaryRef message = icawire::makeReply(name, id, status);
    if (!error.empty())
        if (CFStringRef text = CFStringCreate(error))
            CFDictionarySetValue(message, "error", text);
    auto frame = std::make_shared<OutFrame>();
    if (icawire::encodeFrame(message, 0, frame->head))
        enqueue(c, frame);
}

Device* Host::findDevice(uint32_t id)
{
    for (auto& d : devices_)
        if (d->id == id)
            return d.get();
    return nullptr;
}

std::shared_ptr<Connection> Host::findConnection(uint32_t id)
{
    const auto it = connections_.find(id);
    return it != connections_.end() && it->second->alive ? it->second : nullptr;
}

void Host::cancelWaitsLocked(uint32_t connection, uint32_t device)
{
    for (auto& [id, p] : pending_) {
        if (p->connection == connection && (device == 0 || p->device == device)) {
            p->done = true;
            p->code = kICDUserCanceledReply;
        }
    }
    repliesChanged_.notify_all();
}

// ---- I/O thread -------------------------------------------------------------

void Host::ioLoop()
{
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Connection>> order;
    std::vector<std::shared_ptr<Connection>> polled;  // polled[i] is fds[2 + i]
    for (;;) {
        fds.clear();
        order.clear();
        polled.clear();
        fds.push_back({wakePipe_[0], POLLIN, 0});
        fds.push_back({listenFd_, short(ioStop_ ? 0 : POLLIN), 0});
        {
            std::lock_guard lock(mutex_);
            for (auto& [id, c] : connections_)
                order.push_back(c);
        }
        if (ioStop_) {
            // Last words: what is queued goes out if the sockets take it now.
            for (auto& c : order) {
                flush(c);
                closeConnection(c);
            }
            return;
        }
        for (auto& c : order) {
            if (c->broken) {
                closeConnection(c);
                continue;
            }
            short events = POLLIN;
            {
                std::lock_guard lock(c->outMutex);
                if (!c->out.empty())
                    events |= POLLOUT;
            }
            fds.push_back({c->fd, events, 0});
            polled.push_back(c);
        }
        if (settings_.socketWaitBegins)
            settings_.socketWaitBegins();
        int timeout = -1;
        if (const auto next = nextDeadline()) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
            timeout = int(std::clamp<long long>(wait, 0, 60000));
        }
        const int ready = poll(fds.data(), fds.size(), timeout);
        const int pollError = errno;
        expireDeadlines();
        if (ready < 0) {
            if (pollError == EINTR)
                continue;
            log(std::string("poll failed: ") + std::strerror(pollError));
            beginQuit("the sockets failed");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (read(wakePipe_[0], drain, sizeof(drain)) > 0) {
            }
            if (signalled.exchange(false))
                beginQuit("signal");
        }
        if (fds[1].revents & POLLIN)
            acceptClients();
        for (size_t i = 0; i < polled.size(); ++i) {
            const auto& c = polled[i];
            const short re = fds[2 + i].revents;
            if (!c->alive || c->broken)
                continue;
            if (re & POLLOUT)
                flush(c);
            if (re & (POLLIN | POLLHUP | POLLERR))
                readFrom(c);
        }
    }
}

void Host::acceptClients()
{
    for (;;) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        uid_t uid = 0;
        const bool known = settings_.peerCredentials ? settings_.peerCredentials(fd, uid)
                                                      : defaultPeerCredentials(fd, uid);
        if (!known || !ICDPeerIsAllowed(uid, geteuid())) {
            log(known ? "refused a client of user " + std::to_string(uid) : "refused a client of unknown user");
            close(fd);
            continue;
        }
        // Room in the kernel for a whole band: a band of a megabyte or more
        // then goes in one write, not in a handful of wake-ups of this
        // thread and of the client each (the kernel caps the size at its
        // limit for unprivileged sockets; failing that, the default stays).
        const int sendBuffer = kSendBufferBytes;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        auto c = std::make_shared<Connection>();
        c->fd = fd;
        std::lock_guard lock(mutex_);
        if (connections_.size() >= kMaxConnections) {
            log("refused a client: " + std::to_string(kMaxConnections) + " are connected");
            close(fd);
            continue;
        }
        c->id = nextConnectionID_++;
        connections_[c->id] = c;
    }
}

void Host::readFrom(const std::shared_ptr<Connection>& c)
{
    uint8_t buffer[65536];
    // A few reads per turn, so one busy client cannot starve the others.
    for (int turn = 0; turn < 16; ++turn) {
        const ssize_t n = recv(c->fd, buffer, sizeof(buffer), 0);
        if (n == 0) {
            closeConnection(c);
            return;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            closeConnection(c);
            return;
        }
        std::vector<icawire::Frame> frames;
        std::string why;
        const bool ok = c->reader.feed(buffer, size_t(n), frames, &why);
        for (const auto& f : frames)
            handleFrame(c, f);
        if (!ok) {
            log("connection " + std::to_string(c->id) + " closed: " + why);
            closeConnection(c);
            return;
        }
        if (!c->alive)
            return;
    }
}

void Host::handleFrame(const std::shared_ptr<Connection>& c, const icawire::Frame& frame)
{
    std::string why;
    Request rq;
    const CFDictionaryRef message = icawire::decodeMessage(frame.plist.data(), frame.plist.size(), &why);
    const ICAError status = message ? icawire::parseRequest(message, rq, &why) : kICDBadMessageErr;
    if (status != kICDNoErr) {
        replyStatus(c, rq.name, rq.id, status, why);
        return;
    }
    switch (rq.kind) {
    case RequestKind::ListDevices:
    case RequestKind::OpenDevice:
    case RequestKind::CloseDevice:
    case RequestKind::NotificationReply:
    case RequestKind::Quit:
        answerAtOnce(c, rq);
        return;
    default:
        break;
    }
    if (c->queuedRequests >= kMaxQueuedRequests) {
        replyStatus(c, rq.name, rq.id, kICDDeviceBusyErr, "too many requests waiting");
        return;
    }
    const uint32_t connection = c->id;
    ++c->queuedRequests;
    const auto job = [this, connection, rq, c] {
        --c->queuedRequests;
        runClientRequest(connection, rq);
    };
    if (!post(Job{job, connection, rq.name, rq.id})) {
        --c->queuedRequests;
        replyStatus(c, rq.name, rq.id, kICDQuittingErr);
    }
}

void Host::answerAtOnce(const std::shared_ptr<Connection>& c, const Request& rq)
{
    ICAError status = kICDNoErr;
    CFMutableDictionaryRef answer;
    if (rq.kind != RequestKind::NotificationReply && rq.kind != RequestKind::Quit) {
        // A module that is quitting serves no one: a client that reached it
        // just then looks for a module anew.
        bool quitting = false;
        {
            std::lock_guard lock(mutex_);
            quitting = quitting_;
        }
        if (quitting) {
            replyStatus(c, rq.name, rq.id, kICDQuittingErr);
            return;
        }
    }
    switch (rq.kind) {
    case RequestKind::NotificationReply: {
        std::lock_guard lock(mutex_);
        const auto it = pending_.find(rq.replyID);
        // A reply counts only from the client the notification went to, and
        // only while the wait still runs (not once it ended as a cancel: the
        // client went away, or the framework began to quit).
        if (it == pending_.end() || it->second->connection != c->id)
            return;
        if (it->second->done) {
            log("a reply came after its notification's wait ended: the wait's end stands");
            return;
        }
        it->second->done = true;
        it->second->code = rq.replyCode;
        repliesChanged_.notify_all();
        return;
    }
    case RequestKind::ListDevices: {
        answer = icawire::makeReply(rq.name, rq.id, kICDNoErr);
        CFMutableArrayRef list = CFArrayCreateMutable();
        std::lock_guard lock(mutex_);
        for (const auto& d : devices_) {
            CFMutableDictionaryRef entry = CFDictionaryCreateMutable();
            CFDictionarySetValue(entry, "objectID", CFNumberCreate(d->id));
            CFDictionarySetValue(entry, "locationID", CFNumberCreate(d->location));
            CFDictionarySetValue(entry, "name", CFStringCreate(d->name));
            CFDictionarySetValue(entry, "held", CFBooleanCreate(d->holder != 0));
            CFDictionarySetValue(entry, "heldByYou", CFBooleanCreate(d->holder == c->id));
            CFDictionarySetValue(entry, "properties",
                                 d->properties ? CFTypeRef(d->properties) : CFTypeRef(CFDictionaryCreateMutable()));
            CFArrayAppendValue(list, entry);
        }
        CFDictionarySetValue(answer, "devices", list);
        CFDictionarySetValue(answer, "opening", CFBooleanCreate(opening_ > 0));
        break;
    }
    case RequestKind::OpenDevice:
        openDevice(c, rq);
        return;
    case RequestKind::CloseDevice: {
        bool sessionLeft = false;
        {
            std::lock_guard lock(mutex_);
            Device* d = findDevice(rq.device);
            if (!d)
                status = kICDNoSuchObjectErr;
            else if (d->holder != c->id)
                status = kICDNotHolderErr;
            else {
                d->holder = 0;
                cancelWaitsLocked(c->id, d->id);
                sessionLeft = d->sessionHolder == c->id;
            }
        }
        if (sessionLeft)
            closeLeftSession(rq.device, c->id);
        answer = icawire::makeReply(rq.name, rq.id, status);
        break;
    }
    case RequestKind::Quit:
        if (rq.whenIdle) {
            quitWhenIdle(c, rq);
            return;
        }
        answer = icawire::makeReply(rq.name, rq.id, kICDNoErr);
        reply(c, answer);
        beginQuit("a client asked");
        return;
    default:
        return;
    }
    reply(c, answer);
}

void Host::openDevice(const std::shared_ptr<Connection>& c, const Request& rq)
{
    uint32_t holder = 0;
    {
        std::lock_guard lock(mutex_);
        if (Device* d = findDevice(rq.device))
            holder = d->holder;
    }
    if (holder != 0 && holder != c->id)
        noticeHangUp(holder);

    ICAError status = kICDNoErr;
    {
        std::lock_guard lock(mutex_);
        Device* d = findDevice(rq.device);
        if (!d) {
            status = kICDNoSuchObjectErr;
        } else if (d->holder != 0 && d->holder != c->id) {
            status = kICDDeviceBusyErr;
        } else if (d->activeClient != 0 && d->activeClient != c->id) {
            if (findConnection(d->activeClient)) {
                status = kICDDeviceBusyErr;
            } else {
                // The scan of a client that went away still unwinds.
                openWaits_.push_back(
                    OpenWait{c->id, d->id, rq.name, rq.id, Clock::now() + settings_.unwindLimit});
                log("client " + std::to_string(c->id) + " waits for the scan of client " +
                    std::to_string(d->activeClient) + ", which went away, to end");
                return;
            }
        } else {
            d->holder = c->id;
        }
    }
    replyStatus(c, rq.name, rq.id, status);
}

void Host::noticeHangUp(uint32_t connection)
{
    std::shared_ptr<Connection> holder;
    {
        std::lock_guard lock(mutex_);
        holder = findConnection(connection);
    }
    if (!holder)
        return;
    // A peer that has gone shows as hung up even when its last bytes are
    // still unread; those bytes can matter to no one now.
    pollfd p{holder->fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
        closeConnection(holder);
}

void Host::quitWhenIdle(const std::shared_ptr<Connection>& c, const Request& rq)
{
    bool alone = false;
    {
        std::lock_guard lock(mutex_);
        alone = connections_.size() == 1 && connections_.count(c->id) == 1;
    }
    if (!alone) {
        replyStatus(c, rq.name, rq.id, kICDDeviceBusyErr, "another client is connected");
        return;
    }
    replyStatus(c, rq.name, rq.id, kICDNoErr);
    beginQuit("the last client asked");
}

std::optional<Clock::time_point> Host::nextDeadline()
{
    std::lock_guard lock(mutex_);
    std::optional<Clock::time_point> next;
    for (const auto& w : openWaits_)
        if (!next || w.deadline < *next)
            next = w.deadline;
    if (settings_.quitWhenIdle && connections_.empty() && !quitting_) {
        const auto idle = lastClientGone_ + *settings_.quitWhenIdle;
        if (!next || idle < *next)
            next = idle;
    }
    return next;
}

void Host::expireDeadlines()
{
    const auto now = Clock::now();
    std::vector<OpenWait> expired;
    bool idle = false;
    {
        std::lock_guard lock(mutex_);
        for (auto it = openWaits_.begin(); it != openWaits_.end();) {
            if (it->deadline <= now) {
                expired.push_back(std::move(*it));
                it = openWaits_.erase(it);
            } else {
                ++it;
            }
        }
        idle = settings_.quitWhenIdle && connections_.empty() && !quitting_ &&
               lastClientGone_ + *settings_.quitWhenIdle <= now;
    }
    for (const auto& w : expired) {
        std::shared_ptr<Connection> c;
        {
            std::lock_guard lock(mutex_);
            c = findConnection(w.connection);
        }
        const std::string why = "the scan of a client that went away has not ended within " +
                                std::to_string(settings_.unwindLimit.count()) + " ms";
        log("client " + std::to_string(w.connection) + " is told the device is busy: " + why);
        if (c)
            replyStatus(c, w.name, w.id, kICDDeviceBusyErr, why);
    }
    if (idle)
        beginQuit("no client for a while");
}

void Host::flush(const std::shared_ptr<Connection>& c)
{
    std::lock_guard lock(c->outMutex);
    while (!c->out.empty()) {
        OutFrame& f = *c->out.front();
        iovec iov[2];
        int count = 0;
        if (f.written < f.head.size())
            iov[count++] = {f.head.data() + f.written, f.head.size() - f.written};
        const size_t payloadDone = f.written > f.head.size() ? f.written - f.head.size() : 0;
        if (payloadDone < f.payloadLength)
            iov[count++] = {const_cast<uint8_t*>(f.payload) + payloadDone, f.payloadLength - payloadDone};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = size_t(count);
        const ssize_t n = count > 0 ? sendmsg(c->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) : 0;
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                c->broken = true;
            return;
        }
        f.written += size_t(n);
        if (f.written < f.total())
            return;
        c->queuedBytes -= f.accounted;
        c->out.pop_front();
    }
}

void Host::closeConnection(const std::shared_ptr<Connection>& c)
{
    if (!c->alive.exchange(false))
        return;
    {
        std::lock_guard lock(c->outMutex);
        for (auto& f : c->out)
            f->dropped = true;
        c->out.clear();
        c->queuedBytes = 0;
    }
    std::vector<uint32_t> sessionsLeft;
    {
        std::lock_guard lock(mutex_);
        for (auto& d : devices_) {
            if (d->holder == c->id)
                d->holder = 0;
            if (d->sessionHolder == c->id)
                sessionsLeft.push_back(d->id);
        }
        cancelWaitsLocked(c->id, 0);
        openWaits_.erase(std::remove_if(openWaits_.begin(), openWaits_.end(),
                                        [&](const OpenWait& w) { return w.connection == c->id; }),
                         openWaits_.end());
        connections_.erase(c->id);
        if (connections_.empty())
            lastClientGone_ = Clock::now();
        close(c->fd);
        c->fd = -1;
    }
    for (const uint32_t device : sessionsLeft)
        closeLeftSession(device, c->id);
}

}  // namespace

// ---- Public entry points ----------------------------------------------------

void ICDSetHostSettings(ICDHostSettings settings)
{
    std::lock_guard lock(gSettingsMutex);
    gSettings = std::move(settings);
}

ICDHostSettings ICDGetHostSettings()
{
    std::lock_guard lock(gSettingsMutex);
    return gSettings;
}

void ICDSetTestHooks(ICDTestHooks h)
{
    std::lock_guard lock(gSettingsMutex);
    gHooks = std::move(h);
}

bool ICDPeerIsAllowed(uid_t peer, uid_t self) { return peer == self || peer == 0; }

bool ICDRequestQuit()
{
    const auto host = currentHost();
    if (!host)
        return false;
    host->beginQuit("asked to quit");
    return true;
}

bool ICDHostIsServing()
{
    const auto host = currentHost();
    return host && host->serving();
}

std::optional<std::chrono::milliseconds> ICDQuitWhenIdleFromEnvironment()
{
    const char* text = std::getenv(icasocket::kQuitWhenIdleVariable);
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(seconds >= 0.0 && seconds <= 86400.0))
        return std::nullopt;
    return std::chrono::milliseconds(std::llround(seconds * 1000.0));
}

int ICD_ScannerMain(int argc, char* argv[])
{
    ICDHostSettings settings = ICDGetHostSettings();
    if (!settings.quitWhenIdle)
        settings.quitWhenIdle = ICDQuitWhenIdleFromEnvironment();
    auto host = std::make_shared<Host>(settings);
    {
        std::lock_guard lock(gHostMutex);
        if (gHost) {
            host->log("the framework is already running");
            return 1;
        }
    }
    std::string socketPath = settings.socketPath;
    if (socketPath.empty()) {
        std::string why;
        const std::string folder = icasocket::prepareSocketFolder(&why);
        if (folder.empty()) {
            host->log(why);
            return 1;
        }
        socketPath = folder + "/" + icasocket::socketNameForModule(argc > 0 && argv[0] ? argv[0] : "module");
    }
    if (!host->prepare())
        return 1;

    // The handlers come before the socket: a signal from the moment a
    // client can find the module on is an orderly end.
    struct sigaction oldTerm {}, oldInt {};
    const auto restoreSignals = [&] {
        if (!settings.handleSignals)
            return;
        sigaction(SIGTERM, &oldTerm, nullptr);
        sigaction(SIGINT, &oldInt, nullptr);
        Host::signalFd = -1;
    };
    if (settings.handleSignals) {
        Host::signalled = false;
        Host::signalFd = host->wakeWriteFd();
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &sa, &oldTerm);
        sigaction(SIGINT, &sa, &oldInt);
    }
    if (!host->start(socketPath)) {
        restoreSignals();
        return 1;
    }
    {
        std::lock_guard lock(gHostMutex);
        gHost = host;
    }
    host->runUntilQuit();
    {
        std::lock_guard lock(gHostMutex);
        gHost.reset();
    }
    restoreSignals();
    return 0;
}

ICAError ICDConnectUSBDevice(uint32_t locationID)
{
    if (const auto h = hooks(); h.connect)
        return h.connect(locationID);
    if (locationID == 0)
        return kICDParamErr;
    const auto host = currentHost();
    return host ? host->connect(locationID) : kICDQuittingErr;
}

namespace {

ICAError sendNotification(ICDNotificationRequest* pb, bool wait)
{
    if (pb == nullptr || !pb->notificationDictionary)
        return kICDParamErr;
    pb->replyCode = 0;
    if (const auto h = hooks(); h.notification) {
        int32_t reply = 0;
        const ICAError status = h.notification(pb->notificationDictionary, wait, reply);
        if (wait)
            pb->replyCode = reply;
        return status;
    }
    const auto host = currentHost();
    if (!host) {
        if (!wait)
            return kICDQuittingErr;
        pb->replyCode = kICDUserCanceledReply;
        return kICDNoErr;
    }
    return host->send(pb, wait);
}

}  // namespace

ICAError ICDSendNotification(ICDNotificationRequest* pb) { return sendNotification(pb, false); }

ICAError ICDSendNotificationAndWaitForReply(ICDNotificationRequest* pb) { return sendNotification(pb, true); }

ICAError ICDScannerNewObjectInfoCreated(const ScannerObjectInfo* parentRecord, uint32_t index, uint32_t* newICAObject)
{
    if (const auto h = hooks(); h.newObject)
        return h.newObject(parentRecord, index, newICAObject);
    const auto host = currentHost();
    return host ? host->newObject(parentRecord, index, newICAObject) : kICDParamErr;
}
