// Fuzz target: a client's byte stream into the running image-capture host,
// through its socket and its own connection reader, request queue and
// framework thread, with the fake module behind it.
//
// Each input is one client connection. The bytes are written as they come,
// in chunks, while the client reads whatever the host sends and answers the
// notifications that await a reply. When the stream ends on a frame boundary
// the client adds one request of its own and waits for its answer (the
// framework thread runs requests in order, so every request of the stream
// has run by then) before it closes its side. Then a second connection
// checks that the host still answers and that every request the host handed
// to the module came with the right record and block. A stream may ask the
// host to quit. Every input meets a host of its own.
//
// Input layout:
//   byte 0   bit 0: the rest is the raw stream; otherwise it is records of a
//            16-bit little-endian length and that many bytes, each sent as
//            a frame's property list (the target writes the frame header);
//            bit 1: notifications are answered with a cancel (-128), else 0;
//            bits 2-4: the write chunk is 2^n bytes (n = 0..7 -> 1..128;
//            whole records when framed, above)
//   then the stream.
//
// What must hold (a failure aborts):
//   - the host answers within a generous real-time limit (it never hangs);
//   - a host that was not asked to quit keeps serving;
//   - the module sees only its own device record and filled blocks;
//   - no crash, no sanitizer finding, no leak.
#include "ICDHost.h"
#include "fake_module.h"
#include "fake_scan.h"
#include "fuzz_run_folder.h"
#include "ica_wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string socketPath;
std::thread hostThread;
std::atomic<bool> hostEnded{true};

// A host that says nothing for this long is taken as hung (real time: the
// fake module answers at once; only a lost request could make it wait).
constexpr int kQuietLimitMs = 20000;
// The id of the client's own closing request.
constexpr uint64_t kSyncID = 0xFEEDFACE0001ull;

void fail(const char* what)
{
    std::fprintf(stderr, "host stream check failed: %s\n", what);
    std::fflush(stderr);
    __builtin_trap();
}

void check(bool condition, const char* what)
{
    if (!condition)
        fail(what);
}


void stopHost()
{
    ICDRequestQuit();
    if (hostThread.joinable())
        hostThread.join();
}

void startHost()
{
    if (hostThread.joinable())
        hostThread.join();
    fake::install();
    hostEnded = false;
    hostThread = std::thread([] {
        char name[] = "fuzz-module";
        char* argv[] = {name, nullptr};
        ICD_ScannerMain(1, argv);
        hostEnded = true;
    });
    // Served once the socket is there and the device is open (the first
    // open of the framework runs on its thread right at the start).
    for (int i = 0; i < 20000; ++i) {
        if (ICDHostIsServing()) {
            std::lock_guard lock(fake::state().mutex);
            if (fake::state().deviceRecord != nullptr)
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fail("the host does not start");
}

int connectClient()
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    check(fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0, "the client connects");
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

std::vector<uint8_t> frameOf(const CFDictionaryRef& message)
{
    std::vector<uint8_t> out;
    check(icawire::encodeFrame(message, 0, out), "a request encodes");
    return out;
}

CFMutableDictionaryRef request(const char* name, uint64_t id)
{
    CFMutableDictionaryRef r = CFDictionaryCreateMutable();
    CFDictionarySetValue(r, "request", CFStringCreate(std::string(name)));
    CFDictionarySetValue(r, "id", CFNumberCreate(id));
    return r;
}

// One client conversation: writes `out` (in chunks of `chunk` bytes,
// `more` appended once out is written, when given), answers notifications,
// and ends when the reply with id `until` came (then closes its side) or the
// host closed the connection.
void converse(int fd, const std::vector<uint8_t>& out, size_t chunk, const std::vector<uint8_t>& more,
              bool waitForSync, int32_t replyCode, bool* quitAnswered = nullptr)
{
    std::vector<uint8_t> pending = out;
    size_t written = 0;
    bool moreSent = more.empty();
    bool closedOurSide = false;
    icawire::FrameReader reader(icawire::kClientReceiveLimits);
    auto closeOurSide = [&] {
        if (!closedOurSide)
            ::shutdown(fd, SHUT_WR);
        closedOurSide = true;
    };
    for (;;) {
        if (written == pending.size() && !moreSent) {
            pending.insert(pending.end(), more.begin(), more.end());
            moreSent = true;
        }
        if (written == pending.size() && moreSent && !waitForSync)
            closeOurSide();
        pollfd p{fd, short(POLLIN | (written < pending.size() && !closedOurSide ? POLLOUT : 0)), 0};
        const int ready = poll(&p, 1, kQuietLimitMs);
        check(ready > 0, "the host answers (no hang)");
        if ((p.revents & POLLOUT) && written < pending.size()) {
            const size_t n = std::min(chunk, pending.size() - written);
            const ssize_t sent = ::send(fd, pending.data() + written, n, MSG_NOSIGNAL);
            if (sent > 0)
                written += size_t(sent);
            else if (errno != EAGAIN && errno != EINTR)
                written = pending.size(), moreSent = true, waitForSync = false;  // the host closed
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            uint8_t buffer[65536];
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return;  // the host closed the connection
            if (n < 0)
                continue;
            std::vector<icawire::Frame> frames;
            std::string why;
            check(reader.feed(buffer, size_t(n), frames, &why), "the host's own frames are whole");
            for (const auto& f : frames) {
                const CFDictionaryRef m = icawire::decodeMessage(f.plist.data(), f.plist.size(), &why);
                check(m != nullptr, "the host's own messages decode");
                if (const auto replyID = icawire::getUInt64(m, "replyID")) {
                    CFMutableDictionaryRef answer = request("notificationReply", 0);
                    CFDictionarySetValue(answer, "replyID", CFNumberCreate(*replyID));
                    CFDictionarySetValue(answer, "replyCode", CFNumberCreate(int64_t(replyCode)));
                    const auto frame = frameOf(answer);
                    if (!closedOurSide)
                        pending.insert(pending.end(), frame.begin(), frame.end());
                }
                if (quitAnswered && icawire::getString(m, "reply") == "quit")
                    *quitAnswered = true;
                if (icawire::getUInt64(m, "id") == kSyncID && icawire::getString(m, "reply")) {
                    waitForSync = false;
                    if (written == pending.size())
                        closeOurSide();
                }
            }
        }
    }
}

std::vector<uint8_t> syncRequest()
{
    // A queued request (it reaches the framework thread): acquire button
    // press on the first device, whoever holds it; the answer may be a
    // refusal, but it comes after every request before it.
    CFMutableDictionaryRef r = request("acquireButtonPress", kSyncID);
    CFDictionarySetValue(r, "device", CFNumberCreate(uint32_t(1)));
    return frameOf(r);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    CFSetLogHandler([](const std::string&) {});
    socketPath = fuzzsupport::runFolder("kt-fuzz-host") + "/module.sock";
    ICDHostSettings settings;
    settings.socketPath = socketPath;
    settings.handleSignals = false;
    settings.replyTimeout = std::chrono::seconds(5);
    settings.log = [](const std::string&) {};
    ICDSetHostSettings(settings);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A host of its own for each input: the same stream meets the same
    // host every time (object ids, sessions, holders).
    startHost();
    const uint8_t knobs = size > 0 ? data[0] : 0;
    const bool raw = knobs & 1;
    const int32_t replyCode = (knobs & 2) ? kICDUserCanceledReply : 0;
    const size_t chunk = size_t(1) << ((knobs >> 2) & 7);

    std::vector<uint8_t> stream;
    if (raw) {
        stream.assign(data + std::min<size_t>(size, 1), data + size);
    } else {
        for (size_t at = 1; at + 2 <= size;) {
            const size_t length = std::min<size_t>(size_t(data[at]) | size_t(data[at + 1]) << 8, size - at - 2);
            at += 2;
            const auto header = icawire::encodeFrameHeader(uint32_t(length), 0);
            stream.insert(stream.end(), header.begin(), header.end());
            stream.insert(stream.end(), data + at, data + at + length);
            at += length;
        }
    }
    // Does the stream end on a frame boundary, unbroken? Then the client's
    // own request can follow it.
    icawire::FrameReader probe(icawire::kHostReceiveLimits);
    std::vector<icawire::Frame> frames;
    std::string why;
    bool boundary = probe.feed(stream.data(), stream.size(), frames, &why);
    if (boundary) {
        const auto sync = syncRequest();
        std::vector<icawire::Frame> after;
        // (A frame that the stream left unfinished would swallow it.)
        boundary = probe.feed(sync.data(), sync.size(), after, &why) && after.size() == 1 &&
                   after[0].plist == std::vector<uint8_t>(sync.begin() + icawire::kFrameHeaderBytes, sync.end());
    }

    const int fd = connectClient();
    bool quit = false;
    converse(fd, stream, chunk, boundary ? syncRequest() : std::vector<uint8_t>{}, boundary, replyCode, &quit);
    ::close(fd);

    if (quit) {
        // The stream asked the host to quit: it ends, and the next input
        // starts another.
        hostThread.join();
        check(hostEnded, "the host quits when asked");
    } else {
        // The host still serves, and it has run everything queued before
        // the check's own request.
        check(!hostEnded && ICDHostIsServing(), "the host keeps serving");
        const int control = connectClient();
        converse(control, {}, 1, syncRequest(), true, 0);
        ::close(control);
    }
    {
        std::lock_guard lock(fake::state().mutex);
        auto& s = fake::state();
        for (const auto& f : s.faults)
            std::fprintf(stderr, "module saw: %s\n", f.c_str());
        check(s.faults.empty(), "the module sees only its own record and filled blocks");
        s.calls.clear();
        s.threads.clear();
        s.bandStatuses.clear();
        s.bandReplies.clear();
    }
    stopHost();
    return 0;
}
